#include "rar_stream.h"

#include <QFile>

#include <archive.h>
#include <archive_entry.h>

#include <cstring>

namespace {

struct Rar4File {
    bool found = false;
    bool stored = false;
    uint64_t unpackedSize = 0;
    uint64_t window = 0;
};

// The header of the first regular file of a RAR4 archive. Debian's
// libarchive decodes compressed RAR4 entries larger than their dictionary
// window wrongly and says so only after the last byte, so such entries are
// refused before any byte of them is read.
Rar4File firstRar4File(const QByteArray &path)
{
    Rar4File out;
    QFile f(QString::fromLocal8Bit(path));
    if (!f.open(QIODevice::ReadOnly))
        return out;
    const QByteArray marker = f.read(7);
    if (marker != QByteArray("Rar!\x1A\x07\x00", 7))
        return out;
    for (int blocks = 0; blocks < 10000; ++blocks) {
        const qint64 start = f.pos();
        const QByteArray h = f.read(7);
        if (h.size() < 7)
            return out;
        const auto u8 = [&](const QByteArray &b, int i) { return uint32_t(static_cast<unsigned char>(b[i])); };
        const int type = int(u8(h, 2));
        const uint32_t flags = u8(h, 3) | u8(h, 4) << 8;
        const uint32_t size = u8(h, 5) | u8(h, 6) << 8;
        if (size < 7)
            return out;
        QByteArray rest = f.read(size - 7);
        if (rest.size() < int(size - 7))
            return out;
        uint64_t add = 0;
        if (type == 0x74 && rest.size() >= 19) {
            const auto at = [&](int i) { return u8(rest, i); };
            const uint64_t packed = at(0) | at(1) << 8 | at(2) << 16 | uint64_t(at(3)) << 24;
            uint64_t unpacked = at(4) | at(5) << 8 | at(6) << 16 | uint64_t(at(7)) << 24;
            const int method = int(at(18));
            // A large file carries the high 32 bits of both sizes after its
            // attributes: the packed size's at 25, the unpacked size's at 29.
            uint64_t highPacked = 0;
            if ((flags & 0x100) && rest.size() >= 33) {
                highPacked = at(25) | at(26) << 8 | at(27) << 16 | uint64_t(at(28)) << 24;
                unpacked |= uint64_t(at(29) | at(30) << 8 | at(31) << 16 | uint64_t(at(32)) << 24) << 32;
            }
            const bool directory = (flags & 0xE0) == 0xE0;
            if (!directory) {
                out.found = true;
                out.stored = method == 0x30;
                out.unpackedSize = unpacked;
                out.window = uint64_t(64 * 1024) << ((flags >> 5) & 7);
                return out;
            }
            add = packed | highPacked << 32;
        } else if (flags & 0x8000) {
            if (rest.size() < 4)
                return out;
            add = u8(rest, 0) | u8(rest, 1) << 8 | u8(rest, 2) << 16 | uint64_t(u8(rest, 3)) << 24;
        }
        if (type == 0x7B) // end of archive
            return out;
        if (!f.seek(start + size + qint64(add)))
            return out;
    }
    return out;
}

// Whether the first regular file of a RAR5 archive is encrypted (or its
// headers are). Debian's libarchive does not say so for RAR5 and hands out
// the encrypted bytes as if they were the data.
bool rar5Encrypted(const QByteArray &path)
{
    QFile f(QString::fromLocal8Bit(path));
    if (!f.open(QIODevice::ReadOnly))
        return false;
    const QByteArray all = f.read(1 << 20);
    if (!all.startsWith(QByteArray("Rar!\x1A\x07\x01\x00", 8)))
        return false;
    const auto *b = reinterpret_cast<const unsigned char *>(all.constData());
    const qsizetype n = all.size();
    qsizetype p = 8;
    auto vint = [&](qsizetype &at, uint64_t *v) {
        *v = 0;
        for (int shift = 0; at >= 0 && at < n && shift < 64; shift += 7) {
            const unsigned char c = b[at++];
            *v |= uint64_t(c & 0x7F) << shift;
            if (!(c & 0x80))
                return true;
        }
        return false;
    };
    for (int blocks = 0; blocks < 1000 && p + 4 < n; ++blocks) {
        qsizetype at = p + 4; // after the header CRC
        uint64_t headerSize, type, flags, extraSize = 0, dataSize = 0;
        if (!vint(at, &headerSize) || headerSize > uint64_t(n))
            return false;
        const qsizetype headerEnd = at + qsizetype(headerSize);
        if (!vint(at, &type) || !vint(at, &flags))
            return false;
        if (type == 4)
            return true; // archive encryption header: everything is encrypted
        if ((flags & 1) && !vint(at, &extraSize))
            return false;
        if ((flags & 2) && !vint(at, &dataSize))
            return false;
        // Sizes that point outside what was read end the look.
        if (extraSize > headerSize || dataSize > uint64_t(1) << 40)
            return false;
        if (type == 2) {
            uint64_t fileFlags, unpacked, attributes, compression, host, nameLength;
            if (!vint(at, &fileFlags) || !vint(at, &unpacked) || !vint(at, &attributes))
                return false;
            if (fileFlags & 2)
                at += 4;
            if (fileFlags & 4)
                at += 4;
            if (!vint(at, &compression) || !vint(at, &host) || !vint(at, &nameLength))
                return false;
            if (nameLength > uint64_t(n))
                return false;
            at += qsizetype(nameLength);
            const bool directory = fileFlags & 1;
            qsizetype extra = headerEnd - qsizetype(extraSize);
            while (!directory && extra < headerEnd && extra < n) {
                uint64_t recordSize, recordType;
                qsizetype r = extra;
                if (!vint(r, &recordSize))
                    break;
                if (recordSize == 0 || recordSize > uint64_t(n))
                    break;
                const qsizetype next = r + qsizetype(recordSize);
                if (!vint(r, &recordType))
                    break;
                if (recordType == 1)
                    return true; // a file encryption record
                extra = next;
            }
            if (!directory)
                return false;
        }
        p = headerEnd + qsizetype(dataSize);
    }
    return false;
}

} // namespace

