/*
 * Estimates how far a run has read its inputs from the offsets of this process's open descriptors,
 * and words that as a progress line. addFile records a file's identity and size; bytes matches the
 * entries of /proc/self/fd against these and keeps each file's last position. line calls bytes and
 * turns to the row total when there are no bytes to measure. qvdRecordCount works apart from that
 * state and takes a row count from a QVD header.
 */
#include "input_progress.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <sys/stat.h>

void InputProgress::addFile(const QString &path)
{
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return;
    // Device and inode name the file itself, so a second path or a link to it does not count its
    // bytes twice.
    for (const File &f : m_files)
        if (f.dev == st.st_dev && f.ino == st.st_ino)
            return;
    m_files.push_back({st.st_dev, st.st_ino, qint64(st.st_size)});
}

namespace {

qint64 descriptorPosition(const QString &fd)
{
    QFile info(QStringLiteral("/proc/self/fdinfo/") + fd);
    if (!info.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = info.read(256);
    if (!text.startsWith("pos:"))
        return -1;
    const qsizetype end = text.indexOf('\n');
    // With "pos:\t4096\n", end is 9 and the five characters from index 4 trim to 4096.
    return text.mid(4, end < 0 ? -1 : end - 4).trimmed().toLongLong();
}

QString size(qint64 bytes)
{
    if (bytes < 1000 * 1000)
        return QStringLiteral("%1 kB").arg(double(bytes) / 1e3, 0, 'f', 1);
    if (bytes < qint64(1000) * 1000 * 1000)
        return QStringLiteral("%1 MB").arg(double(bytes) / 1e6, 0, 'f', 1);
    return QStringLiteral("%1 GB").arg(double(bytes) / 1e9, 0, 'f', 2);
}

QString duration(double seconds)
{
    const qint64 s = qint64(seconds + 0.5);
    if (s >= 3600)
        return QStringLiteral("%1:%2:%3")
            .arg(s / 3600)
            .arg(s / 60 % 60, 2, 10, QLatin1Char('0'))
            .arg(s % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
}

} // namespace

bool InputProgress::bytes(qint64 *read, qint64 *total)
{
    if (m_files.empty())
        return false;
    std::vector<qint64> now(m_files.size(), -1);
    const QStringList fds =
        QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System);
    for (const QString &fd : fds) {
        struct stat st;
        // Following the link reaches the open file itself; a descriptor closed since the listing
        // fails here and is skipped.
        if (::stat(QFile::encodeName(QStringLiteral("/proc/self/fd/") + fd).constData(), &st) != 0)
            continue;
        for (size_t i = 0; i < m_files.size(); ++i) {
            // Of several descriptors on one file, the furthest counts.
            if (m_files[i].dev == st.st_dev && m_files[i].ino == st.st_ino)
                now[i] = std::max(now[i], descriptorPosition(fd));
        }
    }
    *read = 0;
    *total = 0;
    for (size_t i = 0; i < m_files.size(); ++i) {
        File &f = m_files[i];
        if (now[i] >= 0) {
            f.seen = true;
            // A file may have grown since addFile took its size; the cap keeps the share within
            // 100%.
            f.pos = std::min(now[i], f.size);
        } else if (f.seen) {
            f.pos = f.size;
        }
        *read += f.pos;
        *total += f.size;
    }
    return true;
}

QString InputProgress::line(qint64 rows, double seconds)
{
    QString text = QStringLiteral("%1 %2, %3 rows/s")
                       .arg(rows)
                       .arg(QLatin1String(rows == 1 ? "row" : "rows"))
                       .arg(qint64(seconds > 0 ? double(rows) / seconds : 0.0));
    qint64 read = 0, total = 0;
    if (bytes(&read, &total) && total > 0) {
        text += QStringLiteral(", %1% of %2").arg(int(100.0 * double(read) / double(total))).arg(size(total));
    } else if (m_rowTotal > 0) {
        read = std::min(rows, m_rowTotal);
        total = m_rowTotal;
        text += QStringLiteral(", %1% of %2 rows").arg(int(100.0 * double(read) / double(total))).arg(total);
    }
    // The ratio holds for bytes and rows alike: 25 of 100 read in 30 seconds gives 30 * 75 / 25 =
    // 90, shown as "1:30 left".
    if (read > 0 && read < total && seconds > 1)
        text += QStringLiteral(", %1 left").arg(duration(seconds * double(total - read) / double(read)));
    return text;
}

qint64 qvdRecordCount(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    // The count stands in the XML header, after the fields' descriptions;
    // a header is rarely more than a few MB.
    QByteArray head;
    while (head.size() < (64 << 20)) {
        const QByteArray more = f.read(1 << 20);
        if (more.isEmpty())
            break;
        head += more;
        // Searching all of head again finds a tag that was split between two reads.
        const qsizetype at = head.indexOf("<NoOfRecords>");
        const qsizetype end = at < 0 ? -1 : head.indexOf("</NoOfRecords>", at);
        if (end > at)
            return head.mid(at + 13, end - at - 13).trimmed().toLongLong();
        if (head.contains("</QvdTableHeader>"))
            break;
    }
    return 0;
}
