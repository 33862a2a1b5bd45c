/*
 * Writes a QVX file: the XML header goes straight to disk, records are encoded into a fixed buffer
 * that is flushed up to the last complete record, and a closing byte ends the file. recordStart
 * marks where the complete records end, so a record that runs out of room can be encoded again
 * after a flush. The same column writers serve encode, which fills a QvxRecordBatch instead of a
 * file; appendEncoded then copies those bytes in or falls back to writeCells. The order of calls
 * is openQvxFile, records, closeQvxFile, takeFinished, commit.
 */
#include "qvx_output_file.h"

#include "qvx_record_pipeline.h"

#include "plugin/action_support.h"

#include "tessaril/action_item.h"
#include "tessaril/file_replacement.h"
#include "tessaril/main_ui.h"
#include "tessaril/one_row.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

Outcome QvxOutputFile::fail(const QString &message)
{
    plugin::failAction(m_settings->action, message);
    return Outcome::Failed;
}

// The value goes before the extension, but a dot in a directory name does not start one:
// out.v1/data.qvx with 7 gives out.v1/data7.qvx, and out.v1/data gives out.v1/data7. With neither
// dot nor separator both positions are -1 and the value is appended.
QString QvxOutputFile::splitFileName(const QString &expanded, const QString &value)
{
    const qsizetype lastSep = std::max(expanded.lastIndexOf(QLatin1Char('/')), expanded.lastIndexOf(QLatin1Char('\\')));
    const qsizetype dot = expanded.lastIndexOf(QLatin1Char('.'));
    if (dot > lastSep)
        return expanded.left(dot) + value + expanded.mid(dot);
    return expanded + value;
}

QvxOutputFile::~QvxOutputFile()
{
    discard();
}

// splitValue is ignored unless split is 1. With advanced naming the host places the value in the
// name, otherwise splitFileName does.
QString QvxOutputFile::fileNameFor(const QString &splitValue) const
{
    const QvxOutputSettings &s = *m_settings;
    if (s.split != 1)
        return s.action->expandFile(s.fileName);
    if (s.advancedNaming)
        return s.action->expandOutputFile(s.fileName, splitValue);
    return splitFileName(s.action->expandFile(s.fileName), splitValue);
}

// Clearing m_ended lets the hand-over happen once: a second call, or one without a successful
// closeQvxFile, gives an empty Finished, which commit takes as nothing to do.
QvxOutputFile::Finished QvxOutputFile::takeFinished()
{
    if (!m_ended)
        return Finished();
    m_ended = false;
    return Finished{std::move(m_file), m_name};
}

Outcome QvxOutputFile::commit(ActionItem *action, Finished &f)
{
    if (!f.exists() || !failed(f.file.commit()))
        return Outcome::Done;
    plugin::failAction(
        action,
        QStringLiteral("ERROR writing to QVX file '%1': it cannot take its name: %2").arg(f.name, f.file.error()));
    return Outcome::Failed;
}

void QvxOutputFile::discard()
{
    m_file.discard();
    m_ended = false;
}

// While a batch is encoded, the value is noted in the batch and the run's shared settings stay
// untouched; mergeUnread carries the notes over later. In direct writing the settings are updated
// at once, and just the first value of a column gives a warning.
void QvxOutputFile::unconverted(const QString &value)
{
    if (m_batch) {
        m_batch->unread.push_back({m_record, uint32_t(column)});
        QvxRecordBatch::Column &c = m_batch->columns[size_t(column)];
        if (c.firstUnread < 0) {
            c.firstUnread = m_record;
            c.firstValue = value;
        }
        return;
    }
    auto &u = m_settings->unconverted;
    if (size_t(column) >= u.size())
        return;
    QvxOutputSettings::Unconverted &c = u[size_t(column)];
    // A record that is encoded again after a flush meets the same value.
    if (c.lastRow == m_settings->row)
        return;
    c.lastRow = m_settings->row;
    if (c.count++ == 0)
        warnUnread(column, value, m_settings->row);
}

