#include "write_csv.h"

#include "host_action_support.h"

#include "tessaril/batch_memory.h"
#include "tessaril/text_cell.h"
#include "tessaril/worker_threads.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtGlobal>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <deque>
#include <new>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t bufferSize = 1 << 20;
// Room for the text of an integer or of a double in either form.
constexpr size_t numberRoom = cells::floatTextRoom;
// A batch's cells stop growing here, whatever its row count: rows of long
// texts would hold too much memory ahead.
constexpr size_t cellBytesPerBatch = 4 << 20;

using ByteBlock = tessaril::GrowingBytes;

bool writeAll(int fd, const char *p, size_t n)
{
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += w;
        n -= size_t(w);
    }
    return true;
}

} // namespace

// How the cells of one schema become field bytes, chosen at its first row.
struct ActionWriteCSV::Columns {
    // Writes the field of a cell and returns its end.
    using Put = char *(*)(char *out, const char *cell, char delim);
    std::vector<Put> put;
    std::vector<uint8_t> numberBytes; // of each column's cells; 0 for texts
    // The room a row takes apart from its texts, and the columns of texts,
    // whose room depends on their length.
    size_t fixedRoom = 0;
    std::vector<int> textColumns;

    // The most bytes the row's line takes.
    size_t room(const char *const *cells) const;
    // Writes the row's line, which has room at out, and returns its end.
    char *putRow(char *out, const char *const *cells, int n, char delim) const;
};

// Rows of one schema: their cells as they were, and once formatted, their
// lines.
struct ActionWriteCSV::Batch {
    std::shared_ptr<const Columns> columns;
    ByteBlock cells; // row after row, each row's cells in column order
    size_t rows = 0;
    size_t room = 0; // the most bytes the rows' lines take
    ByteBlock bytes;
    bool formatted = false; // false when the worker ran out of memory
    bool done = false;      // under the pipeline's lock

    void format(char delim);
    void clear();
};

// Worker threads that format batches, handed on in order and taken back in
// that order once formatted. The threads start with the first batch.
class ActionWriteCSV::Pipeline {
public:
    Pipeline(int threads, char delim);
    ~Pipeline();
    Pipeline(const Pipeline &) = delete;
    Pipeline &operator=(const Pipeline &) = delete;

    Batch &filling() { return *m_filling; }
    bool started() const { return !m_threads.empty(); }
    void handOn();
    // The oldest batch handed on if it is formatted, waiting for it while
    // more than atMost are in flight; null when none is.
    std::unique_ptr<Batch> takeFormatted(size_t atMost);
    void recycle(std::unique_ptr<Batch> b);

private:
    void work();

    const int m_threadCount;
    const char m_delim;
    std::unique_ptr<Batch> m_filling;
    std::mutex m_lock;
    std::condition_variable m_work;
    std::condition_variable m_formatted;
    std::deque<Batch *> m_queue;                   // to format, in order
    std::deque<std::unique_ptr<Batch>> m_inFlight; // handed on, in order
    std::vector<std::unique_ptr<Batch>> m_spare;
    bool m_stop = false;
    std::vector<std::thread> m_threads;
};

ActionWriteCSV::ActionWriteCSV(const XMLNode &node, GlobalParameters *globals) : ActionItem(node, globals)
{
    m_family = 2;
    m_nbInputPins = 1;
    params.fileName = QString::fromUtf8(xmltoa(node.getAttribute("fileName")));
    params.delimiter = QString::fromUtf8(xmltoa(node.getAttribute("delimiter"), ","));
    params.createDir = xmltob(node.getAttribute("createDir"), false);
}

ActionWriteCSV::~ActionWriteCSV()
{
    discard();
}

ActionItem *ActionWriteCSV::createFromXML(const XMLNode &node, GlobalParameters *globals)
{
    return new ActionWriteCSV(node, globals);
}

