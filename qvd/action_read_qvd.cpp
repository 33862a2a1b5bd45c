/*
 * Reads a QVD file as an action without input pins. The first run call, setUp, opens the file,
 * decodes each symbol of the chosen fields into a cell once and then installs a row routine in its
 * own place. From there a row is only a lookup: bit-packed symbol numbers select cell pointers, on
 * the calling thread (readRow) or in QvdRowDecoder's threads (readRangeRow). A run routine returns
 * false when a row is ready and true when the run ends or has failed. Rows point to the shared
 * cells, so m_columns and m_cells must stay unchanged until close.
 */
#include "action_read_qvd.h"

#include "qvd_converter.h"
#include "qvd_row_decoder.h"

#include "plugin/action_support.h"
#include "plugin/param_xml.h"
#include "qvx/qvx_format.h"
#include "plugin/editor_factory.h"

#include "tessaril/global_parameters.h"
#include "tessaril/host_helpers.h"
#include "tessaril/one_row.h"

#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

namespace {
plugin::IconCache icon;
// Counts, for the whole process, the runs that took the threaded read. It is never lowered, so a
// caller has to compare two readings.
std::atomic<int64_t> rangeReadsStarted{0};
}

int64_t ActionReadQVD::rangeReads()
{
    return rangeReadsStarted.load();
}

ActionReadQVD::ActionReadQVD(const XMLNode &node, GlobalParameters *globals) : ActionItem(node, globals)
{
    m_family = 1;
    m_nbInputPins = 0;
    m_displayGroup = 0;
    params.fileName = params::text(node, "fileName");
    params.toRead = params::list(node, "ToRead");
    params.keepDuals = params::boolean(node, "keepDuals", false);
    // Text that is not a number becomes 0, which means all rows. A negative limit is kept as it is
    // and refused by initRun, as is a duals code outside 0 to 3.
    params.limit = params::text(node, "limit", QStringLiteral("0")).toLongLong();
    params.duals = params::integer(node, "duals", 0);
    params.isoDates = params::boolean(node, "isoDates", false);
}

ActionReadQVD::~ActionReadQVD() = default;

ActionItem *ActionReadQVD::createFromXML(const XMLNode &node, GlobalParameters *globals)
{
    return new ActionReadQVD(node, globals);
}

UpdateClassWidget *ActionReadQVD::createEditor(QWidget *parent)
{
    return plugin::EditorFactory::create(this, parent);
}

QPixmap ActionReadQVD::getIcon(int size)
{
    return renderSVG(size, QStringLiteral(":/TessarilTableau/readQVD.svg"), icon.pixmap);
}

QString ActionReadQVD::getDescription() const
{
    return QStringLiteral("Read a QVD file from Qlik");
}

void ActionReadQVD::showHelp()
{
    openHelp(QStringLiteral("5_2_24_read_qvd"), QString());
}

QStringList ActionReadQVD::getFileTypes() const
{
    static const QStringList types{QStringLiteral("qvd")};
    return types;
}

QStringList ActionReadQVD::getTags() const
{
    static const QStringList tags{QStringLiteral("Uncommon")};
    return tags;
}

QStringList ActionReadQVD::getKeywords() const
{
    static const QStringList words{QStringLiteral("in"),    QStringLiteral("read"),  QStringLiteral("qvd"),
                                   QStringLiteral("qlik"),  QStringLiteral("load"),  QStringLiteral("input"),
                                   QStringLiteral("import"), QStringLiteral("file")};
    return words;
}

