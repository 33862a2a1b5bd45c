#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

// Decodes the format of the Unix compress program (.Z): the bytes 1F 9D, a
// flags byte (low five bits: the largest code width, 9 to 16; 0x80: block
// mode), then LZW codes packed least significant bit first. The compressor
// writes codes in groups of as many bytes as the current width; a change of
// width or a clear code drops the rest of the current group, and decoding
// real files depends on doing the same.
class CompressDecoder {
public:
    // Reads up to count bytes of compressed input; 0 at the end, -1 on error.
    using Source = std::function<int64_t(char *buffer, int64_t count)>;

    // Reads and checks the header. On failure returns null and sets err to
    // EINVAL (not this format, or a width above 16) or ENOMEM.
    static std::unique_ptr<CompressDecoder> create(Source source, int *err);
    // The same over a file, which the decoder then owns; err may also be the
    // error of opening it.
    static std::unique_ptr<CompressDecoder> openFile(const QByteArray &name, int *err);

    ~CompressDecoder();

    // Decoded bytes: up to count, 0 at the end of the data, -1 on corrupt or
    // unreadable input (error() then says which).
    int64_t read(char *buffer, int64_t count);
    QString error() const { return m_error; }

private:
    CompressDecoder(Source source, int maxBits, bool blockMode);
    int nextCode();
    int64_t fillInput();
    bool fail(const QString &why);

    Source m_source;
    int m_fd = -1;
    QString m_error;
    bool m_failed = false;
    bool m_done = false;

    // Input, read in large chunks and handed out a group at a time.
    std::vector<unsigned char> m_in;
    size_t m_inPos = 0;
    size_t m_inLen = 0;
    bool m_inEnd = false;

    // The current group of codes.
    unsigned char m_group[20] = {}; // 16 bytes at most, and room to read 3 at a time
    int m_groupBits = 0; // usable bits in the group
    int m_offset = 0;    // bit offset in the group

    const int m_maxBits;
    const bool m_blockMode;
    const int m_maxMaxCode;
    int m_nBits = 9;
    int m_maxCode = 511;
    int m_freeEnt;
    bool m_clearFlag = false;
    int m_oldCode = -1;
    int m_finChar = 0;

    std::vector<uint16_t> m_prefix;
    std::vector<unsigned char> m_suffix;
    std::vector<unsigned char> m_stack; // a decoded string, last byte first
    size_t m_stackLen = 0;
};
