#include "action_read_qvx.h"

#include "plugin/action_support.h"
#include "plugin/param_xml.h"
#include "plugin/row_cells.h"
#include "qvx_format.h"
#include "streams/input_stream.h"
#include "plugin/editor_factory.h"

#include "tessaril/global_parameters.h"
#include "tessaril/host_helpers.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QSettings>

#include "tessaril/child_processes.h"
#include "tessaril/main_ui.h"

#include <cstring>

namespace {
plugin::IconCache icon;
}

ActionReadQVX::ActionReadQVX(const XMLNode &node, GlobalParameters *globals) : ActionItem(node, globals)
{
    m_family = 1;
    m_nbInputPins = 0;
    m_displayGroup = 0;
    params.fileName = params::text(node, "fileName");
    params.bufferSize = params::integer(node, "bufferSize", 1);
    params.convertorPath = params::text(node, "convertorPath");
    if (params.convertorPath.isEmpty())
        params.convertorPath = QSettings(QStringLiteral("Orvo"), QStringLiteral("Tessaril"))
                                   .value(QStringLiteral("QVD2QVXPath"))
                                   .toString();
    params.convertorOptions = params::integer(node, "convertorOptions", 0);
    params.duals = params::integer(node, "duals", 0);
    params.isoDates = params::boolean(node, "isoDates", false);
}

ActionReadQVX::~ActionReadQVX() = default;

ActionItem *ActionReadQVX::createFromXML(const XMLNode &node, GlobalParameters *globals)
{
    return new ActionReadQVX(node, globals);
}

UpdateClassWidget *ActionReadQVX::createEditor(QWidget *parent)
{
    return plugin::EditorFactory::create(this, parent);
}

QPixmap ActionReadQVX::getIcon(int size)
{
    return renderSVG(size, QStringLiteral(":/TessarilTableau/readQVX.svg"), icon.pixmap);
}

QString ActionReadQVX::getDescription() const
{
    return QStringLiteral("Read a QVX file from Qlik");
}

void ActionReadQVX::showHelp()
{
    openHelp(QStringLiteral("5_2_23_read_qvx"), QString());
}

QStringList ActionReadQVX::getFileTypes() const
{
    static const QStringList types{QStringLiteral("qvx"), QStringLiteral("qvd")};
    return types;
}

QStringList ActionReadQVX::getTags() const
{
    static const QStringList tags{QStringLiteral("Uncommon")};
    return tags;
}

QStringList ActionReadQVX::getKeywords() const
{
    static const QStringList words{QStringLiteral("in"),   QStringLiteral("read"),   QStringLiteral("qvx"),
                                   QStringLiteral("qvd"),  QStringLiteral("qlik"),   QStringLiteral("load"),
                                   QStringLiteral("input"), QStringLiteral("import"), QStringLiteral("file")};
    return words;
}

void ActionReadQVX::saveParameters(QTextStream &out)
{
    saveAI(out, "readQVX", 2.08);
    if (m_globals)
        params.fileName = m_globals->contractFile(params.fileName);
    params::put(out, "fileName", params.fileName);
    params::putIfNot(out, "bufferSize", params.bufferSize, 1);
    params::put(out, "convertorPath", params.convertorPath);
    params::putIfNot(out, "convertorOptions", params.convertorOptions, 0);
    params::putIfNot(out, "duals", params.duals, 0);
    params::putFlag(out, "isoDates", params.isoDates, false);
    out << "/>\n";
}

void ActionReadQVX::setRunRoutine()
{
    installRunRoutine(&ActionReadQVX::setUp);
}

bool ActionReadQVX::init()
{
    return plugin::guardEntry(this, [this] { return initRun(); });
}

bool ActionReadQVX::close()
{
    return plugin::guardEntry(this, [this] { return closeRun(); });
}

bool ActionReadQVX::setUp()
{
    return plugin::guardEntry(this, [this] { return endOfData(setUpRun()); });
}

bool ActionReadQVX::readRecord()
{
    return plugin::guardEntry(this, [this] { return endOfData(readRecordRun()); });
}

bool ActionReadQVX::endOfData(bool finished)
{
    // The table may end (its end byte) before the stream does; the checks
    // that an archive makes at its end must pass before the writers below
    // take the last row as the end of a good table.
    if (!finished || m_errorFlag || !m_stream || !m_stream->isOpen())
        return finished;
    if (m_globals && m_globals->runStatus() == GlobalParameters::Failed)
        return true;
    if (!m_stream->finish())
        failRead();
    return true;
}