void ActionReadQVD::saveParameters(QTextStream &out)
{
    saveAI(out, "readQVD", 1.0);
    // The contracted name replaces the parameter itself, not just the text that is saved; setUpRun
    // expands it again before opening.
    if (m_globals)
        params.fileName = m_globals->contractFile(params.fileName);
    params::put(out, "fileName", params.fileName);
    // The last argument repeats the constructor's default. The two have to agree, or a setting
    // left out here would read back as another value.
    params::putFlag(out, "keepDuals", params.keepDuals, false);
    params::putIfNot(out, "limit", params.limit, 0);
    params::putIfNot(out, "duals", params.duals, 0);
    params::putFlag(out, "isoDates", params.isoDates, false);
    // Without a column list the element closes itself and reads back as an empty list, which
    // setUpRun takes as every field of the file.
    if (params.toRead.isEmpty()) {
        out << "/>\n";
        return;
    }
    out << '>';
    params::putList(out, "ToRead", params.toRead);
    out << "\n</readQVD>\n";
}

void ActionReadQVD::setRunRoutine()
{
    installRunRoutine(&ActionReadQVD::setUp);
}

bool ActionReadQVD::init()
{
    return plugin::guardEntry(this, [this] { return initRun(); });
}

bool ActionReadQVD::close()
{
    return plugin::guardEntry(this, [this] {
        ActionItem::close();
        m_ranges.reset(); // its threads read m_qvd and m_columns
        m_qvd.reset();
        m_columns.clear();
        // Released after m_columns, whose symbol pointers refer to these cells.
        m_cells.deepReset();
        // Swapping with an empty vector gives the chunk's memory back; clear() would keep its
        // capacity.
        std::vector<char>().swap(m_records);
        return false;
    });
}

bool ActionReadQVD::setUp()
{
    return plugin::guardEntry(this, [this] { return setUpRun(); });
}

bool ActionReadQVD::readRow()
{
    return plugin::guardEntry(this, [this] { return readRowRun(); });
}

bool ActionReadQVD::readRangeRow()
{
    return plugin::guardEntry(this, [this] { return readRangeRowRun(); });
}

// Checks the parameters before any file is touched and resets the row state. Here false means that
// the run may go on and true that it has failed.
bool ActionReadQVD::initRun()
{
    if (m_globals && m_globals->noOutput())
        return false;
    if (params.fileName.isEmpty())
        return plugin::failAction(this, QStringLiteral("No filename?"));
    if (params.limit < 0)
        return plugin::failAction(this, QStringLiteral("ERROR reading QVD file: the row limit %1 cannot be used; "
                                                       "give 0 for all rows or a positive number")
                                            .arg(params.limit));
    if (params.duals < 0 || params.duals > 3)
        return plugin::failAction(this, QStringLiteral("readQVD: duals='%1' is not one of 0 (number and text), 1 (the "
                                                       "text), 2 (the number) and 3 (by the field's format)")
                                            .arg(params.duals));
    ActionItem::init();
    // An earlier run leaves readRow or readRangeRow installed; a new one has to start with setUp
    // again.
    installRunRoutine(&ActionReadQVD::setUp);
    m_ranges.reset();
    m_row = 0;
    // An empty chunk at row 0 makes the first readRowRun load records, since row 0 is not below 0
    // + 0.
    m_chunkFirst = m_chunkCount = 0;
    return false;
}

bool ActionReadQVD::fail(const QString &why)
{
    return plugin::failAction(this, QStringLiteral("ERROR reading QVD file '%1': %2").arg(m_name, why));
}