void QvxOutputFile::warnUnread(int column, const QString &value, qint64 row) const
{
    // column counts written columns, while columnNames holds those of the input: with a columnMap
    // of {2, 0}, written column 0 is named by input column 2.
    const int source = m_settings->columnMap.empty() ? column : m_settings->columnMap[size_t(column)];
    const QString readAs = size_t(column) < m_settings->readAs.size() ? m_settings->readAs[size_t(column)]
                                                                       : QStringLiteral(" as a date or time");
    plugin::warnAction(m_settings->action,
                       QStringLiteral("WARNING writing to QVX file '%1': the value '%2' of column '%3' on row %4 "
                                      "cannot be read%5; it is written as missing")
                           .arg(m_name, value, m_settings->columnNames.value(source))
                           .arg(row)
                           .arg(readAs));
}

void QvxOutputFile::batchDateRead()
{
    QvxRecordBatch::Column &c = m_batch->columns[size_t(column)];
    if (c.firstRead < 0)
        c.firstRead = m_record;
}

// What the record met is met again when it is encoded again.
static void forgetRecord(QvxRecordBatch &b, uint32_t record)
{
    // Records are encoded in order, so the entries of the current one sit at the back of unread.
    // Left there, they would be counted a second time.
    while (!b.unread.empty() && b.unread.back().record == record) {
        QvxRecordBatch::Column &c = b.columns[b.unread.back().column];
        if (c.firstUnread == record) {
            c.firstUnread = -1;
            c.firstValue.clear();
        }
        b.unread.pop_back();
    }
    for (QvxRecordBatch::Column &c : b.columns)
        if (c.firstRead == record)
            c.firstRead = -1;
}

Outcome QvxOutputFile::openQvxFile(const QString &splitValue)
{
    const QvxOutputSettings &s = *m_settings;
    ActionItem *a = s.action;
    discard(); // a file of an earlier value that was never ended
    m_name = fileNameFor(splitValue);

    if (s.createDir)
        QDir().mkpath(QFileInfo(m_name).path());

    // A device or a FIFO is written in place: it cannot be replaced.
    if (failed(m_file.open(m_name, ReplacementFile::Targets::FollowLinks))) {
        (void)fail(QStringLiteral("ERROR: cannot open QVX file '%1' for write").arg(m_name));
        plugin::logInfo(m_file.error()); // the reason, on the line after
        return Outcome::Failed;
    }

    if (!m_buffer) {
        // Up to 2 GiB: a failed allocation fails the run, not the host.
        m_buffer.reset(new (std::nothrow) char[size_t(s.bufferSize)]);
        if (!m_buffer) {
            discard();
            return fail(QStringLiteral("ERROR writing to QVX file '%1': not enough memory for an output buffer of %2 "
                                       "bytes")
                            .arg(m_name)
                            .arg(s.bufferSize));
        }
        end = m_buffer.get() + s.bufferSize;
    }
    // The buffer is kept from one file to the next, and end stays valid with it; just the
    // positions start over.
    pos = recordStart = m_buffer.get();

    QByteArray header = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><QvxTableHeader><MajorVersion>1"
                        "</MajorVersion><MinorVersion>0</MinorVersion><CreateUtcTime>";
    header += QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")).toUtf8();
    header += "</CreateUtcTime><TableName>";
    header += qvxXmlEscape(a->expandOutputFile(s.tableName, splitValue));
    header += "</TableName><UsesSeparatorByte>true</UsesSeparatorByte><BlockSize>";
    // With blocks this has to equal the size of the padded blocks that flushBuffer writes.
    header += s.useBlock ? QByteArray::number(s.bufferSize) : QByteArray("0");
    header += "</BlockSize><Fields>";
    header += s.fieldsText;
    // The header bypasses the buffer, so the first block begins right after the header's last
    // byte.
    return writeAll(header.constData(), header.size());
}

