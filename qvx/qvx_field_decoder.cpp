/*
 * Decodes the bytes of QVX records into row cells, one function per column. chooseQvxDecoder
 * checks a field header once and picks a template instance with encoding, byte order, null flag
 * and dual mode already fixed, so little of that is tested per row. A decoder returns 0 with the
 * cell set and the cursor behind the field, 1 when the buffer ends first (the cursor then stays
 * where it was), or 2 for wrong data. Decoders share the QvxRecordCursor: position, end, arena and
 * two reused strings. probeQvxRecords runs such a set of decoders over a buffer to test whether a
 * layout fits.
 */
#include "qvx_field_decoder.h"

#include "plugin/action_support.h"
#include "plugin/row_cells.h"
#include "plugin/text_number.h"
#include "qvx_column_writer.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

namespace {

// A number's bytes as stored: least significant first, or, in fields whose
// header sets BigEndian, most significant first.
template <class T, bool BigEndian = false>
T load(const char *p)
{
    // Copied bytewise because a field may start at any address in the buffer. Reversing the bytes
    // for BigEndian relies on a host that stores the least significant byte first.
    T v;
    if constexpr (BigEndian) {
        char bytes[sizeof v];
        for (size_t i = 0; i < sizeof v; ++i)
            bytes[i] = p[sizeof v - 1 - i];
        std::memcpy(&v, bytes, sizeof v);
    } else {
        std::memcpy(&v, p, sizeof v);
    }
    return v;
}

// Wrong data: the run fails, unless the layout of a file is being tried out
// (no action then), where the result only rules a layout out.
int wrongData(QvxRecordCursor &c, const QString &message)
{
    if (c.action)
        plugin::failAction(c.action, message);
    // Unlike 1, this result cannot be cured by supplying more bytes.
    return 2;
}

char *floatCell(QvxRecordCursor &c, double v)
{
    // A float cell is the bare 8 bytes of the double, with no prefix before them.
    char *cell = c.arena->alloc(8);
    std::memcpy(cell, &v, 8);
    return cell;
}

double scaled(const QvxColumnState &s, double v)
{
    // The factor is 10 to the power of |decimals|. With 2 decimals a stored 12345 gives 123.45,
    // with -2 it gives 1234500. Dividing by 100 rounds once, whereas multiplying by 0.01, which
    // has no exact double, would add a second error.
    return s.divide ? v / s.factor : v * s.factor;
}

// An ASCII text as a text cell.
char *asciiCell(QvxRecordCursor &c, const char *text, size_t n)
{
    // The 4 bytes in front are for the length prefix, which is written backwards from the text, so
    // the returned cell starts somewhere in them. The prefix holds the number of units plus 1, so
    // an empty text has prefix 1.
    char *room = c.arena->alloc(4 + n * 2) + 4;
    for (size_t i = 0; i < n; ++i) {
        // Going through unsigned char keeps a byte above 127 from being sign-extended into a wrong
        // code unit.
        const char16_t u = static_cast<unsigned char>(text[i]);
        std::memcpy(room + 2 * i, &u, 2);
    }
    return cells::writePrefixBefore(room, uint32_t(n) + 1);
}

// Null when the text does not fit a cell (the caller fails the run).
char *utf8Cell(QvxRecordCursor &c, const char *bytes, size_t n)
{
    // Two bytes of room per input byte are enough: UTF-8 never has fewer bytes than the same text
    // has UTF-16 units (4 bytes make at most 2 units).
    char *room = c.arena->alloc(4 + n * 2) + 4;
    bool invalid = false;
    return utf8ToTextCell(bytes, int(n), room, invalid);
}

// UTF-16 code units copied as they are; trailing zero units dropped when
// asked (fixed-width fields are padded with them). Null when the text does
// not fit a cell.
char *utf16Cell(QvxRecordCursor &c, const char *units, size_t count, bool dropTrailingZeros)
{
    // Both bytes of a unit must be zero for it to go. A field of nothing but zeros ends with count
    // 0 and becomes an empty text, not a missing one.
    if (dropTrailingZeros)
        while (count > 0 && units[2 * count - 1] == 0 && units[2 * count - 2] == 0)
            --count;
    // Tested after the padding is gone, so a wide field with a short text still fits, and before
    // any room is taken for it.
    if (count > cells::maxTextUnits)
        return nullptr;
    char *room = c.arena->alloc(4 + count * 2) + 4;
    std::memcpy(room, units, count * 2);
    return cells::writePrefixBefore(room, uint32_t(count) + 1);
}

// A text longer than a cell's length prefix can count: cutting it would
// pass a changed value on.
int tooLong(QvxRecordCursor &c, int column)
{
    return wrongData(c, QStringLiteral("Cannot open file '%1': Structure Error: the text of column '%2' on "
                                                "row %3 is longer than a cell can hold (%4 characters).")
                                     .arg(c.fileName, c.columns[column].name)
                                     .arg(c.record)
                                     .arg(cells::maxTextUnits));
}

// --- numbers --------------------------------------------------------------

template <class T, bool BE>
int decodeReal(QvxRecordCursor &c, int, char **cell)
{
    // The length is tested before anything is read, and the cursor moves only after the value is
    // taken. The same field can therefore be decoded again from its start once more bytes are
    // there.
    if (c.end - c.pos < qsizetype(sizeof(T)))
        return 1;
    *cell = floatCell(c, double(load<T, BE>(c.pos)));
    c.pos += sizeof(T);
    return 0;
}

// For unsigned types of up to 4 bytes, whose values fit an integer cell as they are. The type T
// must stay unsigned, as a signed one would spread its sign bit.
template <class T, bool BE>
int decodeIntegerCell(QvxRecordCursor &c, int, char **cell)
{
    if (c.end - c.pos < qsizetype(sizeof(T)))
        return 1;
    // Widened with zeros: a one-byte 0xFF becomes 255.
    const uint32_t v = load<T, BE>(c.pos);
    *cell = c.arena->alloc(4);
    std::memcpy(*cell, &v, 4);
    c.pos += sizeof(T);
    return 0;
}

// For integers that an integer cell cannot hold: signed, 8 bytes wide or with decimals. They pass
// through a double, which is exact for whole numbers up to 2^53 in size.
template <class T, bool BE>
int decodeScaled(QvxRecordCursor &c, int column, char **cell)
{
    if (c.end - c.pos < qsizetype(sizeof(T)))
        return 1;
    *cell = floatCell(c, scaled(c.columns[column], double(load<T, BE>(c.pos))));
    c.pos += sizeof(T);
    return 0;
}

// --- texts ----------------------------------------------------------------

template <bool BE>
uint64_t readCount(const char *p, int width)
{
    // Each step shifts the earlier bytes up by 8 bits, so the loop starts at the most significant
    // byte. The bytes 02 01 give 258 in little-endian order and 513 in big-endian order. A width
    // above 8 would push bits out, which chooseNumberDecoder rules out.
    uint64_t n = 0;
    if (BE)
        for (int i = 0; i < width; ++i)
            n = (n << 8) | static_cast<unsigned char>(p[i]);
    else
        for (int i = width - 1; i >= 0; --i)
            n = (n << 8) | static_cast<unsigned char>(p[i]);
    return n;
}

// The count is in bytes for both encodings, hence n / 2 units for UTF-16. The cursor moves on by n
// itself, so an odd count still leaves it at the next field.
template <bool Utf16, bool BE>
int decodeCounted(QvxRecordCursor &c, int column, char **cell)
{
    // The count takes all ByteWidth bytes, in the field's byte order.
    const int width = c.columns[column].width;
    if (c.end - c.pos < width)
        return 1;
    const uint64_t n = readCount<BE>(c.pos, width);
    // The count is compared with the bytes left instead of being added to the pointer, since a
    // huge count would overflow it. The test above makes the left side non-negative, so the cast
    // to unsigned keeps its value.
    if (uint64_t(c.end - c.pos - width) < n)
        return 1;
    const char *text = c.pos + width;
    *cell = Utf16 ? utf16Cell(c, text, size_t(n / 2), false) : utf8Cell(c, text, size_t(n));
    if (!*cell)
        return tooLong(c, column);
    c.pos = text + n;
    return 0;
}

// The width is in bytes here too, so a UTF-16 field of width 20 holds 10 units. The cursor moves
// by the full width, however much padding was dropped.
template <bool Utf16>
int decodeFixed(QvxRecordCursor &c, int column, char **cell)
{
    const int width = c.columns[column].width;
    if (c.end - c.pos < width)
        return 1;
    *cell = Utf16 ? utf16Cell(c, c.pos, size_t(width / 2), true) : utf8Cell(c, c.pos, size_t(width));
    if (!*cell)
        return tooLong(c, column);
    c.pos += width;
    return 0;
}

// The end of a zero-terminated text from p, or null when the buffer ends
// first.
const char *findZero8(const char *p, const char *end)
{
    // With p at the end the length is 0 and memchr finds nothing, so an exhausted buffer also
    // gives null.
    return static_cast<const char *>(std::memchr(p, 0, size_t(end - p)));
}

// Steps by whole units, because two zero bytes may also belong to two neighbouring units: 41 00 00
// 01 is U+0041 and U+0100 in little-endian order and holds no terminator. A single byte left at
// the end is not looked at.
const char *findZero16(const char *p, const char *end)
{
    for (; end - p >= 2; p += 2)
        if (p[0] == 0 && p[1] == 0)
            return p;
    return nullptr;
}

// The terminator is searched for before any cell is made, so a text cut off by the end of the
// buffer costs no arena room and is simply tried again later.
int decodeZeroTerminated8(QvxRecordCursor &c, int column, char **cell)
{
    const char *zero = findZero8(c.pos, c.end);
    if (!zero)
        return 1;
    *cell = utf8Cell(c, c.pos, size_t(zero - c.pos));
    if (!*cell)
        return tooLong(c, column);
    // The terminator belongs to the field and is skipped, but is not part of the text.
    c.pos = zero + 1;
    return 0;
}

int decodeZeroTerminated16(QvxRecordCursor &c, int column, char **cell)
{
    const char *zero = findZero16(c.pos, c.end);
    if (!zero)
        return 1;
    *cell = utf16Cell(c, c.pos, size_t(zero - c.pos) / 2, false);
    if (!*cell)
        return tooLong(c, column);
    // The terminator is a whole unit, so two bytes are skipped.
    c.pos = zero + 2;
    return 0;
}

// --- packed decimals ------------------------------------------------------

// Two digits per byte, high nibble first; the low nibble of the last byte is
// the sign when it is 0xA to 0xF (0xB and 0xD negative), otherwise one more
// digit. The stored integer has `decimals` digits right of the point.
int decodePackedBcd(QvxRecordCursor &c, int column, char **cell)
{
    // The result is a text built digit by digit, not a double, so long decimals keep all their
    // digits. The bytes 12 3D with 2 decimals give the digits 123, negative, and the text -1.23.
    const QvxColumnState &s = c.columns[column];
    const int width = s.width;
    if (c.end - c.pos < width)
        return 1;
    const auto *b = reinterpret_cast<const unsigned char *>(c.pos);
    // The cursor's strings are cleared and filled again for each value, which lets them keep their
    // storage from row to row.
    std::string &digits = c.scratch;
    digits.clear();
    bool negative = false;
    for (int i = 0; i < width; ++i) {
        const int hi = b[i] >> 4;
        const int lo = b[i] & 0x0F;
        const bool last = i == width - 1;
        // A sign may stand only in the low nibble of the last byte; a nibble above 9 anywhere else
        // is wrong data.
        if (hi > 9 || (lo > 9 && !last))
            return wrongData(c, QStringLiteral("Cannot open file '%1': Structure Error: invalid packed "
                                               "decimal digit in column %2 on row %3.")
                                    .arg(c.fileName)
                                    .arg(column + 1)
                                    .arg(c.record));
        digits += char('0' + hi);
        if (last && lo > 9)
            negative = lo == 0xB || lo == 0xD;
        else
            digits += char('0' + lo);
    }
    // Negative decimals append zeros: 123 with -2 becomes 12300. Otherwise zeros go in front until
    // one digit stands left of the point: 5 with 2 decimals becomes 005 and then 0.05. The same
    // step turns a field without digits into 0.
    const int d = s.decimals;
    if (d < 0)
        digits.append(size_t(-d), '0');
    else if (size_t(d) + 1 > digits.size())
        digits.insert(0, size_t(d) + 1 - digits.size(), '0');
    size_t intDigits = d > 0 ? digits.size() - size_t(d) : digits.size();
    size_t first = 0;
    // Leading zeros go, but the last digit before the point stays, so 007 gives 7 and 000 gives 0.
    while (first + 1 < intDigits && digits[first] == '0')
        ++first;
    std::string &out = c.text;
    out.clear();
    // A zero with a negative sign nibble is written without the minus.
    if (negative && digits.find_first_not_of('0') != std::string::npos)
        out += '-';
    out.append(digits, first, intDigits - first);
    if (d > 0) {
        out += '.';
        out.append(digits, intDigits, std::string::npos);
    }
    *cell = asciiCell(c, out.data(), out.size());
    c.pos += width;
    return 0;
}

// --- duals ----------------------------------------------------------------

// Qlik writes every value as a dual, so most texts are just their number
// written out: such a text stands for the value alone. It must read as
// exactly the number, and wholly (12abc is more than 12).
bool textShowsNumber(const char *units, size_t count, double value)
{
    // The limit is the size of the buffer below. A longer text is not taken for the plain number,
    // so the dual keeps both parts.
    if (count == 0 || count > 64)
        return false;
    char16_t text[64];
    std::memcpy(text, units, count * 2);
    if (numberPrefixLength(text, int(count), u'.') != int(count))
        return false;
    // The parsed value must equal the stored one exactly: 2.50 stands for 2.5, but 2.49 does not.
    // A NaN equals nothing, so its text is never taken to show the number.
    bool ok = false;
    const double v = parseNumber(text, ok, int(count));
    return ok && v == value;
}

// Duals in one of three ways (QvxDualMode): the number and the text as one
// text, the text alone (a number without a text written out), or the number
// alone in a float cell (a text without a number read as one, if it is).
template <bool Utf16, bool BE, int Mode>
int decodeDual(QvxRecordCursor &c, int column, char **cell)
{
    // The cursor stays on the flag byte until the whole dual is read; p runs ahead in its place.
    // Each return of 1 thus leaves the dual to be decoded again from its flag.
    constexpr bool asNumber = Mode == int(QvxDualMode::Number);
    constexpr bool asText = Mode == int(QvxDualMode::Text);
    if (c.pos >= c.end)
        return 1;
    const int flag = static_cast<unsigned char>(*c.pos);
    const char *p = c.pos + 1;
    char number[40];
    int numberLen = 0;
    double numberValue = 0;
    // The flag tells what follows: 1 a 4-byte integer, 2 a double, 5 and 6 the same numbers with a
    // text behind them, 4 a text alone, 0 nothing at all.
    switch (flag) {
    case 0:
        *cell = asNumber ? cells::missingNumberCell() : cells::missingTextCell();
        c.pos = p;
        return 0;
    case 1:
    case 5:
        if (c.end - p < 4)
            return 1;
        numberValue = load<int32_t, BE>(p);
        // to_chars writes no terminating zero, so the length is taken from the pointer it returns.
        // The 40 bytes hold the longest integer (11 characters) as well as a double of 16 digits
        // with sign, point and exponent.
        numberLen = int(std::to_chars(number, number + sizeof number, load<int32_t, BE>(p)).ptr - number);
        p += 4;
        break;
    case 2:
    case 6:
        if (c.end - p < 8)
            return 1;
        numberValue = load<double, BE>(p);
        // as printf's "%.16g" writes it
        numberLen = int(std::to_chars(number, number + sizeof number, numberValue, std::chars_format::general, 16).ptr -
                        number);
        p += 8;
        break;
    case 4:
        break;
    default:
        return wrongData(c, QStringLiteral("Structure Error: invalid 'QvxQvSpecialFlag' (%1) for column %2 %3.")
                                .arg(flag)
                                .arg(column + 1)
                                .arg(Utf16 ? QStringLiteral("(2)") : QStringLiteral("(1)")));
    }
    // These two flags have no text part. Searching for a terminator here would run into the next
    // field.
    if (flag == 1 || flag == 2) {
        *cell = asNumber ? floatCell(c, numberValue) : asciiCell(c, number, size_t(numberLen));
        c.pos = p;
        return 0;
    }
    // The end of the text is needed even when only the number is wanted, because it tells where
    // the next field begins.
    const char *zero = Utf16 ? findZero16(p, c.end) : findZero8(p, c.end);
    if (!zero)
        return 1;
    const char *next = zero + (Utf16 ? 2 : 1);
    if (asNumber && flag != 4) {
        *cell = floatCell(c, numberValue);
        c.pos = next;
        return 0;
    }
    // Room for the number, a blank and the text; the text is put in place
    // first so that it can be compared with the number.
    const size_t lead = numberLen && !asText ? size_t(numberLen) + 1 : 0;
    // For UTF-8 this is the byte count, an upper bound of the units; the true number is read back
    // from the cell's prefix afterwards. For UTF-16 it is already exact and can be tested at once.
    const size_t textMax = Utf16 ? size_t(zero - p) / 2 : size_t(zero - p);
    if (Utf16 && textMax > cells::maxTextUnits)
        return tooLong(c, column);
    char *room = c.arena->alloc(4 + (lead + textMax) * 2) + 4;
    char *text = room + 2 * lead;
    size_t units = textMax;
    char *textCell;
    if (Utf16) {
        std::memcpy(text, p, units * 2);
        textCell = cells::writePrefixBefore(text, uint32_t(units) + 1);
    } else {
        bool invalid = false;
        textCell = utf8ToTextCell(p, int(zero - p), text, invalid);
        if (!textCell)
            return tooLong(c, column);
        int prefixBytes = 0;
        units = cells::readPrefix(textCell, &prefixBytes) - 1;
    }
    if (asNumber) {
        // A text without a number: a number when it is one, wholly.
        char16_t *units16 = reinterpret_cast<char16_t *>(text);
        // Stays false for an empty text and for one that is a number only in part, such as 12abc.
        // Both become a missing number, not 0.
        bool ok = false;
        const double v = units && numberPrefixLength(units16, int(units), u'.') == int(units)
                             ? parseNumber(units16, ok, int(units))
                             : 0;
        *cell = ok ? floatCell(c, v) : cells::missingNumberCell();
        c.pos = next;
        return 0;
    }
    // The number 5 with the text five has a lead of 2 and 4 units, giving the 6 units of "5 five".
    // With the text 5 the cell made above is used as it is, and the room in front stays unused.
    if (lead && !textShowsNumber(text, units, numberValue)) {
        // The text alone may fit a cell and still be too long once the number and the blank are
        // added.
        if (lead + units > cells::maxTextUnits)
            return tooLong(c, column);
        // This overwrites the prefix written just before the text, so the new one, counting both
        // parts, must be written afterwards.
        for (size_t i = 0; i < lead; ++i) {
            const char16_t u = i < size_t(numberLen) ? static_cast<unsigned char>(number[i]) : u' ';
            std::memcpy(room + 2 * i, &u, 2);
        }
        textCell = cells::writePrefixBefore(room, uint32_t(lead + units) + 1);
    }
    *cell = textCell;
    c.pos = next;
    return 0;
}

// --- the null flag --------------------------------------------------------

// A flag byte first: 0, the value follows; anything else, null. While a
// file's layout is tried out, a dual's flag other than 0 and 1 rules out the
// layout with a null byte: it is a dual's own flag (2, 4, 5 or 6).
template <QvxFieldDecoder Plain, bool Numeric, bool Dual = false>
int flagged(QvxRecordCursor &c, int column, char **cell)
{
    // Plain is a template argument, so one body serves each decoder. Numeric must match the
    // column's cell type, as it decides which kind of missing cell a null becomes.
    if (c.pos >= c.end)
        return 1;
    if (*c.pos != 0) {
        if (Dual && c.strictNullFlags && *c.pos != 1)
            return 2;
        *cell = Numeric ? cells::missingNumberCell() : cells::missingTextCell();
        ++c.pos;
        return 0;
    }
    const char *start = c.pos++;
    const int r = Plain(c, column, cell);
    // When the value is cut off, the cursor goes back onto the flag byte. Otherwise the next try
    // would read the first byte of the value as the flag.
    if (r == 1)
        c.pos = start;
    return r;
}

// A column that cannot be null gets its decoder bare, with no flag byte expected and none tested.
template <QvxFieldDecoder Plain, bool Numeric>
QvxFieldDecoder withNulls(QvxNull n)
{
    return n == QvxNull::Never ? Plain : &flagged<Plain, Numeric>;
}

// Only two representations have a decoder here: no nulls at all, and a flag byte with no value
// behind it when it is set. The others are refused when the column is chosen.
bool acceptedNull(QvxNull n)
{
    return n == QvxNull::Never || n == QvxNull::FlagSuppressData;
}

// Expects a width of 4 or 8, tested by chooseNumberDecoder; anything but 8 is read as 4.
template <bool BE>
QvxFieldDecoder realDecoder(int width, QvxNull n)
{
    return width == 8 ? withNulls<&decodeReal<double, BE>, true>(n) : withNulls<&decodeReal<float, BE>, true>(n);
}

// Expects a width of 1, 2 or 4; a width of 8 goes to integerToFloat instead.
template <bool BE>
QvxFieldDecoder integerCellDecoder(int width, QvxNull n)
{
    return width == 1   ? withNulls<&decodeIntegerCell<uint8_t, BE>, true>(n)
           : width == 2 ? withNulls<&decodeIntegerCell<uint16_t, BE>, true>(n)
                        : withNulls<&decodeIntegerCell<uint32_t, BE>, true>(n);
}

// The default case stands for a width of 8, the only one left after the caller's test.
template <bool BE>
QvxFieldDecoder integerToFloat(int width, bool isSigned, QvxNull n)
{
    switch (width) {
    case 1: return isSigned ? withNulls<&decodeScaled<int8_t, BE>, true>(n) : withNulls<&decodeScaled<uint8_t, BE>, true>(n);
    case 2: return isSigned ? withNulls<&decodeScaled<int16_t, BE>, true>(n) : withNulls<&decodeScaled<uint16_t, BE>, true>(n);
    case 4: return isSigned ? withNulls<&decodeScaled<int32_t, BE>, true>(n) : withNulls<&decodeScaled<uint32_t, BE>, true>(n);
    default: return isSigned ? withNulls<&decodeScaled<int64_t, BE>, true>(n) : withNulls<&decodeScaled<uint64_t, BE>, true>(n);
    }
}

// The first argument of decodeCounted is Utf16, hence false for UTF-8. The last false of withNulls
// makes a null a missing text.
template <bool BE>
QvxFieldDecoder countedDecoder(bool utf8, QvxNull n)
{
    return utf8 ? withNulls<&decodeCounted<false, BE>, false>(n) : withNulls<&decodeCounted<true, BE>, false>(n);
}

// A dual behind a null flag, and (second) the same dual as one family of
// writers lays it out: its own flag first, with no null byte before it.
template <bool Utf16, bool BE, int Mode>
std::pair<QvxFieldDecoder, QvxFieldDecoder> dualDecoders(QvxNull n)
{
    constexpr bool numeric = Mode == int(QvxDualMode::Number);
    // Without nulls there is no null byte that a writer could leave out, so there is no second
    // layout to try.
    if (n == QvxNull::Never)
        return {&decodeDual<Utf16, BE, Mode>, nullptr};
    return {&flagged<&decodeDual<Utf16, BE, Mode>, numeric, true>, &decodeDual<Utf16, BE, Mode>};
}

// Turns the encoding and byte order known at run time into template arguments, so that decodeDual
// has no such tests left per row.
template <int Mode>
std::pair<QvxFieldDecoder, QvxFieldDecoder> dualDecoders(bool utf8, bool be, QvxNull n)
{
    return utf8 ? (be ? dualDecoders<false, true, Mode>(n) : dualDecoders<false, false, Mode>(n))
                : (be ? dualDecoders<true, true, Mode>(n) : dualDecoders<true, false, Mode>(n));
}

// --- numbers shown as dates -----------------------------------------------

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civilFromDays(int64_t z, int64_t *y, unsigned *m, unsigned *d)
{
    // Shifts day 0 to 0000-03-01. With years starting in March the leap day comes last and no
    // month before it moves. Day 0 here becomes 719468: era 4, day 135080 of the era, year 369 of
    // it, day 306 of that year, which is 1970-01-01.
    z += 719468;
    // An era is 400 years or 146097 days. Division truncates toward zero, so negative days are
    // lowered first to round down, which keeps doe within 0 to 146096.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = unsigned(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0, and five of them in a row have 153 days. Values 10 and 11 are
    // January and February, which belong to the next civil year; that is why the year gains 1 for
    // them.
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = int64_t(yoe) + era * 400 + (*m <= 2);
}

// The ISO text of a serial day number (days since 1899-12-30 with the
// fraction of the day), to the millisecond; kind as qvxDateKind.
size_t isoText(double serial, int kind, char *out)
{
    // 25569 days from 1899-12-30 to 1970-01-01.
    const int64_t ms = int64_t(std::llround(serial * 86400000.0)) - int64_t(25569) * 86400000;
    // The serial was rounded to whole milliseconds before this split, so a time just short of
    // midnight moves to the next day instead of showing 60 seconds.
    int64_t day = ms / 86400000;
    int64_t rest = ms % 86400000;
    // Before 1970 the remainder is negative. One millisecond before the epoch gives day 0 and rest
    // -1, corrected to day -1 and 86399999, that is 1969-12-31 23:59:59.999.
    if (rest < 0) {
        rest += 86400000;
        --day;
    }
    int64_t y;
    unsigned m, d;
    civilFromDays(day, &y, &m, &d);
    const int h = int(rest / 3600000), mi = int(rest / 60000 % 60), se = int(rest / 1000 % 60), milli = int(rest % 1000);
    // The size of 40 must match the caller's buffer. isoDate limits the range of the serial, which
    // keeps the year short enough for it.
    int n = 0;
    if (kind == 1)
        n = std::snprintf(out, 40, "%04lld-%02u-%02u", static_cast<long long>(y), m, d);
    else if (kind == 2)
        n = std::snprintf(out, 40, "%02d:%02d:%02d.%03d", h, mi, se, milli);
    else
        n = std::snprintf(out, 40, "%04lld-%02u-%02u %02d:%02d:%02d.%03d", static_cast<long long>(y), m, d, h, mi, se,
                          milli);
    return size_t(n);
}

// A number field (its decoder in the column state) given as an ISO text.
template <bool IntegerCell, int Kind>
int isoDate(QvxRecordCursor &c, int column, char **cell)
{
    // The inner decoder reads the field, null flag included, and moves the cursor. Its cell is
    // only an intermediate value, and its results 1 and 2 are passed on unchanged.
    char *number = nullptr;
    const int r = c.columns[column].number(c, column, &number);
    if (r != 0)
        return r;
    double v;
    // IntegerCell must agree with what the inner decoder writes, 4 bytes or 8; chooseQvxDecoder
    // derives it from the meta type.
    if (IntegerCell) {
        uint32_t u;
        std::memcpy(&u, number, 4);
        // All bits set is read as missing. A stored 4294967295 ends the same way, being far beyond
        // the last date allowed below.
        if (u == 0xFFFFFFFFu) {
            *cell = cells::missingTextCell();
            return 0;
        }
        v = u;
    } else {
        // NaN has to be caught here: comparisons with it are false, so it would pass the range
        // test below and reach the rounding.
        if (cells::isMissingFloat(number) || !std::isfinite(cells::readFloat(number))) {
            *cell = cells::missingTextCell();
            return 0;
        }
        v = cells::readFloat(number);
    }
    // Beyond the year 9999 or before year 1 no ISO text stands for it.
    if (v < -693593 || v > 2958466) {
        *cell = cells::missingTextCell();
        return 0;
    }
    char text[40];
    *cell = asciiCell(c, text, isoText(v, Kind, text));
    return 0;
}

// Anything but 1 and 2 is taken as 3. Kind 0, no date, does not get here, as chooseQvxDecoder
// returns before.
template <bool IntegerCell>
QvxFieldDecoder isoDecoder(int kind)
{
    return kind == 1 ? &isoDate<IntegerCell, 1> : kind == 2 ? &isoDate<IntegerCell, 2> : &isoDate<IntegerCell, 3>;
}

} // namespace