bool ActionReadQVX::initRun()
{
    if (m_globals && m_globals->noOutput())
        return false;
    if (params.fileName.isEmpty())
        return plugin::failAction(this, QStringLiteral("No filename?"));
    if (params.duals < 0 || params.duals > 3)
        return plugin::failAction(this, QStringLiteral("readQVX: duals='%1' is not one of 0 (number and text), 1 (the "
                                                       "text), 2 (the number) and 3 (by the field's format)")
                                            .arg(params.duals));
    ActionItem::init();
    installRunRoutine(&ActionReadQVX::setUp);
    m_buffer.clear();
    m_record = 0;
    m_eof = false;
    return false;
}

bool ActionReadQVX::closeRun()
{
    ActionItem::close();
    m_arena.deepReset(0);
    m_decoders.clear();
    m_columns.clear();
    // A run that ended before setUpRun() opened the file has no stream.
    if (m_stream)
        m_stream->close();
    m_stream.reset();
    // Swapping with an empty vector releases the memory, which clear() would keep. The cursor
    // still holds pointers into the old storage, so it must not be used until setUpRun() sets it
    // again.
    std::vector<char>().swap(m_buffer);
    return false;
}

// Replaces the last letter only: "sales.qvd" becomes "sales.qvx" and "SALES.QVD" becomes
// "SALES.QVx".
QString ActionReadQVX::qvxNameFor(const QString &expanded)
{
    // Only a .qvd name changes: the names of archives and of other files are
    // read as they are.
    if (expanded.endsWith(QLatin1String(".qvd"), Qt::CaseInsensitive))
        return expanded.left(expanded.size() - 1) + QLatin1Char('x');
    return expanded;
}

bool ActionReadQVX::convert(const QString &qvxName)
{
    const QString qvdName = qvxName.left(qvxName.size() - 1) + QLatin1Char('d');
    plugin::logInfo(QStringLiteral("Running qvd2qvx to convert '%1'").arg(qvdName));
    QString program = params.convertorPath;
    if (program.isEmpty())
        program = QCoreApplication::applicationDirPath() + QStringLiteral("/qvd2qvx");
    ChildProcesses *registry = MainUI::instance()->getJobHandle();
    ChildProcesses &jobs = registry ? *registry : ChildProcesses::instance();
    QString why;
    const qint64 pid = jobs.start(program, {qvdName}, &why);
    if (pid < 0) {
        plugin::warnAction(this, QStringLiteral("could not run qvd2qvx: Check your path"));
        plugin::logInfo(QStringLiteral("'%1': %2").arg(program, why));
        return false;
    }
    int code = -1;
    // Short steps: a stopped run ends the converter at once.
    while (!jobs.waitFor(pid, 100, &code)) {
        if (m_globals && m_globals->runStatus() != GlobalParameters::Running) {
            jobs.kill(pid);
            return false;
        }
    }
    // A converter that failed may leave an older QVX file behind: reading
    // it would pass stale data off as the converted table.
    if (code != 0) {
        plugin::failAction(this, QStringLiteral("qvd2qvx could not convert '%1' (exit code %2)").arg(qvdName).arg(code));
        return false;
    }
    return true;
}

bool ActionReadQVX::failRead()
{
    return plugin::failAction(this, QStringLiteral("Cannot read file '%1': %2").arg(m_name, m_stream->errorString()));
}

// Collects chunks up to the first 0 byte. The length returned counts that byte, so it is also
// where the data part starts: a 0 at index 1500 gives a header of 1500 bytes and a length of 1501.
// Bytes read beyond it are dropped, and setUpRun() seeks back to them.
bool ActionReadQVX::readHeader(QByteArray *header, qint64 *headerLength)
{
    constexpr qint64 chunk = 204800;
    // A file without a 0 byte in its first 64 MiB is no QVX file.
    constexpr qint64 limit = 64 << 20;
    QByteArray bytes;
    for (;;) {
        const qint64 start = bytes.size();
        // Tested before each read, so the last chunk may pass the limit: with full chunks, 327 of
        // them (66969600 bytes) are still below 67108864, and the search gives up after the 328th.
        if (start >= limit) {
            plugin::failAction(this, QStringLiteral("Cannot open file '%1': no file header found (2)").arg(params.fileName));
            return false;
        }
        bytes.resize(start + chunk);
        const int64_t n = m_stream->read(bytes.data() + start, chunk);
        if (n < 0) {
            failRead();
            return false;
        }
        // A short read is trimmed, so the next chunk is joined on without a gap. Only the new
        // bytes are searched, since the earlier ones are known to hold no 0.
        bytes.resize(start + n);
        const char *zero = static_cast<const char *>(std::memchr(bytes.constData() + start, 0, size_t(n)));
        if (zero) {
            *headerLength = qint64(zero - bytes.constData()) + 1;
            *header = bytes.left(*headerLength - 1);
            return true;
        }
        if (n == 0) {
            plugin::failAction(this, QStringLiteral("Cannot open file '%1': no file header found (1)").arg(params.fileName));
            return false;
        }
    }
}

