/*
 * Checks the two conversions between text and cells: parsing numbers from UTF-16 and decoding
 * UTF-8 into a text cell. One table runs through parseNumber, parseNumberSeparated and
 * parseNumberUnaligned, so the variants are held to the same results except where a row says
 * otherwise. Special words are compared by bit pattern. The decoder tests supply a buffer with
 * four free bytes before the text, where the length prefix is placed.
 */
#include "plugin/row_cells.h"
#include "plugin/text_number.h"

#include <QString>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace {

// NaN never compares equal to itself, so exact checks go through the bits; memcpy reads them
// without breaking aliasing rules.
uint64_t bitsOf(double d)
{
    uint64_t b;
    std::memcpy(&b, &d, 8);
    return b;
}

struct NumberCase {
    const char16_t *text;
    bool ok;
    double value;           // compared when ok, and always for the two failure values
    bool separatedDiffers;  // parseNumberSeparated gives sepOk / sepValue instead
    bool sepOk;
    double sepValue;
};

// Both come with ok set to false: notNumber for text that does not start a number, empty for text
// that is blank or has no characters.
constexpr double notNumber = 4294967295.0;
constexpr double empty = 4294967294.0;

// Parsing stops at the first character it cannot use, so 12abc gives 12. A comma makes parseNumber
// fail, while parseNumberSeparated ends the number there and gives 3 for 3,5. Exponents out of
// range are clamped: 1e400 becomes the largest double and -1e-400 the negative smallest normal
// one. The soft hyphen U+00AD counts as a minus sign.
const NumberCase numberCases[] = {
    {u"", false, empty, false, false, 0},
    {u" \t\r\n", false, empty, false, false, 0},
    {u"x", false, notNumber, false, false, 0},
    {u"-", false, notNumber, false, false, 0},
    {u"12", true, 12, false, false, 0},
    {u" -1.5e2", true, -150, false, false, 0},
    {u"\u00AD1.5e2", true, -150, false, false, 0},
    {u"+7", true, 7, false, false, 0},
    {u".5", true, 0.5, false, false, 0},
    {u"0.0005", true, 0.0005, false, false, 0},
    {u"0.000", true, 0, false, false, 0},
    {u".", false, notNumber, false, false, 0},
    {u"5.", true, 5, false, false, 0},
    {u"12abc", true, 12, false, false, 0},
    {u"3,5", false, notNumber, true, true, 3},
    {u"1.25E-3", true, 0.00125, false, false, 0},
    {u"1e0005", true, 1e5, false, false, 0},
    {u"1e1234", true, 1e123, false, false, 0}, // at most three exponent digits
    {u"1e400", true, std::numeric_limits<double>::max(), false, false, 0},
    {u"-1e-400", true, -2.2250738585072014e-308, false, false, 0},
    {u"0.12345678901234567890", true, 0.12345678901234567, false, false, 0},
    {u"inf", true, std::numeric_limits<double>::infinity(), false, false, 0},
    {u"-INF", true, -std::numeric_limits<double>::infinity(), false, false, 0},
    {u"Infinity", false, notNumber, false, false, 0},
    {u"nullx", false, notNumber, false, false, 0},
    {u"in", false, notNumber, false, false, 0},
};

} // namespace

TEST(ParseNumber, TableOfCases)
{
    for (const NumberCase &c : numberCases) {
        const int len = int(std::char_traits<char16_t>::length(c.text));
        // Starts as the opposite of the expected value, so a parser that never sets the flag
        // fails.
        bool ok = !c.ok;
        const double v = parseNumber(c.text, ok, len);
        EXPECT_EQ(ok, c.ok) << QString::fromUtf16(c.text).toStdString();
        if (c.ok || c.value == notNumber || c.value == empty)
            EXPECT_DOUBLE_EQ(v, c.value) << QString::fromUtf16(c.text).toStdString();

        bool sepOk = false;
        const double sv = parseNumberSeparated(c.text, sepOk, len);
        const bool expectOk = c.separatedDiffers ? c.sepOk : c.ok;
        const double expectValue = c.separatedDiffers ? c.sepValue : c.value;
        EXPECT_EQ(sepOk, expectOk) << QString::fromUtf16(c.text).toStdString();
        if (expectOk)
            EXPECT_DOUBLE_EQ(sv, expectValue) << QString::fromUtf16(c.text).toStdString();

        // The unaligned variant reads the same code units from inside a cell.
        char buffer[128];
        // Starting one byte in imitates text behind a one-byte prefix. The 128 bytes then have
        // room for 63 code units, so a longer row needs a larger buffer.
        std::memcpy(buffer + 1, c.text, size_t(len) * 2);
        bool uok = false;
        const double uv = parseNumberUnaligned(buffer + 1, uok, len);
        EXPECT_EQ(uok, ok);
        EXPECT_EQ(bitsOf(uv), bitsOf(v));
    }
}