// Prepares the whole run and delivers its first row in the same call. It returns true without a
// row on failure, when output is off or when there is nothing to read.
bool ActionReadQVD::setUpRun()
{
    if (m_globals && m_globals->noOutput())
        return true;
    m_name = expandFile(params.fileName);
    m_qvd = std::make_unique<QvdFile>();
    QString error;
    if (!m_qvd->open(m_name, &error))
        return fail(error);
    const QvdFile &qvd = *m_qvd;

    // The file's field number for each output column, in the order of ToRead. A name listed twice
    // gives two columns of one field.
    std::vector<int> fields;
    if (params.toRead.isEmpty()) {
        for (int f = 0; f < int(qvd.fields.size()); ++f)
            fields.push_back(f);
    } else {
        // The search goes on after a missing name, so that one run reports each of them before it
        // fails.
        bool missing = false;
        for (const QString &name : params.toRead) {
            auto it = std::find_if(qvd.fields.begin(), qvd.fields.end(),
                                   [&name](const QvdField &f) { return f.name == name; });
            if (it == qvd.fields.end()) {
                plugin::failAction(this, QStringLiteral("ERROR reading QVD file '%1': cannot find column '%2' to read")
                                             .arg(m_name, name));
                missing = true;
                continue;
            }
            fields.push_back(int(it - qvd.fields.begin()));
        }
        if (missing)
            return true;
    }

    // The QVX fields qvd2qvx would write, read by readQVX's own decoders:
    // the values are those of a conversion, made once per symbol.
    QvdConverter converter(m_qvd.get());
    if (!converter.prepare(params.keepDuals, &error))
        return fail(error);
    QvxTableHeader header;
    QByteArray headerText = converter.header();
    headerText.chop(1); // its 0 byte
    if (!parseQvxHeader(headerText, m_name, &header, &error))
        return fail(error);
    const int n = int(fields.size());
    OneRow *row = getOutputRowForOutputPin(0);
    row->setNumberOfColumns(n);
    std::vector<QvxColumnState> states(static_cast<size_t>(n));
    std::vector<QvxFieldDecoder> decoders(static_cast<size_t>(n));
    QvxReadOptions options;
    // Code 3 is no mode of its own: it takes Text as the base and sets dualsByFormat. Codes 0 to 2
    // are cast directly, which relies on the range check in initRun.
    options.duals = params.duals == 3 ? QvxDualMode::Text : QvxDualMode(params.duals);
    options.dualsByFormat = params.duals == 3;
    options.isoDates = params.isoDates;
    for (int i = 0; i < n; ++i) {
        // The header is indexed with the QVD file's field numbers, so it must list the fields in
        // the file's order, including those that are not read.
        const QvxFieldHeader &f = header.fields[size_t(fields[size_t(i)])];
        QvxDecoderChoice choice;
        if (!chooseQvxDecoder(f, m_name, &choice, &error, options))
            return fail(error);
        row->setColName(i, f.name);
        row->setMetaType(i, MetaInfo(choice.metaType, -1));
        decoders[size_t(i)] = choice.decoder;
        states[size_t(i)] = choice.state;
    }
    QvxRecordCursor cursor;
    cursor.arena = &m_cells;
    // Points into the vector's storage: states must not be resized while the cursor is in use.
    cursor.columns = states.data();
    cursor.action = this;
    cursor.fileName = m_name;
    m_columns.assign(size_t(n), Column());
    // Fields that no column reads give their bytes back before decoding starts, which keeps the
    // peak memory down.
    for (int f = 0; f < int(qvd.fields.size()); ++f)
        if (std::find(fields.begin(), fields.end(), f) == fields.end())
            converter.releaseColumn(f);
    std::vector<char> value;
    for (int i = 0; i < n; ++i) {
        Column &c = m_columns[size_t(i)];
        const QvdField &f = qvd.fields[size_t(fields[size_t(i)])];
        c.field = fields[size_t(i)];
        c.bitOffset = f.bitOffset;
        c.bitWidth = f.bitWidth;
        c.bias = f.bias;
        const QvdSymbolBytes &bytes = converter.column(c.field);
        // A field's bytes go once its last column has its cells, so that
        // the bytes of every field and every cell are not held at once.
        const bool lastUse = std::find(fields.begin() + i + 1, fields.end(), c.field) == fields.end();
        // One cell more than there are symbols: the loop runs to k == count, and that last cell
        // serves rows with a negative symbol number. With 3 symbols, cells 0 to 2 are the symbols
        // and cell 3 is the extra one.
        c.symbols.resize(size_t(bytes.count) + 1);
        for (int64_t k = 0; k <= bytes.count; ++k) {
            const char *at;
            size_t size;
            // A fixed slot has 16 bytes, the last of which holds the used length: slot 2 starts at
            // byte 32 and has its length in byte 47. Otherwise offsets k and k + 1 bound the
            // value, so the extra cell needs an offset after its own.
            if (!bytes.fixedSlots.empty()) {
                at = bytes.fixedSlots.data() + k * 16;
                size = size_t(static_cast<unsigned char>(at[15]));
            } else {
                at = bytes.bytes.data() + bytes.offsets[size_t(k)];
                size = size_t(bytes.offsets[size_t(k) + 1] - bytes.offsets[size_t(k)]);
            }
            // The buffer is overwritten for the next symbol, so a finished cell must not point
            // into it. cursor.end leaves the padding out of the value.
            value.assign(at, at + size);
            value.resize(size + 16, 0); // room for a decoder that looks ahead
            cursor.pos = value.data();
            cursor.end = value.data() + size;
            cursor.record = k + 1;
            const int r = decoders[size_t(i)](cursor, i, &c.symbols[size_t(k)]);
            // Result 2 ends the run without a message from here; any other result but 0 is
            // reported with the symbol's number, counted from 1.
            if (r == 2)
                return true;
            if (r != 0)
                return fail(QStringLiteral("symbol %1 of field '%2' cannot be read").arg(k + 1).arg(f.name));
        }
        if (lastUse)
            converter.releaseColumn(c.field);
    }
    converter.releaseColumns();

    m_rows = params.limit > 0 ? std::min(params.limit, qvd.recordCount) : qvd.recordCount;
    // Must come before startRanges, which divides by the number of columns.
    if (n == 0 || m_rows == 0)
        return true;
    startRanges();
    // The installed routine serves the calls from the second row on; the first row is fetched
    // directly, since the host expects one from this call.
    if (m_ranges) {
        installRunRoutine(&ActionReadQVD::readRangeRow);
        return readRangeRowRun();
    }
    installRunRoutine(&ActionReadQVD::readRow);
    return readRowRun();
}

