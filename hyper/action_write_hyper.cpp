/*
 * Writes the rows of input pin 0 into one table of a Hyper file, in batches, and copies them to
 * output pin 0. doInit checks the parameters, doSetUp uses the first row to write to open the file
 * and settle the table, then doPerRow takes over as run routine until the input ends. The table's
 * columns are described by parallel lists (m_converters, m_limits, m_names, m_notes, and
 * m_columnMap when it is not empty), all indexed by table column. The engine works on a temporary
 * file, which doClose puts in place only after the last commit and the save have succeeded. Most
 * methods here return true to stop and false to go on.
 */
#include "action_write_hyper.h"

#include "hyper_column_converters.h"
#include "run_guard_p.h"

#include "plugin/action_support.h"
#include "plugin/param_xml.h"
#include "plugin/row_cells.h"
#include "plugin/text_number.h"
#include "plugin/editor_factory.h"

#include "tessaril/global_parameters.h"
#include "tessaril/host_helpers.h"
#include "tessaril/main_ui.h"

#include <QDir>
#include <QFileInfo>

namespace {
plugin::IconCache icon;
}

ActionWriteHyper::ActionWriteHyper(const XMLNode &node, GlobalParameters *globals) : ActionItem(node, globals)
{
    m_family = 2;
    m_nbInputPins = 1;
    m_displayGroup = 2;
    // A default Params supplies the fallback values. saveParameters leaves out attributes that
    // equal these defaults, so both places must agree or a saved action would load with other
    // settings.
    const Params defaults;
    params.common.load(node, "elapsedTimeUnit", 2);
    params.tableName = params::text(node, "tableName", defaults.tableName);
    params.schema = params::text(node, "schema", defaults.schema);
    params.mode = params::integer(node, "mode", 0);
    params.rowBuffSz = params::integer(node, "rowBuffSz", defaults.rowBuffSz);
    params.spatialCols = params::list(node, "Spatial");
    params.emptyTable = params::boolean(node, "emptyTable", false);
}

ActionWriteHyper::~ActionWriteHyper() = default;

// The new action takes its settings from node alone; nothing of this object's parameters or run
// state is carried over.
ActionItem *ActionWriteHyper::createFromXML(const XMLNode &node, GlobalParameters *globals)
{
    return new ActionWriteHyper(node, globals);
}

UpdateClassWidget *ActionWriteHyper::createEditor(QWidget *parent)
{
    return plugin::EditorFactory::create(this, parent);
}

QPixmap ActionWriteHyper::getIcon(int size)
{
    return renderSVG(size, QStringLiteral(":/TessarilTableau/tableauWrite.svg"), icon.pixmap);
}

QString ActionWriteHyper::getDescription() const
{
    return QStringLiteral("Write a Hyper file for dataset exportation to Tableau");
}

void ActionWriteHyper::showHelp()
{
    openHelp(QStringLiteral("5_27_16_create_tableau_hyper_fi"), QString());
}

QStringList ActionWriteHyper::getTags() const
{
    static const QStringList tags{QStringLiteral("Uncommon")};
    return tags;
}

QStringList ActionWriteHyper::getKeywords() const
{
    static const QStringList words{QStringLiteral("out"),     QStringLiteral("write"), QStringLiteral("hyper"),
                                   QStringLiteral("tableau"), QStringLiteral("save"),  QStringLiteral("output"),
                                   QStringLiteral("export"),  QStringLiteral("file")};
    return words;
}

// Only settings that differ from their defaults are put out, which keeps the XML short. The
// fallbacks given here have to match those of the constructor, for example 0 for mode and false
// for emptyTable.
void ActionWriteHyper::saveParameters(QTextStream &out)
{
    const Params defaults;
    WriterOptions &c = params.common;
    saveAI(out, "WriteHyper", 2.22);
    params::putIfNot(out, "tableName", params.tableName, defaults.tableName);
    params::putIfNot(out, "schema", params.schema, defaults.schema);
    params::putIfNot(out, "mode", params.mode, 0);
    // c refers to params.common, so the contracted name also replaces the one held by this action.
    // doSetUp runs it through expandFile before it touches the disk.
    if (m_globals)
        c.fileName = m_globals->contractFile(c.fileName);
    params::putIfNot(out, "filename", c.fileName);
    params::putIfNot(out, "rowBuffSz", params.rowBuffSz, defaults.rowBuffSz);
    params::putFlag(out, "emptyTable", params.emptyTable, false);
    c.saveSelection(out);
    params::putIfNot(out, "dft", c.dft, 0);
    params::putIfNot(out, "dtft", c.dtft, 0);
    params::putIfNot(out, "elapsedTimeUnit", c.elapsedDateUnit, 2);
    params::putIfNot(out, "elapsedDateTimeUnit", c.elapsedDateTimeUnit, 2);
    params::putIfNot(out, "refDate", c.refDate);
    params::putIfNot(out, "refDateTime", c.refDateTime);
    // This ends the start tag: attributes have to be put out before it, and the column lists
    // follow as content of the element.
    out << '>';
    c.saveTableauLists(out, params.spatialCols);
    out << "\n</WriteHyper>\n";
}

