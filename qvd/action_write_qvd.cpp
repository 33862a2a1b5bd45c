/*
 * Writes the rows of its input pin to one QVD file, or to one file per value of a split column,
 * while handing rows on to output pin 0. The run routine changes as the run goes on: setUp works
 * out columns, kinds and formats from a row, then perRow takes over, and both lead through
 * handleRow and writeRow to valueOf, which turns a cell into a QvdValue. Rows are gathered in
 * QvdWriter objects, and close writes and names the files at the end. The public entry points are
 * thin guarded wrappers round methods ending in Run.
 */
#include "action_write_qvd.h"

#include "plugin/action_support.h"
#include "plugin/param_xml.h"
#include "plugin/row_cells.h"
#include "plugin/text_number.h"
#include "qvx/action_write_qvx.h"
#include "qvx/qvx_column_writer.h"
#include "qvx/qvx_output_file.h"
#include "qvx/utf8_encode.h"
#include "plugin/editor_factory.h"

#include "tessaril/global_parameters.h"
#include "tessaril/host_helpers.h"
#include "tessaril/main_ui.h"
#include "tessaril/one_row.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QTimeZone>

#include <cmath>
#include <cstring>

namespace {

// One cache shared by all instances of this action, so it must hold nothing that depends on an
// instance.
plugin::IconCache icon;

// This is 25569 days of 86400000 ms, so adding it to a Unix time gives milliseconds counted from
// serial day 0.
constexpr qint64 epochOffset = 2209161600000LL; // 1899-12-30 to 1970-01-01, in milliseconds
const QString errorPrefix = QStringLiteral("ERROR writing to QVD file: ");

// Qlik's spelling of a Qt date or time format: years and days in capitals.
QString qlikFormat(const QString &qt)
{
    // Works letter by letter on a copy: "yyyy-MM-dd HH:mm:ss" becomes "YYYY-MM-DD hh:mm:ss". M and
    // m are left alone, since their case tells months from minutes.
    QString f = qt;
    for (QChar &c : f) {
        if (c == QLatin1Char('y'))
            c = QLatin1Char('Y');
        else if (c == QLatin1Char('d'))
            c = QLatin1Char('D');
        else if (c == QLatin1Char('H'))
            c = QLatin1Char('h');
    }
    return f;
}

} // namespace

ActionWriteQVD::ActionWriteQVD(const XMLNode &node, GlobalParameters *globals) : ActionItem(node, globals)
{
    m_family = 2;
    m_nbInputPins = 1;
    m_displayGroup = 2;
    params.load(node);
}

ActionWriteQVD::~ActionWriteQVD() = default;

ActionItem *ActionWriteQVD::createFromXML(const XMLNode &node, GlobalParameters *globals)
{
    return new ActionWriteQVD(node, globals);
}

UpdateClassWidget *ActionWriteQVD::createEditor(QWidget *parent)
{
    return plugin::EditorFactory::create(this, parent);
}

QPixmap ActionWriteQVD::getIcon(int size)
{
    return renderSVG(size, QStringLiteral(":/TessarilTableau/writeQVD.svg"), icon.pixmap);
}

QString ActionWriteQVD::getDescription() const
{
    return QStringLiteral("Write a QVD file for dataset exportation to Qlik");
}

void ActionWriteQVD::showHelp()
{
    openHelp(QStringLiteral("5_27_18_write_qlik_qvd"), QString());
}

QStringList ActionWriteQVD::getKeywords() const
{
    static const QStringList words{QStringLiteral("out"),    QStringLiteral("write"),  QStringLiteral("qvd"),
                                   QStringLiteral("qlik"),   QStringLiteral("save"),   QStringLiteral("output"),
                                   QStringLiteral("export"), QStringLiteral("file")};
    return words;
}

