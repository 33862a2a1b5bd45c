#include "qvd_converter.h"

#include "plugin/row_cells.h"
#include "qvx/qvx_output_file.h"

#include <QDateTime>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

// Output bytes per range of rows, and what the index records of a range
// may take; with eight threads at most, both stay far under 64 MiB.
constexpr size_t rangeBytes = 4 << 20;
constexpr int64_t manyBytes = 64 << 20; // from this output size on, more threads
constexpr int maxThreads = 8;

struct Field {
    size_t byte;    // first byte of the bit field in its record
    unsigned shift; // bits below it in that byte
    uint64_t mask;
    int64_t bias;
    int64_t count;          // symbols; symbol number count is the NULL value
    const char *fixedSlots; // or, for longer values, the next two
    const uint64_t *offsets;
    const char *bytes;
};

// What the threads of one run share: the next range to take, whose turn it
// is to write, and the first failure.
struct Run {
    const std::vector<Field> *fields;
    const QvdFile *qvd;
    const QvdConverter::Sink *sink;
    int64_t records;
    int64_t perRange;
    int64_t ranges;
    size_t longestRecord;
    size_t capacity;

    std::atomic<int64_t> next{0};
    std::mutex mutex;
    std::condition_variable turnChanged;
    int64_t turn = 0;
    bool failed = false;
    QString error;

    // Waits until every range before this one is written; false when the
    // run failed meanwhile.
    bool waitForTurn(int64_t range)
    {
        std::unique_lock<std::mutex> lock(mutex);
        turnChanged.wait(lock, [&] { return turn == range || failed; });
        return !failed;
    }
    void fail(const QString &message)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!failed)
                error = message;
            failed = true;
        }
        turnChanged.notify_all();
    }
    void passTurn()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++turn;
        }
        turnChanged.notify_all();
    }
};

void work(Run &run)
{
    const std::vector<Field> &fields = *run.fields;
    const size_t n = fields.size();
    const size_t recordSize = size_t(run.qvd->recordSize);
    // Eight bytes more than the records, so that a bit field at a record's
    // end is read with one 8-byte load.
    std::vector<unsigned char> in(size_t(run.perRange) * recordSize + 8, 0);
    std::unique_ptr<char[]> out(new char[run.capacity + 16]);
    QString error;
    for (;;) {
        const int64_t range = run.next.fetch_add(1);
        if (range >= run.ranges)
            return;
        const int64_t first = range * run.perRange;
        const int64_t count = std::min(run.perRange, run.records - first);
        bool ourTurn = false;
        auto failHere = [&](const QString &message) {
            // The first failure in row order is the one reported.
            if (ourTurn || run.waitForTurn(range))
                run.fail(message);
        };
        if (recordSize > 0 && !run.qvd->readRecords(first, count, reinterpret_cast<char *>(in.data()), &error)) {
            failHere(error);
            return;
        }
        char *o = out.get();
        char *const limit = out.get() + run.capacity - run.longestRecord;
        const unsigned char *record = in.data();
        for (int64_t r = 0; r < count; ++r, record += recordSize) {
            if (o > limit) {
                // More bytes than one buffer holds: write them now, in turn.
                if (!ourTurn && !run.waitForTurn(range))
                    return;
                ourTurn = true;
                if (!(*run.sink)(out.get(), size_t(o - out.get()), &error)) {
                    run.fail(error);
                    return;
                }
                o = out.get();
            }
            *o++ = 0x1E;
            for (size_t c = 0; c < n; ++c) {
                const Field &f = fields[c];
                uint64_t bits;
                std::memcpy(&bits, record + f.byte, 8);
                const int64_t index = int64_t((bits >> f.shift) & f.mask) + f.bias;
                if (index >= f.count) {
                    failHere(QStringLiteral("record %1: the symbol number %2 of field '%3' is beyond its %4 symbols")
                                 .arg(first + r + 1)
                                 .arg(index)
                                 .arg(run.qvd->fields[c].name)
                                 .arg(f.count));
                    return;
                }
                const size_t k = index < 0 ? size_t(f.count) : size_t(index);
                if (f.fixedSlots) {
                    const char *slot = f.fixedSlots + k * 16;
                    std::memcpy(o, slot, 16);
                    o += static_cast<unsigned char>(slot[15]);
                    continue;
                }
                const uint64_t from = f.offsets[k];
                const size_t size = size_t(f.offsets[k + 1] - from);
                if (size <= 16)
                    std::memcpy(o, f.bytes + from, 16);
                else
                    std::memcpy(o, f.bytes + from, size);
                o += size;
            }
        }
        if (!ourTurn && !run.waitForTurn(range))
            return;
        if (!(*run.sink)(out.get(), size_t(o - out.get()), &error)) {
            run.fail(error);
            return;
        }
        run.passTurn();
    }
}

} // namespace

bool QvdConverter::prepare(bool keepDuals, QString *error)
{
    m_columns.assign(m_qvd->fields.size(), QvdSymbolBytes());
    for (size_t i = 0; i < m_columns.size(); ++i)
        if (!m_columns[i].build(m_qvd, int(i), keepDuals, error))
            return false;
    return true;
}