// A run begins with setUp, not perRow: setUp replaces itself with perRow once the table exists and
// the first batch is open.
void ActionWriteHyper::setRunRoutine()
{
    installRunRoutine(&ActionWriteHyper::setUp);
}

// init, setUp, perRow and close are thin wrappers that hand the matching do... method to
// runGuarded under the same action name. Changes of behaviour belong in the do... methods.
bool ActionWriteHyper::init()
{
    return hyper_p::runGuarded(this, "Write Hyper", [this] { return doInit(); });
}

// Checks the parameters and resets what an earlier run may have left. The result is false on
// success; failAction yields true, so its result can be returned directly to stop the run.
bool ActionWriteHyper::doInit()
{
    if (params.common.fileName.isEmpty())
        return plugin::failAction(this, QStringLiteral("Error Write Hyper: No filename?"));
    // Below 1 a batch would never be committed before the next one opens.
    if (params.rowBuffSz < 1)
        return plugin::failAction(
            this, QStringLiteral("Error Write Hyper: rowBuffSz must be at least 1 (it is %1)").arg(params.rowBuffSz));
    // The replacement name is stored in params, so later code sees a name that is not empty, and a
    // second init does not warn again.
    if (params.tableName.isEmpty()) {
        params.tableName = QStringLiteral("defaultTable");
        plugin::warnAction(this, QStringLiteral("WARNING Write Hyper: No table name in parameters for file '%1'; Table "
                                                "name will be 'defaultTable'")
                                     .arg(params.common.fileName));
    }
    ActionItem::init();
    installRunRoutine(&ActionWriteHyper::setUp);
    // -1 means that the test column has not been looked up yet; doSetUp resolves it from the first
    // row it sees.
    m_testIndex = -1;
    m_output.discard();
    m_committed = 0;
    m_inFlight = 0;
    m_rowNumber = 0;
    m_notes.clear();
    return false;
}

// Takes the outcome of adding a value, where a null error means success. Nothing is returned, so a
// failure does not interrupt the row; commitBatch looks at m_errorFlag before it flushes the
// batch.
void ActionWriteHyper::added(int code, hyper_error_t *error)
{
    if (error)
        reportHyperError(code, this, error);
}

// Every bad date is counted in the notes of its column, but the log lines are limited to 50 for
// all columns together. With 60 bad dates in one column, the log gets 50 lines and the closing
// message, while notDates reaches 60 for reportNotes.
void ActionWriteHyper::dateWarning(QStringView text)
{
    // m_column is set by writeRow just before it calls the converter, which is how this method
    // knows the column without being told.
    ColumnNotes &note = m_notes[m_column];
    if (note.notDates++ == 0)
        note.firstNotDate = text.toString();
    // The limit is tested after the count above, so that the totals stay right once the log has
    // gone quiet.
    if (m_dateWarnings >= 50)
        return;
    MainUI::instance()->addLog(2, QStringLiteral("WriteHyper: Warning: Invalid Date format on row %1 in column '%2'.")
                                      .arg(m_rowNumber)
                                      .arg(m_names.value(int(m_column))));
    m_warningFlag = true;
    if (++m_dateWarnings == 50)
        MainUI::instance()->addLog(
            2, QStringLiteral("WriteHyper: Warning: Some more date-related warnings are not reported"));
}

// Only the first bad text of a column is shown, with its row; the later ones are just counted, and
// reportNotes gives the total at the end.
void ActionWriteHyper::notANumber(const QString &text)
{
    if (m_notes[m_column].notNumbers++ == 0)
        plugin::warnAction(this,
                           QStringLiteral("WARNING Write Hyper: Column '%1': the text '%2' on row %3 is not a number; "
                                          "it is written as NULL")
                               .arg(m_names.value(int(m_column)), text)
                               .arg(m_rowNumber));
}

// Works like notANumber with a counter of its own, so a column can get one warning of each kind
// during the run.
void ActionWriteHyper::outOfRange(const QString &value)
{
    if (m_notes[m_column].outOfRange++ == 0)
        plugin::warnAction(this,
                           QStringLiteral("WARNING Write Hyper: Column '%1': the value %2 on row %3 does not fit the "
                                          "column's type; it is written as NULL")
                               .arg(m_names.value(int(m_column)), value)
                               .arg(m_rowNumber));
}