// `from` must lie between the buffer's start and m_cursor.end. With a buffer of 1048576 full bytes
// and `from` at 1048000, 576 bytes move to the front, the offset grows by 1048000 and up to
// 1048000 new bytes follow.
bool ActionReadQVX::refill(const char *from)
{
    // What is left from `from` on moves to the front; the buffer's offset in
    // the data part follows it.
    const size_t keep = size_t(m_cursor.end - from);
    m_bufferOffset += qint64(from - m_buffer.data());
    // The two ranges can overlap, which memmove() allows and memcpy() does not.
    if (keep && from != m_buffer.data())
        std::memmove(m_buffer.data(), from, keep);
    const size_t want = m_buffer.size();
    const int64_t n = m_stream->read(m_buffer.data() + keep, int64_t(want - keep));
    if (n < 0) {
        failRead();
        return false;
    }
    const size_t have = keep + size_t(n);
    // A buffer that is not filled counts as the end of the data. A file that ends exactly at the
    // buffer's end leaves this false, and the next refill, which gets no byte, sets it.
    m_eof = have < want;
    m_cursor.pos = m_buffer.data();
    m_cursor.end = m_buffer.data() + have;
    return true;
}

bool ActionReadQVX::failTruncated()
{
    // Every writer ends the data with 0x1C: a file that stops before it has
    // lost its last records.
    return plugin::failAction(this, QStringLiteral("Cannot open file '%1': Structure Error: the data ends after row %2 "
                                                   "without its end byte; the file is truncated.")
                                        .arg(params.fileName)
                                        .arg(m_record));
}

bool ActionReadQVX::setUpRun()
{
    const QString expanded = expandFile(params.fileName);
    m_name = qvxNameFor(expanded);

    const bool isQvx = m_name.endsWith(QLatin1String(".qvx"), Qt::CaseInsensitive);
    const bool wanted = params.convertorOptions == 2 ? m_name.size() > 1
                        : params.convertorOptions == 1 ? !QFileInfo::exists(m_name)
                                                       : false;
    if (isQvx && wanted && !convert(m_name))
        return true;

    m_stream = std::make_unique<InputStream>(m_name.toLocal8Bit());
    if (!m_stream->isOpen()) {
        plugin::failAction(this, QStringLiteral("Cannot open file '%1'.").arg(m_name));
        if (!m_stream->errorString().isEmpty())
            plugin::logInfo(m_stream->errorString()); // the reason, on the line after
        return true;
    }

    QByteArray headerText;
    qint64 headerLength = 0;
    if (!readHeader(&headerText, &headerLength))
        return true;
    QvxTableHeader header;
    QString error;
    QString reason;
    if (!parseQvxHeader(headerText, params.fileName, &header, &error, &reason)) {
        plugin::failAction(this, error);
        plugin::logInfo(reason); // the reason, on the line after
        return true;
    }
    m_separators = header.usesSeparatorByte;

    const int n = int(header.fields.size());
    OneRow *row = getOutputRowForOutputPin(0);
    row->setNumberOfColumns(n);
    m_decoders.assign(size_t(n), nullptr);
    m_columns.assign(size_t(n), QvxColumnState());
    std::vector<QvxFieldDecoder> unflagged; // duals without a null byte, when any column has them
    QvxReadOptions options;
    options.duals = params.duals == 3 ? QvxDualMode::Text : QvxDualMode(params.duals);
    options.dualsByFormat = params.duals == 3;
    options.isoDates = params.isoDates;
    for (int i = 0; i < n; ++i) {
        const QvxFieldHeader &f = header.fields[size_t(i)];
        QvxDecoderChoice choice;
        if (!chooseQvxDecoder(f, params.fileName, &choice, &error, options))
            return plugin::failAction(this, error);
        if (!choice.warning.isEmpty())
            plugin::warnAction(this, choice.warning);
        row->setColName(i, f.name);
        row->setMetaType(i, MetaInfo(choice.metaType, -1));
        m_decoders[size_t(i)] = choice.decoder;
        m_columns[size_t(i)] = choice.state;
        if (choice.unflagged) {
            if (unflagged.empty())
                unflagged.assign(size_t(n), nullptr);
            unflagged[size_t(i)] = choice.unflagged;
        }
    }
    m_cursor.arena = &m_arena;
    m_cursor.columns = m_columns.data();
    m_cursor.action = this;
    m_cursor.fileName = params.fileName;

    if (n == 0)
        return true; // no field: no row
    // Some writers put a token BlockSize into files whose records are not
    // blocked at all: the buffer never gets smaller than asked for.
    m_blockSize = header.blockSize > 0 ? header.blockSize : 0;
    const qint64 size = std::max(m_blockSize, qint64(params.bufferSize) * 1048576);
    if (size <= 0 || size > maxBuffer)
        return plugin::failAction(this, QStringLiteral("Cannot open file '%1': unusable buffer size of %2 bytes")
                                            .arg(params.fileName)
                                            .arg(size));
    m_buffer.assign(size_t(size), 0);
    if (!m_stream->seek(headerLength))
        return plugin::failAction(this, QStringLiteral("Cannot read file '%1': cannot go back to the start of its data (%2)")
                                            .arg(m_name, m_stream->errorString()));
    m_bufferOffset = 0;
    m_cursor.pos = m_cursor.end = m_buffer.data();
    if (!refill(m_cursor.end))
        return true;
    if (!unflagged.empty())
        chooseDualLayout(unflagged);
    installRunRoutine(&ActionReadQVX::readRecord);
    return readRecordRun();
}

