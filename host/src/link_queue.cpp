#include "link_queue.h"

#include "tessaril/batch_memory.h"
#include "tessaril/global_parameters.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

enum CellKind : uint8_t { KindInteger, KindFloat, KindText };

// Short, so that a stop asked from a signal handler (which cannot notify)
// is seen soon by every waiting side.
constexpr std::chrono::milliseconds waitStep(100);

// A side that finds nothing to do spins this long before it sleeps: the
// next batch is usually only microseconds away, and a sleep and its wake-up
// cost both sides more than that.
constexpr std::chrono::microseconds spinTime(50);

inline void cpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
}

// A text cell's size as a batch keeps it: one byte, for texts of up to 126
// units; sizeInCell for larger ones, whose size their prefix tells.
constexpr uint8_t sizeInCell = 255;

// A batch's text sizes (or cell pointers) go past the producer's cache, a
// line at a time: the consumer reads them, and a line that the consumer's
// cache holds would have to be taken back from it when the producer writes
// the batch again, which stalls every row. Whole lines, since a line
// written in part goes out in pieces.
inline void putSizes(LinkQueue::SizeLine *at, const LinkQueue::SizeLine &line)
{
    tessaril::streamCacheLine(at->bytes, line.bytes);
}

// Spins until ready() holds or the spin time is over; true when it holds.
template <class Ready> bool spinUntil(Ready ready)
{
    const auto until = std::chrono::steady_clock::now() + spinTime;
    for (;;) {
        for (int i = 0; i < 32; ++i) {
            if (ready())
                return true;
            cpuRelax();
        }
        if (std::chrono::steady_clock::now() >= until)
            return ready();
    }
}

} // namespace

// On cache lines of its own: the producer writes the batch it fills at
// every row while the consumer reads another one at every row.
struct alignas(64) LinkQueue::Batch {
    std::shared_ptr<RowSchema> schema;
    // Per column, a number's size, or 0 for a text. Numbers have sizes of
    // their own; the size of each text cell, a byte for each of nText a row,
    // row after row, is all that the consumer needs besides to find a row's
    // cells. These lines travel from the producer's cache to the
    // consumer's and back at every batch: a byte a text keeps them few.
    std::vector<uint8_t> steps;
    size_t nText = 0;
    std::vector<SizeLine> sizes;
    // Null for a batch without texts, which reads and writes no size.
    uint8_t *sizeBytes() { return reinterpret_cast<uint8_t *>(sizes.data()); }
    const uint8_t *sizeBytes() const { return reinterpret_cast<const uint8_t *>(sizes.data()); }
    size_t rows = 0;
    size_t first = 0;     // rows before it were read while it was being filled
    size_t firstByte = 0; // and the offset of the first row not read
    std::unique_ptr<char[]> bytes;
    size_t capacity = 0;
    size_t used = 0;
    // A batch of cell pointers: each row's, one after the other, on lines
    // that go past the producer's cache as the sizes do, and what keeps
    // them valid, a reference for each change of owner. The bytes of rows
    // without an owner are copied into bytes.
    bool pointers = false;
    std::vector<SizeLine> cellLines;
    uint8_t *cellBytes() { return reinterpret_cast<uint8_t *>(cellLines.data()); }
    const uint8_t *cellBytes() const { return reinterpret_cast<const uint8_t *>(cellLines.data()); }
    std::vector<std::shared_ptr<const void>> owners;
    // Where each run of rows of one owner (an index into owners), or of
    // copied rows (noOwner), starts: the consumer's row names its owner.
    struct Run {
        size_t from;
        size_t owner;
    };
    static constexpr size_t noOwner = ~size_t(0);
    std::vector<Run> runs;

    void clear()
    {
        owners.clear();
        runs.clear();
        pointers = false;
        schema.reset();
        rows = 0;
        first = 0;
        firstByte = 0;
        used = 0;
    }
};

LinkQueue::LinkQueue(const std::atomic<const LinkQueue *> *consumerWaitsOn, const GlobalParameters *globals)
    : m_consumerWaitsOn(consumerWaitsOn), m_globals(globals)
{
}

LinkQueue::~LinkQueue() = default;