// Returns 1 for a date, 2 for a time, 3 for both and 0 for a field not shown as a date. A DATE
// with the pattern YYYY-MM-DD gives 1, with YYYY-MM-DD hh:mm it gives 3.
int qvxDateKind(const QvxFieldHeader &f)
{
    // Some writers declare timestamps as DATE with a pattern that shows the
    // time of day.
    if (f.formatType == "DATE")
        return f.formatPattern.contains(QLatin1Char('h'), Qt::CaseInsensitive) ? 3 : 1;
    if (f.formatType == "TIME")
        return 2;
    if (f.formatType == "TIMESTAMP")
        return 3;
    return 0;
}

namespace {
// Declared ahead because chooseQvxDecoder calls it. The unnamed namespace blocks of one source
// file are the same namespace, so this is the function defined further down.
bool chooseNumberDecoder(const QvxFieldHeader &f, const QString &fileName, QvxDecoderChoice *choice, QString *error,
                         QvxDualMode dualMode);
}

bool chooseQvxDecoder(const QvxFieldHeader &f, const QString &fileName, QvxDecoderChoice *choice, QString *error,
                      const QvxReadOptions &options)
{
    const int kind = options.isoDates ? qvxDateKind(f) : 0;
    // Texts and packed decimals are left out: their cells are texts already and stay as stored,
    // even if the header calls them dates.
    const bool numeric = f.type == QvxType::IeeeReal || f.type == QvxType::UnsignedInteger ||
                         f.type == QvxType::SignedInteger || f.type == QvxType::QvDual;
    QvxDualMode duals = options.duals;
    // The declared format overrides options.duals for duals: the four numeric formats give float
    // cells, everything else the text.
    if (options.dualsByFormat && f.type == QvxType::QvDual) {
        const QByteArray &t = f.formatType;
        duals = t == "INTEGER" || t == "REAL" || t == "FIX" || t == "MONEY" ? QvxDualMode::Number : QvxDualMode::Text;
    }
    if (kind == 0 || !numeric)
        return chooseNumberDecoder(f, fileName, choice, error, duals);
    // Shown as a date: the number, then its ISO text.
    if (!chooseNumberDecoder(f, fileName, choice, error, QvxDualMode::Number))
        return false;
    // Read before metaType is set to text below, as it tells which kind of cell the inner decoder
    // writes.
    const bool integerCell = choice->metaType == cells::metaInteger;
    // Must follow chooseNumberDecoder, which replaces the whole state. isoDate finds the inner
    // decoder here.
    choice->state.number = choice->decoder;
    choice->state.numberUnflagged = choice->unflagged;
    choice->decoder = integerCell ? isoDecoder<true>(kind) : isoDecoder<false>(kind);
    // Both layouts share the same date wrapper, and isoDate calls state.number in either case.
    // Switching to the layout without null bytes therefore also takes putting numberUnflagged in
    // the place of number.
    if (choice->unflagged)
        choice->unflagged = choice->decoder;
    choice->metaType = cells::metaText;
    return true;
}