// Writes all the bytes, asking the user each time the disk takes fewer.
Outcome QvxOutputFile::writeAll(const char *data, qint64 size)
{
    while (size > 0) {
        ssize_t n = ::write(m_file.fd(), data, size_t(size));
        if (n < 0 && errno == EINTR)
            continue;
        // An error counts as nothing written and so leads to the same question as a full disk; if
        // the user goes on, the loop tries the remaining bytes again.
        if (n < 0)
            n = 0;
        m_file.wrote(size_t(n));
        data += n;
        size -= n;
        if (size > 0 && MainUI::instance()->displayOutOfDiskSpace(m_name, size, false)) {
            // The user gave up on this file: nothing more goes into it, the
            // end byte included, so it is not asked again when closing.
            discard();
            return fail(QStringLiteral("ERROR: cannot write to QVX file '%1'").arg(m_name));
        }
    }
    return Outcome::Done;
}

// Writes the complete records, up to recordStart, and empties the buffer. Bytes of a record begun
// after them are not kept, so the caller has to encode that record again from the start of the
// buffer.
Outcome QvxOutputFile::flushBuffer()
{
    char *start = m_buffer.get();
    if (recordStart == start) {
        pos = start; // no complete record yet: the record starts over
        return Outcome::Done;
    }
    qint64 size = recordStart - start;
    // In block mode the whole buffer goes out, with zeros over whatever an unfinished record left
    // at its end: with 1,048,576 bytes and records ending at 1,000,000, 48,576 zeros follow.
    if (m_settings->useBlock) {
        if (end > recordStart)
            std::memset(recordStart, 0, size_t(end - recordStart));
        size = end - start;
    }
    if (failed(writeAll(start, size)))
        return Outcome::Failed;
    pos = recordStart = start;
    return Outcome::Done;
}

// Returns what a column writer passes on when its bytes do not fit: 2 to encode the record again,
// 1 to give up. For a file, retry allows one flush per record; a record that does not fit after
// that fails the run. For a batch the bytes grow instead, and 1 merely leaves the record to the
// one-thread encoder.
int QvxOutputFile::noRoom()
{
    if (m_batch)
        return growBatchBytes() ? 2 : 1;
    if (!retry) {
        retry = true;
        return failed(flushBuffer()) ? 1 : 2;
    }
    (void)fail(QStringLiteral("ERROR writing to QVX file '%1': output buffer too small").arg(m_name));
    return 1;
}

// Encodes one record, starting over when a writer returns 2. cellOf may therefore be called more
// than once for a column and has to give the same cell again.
template <class CellOf>
Outcome QvxOutputFile::writeCellsOf(CellOf cellOf)
{
    const QvxOutputSettings &s = *m_settings;
    if (s.emptyFile)
        return Outcome::Done;
    // The allowance of one flush is renewed for this record, and moving recordStart to pos makes
    // the previous record count as complete. The check that follows ensures a free byte for the
    // separator, which is stored without a test of its own.
    retry = false;
    recordStart = pos;
    if (pos >= end && failed(flushBuffer()))
        return Outcome::Failed;
    const size_t n = s.writers.size();
    for (;;) {
        *pos++ = 0x1E;
        size_t k = 0;
        for (; k < n; ++k) {
            column = int(k);
            const int r = s.writers[k](*this, cellOf(k));
            if (r == 1)
                return Outcome::Failed;
            if (r == 2)
                break; // the buffer now starts with this record: encode it again
        }
        if (k == n)
            return Outcome::Done;
    }
}

// Writer k takes input cell map[k]; with an empty map it takes cell k itself.
Outcome QvxOutputFile::writeRecord(const OneRow &row)
{
    const std::vector<int> &map = m_settings->columnMap;
    if (map.empty())
        return writeCellsOf([&row](size_t k) { return row.cell(int(k)); });
    return writeCellsOf([&row, &map](size_t k) { return row.cell(map[k]); });
}

Outcome QvxOutputFile::writeCells(const char *const *cells)
{
    return writeCellsOf([cells](size_t k) { return cells[k]; });
}

