/*
 * Writes the rows from input pin 0 to QVX data: one file, or one file per value of a split column.
 * The run starts in setUpRun, which turns parameters and the first usable row into m_settings,
 * opens a file and then hands over to perRowRun; with output switched off, passThrough only
 * forwards rows. The output files and the encoding pipeline work from m_settings, so it has to be
 * complete before a file opens and stay unchanged until the files are closed. Closed files wait in
 * m_finished and are committed at the end, unless the run has failed.
 */
#include "action_write_qvx.h"

#include "qvx_record_pipeline.h"

#include "plugin/action_support.h"
#include "plugin/param_xml.h"
#include "plugin/row_cells.h"
#include "plugin/editor_factory.h"

#include "tessaril/global_parameters.h"
#include "tessaril/host_helpers.h"
#include "tessaril/main_ui.h"

#include <QDir>
#include <QFileInfo>

namespace {
// A single cache at file scope, so all instances of the action share the pixmap.
plugin::IconCache icon;
}

ActionWriteQVX::ActionWriteQVX(const XMLNode &node, GlobalParameters *globals) : ActionItem(node, globals)
{
    m_family = 2;
    m_nbInputPins = 2;
    m_displayGroup = 2;
    params.load(node);
    params.blockSize = params::integer(node, "blockSize", 1);
    params.useBlock = params::boolean(node, "useBlock", false);
    params.emptyFile = params::boolean(node, "emptyFile", false);
    params.emptyTable = params::boolean(node, "emptyTable", false);
}

ActionWriteQVX::~ActionWriteQVX() = default;

ActionItem *ActionWriteQVX::createFromXML(const XMLNode &node, GlobalParameters *globals)
{
    return new ActionWriteQVX(node, globals);
}

UpdateClassWidget *ActionWriteQVX::createEditor(QWidget *parent)
{
    return plugin::EditorFactory::create(this, parent);
}

QPixmap ActionWriteQVX::getIcon(int size)
{
    return renderSVG(size, QStringLiteral(":/TessarilTableau/writeQVX.svg"), icon.pixmap);
}

QString ActionWriteQVX::getDescription() const
{
    return QStringLiteral("Write a QVX file for dataset exportation to Qlik");
}

void ActionWriteQVX::showHelp()
{
    openHelp(QStringLiteral("5_27_17_write_qlikview_qvx"), QString());
}

QStringList ActionWriteQVX::getKeywords() const
{
    static const QStringList words{QStringLiteral("out"),    QStringLiteral("write"), QStringLiteral("qvx"),
                                   QStringLiteral("qvd"),    QStringLiteral("qlik"),  QStringLiteral("save"),
                                   QStringLiteral("output"), QStringLiteral("export"), QStringLiteral("file")};
    return words;
}

void ActionWriteQVX::saveParameters(QTextStream &out)
{
    const Params defaults;
    WriterOptions &c = params.common;
    saveAI(out, "writeQVX", 2.69);
    params::putFlag(out, "checkNameCollision", c.checkNameCollision, true);
    params::putFlag(out, "createDir", c.createDir, false);
    // The defaults of these three flags and of blockSize must equal the ones the constructor falls
    // back to, or a node that was saved without a value would load with another one.
    params::putFlag(out, "useBlock", params.useBlock, false);
    params::putFlag(out, "emptyFile", params.emptyFile, false);
    params::putFlag(out, "emptyTable", params.emptyTable, false);
    params::putIfNot(out, "blockSize", params.blockSize, 1);
    params.saveAttributes(out, defaults, m_globals);
    // This ends the start tag: attributes have to be written before it, and the lists after it as
    // the content of the element.
    out << '>';
    params.saveLists(out);
    out << "\n</writeQVX>\n";
}

