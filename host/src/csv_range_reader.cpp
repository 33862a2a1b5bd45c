#include "csv_range_reader.h"

#include "csv_scan_p.h"

#include "tessaril/text_cell.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <exception>
#include <cstring>
#include <unistd.h>

using Field = ActionReadCSV::Field;

struct CsvRangeReader::Range {
    enum class Fault { None, Scan, TooLarge, Read };
    struct Record {
        int64_t line;       // from the line the parse began on
        int64_t cellsAt;    // in cells; -1: the record itself is handed on
        size_t recordAt;    // in bytes
        size_t fieldsAt;    // in fields
        size_t fieldCount;
    };

    int64_t start = -1; // the first record's offset; -1: no line break to start after
    int64_t end = 0;    // where the next range's first record starts
    int64_t lines = 0;  // line breaks from start to end
    bool complete = true; // false: a guessed start met a record too long to follow
    Fault fault = Fault::None;
    csvscan::Fault scanFault = csvscan::Fault::None;
    int64_t faultLine = 0;
    int readError = 0;
    std::exception_ptr thrown;

    int64_t base = 0; // the file offset of bytes[0]
    std::vector<char> bytes;
    RowBuffer arena;
    std::vector<char *> cells;
    std::vector<Field> fields; // of the records handed on as they are
    std::vector<Record> records;

    explicit Range(size_t rangeBytes) : arena(std::clamp<size_t>(rangeBytes * 3, 4096, 1 << 20)) {}

    // Empty again, keeping the memory for the next range.
    void clear()
    {
        start = -1;
        end = 0;
        lines = 0;
        complete = true;
        fault = Fault::None;
        scanFault = csvscan::Fault::None;
        faultLine = 0;
        readError = 0;
        thrown = nullptr;
        base = 0;
        bytes.clear();
        arena.reset();
        cells.clear();
        fields.clear();
        records.clear();
    }
};

struct CsvRangeReader::Pool {
    std::mutex mutex;
    std::vector<std::unique_ptr<Range>> free;

    std::unique_ptr<Range> take()
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (free.empty())
            return nullptr;
        std::unique_ptr<Range> r = std::move(free.back());
        free.pop_back();
        return r;
    }
    void giveBack(std::unique_ptr<Range> r) noexcept
    {
        std::lock_guard<std::mutex> lock(mutex);
        try {
            free.push_back(std::move(r));
        } catch (...) {
            // No room to keep it: it is freed instead.
        }
    }
};

// The deleter of a range's owner: its last holder gives it back for the
// next parse, on whichever thread lets it go.
struct CsvRangeReader::ReturnToPool {
    std::shared_ptr<Pool> pool;
    void operator()(Range *r) const noexcept { pool->giveBack(std::unique_ptr<Range>(r)); }
};

CsvRangeReader::CsvRangeReader(Setup setup) : m_setup(std::move(setup)), m_pool(std::make_shared<Pool>())
{
    const int64_t size = m_setup.fileEnd - m_setup.start;
    const auto range = int64_t(std::max<size_t>(m_setup.rangeBytes, 1));
    m_setup.rangeBytes = size_t(range);
    m_rangeCount = size_t(std::max<int64_t>((size + range - 1) / range, 1));
    for (size_t c = 0; c < m_setup.types.size(); ++c) {
        if (m_setup.types[c] == MetaTypeText)
            m_textColumns.push_back(c);
        else
            m_numberBytes += m_setup.types[c] == MetaTypeInteger ? 4 : 8;
    }
    m_confirmedEnd = m_setup.start;
    m_confirmedLine = m_setup.firstLine;
    m_parsed.resize(m_rangeCount);
    const int threads = std::max(m_setup.threads, 1);
    // Two ranges per thread ahead: a thread the machine holds back for a
    // while does not stop the others.
    m_window = size_t(threads) * 2;
    for (int i = 0; i < threads; ++i)
        m_threads.emplace_back([this] { work(); });
}

CsvRangeReader::~CsvRangeReader()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    for (std::thread &t : m_threads)
        t.join();
}

void CsvRangeReader::work()
{
    const auto range = int64_t(m_setup.rangeBytes);
    for (;;) {
        size_t i;
        std::unique_ptr<Range> parsed;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait(lock, [this] {
                return m_stop || m_nextToParse >= m_rangeCount || m_nextToParse < m_index + m_window;
            });
            if (m_stop || m_nextToParse >= m_rangeCount)
                return;
            i = m_nextToParse++;
        }
        parsed = takeFree();
        // What a parse throws (memory running out) is thrown again on the
        // reading thread, whose caller fails the run with a message.
        std::exception_ptr thrown;
        try {
            if (!parsed)
                parsed = std::make_unique<Range>(m_setup.rangeBytes);
            const int64_t from = m_setup.start + int64_t(i) * range;
            parse(*parsed, from, std::min(from + range, m_setup.fileEnd), i > 0);
        } catch (...) {
            thrown = std::current_exception();
        }
        if (thrown) {
            try {
                parsed = std::make_unique<Range>(1);
                parsed->thrown = thrown;
            } catch (...) {
                std::terminate(); // not even a record of the failure fits
            }
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_parsed[i] = std::move(parsed);
        }
        m_done.notify_all();
    }
}