void ActionWriteCSV::saveParameters(QTextStream &out)
{
    saveAI(out, "writeCSV", 1.0);
    if (m_globals)
        params.fileName = m_globals->contractFile(params.fileName);
    out << " fileName='" << ToXMLStringTool::toXML(params.fileName) << '\'';
    if (params.delimiter != QLatin1String(","))
        out << " delimiter='" << ToXMLStringTool::toXML(params.delimiter) << '\'';
    if (params.createDir)
        out << " createDir='1'";
    out << "/>\n";
}

void ActionWriteCSV::setRunRoutine()
{
    installRunRoutine(&ActionWriteCSV::writeRow);
}

int ActionWriteCSV::threadCount()
{
    // Past eight, the formatters wait on the rows that the link brings.
    return tessaril::workerThreads("TESSARIL_CSV_WRITE_THREADS", 8);
}

int ActionWriteCSV::batchRows()
{
    bool ok = false;
    const int n = qEnvironmentVariableIntValue("TESSARIL_CSV_WRITE_BATCH_ROWS", &ok);
    return ok && n > 0 ? n : 8192;
}

bool ActionWriteCSV::init()
{
    if (params.fileName.isEmpty())
        return tessaril::failAction(this, QStringLiteral("writeCSV: no file name"));
    ActionItem::init();
    discard();
    if (!csvDelimiter(params.delimiter, &m_delim))
        return failOnDelimiter(this, params.delimiter);
    m_headerDone = false;
    m_name = expandFile(params.fileName);
    if (m_globals && m_globals->noOutput())
        return false;
    if (params.createDir && m_name != QLatin1String("-"))
        QDir().mkpath(QFileInfo(m_name).absolutePath());
    if (failed(openOutput()))
        return tessaril::failAction(
            this, QStringLiteral("Cannot open CSV file '%1' for writing: %2").arg(m_name, m_output.error()));
    if (!m_buf || m_capacity != bufferSize) {
        m_buf.reset(new char[bufferSize]);
        m_capacity = bufferSize;
    }
    m_used = 0;
    m_schema = nullptr;
    m_columns.reset();
    m_threadCount = threadCount();
    m_batchRows = batchRows();
    return false;
}

Outcome ActionWriteCSV::openOutput()
{
    if (m_name == QLatin1String("-")) {
        std::fflush(stdout);
        m_fd = STDOUT_FILENO;
        return Outcome::Done;
    }
    if (failed(m_output.open(m_name, ReplacementFile::Targets::FollowLinks)))
        return Outcome::Failed;
    m_fd = m_output.fd();
    return Outcome::Done;
}

void ActionWriteCSV::startFlusher()
{
    if (m_flusher.joinable())
        return;
    if (!m_spare || m_spareCapacity != m_capacity) {
        m_spare.reset(new char[m_capacity]);
        m_spareCapacity = m_capacity;
    }
    m_flushError = 0;
    m_flusher = std::thread(&ActionWriteCSV::flushLoop, this);
}

Outcome ActionWriteCSV::drain()
{
    if (m_used == 0)
        return waitForFlusher();
    startFlusher();
    if (failed(waitForFlusher())) {
        m_used = 0;
        return Outcome::Failed;
    }
    {
        std::lock_guard<std::mutex> lock(m_flushLock);
        m_pending = m_buf.get();
        m_pendingSize = m_used;
    }
    m_flushWake.notify_all();
    std::swap(m_buf, m_spare);
    std::swap(m_capacity, m_spareCapacity);
    m_used = 0;
    return Outcome::Done;
}

Outcome ActionWriteCSV::drainLast()
{
    if (m_flusher.joinable())
        return failed(drain()) ? Outcome::Failed : stopFlusher();
    // A file of one buffer needs no thread.
    const bool ok = writeAll(m_fd, m_buf.get(), m_used);
    if (ok)
        m_output.wrote(m_used);
    m_used = 0;
    return ok ? Outcome::Done : Outcome::Failed;
}

