#include "tessaril/text_cell.h"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>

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

// The powers of ten up to 10^15, all of them exact doubles.
constexpr double exactPowersOfTen[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                       1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

// The text of a positive double that is not whole, from 1e-7 up, when it is
// a decimal of at most 15 places whose digits stay below 2^50; null when it
// is not one. Such a d is m / 10^k for the smallest k where m, the integer
// nearest d * 10^k, divided by 10^k gives d back: m and 10^k are exact and
// the division rounds correctly, so the digits of m read back to d, as a
// parser's correctly rounded result. The digits below 2^50 leave d's whole
// rounding interval narrower than a quarter of 10^-k, so no other text with
// k places, nor one with fewer digits, reads back to d: this is the text
// the general shortest search gives.
char *shortDecimalText(char *out, double a)
{
    // The proof needs each operation rounded to double once.
    if constexpr (FLT_EVAL_METHOD != 0)
        return nullptr;
    constexpr double limit = 1125899906842624.0; // 2^50
    // The most places worth trying, from the binary exponent: with a below
    // 2^(e + 1), a * 10^k stays below 2^50 up to k = (49 - e) * log10(2).
    uint64_t bits;
    std::memcpy(&bits, &a, 8);
    const int e = int(bits >> 52) - 1023;
    const int most = std::min(int(std::size(exactPowersOfTen)) - 1, int(double(49 - e) * 0.30102999566));
    if (most < 1)
        return nullptr;
    // A match at any k up to most leaves a * 10^most within one and a half
    // units in its last place of a whole number: one look there turns away
    // the long decimals.
    // (A value turned away is only written the general way.)
    const double top = a * exactPowersOfTen[most];
    if (std::fabs(top - double(int64_t(top + 0.5))) > top * 0x1p-51)
        return nullptr;
    for (int k = 1; k <= most; ++k) {
        const double scaled = a * exactPowersOfTen[k];
        if (!(scaled < limit))
            return nullptr;
        // Adding a half and truncating finds the nearest integer wherever a
        // match is possible: a match lies within an eighth of scaled.
        const auto m = int64_t(scaled + 0.5);
        if (double(m) / exactPowersOfTen[k] != a)
            continue;
        char digits[20];
        const size_t n = size_t(std::to_chars(digits, digits + sizeof digits, m).ptr - digits);
        const size_t places = size_t(k);
        if (n > places) {
            std::memcpy(out, digits, n - places);
            out += n - places;
            *out++ = '.';
            std::memcpy(out, digits + n - places, places);
            return out + places;
        }
        *out++ = '0';
        *out++ = '.';
        std::memset(out, '0', places - n);
        out += places - n;
        std::memcpy(out, digits, n);
        return out + n;
    }
    return nullptr;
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
    const bool plain = a == 0 || (a >= 1e-7 && a < 1e21);
    if (plain && a != 0) {
        char *digits = out + (d < 0 ? 1 : 0);
        if (char *end = shortDecimalText(digits, a)) {
            if (d < 0)
                *out = '-';
            return end;
        }
    }
    return std::to_chars(out, out + floatTextRoom, d, plain ? std::chars_format::fixed : std::chars_format::scientific)
        .ptr;
}

} // namespace cells