QByteArray QvdConverter::shownAs(const QvdField &f)
{
    // A field loaded without a format of its own (UNKNOWN) still tells
    // from its tags that Qlik shows it as a date or a timestamp.
    static const char *const kinds[] = {"INTEGER", "REAL", "FIX", "MONEY", "DATE", "TIME", "TIMESTAMP", "INTERVAL"};
    const QByteArray type = f.formatType.trimmed().toUpper();
    for (const char *k : kinds)
        if (type == k)
            return type;
    if (f.tags.contains(QLatin1String("$date")))
        return "DATE";
    if (f.tags.contains(QLatin1String("$timestamp")))
        return "TIMESTAMP";
    return QByteArray();
}

QByteArray QvdConverter::header() const
{
    QByteArray h = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><QvxTableHeader><MajorVersion>1"
                   "</MajorVersion><MinorVersion>0</MinorVersion><CreateUtcTime>";
    h += QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")).toUtf8();
    h += "</CreateUtcTime><TableName>";
    h += qvxXmlEscape(m_qvd->tableName);
    h += "</TableName><UsesSeparatorByte>true</UsesSeparatorByte><BlockSize>0</BlockSize><Fields>";
    for (size_t i = 0; i < m_columns.size(); ++i) {
        const QvdField &f = m_qvd->fields[i];
        const QvdSymbolBytes &c = m_columns[i];
        // The display format goes with the fields that carry a number.
        const bool carriesNumber = c.meta != cells::metaText || c.kind != QvxColumnKind::Plain;
        const QByteArray shown = carriesNumber ? shownAs(f) : QByteArray();
        QByteArray field = qvxFieldHeader(f.name, c.kind, c.meta);
        if (!shown.isEmpty()) {
            QByteArray format = "<FieldFormat><Fmt>" + qvxXmlEscape(f.format) + "</Fmt><Type>" + shown + "</Type>";
            const QByteArray parts[][2] = {{"nDec", f.hasDetails ? QByteArray::number(f.nDec) : QByteArray()},
                                           {"UseThou", f.hasDetails ? QByteArray(f.useThou ? "1" : "0") : QByteArray()},
                                           {"Dec", f.dec.toUtf8()},
                                           {"Thou", f.thou.toUtf8()}};
            for (const auto &[tag, value] : parts)
                if (!value.isEmpty())
                    format += "<" + tag + ">" + qvxXmlEscape(QString::fromUtf8(value)) + "</" + tag + ">";
            field.insert(field.size() - qsizetype(sizeof "</QvxFieldHeader>" - 1), format + "</FieldFormat>");
        }
        h += field;
    }
    h += "</Fields></QvxTableHeader>";
    h += '\0';
    return h;
}

bool QvdConverter::run(int threads, const Sink &sink, QString *error)
{
    const QByteArray head = header();
    if (!sink(head.constData(), size_t(head.size()), error))
        return false;

    std::vector<Field> fields;
    size_t longestRecord = 1;
    double averageRecord = 1;
    for (size_t i = 0; i < m_columns.size(); ++i) {
        const QvdField &q = m_qvd->fields[i];
        const QvdSymbolBytes &c = m_columns[i];
        Field f;
        f.byte = size_t(q.bitOffset / 8);
        f.shift = unsigned(q.bitOffset % 8);
        f.mask = (uint64_t(1) << q.bitWidth) - 1;
        f.bias = q.bias;
        f.count = c.count;
        f.fixedSlots = c.fixedSlots.empty() ? nullptr : c.fixedSlots.data();
        f.offsets = c.offsets.data();
        f.bytes = c.bytes.data();
        fields.push_back(f);
        longestRecord += c.longest;
        averageRecord += double(c.total) / double(c.count + 1);
    }

    Run run;
    run.fields = &fields;
    run.qvd = m_qvd;
    run.sink = &sink;
    run.records = m_qvd->recordCount;
    run.longestRecord = longestRecord;
    run.capacity = std::max(rangeBytes, 2 * longestRecord);
    const int64_t recordSize = std::max<int64_t>(1, m_qvd->recordSize);
    // No more rows a range than the table has: each thread clears a buffer
    // for the records of one range, which for a small table is most of
    // its conversion.
    run.perRange = std::max<int64_t>(
        1, std::min({int64_t(double(rangeBytes) / averageRecord), int64_t(rangeBytes) / recordSize, run.records}));
    // Without a sum that overflows for a count near 2^63.
    run.ranges = run.records / run.perRange + (run.records % run.perRange != 0);

    if (threads <= 0) {
        const double total = averageRecord * double(run.records);
        threads = total < double(manyBytes)
                      ? 1
                      : int(std::min<unsigned>(maxThreads, std::max(1u, std::thread::hardware_concurrency())));
    }
    threads = int(std::min<int64_t>(threads, std::max<int64_t>(1, run.ranges)));
    std::vector<std::thread> helpers;
    for (int t = 1; t < threads; ++t) {
        try {
            helpers.emplace_back([&run] { work(run); });
        } catch (const std::system_error &) {
            break; // the threads there are do the work
        }
    }
    work(run);
    for (std::thread &t : helpers)
        t.join();
    if (run.failed) {
        *error = run.error;
        return false;
    }
    return sink("\x1C", 1, error);
}