Outcome ActionWriteCSV::waitForFlusher()
{
    std::unique_lock<std::mutex> lock(m_flushLock);
    m_flushWake.wait(lock, [this] { return m_pending == nullptr; });
    if (m_flushError == 0)
        return Outcome::Done;
    errno = m_flushError;
    return Outcome::Failed;
}

Outcome ActionWriteCSV::stopFlusher()
{
    if (!m_flusher.joinable())
        return Outcome::Done;
    {
        std::unique_lock<std::mutex> lock(m_flushLock);
        m_flushWake.wait(lock, [this] { return m_pending == nullptr; });
        m_stopFlusher = true;
    }
    m_flushWake.notify_all();
    m_flusher.join();
    m_stopFlusher = false;
    m_written.reset();
    if (m_flushError == 0)
        return Outcome::Done;
    errno = std::exchange(m_flushError, 0);
    return Outcome::Failed;
}

void ActionWriteCSV::flushLoop()
{
    std::unique_lock<std::mutex> lock(m_flushLock);
    for (;;) {
        m_flushWake.wait(lock, [this] { return m_pending != nullptr || m_stopFlusher; });
        if (m_pending == nullptr)
            return;
        const char *bytes = m_pending;
        const size_t size = m_pendingSize;
        const bool skip = m_flushError != 0; // nothing goes after a failed write
        lock.unlock();
        const bool ok = skip || writeAll(m_fd, bytes, size);
        const int err = errno;
        if (ok && !skip)
            m_output.wrote(size);
        lock.lock();
        if (!ok)
            m_flushError = err;
        m_pending = nullptr;
        m_flushWake.notify_all();
    }
}

void ActionWriteCSV::discard()
{
    m_pipeline.reset();
    (void)stopFlusher();
    m_output.discard();
    m_fd = -1;
    m_used = 0;
}

bool ActionWriteCSV::writeFailed(int err)
{
    return writeFailed(QString::fromLocal8Bit(std::strerror(err)));
}

bool ActionWriteCSV::writeFailed(const QString &why)
{
    return tessaril::failAction(this, QStringLiteral("Cannot write CSV file '%1': %2").arg(m_name, why));
}

bool ActionWriteCSV::close()
{
    ActionItem::close();
    if (m_fd < 0)
        return false;
    const bool failedRun = m_errorFlag || (m_globals && m_globals->runStatus() == GlobalParameters::Failed);
    if (failedRun) {
        discard();
        return false;
    }
    // A file that did not reach the disk whole must not count as written.
    bool drained = false;
    try {
        drained = !(m_pipeline && failed(finishPipeline())) && !failed(drainLast());
    } catch (const std::bad_alloc &) {
        // No memory for the last batches' lines: the run fails, and the
        // threads and the new file go now.
        discard();
        throw;
    }
    const int err = errno;
    m_fd = -1;
    if (!drained) {
        discard();
        writeFailed(err);
    } else if (m_output.isOpen() && failed(m_output.commit())) {
        writeFailed(m_output.error());
    }
    return false;
}