void CsvRangeReader::parse(Range &r, int64_t from, int64_t until, bool guess) const
{
    // A guess looks for its line break from the byte before the range, so
    // that a record starting on the range's first byte is found.
    r.base = guess ? from - 1 : from;
    size_t len = 0;
    bool eof = false;
    auto readMore = [&](size_t want) {
        const int64_t left = m_setup.fileEnd - (r.base + int64_t(len));
        const auto n = size_t(std::clamp<int64_t>(left, 0, int64_t(want)));
        r.bytes.resize(len + n);
        size_t got = 0;
        while (got < n) {
            const ssize_t k = ::pread(m_setup.fd, r.bytes.data() + len + got, n - got, r.base + int64_t(len + got));
            if (k < 0 && errno == EINTR)
                continue;
            if (k < 0) {
                r.fault = Range::Fault::Read;
                r.readError = errno;
                return false;
            }
            if (k == 0)
                break; // the file became shorter
            got += size_t(k);
        }
        len += got;
        r.bytes.resize(len);
        eof = got < n || r.base + int64_t(len) == m_setup.fileEnd;
        return true;
    };
    // What a range reads past its end at first, and at least at each step.
    const size_t overhang = std::clamp<size_t>(m_setup.rangeBytes, 256, 1 << 16);
    if (!readMore(size_t(std::max<int64_t>(until - r.base, 0)) + overhang))
        return;
    size_t pos = 0;
    if (guess) {
        const auto *q = static_cast<const char *>(
            std::memchr(r.bytes.data(), '\n', std::min(len, size_t(until - r.base))));
        if (!q)
            return;
        pos = size_t(q - r.bytes.data()) + 1;
        // Blank lines here were counted by the range before.
        for (;;) {
            if (pos == len) {
                if (eof)
                    break;
                if (!readMore(std::max(len, overhang)))
                    return;
                continue;
            }
            if (r.bytes[pos] != '\n' && r.bytes[pos] != '\r')
                break;
            ++pos;
        }
    }
    r.start = r.base + int64_t(pos);
    // A wrong guess may read text as a quoted field up to the file's end:
    // it stops a few ranges on, and the range is parsed again from its
    // confirmed start.
    const int64_t giveUp = until + int64_t(m_setup.rangeBytes) * 4 + (1 << 16);
    std::vector<Field> scanned;
    std::string scratch;
    int64_t line = 0;
    for (;;) {
        for (;;) {
            if (pos == len) {
                if (eof)
                    break;
                if (!readMore(std::max(len, overhang)))
                    return;
                continue;
            }
            const char c = r.bytes[pos];
            if (c == '\n') {
                ++pos;
                ++line;
            } else if (c == '\r') {
                ++pos;
            } else {
                break;
            }
        }
        if (pos == len || r.base + int64_t(pos) >= until)
            break;
        const int64_t recordLine = line;
        csvscan::Result res;
        csvscan::Scan scan;
        for (;;) {
            const char *data = r.bytes.data();
            scan = csvscan::scanRecord(data + pos, data + len, eof, m_setup.delim, m_setup.special, recordLine,
                                       scanned, &res);
            if (scan != csvscan::Scan::More)
                break;
            if (len - pos >= size_t(UINT32_MAX)) {
                r.fault = Range::Fault::TooLarge;
                r.faultLine = recordLine;
                return;
            }
            if (guess && r.base + int64_t(len) >= giveUp) {
                r.complete = false;
                return;
            }
            if (!readMore(std::max(len, overhang)))
                return;
        }
        if (scan == csvscan::Scan::Error) {
            r.fault = Range::Fault::Scan;
            r.scanFault = res.fault;
            r.faultLine = res.faultLine;
            return;
        }
        const char *record = r.bytes.data() + pos;
        Range::Record rec{recordLine, int64_t(r.cells.size()), pos, 0, res.fieldCount};
        if (!convert(r, record, scanned.data(), res.fieldCount, scratch)) {
            rec.cellsAt = -1;
            rec.fieldsAt = r.fields.size();
            r.fields.insert(r.fields.end(), scanned.begin(), scanned.begin() + ptrdiff_t(res.fieldCount));
        }
        r.records.push_back(rec);
        pos = size_t(res.next - r.bytes.data());
        line = res.line;
    }
    r.end = r.base + int64_t(pos);
    r.lines = line;
}