// Sets m_ranges when the table is worth several threads; otherwise leaves it null, and setUpRun
// falls back to readRow.
void ActionReadQVD::startRanges()
{
    // TESSARIL_QVD_THREADS=1 keeps the one-thread read; the range size is a
    // setting so that small tables can be cut into many ranges.
    bool ok = false;
    int threads = qEnvironmentVariableIntValue("TESSARIL_QVD_THREADS", &ok);
    // A row costs the thread that hands it on more than its decoding: a
    // few threads keep it fed.
    if (!ok || threads <= 0)
        threads = std::min(int(std::thread::hardware_concurrency()), 4);
    // With 8-byte pointers, 10 columns give 524288 / 80 = 6553 rows per range, so threads start
    // from 4 * 6553 = 26212 rows. 2000 columns would give 32 rows, which is raised to 64.
    const size_t n = m_columns.size();
    // Ranges of about 512 KiB of cell pointers.
    qint64 rangeRows = std::clamp<qint64>(qint64(512 << 10) / qint64(n * sizeof(char *)), 64, 65536);
    // A positive setting is taken as it is, even outside the limits of 64 to 65536.
    const qint64 asked = qEnvironmentVariableIntValue("TESSARIL_QVD_RANGE_ROWS", &ok);
    if (ok && asked > 0)
        rangeRows = asked;
    // A small table is read before threads would have started.
    if (threads < 2 || m_rows < 4 * rangeRows)
        return;
    QvdRowDecoder::Setup setup;
    setup.qvd = m_qvd.get();
    setup.rows = m_rows;
    setup.rangeRows = rangeRows;
    setup.threads = threads;
    for (const Column &c : m_columns) {
        QvdRowDecoder::Column d;
        d.bitOffset = c.bitOffset;
        d.bitWidth = c.bitWidth;
        d.bias = c.bias;
        // Borrowed from m_columns, which must neither change nor go while the decoder lives; this
        // is why close resets m_ranges first.
        d.symbols = c.symbols.data();
        // Leaves out the extra cell at the end, which is not a symbol of the file.
        d.symbolCount = qint64(c.symbols.size()) - 1;
        d.name = m_qvd->fields[size_t(c.field)].name;
        setup.columns.push_back(d);
    }
    m_ranges = std::make_unique<QvdRowDecoder>(std::move(setup));
    ++rangeReadsStarted;
}