namespace {

// Field bytes that make a text need quotes: the delimiter, a quote, a line break.
bool needsQuotes(const char *b, size_t n, char delim)
{
    for (size_t i = 0; i < n; ++i) {
        const char c = b[i];
        if (c == delim || c == '"' || c == '\n' || c == '\r')
            return true;
    }
    return false;
}

// Puts the n bytes at out between quotes, doubling the quotes inside; the
// room after them is there (see the caller). Returns the end.
char *quoteInPlace(char *out, size_t n)
{
    const size_t quotes = size_t(std::count(out, out + n, '"'));
    char *dst = out + n + quotes + 1;
    char *const end = dst + 1;
    *dst-- = '"';
    for (size_t i = n; i-- > 0;) {
        const char c = out[i];
        *dst-- = c;
        if (c == '"')
            *dst-- = '"';
    }
    *dst = '"';
    return end;
}

// A text cell as a field: nothing when missing, "" when empty, quoted when
// its bytes need it. out has room for 3 units per code unit and 2 more.
char *putText(char *out, const char *cell, char delim)
{
    int n = 0;
    const uint32_t L = cells::readPrefix(cell, &n);
    if (L == 0)
        return out;
    if (L == 1) {
        out[0] = '"';
        out[1] = '"';
        return out + 2;
    }
    // One pass: runs of ASCII are narrowed eight code units at a time,
    // other ASCII and two-byte characters one at a time, each looked at
    // for bytes that need quotes on the way; from the first character of
    // three bytes or more on, the general encoder does the rest and its
    // bytes are scanned after it.
    const char *units = cell + n;
    const size_t count = L - 1;
    const auto d = static_cast<unsigned char>(delim);
    bool special = false;
    size_t i = 0;
    char *o = out;
#if defined(__SSE2__)
    const __m128i nonAscii = _mm_set1_epi16(short(0xFF80));
    const __m128i dv = _mm_set1_epi8(delim);
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i cr = _mm_set1_epi8('\r');
#endif
    while (i < count) {
#if defined(__SSE2__)
        if (count - i >= 8) {
            const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i *>(units + 2 * i));
            if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(w, nonAscii), _mm_setzero_si128())) == 0xFFFF) {
                const __m128i b = _mm_packus_epi16(w, w);
                _mm_storel_epi64(reinterpret_cast<__m128i *>(o), b);
                special |=
                    _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, dv), _mm_cmpeq_epi8(b, quote)),
                                                   _mm_or_si128(_mm_cmpeq_epi8(b, lf), _mm_cmpeq_epi8(b, cr)))) != 0;
                o += 8;
                i += 8;
                continue;
            }
        }
#endif
        const uint32_t u = uint32_t(static_cast<unsigned char>(units[2 * i])) |
                           uint32_t(static_cast<unsigned char>(units[2 * i + 1])) << 8;
        if (u < 0x80) {
            *o++ = char(u);
            special |= u == d || u == '"' || u == '\n' || u == '\r';
        } else if (u < 0x800) {
            const auto b0 = static_cast<unsigned char>(0xC0 | (u >> 6));
            const auto b1 = static_cast<unsigned char>(0x80 | (u & 0x3F));
            o[0] = char(b0);
            o[1] = char(b1);
            o += 2;
            special |= b0 == d || b1 == d;
        } else {
            const size_t rest = cells::utf16ToUtf8(units + 2 * i, count - i, o);
            special = special || needsQuotes(o, rest, delim);
            o += rest;
            break;
        }
        ++i;
    }
    if (!special)
        return o;
    return quoteInPlace(out, size_t(o - out));
}

// The bytes of a text cell, its prefix and its code units; L gets the
// length its prefix holds.
size_t textCellBytes(const char *cell, uint32_t *L)
{
    int n = 0;
    const uint32_t length = cells::readPrefix(cell, &n);
    if (L)
        *L = length;
    return size_t(n) + (length ? size_t(length - 1) * 2 : 0);
}

// The most bytes a text cell's field takes: 3 per code unit and 2 quotes.
size_t textRoom(const char *cell)
{
    int n = 0;
    return size_t(cells::readPrefix(cell, &n)) * 3 + 2;
}

// Integers in unsigned decimal, floats in the shortest text that reads
// back to the same double, as OneRow::col gives them.
char *putInteger(char *out, const char *cell, char)
{
    uint32_t v;
    std::memcpy(&v, cell, 4);
    if (v == cells::missingInteger)
        return out;
    return std::to_chars(out, out + 16, v).ptr;
}

char *putFloat(char *out, const char *cell, char)
{
    uint64_t bits;
    std::memcpy(&bits, cell, 8);
    if (bits == ~uint64_t(0))
        return out;
    double d;
    std::memcpy(&d, cell, 8);
    return cells::floatToText(out, d);
}

