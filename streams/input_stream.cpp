/*
 * Reads plain, gzip, zip, RAR, .Z and HDFS data through one sequential interface. The form of the
 * name, not the content, picks the decoder in open, and m_kind records it only after the decoder
 * opened; read, seek, finish and close then branch on m_kind. Failures leave their reason in
 * m_error. Compressed kinds seek by opening the data again and going forward from its start, so a
 * seek costs about as much as reading up to the offset. A caller that stops before the end can
 * call finish to have the remaining data checked.
 */
#include "input_stream.h"

#include "compress_decoder.h"
#include "hdfs_binding.h"
#include "rar_stream.h"

#include "tessaril/child_processes.h"
#include "tessaril/main_ui.h"
#include "tessaril/run_stop.h"

#include <QFile>
#include <QFileInfo>

#include <minizip/unzip.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

bool endsWithCI(const QByteArray &name, const char *suffix)
{
    const qsizetype n = qsizetype(std::strlen(suffix));
    return name.size() >= n && qstrnicmp(name.constData() + name.size() - n, suffix, n) == 0;
}

// Only the name is lowered, so part must be given in lower case. Lowering keeps the length, so the
// index also holds in the original name.
qsizetype indexOfCI(const QByteArray &name, const char *part)
{
    return name.toLower().indexOf(QByteArray(part));
}

void logCannotOpen(const QByteArray &name)
{
    MainUI::instance()->addLog(1, QStringLiteral("Cannot open file '%1' for read.").arg(QString::fromLocal8Bit(name)));
}

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace

InputStream::InputStream(const QByteArray &name)
{
    open(name, false);
}

InputStream::~InputStream()
{
    close();
}

// On failure m_kind stays None and m_error says why, except for an hdfs: name, whose reason
// openHdfsFile logs. An empty name just leaves the stream closed, without an error.
void InputStream::open(const QByteArray &name, bool shareForWriting)
{
    close();
    m_error.clear();
    if (name.isEmpty())
        return;
    m_name = name;

    // The order of these tests decides for names that fit more than one: a member ending in .gz
    // inside a .rar archive is taken here, before the gzip test sees it.
    if (endsWithCI(name, ".rar") || indexOfCI(name, ".rar@") >= 0) {
        if (openRar())
            m_kind = Rar;
        return;
    }
    if (endsWithCI(name, ".gz")) {
        if (openGzip())
            m_kind = Gzip;
        return;
    }

    // at is the index of the suffix's dot and suffixLen its length, dot included. For
    // book.xlsx@part, at is 4 and suffixLen 5: the archive is the first 9 characters, book.xlsx,
    // and the member starts at 10, past the @.
    qsizetype at = indexOfCI(name, ".zip@");
    qsizetype suffixLen = 4;
    if (at < 0) {
        at = indexOfCI(name, ".xlsx@");
        suffixLen = 5;
    }
    if (at >= 0 || endsWithCI(name, ".zip")) {
        if (at >= 0) {
            m_archive = name.left(at + suffixLen);
            m_member = name.mid(at + suffixLen + 1);
            m_hasMember = true;
        } else {
            m_archive = name;
            m_hasMember = false;
        }
        errno = 0;
        m_zip = unzOpen64(m_archive.constData());
        if (!m_zip) {
            // minizip says only that it failed: a file that opens is no zip archive.
            QFile archive(QString::fromLocal8Bit(m_archive));
            m_error = !archive.exists()            ? QStringLiteral("%1: no such file").arg(archive.fileName())
                      : QFileInfo(archive).isDir() ? QStringLiteral("%1 is a folder").arg(archive.fileName())
                                                   : QStringLiteral("%1 is not a zip archive").arg(archive.fileName());
            return;
        }
        if (openZipMember()) {
            m_kind = Zip;
            // Needs the member that openZipMember has just made current, since it asks minizip for
            // the current file's name.
            noteOtherZipMembers();
        } else {
            m_error = !m_hasMember
                          ? QStringLiteral("the zip archive holds no file")
                          : QStringLiteral("the zip archive has no member '%1'").arg(QString::fromLocal8Bit(m_member));
            // m_kind is still None, so close() would not release this handle.
            unzClose(m_zip);
            m_zip = nullptr;
        }
        return;
    }

    // Case matters here, unlike for the other suffixes: a name ending in .z is read as a plain
    // file.
    if (name.endsWith(".Z")) {
        if (openCompress())
            m_kind = Compress;
        return;
    }

    // Cleared so that an error left by an earlier call is not reported for this name.
    errno = 0;
    m_raw = openRawFile(name, true, shareForWriting);
    if (m_raw)
        m_kind = Raw;
    else if (qstrnicmp(name.constData(), "hdfs:", 5) != 0)
        m_error = systemError();
}