// Makes a split value usable inside a file name by replacing path separators, control characters
// and format characters with '_'. Different values can end up the same ("a/b" and "a_b" both give
// "a_b"), which is why openSplitFile compares the resulting paths.
QString splitValueForFileName(const QString &value)
{
    QString out = value;
    for (QChar &c : out) {
        const ushort u = c.unicode();
        // Looking at single UTF-16 units is enough here: all the characters replaced lie below
        // U+0100, so half of a surrogate pair cannot match.
        if (u == '/' || u == '\\' || u < 0x20 || u == 0x7F || (u >= 0x80 && u < 0xA0))
            c = QLatin1Char('_');
    }
    // Format characters (such as U+202E, which shows the rest of a name
    // reversed) would make the name read as another one.
    QString clean;
    clean.reserve(out.size());
    for (qsizetype i = 0; i < out.size(); ++i) {
        char32_t cp = out[i].unicode();
        // A character above U+FFFF takes two units, and its category can only be looked up from
        // the joined code point. U+E0001, for example, is stored as DB40 DC01 and becomes one '_'.
        // A surrogate without its partner is copied as it is.
        const bool pair = QChar::isHighSurrogate(cp) && i + 1 < out.size() && out[i + 1].isLowSurrogate();
        if (pair)
            cp = QChar::surrogateToUcs4(out[i], out[i + 1]);
        if (QChar::category(cp) == QChar::Other_Format)
            clean += QLatin1Char('_');
        else if (pair)
            clean += out.mid(i, 2);
        else
            clean += out[i];
        // The low surrogate was dealt with together with the high one, so it is skipped.
        if (pair)
            ++i;
    }
    return clean;
}

void ActionWriteQVX::setRunRoutine()
{
    installRunRoutine(&ActionWriteQVX::setUp);
}

bool ActionWriteQVX::init()
{
    return plugin::guardEntry(this, [this] { return initRun(); });
}

bool ActionWriteQVX::setUp()
{
    return plugin::guardEntry(this, [this] { return setUpRun(); });
}

bool ActionWriteQVX::perRow()
{
    return plugin::guardEntry(this, [this] { return perRowRun(); });
}

// Checks the parameters and puts the state of a run back to its start, so that counts, finished
// files and the test column of an earlier run do not carry over.
bool ActionWriteQVX::initRun()
{
    // Nothing will be written when output is off, so a missing file name or a bad block size is
    // not reported then.
    if (m_globals && m_globals->noOutput())
        return false;
    if (params.common.fileName.isEmpty())
        return plugin::failAction(this, QStringLiteral("No filename?"));
    // The buffer is a signed 32-bit number of bytes.
    if (params.blockSize < 1 || params.blockSize > 2047)
        return plugin::failAction(this, QStringLiteral("ERROR writing to QVX file: the block size of %1 MiB cannot be "
                                                       "used; it must be from 1 to 2047 MiB")
                                            .arg(params.blockSize));
    ActionItem::init();
    installRunRoutine(&ActionWriteQVX::setUp);
    // -1 means that the test column has not been looked up yet; setUpRun does that once and keeps
    // the index while it skips rows.
    m_testIndex = -1;
    m_pipeline.reset();
    // The call also fills m_encodersForced, which lets writeSingle use threads for rows it would
    // otherwise encode itself.
    m_encoders = QvxRecordPipeline::threadCount(&m_encodersForced);
    m_batchRows = QvxRecordPipeline::batchRows();
    m_singleRecords = 0;
    m_threadedRecords = 0;
    m_settings.columnMap.clear();
    m_single.freeBuffer();
    m_finishedSplits.clear();
    m_fileValues.clear();
    m_finished.clear();
    m_noSplitValue = 0;
    m_settings.row = 0;
    m_settings.unconverted.clear();
    return false;
}

// Fetches from pin 0 and keeps the row number used in messages. Rows meant for writing have to
// come through here, or the number in the warning of noSplitValue would be too low.
OneRow *ActionWriteQVX::nextRow()
{
    OneRow *row = getNextRowFromInPin(0);
    if (row)
        ++m_settings.row;
    return row;
}

// Warns for the first such row only and counts the others, so a column full of missing values does
// not flood the log; reportCounts gives the total at the end.
void ActionWriteQVX::noSplitValue()
{
    if (m_noSplitValue++ == 0)
        plugin::warnAction(this, QStringLiteral("WARNING writing to QVX file: row %1 has no value in the split column "
                                                "'%2': rows without a split value are not written")
                                     .arg(m_settings.row)
                                     .arg(params.splitVar));
}