void ActionReadQVX::chooseDualLayout(std::vector<QvxFieldDecoder> unflagged)
{
    // Duals behind a null flag are written in two ways: a null byte, then
    // the dual's own flag, or (one family of writers) the dual's flag alone,
    // its 0 standing for null. The first records tell which: the layout
    // that reads them without a wrong field is the file's; when both do,
    // the one with the null byte, as the format describes it.
    std::vector<QvxColumnState> bareColumns = m_columns;
    for (size_t i = 0; i < unflagged.size(); ++i) {
        if (!unflagged[i])
            unflagged[i] = m_decoders[i];
        if (bareColumns[i].numberUnflagged)
            bareColumns[i].number = bareColumns[i].numberUnflagged;
    }
    const QvxProbe flagged = probeQvxRecords(m_decoders, m_columns.data(), m_cursor.pos, m_cursor.end, m_separators, m_eof);
    if (!flagged.wrong)
        return;
    const QvxProbe bare = probeQvxRecords(unflagged, bareColumns.data(), m_cursor.pos, m_cursor.end, m_separators, m_eof);
    if (bare.wrong && bare.records <= flagged.records)
        return; // neither reads: the usual layout reports the fault
    m_decoders = std::move(unflagged);
    m_columns = std::move(bareColumns);
    m_cursor.columns = m_columns.data();
    plugin::logInfo(QStringLiteral("Reading '%1': its writer puts no null byte before a dual's flag")
                        .arg(params.fileName));
}

// Decides by the next byte: 0x1E starts a record, 0x1C ends the data, 0 is padding, and any other
// value fails the run. The caller ends the run on false in each case; a failure has already been
// reported by then.
bool ActionReadQVX::nextRecordStart()
{
    QvxRecordCursor &c = m_cursor;
    for (;;) {
        if (c.pos == c.end) {
            if (m_eof)
                return !failTruncated();
            if (!refill(c.end))
                return false;
            continue;
        }
        const unsigned char b = static_cast<unsigned char>(*c.pos);
        if (b == 0x1E) {
            ++c.pos;
            return true;
        }
        // The end byte is not consumed, so a further call would stop at it again.
        if (b == 0x1C)
            return false;
        if (b != 0)
            return !plugin::failAction(this, QStringLiteral("Cannot open file '%1': Structure Error: No record "
                                                            "separator byte on row %2.")
                                                 .arg(params.fileName)
                                                 .arg(m_record));
        if (m_blockSize > 0) {
            // Padding up to the end of the block: the next block starts a
            // record.
            const qint64 at = dataOffset(c.pos);
            // With blocks of 1000 bytes and a 0 at offset 2350, the next block starts at 3000 and
            // 650 bytes are skipped.
            qint64 skip = (at / m_blockSize + 1) * m_blockSize - at;
            // The padding can reach past the bytes in the buffer: what is there is counted off and
            // the rest is skipped after a refill.
            while (skip > c.end - c.pos) {
                skip -= c.end - c.pos;
                if (m_eof)
                    return !failTruncated();
                if (!refill(c.end))
                    return false;
            }
            c.pos += skip;
        } else {
            // Without blocks, a 0 drops the rest of the buffer.
            if (m_eof)
                return !failTruncated();
            if (!refill(c.end))
                return false;
        }
    }
}