void ActionWriteQVD::saveParameters(QTextStream &out)
{
    // A default Params is handed to saveAttributes beside the real one for comparison. The order
    // of the calls shapes the XML: attributes have to be out before the '>' that ends the start
    // tag, and the lists follow as its content.
    const Params defaults;
    WriterOptions &c = params.common;
    saveAI(out, "writeQVD", 1.0);
    params::putFlag(out, "checkNameCollision", c.checkNameCollision, true);
    params::putFlag(out, "createDir", c.createDir, false);
    params.saveAttributes(out, defaults, m_globals);
    out << '>';
    params.saveLists(out);
    out << "\n</writeQVD>\n";
}

void ActionWriteQVD::setRunRoutine()
{
    installRunRoutine(&ActionWriteQVD::setUp);
}

bool ActionWriteQVD::init()
{
    return plugin::guardEntry(this, [this] { return initRun(); });
}

bool ActionWriteQVD::setUp()
{
    return plugin::guardEntry(this, [this] { return setUpRun(); });
}

bool ActionWriteQVD::perRow()
{
    return plugin::guardEntry(this, [this] { return perRowRun(); });
}

bool ActionWriteQVD::initRun()
{
    // With output turned off the run is not failed for lacking a file name. setUpRun makes the
    // same test again and then only passes rows on.
    if (m_globals && m_globals->noOutput())
        return false;
    if (params.common.fileName.isEmpty())
        return plugin::failAction(this, QStringLiteral("No filename?"));
    ActionItem::init();
    installRunRoutine(&ActionWriteQVD::setUp);
    // The state of an earlier run is dropped here, so that the action can run again: -1 stands for
    // a column not looked up, and a null m_writer later tells writerFor that the run is split.
    m_testIndex = -1;
    m_row = 0;
    m_columns.clear();
    m_writer.reset();
    m_splits.clear();
    m_fileValues.clear();
    m_splitIndex = -1;
    m_noSplitValue = 0;
    if (params.split != 0 && params.split != 1)
        return plugin::failAction(this, errorPrefix + QStringLiteral("split must be 0 (one file) or 1 (one file per "
                                                                     "value of splitVar), not %1")
                                                          .arg(params.split));
    return false;
}

void ActionWriteQVD::passOn(const OneRow &row)
{
    getOutputRowForOutputPin(0)->copyFrom(row);
    setRowReadyForOutput(0);
}

// The run routine when output is turned off: rows are copied to the output pin and no writer is
// touched. As in the other run routines, true ends the work and false asks for the next row.
bool ActionWriteQVD::passThrough()
{
    return plugin::guardEntry(this, [this] {
        OneRow *row = getNextRowFromInPin(0);
        if (!row)
            return true;
        passOn(*row);
        return false;
    });
}

