#include "qvx_record_pipeline.h"

#include "tessaril/one_row.h"
#include "tessaril/worker_threads.h"

#include <QtGlobal>

#include <algorithm>
#include <cstring>
#include <new>

void QvxRecordBatch::placeCopies(size_t columnCount)
{
    if (placed)
        return;
    placed = true;
    cellAt.end();
    rows.end();
    const auto base = uint64_t(reinterpret_cast<uintptr_t>(cells.data.get()));
    for (const uint32_t r : copied)
        for (size_t k = 0; k < columnCount; ++k)
            cellAt.at(r * columnCount + k) += base;
}

void QvxRecordBatch::clear()
{
    cells.used = 0;
    cellAt.clear();
    copied.clear();
    placed = false;
    owners.clear();
    rows.clear();
    bytes.used = 0;
    ends.clear();
    others.clear();
    encoded = false;
    unread.clear();
    columns.clear();
    done = false;
}

namespace {

// A batch's cells stop growing here, whatever its row count: rows of long
// texts would hold too much memory ahead.
constexpr size_t cellBytesPerBatch = 4 << 20;

} // namespace

int QvxRecordPipeline::threadCount(bool *forced)
{
    // Past eight, the encoders wait on the rows that the link brings.
    return tessaril::workerThreads("TESSARIL_QVX_THREADS", 8, forced);
}

int QvxRecordPipeline::batchRows()
{
    bool ok = false;
    const int n = qEnvironmentVariableIntValue("TESSARIL_QVX_BATCH_ROWS", &ok);
    return ok && n > 0 ? n : 8192;
}

QvxRecordPipeline::QvxRecordPipeline(QvxOutputSettings &settings, QvxOutputFile &file, const OneRow &first, int threads,
                                     int batchRows)
    : m_settings(settings), m_file(file), m_threadCount(std::max(threads, 1)),
      m_batchRows(size_t(std::max(batchRows, 1)))
{
    const size_t n = settings.writers.size();
    for (size_t k = 0; k < n; ++k) {
        const int source = settings.columnMap.empty() ? int(k) : settings.columnMap[k];
        m_sources.push_back(source);
        m_metas.push_back(first.getMetaType(source).type);
    }
    m_filling = freshBatch();
}

QvxRecordPipeline::~QvxRecordPipeline()
{
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_stop = true;
    }
    m_work.notify_all();
    for (std::thread &t : m_threads)
        t.join();
}

std::unique_ptr<QvxRecordBatch> QvxRecordPipeline::freshBatch()
{
    std::unique_ptr<QvxRecordBatch> b;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (!m_spare.empty()) {
            b = std::move(m_spare.back());
            m_spare.pop_back();
        }
    }
    if (!b)
        b = std::make_unique<QvxRecordBatch>();
    b->clear();
    return b;
}

namespace {

// The same owner: one reference to it in a batch keeps its cells valid.
inline bool sameOwner(const std::shared_ptr<const void> &a, const std::shared_ptr<const void> &b)
{
    return !a.owner_before(b) && !b.owner_before(a);
}

} // namespace