// How the values of a date or time column are read, for the message about
// a column of which none was: mostly the format does not fit the column.
QString ActionWriteHyper::readAsText(size_t column) const
{
    const WriterOptions &c = params.common;
    const QString name = m_names.value(int(column));
    // The text starts with a space because reportNotes inserts it directly after the word "read".
    auto format = [](const char *what, const QString &text, const char *key) {
        return QStringLiteral(" as a %1 with the format '%2' (set by %3)").arg(QLatin1String(what), text, QLatin1String(key));
    };
    // The key named is the one the user has to change: with dft at 0 the format comes from
    // dateFormat, otherwise dft selects it.
    if (c.dateCols.contains(name))
        return format("date", resolveDateFormat(c.dft, c.dateFormat), c.dft == 0 ? "dateFormat" : "dft");
    if (c.dateTimeCols.contains(name))
        return format("date and time", resolveDateFormat(c.dtft, c.dateTimeFormat),
                      c.dtft == 0 ? "dateTimeFormat" : "dtft");
    if (c.dateETCols.contains(name))
        return QStringLiteral(" as a number of elapsed units (set by elapsedTimeUnit and refDate)");
    if (c.dateTimeETCols.contains(name))
        return QStringLiteral(" as a number of elapsed units (set by elapsedDateTimeUnit and refDateTime)");
    return QStringLiteral(" as a date or time");
}

// Turns the counts gathered during the run into one summary per column and kind of problem. For
// dates the wording depends on whether any value was read: 3 bad and 0 good gives "none of the 3
// values", while 1 bad and 5 good gives "1 value could not be read as a date or time and was
// written as NULL".
void ActionWriteHyper::reportNotes()
{
    qint64 missing = 0;
    for (size_t k = 0; k < m_notes.size(); ++k) {
        const QString name = m_names.value(int(k));
        const ColumnNotes &note = m_notes[k];
        // The three counters cover different reasons for writing NULL, so their sum over all
        // columns is the number of values lost, which is passed on below.
        missing += note.notNumbers + note.outOfRange + note.notDates;
        // Not one value read: said once, with what the user can change.
        if (note.notDates == 1 && note.dates == 0)
            plugin::warnAction(this,
                               QStringLiteral("WARNING Write Hyper: the only value of column '%1' could not be read%2 "
                                              "(it was '%3'): it was written as NULL")
                                   .arg(name, readAsText(k), note.firstNotDate));
        else if (note.notDates > 0 && note.dates == 0)
            plugin::warnAction(this,
                               QStringLiteral("WARNING Write Hyper: none of the %1 values of column '%2' could be "
                                              "read%3 (the first was '%4'): all were written as NULL")
                                   .arg(note.notDates)
                                   .arg(name, readAsText(k), note.firstNotDate));
        else if (note.notDates > 0)
            plugin::warnAction(this,
                               QStringLiteral("WARNING Write Hyper: Column '%1': %2 could not be read as %3 and %4 "
                                              "written as NULL")
                                   .arg(name)
                                   .arg(note.notDates == 1 ? QStringLiteral("1 value")
                                                           : QStringLiteral("%1 values").arg(note.notDates))
                                   .arg(QLatin1String(note.notDates == 1 ? "a date or time" : "dates or times"),
                                        QLatin1String(note.notDates == 1 ? "was" : "were")));
        if (m_notes[k].notNumbers)
            plugin::warnAction(this,
                               QStringLiteral("WARNING Write Hyper: Column '%1': %2 texts were not numbers and were "
                                              "written as NULL")
                                   .arg(name)
                                   .arg(m_notes[k].notNumbers));
        if (m_notes[k].outOfRange)
            plugin::warnAction(this,
                               QStringLiteral("WARNING Write Hyper: Column '%1': %2 values did not fit the column's "
                                              "type and were written as NULL")
                                   .arg(name)
                                   .arg(m_notes[k].outOfRange));
    }
    countMissingValues(missing);
    // Emptied after reporting, so that another call has nothing to repeat.
    m_notes.clear();
}

namespace {

using Self = ActionWriteHyper;
using hyper_converters::integerToInt64;
using hyper_converters::textToInt64;
using hyper_converters::floatToInt64;
using hyper_converters::floatToDouble;
using hyper_converters::textToDouble;
using hyper_converters::integerToDouble;
using hyper_converters::text;
using hyper_converters::integerToText;
using hyper_converters::floatToText;
using hyper_converters::textToDate;
using hyper_converters::integerToDate;
using hyper_converters::floatToDate;
using hyper_converters::textToTimestamp;
using hyper_converters::integerToTimestamp;
using hyper_converters::floatToTimestamp;
using hyper_converters::elapsedText;
using hyper_converters::elapsedInteger;
using hyper_converters::elapsedFloat;

HyperApi &api()
{
    return HyperApi::instance();
}

// Chooses one of three converters by the type of the input column. Whatever is neither integer nor
// float goes to the last one, which reads the cell as text.
Self::Converter pick(int meta, Self::Converter integer, Self::Converter real, Self::Converter other)
{
    return meta == cells::metaInteger ? integer : meta == cells::metaFloat ? real : other;
}

// Makes an SQL identifier: quotes inside the name are doubled and the whole is enclosed in quotes,
// so a"b becomes "a""b". Without this, such a name would end early in the select list.
QByteArray quoted(const QString &name)
{
    QByteArray q = name.toUtf8();
    q.replace('"', "\"\"");
    return '"' + q + '"';
}

} // namespace

void ActionWriteHyper::passOn(const OneRow &row)
{
    getOutputRowForOutputPin(0)->copyFrom(row);
    setRowReadyForOutput(0);
}