void LinkQueue::reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_free.clear();
    for (auto &b : m_pool) {
        b->clear();
        m_free.push_back(b.get());
    }
    m_head = 0;
    m_count = 0;
    m_ended = false;
    m_closed.store(false);
    m_wakes = 0;
    m_producerWaits = m_consumerWaits = false;
    m_declared.reset();
    m_filling = nullptr;
    m_carriedRow = false;
    m_dropping = false;
    m_kindsOf.reset();
    m_reading = nullptr;
    m_next = 0;
    m_nextByte = 0;
    m_run = RunCursor();
    m_filled = 0;
    m_filledByte = 0;
    m_filledRun = RunCursor();
}

void LinkQueue::setSameThread(bool same)
{
    m_sameThread = same;
}

bool LinkQueue::mayGrow() const
{
    // On one thread the producer runs only when a consumer asks: it must
    // never wait for one.
    if (m_sameThread)
        return true;
    const LinkQueue *waitsOn = m_consumerWaitsOn ? m_consumerWaitsOn->load(std::memory_order_acquire) : nullptr;
    return waitsOn && waitsOn != this;
}

bool LinkQueue::stopping() const
{
    return m_globals && m_globals->runStatus() == GlobalParameters::Failed;
}

LinkQueue::Batch *LinkQueue::takeFree()
{
    if (m_free.empty()) {
        m_pool.push_back(std::make_unique<Batch>());
        return m_pool.back().get();
    }
    Batch *b = m_free.back();
    m_free.pop_back();
    return b;
}

void LinkQueue::startBatch(const OneRow &row)
{
    Batch *b = m_filling;
    b->schema = row.schema();
    b->steps.resize(m_kinds.size());
    for (size_t i = 0; i < m_kinds.size(); ++i)
        b->steps[i] = m_kinds[i] == KindInteger ? 4 : m_kinds[i] == KindFloat ? 8 : 0;
    b->nText = size_t(std::count(m_kinds.begin(), m_kinds.end(), uint8_t(KindText)));
    b->pointers = row.cellOwner() != nullptr;
    if (b->pointers) {
        // As many rows as fit in batchBytes of pointers, one row at least.
        const size_t rowBytes = m_kinds.size() * sizeof(char *);
        const size_t lines = (std::min(batchRows * rowBytes, std::max(batchBytes, rowBytes)) + 63) / 64;
        if (b->cellLines.size() < lines)
            b->cellLines.resize(lines);
        if (m_copied.size() < m_kinds.size())
            m_copied.resize(m_kinds.size());
        return;
    }
    const size_t lines = (batchRows * b->nText + 63) / 64;
    if (b->sizes.size() < lines)
        b->sizes.resize(lines);
}

namespace {

// The byte size of a text cell: its length prefix (one byte for texts of
// up to 126 units, the common case, inline) and two bytes a unit.
inline size_t textCellSize(const char *cell)
{
    const auto b = static_cast<unsigned char>(*cell);
    if (b >= 128)
        return b > 128 ? 1 + size_t(b - 129) * 2 : 1;
    return hostCellSize(MetaTypeText, cell);
}

// Copies a text cell of size bytes with loads and stores of fixed sizes,
// which overlap rather than go past either end: most texts are short, and
// a call to memcpy for each would cost more than the copy.
inline void copyText(char *dst, const char *src, size_t size)
{
    if (size <= 16) {
        if (size >= 8) {
            std::memcpy(dst, src, 8);
            std::memcpy(dst + size - 8, src + size - 8, 8);
        } else if (size >= 4) {
            std::memcpy(dst, src, 4);
            std::memcpy(dst + size - 4, src + size - 4, 4);
        } else {
            for (size_t i = 0; i < size; ++i)
                dst[i] = src[i];
        }
    } else if (size <= 32) {
        std::memcpy(dst, src, 16);
        std::memcpy(dst + size - 16, src + size - 16, 16);
    } else if (size <= 64) {
        std::memcpy(dst, src, 32);
        std::memcpy(dst + size - 32, src + size - 32, 32);
    } else {
        std::memcpy(dst, src, size);
    }
}

// Where the producer keeps a batch's text sizes when the consumer is on the
// same thread: each byte as it comes.
struct PlainSizes {
    uint8_t *at;
    void put(uint8_t size) { *at++ = size; }
};

// On threads of their own: into a line of the producer's, which goes to
// the batch once full.
struct StreamedSizes {
    LinkQueue::SizeLine *lines;
    size_t at;
    LinkQueue::SizeLine &line;
    void put(uint8_t size)
    {
        line.bytes[at & 63] = size;
        if ((at & 63) == 63)
            putSizes(lines + at / 64, line);
        ++at;
    }
};

// Copies one row's cells to dst, which has room up to end, and the sizes
// of its texts to sizes; returns the end of the copy, or null when the row
// does not fit.
template <class Sizes>
inline char *copyCells(char *dst, const char *end, Sizes &sizes, const char *const *src, const uint8_t *kinds, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        switch (kinds[i]) {
        case KindInteger:
            if (end - dst < 4)
                return nullptr;
            std::memcpy(dst, src[i], 4);
            dst += 4;
            break;
        case KindFloat:
            if (end - dst < 8)
                return nullptr;
            std::memcpy(dst, src[i], 8);
            dst += 8;
            break;
        default: {
            const size_t size = textCellSize(src[i]);
            if (size_t(end - dst) < size)
                return nullptr;
            sizes.put(size < sizeInCell ? uint8_t(size) : sizeInCell);
            copyText(dst, src[i], size);
            dst += size;
        }
        }
    }
    return dst;
}

