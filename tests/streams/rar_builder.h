// RAR4 archives of one file, built byte by byte.
#pragma once

#include <QByteArray>

#include <zlib.h>

// Builds an archive whose entry is stored, not packed, so the packed and unpacked sizes are equal
// and the data follows its header as it is. Sizes are written as 32 bits, so the data must stay
// under 4 GiB.
inline QByteArray rar4Stored(const QByteArray &name, const QByteArray &data)
{
    auto le16 = [](uint32_t v) { return QByteArray(1, char(v & 0xFF)) + char((v >> 8) & 0xFF); };
    auto le32 = [&](uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); };
    auto crc = [](const QByteArray &b) {
        return uint32_t(crc32(0, reinterpret_cast<const Bytef *>(b.constData()), uInt(b.size())));
    };
    // The explicit length keeps the zero byte, at which a plain string literal would end.
    QByteArray out("Rar!\x1A\x07\x00", 7);
    // The size field counts the whole header with its CRC: 2 + 1 + 2 + 2 + 6 reserved bytes make
    // 13.
    const QByteArray main = QByteArray(1, char(0x73)) + le16(0) + le16(13) + le16(0) + le32(0);
    out += le16(crc(main) & 0xFFFF) + main;
    // The fixed fields take 32 bytes with the CRC, so the name t.qvx gives a header size of 37.
    QByteArray file = QByteArray(1, char(0x74)) + le16(0x8000) + le16(uint32_t(32 + name.size())) +
                      le32(uint32_t(data.size())) + le32(uint32_t(data.size())) + QByteArray(1, 0) + le32(crc(data)) +
                      le32(0x5A210000) + QByteArray(1, char(29)) + QByteArray(1, char(0x30)) + le16(uint32_t(name.size())) +
                      le32(0x20) + name;
    // The header's check is the low 16 bits of a CRC-32 over everything after the check field
    // itself.
    out += le16(crc(file) & 0xFFFF) + file + data;
    out += QByteArray("\xC4\x3D\x7B\x00\x40\x07\x00", 7);
    return out;
}

// The headers of a compressed (method 0x33) RAR4 entry with a 64 KiB
// dictionary whose sizes take the large-file form: the high 32 bits of the
// packed and unpacked sizes follow the attributes. No data follows.
inline QByteArray rar4LargeCompressedHeader(uint32_t lowUnpacked, uint32_t highPacked, uint32_t highUnpacked)
{
    auto le16 = [](uint32_t v) { return QByteArray(1, char(v & 0xFF)) + char((v >> 8) & 0xFF); };
    auto le32 = [&](uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); };
    auto crc = [](const QByteArray &b) {
        return uint32_t(crc32(0, reinterpret_cast<const Bytef *>(b.constData()), uInt(b.size())));
    };
    const QByteArray name("big.qvx");
    QByteArray out("Rar!\x1A\x07\x00", 7);
    const QByteArray main = QByteArray(1, char(0x73)) + le16(0) + le16(13) + le16(0) + le32(0);
    out += le16(crc(main) & 0xFFFF) + main;
    // Flag 0x100 announces the two high size words, whose 8 bytes raise the fixed part from 32 to
    // 40.
    QByteArray file = QByteArray(1, char(0x74)) + le16(0x8000 | 0x100) + le16(uint32_t(40 + name.size())) + le32(16) +
                      le32(lowUnpacked) + QByteArray(1, 0) + le32(0) + le32(0x5A210000) + QByteArray(1, char(29)) +
                      QByteArray(1, char(0x33)) + le16(uint32_t(name.size())) + le32(0x20) + le32(highPacked) +
                      le32(highUnpacked) + name;
    // The 16 zero bytes match the low half of the packed size; they are no valid packed data.
    out += le16(crc(file) & 0xFFFF) + file + QByteArray(16, 0);
    out += QByteArray("\xC4\x3D\x7B\x00\x40\x07\x00", 7);
    return out;
}