QByteArray headerLine(const OneRow &row, char delim)
{
    QByteArray line;
    for (int i = 0; i < row.nCol(); ++i) {
        if (i)
            line += delim;
        if (row.colName(i).isNull())
            continue;
        const QByteArray bytes = row.colName(i).toUtf8();
        if (bytes.isEmpty() || needsQuotes(bytes.constData(), size_t(bytes.size()), delim)) {
            line += '"';
            line += QByteArray(bytes).replace('"', "\"\"");
            line += '"';
        } else {
            line += bytes;
        }
    }
    line += '\n';
    return line;
}

} // namespace

size_t ActionWriteCSV::Columns::room(const char *const *cells) const
{
    size_t r = fixedRoom;
    for (const int i : textColumns)
        r += textRoom(cells[i]);
    return r;
}

char *ActionWriteCSV::Columns::putRow(char *out, const char *const *cells, int n, char delim) const
{
    for (int i = 0; i < n; ++i) {
        out = put[size_t(i)](out, cells[i], delim);
        *out++ = delim;
    }
    if (n > 0)
        out[-1] = '\n';
    else
        *out++ = '\n';
    return out;
}

void ActionWriteCSV::Batch::format(char delim)
{
    const Columns &c = *columns;
    const size_t n = c.put.size();
    std::vector<const char *> row(n);
    bytes.used = 0;
    if (!bytes.reserve(room))
        throw std::bad_alloc();
    const char *cell = cells.data.get();
    char *out = bytes.data.get();
    for (size_t r = 0; r < rows; ++r) {
        for (size_t i = 0; i < n; ++i) {
            row[i] = cell;
            cell += c.numberBytes[i] ? c.numberBytes[i] : textCellBytes(cell, nullptr);
        }
        out = c.putRow(out, row.data(), int(n), delim);
    }
    bytes.used = size_t(out - bytes.data.get());
    formatted = true;
}

void ActionWriteCSV::Batch::clear()
{
    columns.reset();
    cells.used = 0;
    rows = 0;
    room = 0;
    bytes.used = 0;
    formatted = false;
    done = false;
}

ActionWriteCSV::Pipeline::Pipeline(int threads, char delim)
    : m_threadCount(std::max(threads, 1)), m_delim(delim), m_filling(std::make_unique<Batch>())
{
}

ActionWriteCSV::Pipeline::~Pipeline()
{
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_stop = true;
    }
    m_work.notify_all();
    for (std::thread &t : m_threads)
        t.join();
}

void ActionWriteCSV::Pipeline::handOn()
{
    if (m_threads.empty()) {
        for (int i = 0; i < m_threadCount; ++i)
            m_threads.emplace_back([this] { work(); });
    }
    std::unique_ptr<Batch> next;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_queue.push_back(m_filling.get());
        m_inFlight.push_back(std::move(m_filling));
        if (!m_spare.empty()) {
            next = std::move(m_spare.back());
            m_spare.pop_back();
        }
    }
    m_work.notify_one();
    m_filling = next ? std::move(next) : std::make_unique<Batch>();
}

std::unique_ptr<ActionWriteCSV::Batch> ActionWriteCSV::Pipeline::takeFormatted(size_t atMost)
{
    std::unique_lock<std::mutex> hold(m_lock);
    if (m_inFlight.empty())
        return nullptr;
    if (m_inFlight.size() > atMost)
        m_formatted.wait(hold, [this] { return m_inFlight.front()->done; });
    if (!m_inFlight.front()->done)
        return nullptr;
    std::unique_ptr<Batch> b = std::move(m_inFlight.front());
    m_inFlight.pop_front();
    return b;
}

void ActionWriteCSV::Pipeline::recycle(std::unique_ptr<Batch> b)
{
    b->clear();
    std::lock_guard<std::mutex> hold(m_lock);
    m_spare.push_back(std::move(b));
}