// The byte size of a row whose cells have the given kinds.
inline size_t rowSize(const char *const *src, const uint8_t *kinds, size_t n)
{
    size_t total = 0;
    for (size_t i = 0; i < n; ++i)
        total += kinds[i] == KindInteger ? 4 : kinds[i] == KindFloat ? 8 : textCellSize(src[i]);
    return total;
}

} // namespace

[[gnu::always_inline]] inline char *LinkQueue::copy(Batch *b, const char *const *src, const uint8_t *kinds, size_t n)
{
    char *const base = b->bytes.get();
    const size_t at = b->rows * b->nText;
    // On one thread the sizes are read at once, from this cache.
    if (m_sameThread) {
        PlainSizes sizes{b->sizeBytes() + at};
        return copyCells(base + b->used, base + b->capacity, sizes, src, kinds, n);
    }
    // The sizes of a row that does not fit are written over by the next
    // rows, before their line goes to the batch again.
    StreamedSizes sizes{b->sizes.data(), at, m_sizeLine};
    char *end = copyCells(base + b->used, base + b->capacity, sizes, src, kinds, n);
    // Such a row may have sent its first line to the batch and begun the
    // next one in m_sizeLine: the batch's last line is what its hand-over
    // writes again, so m_sizeLine takes that line back.
    if (!end && sizes.at / 64 != at / 64)
        m_sizeLine = b->sizes[at / 64];
    return end;
}

namespace {

// The same owner: one reference to it in a batch keeps its cells valid.
inline bool sameOwner(const std::shared_ptr<const void> &a, const std::shared_ptr<const void> &b)
{
    return !a.owner_before(b) && !b.owner_before(a);
}

} // namespace

