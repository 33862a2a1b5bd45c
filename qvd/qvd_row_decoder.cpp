#include "qvd_row_decoder.h"

#include <algorithm>
#include <cstring>
#include <system_error>

QvdRowDecoder::QvdRowDecoder(Setup setup) : m_setup(std::move(setup))
{
    m_setup.rangeRows = std::max<qint64>(1, m_setup.rangeRows);
    m_rangeCount = (m_setup.rows + m_setup.rangeRows - 1) / m_setup.rangeRows;
    const int threads = int(std::clamp<qint64>(m_setup.threads, 1, std::max<qint64>(1, m_rangeCount)));
    // Two ranges per thread: one being decoded, one waiting to be handed on.
    m_window = size_t(std::min<qint64>(2 * threads, std::max<qint64>(1, m_rangeCount)));
    m_ranges.resize(m_window);
    for (int t = 0; t < threads; ++t) {
        try {
            m_threads.emplace_back([this] { work(); });
        } catch (const std::system_error &) {
            break; // the threads there are do the work, or the reader alone
        }
    }
}

QvdRowDecoder::~QvdRowDecoder()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    for (std::thread &t : m_threads)
        t.join();
}

void QvdRowDecoder::work()
{
    std::vector<char> records;
    for (;;) {
        qint64 index;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait(lock, [this] {
                return m_stop || m_nextToDecode >= m_rangeCount || m_nextToDecode < m_handing + qint64(m_window);
            });
            if (m_stop || m_nextToDecode >= m_rangeCount)
                return;
            index = m_nextToDecode++;
        }
        // The slot's last range has been handed on: the window says so.
        Range &range = m_ranges[size_t(index) % m_window];
        decode(index, range, records);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            range.decoded = true;
        }
        m_done.notify_one();
    }
}

void QvdRowDecoder::decode(qint64 index, Range &range, std::vector<char> &records) const
{
    const qint64 first = index * m_setup.rangeRows;
    const qint64 count = std::min(m_setup.rangeRows, m_setup.rows - first);
    const qint64 size = m_setup.qvd->recordSize;
    const size_t n = m_setup.columns.size();
    range.fault.clear();
    range.rows = 0;
    // Eight bytes more, so that a field at a record's end is read with one
    // 8-byte load.
    records.resize(size_t(count * size) + 8);
    std::memset(records.data() + count * size, 0, 8);
    QString error;
    if (size > 0 && !m_setup.qvd->readRecords(first, count, records.data(), &error)) {
        range.fault = error;
        return;
    }
    range.cells.resize(size_t(count) * n);

    // Column by column: one shift and mask for the whole range. A damaged
    // record ends the range at the first row, and in it the first field,
    // that the one-thread read would have stopped at.
    qint64 faultRow = count;
    size_t faultColumn = 0;
    qint64 faultIndex = 0;
    for (size_t i = 0; i < n; ++i) {
        const Column &c = m_setup.columns[i];
        const char *record = records.data() + c.bitOffset / 8;
        const unsigned shift = unsigned(c.bitOffset % 8);
        const uint64_t mask = c.bitWidth > 0 ? (uint64_t(1) << c.bitWidth) - 1 : 0;
        char **out = range.cells.data() + i;
        for (qint64 r = 0; r < faultRow; ++r, record += size, out += n) {
            uint64_t bits = 0;
            if (mask != 0) {
                std::memcpy(&bits, record, 8);
                bits = (bits >> shift) & mask;
            }
            const qint64 symbol = qint64(bits) + c.bias;
            if (symbol >= c.symbolCount) {
                faultRow = r;
                faultColumn = i;
                faultIndex = symbol;
                break;
            }
            *out = const_cast<char *>(c.symbols[symbol < 0 ? c.symbolCount : symbol]);
        }
    }
    range.rows = faultRow;
    if (faultRow < count)
        range.fault = QStringLiteral("record %1: the symbol number %2 of field '%3' is beyond its %4 symbols")
                          .arg(first + faultRow + 1)
                          .arg(faultIndex)
                          .arg(m_setup.columns[faultColumn].name)
                          .arg(m_setup.columns[faultColumn].symbolCount);
}

QvdRowDecoder::Next QvdRowDecoder::next(char *const **cells)
{
    for (;;) {
        if (m_current) {
            if (m_rowInRange < m_current->rows) {
                *cells = m_current->cells.data() + size_t(m_rowInRange) * m_setup.columns.size();
                ++m_rowInRange;
                return Next::Row;
            }
            if (!m_current->fault.isEmpty()) {
                m_faultText = m_current->fault;
                return Next::Fault;
            }
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_current->decoded = false;
                m_current = nullptr;
                ++m_handing;
            }
            m_wake.notify_all();
        }
        if (m_handing >= m_rangeCount)
            return Next::End;
        Range &range = m_ranges[size_t(m_handing) % m_window];
        if (m_threads.empty()) {
            // No thread could be started: the range is decoded here.
            decode(m_handing, range, m_records);
        } else {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_done.wait(lock, [&range] { return range.decoded; });
        }
        m_current = &range;
        m_rowInRange = 0;
    }
}