// Stays the run routine until a row gets past the tests below, and that row's columns then settle
// the layout of the files. The steps after the tests therefore run once per run, and the row that
// triggered them is itself written through handleRow.
bool ActionWriteQVD::setUpRun()
{
    OneRow *row = getNextRowFromInPin(0);
    if (!row)
        return true;
    ++m_row;
    if (m_globals && m_globals->noOutput()) {
        passOn(*row);
        installRunRoutine(&ActionWriteQVD::passThrough);
        return false;
    }
    if (row->nCol() == 0)
        return false;
    const WriterOptions &c = params.common;
    // The index is looked up once and then kept. When all rows are written it stays -1, which
    // switches off the value test here and in handleRow.
    if (!c.writeAllRows && m_testIndex == -1) {
        m_testIndex = row->getIndexOfColumn(c.testCol);
        if (m_testIndex < 0)
            return plugin::failAction(this, errorPrefix + QStringLiteral("cannot find column '") + c.testCol +
                                                QStringLiteral("' to test"));
    }
    if (m_testIndex >= 0 && row->col(m_testIndex) != c.testValue)
        return false;

    // map holds the input column index of each column written, in file order. With toWrite = C, A
    // on an input A, B, C it is {2, 0}. An empty toWrite counts as all columns.
    std::vector<int> map;
    if (!c.writeAllColumns && !c.toWrite.isEmpty()) {
        bool missing = false;
        for (const QString &name : c.toWrite) {
            const int i = row->getIndexOfColumn(name);
            if (i < 0) {
                plugin::failAction(this, errorPrefix + QStringLiteral("cannot find column '") + name +
                                             QStringLiteral("' to write"));
                // The loop goes on after a missing name so that all of them are reported; the -1
                // pushed into map is never used, because the run stops right after.
                missing = true;
            }
            map.push_back(i);
        }
        if (missing)
            return true;
    } else {
        for (int i = 0; i < row->nCol(); ++i)
            map.push_back(i);
    }

    // Formats and reference times are resolved once here, as valueOf needs them for each cell of a
    // date or time column.
    m_dateTimeFormat = CompiledDateFormat(resolveDateFormat(c.dtft, c.dateTimeFormat));
    m_dateFormat = CompiledDateFormat(resolveDateFormat(c.dft, c.dateFormat));
    const QString warning = QStringLiteral("WARNING Write QVD: Cannot parse Reference Time '");
    m_refDateTime = parseReferenceTime(this, c.refDateTime, warning);
    m_refDate = parseReferenceTime(this, c.refDate, warning);

    // The order sets the precedence: a column named in several lists takes the first kind that
    // fits. The pairs point at the lists in params and copy nothing.
    const std::pair<const QStringList *, Kind> lists[] = {
        {&c.dateTimeCols, Kind::DateTime},       {&c.dateCols, Kind::Date},
        {&params.timeCols, Kind::Time},          {&c.dateTimeETCols, Kind::DateTimeET},
        {&c.dateETCols, Kind::DateET},           {&params.timeETCols, Kind::TimeET},
        {&params.dualIntStringCols, Kind::DualInt}, {&params.dualDoubleStringCols, Kind::DualDouble}};
    const auto &metas = row->getMetaDataDeep();
    std::vector<QvdColumn> columns;
    m_columns.clear();
    for (int source : map) {
        Column col;
        col.source = source;
        col.name = row->colName(source);
        col.meta = metas[size_t(source)].type;
        const QString name = row->colName(source);
        const bool numeric = col.meta == cells::metaInteger || col.meta == cells::metaFloat;
        for (const auto &[list, kind] : lists) {
            if (!list->contains(name))
                continue;
            // valueOf reads a dual column's cells as text without looking at the column type, so a
            // numeric column must not get a dual kind. The continue lets the search go on through
            // the remaining lists.
            if (numeric && (kind == Kind::DualInt || kind == Kind::DualDouble)) {
                plugin::warnAction(this, QStringLiteral("WARNING writing to QVD file: column '%1' holds numbers: it "
                                                        "is written as numbers, not as duals")
                                             .arg(name));
                continue;
            }
            col.kind = kind;
            break;
        }
        QvdColumn q;
        q.name = name;
        switch (col.kind) {
        case Kind::Date:
        case Kind::DateET:
            q.temporal = QvdColumn::Date;
            q.format.type = "DATE";
            q.format.fmt = qlikFormat(params.qlikDateFormat);
            break;
        case Kind::DateTime:
        case Kind::DateTimeET:
            q.temporal = QvdColumn::Timestamp;
            q.format.type = "TIMESTAMP";
            // The date and time formats are joined by one space, just as dateTimeDual joins the
            // two texts, so the declared format and the stored texts agree. A change to one needs
            // the same change in the other.
            q.format.fmt = qlikFormat(params.qlikDateFormat + QLatin1Char(' ') + params.qlikTimeFormat);
            break;
        case Kind::Time:
        case Kind::TimeET:
            q.format.type = "TIME";
            q.format.fmt = qlikFormat(params.qlikTimeFormat);
            break;
        default:
            break;
        }
        columns.push_back(q);
        m_columns.push_back(std::move(col));
    }
    // One slot per written column, refilled for each row; m_values[k] belongs to m_columns[k].
    m_values.assign(m_columns.size(), QvdValue());

    // Kept as a member because split files are opened later, at the first row of their value, with
    // these same columns.
    m_qvdColumns = std::move(columns);
    if (params.split == 1) {
        m_splitIndex = row->getIndexOfColumn(params.splitVar);
        if (m_splitIndex < 0)
            return plugin::failAction(this, errorPrefix + QStringLiteral("cannot find column '") + params.splitVar +
                                                QStringLiteral("' for split"));
    } else {
        m_file = expandFile(c.fileName);
        if (doCheckNameCollision(row, c.checkNameCollision, this, map, m_file))
            return true;
        // Having m_writer set is what marks a run with one file; with split it stays null and
        // writerFor opens the files.
        m_writer = std::make_unique<QvdWriter>();
        const QString table = params.tableName.isEmpty() ? QFileInfo(m_file).completeBaseName()
                                                         : expandString(params.tableName);
        if (openWriter(*m_writer, m_file, table))
            return true;
    }
    // Installed only after all the set-up has succeeded. The present row was already counted in
    // m_row, so it goes straight to handleRow and not through perRowRun, which would fetch another
    // one.
    installRunRoutine(&ActionWriteQVD::perRow);
    return handleRow(row);
}