// Out of line, as pointersInto: the copy path around it stays as compact.
[[gnu::noinline]] bool LinkQueue::pointTo(Batch *b, const OneRow &row, size_t n)
{
    const char *const *cells = row.cells();
    size_t at = b->rows * n * sizeof(char *);
    size_t left = n * sizeof(char *);
    if (at + left > b->cellLines.size() * 64)
        return false;
    size_t ownerIndex = Batch::noOwner;
    if (const std::shared_ptr<const void> &owner = row.cellOwner()) {
        if (b->owners.empty() || !sameOwner(b->owners.back(), owner)) {
            // What the batches in flight hold is a few owners each, however
            // few of their rows an owner's memory holds.
            if (b->owners.size() == batchOwners)
                return false;
            b->owners.push_back(owner);
        }
        ownerIndex = b->owners.size() - 1;
    } else {
        // A row without an owner is copied into the batch's bytes; a large
        // one starts a batch of its own, of copied rows.
        const uint8_t *kinds = m_kinds.data();
        const size_t total = rowSize(cells, kinds, n);
        if (b->capacity - b->used < total) {
            if (b->used || total > batchBytes)
                return false;
            b->bytes = std::make_unique<char[]>(batchBytes);
            b->capacity = batchBytes;
        }
        char *to = b->bytes.get() + b->used;
        for (size_t i = 0; i < n; ++i) {
            const size_t size = kinds[i] == KindInteger ? 4 : kinds[i] == KindFloat ? 8 : textCellSize(cells[i]);
            copyText(to, cells[i], size);
            m_copied[i] = to;
            to += size;
        }
        b->used = size_t(to - b->bytes.get());
        cells = m_copied.data();
    }
    if (b->runs.empty() || b->runs.back().owner != ownerIndex) {
        b->runs.push_back({b->rows, ownerIndex});
        // On one thread the consumer may be reading this batch already.
        if (m_filledRun.end > b->rows)
            m_filledRun.end = b->rows;
    }
    auto *src = reinterpret_cast<const uint8_t *>(cells);
    ++b->rows;
    if (m_sameThread) {
        if (left)
            std::memcpy(b->cellBytes() + at, src, left);
        return true;
    }
    while (left) {
        const size_t in = at & 63;
        const size_t take = std::min(64 - in, left);
        std::memcpy(m_sizeLine.bytes + in, src, take);
        src += take;
        left -= take;
        at += take;
        if (in + take == 64)
            putSizes(b->cellLines.data() + at / 64 - 1, m_sizeLine);
    }
    return true;
}

void LinkQueue::push(const OneRow &row)
{
    // Seen at the last hand-over: the flag itself sits on the consumer's
    // side of the queue, and reading it at every row would cost a cache miss.
    if (m_dropping)
        return;
    m_carriedRow = true;
    const size_t n = size_t(row.nCol());
    if (m_kindsOf.get() != row.schema().get()) {
        // A batch holds the rows of one schema.
        flush();
        const auto &metas = row.getMetaDataDeep();
        m_kinds.assign(n, KindText);
        for (size_t i = 0; i < n && i < metas.size(); ++i)
            m_kinds[i] = metas[i].type == MetaTypeInteger ? KindInteger
                         : metas[i].type == MetaTypeFloat ? KindFloat
                                                          : KindText;
        m_kindsOf = row.schema();
    }
    const char *const *src = row.cells();
    const uint8_t *kinds = m_kinds.data();
    Batch *b = m_filling;
    if (!b) {
        std::lock_guard<std::mutex> lock(m_mutex);
        b = m_filling = takeFree();
    }
    if (b->rows == batchRows) {
        handOver();
        b = m_filling;
        if (m_dropping)
            return;
    }
    if (b->rows) {
        if (b->pointers) {
            if (pointTo(b, row, n))
                return;
        } else if (char *end = copy(b, src, kinds, n)) {
            b->used = size_t(end - b->bytes.get());
            ++b->rows;
            return;
        }
        // The row goes into the next batch.
        handOver();
        b = m_filling;
        if (m_dropping)
            return;
    }
    startBatch(row);
    if (b->pointers) {
        pointTo(b, row, n);
        return;
    }
    const size_t total = rowSize(src, kinds, n);
    if (b->capacity < total) {
        b->capacity = std::max(total, batchBytes);
        b->bytes = std::make_unique<char[]>(b->capacity);
    }
    char *end = copy(b, src, kinds, n);
    b->used = size_t(end - b->bytes.get());
    b->rows = 1;
}

