// Private to qvd/: readQVD's decode of a large index table on several
// threads.
#pragma once

#include "qvd_file.h"

#include <QString>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// Decodes the bit-packed records of a QVD's index table into rows of cell
// pointers, range after range on worker threads, and hands the rows on in
// file order. Each row is one look-up per field in tables of cells made
// beforehand, so a range costs the same whatever the texts' lengths.
//
// At most a window of a few ranges per thread is held at once: the memory
// is that of the ranges' cell pointers, not of the table.
class QvdRowDecoder {
public:
    struct Column {
        qint64 bitOffset = 0;
        qint64 bitWidth = 0;
        qint64 bias = 0;
        const char *const *symbols = nullptr; // symbolCount cells, then NULL's
        qint64 symbolCount = 0;
        QString name;
    };
    struct Setup {
        const QvdFile *qvd = nullptr; // read from several threads at once
        std::vector<Column> columns;
        qint64 rows = 0;       // the first rows of the table, the ones read
        qint64 rangeRows = 8192;
        int threads = 2;
    };
    enum class Next { Row, End, Fault };

    explicit QvdRowDecoder(Setup setup);
    ~QvdRowDecoder();
    QvdRowDecoder(const QvdRowDecoder &) = delete;
    QvdRowDecoder &operator=(const QvdRowDecoder &) = delete;

    // The next row's cells, one per column, valid until the next call.
    Next next(char *const **cells);
    // After Fault: what went wrong, as the one-thread read says it.
    const QString &faultText() const { return m_faultText; }

private:
    struct Range {
        std::vector<char *> cells; // rows * columns
        qint64 rows = 0;           // the rows decoded before any fault
        bool decoded = false;
        QString fault; // set when the range ends on a fault after its rows
    };
    void work();
    void decode(qint64 index, Range &range, std::vector<char> &records) const;

    Setup m_setup;
    qint64 m_rangeCount = 0;
    size_t m_window = 0;

    std::mutex m_mutex;
    std::condition_variable m_wake; // workers: room in the window, or stop
    std::condition_variable m_done; // the reader: a range is decoded
    std::vector<Range> m_ranges;    // range i in slot i % m_window
    qint64 m_nextToDecode = 0;
    qint64 m_handing = 0; // the range the reader hands on; under m_mutex
    bool m_stop = false;
    std::vector<std::thread> m_threads;

    // The reading thread's side.
    Range *m_current = nullptr;
    qint64 m_rowInRange = 0;
    std::vector<char> m_records; // when no worker could be started
    QString m_faultText;
};