bool InputStream::openGzip()
{
    errno = 0;
    m_gz = gzopen(m_name.constData(), "rb");
    if (!m_gz) {
        m_error = systemError();
        logCannotOpen(m_name);
        return false;
    }
    // zlib accepts a new buffer size only before the first read, so this follows each gzopen, in
    // seek as well. The size is 256 KiB.
    gzbuffer(static_cast<gzFile>(m_gz), 1 << 18);
    return true;
}

bool InputStream::openRar()
{
    QString why;
    m_rar = RarStream::open(m_name, &why);
    if (!m_rar) {
        // Say why: an encrypted archive or one that cannot be decoded here
        // is not just a file that is missing.
        m_error = why;
        MainUI::instance()->addLog(1, QStringLiteral("Cannot read file '%1': %2").arg(QString::fromLocal8Bit(m_name), why));
        return false;
    }
    return true;
}

bool InputStream::openCompress()
{
    int err = 0;
    m_compress = CompressDecoder::openFile(m_name, &err);
    if (!m_compress) {
        // The decoder returns its error as a value; systemError reads errno, so it is put there
        // first.
        errno = err;
        m_error = systemError();
        logCannotOpen(m_name);
        return false;
    }
    return true;
}

void InputStream::noteOtherZipMembers()
{
    // A name without @MEMBER reads the first member: with more, say which,
    // so that the others are not taken for read.
    unz_global_info64 global;
    if (m_hasMember || unzGetGlobalInfo64(m_zip, &global) != UNZ_OK || global.number_entry < 2)
        return;
    // minizip adds no closing zero when a name fills the buffer. The zeroed array, offered one
    // byte short, keeps the text terminated.
    char member[1024] = {};
    unz_file_info64 info;
    if (unzGetCurrentFileInfo64(m_zip, &info, member, sizeof member - 1, nullptr, 0, nullptr, 0) != UNZ_OK)
        return;
    const QString archive = QString::fromLocal8Bit(m_archive);
    MainUI::instance()->addLog(2, QStringLiteral("the zip archive '%1' holds %2 members: '%3', its first, is read and "
                                                 "the others are left (name one as '%1@MEMBER')")
                                      .arg(archive)
                                      .arg(global.number_entry)
                                      .arg(QString::fromUtf8(member)));
}