TEST(ParseNumber, SpecialWordsGiveTheirExactBitPatterns)
{
    bool ok = false;
    EXPECT_EQ(bitsOf(parseNumber(u"nan", ok, 3)), 0xFFF8000000000000ull);
    EXPECT_TRUE(ok);
    EXPECT_EQ(bitsOf(parseNumber(u"NaN ", ok, 4)), 0xFFF8000000000000ull);
    // The null pattern, with all bits set, is also a NaN, so only the bits tell it from the word
    // nan.
    EXPECT_EQ(bitsOf(parseNumber(u"NULL", ok, 4)), ~uint64_t(0));
    EXPECT_TRUE(ok);
    EXPECT_EQ(bitsOf(parseNumber(u"null", ok, 4)), ~uint64_t(0));
}

TEST(Utf8ToTextCell, DecodesDropsTrailingZerosAndFlagsBadBytes)
{
    // Zero bytes are dropped at the end but kept inside the text. A byte that is not valid UTF-8
    // becomes the code unit of the same value and sets invalid.
    struct Case {
        QByteArray utf8;
        std::u16string units;
        bool invalid;
    } cases[] = {
        {QByteArray("abc\0\0", 5), u"abc", false},
        {QByteArray("\0\0", 2), u"", false},
        {QByteArray("a\0b", 3), std::u16string(u"a\0b", 3), false},
        {QByteArray("\x80", 1), u"\u0080", true},
        {QByteArray("h\xC3\xA9!", 4), u"h\u00E9!", false},
        {QByteArray("\xE2\x82\xAC", 3), u"\u20AC", false},
        {QByteArray("\xF0\x9F\x98\x80", 4), u"\xD83D\xDE00", false},
        {QByteArray("x\xE2\x82", 3), u"x\u00E2\u0082", true}, // cut short at the end
        {QByteArray("\xFF", 1), u"\u00FF", true},
    };
    for (const Case &c : cases) {
        // Two bytes per input byte are enough, since a UTF-8 sequence never gives more code units
        // than it has bytes.
        std::vector<char> buf(8 + size_t(c.utf8.size()) * 2);
        bool invalid = !c.invalid;
        char *cell = utf8ToTextCell(c.utf8.constData(), int(c.utf8.size()), buf.data() + 4, invalid);
        EXPECT_EQ(invalid, c.invalid) << c.utf8.toHex().constData();
        const cells::TextView t = cells::readText(cell);
        ASSERT_EQ(t.count, int(c.units.size())) << c.utf8.toHex().constData();
        std::u16string got(size_t(t.count), u'\0');
        std::memcpy(got.data(), t.units, size_t(t.count) * 2);
        EXPECT_TRUE(got == c.units) << c.utf8.toHex().constData();
        // The text stays where it was decoded; only the start of the cell moves with the length of
        // the prefix.
        EXPECT_EQ(t.units, buf.data() + 4);
    }
}

TEST(Utf8ToTextCell, ATextLongerThanACellCanHoldGivesNoCell)
{
    // Four prefix bytes count up to 2^28 - 1, the empty text being 1.
    const size_t most = cells::maxTextUnits;
    ASSERT_EQ(most, (size_t(1) << 28) - 2);
    // Each a is one byte and one unit, so this hits the limit exactly; both buffers together take
    // about 800 MB.
    std::vector<char> utf8(most + 1, 'a');
    std::vector<char> room(4 + 2 * utf8.size());
    bool invalid = false;
    EXPECT_EQ(utf8ToTextCell(utf8.data(), int(most + 1), room.data() + 4, invalid), nullptr);

    char *cell = utf8ToTextCell(utf8.data(), int(most), room.data() + 4, invalid);
    ASSERT_NE(cell, nullptr);
    int prefixBytes = 0;
    EXPECT_EQ(cells::readPrefix(cell, &prefixBytes), uint32_t(most) + 1);
    EXPECT_EQ(prefixBytes, 4);
    // A four-byte prefix uses up all the space reserved in front of the text.
    EXPECT_EQ(cell, room.data());
}