namespace {
// Tests everything the decoders rely on (width, null representation, code page, extent) before
// choosing one, since they do not test it again per row. On failure error is set and the choice
// must not be used.
bool chooseNumberDecoder(const QvxFieldHeader &f, const QString &fileName, QvxDecoderChoice *choice, QString *error,
                         QvxDualMode dualMode)
{
    const QString name = f.name;
    // The text carries %1 for the column name. Messages with a value of their own fill two places
    // at once and pass a literal %1 for the second, which is then filled here. The file name is
    // put in separately, so a %1 in it is left alone.
    auto fail = [&](const QString &text) {
        *error = QStringLiteral("Cannot open file '%1': ").arg(fileName) + text.arg(name);
        return false;
    };
    QvxColumnState s;
    s.name = f.name;
    s.width = f.byteWidth;
    s.decimals = f.fixPointDecimals;
    // Decimals 3 divide by 1000, decimals -3 multiply by 1000. Only the scaled integers use the
    // factor; packed decimals work on their digits, and reals ignore it.
    if (s.decimals != 0) {
        s.divide = s.decimals > 0;
        s.factor = std::pow(10.0, std::abs(s.decimals));
    }
    choice->state = s;
    choice->warning.clear();
    const QvxNull n = f.nullRepresentation;

    const bool be = f.bigEndian;
    choice->unflagged = nullptr;

    switch (f.type) {
    case QvxType::IeeeReal:
        if (f.byteWidth != 4 && f.byteWidth != 8)
            return fail(QStringLiteral("Unsupported ByteWidth for QVX_IEEE_REAL column '%1'"));
        if (!acceptedNull(n))
            return fail(f.byteWidth == 8 ? QStringLiteral("Unsupported null type for QVX_IEEE_REAL column '%1'(1)")
                                         : QStringLiteral("Unsupported null type for QVX_IEEE_REAL column '%1'(2)"));
        choice->metaType = cells::metaFloat;
        choice->decoder = be ? realDecoder<true>(f.byteWidth, n) : realDecoder<false>(f.byteWidth, n);
        return true;

    case QvxType::UnsignedInteger:
    case QvxType::SignedInteger: {
        const bool isSigned = f.type == QvxType::SignedInteger;
        const int w = f.byteWidth;
        if (w != 1 && w != 2 && w != 4 && w != 8)
            return fail(QStringLiteral("Unsupported ByteWidth for QVX_UNSIGNED_INTEGER column '%1'"));
        if (!acceptedNull(n))
            return fail(isSigned ? QStringLiteral("Unsupported null type for QVX_SIGNED_INTEGER column '%1'(1)")
                                 : QStringLiteral("Unsupported null type for QVX_UNSIGNED_INTEGER column '%1'(1)"));
        // An integer cell is an unsigned 32-bit value, so a sign, a width of 8 or a decimal shift
        // calls for a float cell.
        if (!isSigned && w < 8 && s.decimals == 0) {
            choice->metaType = cells::metaInteger;
            choice->decoder = be ? integerCellDecoder<true>(w, n) : integerCellDecoder<false>(w, n);
        } else {
            choice->metaType = cells::metaFloat;
            choice->decoder = be ? integerToFloat<true>(w, isSigned, n) : integerToFloat<false>(w, isSigned, n);
        }
        return true;
    }

    case QvxType::Text: {
        // 65001 is the code page number of UTF-8, 1200 that of UTF-16; no other one is accepted.
        const bool utf8 = f.codePage == "65001";
        if (!utf8 && f.codePage != "1200")
            return fail(QStringLiteral("Unsupported code page '%1' for QVX_TEXT column '%2'(2)")
                            .arg(QString::fromUtf8(f.codePage), QStringLiteral("%1")));
        if (f.extent == QvxExtent::Other)
            return fail((utf8 ? QStringLiteral("Unsupported method '%1' to define length of QVX_TEXT column '%2' (1)")
                              : QStringLiteral("Unsupported method '%1' to define length of QVX_TEXT column '%2'(2)"))
                            .arg(QString::fromUtf8(f.extentText), QStringLiteral("%1")));
        if (!acceptedNull(n)) {
            // Numbers the message by encoding and extent: 1 to 3 for UTF-8, 4 to 6 for UTF-16. A
            // UTF-16 field of fixed width gives 5.
            const int which = (utf8 ? 0 : 3) + (f.extent == QvxExtent::Counted ? 1 : f.extent == QvxExtent::Fix ? 2 : 3);
            return fail(QStringLiteral("Unsupported null type for QVX_TEXT column '%1'(") + QString::number(which) +
                        QLatin1Char(')'));
        }
        // For counted texts the width is that of the count, which readCount gathers in 64 bits,
        // hence at most 8. For fixed ones it is that of the text, and 0 is allowed.
        if (f.extent == QvxExtent::Counted && (f.byteWidth < 1 || f.byteWidth > 8))
            return fail(QStringLiteral("Unsupported ByteWidth for QVX_TEXT column '%1'"));
        if (f.extent == QvxExtent::Fix && f.byteWidth < 0)
            return fail(QStringLiteral("Unsupported ByteWidth for QVX_TEXT column '%1'"));
        choice->metaType = cells::metaText;
        switch (f.extent) {
        case QvxExtent::Counted:
            choice->decoder = be ? countedDecoder<true>(utf8, n) : countedDecoder<false>(utf8, n);
            break;
        case QvxExtent::Fix:
            choice->decoder = utf8 ? withNulls<&decodeFixed<false>, false>(n) : withNulls<&decodeFixed<true>, false>(n);
            break;
        // Only zero-terminated texts are left here, as other extents were refused above.
        default:
            choice->decoder = utf8 ? withNulls<&decodeZeroTerminated8, false>(n)
                                   : withNulls<&decodeZeroTerminated16, false>(n);
        }
        return true;
    }

    case QvxType::PackedBcd:
        if (!acceptedNull(n))
            return fail(QStringLiteral("Unsupported null type for QVX_PACKED_BCD column '%1'(6)"));
        if (f.byteWidth < 0)
            return fail(QStringLiteral("Unsupported ByteWidth for QVX_PACKED_BCD column '%1'"));
        choice->metaType = cells::metaText;
        choice->decoder = withNulls<&decodePackedBcd, false>(n);
        return true;

    case QvxType::QvDual: {
        const bool utf8 = f.codePage == "65001";
        if (!utf8 && f.codePage != "1200")
            return fail(QStringLiteral("Unsupported code page '%1' for QVX_QV_DUAL column '%2'")
                            .arg(QString::fromUtf8(f.codePage), QStringLiteral("%1")));
        if (!acceptedNull(n))
            return fail(QStringLiteral("Unsupported null type for QVX_QV_DUAL column '%1'"));
        if (!utf8)
            choice->warning = QStringLiteral("Warning: experimental feature to read column '%1'").arg(name);
        const auto pair = dualMode == QvxDualMode::Number ? dualDecoders<int(QvxDualMode::Number)>(utf8, be, n)
                          : dualMode == QvxDualMode::Text ? dualDecoders<int(QvxDualMode::Text)>(utf8, be, n)
                                                          : dualDecoders<int(QvxDualMode::NumberText)>(utf8, be, n);
        // Must match the cells decodeDual makes for the mode: float cells for numbers alone, texts
        // for the other two modes.
        choice->metaType = dualMode == QvxDualMode::Number ? cells::metaFloat : cells::metaText;
        choice->decoder = pair.first;
        choice->unflagged = pair.second;
        return true;
    }

    case QvxType::Unsupported:
        break;
    }
    return fail(QStringLiteral("Unsupported column type '%1' for column '%2'")
                    .arg(QString::fromUtf8(f.typeText), QStringLiteral("%1")));
}
} // namespace