void ActionWriteQVX::passOn(const OneRow &row)
{
    getOutputRowForOutputPin(0)->copyFrom(row);
    setRowReadyForOutput(0);
}

// The run routine when output is off: it forwards rows until the input ends and touches no file,
// so the row number is not kept.
bool ActionWriteQVX::passThrough()
{
    return plugin::guardEntry(this, [this] {
        OneRow *row = getNextRowFromInPin(0);
        if (!row)
            return true;
        passOn(*row);
        return false;
    });
}

namespace {

const char *const setNames[8] = {"DateTime", "Date", "Time", "DateTimeET", "DateET", "TimeET", "DualIntString",
                                 "DualDoubleString"};
// One index links this table, the codes in readColumnTypes, the lists in setUpRun and m_sets: 3
// stands for "et", dateTimeETCols and DateTimeET. A change of order has to be made in all of them.
// The order is also a ranking, since buildFields takes the first usable set that holds a column.
const QvxColumnKind setKinds[8] = {QvxColumnKind::DateTime,   QvxColumnKind::Date,   QvxColumnKind::Time,
                                   QvxColumnKind::DateTimeET, QvxColumnKind::DateET, QvxColumnKind::TimeET,
                                   QvxColumnKind::DualIntString, QvxColumnKind::DualDoubleString};

} // namespace

// Adds the column types given on pin 1 to the sets already filled from the parameters. Returns
// false to go on, also when pin 1 gives no row. A column named in both places is then in two sets,
// and the lower index wins.
bool ActionWriteQVX::readColumnTypes(const OneRow &first)
{
    OneRow *types = getNextRowFromInPin(1);
    if (!types)
        return false;
    if (types->nCol() < 2)
        return plugin::failAction(this, QStringLiteral("ERROR writing to QVX file: table on input pin 1 must have 2 columns"));
    const QSet<QString> names(first.getColNamesDeep().begin(), first.getColNamesDeep().end());
    static const char *const codes[8] = {"dt", "d", "t", "et", "det", "tet", "dis", "dds"};
    while (types) {
        const QString name = types->col(0);
        if (!names.contains(name))
            return plugin::failAction(this, QStringLiteral("ERROR writing to QVX file: the column '%1' given on pin 1 is "
                                                           "not found in the metadata from pin 0.")
                                                .arg(name));
        // Lower case makes "DT" and "dt" the same code.
        const QString code = types->col(1).toLower();
        int set = -1;
        for (int i = 0; i < 8; ++i)
            if (code == QLatin1String(codes[i]))
                set = i;
        if (set < 0)
            return plugin::failAction(
                this, QStringLiteral("ERROR writing to QVX file: The second column on pin 1 must contain one of the "
                                     "following strings: \"DT\", \"ET\", \"D\", \"DET\", \"T\", \"TET\", \"DIS\" or "
                                     "\"DDS\". These stands for, respectively: DateTime(String), "
                                     "DateTime(ElapsedTime), Date(String), Date(ElapsedTime), Time(String), "
                                     "Time(ElapsedTime), Dual:Integer+String, Dual:Double+String."));
        m_sets[set].insert(name);
        types = getNextRowFromInPin(1);
        // The status is looked at after each row, so a run that has stopped meanwhile ends here,
        // before a file is opened.
        if (m_globals && m_globals->runStatus() != GlobalParameters::Running)
            return true;
    }
    return false;
}

