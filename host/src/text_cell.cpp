#include "tessaril/text_cell.h"

#include "shortest_double_p.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

namespace cells {

const unsigned char missingNumber[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const unsigned char missingText[1] = {0x80};

namespace {

inline bool isContinuation(unsigned char b)
{
    return (b & 0xC0) == 0x80;
}

} // namespace

size_t utf8ToUtf16(const char *bytes, size_t count, char16_t *out, size_t &invalid)
{
    const auto *s = reinterpret_cast<const unsigned char *>(bytes);
    const unsigned char *const end = s + count;
    char16_t *o = out;
    invalid = 0;
    while (s < end) {
        // Runs of ASCII, eight bytes at a time where they line up.
        while (end - s >= 8) {
            uint64_t w;
            std::memcpy(&w, s, 8);
            if (w & 0x8080808080808080ull)
                break;
            for (int i = 0; i < 8; ++i)
                o[i] = char16_t(s[i]);
            o += 8;
            s += 8;
        }
        if (s == end)
            break;
        const unsigned char b = *s;
        if (b < 0x80) {
            *o++ = char16_t(b);
            ++s;
            continue;
        }
        // A bad sequence gives one U+FFFD for its first byte; decoding goes
        // on at the byte after it.
        int need;
        uint32_t cp;
        uint32_t least;
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
            cp = b & 0x1F;
            least = 0x80;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            cp = b & 0x0F;
            least = 0x800;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            cp = b & 0x07;
            least = 0x10000;
        } else {
            *o++ = char16_t(0xFFFD);
            ++invalid;
            ++s;
            continue;
        }
        bool ok = end - s > need;
        for (int i = 1; ok && i <= need; ++i) {
            if (!isContinuation(s[i]))
                ok = false;
            else
                cp = (cp << 6) | (s[i] & 0x3F);
        }
        if (ok && (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)))
            ok = false;
        if (!ok) {
            *o++ = char16_t(0xFFFD);
            ++invalid;
            ++s;
            continue;
        }
        if (cp >= 0x10000) {
            *o++ = char16_t(0xD800 + ((cp - 0x10000) >> 10));
            *o++ = char16_t(0xDC00 + (cp & 0x3FF));
        } else {
            *o++ = char16_t(cp);
        }
        s += need + 1;
    }
    return size_t(o - out);
}

size_t utf16ToUtf8(const char *units, size_t count, char *out)
{
    auto *o = reinterpret_cast<unsigned char *>(out);
    size_t i = 0;
    auto unit = [units](size_t k) {
        return uint32_t(static_cast<unsigned char>(units[2 * k])) |
               uint32_t(static_cast<unsigned char>(units[2 * k + 1])) << 8;
    };
    while (i < count) {
        // Runs of ASCII, four units at a time.
        while (count - i >= 4) {
            uint64_t w;
            std::memcpy(&w, units + 2 * i, 8);
            if (w & 0xFF80FF80FF80FF80ull)
                break;
            o[0] = static_cast<unsigned char>(w);
            o[1] = static_cast<unsigned char>(w >> 16);
            o[2] = static_cast<unsigned char>(w >> 32);
            o[3] = static_cast<unsigned char>(w >> 48);
            o += 4;
            i += 4;
        }
        if (i == count)
            break;
        uint32_t u = unit(i++);
        if (u < 0x80) {
            *o++ = static_cast<unsigned char>(u);
        } else if (u < 0x800) {
            *o++ = static_cast<unsigned char>(0xC0 | (u >> 6));
            *o++ = static_cast<unsigned char>(0x80 | (u & 0x3F));
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            if (u <= 0xDBFF && i < count && unit(i) >= 0xDC00 && unit(i) <= 0xDFFF) {
                const uint32_t cp = 0x10000 + ((u - 0xD800) << 10) + (unit(i++) - 0xDC00);
                *o++ = static_cast<unsigned char>(0xF0 | (cp >> 18));
                *o++ = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
                *o++ = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
                *o++ = static_cast<unsigned char>(0x80 | (cp & 0x3F));
            } else {
                *o++ = '?';
            }
        } else {
            *o++ = static_cast<unsigned char>(0xE0 | (u >> 12));
            *o++ = static_cast<unsigned char>(0x80 | ((u >> 6) & 0x3F));
            *o++ = static_cast<unsigned char>(0x80 | (u & 0x3F));
        }
    }
    return size_t(o - reinterpret_cast<unsigned char *>(out));
}

