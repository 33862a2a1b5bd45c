/*
 * Runs one SQL query on a Hyper file and sends its result out row by row on pin 0. init() checks
 * the parameters and installs setUp(), which opens the engine, runs the query, picks a decode
 * function for each column and fetches the first chunk; it then installs perRow() in its own
 * place. From there each call decodes one row of the current chunk and fetches the next chunk when
 * that one is used up. Cells are pointers into the column's own buffers, the shared slot buffer or
 * the chunk itself, so those must outlive the row. The routines return false to go on and true at
 * the end of the data or on an error; close() releases what the run held.
 */
#include "action_read_hyper.h"

#include "run_guard_p.h"

#include "plugin/action_support.h"
#include "plugin/param_xml.h"
#include "plugin/row_cells.h"
#include "plugin/text_number.h"
#include "plugin/editor_factory.h"

#include "tessaril/global_parameters.h"
#include "tessaril/host_helpers.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {
plugin::IconCache icon;
}

ActionReadHyper::ActionReadHyper(const XMLNode &node, GlobalParameters *globals) : ActionItem(node, globals)
{
    m_family = 1;
    m_nbInputPins = 0;
    m_displayGroup = 0;
    // The same default-constructed Params gives the fallbacks here and the values that
    // saveParameters() leaves out, so a key missing from the XML reads back as the default it
    // stood for.
    const Params defaults;
    params.fileName = params::text(node, "fileName");
    params.schemaName = params::text(node, "schemaName", defaults.schemaName);
    params.tableName = params::text(node, "tableName", defaults.tableName);
    params.sql = params::text(node, "sql", defaults.sql);
    // Without the attribute the default stays. Text that is not an unsigned number gives 0, which
    // queryText() takes as no limit.
    if (const char *limit = node.getAttribute("limit"))
        params.limit = QByteArray(limit).toUInt();
    params.millis = params::boolean(node, "millis", false);
    params.isoDates = params::boolean(node, "isoDates", false);
}

ActionReadHyper::~ActionReadHyper() = default;

ActionItem *ActionReadHyper::createFromXML(const XMLNode &node, GlobalParameters *globals)
{
    return new ActionReadHyper(node, globals);
}

UpdateClassWidget *ActionReadHyper::createEditor(QWidget *parent)
{
    return plugin::EditorFactory::create(this, parent);
}

QPixmap ActionReadHyper::getIcon(int size)
{
    return renderSVG(size, QStringLiteral(":/TessarilTableau/tableauRead.svg"), icon.pixmap);
}

QString ActionReadHyper::getDescription() const
{
    return QStringLiteral("Read a Hyper file for dataset importation from Tableau");
}

void ActionReadHyper::showHelp()
{
    openHelp(QStringLiteral("5_2_27_tableau_hyper_file_read"), QString());
}

QStringList ActionReadHyper::getFileTypes() const
{
    static const QStringList types{QStringLiteral("hyper")};
    return types;
}

QStringList ActionReadHyper::getTags() const
{
    static const QStringList tags{QStringLiteral("Uncommon")};
    return tags;
}

QStringList ActionReadHyper::getKeywords() const
{
    static const QStringList words{QStringLiteral("in"),      QStringLiteral("read"), QStringLiteral("hyper"),
                                   QStringLiteral("tableau"), QStringLiteral("load"), QStringLiteral("input"),
                                   QStringLiteral("import"),  QStringLiteral("file")};
    return words;
}

void ActionReadHyper::saveParameters(QTextStream &out)
{
    const Params defaults;
    saveAI(out, "ReadHyper", 3.24);
    params::putIfNot(out, "schemaName", params.schemaName, defaults.schemaName);
    params::putIfNot(out, "tableName", params.tableName, defaults.tableName);
    // The contracted name is stored back, so saving also changes params.fileName and not just the
    // text written.
    if (m_globals)
        params.fileName = m_globals->contractFile(params.fileName);
    params::putIfNot(out, "fileName", params.fileName);
    params::putIfNot(out, "sql", params.sql, defaults.sql);
    params::putIfNot(out, "limit", qint64(params.limit), 0);
    params::putFlag(out, "millis", params.millis, false);
    params::putFlag(out, "isoDates", params.isoDates, false);
    out << "/>\n";
}