// Gives the end of a warning sentence for a column, stored by buildFields and used by
// reportCounts. The formats are resolved by the same calls as in setUpRun, so the message shows
// the format that was really applied. With dft 0 the text comes from dateFormat and that key is
// named; otherwise dft is.
QString ActionWriteQVX::readAsText(QvxColumnKind kind) const
{
    // A value that does not read is mostly a format that does not fit the
    // column: the message names the format in use and the key that sets it.
    const WriterOptions &c = params.common;
    auto format = [](const char *what, const QString &text, const char *keys) {
        return QStringLiteral(" as a %1 with the format '%2' (set by %3)").arg(QLatin1String(what), text, QLatin1String(keys));
    };
    switch (kind) {
    case QvxColumnKind::Date:
        return format("date", resolveDateFormat(c.dft, c.dateFormat), c.dft == 0 ? "dateFormat" : "dft");
    case QvxColumnKind::DateTime:
        return format("date and time", resolveDateFormat(c.dtft, c.dateTimeFormat),
                      c.dtft == 0 ? "dateTimeFormat" : "dtft");
    case QvxColumnKind::Time:
        return format("time", params.timeFormat, "timeFormat");
    case QvxColumnKind::DateET:
    case QvxColumnKind::DateTimeET:
    case QvxColumnKind::TimeET:
        return QStringLiteral(" as a number of elapsed units");
    default:
        return QStringLiteral(" as a date or time");
    }
}

// Prepares what is needed per written column: its part of the XML header, its writer function and
// its text for warnings. It reads m_sets and the column map, so both must be final. In the loop k
// is the position in the file and src the position in the row.
void ActionWriteQVX::buildFields(const OneRow &row)
{
    const auto &metas = row.getMetaDataDeep();
    const auto &map = m_settings.columnMap;
    // An empty map stands for all columns in the order of the row.
    const int n = map.empty() ? row.nCol() : int(map.size());
    QByteArray dateTimeFmt = qvxXmlEscape(params.qlikDateFormat);
    if (!params.qlikTimeFormat.isEmpty())
        dateTimeFmt += ' ' + qvxXmlEscape(params.qlikTimeFormat);

    QByteArray &xml = m_settings.fieldsText;
    xml.clear();
    m_settings.writers.assign(size_t(n), nullptr);
    m_readsText = false;
    m_settings.readAs.assign(size_t(n), QString());
    for (int k = 0; k < n; ++k) {
        const int src = map.empty() ? k : map[size_t(k)];
        const QString name = row.colName(src);
        const int meta = metas[size_t(src)].type;
        const bool numeric = meta == cells::metaInteger || meta == cells::metaFloat;
        QvxColumnKind kind = QvxColumnKind::Plain;
        for (int s = 0; s < 8; ++s) {
            if (!m_sets[s].contains(name))
                continue;
            // A numeric column has no text to pair with its number, so the dual request is dropped
            // with a warning. The dual sets are the last two, so such a column ends up as Plain.
            if (numeric && (setKinds[s] == QvxColumnKind::DualIntString || setKinds[s] == QvxColumnKind::DualDoubleString)) {
                MainUI::instance()->addLog(2, (setKinds[s] == QvxColumnKind::DualIntString
                                                   ? QStringLiteral("Warning:Column '%1' cannot be saved as Dual")
                                                   : QStringLiteral("Warning: Column '%1' cannot be saved as Dual"))
                                                  .arg(name));
                continue;
            }
            kind = setKinds[s];
            break;
        }
        const bool dateTime = kind == QvxColumnKind::DateTime || kind == QvxColumnKind::DateTimeET;
        const bool date = kind == QvxColumnKind::Date || kind == QvxColumnKind::DateET;
        xml += qvxFieldHeader(name, kind, meta,
                              dateTime ? dateTimeFmt : date ? qvxXmlEscape(params.qlikDateFormat) : qvxXmlEscape(params.qlikTimeFormat));
        m_settings.writers[size_t(k)] = chooseQvxColumnWriter(kind, meta);
        // One column whose text must be parsed is enough to make the whole table worth encoding on
        // threads; writeSingle reads this flag.
        m_readsText = m_readsText || qvxColumnWriterReadsText(kind, meta);
        m_settings.readAs[size_t(k)] = readAsText(kind);
    }
    xml += "</Fields></QvxTableHeader>";
    // In a QVX file a zero byte ends the XML header and the records follow it, so this byte is
    // part of the header.
    xml += '\0';
    m_settings.unconverted.assign(size_t(n), QvxOutputSettings::Unconverted());
    // These are the names of all columns of the row, not just the written ones, so they are looked
    // up by the source index.
    m_settings.columnNames = row.getColNamesDeep();
}