// Matches an existing table to the input by column name. Each table column must be found in the
// input with a type that can be converted; input columns that the table lacks are ignored. It
// fills the map, the converters and the limits by table position, and returns true after reporting
// the first mismatch.
bool ActionWriteHyper::chooseForUpdate(const QList<HyperColumn> &table, const OneRow &row, const QString &file)
{
    const WriterOptions &c = params.common;
    const auto &metas = row.getMetaDataDeep();
    const int n = int(table.size());
    m_columnMap.assign(size_t(n), -1);
    m_converters.assign(size_t(n), nullptr);
    m_limits.assign(size_t(n), ColumnLimits());
    m_names.clear();
    // The direction does not affect the result, since each entry is stored at its own index i; it
    // only decides which of several faulty columns is reported, namely the last.
    for (int i = n - 1; i >= 0; --i) {
        const HyperColumn &h = table[i];
        const int input = row.getIndexOfColumn(h.name);
        if (input < 0)
            return plugin::failAction(this, QStringLiteral("ERROR cannot find column '") + h.name +
                                                QStringLiteral("' to update Hyper file '") + file + QLatin1Char('\''));
        m_columnMap[size_t(i)] = input;
        const int meta = metas[size_t(input)].type;
        Converter conv = nullptr;
        // Dates carry no type of their own in the input, so the user's lists must say how to read
        // them. This builds the message for a table column that those lists do not cover.
        auto conflict = [&](const QString &type, const QString &tail) {
            return plugin::failAction(this, QStringLiteral("ERROR: Conflicting type: Column '") + h.name +
                                                QStringLiteral("' is declared inside the Hyper file '") + file +
                                                QStringLiteral("' as a type '") + type +
                                                QStringLiteral("' but not inside Tessaril.") + tail);
        };
        switch (h.tag) {
        case HYPER_TEXT:
        case HYPER_VARCHAR:
        case HYPER_CHAR:
            conv = pick(meta, &integerToText, &floatToText, &text);
            break;
        case HYPER_DOUBLE:
            conv = pick(meta, &integerToDouble, &floatToDouble, &textToDouble);
            break;
        case HYPER_BIG_INT:
        case HYPER_SMALL_INT:
        case HYPER_INT:
            conv = pick(meta, &integerToInt64, &floatToInt64, &textToInt64);
            // The three integer types share the 64-bit converters, so the narrower range is kept
            // beside them. A value of 40000 is outside the INT16 range, for example, but within
            // that of INT32. BIG_INT keeps the default limits.
            if (h.tag == HYPER_SMALL_INT)
                m_limits[size_t(i)] = {INT16_MIN, INT16_MAX};
            else if (h.tag == HYPER_INT)
                m_limits[size_t(i)] = {INT32_MIN, INT32_MAX};
            break;
        case HYPER_DATE:
            // The list that names the column decides how its values are read: dateCols by a
            // format, dateETCols as elapsed units. If a name is in both, dateCols wins.
            if (c.dateCols.contains(h.name))
                conv = pick(meta, &integerToDate, &floatToDate, &textToDate);
            else if (c.dateETCols.contains(h.name))
                conv = pick(meta, &elapsedInteger<false>, &elapsedFloat<false>, &elapsedText<false>);
            else
                return conflict(QStringLiteral("Date"), QString());
            break;
        case HYPER_TIMESTAMP:
            if (c.dateTimeCols.contains(h.name))
                conv = pick(meta, &integerToTimestamp, &floatToTimestamp, &textToTimestamp);
            else if (c.dateTimeETCols.contains(h.name))
                conv = pick(meta, &elapsedInteger<true>, &elapsedFloat<true>, &elapsedText<true>);
            else
                return conflict(QStringLiteral("Timestamp(DateTime)"), QString());
            break;
        case HYPER_TIME:
            return conflict(QStringLiteral("Time"),
                            QStringLiteral(" You can write a Date or a Timestamp but not a Time."));
        // Geography is accepted only from text cells and only when the user has listed the column
        // as spatial; either condition failing stops the run.
        case HYPER_GEOGRAPHY:
            if (meta == cells::metaInteger || meta == cells::metaFloat)
                return plugin::failAction(
                    this,
                    QStringLiteral("ERROR Cannot update Geography Column: wrong data-type (must be unknown/string)"));
            if (!params.spatialCols.contains(h.name))
                return plugin::failAction(this, QStringLiteral("ERROR: Conflicting type: Column '") + h.name +
                                                    QStringLiteral("' is declared inside the Tableau file '") + file +
                                                    QStringLiteral("' as a 'Geography' but not inside Tessaril."));
            conv = &text;
            break;
        default:
            return plugin::failAction(this, QStringLiteral("ERROR Unsupported data type inside Column '") + h.name +
                                                QStringLiteral("' inside the Tableau file '") + file +
                                                QStringLiteral("' (type is '") + QString::number(h.tag) +
                                                QStringLiteral("')"));
        }
        m_converters[size_t(i)] = conv;
    }
    // The values are added in table-column order: the names go in the same
    // order, or every value would land in another column.
    for (const HyperColumn &h : table)
        m_names << h.name;
    return false;
}