std::unique_ptr<RarStream> RarStream::open(const QByteArray &name, QString *error)
{
    // "archive.rar@member" names a member; a plain name reads the first file.
    QByteArray archiveName = name;
    QByteArray member;
    const qsizetype at = name.toLower().indexOf(".rar@");
    if (at >= 0) {
        archiveName = name.left(at + 4);
        member = name.mid(at + 5);
    }
    const QString shown = QString::fromLocal8Bit(archiveName);
    if (member.isEmpty()) {
        const Rar4File first = firstRar4File(archiveName);
        if (first.found && !first.stored && first.unpackedSize > first.window) {
            *error = QStringLiteral("the RAR archive '%1' cannot be decoded here: its first file is a compressed RAR4 "
                                    "entry larger than its dictionary, which this system's RAR decoder reads wrongly; "
                                    "pack the file as zip or gzip instead")
                         .arg(shown);
            return nullptr;
        }
    }

    if (rar5Encrypted(archiveName)) {
        *error = QStringLiteral("the RAR archive '%1' is encrypted, and no password can be given").arg(shown);
        return nullptr;
    }

    std::unique_ptr<RarStream> s(new RarStream);
    archive *a = archive_read_new();
    s->m_archive = a;
    // Only the rar readers: with every format on, a RAR5 archive holding a
    // zip could be taken for the zip.
    archive_read_support_format_rar(a);
    archive_read_support_format_rar5(a);
    if (archive_read_open_filename(a, archiveName.constData(), 1 << 16) != ARCHIVE_OK) {
        *error = QStringLiteral("cannot open the RAR archive '%1': %2").arg(shown, QString::fromUtf8(archive_error_string(a)));
        return nullptr;
    }
    for (;;) {
        archive_entry *entry = nullptr;
        const int r = archive_read_next_header(a, &entry);
        if (r == ARCHIVE_EOF) {
            *error = member.isEmpty() ? QStringLiteral("the RAR archive '%1' holds no file").arg(shown)
                                      : QStringLiteral("the RAR archive '%1' has no member '%2'").arg(shown, QString::fromLocal8Bit(member));
            return nullptr;
        }
        if (r < ARCHIVE_WARN) {
            *error = QStringLiteral("cannot read the RAR archive '%1': %2").arg(shown, QString::fromUtf8(archive_error_string(a)));
            return nullptr;
        }
        if (archive_entry_filetype(entry) != AE_IFREG)
            continue;
        if (!member.isEmpty()) {
            const char *path = archive_entry_pathname(entry);
            if (!path || member != path)
                continue;
        }
        if (archive_entry_is_data_encrypted(entry) > 0) {
            *error = QStringLiteral("the RAR archive '%1' is encrypted, and no password can be given").arg(shown);
            return nullptr;
        }
        if (archive_entry_size_is_set(entry))
            s->m_expected = archive_entry_size(entry);
        break;
    }
    s->m_ring.resize(ringSize);
    RarStream *raw = s.get();
    s->m_worker = std::thread([raw] { raw->work(); });
    return s;
}