// True when the run fails.
bool ActionWriteQVD::openWriter(QvdWriter &writer, const QString &file, const QString &table)
{
    // The result of mkpath is not looked at here, because the folder test that follows catches a
    // folder that could not be made.
    if (params.common.createDir)
        QDir().mkpath(QFileInfo(file).path());
    const QFileInfo folder(QFileInfo(file).absolutePath());
    if (!folder.isDir())
        return plugin::failAction(this, errorPrefix + QStringLiteral("the folder '%1' does not exist").arg(folder.filePath()));
    QString error;
    if (!writer.open(file, table, m_qvdColumns, QvdWriterOptions(), &error))
        return plugin::failAction(this, errorPrefix + QStringLiteral("'%1': %2").arg(file, error));
    return false;
}

// The writer of a row's file: the one file, or the file of its split value
// (opened at its first row); null when the row is not written.
QvdWriter *ActionWriteQVD::writerFor(const OneRow &row)
{
    if (m_writer)
        return m_writer.get();
    // The index is that of the input row, so the split column need not be among the columns
    // written. A null value gives no file, while an empty text that is not null is a split value
    // like any other.
    const QString value = row.col(m_splitIndex);
    if (value.isNull()) {
        // Warns at the first such row and merely counts the others; closeRun reports the total.
        if (m_noSplitValue++ == 0)
            plugin::warnAction(this, QStringLiteral("WARNING writing to QVD file: row %1 has no value in the split "
                                                    "column '%2': rows without a split value are not written")
                                         .arg(m_row)
                                         .arg(params.splitVar));
        return nullptr;
    }
    auto it = m_splits.find(value);
    if (it != m_splits.end())
        return it->second.get();
    // With advancedNaming the file name is expanded with the value; otherwise a file-name form of
    // the value is worked into the expanded name. Either way two different values can end up with
    // one name, which the next step looks for.
    const QString file =
        params.advancedNaming ? expandOutputFile(params.common.fileName, value)
                              : QvxOutputFile::splitFileName(expandFile(params.common.fileName), splitValueForFileName(value));
    // The absolute, cleaned path is the key, so that "out/../a.qvd" and "a.qvd" are seen as the
    // same file.
    const QString clean = QDir::cleanPath(QFileInfo(file).absoluteFilePath());
    const auto known = m_fileValues.find(clean);
    if (known != m_fileValues.end()) {
        // Two values whose files have one name would write one over the other.
        plugin::failAction(this, errorPrefix + QStringLiteral("the split values '%1' and '%2' both give the file '%3'")
                                                   .arg(known->second, value, clean));
        return nullptr;
    }
    m_fileValues.emplace(clean, value);
    auto writer = std::make_unique<QvdWriter>();
    const QString table = params.tableName.isEmpty() ? QFileInfo(file).completeBaseName()
                                                     : expandOutputFile(params.tableName, value);
    if (openWriter(*writer, file, table))
        return nullptr;
    // The writer enters the map only once it is open, so a value found in m_splits has a usable
    // writer. Split writers stay there until closeRun.
    return m_splits.emplace(value, std::move(writer)).first->second.get();
}