// Creates the schema if needed, then a table whose column types come from the user's lists and the
// types of the input. It expects m_columnMap to be settled, and leaves the definition in
// m_definition, which every later inserter needs. True means that a failure was reported.
bool ActionWriteHyper::createTable(const OneRow &row, const QString &file)
{
    HyperApi &a = api();
    const WriterOptions &c = params.common;
    const auto &metas = row.getMetaDataDeep();
    const QByteArray schema = params.schema.toUtf8();
    // The schema usually exists already; a real failure (a full disk, a
    // schema that cannot take tables) is reported here, not later.
    if (hyper_error_t *e = a.create_schema(m_engine.connection, nullptr, schema.constData(), false)) {
        reportHyperError(71, this, e);
        return true;
    }
    m_definition =
        a.create_table_definition(nullptr, schema.constData(), params.tableName.toUtf8().constData(), 0, false);
    if (!m_definition)
        return plugin::failAction(this, QStringLiteral("Tableau Hyper Error: no table definition."));
    // An empty map stands for the input columns in their own order; otherwise the map gives both
    // the number and the order of the table's columns. writeRow reads it the same way.
    const int n = m_columnMap.empty() ? row.nCol() : int(m_columnMap.size());
    m_converters.assign(size_t(n), nullptr);
    m_limits.assign(size_t(n), ColumnLimits());
    m_names.clear();
    for (int k = 0; k < n; ++k) {
        const int src = m_columnMap.empty() ? k : m_columnMap[size_t(k)];
        const QString name = row.colName(src);
        const int meta = metas[size_t(src)].type;
        hyper_type_tag_t tag;
        // The code goes with the error report if the column cannot be added; it differs per
        // branch, so the report shows which kind of column was refused.
        int code;
        Converter conv;
        // The user's lists come before the type of the cells, and the first list that has the name
        // wins. An integer column listed in dateCols thus becomes a DATE read by integerToDate,
        // and an unlisted one becomes a BIG_INT. Because new integer columns are 64 bits wide,
        // m_limits keeps its defaults here.
        if (c.dateCols.contains(name)) {
            tag = HYPER_DATE, code = 46, conv = pick(meta, &integerToDate, &floatToDate, &textToDate);
        } else if (c.dateETCols.contains(name)) {
            tag = HYPER_DATE, code = 47,
            conv = pick(meta, &elapsedInteger<false>, &elapsedFloat<false>, &elapsedText<false>);
        } else if (c.dateTimeCols.contains(name)) {
            tag = HYPER_TIMESTAMP, code = 48,
            conv = pick(meta, &integerToTimestamp, &floatToTimestamp, &textToTimestamp);
        } else if (c.dateTimeETCols.contains(name)) {
            tag = HYPER_TIMESTAMP, code = 49,
            conv = pick(meta, &elapsedInteger<true>, &elapsedFloat<true>, &elapsedText<true>);
        } else if (params.spatialCols.contains(name)) {
            if (meta == cells::metaInteger || meta == cells::metaFloat)
                return plugin::failAction(this,
                                          QStringLiteral("ERROR Unsupported data type inside Column '") + name +
                                              QStringLiteral("'. Type is declared spatial for Hyper file and Tessaril "
                                                             "type should be string or unkown."));
            tag = HYPER_GEOGRAPHY, code = 50, conv = &text;
        } else if (meta == cells::metaInteger) {
            tag = HYPER_BIG_INT, code = 51, conv = &integerToInt64;
        } else if (meta == cells::metaFloat) {
            tag = HYPER_DOUBLE, code = 52, conv = &floatToDouble;
        } else {
            tag = HYPER_TEXT, code = 53, conv = &text;
        }
        m_converters[size_t(k)] = conv;
        m_names << name;
        // The last argument makes the column nullable, which is required because values that
        // cannot be read are written as NULL.
        if (hyper_error_t *e =
                a.table_definition_add_column(m_definition, name.toUtf8().constData(), tag, 0, nullptr, true)) {
            reportHyperError(code, this, e);
            return true;
        }
    }
    if (hyper_error_t *e = a.create_table(m_engine.connection, m_definition, false)) {
        reportHyperError(54, this, e);
        return true;
    }
    Q_UNUSED(file);
    return false;
}

// Opens an inserter and its buffer for the next batch. The caller passes the error codes, so a
// report tells the first batch from later ones. If only the buffer fails, the inserter stays in
// m_inserter, where dropBatch finds and closes it.
bool ActionWriteHyper::startBatch(int inserterCode, int bufferCode)
{
    HyperApi &a = api();
    if (hyper_error_t *e = a.create_inserter(m_engine.connection, m_definition, &m_inserter)) {
        reportHyperError(inserterCode, this, e);
        return true;
    }
    if (hyper_error_t *e = a.create_inserter_buffer(m_inserter, m_definition, m_selectList.constData(), &m_buffer)) {
        reportHyperError(bufferCode, this, e);
        return true;
    }
    return false;
}