void LinkQueue::handOver()
{
    Batch *b = m_filling;
    if (!m_sameThread) {
        // The last line, in part, of the sizes or of the cell pointers.
        const size_t written = b->pointers ? b->rows * b->steps.size() * sizeof(char *) : b->rows * b->nText;
        if (written % 64)
            putSizes((b->pointers ? b->cellLines.data() : b->sizes.data()) + written / 64, m_sizeLine);
    }
    tessaril::streamedLinesWritten();
    if (m_count.load(std::memory_order_acquire) >= boundBatches)
        spinUntil([this] {
            return m_count.load(std::memory_order_acquire) < boundBatches || m_closed.load(std::memory_order_relaxed) ||
                   mayGrow();
        });
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_count >= boundBatches) {
        // Once full, the producer sleeps until half of the queue has been
        // read, so that the consumer wakes it once per many batches.
        while (m_count > boundBatches / 2 && !m_closed.load(std::memory_order_relaxed) && !mayGrow() && !stopping()) {
            m_producerWaits = true;
            m_notFull.wait_for(lock, waitStep);
            m_producerWaits = false;
        }
    }
    if (m_closed.load(std::memory_order_relaxed)) {
        b->clear();
        m_filled = 0;
        m_filledByte = 0;
        m_filledRun = RunCursor();
        m_dropping = true;
        return;
    }
    if (m_count == m_ring.size()) {
        std::vector<Batch *> bigger(std::max<size_t>(8, m_ring.size() * 2));
        for (size_t i = 0; i < m_count; ++i)
            bigger[i] = m_ring[(m_head + i) % m_ring.size()];
        m_ring.swap(bigger);
        m_head = 0;
    }
    b->first = m_filled;
    b->firstByte = m_filledByte;
    m_filled = 0;
    m_filledByte = 0;
    m_filledRun = RunCursor();
    m_ring[(m_head + m_count) % m_ring.size()] = b;
    m_count.fetch_add(1, std::memory_order_release);
    m_filling = takeFree();
    if (m_consumerWaits)
        m_notEmpty.notify_one();
}

void LinkQueue::flush()
{
    if (m_filling && m_filling->rows)
        handOver();
}

void LinkQueue::finish(const std::shared_ptr<RowSchema> &declared)
{
    flush();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ended.store(true, std::memory_order_release);
    m_declared = declared;
    m_notEmpty.notify_all();
}

LinkQueue::Pull LinkQueue::next(OneRow &into)
{
    // One thread, the common case there: the row just pushed, or none yet,
    // without the lock, since no other thread touches the queue.
    if (m_sameThread && !m_reading && m_count.load(std::memory_order_relaxed) == 0) {
        if (m_filling && m_filled < m_filling->rows) {
            m_filledByte = rowInto(into, m_filling, m_filled, m_filledByte, m_filledRun);
            ++m_filled;
            return Pull::Row;
        }
        if (m_ended.load(std::memory_order_relaxed) || m_closed.load(std::memory_order_relaxed))
            return ended(into);
        return Pull::Empty;
    }
    while (!m_reading || m_next == m_reading->rows) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_reading) {
            m_reading->clear();
            m_free.push_back(m_reading);
            m_reading = nullptr;
        }
        if (m_count == 0) {
            // On one thread the rows of the batch being filled are read in
            // place, each as soon as it was pushed.
            if (m_sameThread && m_filling && m_filled < m_filling->rows) {
                m_filledByte = rowInto(into, m_filling, m_filled, m_filledByte, m_filledRun);
                ++m_filled;
                return Pull::Row;
            }
            if (m_ended || m_closed.load(std::memory_order_relaxed))
                return ended(into);
            return Pull::Empty;
        }
        m_reading = m_ring[m_head];
        m_head = (m_head + 1) % m_ring.size();
        m_count.fetch_sub(1, std::memory_order_release);
        m_next = m_reading->first;
        m_nextByte = m_reading->firstByte;
        m_run = RunCursor();
        if (m_producerWaits && m_count <= boundBatches / 2)
            m_notFull.notify_one();
    }
    m_nextByte = rowInto(into, m_reading, m_next, m_nextByte, m_run);
    ++m_next;
    return Pull::Row;
}

LinkQueue::Pull LinkQueue::ended(OneRow &into)
{
    // The last row's cells are read past: the link no longer keeps their
    // owner through the consumer's row.
    if (into.cellOwner())
        into.setCellOwner(nullptr);
    return Pull::End;
}

[[gnu::noinline]] void LinkQueue::pointersInto(OneRow &into, const Batch *b, size_t index, RunCursor &run)
{
    const size_t n = b->steps.size();
    if (const size_t take = std::min(n, size_t(into.nCol())))
        std::memcpy(into.getAllColForWrite(), b->cellBytes() + index * n * sizeof(char *), take * sizeof(char *));
    // Still in the run of the row before: the owner is the one named. (On
    // one thread, a run added to the batch being read ends the one before
    // it for its reader too.)
    if (index < run.end)
        return;
    // The rows come in order: the run of this one is the run of the row
    // before or one after it.
    const std::vector<Batch::Run> &runs = b->runs;
    while (run.at + 1 < runs.size() && runs[run.at + 1].from <= index)
        ++run.at;
    run.end = run.at + 1 < runs.size() ? runs[run.at + 1].from : ~size_t(0);
    const size_t owner = runs[run.at].owner;
    if (owner == Batch::noOwner) {
        if (into.cellOwner())
            into.setCellOwner(nullptr);
    } else if (!sameOwner(into.cellOwner(), b->owners[owner])) {
        into.setCellOwner(b->owners[owner]);
    }
}