bool ActionWriteQVD::perRowRun()
{
    OneRow *row = getNextRowFromInPin(0);
    if (!row) {
        // The end of the input is where the files get written, through closeRun. A further close
        // finds no writers left and does nothing.
        close();
        return true;
    }
    ++m_row;
    return handleRow(row);
}

bool ActionWriteQVD::handleRow(OneRow *row)
{
    // The row is handed on before the test and the writing, so a row that fails the test still
    // reaches the output pin.
    passOn(*row);
    if (m_testIndex >= 0 && row->col(m_testIndex) != params.common.testValue)
        return false;
    return writeRow(*row);
}

// Gives the value to store for one cell, according to the column's kind. Texts are built in
// c.text, which outlives the call and is overwritten by the column's next value, so a row's values
// have to be used before the next row is converted. Each column has a buffer of its own, so the
// values of one row do not disturb each other.
QvdValue ActionWriteQVD::valueOf(Column &c, const char *cell)
{
    // The cell as a number (or NaN when missing) and as text.
    auto number = [&c, cell](bool *ok) -> double {
        *ok = true;
        if (c.meta == cells::metaInteger) {
            const uint32_t i = cells::readInteger(cell);
            *ok = i != cells::missingInteger;
            return double(i);
        }
        if (c.meta == cells::metaFloat) {
            *ok = !cells::isMissingFloat(cell);
            return cells::readFloat(cell);
        }
        const cells::TextView t = cells::readText(cell);
        *ok = false;
        if (t.count <= 0)
            return 0;
        return parseNumberUnaligned(t.units, *ok, t.count);
    };
    // Numbers become text too, so that a date held as the integer 20240131 can be parsed with a
    // format such as yyyyMMdd. Missing cells give a null QString, which callers see as empty.
    auto text = [&c, cell]() -> QString {
        if (c.meta == cells::metaInteger) {
            const uint32_t i = cells::readInteger(cell);
            return i == cells::missingInteger ? QString() : QString::number(i);
        }
        if (c.meta == cells::metaFloat)
            return cells::isMissingFloat(cell) ? QString() : QString::number(cells::readFloat(cell), 'g', 16);
        const cells::TextView t = cells::readText(cell);
        if (t.count <= 0)
            return QString();
        QString s(t.count, Qt::Uninitialized);
        std::memcpy(s.data(), t.units, size_t(t.count) * 2);
        return s;
    };
    auto dual = [&c](double v, const QString &s) {
        c.text = s.toStdString();
        return QvdValue::dual(v, c.text);
    };
    static const QTimeZone utc = QTimeZone::utc();
    auto dateDual = [&](qint64 ms) {
        // Division in C++ rounds towards zero, so one is taken off when the remainder is negative,
        // to round down. For ms = 129600000, noon on 1970-01-02, the day is 25570; one millisecond
        // before 1899-12-30 gives 0 - 1 = -1.
        const qint64 day = (ms + epochOffset) / 86400000 - ((ms + epochOffset) % 86400000 < 0 ? 1 : 0);
        return dual(double(day), QDateTime::fromMSecsSinceEpoch(ms, utc).date().toString(params.qlikDateFormat));
    };
    auto dateTimeDual = [&](qint64 ms) {
        const QDateTime dt = QDateTime::fromMSecsSinceEpoch(ms, utc);
        return dual(serialDay(ms), dt.date().toString(params.qlikDateFormat) + QLatin1Char(' ') +
                                       dt.time().toString(params.qlikTimeFormat));
    };
    auto timeDual = [&](double fraction) {
        // The text shows just the part within a day, while the number keeps the whole fraction:
        // 1.75 is stored as 1.75 with the text of 18:00. A fraction just under 1 can round up to
        // 86400000 ms, and the modulo turns that into midnight, since QTime has no 24:00.
        const QTime t = QTime::fromMSecsSinceStartOfDay(int(std::llround(std::fmod(fraction, 1.0) * 86400000.0)) % 86400000);
        return dual(fraction, t.toString(params.qlikTimeFormat));
    };
    auto missing = [&c](bool wasValue) {
        // Counts a cell that held something but could not be converted; a cell that was empty to
        // begin with gives null without being counted. closeRun reports the counts.
        if (wasValue)
            ++c.unconverted;
        return QvdValue::null();
    };

    bool ok = false;
    qint64 ms = 0;
    switch (c.kind) {
    case Kind::Plain: {
        if (c.meta != cells::metaText) {
            const double v = number(&ok);
            return ok ? QvdValue::of(v) : QvdValue::null();
        }
        const cells::TextView t = cells::readText(cell);
        // A negative count is a missing text, while a count of 0 is an empty text and is written
        // as one. The date and time kinds make null of both.
        if (t.count < 0)
            return QvdValue::null();
        const char *units = t.units;
        auto unit = [units](int i) {
            // Copied byte by byte with memcpy because the text in a cell need not be aligned for
            // char16_t.
            char16_t u;
            std::memcpy(&u, units + 2 * i, 2);
            return u;
        };
        // For the units 'a', 0, 'b' room is 3 but 2 bytes are written, so a 0 byte is added and
        // the text becomes "ab" followed by it.
        const size_t room = size_t(utf8encode::utf8LengthOf(unit, t.count));
        c.text.resize(room + 1);
        c.text.resize(size_t(utf8encode::toUtf8Of(unit, t.count, c.text.data())));
        // A code unit 0 counts one byte of room but is not written: such a
        // text keeps a 0 byte, so that the writer refuses it.
        if (c.text.size() < room)
            c.text.push_back('\0');
        return QvdValue::of(c.text);
    }
    case Kind::DateTime: {
        const QString s = text();
        if (s.isEmpty())
            return QvdValue::null();
        return m_dateTimeFormat.parse(s, &ms) ? dateTimeDual(ms) : missing(true);
    }
    case Kind::Date: {
        const QString s = text();
        if (s.isEmpty())
            return QvdValue::null();
        return m_dateFormat.parse(s, &ms) ? dateDual(ms) : missing(true);
    }
    case Kind::Time: {
        const QString s = text();
        if (s.isEmpty())
            return QvdValue::null();
        // The cell is read with timeFormat, while the text stored is made with qlikTimeFormat.
        // 12:30 is 45000000 ms into the day and gives the number 0.5208333.
        const QTime t = QTime::fromString(s, params.timeFormat);
        return t.isValid() ? timeDual(t.msecsSinceStartOfDay() / 86400000.0) : missing(true);
    }
    case Kind::DateTimeET:
    case Kind::DateET: {
        const double v = number(&ok);
        const bool date = c.kind == Kind::DateET;
        // A missing number is a plain null, but a text that is not a number counts as unconverted.
        if (!ok)
            return missing(c.meta == cells::metaText && !text().isEmpty());
        // The cell is a count of units from the reference time; dates and date-times have a
        // reference and a unit of their own. A failure counts as unconverted, since the cell did
        // hold a number.
        if (!elapsedInstant(date ? m_refDate : m_refDateTime, v,
                            date ? params.common.elapsedDateUnit : params.common.elapsedDateTimeUnit, &ms))
            return missing(true);
        return date ? dateDual(ms) : dateTimeDual(ms);
    }
    case Kind::TimeET: {
        const double v = number(&ok);
        // An infinite or NaN number is refused before timeDual, where it could not be turned into
        // a time of day, and counts as unconverted.
        if (!ok || !std::isfinite(v))
            return missing(ok || (c.meta == cells::metaText && !text().isEmpty()));
        // The cell holds seconds: 90000 becomes 1.0416667 days, with the text of 01:00.
        return timeDual(v / 86400.0);
    }
    case Kind::DualInt:
    case Kind::DualDouble: {
        const cells::TextView t = cells::readText(cell);
        if (t.count < 0)
            return QvdValue::null();
        std::vector<char16_t> units(size_t(t.count));
        // The text is copied into aligned storage, because the parsing functions and fromUtf16
        // below take char16_t pointers.
        std::memcpy(units.data(), t.units, size_t(t.count) * 2);
        const double v = parseNumberSeparated(units.data(), ok, t.count);
        if (!ok)
            return missing(t.count > 0);
        // Splits the cell into number and text, dropping a single space between them. For "12
        // pieces" with a prefix of 2, n moves to 3 and the text is "pieces". A cell that is all
        // number gives an empty text.
        int n = numberPrefixLength(units.data(), t.count, u'.');
        if (n >= t.count)
            n = t.count;
        else if (units[size_t(n)] == u' ')
            ++n;
        const QString rest = QString::fromUtf16(units.data() + n, t.count - n);
        // A DualInt drops the fraction towards zero, so -2.7 is stored as -2; the text is the same
        // for both kinds.
        return dual(c.kind == Kind::DualInt ? std::trunc(v) : v, rest);
    }
    }
    return QvdValue::null();
}