bool ActionWriteHyper::setUp()
{
    return hyper_p::runGuarded(this, "Write Hyper", [this] { return doSetUp(); });
}

bool ActionWriteHyper::perRow()
{
    return hyper_p::runGuarded(this, "Write Hyper", [this] { return doPerRow(); });
}

// Runs for each row until one is to be written. Only then is the file started, the table found or
// made, and perRow installed. The order matters: column checks that can be made without the file
// precede it, and the select list and the notes need the final columns.
bool ActionWriteHyper::doSetUp()
{
    HyperApi &a = api();
    OneRow *row = getNextRowFromInPin(0);
    WriterOptions &c = params.common;
    const QString file = expandFile(c.fileName);
    // An input without rows: with emptyTable, the table is made from the
    // columns that the input declared; otherwise the writer says why there
    // is no file, which a user would look for.
    const bool noRows = !row;
    if (noRows) {
        if (m_globals && m_globals->noOutput())
            return true;
        const OneRow *columns = getColumnsOfInPin(0);
        if (!params.emptyTable || !columns || columns->nCol() == 0) {
            // After a failure the missing rows have another cause, so this advice would mislead.
            if (!m_errorFlag && !(m_globals && m_globals->runStatus() == GlobalParameters::Failed))
                plugin::warnAction(this, QStringLiteral("WARNING writing Hyper file '%1': its input has no rows, so no "
                                                        "file was written%2")
                                             .arg(file, params.emptyTable ? QStringLiteral(" (the input declared no columns)")
                                                                          : QStringLiteral(" (emptyTable='1' writes "
                                                                                           "its table with the columns "
                                                                                           "and no row)")));
            return true;
        }
        // From here the declared columns stand in for a row, for their names and types only. The
        // noRows branch further down returns before writeRow could read their cells.
        row = const_cast<OneRow *>(columns);
    }
    m_batch = 0;
    m_dateWarnings = 0;
    if (row->nCol() == 0)
        return false;
    // Looked up once; the index then serves doPerRow for the rest of the run.
    if (!c.writeAllRows && m_testIndex == -1) {
        m_testIndex = row->getIndexOfColumn(c.testCol);
        if (m_testIndex < 0)
            return plugin::failAction(this, QStringLiteral("ERROR writing Hyper file '") + file +
                                                QStringLiteral("': cannot find column '") + c.testCol +
                                                QStringLiteral("' to test"));
    }
    // Returning false without installing perRow keeps setUp in charge, so the next row is tested
    // here in turn. With no rows there are no cell values to test, hence the first condition.
    if (!noRows && m_testIndex >= 0 && row->col(m_testIndex) != c.testValue)
        return false;
    if (c.createDir)
        QDir().mkpath(QFileInfo(file).path());
    // The engine would only say that it cannot make the database.
    const QString folder = QFileInfo(file).absolutePath();
    if (!QFileInfo(folder).isDir())
        return plugin::failAction(this, QStringLiteral("ERROR writing Hyper file '%1': the folder '%2' does not exist")
                                            .arg(file, QDir::toNativeSeparators(folder)));

    // The checks that need no file come first: a run that fails them
    // leaves no trace.
    bool created = false;
    // Here true means success, the reverse of the surrounding methods; that is why the result of
    // failAction is negated.
    const auto startFile = [&]() {
        QString error;
        if (!m_output.begin(file, params.mode == 1, QStringLiteral("ERROR writing Hyper file"), &error))
            return !plugin::failAction(this, error);
        return true;
    };
    // Mode 1 adds to a table that is already in the file. If the table is not there, the code
    // warns and falls through to creating it, in the same open file.
    if (params.mode == 1) {
        if (!startFile() ||
            openHyperEngine(m_engine, this, m_output.temporary(), HYPER_CREATE_IF_NOT_EXISTS))
            return true;
        hyper_error_t *e = a.get_table_definition(m_engine.connection, nullptr, params.schema.toUtf8().constData(),
                                                  params.tableName.toUtf8().constData(), &m_definition);
        if (!e && m_definition) {
            if (chooseForUpdate(readTableDefinition(m_definition), *row, file))
                return true;
            if (doCheckNameCollision(row, c.checkNameCollision, this, m_columnMap, file))
                return true;
            // The table is usable as it is, so the creation below is skipped along with the choice
            // of columns, which chooseForUpdate has already made.
            created = true;
        } else {
            // Not finding the table is an expected case here, so the error is released and not
            // reported.
            a.error_destroy(e);
            plugin::warnAction(this, QStringLiteral("WARNING Creating Hyper table in file '") + file +
                                         QStringLiteral("' (because it does not contain table yet)"));
        }
    }
    if (!created) {
        m_columnMap.clear();
        if (!c.writeAllColumns) {
            bool missing = false;
            // The loop goes on after a missing name so that the user sees all of them in one run;
            // the run stops only after the loop.
            for (const QString &name : c.toWrite) {
                const int i = row->getIndexOfColumn(name);
                if (i < 0) {
                    plugin::failAction(
                        this, QStringLiteral("ERROR writing to Hyper file '%1': cannot find column '%2' to write")
                                  .arg(file, name));
                    missing = true;
                }
                m_columnMap.push_back(i);
            }
            if (missing)
                return true;
        }
        if (doCheckNameCollision(row, c.checkNameCollision, this, m_columnMap, file))
            return true;
        // A connection is already open when mode 1 found no table. Opening again with
        // HYPER_CREATE_AND_REPLACE would lose the other tables of that file.
        if (!m_engine.connection) {
            if (!startFile() || openHyperEngine(m_engine, this, m_output.temporary(), HYPER_CREATE_AND_REPLACE))
                return true;
        }
        if (createTable(*row, file))
            return true;
    }

    // The formats and reference times are prepared once per run, before the first conversion,
    // instead of for each cell.
    m_dateFormat = CompiledDateFormat(resolveDateFormat(c.dft, c.dateFormat));
    m_dateTimeFormat = CompiledDateFormat(resolveDateFormat(c.dtft, c.dateTimeFormat));
    const QString warning = QStringLiteral("WARNING Write Hyper: Cannot parse Reference Time '");
    m_refDate = parseReferenceTime(this, c.refDate, warning);
    m_refDateTime = parseReferenceTime(this, c.refDateTime, warning);
    m_staging.assign(101, 0);
    // One entry per converter, because the warnings index m_notes by m_column without a check. It
    // must therefore follow the creation or matching of the table.
    m_notes.assign(m_converters.size(), ColumnNotes());

    // Lists the quoted names separated by commas, as in "a","b". The order is that of m_names,
    // which is also the order in which writeRow adds the values.
    m_selectList.clear();
    for (int i = 0; i < m_names.size(); ++i) {
        if (i)
            m_selectList += ',';
        m_selectList += quoted(m_names[i]);
    }
    // The table exists by now, so closing saves the file with its columns and no rows. No batch is
    // opened for it.
    if (noRows) {
        close();
        return true;
    }
    if (startBatch(55, 56))
        return true;
    // Later rows go to perRow, but the row in hand has already been taken from the pin, so it must
    // be passed on and written here.
    installRunRoutine(&ActionWriteHyper::perRow);
    passOn(*row);
    writeRow(*row);
    return false;
}