bool ActionReadQVD::readRangeRowRun()
{
    char *const *cells = nullptr;
    switch (m_ranges->next(&cells)) {
    case QvdRowDecoder::Next::End:
        return true;
    case QvdRowDecoder::Next::Fault:
        return fail(m_ranges->faultText());
    case QvdRowDecoder::Next::Row:
        break;
    }
    // Copies the pointers, not the cells: rows with the same symbol share one cell.
    std::memcpy(getOutputRowForOutputPin(0)->getAllColForWrite(), cells, m_columns.size() * sizeof(char *));
    ++m_row;
    setRowReadyForOutput(0);
    return false;
}

bool ActionReadQVD::readRowRun()
{
    if (m_row >= m_rows)
        return true;
    const QvdFile &qvd = *m_qvd;
    const qint64 size = qvd.recordSize;
    if (m_row >= m_chunkFirst + m_chunkCount) {
        // A chunk is about 1 MiB: records of 100 bytes come 10485 at a time, and a record larger
        // than that comes alone. With a record size of 0 the whole table is one chunk and nothing
        // is read from the file.
        const qint64 perChunk = size > 0 ? std::max<qint64>(1, (qint64(1) << 20) / size) : m_rows;
        m_chunkFirst = m_row;
        m_chunkCount = std::min(perChunk, m_rows - m_row);
        // Eight bytes more, so that a field at a record's end is read with
        // one 8-byte load.
        m_records.assign(size_t(m_chunkCount * size) + 8, 0);
        QString error;
        if (size > 0 && !qvd.readRecords(m_chunkFirst, m_chunkCount, m_records.data(), &error))
            return fail(error);
    }
    const char *record = m_records.data() + (m_row - m_chunkFirst) * size;
    // Raised before decoding, so that the message below counts records from 1.
    ++m_row;
    char **cells = getOutputRowForOutputPin(0)->getAllColForWrite();
    for (size_t i = 0; i < m_columns.size(); ++i) {
        const Column &c = m_columns[i];
        uint64_t bits = 0;
        if (c.bitWidth > 0) {
            // The field is cut out of one 8-byte load: offset 13 and width 5 load from byte 1,
            // shift right by 5 and mask with 31. This holds only while bitOffset % 8 + bitWidth is
            // at most 64. A field of width 0 keeps bits at 0, so its number is the bias.
            std::memcpy(&bits, record + c.bitOffset / 8, 8);
            bits = (bits >> (c.bitOffset % 8)) & ((uint64_t(1) << c.bitWidth) - 1);
        }
        // With a bias of -2, stored 2 is symbol 0, while stored 0 and 1 become negative and select
        // the extra cell.
        const qint64 index = qint64(bits) + c.bias;
        const qint64 symbols = qint64(c.symbols.size()) - 1;
        // A number equal to the count must fail too: it would otherwise pick the extra cell as if
        // it were a symbol.
        if (index >= symbols)
            return fail(QStringLiteral("record %1: the symbol number %2 of field '%3' is beyond its %4 symbols")
                            .arg(m_row)
                            .arg(index)
                            .arg(qvd.fields[size_t(c.field)].name)
                            .arg(symbols));
        cells[i] = c.symbols[size_t(index < 0 ? symbols : index)];
    }
    setRowReadyForOutput(0);
    return false;
}
