/*
 * Turns UTF-16 text into doubles and UTF-8 bytes into text cells. The four public number functions
 * share one template, parse, and differ only in how a code unit is fetched and whether a comma may
 * end the number. parse collects the digits as if there were no point, counts the fraction digits,
 * and scales once at the end by a power of ten from a table. The UTF-8 decoder writes its code
 * units first and the length prefix last, when the length is known.
 */
#include "text_number.h"

#include "row_cells.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

// Powers of ten exactly as the compiler would round the literals 1e0..1e308.
struct PowersOfTen {
    double p[309];
    PowersOfTen()
    {
        // The longest text, "1e308", takes six bytes with its terminator.
        char text[8];
        for (int i = 0; i <= 308; ++i) {
            std::snprintf(text, sizeof text, "1e%d", i);
            p[i] = std::strtod(text, nullptr);
        }
    }
};
const PowersOfTen &powers()
{
    // Built on the first call; C++ makes the initialization of a local static thread-safe.
    static const PowersOfTen table;
    return table;
}

double scaleUp(double v, int power)
{
    return v * powers().p[power];
}

// Powers above 308 take two divisions, because 1e309 does not fit in a double: 324 divides by 1e16
// and then by 1e308.
double scaleDown(double v, int power)
{
    if (power > 308)
        return v / powers().p[power - 308] / 1e308;
    return v / powers().p[power];
}

// Both values are returned with ok false: this one for text that is not a number, the next for
// text that is empty or blank. They are ordinary doubles, so callers have to test ok.
constexpr double notANumber = 4294967295.0;
constexpr double emptyText = 4294967294.0;

double missingValue()
{
    double d;
    std::memcpy(&d, cells::missingNumber, 8);
    return d;
}

double quietNaN()
{
    const uint64_t bits = 0xFFF8000000000000ull;
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
}

bool isBlank(char16_t c)
{
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n';
}
bool isDigit(char16_t c)
{
    return c >= u'0' && c <= u'9';
}
bool isLetter(char16_t c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}
char16_t lower(char16_t c)
{
    return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c;
}

// Reads the text from left to right: blanks, sign, then either a word (nan, inf, null) or digits
// with an optional fraction and exponent. at(i) returns code unit i and is called only for i below
// length.
template <class Get>
double parse(Get at, int length, bool &ok, bool separated)
{
    ok = false;
    if (length <= 0)
        return emptyText;
    int i = 0;
    while (i < length && isBlank(at(i)))
        ++i;
    if (i == length)
        return emptyText;

    // The soft hyphen U+00AD counts as a minus sign as well.
    double sign = 1;
    if (at(i) == u'+') {
        ++i;
    } else if (at(i) == u'-' || at(i) == u'\u00AD') {
        sign = -1;
        ++i;
    }
    if (i == length)
        return notANumber;

    char16_t c = at(i);
    if (!isDigit(c) && c != u'.') {
        const int left = length - i;
        if (left < 3)
            return notANumber;
        auto word = [&](const char16_t *w, int n) {
            if (left < n)
                return false;
            for (int k = 0; k < n; ++k)
                if (lower(at(i + k)) != w[k])
                    return false;
            return true;
        };
        double value;
        int n;
        if (word(u"nan", 3)) {
            value = quietNaN();
            n = 3;
        } else if (word(u"inf", 3)) {
            value = sign * std::numeric_limits<double>::infinity();
            n = 3;
        } else if (word(u"null", 4)) {
            // "null" is read successfully: ok becomes true and the value is the missing-number
            // pattern.
            value = missingValue();
            n = 4;
        } else {
            return notANumber;
        }
        // A letter right after the word makes it another word: "nano" is not a number.
        if (i + n < length && isLetter(at(i + n)))
            return notANumber;
        ok = true;
        return value;
    }

    double value = 0;
    bool intDigits = false;
    while (i < length && isDigit(at(i))) {
        // The digits add up in a double, so integers above 2^53 may be rounded.
        value = value * 10 + (at(i) - u'0');
        intDigits = true;
        ++i;
    }
    if (intDigits)
        ok = true;
    if (i == length)
        return value * sign;
    if (at(i) == u',') {
        if (separated)
            return value * sign;
        // The integer digits had already set ok, so it has to be taken back.
        ok = false;
        return notANumber;
    }

    int fractionDigits = 0;
    if (at(i) == u'.') {
        ++i;
        bool fracDigits = false;
        // For "0.00123" the two zeros are counted here and do not use up the 17 digits allowed
        // below. The digits 123 then raise fractionDigits to 5, and the result is 123 / 1e5.
        if (value == 0) {
            // Leading zeros of the fraction only move the point.
            while (i < length && at(i) == u'0') {
                ++fractionDigits;
                fracDigits = true;
                ++i;
            }
            // "0.00" ends here as zero, with its sign kept; a lone "." has no digit on either side
            // and fails.
            if (i == length) {
                ok = intDigits || fracDigits;
                return ok ? 0.0 * sign : notANumber;
            }
        }
        int taken = 0;
        while (i < length && isDigit(at(i))) {
            value = value * 10 + (at(i) - u'0');
            ++fractionDigits;
            fracDigits = true;
            ++i;
            if (++taken == 17) {
                ok = true;
                return scaleDown(value, fractionDigits) * sign;
            }
        }
        if (!intDigits && !fracDigits) {
            ok = false;
            return notANumber;
        }
        ok = true;
    }

    if (i < length && (at(i) == u'e' || at(i) == u'E')) {
        ++i;
        int expSign = 1;
        if (i < length && (at(i) == u'+' || at(i) == u'-')) {
            expSign = at(i) == u'-' ? -1 : 1;
            ++i;
        }
        while (i < length && at(i) == u'0')
            ++i;
        int exponent = 0;
        for (int k = 0; k < 3 && i < length && isDigit(at(i)); ++k, ++i)
            exponent = exponent * 10 + (at(i) - u'0');
        // The fraction digits and the exponent merge into one scaling step. "1.5e3" has value 15
        // and one fraction digit, so power is 3 - 1 = 2 and the result is 15 * 100 = 1500.
        const int power = expSign * exponent - fractionDigits;
        if (power > 308)
            return DBL_MAX * sign;
        if (power < -324)
            return 2.2250738585072014e-308 * sign;
        return (power >= 0 ? scaleUp(value, power) : scaleDown(value, -power)) * sign;
    }
    return (fractionDigits ? scaleDown(value, fractionDigits) : value) * sign;
}