// Runs each column's converter on its input cell, in table order. Only written rows are counted,
// so the row numbers in the warnings skip rows that the test column left out.
void ActionWriteHyper::writeRow(const OneRow &row)
{
    const size_t n = m_converters.size();
    ++m_rowNumber;
    for (size_t k = 0; k < n; ++k) {
        // Set before the call, since the warning methods use it to find the column's name and
        // notes.
        m_column = k;
        m_converters[k](*this, row.cell(m_columnMap.empty() ? int(k) : m_columnMap[k]));
    }
    ++m_batch;
}

// Releases whatever is open of the current batch and can be called in any state: each handle is
// tested first and nulled afterwards. The buffer goes before the inserter it was made from.
void ActionWriteHyper::dropBatch()
{
    HyperApi &a = api();
    if (m_buffer)
        a.inserter_buffer_destroy(m_buffer);
    m_buffer = nullptr;
    // Closed without inserting: its rows are dropped.
    if (m_inserter)
        a.error_destroy(a.close_inserter(m_inserter, false));
    m_inserter = nullptr;
    m_batch = 0;
}

// A batch is committed whole or not at all: after any failure in it (a
// value the engine refused, a flush that did not get through) it is
// dropped and the run fails. The engine commits it while the next batch
// fills, one batch at a time and in order: a failed commit shows when the
// next batch is handed over, or at the end.
bool ActionWriteHyper::commitBatch()
{
    HyperApi &a = api();
    // Values refused while the batch was filled show only here, through the flag; flushing would
    // commit an incomplete batch.
    if (m_errorFlag) {
        dropBatch();
        return true;
    }
    if (hyper_error_t *e = a.inserter_buffer_flush(m_buffer)) {
        dropBatch();
        reportHyperError(43, this, e);
        return true;
    }
    hyper_inserter_t *ins = m_inserter;
    // Cleared because the inserter is handed over to close_inserter_async; a dropBatch afterwards
    // must not close it again.
    m_inserter = nullptr;
    hyper_error_t *e = a.close_inserter_async(ins);
    a.inserter_buffer_destroy(m_buffer);
    m_buffer = nullptr;
    if (e) {
        // Neither batch counts as committed. With m_inFlight at 0, waitForCommit returns at once
        // and the failure is not reported twice.
        m_batch = 0;
        m_inFlight = 0;
        reportHyperError(44, this, e);
        return true;
    }
    // The batch before has landed.
    m_committed += m_inFlight;
    // The count runs one batch behind. With two batches of 3 rows, the first call leaves 0
    // committed and 3 in flight, the second 3 and 3, and waitForCommit brings the total to 6.
    m_inFlight = m_batch;
    m_batch = 0;
    return false;
}