bool ActionWriteQVD::writeRow(const OneRow &row)
{
    for (size_t k = 0; k < m_columns.size(); ++k)
        m_values[k] = valueOf(m_columns[k], row.cell(m_columns[k].source));
    QvdWriter *writer = writerFor(row);
    // A null writer means either a row left out or a failure already reported by writerFor.
    // m_errorFlag tells them apart, so a row without a split value does not end the run.
    if (!writer)
        return m_errorFlag;
    QString error;
    if (!writer->addRow(m_values.data(), &error))
        return plugin::failAction(this, errorPrefix + QStringLiteral("'%1': %2").arg(writer->target(), error));
    return false;
}

bool ActionWriteQVD::close()
{
    return plugin::guardEntry(this, [this] { return closeRun(); });
}

bool ActionWriteQVD::closeRun()
{
    ActionItem::close();
    // The writers are moved out of the members, so that they are destroyed on any return from here
    // and a second close has nothing to write.
    std::vector<std::pair<QString, std::unique_ptr<QvdWriter>>> files;
    if (m_writer)
        files.emplace_back(m_file, std::move(m_writer));
    for (auto &[value, writer] : m_splits)
        files.emplace_back(value, std::move(writer));
    m_splits.clear();
    m_fileValues.clear();
    // Also the case when no row got as far as opening a writer: no file is made and nothing is
    // logged.
    if (files.empty())
        return false;
    const bool failed = m_errorFlag || (m_globals && m_globals->runStatus() == GlobalParameters::Failed);
    if (failed)
        return true; // nothing was written under a target's name
    for (const Column &c : m_columns) {
        countMissingValues(c.unconverted);
        if (c.unconverted > 0)
            plugin::warnAction(this, QStringLiteral("WARNING writing to QVD file: %1 values of column '%2' could not "
                                                    "be read as dates or times and were written as null")
                                         .arg(c.unconverted)
                                         .arg(c.name));
    }
    if (m_noSplitValue > 0)
        plugin::warnAction(this, QStringLiteral("WARNING writing to QVD file: %1 rows had no value in the split column "
                                                "'%2' and were not written")
                                     .arg(m_noSplitValue)
                                     .arg(params.splitVar));
    // Every file is written before any is named, so that a failure leaves
    // all the files that were there before as they were.
    QString error;
    for (auto &[name, writer] : files)
        if (!writer->write(&error))
            return plugin::failAction(this, errorPrefix + error);
    qint64 rows = 0;
    for (auto &[name, writer] : files) {
        if (!writer->commit(&error))
            return plugin::failAction(this, errorPrefix + error);
        rows += writer->rowCount();
    }
    // A split run that gave one file still takes the second message, because m_file is set only
    // when there is no split.
    MainUI::instance()->addLog(3, files.size() == 1 && m_splitIndex < 0
                                      ? QStringLiteral("wrote %1 rows to '%2'").arg(rows).arg(m_file)
                                      : QStringLiteral("wrote %1 rows to %2 files").arg(rows).arg(files.size()));
    return false;
}