void ActionWriteCSV::Pipeline::work()
{
    for (;;) {
        Batch *b = nullptr;
        {
            std::unique_lock<std::mutex> hold(m_lock);
            m_work.wait(hold, [this] { return m_stop || !m_queue.empty(); });
            if (m_stop)
                return;
            b = m_queue.front();
            m_queue.pop_front();
        }
        try {
            b->format(m_delim);
        } catch (const std::bad_alloc &) {
            // The action's thread, whose failures are reported, formats it.
            b->formatted = false;
        }
        {
            std::lock_guard<std::mutex> hold(m_lock);
            b->done = true;
        }
        m_formatted.notify_all();
    }
}

Outcome ActionWriteCSV::reserve(size_t n)
{
    if (m_used + n <= m_capacity)
        return Outcome::Done;
    if (failed(drain()))
        return Outcome::Failed;
    if (n > m_capacity) {
        // A cell larger than the buffer: the buffer grows for it.
        m_buf.reset(new char[n]);
        m_capacity = n;
    }
    return Outcome::Done;
}

void ActionWriteCSV::chooseWriters(const OneRow &row)
{
    m_schema = row.schema().get();
    auto c = std::make_shared<Columns>();
    // A delimiter or the line's end after each field, and one byte more for
    // a row without columns.
    c->fixedRoom = 1;
    int i = 0;
    for (const MetaInfo &m : row.getMetaDataDeep()) {
        c->numberBytes.push_back(m.type == MetaTypeInteger ? 4 : m.type == MetaTypeFloat ? 8 : 0);
        if (m.type == MetaTypeInteger || m.type == MetaTypeFloat) {
            c->put.push_back(m.type == MetaTypeInteger ? &putInteger : &putFloat);
            c->fixedRoom += numberRoom + 1;
        } else {
            c->put.push_back(&putText);
            c->textColumns.push_back(i);
            c->fixedRoom += 1;
        }
        ++i;
    }
    m_columns = std::move(c);
}

Outcome ActionWriteCSV::append(const char *bytes, size_t n)
{
    while (n > 0) {
        if (m_used == m_capacity && failed(drain()))
            return Outcome::Failed;
        const size_t k = std::min(n, m_capacity - m_used);
        std::memcpy(m_buf.get() + m_used, bytes, k);
        m_used += k;
        bytes += k;
        n -= k;
    }
    return Outcome::Done;
}

Outcome ActionWriteCSV::addToBatch(const char *const *cells, int n)
{
    if (!m_pipeline)
        m_pipeline = std::make_unique<Pipeline>(m_threadCount, m_delim);
    // A batch holds the rows of one schema.
    if (m_pipeline->filling().rows > 0 && m_pipeline->filling().columns != m_columns && failed(handOnBatch()))
        return Outcome::Failed;
    Batch &b = m_pipeline->filling();
    if (b.rows == 0)
        b.columns = m_columns;
    const Columns &c = *m_columns;
    // The cells' sizes and the room of the row's line, and whether the
    // cells lie one after the other, as a link hands them on: then one copy
    // takes them all.
    m_cellBytes.resize(size_t(n));
    size_t size = 0;
    size_t room = c.fixedRoom;
    bool adjacent = true;
    for (int i = 0; i < n; ++i) {
        size_t k = c.numberBytes[size_t(i)];
        if (k == 0) {
            uint32_t L = 0;
            k = textCellBytes(cells[i], &L);
            room += size_t(L) * 3 + 2;
        }
        adjacent = adjacent && (i == 0 || cells[i] == cells[i - 1] + m_cellBytes[size_t(i - 1)]);
        m_cellBytes[size_t(i)] = k;
        size += k;
    }
    if (!b.cells.reserve(size))
        throw std::bad_alloc();
    char *to = b.cells.data.get() + b.cells.used;
    if (adjacent && n > 0) {
        std::memcpy(to, cells[0], size);
    } else {
        for (int i = 0; i < n; ++i) {
            std::memcpy(to, cells[i], m_cellBytes[size_t(i)]);
            to += m_cellBytes[size_t(i)];
        }
    }
    b.cells.used += size;
    b.room += room;
    ++b.rows;
    if (b.rows < size_t(m_batchRows) && b.cells.used < cellBytesPerBatch)
        return Outcome::Done;
    return handOnBatch();
}

