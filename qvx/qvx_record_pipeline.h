// writeQVX's records encoded on several threads: the action's thread puts
// the written cells of each row into a batch, worker threads encode whole
// batches into QVX record bytes, and the action's thread appends the
// batches to the file in their order, as the one-thread encoder would have
// written them. Private to qvx/.
//
// A row whose cells have an owner (OneRow::cellOwner) goes in by its cell
// pointers and a reference to the owner, taken once for the rows that
// share it; the cells of other rows are copied, since their producer may
// write them again for its next row.
#pragma once

#include "qvx_output_file.h"

#include "tessaril/batch_memory.h"

#include <QString>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class OneRow;

using QvxByteBlock = tessaril::GrowingBytes;

// Words written a cache line at a time past the writer's cache. The
// encoders read a batch's words on their own cores; a line that one of
// them still holds would have to be taken back from it, a wait at every
// few words, when the action's thread fills the batch again.
template <class T> class QvxStreamedWords {
    static_assert(64 % sizeof(T) == 0, "whole words a line");
    static constexpr size_t perLine = 64 / sizeof(T);

public:
    size_t size() const { return m_count; }
    T operator[](size_t i) const { return m_lines[i / perLine].w[i % perLine]; }
    T &at(size_t i) { return m_lines[i / perLine].w[i % perLine]; } // once ended
    void push(T w)
    {
        m_staging.w[m_count % perLine] = w;
        if (++m_count % perLine == 0)
            streamLine(m_count / perLine - 1);
    }
    // Keeps the first n words only.
    void truncate(size_t n)
    {
        if (n >= m_count)
            return;
        // The staging line holds the words after the last whole line: the
        // line that n falls in goes back into it.
        if (n / perLine < m_count / perLine)
            m_staging = m_lines[n / perLine];
        m_count = n;
    }
    // Writes the words not yet in the lines: before other threads read them.
    void end()
    {
        if (m_count % perLine) {
            const size_t line = m_count / perLine;
            if (m_lines.size() <= line)
                m_lines.resize(line + 1);
            m_lines[line] = m_staging;
        }
        tessaril::streamedLinesWritten();
    }
    void clear() { m_count = 0; }

private:
    struct alignas(64) Line {
        T w[perLine];
    };
    void streamLine(size_t line)
    {
        if (m_lines.size() <= line)
            m_lines.resize(std::max<size_t>(64, m_lines.size() * 2));
        tessaril::streamCacheLine(&m_lines[line], &m_staging);
    }
    std::vector<Line> m_lines;
    Line m_staging;
    size_t m_count = 0;
};

struct QvxRecordBatch {
    // Where the cells of the written columns are, record after record:
    // columns x records entries. The cells of a record without an owner
    // are copied into cells, and their entries are offsets in it until
    // placeCopies makes them addresses, once cells no longer grows.
    QvxByteBlock cells;
    QvxStreamedWords<uint64_t> cellAt;
    std::vector<uint32_t> copied; // the records whose cells are in cells
    bool placed = false;
    // What keeps the other records' cells valid: a reference for each
    // change of owner, dropped when the batch is cleared.
    std::vector<std::shared_ptr<const void>> owners;
    QvxStreamedWords<qint64> rows; // the 1-based input row of each record

    // Encoded: the records' bytes and the end of each. The records listed
    // in others (one that needs more room than an output buffer, or whose
    // room asked exceeds its bytes) have no bytes here: the one-thread
    // encoder takes them, and says what it says. Without encoded, it takes
    // them all.
    QvxByteBlock bytes;
    std::vector<size_t> ends;
    std::vector<size_t> others;
    bool encoded = false;

    // The values that could not be read, in the order they were met, with
    // the first of each column and the first record where a column's value
    // was read.
    struct Unread {
        uint32_t record;
        uint32_t column;
    };
    std::vector<Unread> unread;
    struct Column {
        qint64 firstUnread = -1;
        QString firstValue;
        qint64 firstRead = -1;
    };
    std::vector<Column> columns;

    bool done = false; // under the pipeline's lock

    size_t size() const { return rows.size(); }
    // After placeCopies.
    const char *cell(size_t record, size_t column, size_t columnCount) const
    {
        return reinterpret_cast<const char *>(uintptr_t(cellAt[record * columnCount + column]));
    }
    void placeCopies(size_t columnCount);
    void clear();
};

class QvxRecordPipeline {
public:
    // The threads start with the first full batch. Ordered writes go to
    // file; settings.row gives each added row its number.
    QvxRecordPipeline(QvxOutputSettings &settings, QvxOutputFile &file, const OneRow &first, int threads,
                      int batchRows);
    ~QvxRecordPipeline();
    QvxRecordPipeline(const QvxRecordPipeline &) = delete;
    QvxRecordPipeline &operator=(const QvxRecordPipeline &) = delete;

    Outcome add(const OneRow &row);
    // Encodes and writes every row added.
    Outcome finish();
    // The records that the threads encoded and that went out as they made
    // them.
    qint64 threadedRecords() const { return m_threadedRecords; }

    // TESSARIL_QVX_THREADS (1: one thread; more: that many for any table,
    // *forced) and TESSARIL_QVX_BATCH_ROWS, or their defaults.
    static int threadCount(bool *forced);
    static int batchRows();
    // The owners of cells that one batch refers to, at most: with ranges of
    // a reader's half a megabyte, about the cells a batch copies at most.
    static constexpr size_t batchOwners = 8;

private:
    Outcome handOn();
    // Appends the batches that are encoded, in order; with wait, the first
    // one at least.
    Outcome writeEncoded(bool wait);
    Outcome write(QvxRecordBatch &batch);
    void work();
    std::unique_ptr<QvxRecordBatch> freshBatch();

    QvxOutputSettings &m_settings;
    QvxOutputFile &m_file;
    const int m_threadCount;
    const size_t m_batchRows;
    std::vector<int> m_metas;   // of each written column
    std::vector<int> m_sources; // the source column of each written column
    std::unique_ptr<QvxRecordBatch> m_filling;
    qint64 m_threadedRecords = 0;

    std::mutex m_lock;
    std::condition_variable m_work;
    std::condition_variable m_encoded;
    std::deque<QvxRecordBatch *> m_queue;                   // to encode, in order
    std::deque<std::unique_ptr<QvxRecordBatch>> m_inFlight; // handed on, in order
    std::vector<std::unique_ptr<QvxRecordBatch>> m_spare;   // under m_lock
    bool m_stop = false;
    std::vector<std::thread> m_threads;
};