bool CsvRangeReader::convert(Range &r, const char *record, const Field *fields, size_t count,
                             std::string &scratch) const
{
    const size_t ncols = m_setup.types.size();
    if (count != ncols)
        return false;
    // One piece of the arena for the row, as the action takes it.
    size_t bytes = m_numberBytes;
    for (size_t c : m_textColumns)
        bytes += 4 + 2 * size_t(fields[c].length);
    char *slot = r.arena.alloc(bytes);
    const size_t at = r.cells.size();
    r.cells.resize(at + ncols);
    char **cells = r.cells.data() + at;
    auto handOn = [&] {
        r.cells.resize(at);
        return false;
    };
    for (size_t c = 0; c < ncols; ++c) {
        const Field &f = fields[c];
        const int type = m_setup.types[c];
        if (csvscan::isMissing(f)) {
            cells[c] = type == MetaTypeText ? cells::missingTextCell() : cells::missingNumberCell();
            continue;
        }
        const std::string_view b = csvscan::fieldBytes(record, f, scratch);
        if (type == MetaTypeText) {
            char *room = slot;
            slot += 4 + 2 * size_t(f.length);
            size_t invalid = 0;
            const size_t n = cells::utf8ToUtf16(b.data(), b.size(), reinterpret_cast<char16_t *>(room + 4), invalid);
            if (invalid || n > cells::maxTextUnits)
                return handOn();
            cells[c] = cells::writePrefixBefore(room + 4, uint32_t(n) + 1);
        } else if (type == MetaTypeInteger) {
            uint32_t v = 0;
            auto [p, ec] = std::from_chars(b.data(), b.data() + b.size(), v);
            if (ec != std::errc() || p != b.data() + b.size() || v > 2147483647u)
                return handOn();
            cells[c] = slot;
            slot += 4;
            std::memcpy(cells[c], &v, 4);
        } else {
            double v = 0;
            auto [p, ec] = std::from_chars(b.data(), b.data() + b.size(), v);
            if (ec != std::errc() || p != b.data() + b.size() ||
                (m_setup.inferred && b.size() > 15 && csvscan::isInexactInteger(b)))
                return handOn();
            cells[c] = slot;
            slot += 8;
            std::memcpy(cells[c], &v, 8);
        }
    }
    return true;
}

std::unique_ptr<CsvRangeReader::Range> CsvRangeReader::takeFree()
{
    while (std::unique_ptr<Range> r = m_pool->take()) {
        // One that held a long record gives its memory back.
        if (r->bytes.capacity() <= 4 * m_setup.rangeBytes + (1 << 17)) {
            r->clear();
            return r;
        }
    }
    return nullptr;
}

void CsvRangeReader::handOn(std::unique_ptr<Range> range)
{
    // Should the owner find no memory, its deleter takes the range back.
    Range *r = range.release();
    m_owner = std::shared_ptr<const void>(r, ReturnToPool{m_pool});
    m_current = r;
    m_rowPos = 0;
}

CsvRangeReader::Next CsvRangeReader::next(Row *row)
{
    const auto range = int64_t(m_setup.rangeBytes);
    for (;;) {
        if (!m_current) {
            if (m_index == m_rangeCount || m_confirmedEnd >= m_setup.fileEnd)
                return Next::End;
            std::unique_ptr<Range> parsed;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_done.wait(lock, [this] { return m_parsed[m_index] != nullptr; });
                parsed = std::move(m_parsed[m_index]);
            }
            if (parsed->thrown) {
                const std::exception_ptr thrown = parsed->thrown;
                handOn(std::move(parsed));
                std::rethrow_exception(thrown);
            }
            if (parsed->start != m_confirmedEnd || !parsed->complete) {
                const int64_t until = std::min(m_setup.start + (int64_t(m_index) + 1) * range, m_setup.fileEnd);
                std::unique_ptr<Range> again = takeFree();
                m_pool->giveBack(std::move(parsed));
                if (!again)
                    again = std::make_unique<Range>(m_setup.rangeBytes);
                parse(*again, m_confirmedEnd, until, false);
                parsed = std::move(again);
            }
            handOn(std::move(parsed));
        }
        const Range &r = *m_current;
        if (m_rowPos < r.records.size()) {
            const Range::Record &rec = r.records[m_rowPos++];
            row->cells = rec.cellsAt < 0 ? nullptr : r.cells.data() + rec.cellsAt;
            row->owner = &m_owner;
            row->record = r.bytes.data() + rec.recordAt;
            row->fields = r.fields.data() + rec.fieldsAt;
            row->fieldCount = rec.fieldCount;
            row->line = m_confirmedLine + rec.line;
            return Next::Row;
        }
        if (r.fault != Range::Fault::None) {
            m_faultLine = m_confirmedLine + r.faultLine;
            return Next::Fault;
        }
        m_confirmedEnd = r.end;
        m_confirmedLine += r.lines;
        // Freed, the range's memory would go back to the system and come
        // again with page faults: once no one holds it, a worker takes it
        // for another range.
        m_current = nullptr;
        m_owner.reset();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_index;
        }
        m_wake.notify_all();
    }
}

QString CsvRangeReader::faultText(const QString &fileName) const
{
    if (!m_current)
        return QString();
    switch (m_current->fault) {
    case Range::Fault::Scan:
        return ActionReadCSV::faultText(m_current->scanFault, m_faultLine);
    case Range::Fault::TooLarge:
        return QStringLiteral("line %1: a record of more than 4 GiB").arg(m_faultLine);
    case Range::Fault::Read:
        return QStringLiteral("cannot read '%1': %2").arg(fileName, QString::fromLocal8Bit(std::strerror(m_current->readError)));
    case Range::Fault::None:
        break;
    }
    return QString();
}
