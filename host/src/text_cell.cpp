#include "tessaril/text_cell.h"

#include "shortest_double_p.h"

#include <algorithm>
#include <bit>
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
void putDigitsBefore(char *end, uint64_t m)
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
    if (char *end = plain ? shortDecimalText(p, a) : a >= 1e21 ? shortScientificText(p, a) : nullptr)
        return end;
    DecimalDigits digits;
    if (shortestDecimal(a, digits))
        return plain ? plainText(p, digits, a) : scientificText(p, digits);
    return std::to_chars(out, out + floatTextRoom, d, plain ? std::chars_format::fixed : std::chars_format::scientific)
        .ptr;
}

} // namespace cells