void RarStream::work()
{
    auto *a = static_cast<archive *>(m_archive);
    int64_t delivered = 0;
    QString failure;
    for (;;) {
        const void *block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        const int r = archive_read_data_block(a, &block, &size, &offset);
        if (r == ARCHIVE_EOF)
            break;
        if (r < ARCHIVE_WARN) {
            const QString why = QString::fromUtf8(archive_error_string(a));
            failure = why.contains(QStringLiteral("block header size"))
                          ? QStringLiteral("the data cannot be decoded (%1); an encrypted RAR5 archive reads this way, "
                                           "and no password can be given")
                                .arg(why)
                          : QStringLiteral("the data cannot be decoded (%1)").arg(why);
            break;
        }
        const char *p = static_cast<const char *>(block);
        while (size > 0) {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_roomReady.wait(lock, [this] { return m_abort || m_available < flowLimit; });
            if (m_abort)
                return;
            const size_t take = std::min(size, ringSize - m_available);
            size_t write = (m_readOffset + m_available) % ringSize;
            size_t left = take;
            const char *from = p;
            while (left > 0) {
                const size_t run = std::min(left, ringSize - write);
                std::memcpy(m_ring.data() + write, from, run);
                write = (write + run) % ringSize;
                from += run;
                left -= run;
            }
            m_available += take;
            m_highWater = std::max(m_highWater, m_available);
            p += take;
            size -= take;
            delivered += int64_t(take);
            m_dataReady.notify_one();
        }
    }
    // A multi-volume set opened from its first volume alone ends early
    // without an error: the size tells.
    if (failure.isEmpty() && m_expected >= 0 && delivered != m_expected)
        failure = QStringLiteral("the archive ends after %1 of the first file's %2 bytes (is it one volume of several?)")
                      .arg(delivered)
                      .arg(m_expected);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_error = failure;
    m_finished = true;
    m_dataReady.notify_all();
}

int64_t RarStream::read(char *buffer, int64_t count)
{
    int64_t total = 0;
    std::unique_lock<std::mutex> lock(m_mutex);
    while (total < count) {
        m_dataReady.wait(lock, [this] { return m_available > 0 || m_finished; });
        if (m_available == 0) {
            if (!m_error.isEmpty())
                return -1;
            break;
        }
        size_t take = std::min(size_t(count - total), m_available);
        while (take > 0) {
            const size_t run = std::min(take, ringSize - m_readOffset);
            std::memcpy(buffer + total, m_ring.data() + m_readOffset, run);
            m_readOffset = (m_readOffset + run) % ringSize;
            m_available -= run;
            total += int64_t(run);
            take -= run;
        }
        m_roomReady.notify_one();
    }
    return total;
}

QString RarStream::error() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_error;
}

void RarStream::close()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_abort = true;
    }
    m_roomReady.notify_all();
    if (m_worker.joinable())
        m_worker.join();
    if (m_archive) {
        archive_read_free(static_cast<archive *>(m_archive));
        m_archive = nullptr;
    }
}

RarStream::~RarStream()
{
    close();
}