size_t LinkQueue::rowInto(OneRow &into, const Batch *b, size_t index, size_t at, RunCursor &run)
{
    if (into.schema().get() != b->schema.get())
        into.setSchema(b->schema);
    const size_t n = b->steps.size();
    char **cells = into.getAllColForWrite();
    if (b->pointers) {
        pointersInto(into, b, index, run);
        return at;
    }
    // Cells in the batch's bytes: valid until the consumer reads past it.
    if (into.cellOwner())
        into.setCellOwner(nullptr);
    char *const base = b->bytes.get();
    const uint8_t *steps = b->steps.data();
    const uint8_t *sizes = b->sizeBytes() + index * b->nText;
    // The reader's row has a cell for each of the batch's columns, unless
    // the schema has fewer meta types than the pushed row had cells: then it
    // gets the first ones.
    const bool whole = size_t(into.nCol()) >= n;
    for (size_t i = 0; i < n; ++i) {
        char *cell = base + at;
        if (whole || i < size_t(into.nCol()))
            cells[i] = cell;
        if (const uint8_t step = steps[i])
            at += step;
        else {
            const uint8_t size = *sizes++;
            at += size != sizeInCell ? size : textCellSize(cell);
        }
    }
    return at;
}

void LinkQueue::waitForRows()
{
    const unsigned wakesBefore = m_wakes.load(std::memory_order_acquire);
    if (spinUntil([this, wakesBefore] {
            return m_count.load(std::memory_order_acquire) > 0 || m_ended.load(std::memory_order_acquire) ||
                   m_closed.load(std::memory_order_relaxed) || m_wakes.load(std::memory_order_acquire) != wakesBefore;
        }))
        return;
    std::unique_lock<std::mutex> lock(m_mutex);
    m_consumerWaits = true;
    m_notEmpty.wait_for(lock, waitStep, [this, wakesBefore] {
        return m_count > 0 || m_ended || m_closed.load(std::memory_order_relaxed) || m_wakes != wakesBefore;
    });
    m_consumerWaits = false;
}

bool LinkQueue::waitForEnd()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_consumerWaits = true;
    const bool ended =
        m_notEmpty.wait_for(lock, waitStep, [this] { return m_ended || m_closed.load(std::memory_order_relaxed); });
    m_consumerWaits = false;
    return ended;
}

bool LinkQueue::hasRows()
{
    if (m_reading && m_next < m_reading->rows)
        return true;
    if (m_sameThread && m_filling && m_filled < m_filling->rows)
        return true;
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_count > 0;
}

std::shared_ptr<RowSchema> LinkQueue::declared()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_declared;
}

bool LinkQueue::close()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closed.load(std::memory_order_relaxed))
        return false;
    m_closed.store(true, std::memory_order_release);
    for (size_t i = 0; i < m_count; ++i) {
        Batch *b = m_ring[(m_head + i) % m_ring.size()];
        b->clear();
        m_free.push_back(b);
    }
    m_head = 0;
    m_count.store(0, std::memory_order_release);
    if (m_reading) {
        m_reading->clear();
        m_free.push_back(m_reading);
        m_reading = nullptr;
    }
    // On one thread the producer is not inside push: the rows it has put in
    // the batch it fills are dropped now, and the owners of their cells let
    // go, instead of at its next hand-over.
    if (m_sameThread && m_filling) {
        m_filling->clear();
        m_filled = 0;
        m_filledByte = 0;
        m_filledRun = RunCursor();
        m_dropping = true;
    }
    m_notFull.notify_all();
    m_notEmpty.notify_all();
    return true;
}

void LinkQueue::wake()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_wakes.fetch_add(1, std::memory_order_release);
    m_notFull.notify_all();
    m_notEmpty.notify_all();
}