// Makes the wanted member current and opens it, from any position in the archive, so seek can use
// it to start again. m_memberAtEnd is false exactly while a member is open, and tells seek and
// close whether there is one to close.
bool InputStream::openZipMember()
{
    const int located = m_hasMember ? unzLocateFile(m_zip, m_member.constData(), 0) : unzGoToFirstFile(m_zip);
    if (located != UNZ_OK)
        return false;
    unz_file_info64 info;
    if (unzGetCurrentFileInfo64(m_zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
        return false;
    if (unzOpenCurrentFile(m_zip) != UNZ_OK)
        return false;
    m_memberAtEnd = false;
    return true;
}

std::unique_ptr<RawFile> InputStream::openRawFile(const QByteArray &name, bool sequential, bool shareForWriting)
{
    // POSIX files have no share modes: other programs may always write.
    Q_UNUSED(shareForWriting);
    // The prefix counts in any case, and its 5 characters are cut off before the path goes to the
    // plug-in.
    if (name.size() >= 5 && qstrnicmp(name.constData(), "hdfs:", 5) == 0)
        return openHdfsFile(name.mid(5));
    auto file = std::make_unique<PosixRawFile>(name, sequential);
    if (!file->isOpen())
        return nullptr;
    return file;
}

// For gzip, zip and raw files it loops until count bytes are there or the data ends, so a shorter
// result means the end. RAR and .Z pass on what a single call of their decoder gives. An error
// returns -1 even when part of the buffer was already filled.
int64_t InputStream::read(char *buffer, int64_t count)
{
    if (count <= 0)
        return 0;
    switch (m_kind) {
    case Gzip: {
        int64_t total = 0;
        while (total < count) {
            // zlib returns the byte count as an int, so a larger request is split into pieces of 1
            // GiB at most.
            const unsigned chunk = unsigned(std::min<int64_t>(count - total, 1 << 30));
            const int n = gzread(static_cast<gzFile>(m_gz), buffer + total, chunk);
            if (n < 0) {
                int code = 0;
                const char *why = gzerror(static_cast<gzFile>(m_gz), &code);
                m_error = QStringLiteral("the gzip data is damaged (%1)").arg(QString::fromUtf8(why ? why : "?"));
                return -1;
            }
            if (n == 0) {
                // zlib ends a truncated file as if it were complete and
                // keeps the reason for gzerror.
                int code = Z_OK;
                const char *why = gzerror(static_cast<gzFile>(m_gz), &code);
                if (code != Z_OK) {
                    m_error = QStringLiteral("the gzip data is incomplete (%1)").arg(QString::fromUtf8(why ? why : "?"));
                    return -1;
                }
                break;
            }
            total += n;
        }
        return total;
    }
    case Zip: {
        // The member was closed when its end was met, so it must not be read again.
        if (m_memberAtEnd)
            return 0;
        int64_t total = 0;
        while (total < count) {
            const unsigned chunk = unsigned(std::min<int64_t>(count - total, 1 << 30));
            const int n = unzReadCurrentFile(m_zip, buffer + total, chunk);
            if (n < 0) {
                m_error = QStringLiteral("the zip member is damaged (minizip error %1)").arg(n);
                return -1;
            }
            if (n == 0) {
                // The member's CRC is checked only once all of it was read.
                m_memberAtEnd = true;
                // Closing is what reports a CRC mismatch. It happens once, here: the flag set
                // above keeps seek and close from closing the member again.
                if (unzCloseCurrentFile(m_zip) == UNZ_CRCERROR) {
                    m_error = QStringLiteral("the zip member fails its CRC check");
                    return -1;
                }
                break;
            }
            total += n;
        }
        return total;
    }
    case Rar: {
        const int64_t n = m_rar->read(buffer, count);
        if (n < 0)
            m_error = QStringLiteral("the RAR data is damaged: %1").arg(m_rar->error());
        return n;
    }
    case Compress: {
        const int64_t n = m_compress->read(buffer, count);
        if (n < 0)
            m_error = QStringLiteral("the .Z data is damaged (%1)").arg(m_compress->error());
        return n;
    }
    case Raw: {
        int64_t total = 0;
        while (total < count) {
            const int64_t n = m_raw->read(buffer + total, count - total);
            if (n < 0) {
                m_error = QStringLiteral("read error: %1").arg(systemError());
                return -1;
            }
            if (n == 0)
                break;
            total += n;
        }
        return total;
    }
    default:
        return -1;
    }
}

// Reads and drops count bytes, in pieces of 1 MiB at most. It fails when the data ends first, so a
// seek past the end of a zip, RAR or .Z stream returns false.
bool InputStream::skip(int64_t count)
{
    std::vector<char> scratch(size_t(std::min<int64_t>(count, 1 << 20)));
    while (count > 0) {
        const int64_t n = read(scratch.data(), std::min<int64_t>(count, int64_t(scratch.size())));
        if (n <= 0)
            return false;
        count -= n;
    }
    return true;
}

bool InputStream::finish()
{
    if (m_kind == None)
        return true;
    qint64 writer = -1;
    if (m_kind == Raw) {
        // A plain file has no check at its end, and the writer of a FIFO may
        // keep it open long after the data's end; a pipe fed by a child of
        // the host is read to its end, and the child's exit code decides.
        const auto *posix = dynamic_cast<const PosixRawFile *>(m_raw.get());
        // Only a POSIX file has a descriptor to look up; a file on HDFS gets -1 and, like a plain
        // file, needs no further check.
        writer = posix ? ChildProcesses::instance().writerOfPipe(posix->descriptor()) : -1;
        if (writer < 0)
            return true;
    }
    // The bytes are dropped: reading to the end is what makes read() meet a damaged or cut-off
    // gzip stream or a wrong zip CRC.
    std::vector<char> scratch(1 << 16);
    int64_t n;
    while ((n = read(scratch.data(), int64_t(scratch.size()))) > 0) {
    }
    // For the compressed kinds the result of the last read decides. Only a pipe with a known
    // writer goes on to the exit code.
    if (n < 0 || writer < 0)
        return n == 0;
    int code = -1;
    // The wait is cut into short turns, so that a stop of the run is noticed while the child still
    // lives.
    while (!ChildProcesses::instance().waitFor(writer, 100, &code))
        if (runstop::stopped())
            return true; // the run ends anyway, and its end removes the child
    if (code != 0) {
        m_error = QStringLiteral("the program that wrote the data failed (exit code %1)").arg(code);
        return false;
    }
    return true;
}

bool InputStream::seek(int64_t offset)
{
    switch (m_kind) {
    case Gzip:
        // A fresh handle starts at offset 0 and carries no end or error state from earlier reads.
        gzclose(static_cast<gzFile>(m_gz));
        m_gz = gzopen(m_name.constData(), "rb");
        if (!m_gz) {
            // With no handle left, None makes later reads return -1 and keeps close() from using
            // it.
            m_kind = None;
            m_error = QStringLiteral("cannot open the file again");
            return false;
        }
        gzbuffer(static_cast<gzFile>(m_gz), 1 << 18);
        return gzseek(static_cast<gzFile>(m_gz), z_off_t(offset), SEEK_SET) == z_off_t(offset);
    case Zip:
        if (!m_memberAtEnd)
            unzCloseCurrentFile(m_zip);
        if (!openZipMember()) {
            m_error = QStringLiteral("cannot open the zip member again");
            return false;
        }
        // The reopened member stands at its first byte, so skipping offset bytes gives the
        // absolute position.
        return skip(offset);
    case Compress: {
        int err = 0;
        m_compress = CompressDecoder::openFile(m_name, &err);
        if (!m_compress) {
            m_kind = None;
            m_error = QStringLiteral("cannot open the file again");
            return false;
        }
        return skip(offset);
    }
    case Raw:
        return m_raw->seek(offset);
    case Rar: {
        // The old stream is released before the archive is opened again; .Z above replaces its
        // decoder only after the new one was made.
        m_rar.reset();
        QString why;
        m_rar = RarStream::open(m_name, &why);
        if (!m_rar) {
            m_kind = None;
            m_error = why;
            return false;
        }
        return skip(offset);
    }
    default:
        return false;
    }
}

// Can be called repeatedly: with None the switch does nothing. RAR and .Z need no case, since the
// resets below destroy their decoders. m_error is kept, so the reason can still be read after
// closing; the next open clears it.
void InputStream::close()
{
    switch (m_kind) {
    case Gzip:
        gzclose(static_cast<gzFile>(m_gz));
        break;
    case Zip:
        // An open member is closed before its archive.
        if (!m_memberAtEnd)
            unzCloseCurrentFile(m_zip);
        unzClose(m_zip);
        break;
    case Raw:
        m_raw->close();
        break;
    default:
        break;
    }
    m_gz = nullptr;
    m_zip = nullptr;
    m_compress.reset();
    m_rar.reset();
    m_raw.reset();
    m_kind = None;
    m_name.clear();
    m_archive.clear();
    m_member.clear();
}