bool ActionReadQVX::readRecordRun()
{
    QvxRecordCursor &c = m_cursor;
    if (m_separators) {
        if (!nextRecordStart())
            return true;
    } else if (c.pos == c.end) {
        // Without separators, the data may end between two records. The last test catches data
        // that ended exactly at the buffer's end, where m_eof was not set yet.
        if (m_eof || !refill(c.end) || c.pos == c.end)
            return true;
    }
    // Kept as offsets and not as pointers, because a refill within the record moves its bytes. The
    // record's start includes its 0x1E.
    const qint64 fieldsStart = dataOffset(c.pos);
    const qint64 recordStart = m_separators ? fieldsStart - 1 : fieldsStart;
    ++m_record;
    c.record = m_record;

    // The decoders reach this arena through the cursor, so what they keep in it for one record
    // must not be used after the next one begins.
    m_arena.reset();
    char **cells = getOutputRowForOutputPin(0)->getAllColForWrite();
    const int n = int(m_decoders.size());
    for (int i = 0; i < n; ++i) {
        int r = m_decoders[size_t(i)](c, i, &cells[i]);
        // A result of 1 asks for more bytes and 2 ends the run. Before returning 1, a decoder must
        // leave c.pos where it can start again, since the bytes before it are dropped and it is
        // called anew for the same cell.
        while (r == 1) {
            if (m_eof)
                return plugin::failAction(this, QStringLiteral("Cannot open file '%1': Structure Error: Column on row "
                                                               "%2 is truncated.")
                                                    .arg(params.fileName)
                                                    .arg(m_record));
            // When the unread bytes already fill the whole buffer, a refill could add nothing and
            // this loop would not end, so the buffer has to grow first.
            if (c.pos == m_buffer.data() && c.end == m_buffer.data() + m_buffer.size() && !growBuffer())
                return true;
            // The field runs past the buffer: move what is left of it to the
            // front and read on.
            if (!refill(c.pos))
                return true;
            r = m_decoders[size_t(i)](c, i, &cells[i]);
        }
        if (r == 2)
            return true;
    }
    // The block test below uses the record's last byte, recordEnd - 1. With blocks of 1000, a
    // record from 900 up to 1000 stays in block 0, while one up to 1100 touches block 1 and turns
    // blocks off.
    const qint64 recordEnd = dataOffset(c.pos);
    // Without separator bytes, a record that takes no byte would repeat
    // for ever: such a table has no rows.
    if (!m_separators && recordEnd == fieldsStart)
        return true;
    // A record never crosses a block boundary: one that does shows a block
    // size that is no real one, and the rest is read without blocks.
    if (m_blockSize > 0 && recordStart / m_blockSize != (recordEnd - 1) / m_blockSize)
        m_blockSize = 0;
    setRowReadyForOutput(0);
    return false;
}

bool ActionReadQVX::growBuffer()
{
    // A record that fills the whole buffer: a writer may make records as
    // large as its own buffer, which can be larger than ours.
    const size_t size = m_buffer.size();
    if (qint64(size) >= maxBuffer)
        return !plugin::failAction(this, QStringLiteral("Cannot open file '%1': Structure Error: Cell on row %2 is too "
                                                        "large to fit in buffer.")
                                             .arg(params.fileName)
                                             .arg(m_record));
    // Doubles up to the limit, so 1 MiB becomes 2 MiB and then 4 MiB.
    const size_t grown = size_t(std::min<qint64>(qint64(size) * 2, maxBuffer));
    // resize() may move the storage, so the cursor is saved as indexes and rebuilt afterwards. The
    // bytes keep their places, which is why m_bufferOffset does not change.
    const size_t pos = size_t(m_cursor.pos - m_buffer.data());
    const size_t end = size_t(m_cursor.end - m_buffer.data());
    try {
        m_buffer.resize(grown);
    } catch (const std::bad_alloc &) {
        return !plugin::failAction(this, QStringLiteral("Cannot open file '%1': Structure Error: Cell on row %2 is too "
                                                        "large to fit in buffer.")
                                             .arg(params.fileName)
                                             .arg(m_record));
    }
    m_cursor.pos = m_buffer.data() + pos;
    m_cursor.end = m_buffer.data() + end;
    return true;
}
