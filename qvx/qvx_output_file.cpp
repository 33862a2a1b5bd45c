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

QByteArray qvxXmlEscape(const QString &text)
{
    QString s = text;
    s.replace(QLatin1Char('&'), QLatin1String("&amp;"));
    s.replace(QLatin1Char('<'), QLatin1String("&lt;"));
    return s.toUtf8();
}

QByteArray qvxFieldHeader(const QString &name, QvxColumnKind kind, int meta, const QByteArray &fmt, const char *fmtType)
{
    static const char real[] = "</FieldName><Type>QVX_IEEE_REAL</Type><Extent>QVX_FIX</Extent><NullRepresentation>"
                               "QVX_NULL_FLAG_SUPPRESS_DATA</NullRepresentation><ByteWidth>8</ByteWidth>";
    QByteArray xml = "<QvxFieldHeader><FieldName>" + qvxXmlEscape(name);
    switch (kind) {
    case QvxColumnKind::DateTime:
    case QvxColumnKind::DateTimeET:
    case QvxColumnKind::Date:
    case QvxColumnKind::DateET:
        xml += real;
        fmtType = fmtType ? fmtType : "DATE";
        break;
    case QvxColumnKind::Time:
    case QvxColumnKind::TimeET:
        xml += real;
        fmtType = fmtType ? fmtType : "TIME";
        break;
    case QvxColumnKind::DualIntString:
    case QvxColumnKind::DualDoubleString:
        xml += "</FieldName><Type>QVX_QV_DUAL</Type><Extent>QVX_QV_SPECIAL</Extent><NullRepresentation>QVX_NULL_NEVER"
               "</NullRepresentation><LittleEndian>false</LittleEndian><CodePage>65001</CodePage><ByteWidth>0"
               "</ByteWidth><FixPointDecimals>0</FixPointDecimals>";
        break;
    case QvxColumnKind::Plain:
        if (meta == 75)
            xml += "</FieldName><Type>QVX_UNSIGNED_INTEGER</Type><Extent>QVX_FIX</Extent><NullRepresentation>"
                   "QVX_NULL_FLAG_SUPPRESS_DATA</NullRepresentation><ByteWidth>4</ByteWidth>";
        else if (meta == 70)
            xml += real;
        else
            xml += "</FieldName><Type>QVX_TEXT</Type><Extent>QVX_ZERO_TERMINATED</Extent><NullRepresentation>"
                   "QVX_NULL_FLAG_SUPPRESS_DATA</NullRepresentation><CodePage>65001</CodePage>";
        break;
    }
    if (fmtType)
        xml += "<FieldFormat><Fmt>" + fmt + "</Fmt><Type>" + fmtType + "</Type></FieldFormat>";
    xml += "</QvxFieldHeader>";
    return xml;
}

