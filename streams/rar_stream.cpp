#include "rar_stream.h"

#include <QFile>

#include <archive.h>
#include <archive_entry.h>

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace {

// What the rar readers need of a file header that libarchive does not say.
struct RarFileHeader {
    bool directory = false;
    bool stored = false;
    bool hasCrc = false;
    uint32_t crc = 0;
    uint64_t unpackedSize = 0;
    uint64_t window = 0; // RAR4: the dictionary of a compressed entry
    QByteArray name;
};

struct RarHeaders {
    bool rar5 = false;
    bool encrypted = false; // RAR5: the archive's or the first file's data
    std::vector<RarFileHeader> files; // in the order of the archive
};

uint32_t le(const QByteArray &b, int at, int bytes)
{
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v |= uint32_t(static_cast<unsigned char>(b[at + i])) << (8 * i);
    return v;
}

// The file headers of a RAR4 archive. Debian's libarchive decodes
// compressed RAR4 entries larger than their dictionary window wrongly and
// says so only after the last byte, and it never checks the CRC of a
// stored entry: both need the header.
void readRar4Headers(QFile &f, RarHeaders *out)
{
    for (int blocks = 0; blocks < 100000; ++blocks) {
        const qint64 start = f.pos();
        const QByteArray h = f.read(7);
        if (h.size() < 7)
            return;
        const int type = int(le(h, 2, 1));
        const uint32_t flags = le(h, 3, 2);
        const uint32_t size = le(h, 5, 2);
        if (size < 7)
            return;
        const QByteArray rest = f.read(size - 7);
        if (rest.size() < int(size - 7))
            return;
        uint64_t add = 0;
        if (type == 0x74 && rest.size() >= 25) {
            const uint64_t packed = le(rest, 0, 4);
            RarFileHeader file;
            file.unpackedSize = le(rest, 4, 4);
            file.crc = le(rest, 9, 4);
            file.hasCrc = true;
            file.stored = le(rest, 18, 1) == 0x30;
            const int nameSize = int(le(rest, 19, 2));
            // A large file carries the high 32 bits of both sizes after its
            // attributes: the packed size's at 25, the unpacked size's at 29.
            uint64_t highPacked = 0;
            int nameAt = 25;
            if (flags & 0x100) {
                if (rest.size() < 33)
                    return;
                highPacked = le(rest, 25, 4);
                file.unpackedSize |= uint64_t(le(rest, 29, 4)) << 32;
                nameAt = 33;
            }
            // A Unicode name follows its 8-bit form after a 0 byte.
            file.name = rest.mid(nameAt, nameSize);
            const qsizetype zero = file.name.indexOf('\0');
            if (zero >= 0)
                file.name.truncate(zero);
            file.directory = (flags & 0xE0) == 0xE0;
            file.window = uint64_t(64 * 1024) << ((flags >> 5) & 7);
            out->files.push_back(file);
            add = packed | highPacked << 32;
        } else if (flags & 0x8000) {
            if (rest.size() < 4)
                return;
            add = le(rest, 0, 4);
        }
        if (type == 0x7B) // end of archive
            return;
        if (!f.seek(start + size + qint64(add)))
            return;
    }
}

// The file headers of a RAR5 archive, and whether it is encrypted: Debian's
// libarchive does not say so for RAR5 and hands out the encrypted bytes as
// if they were the data.
void readRar5Headers(QFile &f, RarHeaders *out)
{
    const qint64 fileSize = f.size();
    for (int blocks = 0; blocks < 100000; ++blocks) {
        const qint64 start = f.pos();
        // The header CRC, then its size as a variable-length number.
        QByteArray lead = f.read(4 + 10);
        qsizetype at = 4;
        auto vint = [](const QByteArray &b, qsizetype &p, uint64_t *v) {
            *v = 0;
            for (int shift = 0; p < b.size() && shift < 64; shift += 7) {
                const unsigned char c = static_cast<unsigned char>(b[p++]);
                *v |= uint64_t(c & 0x7F) << shift;
                if (!(c & 0x80))
                    return true;
            }
            return false;
        };
        uint64_t headerSize = 0;
        if (!vint(lead, at, &headerSize) || headerSize == 0 || headerSize > uint64_t(fileSize))
            return;
        if (!f.seek(start + at))
            return;
        const QByteArray h = f.read(qint64(headerSize));
        if (h.size() < qsizetype(headerSize))
            return;
        qsizetype p = 0;
        uint64_t type, flags, extraSize = 0, dataSize = 0;
        if (!vint(h, p, &type) || !vint(h, p, &flags))
            return;
        if (type == 4) {
            out->encrypted = true; // archive encryption header: everything is encrypted
            return;
        }
        if ((flags & 1) && !vint(h, p, &extraSize))
            return;
        if ((flags & 2) && !vint(h, p, &dataSize))
            return;
        // Sizes that point outside the header or the file end the look.
        if (extraSize > headerSize || dataSize > uint64_t(fileSize))
            return;
        if (type == 2) {
            RarFileHeader file;
            uint64_t fileFlags, attributes, compression, host, nameLength;
            if (!vint(h, p, &fileFlags) || !vint(h, p, &file.unpackedSize) || !vint(h, p, &attributes))
                return;
            if (fileFlags & 2)
                p += 4; // modification time
            if (fileFlags & 4) {
                if (p + 4 > h.size())
                    return;
                file.crc = le(h, int(p), 4);
                file.hasCrc = true;
                p += 4;
            }
            if (!vint(h, p, &compression) || !vint(h, p, &host) || !vint(h, p, &nameLength))
                return;
            if (nameLength > uint64_t(h.size()))
                return;
            file.name = h.mid(p, qsizetype(nameLength));
            file.directory = fileFlags & 1;
            file.stored = ((compression >> 7) & 7) == 0;
            qsizetype extra = qsizetype(headerSize - extraSize);
            while (!file.directory && extra < h.size()) {
                uint64_t recordSize, recordType;
                qsizetype r = extra;
                if (!vint(h, r, &recordSize) || recordSize == 0 || recordSize > uint64_t(h.size()))
                    break;
                const qsizetype next = r + qsizetype(recordSize);
                if (!vint(h, r, &recordType))
                    break;
                if (recordType == 1) { // a file encryption record
                    if (std::none_of(out->files.begin(), out->files.end(),
                                     [](const RarFileHeader &e) { return !e.directory; }))
                        out->encrypted = true;
                    file.hasCrc = false; // the CRC is of the plain data, which is not read
                }
                extra = next;
            }
            out->files.push_back(file);
        }
        if (!f.seek(start + at + qint64(headerSize) + qint64(dataSize)))
            return;
    }
}

RarHeaders readRarHeaders(const QByteArray &path)
{
    RarHeaders out;
    QFile f(QString::fromLocal8Bit(path));
    if (!f.open(QIODevice::ReadOnly))
        return out;
    const QByteArray marker = f.read(8);
    if (marker.startsWith(QByteArray("Rar!\x1A\x07\x00", 7))) {
        f.seek(7);
        readRar4Headers(f, &out);
    } else if (marker == QByteArray("Rar!\x1A\x07\x01\x00", 8)) {
        out.rar5 = true;
        readRar5Headers(f, &out);
    }
    return out;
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
    const RarHeaders headers = readRarHeaders(archiveName);
    if (member.isEmpty() && !headers.rar5) {
        const auto first = std::find_if(headers.files.begin(), headers.files.end(),
                                        [](const RarFileHeader &f) { return !f.directory; });
        if (first != headers.files.end() && !first->stored && first->unpackedSize > first->window) {
            *error = QStringLiteral("the RAR archive '%1' cannot be decoded here: its first file is a compressed RAR4 "
                                    "entry larger than its dictionary, which this system's RAR decoder reads wrongly; "
                                    "pack the file as zip or gzip instead")
                         .arg(shown);
            return nullptr;
        }
    }

    if (headers.encrypted) {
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
    for (size_t index = 0;; ++index) {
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
        // libarchive gives one entry per file header, in their order; the
        // header is trusted only when its size and name agree.
        if (index < headers.files.size()) {
            const RarFileHeader &h = headers.files[index];
            const char *path = archive_entry_pathname(entry);
            if (h.stored && h.hasCrc && int64_t(h.unpackedSize) == s->m_expected && path &&
                (h.name == path || QByteArray(path).replace('/', '\\') == h.name)) {
                s->m_checkCrc = true;
                s->m_crc = h.crc;
            }
        }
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
    uint32_t crc = uint32_t(crc32(0, nullptr, 0));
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
        if (m_checkCrc)
            crc = uint32_t(crc32_z(crc, reinterpret_cast<const Bytef *>(p), size));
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
    // libarchive checks the CRC of compressed entries only: a damaged byte
    // of a stored one would reach the rows.
    if (failure.isEmpty() && m_checkCrc && crc != m_crc)
        failure = QStringLiteral("its CRC-32 is %1 where the archive says %2")
                      .arg(crc, 8, 16, QLatin1Char('0'))
                      .arg(m_crc, 8, 16, QLatin1Char('0'));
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