// Positions are held as offsets, because growing may move the block. The new size is twice the
// capacity unless the limit is nearer: with start 60,000, capacity 65,536 and an output buffer of
// 1 MiB, the call asks for 131,072 - 60,000 = 71,072 bytes beyond start.
bool QvxOutputFile::growBatchBytes()
{
    QvxByteBlock &b = m_batch->bytes;
    const size_t start = size_t(recordStart - b.data.get());
    const size_t limit = start + size_t(m_settings->bufferSize);
    // A record longer than an output buffer fails, as the one-thread
    // encoder says.
    if (size_t(end - b.data.get()) >= limit)
        return false;
    forgetRecord(*m_batch, m_record);
    b.used = start;
    if (!b.reserve(std::min(limit, std::max<size_t>(b.capacity * 2, 4096)) - start))
        return false;
    recordStart = pos = b.data.get() + start;
    end = b.data.get() + std::min(b.capacity, limit);
    return true;
}

bool QvxOutputFile::encodeRecord(const char *const *cells)
{
    const QvxOutputSettings &s = *m_settings;
    const size_t n = s.writers.size();
    recordStart = pos;
    {
        // The room of a record ends one output buffer after its own start, however large the block
        // is, so end is set anew per record. A record too long for the file is thus refused here
        // as well.
        QvxByteBlock &b = m_batch->bytes;
        const size_t start = size_t(recordStart - b.data.get());
        end = b.data.get() + std::min(b.capacity, start + size_t(s.bufferSize));
    }
    if (pos >= end && !growBatchBytes())
        return false;
    for (;;) {
        inexact = false;
        *pos++ = 0x1E;
        size_t k = 0;
        for (; k < n; ++k) {
            column = int(k);
            const int r = s.writers[k](*this, cells[k]);
            if (r == 1)
                return false;
            if (r == 2)
                break; // more room: encode it again
        }
        if (k == n)
            return !inexact;
    }
}

// ends gets an entry for each record, also for one that could not be encoded: pos goes back to
// recordStart, which gives it length zero, and its number goes into others. This keeps ends
// indexed by record. If memory cannot be had, encoded stays false and appendEncoded works from the
// cells.
void QvxOutputFile::encode(QvxRecordBatch &b)
{
    const size_t n = m_settings->writers.size();
    b.ends.clear();
    b.others.clear();
    b.unread.clear();
    b.columns.assign(n, QvxRecordBatch::Column());
    b.encoded = false;
    b.bytes.used = 0;
    // Records a little longer than their cells, most often: one growth at
    // most.
    if (!b.bytes.reserve(std::max<size_t>(b.cells.used + b.size() * (n + 1), 65536)))
        return; // the one-thread encoder takes them all
    // From here noRoom, unconverted and dateRead act on the batch. The reset at the end turns them
    // back to the file and drops the pointers into the batch's memory.
    m_batch = &b;
    std::vector<const char *> cells(n);
    pos = b.bytes.data.get();
    for (size_t r = 0; r < b.size(); ++r) {
        m_record = uint32_t(r);
        for (size_t k = 0; k < n; ++k)
            cells[k] = b.cell(r, k, n);
        if (!encodeRecord(cells.data())) {
            forgetRecord(b, m_record);
            pos = recordStart;
            b.others.push_back(r);
        }
        b.ends.push_back(size_t(pos - b.bytes.data.get()));
    }
    b.encoded = true;
    b.bytes.used = size_t(pos - b.bytes.data.get());
    m_batch = nullptr;
    pos = end = recordStart = nullptr;
}

// Carries the notes on records from up to, but not including, to into the run's settings. next
// only moves forward, so calls have to come in rising record order. With from equal to to, as
// oneThread calls it, the entries are passed over without being counted.
void QvxOutputFile::mergeUnread(const QvxRecordBatch &b, size_t &next, size_t from, size_t to)
{
    auto &u = m_settings->unconverted;
    for (; next < b.unread.size() && b.unread[next].record < to; ++next) {
        const QvxRecordBatch::Unread &e = b.unread[next];
        // The one-thread encoder met the values of its record itself.
        if (e.record < from || e.column >= u.size())
            continue;
        QvxOutputSettings::Unconverted &c = u[e.column];
        c.lastRow = b.rows[e.record];
        // The first value of a column in the run is the batch's first.
        if (c.count++ == 0)
            warnUnread(int(e.column), b.columns[e.column].firstValue, b.rows[e.record]);
    }
    // The first read value is enough: if it lies in a record that the one-thread encoder takes,
    // that encoder sets anyRead itself.
    for (size_t k = 0; k < b.columns.size() && k < u.size(); ++k) {
        const qint64 first = b.columns[k].firstRead;
        if (first >= qint64(from) && first < qint64(to))
            u[k].anyRead = true;
    }
}

