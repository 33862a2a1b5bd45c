#pragma once

#include "read_csv.h"

#include "tessaril/row_buffer.h"

#include <QString>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// Parses the rest of a regular UTF-8 file in ranges on several threads and
// hands the rows on in file order.
//
// A range's parser guesses where its first record starts (after the first
// line break in it) and parses its records into cells; the guess holds only
// when it is the very byte where the range before ended, as the parse of
// that range found it. Otherwise (a line break inside quotes) the range is
// parsed again from there, on the reading thread, so that the records and
// line numbers are always those of one parse from the file's start. At most
// a few ranges per thread are held at once.
//
// Rows whose values need a message (a wrong field count, a value that does
// not fit its column, bytes that are not UTF-8) come as their record, for
// the action to convert as it always does.
//
// The other rows' cells stay in their range for as long as anything holds
// the range's owner (a link's batch that points at them): only then is the
// range parsed into again. Memory is the window of ranges ahead and the
// ranges still held.
class CsvRangeReader {
public:
    struct Setup {
        int fd = -1;
        int64_t start = 0;   // a record boundary: where the one-thread scan stopped
        int64_t fileEnd = 0; // the file's size
        int64_t firstLine = 1;
        char delim = ',';
        const bool *special = nullptr; // 256 flags: the delimiter and the line breaks
        std::vector<int> types;        // meta type per column
        bool inferred = false;
        size_t rangeBytes = 512 << 10;
        int threads = 2;
    };
    struct Row {
        char *const *cells; // the row's cells; null: convert the record below
        // Keeps the cells valid, while it is held, after the next call too.
        const std::shared_ptr<const void> *owner;
        const char *record;
        const ActionReadCSV::Field *fields;
        size_t fieldCount;
        int64_t line;
    };
    enum class Next { Row, End, Fault };

    explicit CsvRangeReader(Setup setup);
    ~CsvRangeReader();
    CsvRangeReader(const CsvRangeReader &) = delete;
    CsvRangeReader &operator=(const CsvRangeReader &) = delete;

    // The next row, valid until the next call.
    Next next(Row *row);
    // After Fault: what went wrong and on which line, for the file name given.
    QString faultText(const QString &fileName) const;

private:
    struct Range;
    // The ranges to parse into again; it outlives the reader while a range
    // is held.
    struct Pool;
    struct ReturnToPool;
    void work();
    // A parsed range that is no longer held, emptied, or null.
    std::unique_ptr<Range> takeFree();
    // Makes the range the one being handed on, with an owner of its own.
    void handOn(std::unique_ptr<Range> range);
    // Parses from offset from on (after its first line break when guessing)
    // until a record starts at or after until.
    void parse(Range &range, int64_t from, int64_t until, bool guess) const;
    bool convert(Range &range, const char *record, const ActionReadCSV::Field *fields, size_t count,
                 std::string &scratch) const;

    Setup m_setup;
    size_t m_rangeCount = 0;
    size_t m_numberBytes = 0;
    std::vector<size_t> m_textColumns;

    std::mutex m_mutex;
    std::condition_variable m_wake; // workers: room in the window, or stop
    std::condition_variable m_done; // the reader: a range is parsed
    std::vector<std::unique_ptr<Range>> m_parsed;
    std::shared_ptr<Pool> m_pool;
    size_t m_nextToParse = 0;
    size_t m_window = 0;
    bool m_stop = false;
    std::vector<std::thread> m_threads;

    // The reading thread's side.
    size_t m_index = 0; // the range being handed on
    Range *m_current = nullptr;
    std::shared_ptr<const void> m_owner; // m_current's
    size_t m_rowPos = 0;
    int64_t m_confirmedEnd = 0; // where the range being handed on starts
    int64_t m_confirmedLine = 0;
    int64_t m_faultLine = 0;
};
