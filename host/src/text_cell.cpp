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

// The powers of ten up to 10^22, all of them exact doubles.
constexpr double exactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                       1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr int64_t integerPowersOfTen[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
constexpr double digitsLimit = 1125899906842624.0; // 2^50

// Texts for doubles that are m * 10^k or m / 10^k with m below 2^50 and 10^k
// exact. With both exact and one correct rounding after the product or the
// quotient, the double is what a parser makes of the digits of m and k, so
// they read back to it. m below 2^50 leaves the double's rounding interval
// narrower than a quarter of 10^k (of 10^-k), so no other m reads back to it
// for the same k, and m with the zeros it ends in moved into k has the
// fewest digits of all: it is the text the general shortest search gives.
// A match for some k gives one for every k that keeps m below 2^50 (m times
// a power of ten), so one look at the k that makes m largest tells.

// Drops the zeros m ends in, up to limit of them; returns how many.
int dropZeros(int64_t &m, int limit)
{
    int dropped = 0;
    for (const int step : {8, 4, 2, 1}) {
        if (limit - dropped >= step && m % integerPowersOfTen[step] == 0) {
            m /= integerPowersOfTen[step];
            dropped += step;
        }
    }
    return dropped;
}

// Writes the digits of m; returns their count.
int putDigits(char *digits, int64_t m)
{
    return int(std::to_chars(digits, digits + 20, m).ptr - digits);
}

// e where a positive normal double lies from 2^e to 2^(e + 1).
int binaryExponent(double a)
{
    uint64_t bits;
    std::memcpy(&bits, &a, 8);
    return int(bits >> 52) - 1023;
}

// The text of a positive double from 1e-7 up that is not whole, when it is
// a decimal of at most 15 places; null when it is not one.
char *shortDecimalText(char *out, double a)
{
    // The proof needs each operation rounded to double once.
    if constexpr (FLT_EVAL_METHOD != 0)
        return nullptr;
    // The most places that keep m below 2^50, from the binary exponent: with
    // a from 2^e to 2^(e + 1), (49 - e) * log10(2) of them, or one more.
    const int e = binaryExponent(a);
    int places = std::min(15, int(double(49 - e) * 0.30102999566) + 1);
    if (places >= 1 && !(a * exactPowersOfTen[places] < digitsLimit))
        --places;
    if (places < 1)
        return nullptr;
    // Adding a half and truncating finds the nearest integer wherever a
    // match is possible: a match lies within an eighth of the product.
    const double scaled = a * exactPowersOfTen[places];
    auto m = int64_t(scaled + 0.5);
    // Most doubles that are no such decimal are told apart before the
    // division: the difference is exact, and for a match it is at most a
    // quarter (the eighth above and the product's rounding).
    if (std::fabs(scaled - double(m)) > 0.25 || double(m) / exactPowersOfTen[places] != a)
        return nullptr;
    places -= dropZeros(m, places - 1);
    char digits[20];
    const int n = putDigits(digits, m);
    if (n > places) {
        std::memcpy(out, digits, size_t(n - places));
        out += n - places;
        *out++ = '.';
        std::memcpy(out, digits + n - places, size_t(places));
        return out + places;
    }
    *out++ = '0';
    *out++ = '.';
    std::memset(out, '0', size_t(places - n));
    out += places - n;
    std::memcpy(out, digits, size_t(n));
    return out + n;
}

// The text of a double of 1e21 or more when it is m * 10^k with k up to 22;
// null when it is not one. The form is "D.DDDe+XX".
char *shortScientificText(char *out, double a)
{
    if constexpr (FLT_EVAL_METHOD != 0)
        return nullptr;
    // The fewest zeros that bring m below 2^50, from the binary exponent as
    // above: (e - 49) * log10(2) of them, or one more.
    const int e = binaryExponent(a);
    int zeros = int(double(e - 49) * 0.30102999566);
    if (zeros <= 22 && !(a / exactPowersOfTen[zeros] < digitsLimit))
        ++zeros;
    if (zeros > 22)
        return nullptr;
    auto m = int64_t(a / exactPowersOfTen[zeros] + 0.5);
    if (double(m) * exactPowersOfTen[zeros] != a)
        return nullptr;
    zeros += dropZeros(m, 15);
    char digits[20];
    const int n = putDigits(digits, m);
    const int exponent = zeros + n - 1;
    *out++ = digits[0];
    if (n > 1) {
        *out++ = '.';
        std::memcpy(out, digits + 1, size_t(n - 1));
        out += n - 1;
    }
    // From 1e21 up to 2^50 * 10^22 the exponent has two digits.
    *out++ = 'e';
    *out++ = '+';
    *out++ = char('0' + exponent / 10);
    *out++ = char('0' + exponent % 10);
    return out;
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
    if (a != 0 && (plain || a >= 1e21)) {
        char *digits = out + (d < 0 ? 1 : 0);
        if (char *end = plain ? shortDecimalText(digits, a) : shortScientificText(digits, a)) {
            if (d < 0)
                *out = '-';
            return end;
        }
    }
    return std::to_chars(out, out + floatTextRoom, d, plain ? std::chars_format::fixed : std::chars_format::scientific)
        .ptr;
}

} // namespace cells
