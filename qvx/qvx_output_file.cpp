#include "qvx_output_file.h"

#include "plugin/action_support.h"

#include "tessaril/action_item.h"
#include "tessaril/file_replacement.h"
#include "tessaril/main_ui.h"
#include "tessaril/one_row.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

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

QString QvxOutputFile::fileNameFor(const QString &splitValue) const
{
    const QvxOutputSettings &s = *m_settings;
    if (s.split != 1)
        return s.action->expandFile(s.fileName);
    if (s.advancedNaming)
        return s.action->expandOutputFile(s.fileName, splitValue);
    return splitFileName(s.action->expandFile(s.fileName), splitValue);
}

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

void QvxOutputFile::unconverted(const QString &value)
{
    auto &u = m_settings->unconverted;
    if (size_t(column) >= u.size())
        return;
    QvxOutputSettings::Unconverted &c = u[size_t(column)];
    // A record that is encoded again after a flush meets the same value.
    if (c.lastRow == m_settings->row)
        return;
    c.lastRow = m_settings->row;
    if (c.count++ == 0) {
        const int source = m_settings->columnMap.empty() ? column : m_settings->columnMap[size_t(column)];
        const QString readAs = size_t(column) < m_settings->readAs.size() ? m_settings->readAs[size_t(column)]
                                                                           : QStringLiteral(" as a date or time");
        plugin::warnAction(m_settings->action,
                           QStringLiteral("WARNING writing to QVX file '%1': the value '%2' of column '%3' on row %4 "
                                          "cannot be read%5; it is written as missing")
                               .arg(m_name, value, m_settings->columnNames.value(source))
                               .arg(m_settings->row)
                               .arg(readAs));
    }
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
    pos = recordStart = m_buffer.get();

    QByteArray header = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><QvxTableHeader><MajorVersion>1"
                        "</MajorVersion><MinorVersion>0</MinorVersion><CreateUtcTime>";
    header += QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")).toUtf8();
    header += "</CreateUtcTime><TableName>";
    header += qvxXmlEscape(a->expandOutputFile(s.tableName, splitValue));
    header += "</TableName><UsesSeparatorByte>true</UsesSeparatorByte><BlockSize>";
    header += s.useBlock ? QByteArray::number(s.bufferSize) : QByteArray("0");
    header += "</BlockSize><Fields>";
    header += s.fieldsText;
    return writeAll(header.constData(), header.size());
}

// Writes all the bytes, asking the user each time the disk takes fewer.
Outcome QvxOutputFile::writeAll(const char *data, qint64 size)
{
    while (size > 0) {
        ssize_t n = ::write(m_file.fd(), data, size_t(size));
        if (n < 0 && errno == EINTR)
            continue;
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

Outcome QvxOutputFile::flushBuffer()
{
    char *start = m_buffer.get();
    if (recordStart == start) {
        pos = start; // no complete record yet: the record starts over
        return Outcome::Done;
    }
    qint64 size = recordStart - start;
    if (m_settings->useBlock) {
        std::memset(recordStart, 0, size_t(end - recordStart));
        size = end - start;
    }
    if (failed(writeAll(start, size)))
        return Outcome::Failed;
    pos = recordStart = start;
    return Outcome::Done;
}

int QvxOutputFile::noRoom()
{
    if (!retry) {
        retry = true;
        return failed(flushBuffer()) ? 1 : 2;
    }
    (void)fail(QStringLiteral("ERROR writing to QVX file '%1': output buffer too small").arg(m_name));
    return 1;
}

Outcome QvxOutputFile::writeRecord(const OneRow &row)
{
    const QvxOutputSettings &s = *m_settings;
    if (s.emptyFile)
        return Outcome::Done;
    retry = false;
    recordStart = pos;
    if (pos >= end && failed(flushBuffer()))
        return Outcome::Failed;
    const size_t n = s.writers.size();
    for (;;) {
        *pos++ = 0x1E;
        size_t k = 0;
        for (; k < n; ++k) {
            const int source = s.columnMap.empty() ? int(k) : s.columnMap[k];
            column = int(k);
            const int r = s.writers[k](*this, row.cell(source));
            if (r == 1)
                return Outcome::Failed;
            if (r == 2)
                break; // the buffer now starts with this record: encode it again
        }
        if (k == n)
            return Outcome::Done;
    }
}

Outcome QvxOutputFile::closeQvxFile()
{
    if (!m_file.isOpen())
        return Outcome::Done;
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
    m_ended = true;
    return Outcome::Done;
}

void QvxOutputFile::freeBuffer()
{
    m_buffer.reset();
    pos = end = recordStart = nullptr;
}