Outcome ActionWriteQVX::openSplitFile(QvxOutputFile &file, const QString &value)
{
    // Two values whose files have one name would write one file over the
    // other (or both into one): the run stops instead.
    const QString safe = splitValueForFileName(value);
    // An absolute, cleaned path makes two spellings of one file compare equal, for instance when a
    // name contains "..".
    const QString name = QDir::cleanPath(QFileInfo(file.fileNameFor(safe)).absoluteFilePath());
    const auto known = m_fileValues.constFind(name);
    if (known != m_fileValues.cend() && *known != value) {
        plugin::failAction(this, QStringLiteral("ERROR writing to QVX file: the split values '%1' and '%2' both give "
                                                "the file '%3'")
                                     .arg(*known, value, name));
        return Outcome::Failed;
    }
    m_fileValues.insert(name, value);
    return file.openQvxFile(safe);
}

// Runs again for each row until one can start the output. A plain false leaves this routine
// installed, so the next call tries the next row; true ends the run.
bool ActionWriteQVX::setUpRun()
{
    OneRow *row = nextRow();
    // An input without rows: with emptyTable, its file is written from the
    // columns that the input declared; otherwise the writer says why there
    // is no file, which a user would look for.
    const bool noRows = !row;
    if (noRows) {
        if (m_globals && m_globals->noOutput())
            return true;
        const OneRow *columns = getColumnsOfInPin(0);
        if (!params.emptyTable || params.split != 0 || !columns) {
            plugin::warnAction(this, QStringLiteral("WARNING writing to QVX file '%1': its input has no rows, so no file "
                                                    "was written%2")
                                         .arg(expandFile(params.common.fileName),
                                              params.split == 0 ? QStringLiteral(" (emptyTable='1' writes one with the "
                                                                                 "columns and no row)")
                                                                : QStringLiteral(" (a split writes one file per value)")));
            return true;
        }
        // From here the row has columns but no values. The test on values is skipped for it, and
        // the branch for a single file returns before handleRow could write it as a record.
        row = const_cast<OneRow *>(columns);
    }
    if (m_globals && m_globals->noOutput()) {
        // This row has already been taken from the pin, so it is forwarded here; passThrough
        // starts with the one after it.
        passOn(*row);
        installRunRoutine(&ActionWriteQVX::passThrough);
        return false;
    }
    if (row->nCol() == 0)
        return false;
    const WriterOptions &c = params.common;
    if (!c.writeAllRows && m_testIndex == -1) {
        m_testIndex = row->getIndexOfColumn(c.testCol);
        if (m_testIndex < 0)
            return plugin::failAction(this, QStringLiteral("ERROR writing to QVX file: cannot find column '") + c.testCol +
                                                QStringLiteral("' to test"));
    }
    if (!noRows && m_testIndex >= 0 && row->col(m_testIndex) != c.testValue)
        return false;

    m_settings.columnMap.clear();
    if (!c.writeAllColumns) {
        bool missing = false;
        for (const QString &name : c.toWrite) {
            const int i = row->getIndexOfColumn(name);
            if (i < 0) {
                plugin::failAction(this, QStringLiteral("ERROR writing to QVX file: cannot find column '") + name +
                                             QStringLiteral("' to write"));
                // The loop goes on so that all missing columns are reported at once. The -1 pushed
                // for them is never used, because the run ends right after the loop.
                missing = true;
            }
            m_settings.columnMap.push_back(i);
        }
        if (missing)
            return true;
    }

    QvxWriteContext &ctx = m_settings.context;
    // The formats are compiled once here and reused for the rows that follow.
    ctx.dateTimeFormat = CompiledDateFormat(resolveDateFormat(c.dtft, c.dateTimeFormat));
    ctx.dateFormat = CompiledDateFormat(resolveDateFormat(c.dft, c.dateFormat));
    ctx.timeFormat = params.timeFormat;
    const QString warning = QStringLiteral("WARNING Write QVX: Cannot parse Reference Time '");
    ctx.refDateTime = parseReferenceTime(this, c.refDateTime, warning);
    ctx.refDate = parseReferenceTime(this, c.refDate, warning);
    ctx.elapsedDateTimeUnit = c.elapsedDateTimeUnit;
    ctx.elapsedDateUnit = c.elapsedDateUnit;

    const QStringList *lists[8] = {&c.dateTimeCols, &c.dateCols, &params.timeCols, &c.dateTimeETCols,
                                   &c.dateETCols, &params.timeETCols, &params.dualIntStringCols,
                                   &params.dualDoubleStringCols};
    // Assigning replaces what an earlier run left in the sets. It must come before
    // readColumnTypes, which adds to them, and buildFields must come after both.
    for (int s = 0; s < 8; ++s)
        m_sets[s] = QSet<QString>(lists[s]->begin(), lists[s]->end());
    if (readColumnTypes(*row))
        return true;
    buildFields(*row);

    m_settings.action = this;
    m_settings.fileName = c.fileName;
    m_settings.tableName = params.tableName;
    m_settings.split = params.split;
    m_settings.advancedNaming = params.advancedNaming;
    m_settings.createDir = c.createDir;
    m_settings.useBlock = params.useBlock;
    m_settings.emptyFile = params.emptyFile;
    m_settings.bufferSize = qint64(params.blockSize) * 1048576;

    if (params.split == 0) {
        const QString file = expandFile(c.fileName);
        if (doCheckNameCollision(row, c.checkNameCollision, this, m_settings.columnMap, file))
            return true;
        if (failed(m_single.openQvxFile(QString())))
            return true;
        // Closing before a record is written gives a file without records. Returning true ends the
        // run, so perRow is not installed.
        if (params.emptyFile || noRows) {
            close();
            return true;
        }
    } else if (params.split == 1) {
        m_splitIndex = row->getIndexOfColumn(params.splitVar);
        if (m_splitIndex < 0)
            return plugin::failAction(this, QStringLiteral("\nERROR writing to QVX file: cannot find column '") +
                                                params.splitVar + QStringLiteral("' for split\n"));
        // The first file needs a value for its name, so rows are skipped until one has it. An
        // empty text that is not null counts as a value.
        while (row->col(m_splitIndex).isNull()) {
            noSplitValue();
            row = nextRow();
            if (!row)
                return true;
        }
        const QStringList &keys = row->sortInfos();
        // With the split column as first sort key, equal values are adjacent and one open file at
        // a time is enough. As a second key it would not do, since values could come back.
        m_sorted = !keys.isEmpty() && keys.first() == params.splitVar;
        const QString value = row->col(m_splitIndex);
        if (!m_sorted) {
            plugin::warnAction(this, QStringLiteral("\nWARNING writing to QVX file: The table to split is not sorted on "
                                                    "the split variable: The number of splits (i.e. the number of "
                                                    "files) is limited to the maximum number of simultaneous opened "
                                                    "file allowed by the OS.\n"));
            auto file = std::make_unique<QvxOutputFile>(&m_settings);
            // The reference stays valid after the move, since the map takes over the pointer and
            // not a copy. The map owns the file before it is opened, so discardFiles reaches it if
            // opening fails.
            QvxOutputFile &f = *file;
            m_splitFiles[value] = std::move(file);
            if (failed(openSplitFile(f, value)))
                return true;
        } else {
            if (failed(openSplitFile(m_single, value)))
                return true;
            // handleRow compares keys in this same form, so both have to come from colForHash.
            m_currentSplit = row->colForHash(m_splitIndex);
        }
    }
    installRunRoutine(&ActionWriteQVX::perRow);
    // The first row is already in hand and is written here; perRow begins with the next one.
    return handleRow(row);
}