QvxProbe probeQvxRecords(const std::vector<QvxFieldDecoder> &decoders, const QvxColumnState *columns,
                         const char *begin, const char *end, bool separators, bool atEndOfFile)
{
    // A few hundred records settle a layout; more would only cost time.
    constexpr qint64 enough = 500;
    // The probe has an arena of its own and empties it for each record, so its cells stay apart
    // from those of a real run. They are dropped; only the return codes count.
    RowBuffer arena(16384);
    QvxRecordCursor c;
    c.pos = begin;
    c.end = end;
    c.arena = &arena;
    c.columns = columns;
    // Makes flagged reject a dual whose first byte is neither 0 nor 1. Without it a dual's own
    // flag would pass for a null and the wrong layout could seem to fit.
    c.strictNullFlags = true;
    std::vector<char *> cells(decoders.size());
    QvxProbe probe;
    while (probe.records < enough) {
        if (separators) {
            if (c.pos == c.end)
                return probe;
            // With separators each record starts with 0x1E. 0x1C or 0 in its place is a regular
            // end; another byte means that the fields before it were read with wrong lengths or
            // that the layout is wrong.
            const unsigned char b = static_cast<unsigned char>(*c.pos);
            if (b == 0x1C || b == 0)
                return probe; // the end of the data, or of a block
            if (b != 0x1E) {
                probe.wrong = true;
                return probe;
            }
            ++c.pos;
        } else if (c.pos == c.end) {
            return probe;
        }
        const char *start = c.pos;
        c.record = probe.records + 1;
        arena.reset();
        for (size_t i = 0; i < decoders.size(); ++i) {
            const int r = decoders[i](c, int(i), &cells[i]);
            if (r != 0) {
                // Running out of bytes speaks against the layout only when the file ends here.
                // Otherwise the buffer has merely cut a record, and the records counted so far
                // stand.
                probe.wrong = r == 2 || atEndOfFile;
                return probe;
            }
        }
        // A record that took no bytes, for example one of zero-width fields alone, would repeat at
        // the same place up to the limit and prove nothing. With separators the cursor moves on
        // anyway.
        if (!separators && c.pos == start)
            return probe;
        ++probe.records;
    }
    return probe;
}