bool QvxOutputFile::fail(const QString &message)
{
    return plugin::failAction(m_settings->action, message);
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

// Opens a new file beside the target, or the target itself when it is no
// regular file (a device or a FIFO cannot be replaced).
bool QvxOutputFile::openOutput()
{
    const QString target = replacedFile(m_name);
    m_current = Finished{QString(), target, m_name};
    m_ended = false;
    struct stat st;
    const bool exists = ::stat(QFile::encodeName(target).constData(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
        m_file.setFileName(target);
        return m_file.open(QIODevice::WriteOnly | QIODevice::Unbuffered);
    }
    QString temp;
    const int fd = openTempBeside(target, exists ? &st : nullptr, &temp);
    if (fd < 0)
        return false;
    if (!m_file.open(fd, QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        ::unlink(QFile::encodeName(temp).constData());
        return false;
    }
    m_current.temp = temp;
    return true;
}

QvxOutputFile::Finished QvxOutputFile::takeFinished()
{
    if (!m_ended)
        return Finished();
    m_ended = false;
    Finished f = m_current;
    m_current = Finished();
    return f;
}

bool QvxOutputFile::commit(ActionItem *action, const Finished &f)
{
    if (f.temp.isEmpty())
        return false;
    if (::rename(QFile::encodeName(f.temp).constData(), QFile::encodeName(f.target).constData()) == 0)
        return false;
    const QString why = QString::fromLocal8Bit(std::strerror(errno));
    discard(f);
    return plugin::failAction(
        action, QStringLiteral("ERROR writing to QVX file '%1': it cannot take its name: %2").arg(f.name, why));
}

void QvxOutputFile::discard(const Finished &f)
{
    if (!f.temp.isEmpty())
        ::unlink(QFile::encodeName(f.temp).constData());
}

void QvxOutputFile::discard()
{
    if (m_file.isOpen())
        m_file.close();
    discard(m_current);
    m_current = Finished();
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

bool QvxOutputFile::openQvxFile(const QString &splitValue)
{
    const QvxOutputSettings &s = *m_settings;
    ActionItem *a = s.action;
    discard(); // a file of an earlier value that was never ended
    m_name = fileNameFor(splitValue);

    if (s.createDir)
        QDir().mkpath(QFileInfo(m_name).path());

    if (!openOutput()) {
        const int why = errno;
        fail(QStringLiteral("ERROR: cannot open QVX file '%1' for write").arg(m_name));
        plugin::logInfo(QString::fromLocal8Bit(std::strerror(why))); // the reason, on the line after
        return true;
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
bool QvxOutputFile::writeAll(const char *data, qint64 size)
{
    while (size > 0) {
        qint64 n = m_file.write(data, size);
        if (n < 0)
            n = 0;
        data += n;
        size -= n;
        if (size > 0 && MainUI::instance()->displayOutOfDiskSpace(m_name, size, false)) {
            // The user gave up on this file: nothing more goes into it, the
            // end byte included, so it is not asked again when closing.
            discard();
            return fail(QStringLiteral("ERROR: cannot write to QVX file '%1'").arg(m_name));
        }
    }
    return false;
}

bool QvxOutputFile::flushBuffer()
{
    char *start = m_buffer.get();
    if (recordStart == start) {
        pos = start; // no complete record yet: the record starts over
        return false;
    }
    qint64 size = recordStart - start;
    if (m_settings->useBlock) {
        std::memset(recordStart, 0, size_t(end - recordStart));
        size = end - start;
    }
    if (writeAll(start, size))
        return true;
    pos = recordStart = start;
    return false;
}

int QvxOutputFile::noRoom()
{
    if (!retry) {
        retry = true;
        return flushBuffer() ? 1 : 2;
    }
    fail(QStringLiteral("ERROR writing to QVX file '%1': output buffer too small").arg(m_name));
    return 1;
}

bool QvxOutputFile::writeRecord(const OneRow &row)
{
    const QvxOutputSettings &s = *m_settings;
    if (s.emptyFile)
        return false;
    retry = false;
    recordStart = pos;
    if (pos >= end && flushBuffer())
        return true;
    const size_t n = s.writers.size();
    for (;;) {
        *pos++ = 0x1E;
        size_t k = 0;
        for (; k < n; ++k) {
            const int source = s.columnMap.empty() ? int(k) : s.columnMap[k];
            column = int(k);
            const int r = s.writers[k](*this, row.cell(source));
            if (r == 1)
                return true;
            if (r == 2)
                break; // the buffer now starts with this record: encode it again
        }
        if (k == n)
            return false;
    }
}

bool QvxOutputFile::closeQvxFile()
{
    if (!m_file.isOpen())
        return false;
    recordStart = pos;
    if (pos >= end && flushBuffer())
        return true;
    *pos++ = 0x1C;
    recordStart = pos;
    if (flushBuffer())
        return true;
    m_file.close();
    m_ended = true;
    return false;
}

void QvxOutputFile::freeBuffer()
{
    m_buffer.reset();
    pos = end = recordStart = nullptr;
}