bool ActionWriteQVX::perRowRun()
{
    OneRow *row = nextRow();
    if (!row) {
        close();
        return true;
    }
    return handleRow(row);
}

// Sends one row on and writes it where it belongs; true ends the run.
bool ActionWriteQVX::handleRow(OneRow *row)
{
    // Forwarded before the checks below, so a row that the test leaves out of the file, or that
    // has no split value, still reaches the output pin here.
    passOn(*row);
    if (m_testIndex >= 0 && row->col(m_testIndex) != params.common.testValue)
        return false;
    if (params.split == 0)
        return failed(writeSingle(*row));
    if (params.split != 1)
        return false;
    const QString value = row->col(m_splitIndex);
    if (value.isNull()) {
        noSplitValue();
        return false;
    }
    if (m_sorted) {
        const QString key = row->colForHash(m_splitIndex);
        if (key != m_currentSplit) {
            // Reopening the file of a value seen before would truncate it and
            // lose its rows: the table is not sorted after all.
            if (m_finishedSplits.contains(key))
                return plugin::failAction(this, QStringLiteral("ERROR writing to QVX file: the table is not sorted on "
                                                               "the split column '%1': the value '%2' comes back after "
                                                               "other values")
                                                    .arg(params.splitVar, value));
            // With the values A, A, B the third row gets here: A is recorded as finished, its file
            // is closed and the file of B is opened. Another A after that fails the run.
            m_finishedSplits.insert(m_currentSplit);
            if (failed(m_single.closeQvxFile()))
                return true;
            // Taken out before m_single is used for the next value. It is not committed yet, so a
            // later failure can still discard it.
            m_finished.push_back(m_single.takeFinished());
            m_currentSplit = key;
            if (failed(openSplitFile(m_single, value)))
                return true;
        }
        return failed(m_single.writeRecord(*row));
    }
    auto it = m_splitFiles.find(value);
    if (it == m_splitFiles.end()) {
        // A value seen for the first time gets its own file, which stays open until the end
        // because later rows may have the same value.
        it = m_splitFiles.emplace(value, std::make_unique<QvxOutputFile>(&m_settings)).first;
        if (failed(openSplitFile(*it->second, value)))
            return true;
    }
    return failed(it->second->writeRecord(*row));
}

