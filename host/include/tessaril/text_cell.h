// The bytes of row cells, as every reader builds them and every writer
// decodes them: the host's own actions and the plug-in share these.
//
// Integer cell: 4 bytes, little-endian; 0xFFFFFFFF is missing.
// Float cell:   8 bytes, an IEEE double; all 64 bits set is missing.
// Text cell:    a length prefix of 1 to 4 bytes holding L, then L - 1
//               UTF-16 code units (little-endian); L = 0 is missing.
// The prefix keeps 7 bits per byte, least significant group first; the last
// byte has 128 added.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace cells {

constexpr int metaInteger = 75;
constexpr int metaFloat = 70;
constexpr int metaText = 83;

constexpr uint32_t missingInteger = 0xFFFFFFFFu;

// Four prefix bytes hold 28 bits: L is at most 2^28 - 1, so a text cell
// holds at most 2^28 - 2 code units.
constexpr uint32_t maxTextUnits = (1u << 28) - 2;

// 8 bytes all set: a missing float cell, and (its first 4) a missing integer.
extern const unsigned char missingNumber[8];
// The one byte 0x80: a missing text cell.
extern const unsigned char missingText[1];

inline char *missingNumberCell()
{
    return reinterpret_cast<char *>(const_cast<unsigned char *>(missingNumber));
}
inline char *missingTextCell()
{
    return reinterpret_cast<char *>(const_cast<unsigned char *>(missingText));
}

// Number of prefix bytes the plug-in writes for L: every group it ends with
// stays below 127, so 126 takes one byte and 127 takes two.
inline int prefixLength(uint32_t L)
{
    int n = 1;
    while (L >= 127 && n < 4) {
        L >>= 7;
        ++n;
    }
    return n;
}

// Writes the prefix of L into the prefixLength(L) bytes that end at text and
// returns the address of its first byte.
inline char *writePrefixBefore(char *text, uint32_t L)
{
    const int n = prefixLength(L);
    char *p = text - n;
    for (int i = 0; i < n - 1; ++i) {
        p[i] = char(L & 0x7F);
        L >>= 7;
    }
    p[n - 1] = char(L + 128);
    return p;
}

// Reads a prefix: bytes below 128 carry their group, the first byte of 128
// or more is the last one; four bytes at most.
inline uint32_t readPrefix(const char *cell, int *prefixBytes)
{
    uint32_t L = 0;
    int shift = 0;
    int i = 0;
    while (i < 4) {
        const auto b = static_cast<unsigned char>(cell[i++]);
        if (b >= 128) {
            L |= uint32_t(b - 128) << shift;
            break;
        }
        L |= uint32_t(b) << shift;
        shift += 7;
    }
    *prefixBytes = i;
    return L;
}

inline uint32_t readInteger(const char *cell)
{
    uint32_t v;
    std::memcpy(&v, cell, 4);
    return v;
}

inline double readFloat(const char *cell)
{
    double v;
    std::memcpy(&v, cell, 8);
    return v;
}

inline bool isMissingFloat(const char *cell)
{
    uint64_t bits;
    std::memcpy(&bits, cell, 8);
    return bits == ~uint64_t(0);
}

// A text cell's code units (unaligned) and their count; missing gives count -1.
struct TextView {
    const char *units;
    int count;
};
inline TextView readText(const char *cell)
{
    int n = 0;
    const uint32_t L = readPrefix(cell, &n);
    return TextView{cell + n, int(L) - 1};
}

// Decodes UTF-8 into UTF-16 code units the way QString::fromUtf8 does: each
// byte that does not begin a valid sequence (a stray continuation byte, an
// overlong form, a surrogate, a code point above U+10FFFF, a sequence cut
// short) becomes one U+FFFD. out has room for count units. Returns the
// number of units written; invalid is the number of U+FFFD put in.
size_t utf8ToUtf16(const char *bytes, size_t count, char16_t *out, size_t &invalid);

// Encodes UTF-16 code units (count of them, unaligned, little-endian) as
// UTF-8 the way QString::toUtf8 does (an unpaired surrogate becomes "?").
// out has room for 3 * count bytes. Returns the number of bytes written.
size_t utf16ToUtf8(const char *units, size_t count, char *out);

// Room for the text of any double that floatToText writes.
constexpr size_t floatTextRoom = 48;

// The text of a double as the host prints it: "nan", "inf" and "-inf", else
// the shortest text that reads back to the same double, plain for
// magnitudes from 1e-7 up to 1e21 and with an exponent beyond. out has
// floatTextRoom bytes, all of which it may use on the way. Returns the end
// of the text.
char *floatToText(char *out, double d);

} // namespace cells