Outcome ActionWriteCSV::handOnBatch()
{
    m_pipeline->handOn();
    // Two batches a thread keep the threads busy while the first ones are
    // appended.
    return appendFormatted(size_t(2 * m_threadCount - 1));
}

Outcome ActionWriteCSV::appendFormatted(size_t atMost)
{
    while (std::unique_ptr<Batch> b = m_pipeline->takeFormatted(atMost)) {
        if (!b->formatted)
            b->format(m_delim);
        // The bytes of a large batch go to the flusher as they are, once
        // those of the buffer have gone; a small one is copied, rather than
        // written on its own.
        const bool large = b->bytes.used >= bufferSize / 16;
        const Outcome r = large ? drain() : append(b->bytes.data.get(), b->bytes.used);
        if (failed(r) || !large) {
            const int err = errno;
            m_pipeline->recycle(std::move(b));
            if (failed(r)) {
                errno = err;
                return Outcome::Failed;
            }
            continue;
        }
        startFlusher();
        if (failed(waitForFlusher())) {
            const int err = errno;
            m_pipeline->recycle(std::move(b));
            errno = err;
            return Outcome::Failed;
        }
        // The flusher is done with the batch it had.
        if (m_written)
            m_pipeline->recycle(std::move(m_written));
        {
            std::lock_guard<std::mutex> lock(m_flushLock);
            m_pending = b->bytes.data.get();
            m_pendingSize = b->bytes.used;
        }
        m_flushWake.notify_all();
        m_written = std::move(b);
    }
    return Outcome::Done;
}

Outcome ActionWriteCSV::finishPipeline()
{
    Batch &b = m_pipeline->filling();
    if (!m_pipeline->started()) {
        // Fewer rows than a batch: no thread is worth starting.
        if (b.rows == 0)
            return Outcome::Done;
        b.format(m_delim);
        const Outcome r = append(b.bytes.data.get(), b.bytes.used);
        b.clear();
        return r;
    }
    if (b.rows > 0)
        m_pipeline->handOn();
    return appendFormatted(0);
}

Outcome ActionWriteCSV::writeHeaderLine(const OneRow &row)
{
    const QByteArray line = headerLine(row, m_delim);
    if (failed(reserve(size_t(line.size()))))
        return Outcome::Failed;
    std::memcpy(m_buf.get() + m_used, line.constData(), size_t(line.size()));
    m_used += size_t(line.size());
    m_headerDone = true;
    return Outcome::Done;
}

bool ActionWriteCSV::writeRow()
{
    OneRow *in = getNextRowFromInPin(0);
    if (!in) {
        // A table without rows still has its header line.
        const OneRow *columns = getColumnsOfInPin(0);
        if (m_fd >= 0 && !m_headerDone && columns && failed(writeHeaderLine(*columns)))
            return writeFailed(errno);
        if (columns)
            getOutputRowForOutputPin(0)->copyFrom(*columns);
        return true;
    }
    if (m_fd >= 0) {
        if (!m_headerDone && failed(writeHeaderLine(*in)))
            return writeFailed(errno);
        if (in->schema().get() != m_schema)
            chooseWriters(*in);
        const char *const *cells = in->cells();
        if (m_threadCount > 1) {
            if (failed(addToBatch(cells, in->nCol())))
                return writeFailed(errno);
        } else {
            // The most the row can take, so that the cells are written
            // without a check each.
            const Columns &c = *m_columns;
            const size_t room = c.room(cells);
            if (m_used + room > m_capacity && failed(reserve(room)))
                return writeFailed(errno);
            m_used = size_t(c.putRow(m_buf.get() + m_used, cells, in->nCol(), m_delim) - m_buf.get());
        }
    }
    getOutputRowForOutputPin(0)->copyFrom(*in);
    setRowReadyForOutput(0);
    return false;
}