Outcome QvxRecordPipeline::add(const OneRow &row)
{
    QvxRecordBatch *b = m_filling.get();
    const size_t n = m_sources.size();
    if (const std::shared_ptr<const void> &owner = row.cellOwner()) {
        if (b->owners.empty() || !sameOwner(b->owners.back(), owner)) {
            // A batch holds a few owners' memory at most, however few of
            // their rows it takes.
            if (b->owners.size() == batchOwners) {
                if (failed(handOn()))
                    return Outcome::Failed;
                b = m_filling.get();
            }
            b->owners.push_back(owner);
        }
        for (size_t k = 0; k < n; ++k)
            b->cellAt.push(uint64_t(reinterpret_cast<uintptr_t>(row.cell(m_sources[k]))));
        b->rows.push(m_settings.row);
        if (b->size() < m_batchRows)
            return Outcome::Done;
        return handOn();
    }
    for (size_t k = 0; k < n; ++k) {
        const char *cell = row.cell(m_sources[k]);
        const size_t size = hostCellSize(m_metas[k], cell);
        if (!b->cells.reserve(size)) {
            // No memory to spare: what was added goes out first, then this
            // row from this thread.
            b->cellAt.truncate(b->size() * n);
            if (failed(finish()))
                return Outcome::Failed;
            return m_file.writeRecord(row);
        }
        b->cellAt.push(b->cells.used);
        std::memcpy(b->cells.data.get() + b->cells.used, cell, size);
        b->cells.used += size;
    }
    b->copied.push_back(uint32_t(b->size()));
    b->rows.push(m_settings.row);
    if (b->size() < m_batchRows && b->cells.used < cellBytesPerBatch)
        return Outcome::Done;
    return handOn();
}

Outcome QvxRecordPipeline::handOn()
{
    if (m_threads.empty()) {
        // The encoders hold little but their batches; two batches a thread
        // keep them busy while the first ones are written.
        for (int i = 0; i < m_threadCount; ++i)
            m_threads.emplace_back([this] { work(); });
    }
    m_filling->placeCopies(m_sources.size());
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_queue.push_back(m_filling.get());
        m_inFlight.push_back(std::move(m_filling));
    }
    m_work.notify_one();
    m_filling = freshBatch();
    if (failed(writeEncoded(false)))
        return Outcome::Failed;
    while (m_inFlight.size() >= size_t(2 * m_threadCount))
        if (failed(writeEncoded(true)))
            return Outcome::Failed;
    return Outcome::Done;
}

Outcome QvxRecordPipeline::writeEncoded(bool wait)
{
    for (;;) {
        std::unique_ptr<QvxRecordBatch> b;
        {
            std::unique_lock<std::mutex> hold(m_lock);
            if (m_inFlight.empty())
                return Outcome::Done;
            if (wait)
                m_encoded.wait(hold, [this] { return m_inFlight.front()->done; });
            if (!m_inFlight.front()->done)
                return Outcome::Done;
            b = std::move(m_inFlight.front());
            m_inFlight.pop_front();
        }
        wait = false;
        if (b->encoded)
            m_threadedRecords += qint64(b->size() - b->others.size());
        const Outcome r = m_file.appendEncoded(*b, m_settings);
        // The owners of its cells are let go now, not when it is reused.
        b->clear();
        std::lock_guard<std::mutex> hold(m_lock);
        m_spare.push_back(std::move(b));
        if (failed(r))
            return r;
    }
}

Outcome QvxRecordPipeline::finish()
{
    if (m_threads.empty()) {
        // Fewer rows than a batch: no thread is worth starting.
        QvxRecordBatch &b = *m_filling;
        b.placeCopies(m_sources.size());
        b.encoded = false;
        const Outcome r = m_file.appendEncoded(b, m_settings);
        b.clear();
        return r;
    }
    if (m_filling->size() > 0 && failed(handOn()))
        return Outcome::Failed;
    while (!m_inFlight.empty())
        if (failed(writeEncoded(true)))
            return Outcome::Failed;
    return Outcome::Done;
}

void QvxRecordPipeline::work()
{
    QvxOutputFile encoder(&m_settings);
    for (;;) {
        QvxRecordBatch *b = nullptr;
        {
            std::unique_lock<std::mutex> hold(m_lock);
            m_work.wait(hold, [this] { return m_stop || !m_queue.empty(); });
            if (m_stop)
                return;
            b = m_queue.front();
            m_queue.pop_front();
        }
        try {
            encoder.encode(*b);
        } catch (const std::bad_alloc &) {
            // The action's thread, whose failures are reported, takes the
            // batch's records one by one.
            b->encoded = false;
        }
        {
            std::lock_guard<std::mutex> hold(m_lock);
            b->done = true;
        }
        m_encoded.notify_all();
    }
}