// The row is set through settings because m_settings is const; unconverted reads it back through
// m_settings, so both must be the same object. The old row is restored at the end, after a failure
// too.
Outcome QvxOutputFile::appendEncoded(QvxRecordBatch &b, QvxOutputSettings &settings)
{
    const qint64 row = settings.row;
    const size_t n = m_settings->writers.size();
    std::vector<const char *> cells(n);
    size_t next = 0; // the first unread value not merged
    // The one-thread encoder, where the records' bytes cannot simply be
    // copied: it meets the record's values itself.
    auto oneThread = [&](size_t r) {
        mergeUnread(b, next, r + 1, r + 1);
        settings.row = b.rows[r];
        for (size_t k = 0; k < n; ++k)
            cells[k] = b.cell(r, k, n);
        return writeCells(cells.data());
    };
    Outcome result = Outcome::Done;
    // A batch that was not encoded has count 0, so the last loop writes all its records from their
    // cells.
    const size_t count = b.encoded ? b.size() : 0;
    size_t other = 0; // in b.others
    size_t i = 0;
    const char *bytes = b.bytes.data.get();
    while (i < count && result == Outcome::Done) {
        const size_t stop = other < b.others.size() ? b.others[other] : count;
        if (i == stop) {
            ++other;
            result = oneThread(i++);
            continue;
        }
        // The records that fit in what is left of the buffer.
        const size_t base = i ? b.ends[i - 1] : 0;
        const size_t room = size_t(end - pos);
        const auto first = b.ends.begin() + qsizetype(i);
        // Finds the first record whose end lies beyond the room: with ends 100, 250 and 400, i at
        // 0 and 300 bytes left, j is 2, so 250 bytes are copied and record 2 goes to the
        // one-thread encoder.
        const size_t j = size_t(std::upper_bound(first, b.ends.begin() + qsizetype(stop), base + room) - b.ends.begin());
        mergeUnread(b, next, i, j);
        if (j > i) {
            std::memcpy(pos, bytes + base, b.ends[j - 1] - base);
            pos += b.ends[j - 1] - base;
            recordStart = pos;
        }
        i = j;
        // The next one needs the buffer written first: the one-thread
        // encoder does that, with what it says when it cannot.
        if (i < stop)
            result = oneThread(i++);
    }
    for (i = count; i < b.size() && result == Outcome::Done; ++i)
        result = oneThread(i);
    settings.row = row;
    return result;
}

Outcome QvxOutputFile::closeQvxFile()
{
    if (!m_file.isOpen())
        return Outcome::Done;
    // Makes the last record count as complete; flushBuffer would otherwise leave it out. The same
    // is done below for the end byte.
    recordStart = pos;
    if (pos >= end && failed(flushBuffer()))
        return Outcome::Failed;
    *pos++ = 0x1C;
    recordStart = pos;
    if (failed(flushBuffer()))
        return Outcome::Failed;
    // On the disk and closed: a split run may end many files before it
    // names them.
    if (failed(m_file.park())) {
        const QString why = m_file.error();
        return fail(QStringLiteral("ERROR: cannot write to QVX file '%1': %2").arg(m_name, why));
    }
    // Set after park has succeeded, so takeFinished does not hand over a file whose ending failed.
    m_ended = true;
    return Outcome::Done;
}

// Meant for after closeQvxFile or discard, since records still in the buffer are lost. The next
// openQvxFile allocates a new one.
void QvxOutputFile::freeBuffer()
{
    m_buffer.reset();
    pos = end = recordStart = nullptr;
}