// Writes directly at first and changes to the threaded pipeline once the table proves large
// enough. With a batch of 1000 rows, records 1 to 1000 are written here and record 1001 can start
// the pipeline.
Outcome ActionWriteQVX::writeSingle(const OneRow &row)
{
    // Once the pipeline exists it has charge of m_single, so all further rows must go through it
    // to keep the records in order.
    if (m_pipeline)
        return m_pipeline->add(row);
    // A small table is not worth the threads, nor is a file without records,
    // nor are rows of numbers and plain texts whose cells would be copied:
    // this thread encodes them about as fast as it can copy their cells for
    // other threads. Rows whose cells have an owner go to the threads by
    // their pointers, which costs far less than encoding them.
    const bool worthThreads = m_readsText || m_encodersForced || row.cellOwner();
    if (m_encoders < 2 || params.emptyFile || m_singleRecords < m_batchRows || !worthThreads) {
        ++m_singleRecords;
        return m_single.writeRecord(row);
    }
    m_pipeline = std::make_unique<QvxRecordPipeline>(m_settings, m_single, row, m_encoders, m_batchRows);
    return m_pipeline->add(row);
}

// The returned value does not tell whether closing worked, as closeRun returns false either way; a
// failure shows in m_errorFlag.
bool ActionWriteQVX::close()
{
    const bool r = plugin::guardEntry(this, [this] { return closeRun(); });
    if (m_errorFlag)
        discardFiles(); // what a failure inside closing left behind
    return r;
}

bool ActionWriteQVX::closeRun()
{
    ActionItem::close();
    if (m_globals && m_globals->noOutput())
        return false;
    (void)finishFiles(); // a failure has been reported
    // Needs the column map and the names to label its warnings, so it runs before the settings are
    // cleared.
    reportCounts();
    // The split files were given a pointer to m_settings, so they go before its contents do.
    m_splitFiles.clear();
    m_fileValues.clear();
    m_settings.columnMap.clear();
    m_settings.fieldsText.clear();
    m_settings.writers.clear();
    return false;
}