// False when the batch that the engine was committing failed; the failure
// is reported unless the run has failed already.
bool ActionWriteHyper::waitForCommit()
{
    if (m_inFlight == 0)
        return true;
    HyperApi &a = api();
    hyper_error_t *e = a.wait_for_inserts(m_engine.connection);
    const qint64 rows = m_inFlight;
    // Cleared before the outcome is looked at, so that a second call does not wait or count these
    // rows again.
    m_inFlight = 0;
    if (e) {
        // The run's failure is already known, so this error is only released and not added to the
        // messages.
        if (m_errorFlag || (m_globals && m_globals->runStatus() == GlobalParameters::Failed))
            a.error_destroy(e);
        else
            reportHyperError(44, this, e);
        return false;
    }
    m_committed += rows;
    return true;
}

bool ActionWriteHyper::doPerRow()
{
    OneRow *row = getNextRowFromInPin(0);
    // No row because the run failed upstream: the batch is not committed
    // (close drops it), so that a failed run leaves only whole batches.
    if (!row && m_globals && m_globals->runStatus() == GlobalParameters::Failed) {
        close();
        return true;
    }
    // The size is tested when the next row arrives, before that row is written. With rowBuffSz at
    // 2, the fourth written row finds 3 rows in the batch, commits them and starts a new batch. At
    // the end of the input, what remains is committed whatever its size.
    if (!row || m_batch > params.rowBuffSz) {
        if (m_batch != 0 && commitBatch()) {
            close();
            return true;
        }
        if (!row) {
            close();
            return true;
        }
        // Reached only with a row in hand, which becomes the first of the new batch if it passes
        // the test.
        if (startBatch(45, 69))
            return true;
    }
    // Done before the test, so a row that is not written to the file still reaches the output pin.
    passOn(*row);
    if (m_testIndex >= 0 && row->col(m_testIndex) != params.common.testValue)
        return false;
    writeRow(*row);
    return false;
}

// The result is false whatever happens inside; a failure while closing shows in the messages and
// the error state of the action, not in the return value.
bool ActionWriteHyper::close()
{
    hyper_p::runGuarded(this, "Write Hyper", [this] {
        doClose();
        return false;
    });
    return false;
}

// Ends a run of any outcome, including one that stopped halfway through doSetUp. The order is
// fixed: settle the last batch, save, shut the engine, and only then keep or discard the file.
void ActionWriteHyper::doClose()
{
    ActionItem::close();
    m_columnMap.clear();
    m_selectList.clear();
    m_staging.clear();
    HyperApi &a = api();
    if (a.isLoaded()) {
        if (m_definition)
            a.destroy_table_definition(m_definition);
        m_definition = nullptr;
        dropBatch();
        // A failed last commit is reported here, so the wait has to come before runFailed is asked
        // whether the file may be saved.
        waitForCommit();
    }
    // A function and not a stored value, because saving can itself fail and the state is asked
    // again afterwards.
    auto runFailed = [this] {
        return m_errorFlag || (m_globals && m_globals->runStatus() == GlobalParameters::Failed);
    };
    // A file that is thrown away need not be saved first.
    const bool saved = !m_engine.connection || runFailed() || saveFile();
    // The engine has the temporary file open until this point, so it must be closed before
    // m_output commits or discards that file.
    closeHyperEngine(m_engine);
    // No file was started, for instance because a check in doSetUp failed first, so there is
    // nothing to keep, discard or report.
    if (!m_output.active())
        return;
    reportNotes();
    const QString file = m_output.target();
    const QString what = QStringLiteral("ERROR writing Hyper file");
    // Both are needed: saved is also true when the save was skipped because the run had already
    // failed.
    if (!runFailed() && saved) {
        QString error;
        // This is where the finished file takes the target's place; until then the target has not
        // been written to.
        if (!m_output.commit(what, &error)) {
            plugin::failAction(this, error);
            return;
        }
        plugin::logInfo(QStringLiteral("WriteHyper: %1 rows written to table \"%2\".\"%3\" of the file '%4'")
                            .arg(m_committed)
                            .arg(params.schema, params.tableName, file));
        return;
    }
    // The engine names a full disk only as a lost connection or a failed write.
    if (m_errorFlag) {
        const QString full = m_output.diskFull(what);
        if (!full.isEmpty())
            plugin::failAction(this, full);
    }
    // Asked before discard gives up the output, because the message below depends on it. The
    // committed rows that it mentions went to the temporary file, so they are gone with it and the
    // target is unchanged.
    const bool existed = m_output.targetExisted();
    m_output.discard();
    plugin::logInfo((existed ? QStringLiteral("WriteHyper: the run failed after %1 committed rows; the file '%2' is "
                                              "left as it was")
                             : QStringLiteral("WriteHyper: the run failed after %1 committed rows; no file '%2' was made"))
                        .arg(m_committed)
                        .arg(file));
}

// What was committed reaches the file only when the engine saves it: a full
// disk shows here, not at the commit.
bool ActionWriteHyper::saveFile()
{
    if (hyper_error_t *e = api().detach_all_databases(m_engine.connection)) {
        reportHyperError(72, this, e);
        return false;
    }
    return true;
}