namespace {

// "00" to "99", for writing two digits at a time.
struct DigitPairs {
    char text[200];
    constexpr DigitPairs() : text()
    {
        for (int i = 0; i < 100; ++i) {
            text[2 * i] = char('0' + i / 10);
            text[2 * i + 1] = char('0' + i % 10);
        }
    }
};
constexpr DigitPairs digitPairs;

constexpr uint64_t powersOfTen64[] = {1ull,
                                      10ull,
                                      100ull,
                                      1000ull,
                                      10000ull,
                                      100000ull,
                                      1000000ull,
                                      10000000ull,
                                      100000000ull,
                                      1000000000ull,
                                      10000000000ull,
                                      100000000000ull,
                                      1000000000000ull,
                                      10000000000000ull,
                                      100000000000000ull,
                                      1000000000000000ull,
                                      10000000000000000ull,
                                      100000000000000000ull,
                                      1000000000000000000ull,
                                      10000000000000000000ull};

// The number of decimal digits of m: from its bit length, then one
// comparison.
int decimalLength(uint64_t m)
{
    const int guess = (std::bit_width(m | 1) * 1233) >> 12;
    return guess + (m >= powersOfTen64[guess]);
}

// Writes the 8 digits of v, zeros first, at out: two halves of two pairs,
// each found apart from the others.
void putEightDigits(char *out, uint32_t v)
{
    const uint32_t high = v / 10000;
    const uint32_t low = v % 10000;
    std::memcpy(out, digitPairs.text + 2 * (high / 100), 2);
    std::memcpy(out + 2, digitPairs.text + 2 * (high % 100), 2);
    std::memcpy(out + 4, digitPairs.text + 2 * (low / 100), 2);
    std::memcpy(out + 6, digitPairs.text + 2 * (low % 100), 2);
}

// Writes the digits of m so that they end at end.
[[gnu::always_inline]] inline void putDigitsBefore(char *end, uint64_t m)
{
    while (m >= 100000000) {
        end -= 8;
        putEightDigits(end, uint32_t(m % 100000000));
        m /= 100000000;
    }
    auto r = uint32_t(m);
    while (r >= 100) {
        end -= 2;
        std::memcpy(end, digitPairs.text + 2 * (r % 100), 2);
        r /= 100;
    }
    if (r >= 10) {
        end -= 2;
        std::memcpy(end, digitPairs.text + 2 * r, 2);
    } else {
        *--end = char('0' + r);
    }
}

// "D.DDDe+XX" as std::to_chars writes it: the exponent of at least two
// digits, the point only before further digits.
char *scientificText(char *out, DecimalDigits d)
{
    const int n = decimalLength(d.digits);
    putDigitsBefore(out + 1 + n, d.digits);
    out[0] = out[1];
    char *p = out + 1;
    if (n > 1) {
        out[1] = '.';
        p = out + 1 + n;
    }
    int e = d.exponent + n - 1;
    *p++ = 'e';
    *p++ = e < 0 ? '-' : '+';
    if (e < 0)
        e = -e;
    if (e >= 100) {
        *p++ = char('0' + e / 100);
        e %= 100;
    }
    std::memcpy(p, digitPairs.text + 2 * e, 2);
    return p + 2;
}

// Plain text of the digits of a, a double from 1e-7 up to 2^53 that is not
// whole, with places after the point (exponent below zero). Its whole part
// is that of a: no whole number lies in a's rounding interval, so none
// between a and the digits. Writing the parts apart keeps every byte a store
// (reading back bytes just written in pieces stalls). There are at most 17
// digits, so at most 16 places after a whole part and at most 6 zeros after
// "0.": fixed stores of zeros, some past the end of the text, do.
char *plainText(char *out, DecimalDigits d, double a)
{
    const int places = -d.exponent;
    if (a >= 1) {
        const auto whole = uint64_t(a);
        const int n = decimalLength(whole);
        putDigitsBefore(out + n, whole);
        out[n] = '.';
        std::memcpy(out + n + 1, "0000000000000000", 16);
        char *end = out + n + 1 + places;
        putDigitsBefore(end, d.digits - whole * powersOfTen64[places]);
        return end;
    }
    std::memcpy(out, "0.000000", 8);
    putDigitsBefore(out + 2 + places, d.digits);
    return out + 2 + places;
}

// The digits of a whole double from 2^53 up to 1e21, every one of them: the
// fixed form of std::to_chars writes the exact value there, not the
// shortest digits followed by zeros.
char *exactWholeText(char *out, double a)
{
    uint64_t bits;
    std::memcpy(&bits, &a, 8);
    const auto v = static_cast<unsigned __int128>((bits & ((uint64_t(1) << 52) - 1)) | (uint64_t(1) << 52))
                   << (int(bits >> 52) - 1075);
    constexpr uint64_t tenTo16 = 10000000000000000ull;
    const auto high = uint64_t(v / tenTo16);
    const auto low = uint64_t(v % tenTo16);
    if (high == 0) {
        const int n = decimalLength(low);
        putDigitsBefore(out + n, low);
        return out + n;
    }
    const int n = decimalLength(high);
    putDigitsBefore(out + n, high);
    std::memset(out + n, '0', 16);
    putDigitsBefore(out + n + 16, low);
    return out + n + 16;
}

} // namespace

char *floatToText(char *out, double d)
{
    if (std::isnan(d)) {
        std::memcpy(out, "nan", 3);
        return out + 3;
    }
    if (std::isinf(d)) {
        if (d > 0) {
            std::memcpy(out, "inf", 3);
            return out + 3;
        }
        std::memcpy(out, "-inf", 4);
        return out + 4;
    }
    // A whole number below 2^53 is its digits: the shortest text that reads
    // back to it, found without the general search.
    const double a = std::fabs(d);
    if (a < 9007199254740992.0 && d == std::trunc(d) && !(d == 0 && std::signbit(d)))
        return std::to_chars(out, out + floatTextRoom, int64_t(d)).ptr;
    char *p = out;
    if (std::signbit(d))
        *p++ = '-';
    if (a == 0) {
        *p++ = '0';
        return p;
    }
    const bool plain = a >= 1e-7 && a < 1e21;
    if (plain && a >= 9007199254740992.0)
        return exactWholeText(p, a);
    DecimalDigits digits;
    if (shortestDecimal(a, digits))
        return plain ? plainText(p, digits, a) : scientificText(p, digits);
    return std::to_chars(out, out + floatTextRoom, d, plain ? std::chars_format::fixed : std::chars_format::scientific)
        .ptr;
}

} // namespace cells