// Works in two phases: first all files are closed, then they are committed. A failure while
// closing any of them therefore leaves none of this run's files committed.
Outcome ActionWriteQVX::finishFiles()
{
    auto runFailed = [this] {
        // The flag covers this action; the run status also catches a failure elsewhere in the run.
        return m_errorFlag || (m_globals && m_globals->runStatus() == GlobalParameters::Failed);
    };
    if (runFailed()) {
        discardFiles();
        return Outcome::Failed;
    }
    if (m_pipeline) {
        // The pipeline has to hand its last records to m_single before that file is closed below.
        const Outcome written = m_pipeline->finish();
        m_threadedRecords = m_pipeline->threadedRecords();
        m_pipeline.reset();
        if (failed(written) || runFailed()) {
            discardFiles();
            return Outcome::Failed;
        }
    }
    if (!failed(m_single.closeQvxFile()))
        m_single.freeBuffer();
    auto keep = [this](QvxOutputFile::Finished f) {
        // m_single has no file when an unsorted split writes through m_splitFiles, so results
        // without a file are left out.
        if (f.exists())
            m_finished.push_back(std::move(f));
    };
    keep(m_single.takeFinished());
    for (auto &entry : m_splitFiles) {
        QvxOutputFile &f = *entry.second;
        if (f.isOpen() && failed(f.closeQvxFile()))
            break;
        keep(f.takeFinished());
    }
    if (runFailed()) {
        discardFiles();
        return Outcome::Failed;
    }
    for (QvxOutputFile::Finished &f : m_finished) {
        // Asked again for each file: if the commit of the second of three files fails the run, the
        // third is discarded, while the first stays committed.
        if (runFailed())
            f.file.discard();
        else
            (void)QvxOutputFile::commit(this, f);
    }
    m_finished.clear();
    return runFailed() ? Outcome::Failed : Outcome::Done;
}

// Drops the open files as well as those closed but not yet committed. It may run twice, from
// finishFiles and then from close; the second time the pipeline and the list of finished files are
// already empty.
void ActionWriteQVX::discardFiles()
{
    if (m_pipeline)
        m_threadedRecords = m_pipeline->threadedRecords();
    m_pipeline.reset(); // its threads stop before the run's settings change
    m_single.discard();
    m_single.freeBuffer();
    for (auto &entry : m_splitFiles)
        entry.second->discard();
    for (QvxOutputFile::Finished &f : m_finished)
        f.file.discard();
    m_finished.clear();
}

void ActionWriteQVX::reportCounts()
{
    auto &u = m_settings.unconverted;
    for (size_t k = 0; k < u.size(); ++k) {
        if (u[k].count == 0)
            continue;
        countMissingValues(u[k].count);
        // The counts are by position in the file, the names by position in the row. With the map
        // {4, 0}, count 0 belongs to the name at index 4.
        const int source = m_settings.columnMap.empty() ? int(k) : m_settings.columnMap[k];
        // Not one value read (missing cells aside): the format is the likely
        // fault, said once more.
        if (!u[k].anyRead && k < m_settings.readAs.size())
            plugin::warnAction(this, QStringLiteral("WARNING writing to QVX file: none of the %1 values of column '%2' "
                                                    "could be read%3: all were written as missing")
                                         .arg(u[k].count)
                                         .arg(m_settings.columnNames.value(source), m_settings.readAs[k]));
        else
            plugin::warnAction(this, QStringLiteral("WARNING writing to QVX file: %1 values of column '%2' could not be "
                                                    "read as dates or times and were written as missing")
                                         .arg(u[k].count)
                                         .arg(m_settings.columnNames.value(source)));
    }
    // Emptied, like the count of rows without a split value below, so that closing a second time
    // does not repeat the warnings.
    u.clear();
    if (m_noSplitValue > 0)
        plugin::warnAction(this, QStringLiteral("WARNING writing to QVX file: %1 %2 no value in the split column "
                                                "'%3' and %4 not written")
                                     .arg(m_noSplitValue)
                                     .arg(QLatin1String(m_noSplitValue == 1 ? "row had" : "rows had"))
                                     .arg(params.splitVar)
                                     .arg(QLatin1String(m_noSplitValue == 1 ? "was" : "were")));
    m_noSplitValue = 0;
}