void ActionReadHyper::setRunRoutine()
{
    installRunRoutine(&ActionReadHyper::setUp);
}

bool ActionReadHyper::init()
{
    return hyper_p::runGuarded(this, "Read Hyper", [this] { return doInit(); });
}

bool ActionReadHyper::doInit()
{
    if (params.fileName.isEmpty())
        return plugin::failAction(this, QStringLiteral("No filename?"));
    if (params.schemaName.isEmpty())
        return plugin::failAction(this, QStringLiteral("No schema selected"));
    if (params.tableName.isEmpty())
        return plugin::failAction(this, QStringLiteral("No table selected"));
    ActionItem::init();
    // An earlier run leaves perRow() installed, so each init() puts setUp() back; perRow() needs
    // the rowset, chunk and columns that setUp() makes.
    installRunRoutine(&ActionReadHyper::setUp);
    return false;
}

namespace {

using Column = ActionReadHyper::Column;

// Copies the bytes instead of casting the pointer, as a value in the chunk need not be aligned for
// T.
template <class T> T load(const uint8_t *p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Signed integers become doubles: every writer reads integer cells as
// unsigned 32-bit values, which would turn negative numbers and big ints
// into other numbers.
template <class T> void decodeSigned(ActionReadHyper &self, Column &c, const uint8_t *v, size_t, char **cell)
{
    if (!v) {
        *cell = cells::missingNumberCell();
        return;
    }
    const T x = load<T>(v);
    // The cell will point at c.number, so it holds this row's value only until the column is
    // decoded again.
    c.number = double(x);
    if constexpr (sizeof(T) == 8) {
        // 16 and 32 bit integers fit a double exactly, so only the 64 bit case is tested. 2^53
        // itself is exact, but 9007199254740993 becomes 9007199254740992. The flag keeps this to
        // one warning per column and run, since setUp() makes the columns anew.
        if (!c.roundedWarned && (x > (int64_t(1) << 53) || x < -(int64_t(1) << 53))) {
            c.roundedWarned = true;
            plugin::warnAction(&self, QStringLiteral("WARNING Read Hyper: Column '%1' holds integers beyond 2^53, "
                                                     "which are rounded to the nearest double")
                                          .arg(c.name));
        }
    }
    *cell = reinterpret_cast<char *>(&c.number);
}

// Bool (1 byte) and oid (4 bytes), never negative, stay integer cells.
void decodeBool(ActionReadHyper &, Column &c, const uint8_t *v, size_t, char **cell)
{
    if (!v) {
        *cell = cells::missingNumberCell();
        return;
    }
    const uint32_t x = v[0] ? 1 : 0;
    // An integer cell is read as 32 bits, so the integer's own bytes go into the first four bytes
    // of number; assigning x to it would store a double's bit pattern instead.
    std::memcpy(&c.number, &x, 4);
    *cell = reinterpret_cast<char *>(&c.number);
}

// The cell points straight at the chunk's four bytes, with no copy. This is why doPerRow()
// destroys a chunk only when the next row is asked for.
void decodeOid(ActionReadHyper &, Column &, const uint8_t *v, size_t, char **cell)
{
    *cell = v ? reinterpret_cast<char *>(const_cast<uint8_t *>(v)) : cells::missingNumberCell();
}

// Points into the chunk as decodeOid() does, with the same need for the chunk to stay alive while
// the row is in use.
void decodeDouble(ActionReadHyper &, Column &, const uint8_t *v, size_t, char **cell)
{
    *cell = v ? reinterpret_cast<char *>(const_cast<uint8_t *>(v)) : cells::missingNumberCell();
}

void decodeNumeric(ActionReadHyper &, Column &c, const uint8_t *v, size_t, char **cell)
{
    if (!v) {
        *cell = cells::missingNumberCell();
        return;
    }
    // The value is stored as a whole number scaled by a power of ten: with scale 2 the divisor is
    // 100, and 12345 gives 123.45.
    c.number = double(load<int64_t>(v)) / c.divisor;
    *cell = reinterpret_cast<char *>(&c.number);
}

void decodeText(ActionReadHyper &, Column &c, const uint8_t *v, size_t size, char **cell)
{
    if (!v) {
        *cell = cells::missingTextCell();
        return;
    }
    // The buffer only grows, with 100 to spare so that slightly longer texts do not resize it
    // again. From the first size of 500, a text of 124 bytes still fits (4 * 124 + 4 = 500), one
    // of 125 makes it 604, and that lasts up to 150 bytes. The resize must come before data() is
    // taken, as it may move the buffer.
    if (4 * size + 4 > c.text.size())
        c.text.resize(4 * size + 104);
    bool invalid = false;
    *cell = utf8ToTextCell(reinterpret_cast<const char *>(v), int(size), c.text.data() + 4, invalid);
}

void decodeAlwaysMissing(ActionReadHyper &, Column &, const uint8_t *, size_t, char **cell)
{
    *cell = cells::missingTextCell();
}

// Digits written by hand, straight as the cell's code units: these texts
// are made for every row.
char16_t *twoDigits(char16_t *p, int v)
{
    // Keeps the last two decimal digits only: 7 gives "07". The returned pointer is where the next
    // part goes, so calls can be chained.
    p[0] = char16_t(u'0' + v / 10 % 10);
    p[1] = char16_t(u'0' + v % 10);
    return p + 2;
}

// A day as "yyyyMMdd". Days met lately are kept per column, as the dates of
// a column mostly fall in a few years.
int dateUnits(Column &c, uint32_t day, char16_t *out)
{
    // Each day has one possible entry, its number modulo knownDays. Two days that share an entry
    // replace each other, which costs a new decoding but never gives a wrong text, as the full day
    // number is compared.
    Column::DayText &known = c.days[day % Column::knownDays];
    if (known.day == day) {
        std::memcpy(out, known.units, sizeof known.units);
        return 8;
    }
    const hyper_date_components_t d = c.api->decode_date(day);
    // Years that four digits cannot hold take the slower path and are not kept, since an entry has
    // room for the usual text only. The length may then differ from 8: year 12345 gives nine
    // units, such as "123450301".
    if (d.year < 0 || d.year > 9999) {
        char text[40];
        const int n = std::snprintf(text, sizeof text, "%04d%02d%02d", int(d.year), int(d.month), int(d.day));
        for (int i = 0; i < n; ++i)
            out[i] = static_cast<unsigned char>(text[i]);
        return n;
    }
    char16_t *p = twoDigits(out, d.year / 100);
    p = twoDigits(p, d.year % 100);
    p = twoDigits(p, d.month);
    twoDigits(p, d.day);
    known.day = day;
    std::memcpy(known.units, out, sizeof known.units);
    return 8;
}

// A day as yyyyMMdd, or yyyy-MM-dd for a column of ISO dates.
int dayUnits(Column &c, uint32_t day, char16_t *out)
{
    // Works on the copy in out, so the kept text stays without dashes. A text that is not 8 units
    // long is returned as it is, because the positions below would be wrong for it.
    const int n = dateUnits(c, day, out);
    if (!c.iso || n != 8)
        return n;
    // Opens the gaps from the right: for "20240315" the "15" moves to 8, a dash goes to 7, then
    // "03" moves to 5 and a dash to 4, giving "2024-03-15". Moving the month first would overwrite
    // the first digit of the day. Each move is 4 bytes, two units, and the month's source and
    // target overlap, hence memmove.
    std::memmove(out + 8, out + 6, 4);
    out[7] = u'-';
    std::memmove(out + 5, out + 4, 4);
    out[4] = u'-';
    return 10;
}

// Writes "HH:mm:ss", 8 units, or "HH:mm:ss.zzz", 12 units, and returns the count.
int timeUnits(Column &c, uint64_t micros, bool millis, char16_t *out)
{
    const hyper_time_components_t t = c.api->decode_time(micros);
    char16_t *p = twoDigits(out, t.hour);
    *p++ = u':';
    p = twoDigits(p, t.minute);
    *p++ = u':';
    p = twoDigits(p, t.second);
    if (millis) {
        // The division cuts off and does not round, so 999999 microseconds stay ".999" and never
        // have to carry into the seconds; 45678 gives ".045".
        const int ms = t.microsecond / 1000;
        *p++ = u'.';
        *p++ = char16_t(u'0' + ms / 100);
        p = twoDigits(p, ms % 100);
    }
    return int(p - out);
}

// The units made into the column's slot, with the prefix of their length.
char *slotCell(Column &c, const char16_t *units, int n)
{
    // The first four bytes of the slot are left for the prefix, which is written backwards from
    // the text. Of the slot's 100 bytes that leaves 96, or 48 units; an ISO timestamp such as
    // "2024-03-15 12:34:56.789" takes 23.
    char *at = c.slot + 4;
    std::memcpy(at, units, size_t(n) * 2);
    return cells::writePrefixBefore(at, uint32_t(n) + 1);
}

char *missingSlot(Column &c)
{
    // Written for each missing value, as the text of an earlier row may have left other bytes
    // here.
    c.slot[0] = char(128);
    return c.slot;
}

void decodeDate(ActionReadHyper &, Column &c, const uint8_t *v, size_t, char **cell)
{
    if (!v) {
        *cell = missingSlot(c);
        return;
    }
    char16_t units[40];
    const int n = dayUnits(c, load<uint32_t>(v), units);
    *cell = slotCell(c, units, n);
}

template <bool Millis> void decodeTime(ActionReadHyper &, Column &c, const uint8_t *v, size_t, char **cell)
{
    if (!v) {
        *cell = missingSlot(c);
        return;
    }
    char16_t units[40];
    const int n = timeUnits(c, load<uint64_t>(v), Millis, units);
    *cell = slotCell(c, units, n);
}

template <bool Millis> void decodeTimestamp(ActionReadHyper &, Column &c, const uint8_t *v, size_t, char **cell)
{
    if (!v) {
        *cell = missingSlot(c);
        return;
    }
    const int64_t x = load<int64_t>(v);
    constexpr int64_t perDay = 86400000000LL;
    // Division cuts towards zero, so a negative x leaves a negative remainder. Taking one day back
    // makes it a time of day again: x = -1 gives day 0 and -1 microsecond, which becomes day -1
    // and 86399999999, the last microsecond of the day before.
    int64_t day = x / perDay;
    int64_t micros = x % perDay;
    if (micros < 0) {
        micros += perDay;
        --day;
    }
    char16_t units[60];
    // The time starts wherever the date ended, as dayUnits() may return 8, 10 or another length.
    int n = dayUnits(c, uint32_t(day), units);
    units[n++] = u' ';
    n += timeUnits(c, uint64_t(micros), Millis, units + n);
    *cell = slotCell(c, units, n);
}

} // namespace

bool ActionReadHyper::setUp()
{
    return hyper_p::runGuarded(this, "Read Hyper", [this] { return doSetUp(); });
}

bool ActionReadHyper::perRow()
{
    return hyper_p::runGuarded(this, "Read Hyper", [this] { return doPerRow(); });
}

// Between double quotes, as in the default query, a name is an identifier:
// a double quote in it is doubled, or a table named so could not be read.
QString ActionReadHyper::queryText()
{
    // Only the SQL text is expanded, before the names go in, so the schema and table names are not
    // themselves expanded.
    QString query = expandString(params.sql);
    auto identifier = [](QString name) {
        return QLatin1Char('"') + name.replace(QLatin1Char('"'), QLatin1String("\"\"")) + QLatin1Char('"');
    };
    // The quoted placeholders must go first. If the bare ones were replaced before them, a name
    // would land between the quotes without its own quotes doubled. A table named a"b becomes
    // "a""b" here, while a bare %TN% takes the name unchanged.
    query.replace(QStringLiteral("\"%SN%\""), identifier(params.schemaName));
    query.replace(QStringLiteral("\"%TN%\""), identifier(params.tableName));
    query.replace(QStringLiteral("%SN%"), params.schemaName);
    query.replace(QStringLiteral("%TN%"), params.tableName);
    // Appended to the end of the text, so a query used with a limit must end where a LIMIT clause
    // may follow.
    if (params.limit != 0)
        query += QStringLiteral(" LIMIT ") + QString::number(params.limit);
    return query;
}

bool ActionReadHyper::doSetUp()
{
    HyperApi &api = HyperApi::instance();
    if (openHyperEngine(m_engine, this, params.fileName, HYPER_DO_NOT_CREATE))
        return true;
    const QString query = queryText();
    if (hyper_error_t *e = api.execute_query(m_engine.connection, query.toUtf8().constData(), &m_rowset)) {
        reportHyperError(62, this, e);
        return true;
    }
    const hyper_table_definition_t *definition = api.rowset_get_table_definition(m_rowset);
    if (!definition)
        return plugin::failAction(this, QStringLiteral("Tableau Hyper Error: no table definition."));
    const QList<HyperColumn> columns = readTableDefinition(definition);
    const int n = int(columns.size());
    OneRow *row = getOutputRowForOutputPin(0);
    row->setNumberOfColumns(n);
    m_columns.assign(size_t(n), Column());
    int dated = 0;
    // Counts the columns that need a slot, so that one buffer can be sized once, before pointers
    // into it are handed out. Three such columns give 300 bytes, with slots at 0, 100 and 200.
    for (const HyperColumn &c : columns)
        dated += c.tag == HYPER_DATE || c.tag == HYPER_TIME || c.tag == HYPER_TIMESTAMP || c.tag == HYPER_TIMESTAMP_TZ;
    m_slots.assign(size_t(dated) * 100, 0);
    char *nextSlot = m_slots.data();
    QStringList names;
    for (int i = 0; i < n; ++i) {
        const HyperColumn &h = columns[i];
        Column &c = m_columns[size_t(i)];
        c.name = h.name;
        names << h.name;
        // A negative scale gives a divisor below 1, so dividing multiplies: scale -2 gives 0.01,
        // and 5 reads as 500.
        c.divisor = h.scale >= 0 ? std::pow(10.0, h.scale) : 1 / std::pow(10.0, -h.scale);
        // The cases that do not set meta, dates and times among them, are sent as text.
        int meta = cells::metaText;
        switch (h.tag) {
        case HYPER_BOOL:
            meta = cells::metaInteger;
            c.decode = &decodeBool;
            break;
        case HYPER_OID:
            meta = cells::metaInteger;
            c.decode = &decodeOid;
            break;
        case HYPER_SMALL_INT:
            meta = cells::metaFloat;
            c.decode = &decodeSigned<int16_t>;
            break;
        case HYPER_INT:
            meta = cells::metaFloat;
            c.decode = &decodeSigned<int32_t>;
            break;
        case HYPER_BIG_INT:
            meta = cells::metaFloat;
            c.decode = &decodeSigned<int64_t>;
            break;
        case HYPER_NUMERIC:
            meta = cells::metaFloat;
            c.decode = &decodeNumeric;
            break;
        case HYPER_DOUBLE:
            meta = cells::metaFloat;
            c.decode = &decodeDouble;
            break;
        case HYPER_DATE:
            c.decode = &decodeDate;
            break;
        case HYPER_TIME:
            // ISO output has milliseconds too, even when millis is off.
            c.decode = params.millis || params.isoDates ? &decodeTime<true> : &decodeTime<false>;
            break;
        case HYPER_TIMESTAMP:
        case HYPER_TIMESTAMP_TZ:
            c.decode = params.millis || params.isoDates ? &decodeTimestamp<true> : &decodeTimestamp<false>;
            break;
        case HYPER_JSON:
            // The column is kept, always missing, so that the others keep their positions in the
            // row and in the chunk.
            c.decode = &decodeAlwaysMissing;
            plugin::warnAction(this, QStringLiteral("WARNING Read Hyper: Column '%1' has unsupported type 'JSON'. "
                                                    "Values will be read as NULL.")
                                         .arg(h.name));
            break;
        case HYPER_INTERVAL:
            c.decode = &decodeAlwaysMissing;
            plugin::warnAction(this, QStringLiteral("WARNING Read Hyper: Column '%1' has unsupported type 'Interval'. "
                                                    "Values will be read as NULL.")
                                         .arg(h.name));
            break;
        default:
            // A first size that spares short texts a resize; decodeText() makes it larger when
            // needed.
            c.text.resize(500);
            c.decode = &decodeText;
        }
        // This test must pick the same columns as the count that sized m_slots. A type added to
        // one and not the other would leave a column without a slot or run past the buffer.
        if (c.decode == &decodeDate || h.tag == HYPER_TIME || h.tag == HYPER_TIMESTAMP || h.tag == HYPER_TIMESTAMP_TZ) {
            c.slot = nextSlot;
            nextSlot += 100;
            c.days.assign(Column::knownDays, Column::DayText());
        }
        c.api = &api;
        c.iso = params.isoDates;
        row->setMetaType(i, MetaInfo(meta, -1));
    }
    row->setColName(names);

    if (hyper_error_t *e = api.rowset_get_next_chunk(m_rowset, &m_chunk)) {
        reportHyperError(63, this, e);
        return true;
    }
    // An empty result ends the run here without an error; the column names and types are already
    // set.
    if (!m_chunk)
        return true;
    if (hyper_error_t *e =
            api.rowset_chunk_field_values(m_chunk, &m_columnsInChunk, &m_rowsInChunk, &m_values, &m_sizes, &m_nulls)) {
        reportHyperError(64, this, e);
        return true;
    }
    m_row = 0;
    m_rowsRead = 0;
    // Later calls go to perRow(), but this call must deliver a row too, so the first one is
    // decoded right away. A first chunk without rows also works, as m_row then equals
    // m_rowsInChunk and the next chunk is fetched.
    installRunRoutine(&ActionReadHyper::perRow);
    return doPerRow();
}

bool ActionReadHyper::doPerRow()
{
    HyperApi &api = HyperApi::instance();
    // The used-up chunk is released only now, not after its last row was sent, because oid and
    // double cells of that row point into it.
    if (m_row == m_rowsInChunk) {
        api.destroy_rowset_chunk(m_chunk);
        // Cleared at once, so that if fetching fails releaseRun() does not destroy the same chunk
        // again.
        m_chunk = nullptr;
        if (hyper_error_t *e = api.rowset_get_next_chunk(m_rowset, &m_chunk)) {
            reportHyperError(59, this, e);
            return true;
        }
        if (!m_chunk)
            return true;
        if (hyper_error_t *e = api.rowset_chunk_field_values(m_chunk, &m_columnsInChunk, &m_rowsInChunk, &m_values,
                                                             &m_sizes, &m_nulls)) {
            reportHyperError(60, this, e);
            return true;
        }
        m_row = 0;
        // A chunk without rows is skipped by starting over, which fetches the next one or ends the
        // run.
        if (m_rowsInChunk == 0)
            return doPerRow();
    }
    char **cells = getOutputRowForOutputPin(0)->getAllColForWrite();
    const size_t n = m_columns.size();
    // The chunk's arrays hold row after row: with 3 columns, column 1 of row 2 is at 2 * 3 + 1 =
    // 7. A missing value is a null pointer in m_values, which the decoders test for.
    const size_t base = m_row * m_columnsInChunk;
    // The index is unsigned, so it is tested before it is lowered; with no columns the body does
    // not run.
    for (size_t k = n; k-- > 0;) {
        Column &c = m_columns[k];
        c.decode(*this, c, m_values[base + k], m_sizes[base + k], &cells[k]);
        // Only a text too long for a cell gives none.
        if (!cells[k])
            return plugin::failAction(this, QStringLiteral("Tableau Hyper Error: the text of column '%1' on row %2 is "
                                                           "longer than a cell can hold (%3 characters).")
                                                .arg(c.name)
                                                .arg(m_rowsRead + 1)
                                                .arg(cells::maxTextUnits));
    }
    // m_row counts within the chunk and starts again with each one, while m_rowsRead counts over
    // the whole run and gives the row number in the message above.
    ++m_row;
    ++m_rowsRead;
    setRowReadyForOutput(0);
    return false;
}

// Copes with a run that stopped at any stage: what was not made is null and skipped, and the
// pointers are cleared so that a second call does not free twice. The rowset and chunk go before
// the engine they came from. Clearing the columns and slots leaves the last row's cells without
// their memory, so no row may be in use any more.
void ActionReadHyper::releaseRun()
{
    HyperApi &api = HyperApi::instance();
    if (api.isLoaded()) {
        if (m_rowset)
            api.close_rowset(m_rowset);
        if (m_chunk)
            api.destroy_rowset_chunk(m_chunk);
    }
    m_rowset = nullptr;
    m_chunk = nullptr;
    closeHyperEngine(m_engine);
    m_columns.clear();
    m_slots.clear();
}

bool ActionReadHyper::close()
{
    hyper_p::runGuarded(this, "Read Hyper", [this] {
        ActionItem::close();
        releaseRun();
        return false;
    });
    // Closing reports success whatever the guarded part returned.
    return false;
}

// Lists the tables of params.schemaName when which is 0, otherwise the schemas. It opens and
// closes the same m_engine that a run uses, so it must not be called while a run is under way.
QStringList ActionReadHyper::listHyperNames(int which)
{
    QStringList out;
    hyper_p::runGuarded(this, "Read Hyper", [&] {
        out = listNames(which);
        return false;
    });
    // Closed however the listing ended.
    closeHyperEngine(m_engine);
    return out;
}

QStringList ActionReadHyper::listNames(int which)
{
    QStringList out;
    HyperApi &api = HyperApi::instance();
    // A file that cannot be opened gives an empty list, as does a failed query below; the caller
    // cannot tell either from a file without names.
    if (openHyperEngine(m_engine, this, params.fileName, HYPER_DO_NOT_CREATE)) {
        closeHyperEngine(m_engine);
        return out;
    }
    hyper_string_list_t *list = nullptr;
    hyper_error_t *e =
        which == 0 ? api.get_table_names(m_engine.connection, nullptr, params.schemaName.toUtf8().constData(), &list)
                   : api.get_schema_names(m_engine.connection, nullptr, &list);
    if (e) {
        reportHyperError(which == 0 ? 58 : 57, this, e);
    } else {
        const size_t n = api.string_list_size(list);
        // The names are copied into QStrings before the list that holds their bytes is destroyed.
        for (size_t i = 0; i < n; ++i)
            out << QString::fromUtf8(api.string_list_at(list, int(i)));
        api.string_list_destroy(list);
    }
    // On this path listHyperNames() closes the engine a second time, so closeHyperEngine() has to
    // accept one that is already closed.
    closeHyperEngine(m_engine);
    return out;
}