struct Aligned {
    const char16_t *t;
    char16_t operator()(int i) const { return t[i]; }
};
// The index counts code units, hence the factor 2. memcpy is needed because the address may be
// odd, where a direct char16_t read would be undefined.
struct Unaligned {
    const char *t;
    char16_t operator()(int i) const
    {
        char16_t c;
        // Tested after decoding, so destination has already been overwritten when null is
        // returned.
        std::memcpy(&c, t + 2 * i, 2);
        return c;
    }
};

} // namespace

double parseNumber(const char16_t *text, bool &ok, int length)
{
    return parse(Aligned{text}, length, ok, false);
}

double parseNumberSeparated(const char16_t *text, bool &ok, int length)
{
    return parse(Aligned{text}, length, ok, true);
}

double parseNumberUnaligned(const char *units, bool &ok, int length)
{
    return parse(Unaligned{units}, length, ok, false);
}

double parseNumberSeparatedUnaligned(const char *units, bool &ok, int length)
{
    return parse(Unaligned{units}, length, ok, true);
}

// Twice count bytes are enough because no sequence gives more code units than it has bytes: one to
// three bytes give one unit, four bytes give two.
char *utf8ToTextCell(const char *bytes, int count, char *destination, bool &invalid)
{
    invalid = false;
    const auto *p = reinterpret_cast<const unsigned char *>(bytes);
    int end = count;
    while (end > 0 && p[end - 1] == 0)
        --end;

    char *out = destination;
    auto put = [&out](uint32_t unit) {
        const char16_t u = char16_t(unit);
        std::memcpy(out, &u, 2);
        out += 2;
    };
    int i = 0;
    while (i < end) {
        // Runs of ASCII, eight bytes at a time.
        while (i + 8 <= end) {
            uint64_t chunk;
            std::memcpy(&chunk, p + i, 8);
            // A set top bit in any of the eight bytes means non-ASCII. The code below then takes
            // one character and the outer loop tries the fast run again.
            if (chunk & 0x8080808080808080ull)
                break;
            for (int k = 0; k < 8; ++k)
                put(p[i + k]);
            i += 8;
        }
        if (i >= end)
            break;
        const unsigned char b = p[i];
        if (b < 0x80) {
            put(b);
            ++i;
            continue;
        }
        int follow;
        uint32_t cp;
        if ((b & 0xE0) == 0xC0) {
            follow = 1;
            cp = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            follow = 2;
            cp = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            follow = 3;
            cp = b & 0x07;
        } else {
            follow = -1;
            cp = b;
        }
        // A stray byte, or a sequence cut by the end of the input, stands
        // for itself.
        if (follow < 0 || i + follow >= end) {
            invalid = true;
            put(b);
            ++i;
            continue;
        }
        // Each following byte adds six bits: E2 82 AC starts with 2, becomes 0x82 and then 0x20AC.
        for (int k = 1; k <= follow; ++k)
            cp = (cp << 6) | (p[i + k] & 0x3F);
        i += follow + 1;
        if (cp > 0xFFFF) {
            if (cp > 0x10FFFF) {
                invalid = true;
                put(0xFFFD);
                continue;
            }
            // Code points above 0xFFFF need a surrogate pair: 0x1F600 gives 0xD83D and 0xDE00. The
            // low half can use cp directly, as subtracting 0x10000 leaves the low ten bits
            // unchanged.
            put(0xD800 + ((cp - 0x10000) >> 10));
            put(0xDC00 + (cp & 0x3FF));
        } else {
            put(cp);
        }
    }
    const size_t units = size_t(out - destination) / 2;
    if (units > cells::maxTextUnits)
        return nullptr;
    // The number passed on is one more than the count of units, so an empty text passes 1.
    return cells::writePrefixBefore(destination, uint32_t(units) + 1);
}
