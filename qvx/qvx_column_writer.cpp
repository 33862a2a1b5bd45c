/*
 * Encodes one cell of a row as the bytes of one QVX field, at f.pos in the output file's buffer.
 * chooseQvxColumnWriter picks the encoding function from the column's kind and the type of its
 * cells. Such a function checks the room for the field before its first byte, then moves f.pos
 * past the field and returns 0; without room it returns f.noRoom() and has written nothing. Dates
 * and times pass through a converter to a double counted in days, and a value that cannot be
 * converted becomes a missing field. Duals instead split a text into a number and the rest.
 */
#include "qvx_column_writer.h"

#include "qvx_output_file.h"

#include "plugin/row_cells.h"
#include "plugin/text_number.h"
#include "plugin/writer_options.h"
#include "qvx/utf8_encode.h"

#include <QDateTime>
#include <QTime>
#include <QVarLengthArray>

#include <cmath>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

using utf8encode::toUtf8Of;
using utf8encode::utf8LengthOf;

constexpr qint64 epochOffset = 2209161600000LL; // 25569 days, 1899-12-30 to 1970-01-01

// Gives the UTF-8 templates indexed access to a cell's code units. Each unit is copied out by
// memcpy because reading a char16_t through a misaligned pointer is undefined.
struct Units {
    const char *p; // unaligned, as in a cell
    char16_t operator()(int i) const
    {
        char16_t u;
        std::memcpy(&u, p + 2 * i, 2);
        return u;
    }
};

// --- the frame ------------------------------------------------------------

int putMissing(QvxOutputFile &f)
{
    if (f.end - f.pos < 1)
        return f.noRoom();
    *f.pos++ = 1;
    return 0;
}

// Flag 0 and the eight bytes of the value, nine in all; a missing value is flag 1 alone. Testing
// for all nine first keeps a flag from standing in the buffer without its value.
int putDouble(QvxOutputFile &f, double v)
{
    if (f.end - f.pos < 9)
        return f.noRoom();
    *f.pos++ = 0;
    std::memcpy(f.pos, &v, 8);
    f.pos += 8;
    return 0;
}

// Makes a copy that is aligned and independent of the row. The count must not be negative, as it
// is for a missing text; the callers here test for a count above 0 first.
QString cellText(const cells::TextView &t)
{
    QString s(t.count, Qt::Uninitialized);
    std::memcpy(s.data(), t.units, size_t(t.count) * 2);
    return s;
}

// --- values ---------------------------------------------------------------

using FromText = bool (*)(const QvxWriteContext &, const QString &, double *);
using FromNumber = bool (*)(const QvxWriteContext &, double, double *);

bool dateTimeText(const QvxWriteContext &c, const QString &text, double *out)
{
    qint64 m;
    if (!c.dateTimeFormat.parse(text, &m))
        return false;
    *out = serialDay(m);
    return true;
}

// The integer division drops the time of day, so that a Date is a whole number of days. 1970-01-02
// 12:00 is m = 129600000; with epochOffset that is 25570.5 days, and 25570 is written.
bool dateText(const QvxWriteContext &c, const QString &text, double *out)
{
    qint64 m;
    if (!c.dateFormat.parse(text, &m))
        return false;
    *out = double((m + epochOffset) / 86400000);
    return true;
}

// The time as a fraction of a day: 06:00:00 is 21600 / 86400 = 0.25. Milliseconds are left out of
// the sum, even if the format reads them.
bool timeText(const QvxWriteContext &c, const QString &text, double *out)
{
    const QTime t = QTime::fromString(text, c.timeFormat);
    if (!t.isValid())
        return false;
    *out = (t.hour() * 3600 + t.minute() * 60 + t.second()) / 86400.0;
    return true;
}

bool elapsedDateTime(const QvxWriteContext &c, double v, double *out)
{
    qint64 m;
    if (!elapsedInstant(c.refDateTime, v, c.elapsedDateTimeUnit, &m))
        return false;
    *out = serialDay(m);
    return true;
}

bool elapsedDate(const QvxWriteContext &c, double v, double *out)
{
    qint64 m;
    if (!elapsedInstant(c.refDate, v, c.elapsedDateUnit, &m))
        return false;
    *out = double((m + epochOffset) / 86400000);
    return true;
}

// Takes seconds and gives days, without wrapping at midnight: 129600 becomes 1.5. The finite test
// belongs here because elapsedOfFloat passes its value on without one.
bool elapsedTime(const QvxWriteContext &, double v, double *out)
{
    if (!std::isfinite(v))
        return false;
    *out = v / 86400.0;
    return true;
}

// --- text dates -----------------------------------------------------------

template <FromText F>
int textOfText(QvxOutputFile &f, const char *cell)
{
    // An empty text is written as missing without a report, just like a missing one; only a text
    // that F cannot read goes to f.unconverted.
    const cells::TextView t = cells::readText(cell);
    if (t.count > 0) {
        const QString text = cellText(t);
        double v;
        if (F(f.context(), text, &v)) {
            f.dateRead();
            return putDouble(f, v);
        }
        f.unconverted(text);
    }
    return putMissing(f);
}

template <FromText F>
int textOfInteger(QvxOutputFile &f, const char *cell)
{
    // The number is read through its decimal digits, so 20240315 can match a format such as
    // yyyyMMdd. It is not taken as a count of days or seconds; the elapsed kinds do that.
    const uint32_t i = cells::readInteger(cell);
    if (i != cells::missingInteger) {
        const QString text = QString::number(i);
        double v;
        if (F(f.context(), text, &v)) {
            f.dateRead();
            return putDouble(f, v);
        }
        f.unconverted(text);
    }
    return putMissing(f);
}

template <FromText F>
int textOfFloat(QvxOutputFile &f, const char *cell)
{
    if (!cells::isMissingFloat(cell)) {
        // Sixteen significant digits in the 'g' form give a whole number without a decimal point:
        // 20240315.0 becomes "20240315" and can match the same formats as an integer cell.
        const QString text = QString::number(cells::readFloat(cell), 'g', 16);
        double v;
        if (F(f.context(), text, &v)) {
            f.dateRead();
            return putDouble(f, v);
        }
        f.unconverted(text);
    }
    return putMissing(f);
}

// --- elapsed times --------------------------------------------------------

template <FromNumber F>
int elapsedOfText(QvxOutputFile &f, const char *cell)
{
    const cells::TextView t = cells::readText(cell);
    if (t.count > 0) {
        bool ok = false;
        // The parser for unaligned units takes the text straight from the cell, so a QString is
        // built only for the report of a failure. Infinities and NaN are refused before F sees
        // them.
        const double n = parseNumberUnaligned(t.units, ok, t.count);
        double v;
        if (ok && std::isfinite(n) && F(f.context(), n, &v)) {
            f.dateRead();
            return putDouble(f, v);
        }
        f.unconverted(cellText(t));
    }
    return putMissing(f);
}

template <FromNumber F>
int elapsedOfInteger(QvxOutputFile &f, const char *cell)
{
    // Unlike the text form, numeric cells call neither dateRead nor unconverted: a number that F
    // refuses just becomes missing.
    const uint32_t i = cells::readInteger(cell);
    double v;
    if (i != cells::missingInteger && F(f.context(), double(i), &v))
        return putDouble(f, v);
    return putMissing(f);
}

template <FromNumber F>
int elapsedOfFloat(QvxOutputFile &f, const char *cell)
{
    double v;
    if (!cells::isMissingFloat(cell) && F(f.context(), cells::readFloat(cell), &v))
        return putDouble(f, v);
    return putMissing(f);
}

// --- duals ----------------------------------------------------------------

// A text cell split into its leading number and the rest: the special flag
// 5 (int32) or 6 (double), the number, the rest in UTF-8 and a 0 byte; a
// number alone takes flag 1 or 2, a text without a number flag 4.
template <bool Integer>
int dual(QvxOutputFile &f, const char *cell)
{
    // Both a missing and an empty text end up in none(), whose flag 0 stands alone. In a dual
    // field 0 therefore means no value, while in the other fields it announces one.
    const cells::TextView t = cells::readText(cell);
    auto none = [&f]() {
        if (f.end - f.pos < 1)
            return f.noRoom();
        *f.pos++ = 0;
        return 0;
    };
    if (t.count < 0)
        return none();
    // The number parser and numberPrefixLength take a char16_t pointer, so the units are first
    // copied to aligned storage; up to 256 of them need no heap allocation.
    QVarLengthArray<char16_t, 256> units(t.count);
    std::memcpy(units.data(), t.units, size_t(t.count) * 2);
    bool ok = false;
    const double v = parseNumberSeparated(units.data(), ok, t.count);
    // The parser supplies the value and numberPrefixLength the place where the text goes on, so
    // the two must accept the same spellings. The prefix length counts only if the parser
    // succeeded.
    int n = ok ? numberPrefixLength(units.data(), t.count, u'.') : 0;
    if (!ok || n == 0) {
        // A text without a leading number is kept as a dual of the text
        // alone (flag 4): writing a null would lose it.
        if (t.count == 0)
            return none();
        // One byte for the flag and one for the closing 0: "apples" needs 8. If the encoder writes
        // fewer bytes than were counted, f.inexact is set and f.pos still follows the bytes really
        // written.
        const int need = 1 + utf8Length(units.data(), t.count) + 1;
        if (f.end - f.pos < need)
            return f.noRoom();
        *f.pos++ = 4;
        const int wrote = toUtf8Bytes(units.data(), t.count, f.pos);
        f.inexact |= wrote + 2 != need;
        f.pos += wrote + 1;
        return 0;
    }
    if (n >= t.count) {
        // The number alone (flag 1 or 2): an empty text beside it would
        // show as an empty value.
        if (f.end - f.pos < (Integer ? 5 : 9))
            return f.noRoom();
        *f.pos++ = Integer ? 1 : 2;
        if (Integer) {
            // Truncates toward zero, then tests the range, because casting a double outside int32
            // is undefined. 3.7 gives 3, while 3000000000 and NaN give -2147483648.
            const double tv = std::trunc(v);
            const int32_t i = tv >= -2147483648.0 && tv <= 2147483647.0 ? int32_t(tv) : int32_t(0x80000000u);
            std::memcpy(f.pos, &i, 4);
            f.pos += 4;
        } else {
            std::memcpy(f.pos, &v, 8);
            f.pos += 8;
        }
        return 0;
    }
    // One space between number and text is taken as a separator and dropped. "12 apples" has a
    // prefix of 2, n becomes 3 and the rest is "apples"; the integer form then needs 5 + 6 + 1 =
    // 12 bytes.
    if (units[n] == u' ')
        ++n;
    const char16_t *rest = units.data() + n;
    const int restCount = t.count - n;
    const int need = (Integer ? 5 : 9) + utf8Length(rest, restCount) + 1;
    if (f.end - f.pos < need)
        return f.noRoom();
    if (Integer) {
        *f.pos++ = 5;
        const double tv = std::trunc(v);
        const int32_t i = tv >= -2147483648.0 && tv <= 2147483647.0 ? int32_t(tv) : int32_t(0x80000000u);
        std::memcpy(f.pos, &i, 4);
        f.pos += 4;
    } else {
        *f.pos++ = 6;
        std::memcpy(f.pos, &v, 8);
        f.pos += 8;
    }
    const int wrote = toUtf8Bytes(rest, restCount, f.pos);
    f.inexact |= wrote + (Integer ? 5 : 9) + 1 != need;
    f.pos += wrote + 1;
    return 0;
}

// --- plain ----------------------------------------------------------------

// UTF-8 of a cell's code units and its 0 byte, as toUtf8Of writes them, with
// runs of ASCII copied eight units at a time: most texts are ASCII, and the
// code unit at a time is most of the cost of a record. A code unit 0 (which
// is dropped, so that the room asked exceeds the bytes written) sets
// f.inexact.
int utf8OfCell(QvxOutputFile &f, const char *units, int count, char *out)
{
    char *p = out;
    int i = 0;
#ifdef __SSE2__
    const __m128i zero = _mm_setzero_si128();
    const __m128i limit = _mm_set1_epi16(0x80);
    for (; i + 8 <= count; i += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(units + 2 * i));
        // Units 1 to 0x7F are positive and below 0x80 as signed numbers.
        const __m128i ascii = _mm_and_si128(_mm_cmpgt_epi16(v, zero), _mm_cmplt_epi16(v, limit));
        // A single unit outside 1 to 0x7F ends the block copy for the rest of the text. The loop
        // below then copies the ASCII units in front of it one at a time.
        if (_mm_movemask_epi8(ascii) != 0xFFFF)
            break;
        _mm_storel_epi64(reinterpret_cast<__m128i *>(p), _mm_packus_epi16(v, v));
        p += 8;
    }
#endif
    const Units at{units};
    for (; i < count; ++i) {
        const char16_t u = at(i);
        // Subtracting 1 as unsigned makes one comparison cover both ends: 0 wraps to the largest
        // value and stops the loop, as does 0x80, while 0x7F gives 0x7E and passes.
        if (unsigned(u) - 1u >= 0x7Fu)
            break;
        *p++ = char(u);
    }
    if (i < count) {
        // Everything before i was ASCII, so the rest cannot start in the middle of a surrogate
        // pair. For "Zürich" i is 1; the remaining five units give six bytes, and the result is 7.
        const Units rest{units + 2 * i};
        const int left = count - i;
        for (int k = 0; k < left; ++k)
            if (rest(k) == 0) {
                f.inexact = true;
                break;
            }
        p += toUtf8Of(rest, left, p);
    } else {
        *p = 0;
    }
    // The length leaves out the closing 0 byte, which is why plainText adds 1 when it moves f.pos.
    return int(p - out);
}

int plainText(QvxOutputFile &f, const char *cell)
{
    const cells::TextView t = cells::readText(cell);
    if (t.count < 0)
        return putMissing(f);
    // With room for three bytes a unit, the longest UTF-8 form, the room
    // check passes as surely as with the exact count, which then need not
    // be made.
    if (f.end - f.pos < 2 + 3 * qint64(t.count)) {
        // Reached only near the end of the buffer. Ten units pass the quick test with 32 bytes
        // left; with fewer, the exact count decides, and ten ASCII units still fit in 12.
        const int need = 1 + utf8LengthOf(Units{t.units}, t.count) + 1;
        if (f.end - f.pos < need)
            return f.noRoom();
    }
    *f.pos++ = 0;
    f.pos += utf8OfCell(f, t.units, t.count, f.pos) + 1;
    return 0;
}

int plainInteger(QvxOutputFile &f, const char *cell)
{
    // The two highest values, 4294967295 and 4294967294, are both written as missing; all others
    // go out as their four bytes.
    const uint32_t v = cells::readInteger(cell);
    if (v == 0xFFFFFFFFu || v == 0xFFFFFFFEu)
        return putMissing(f);
    if (f.end - f.pos < 5)
        return f.noRoom();
    *f.pos++ = 0;
    std::memcpy(f.pos, &v, 4);
    f.pos += 4;
    return 0;
}

int plainFloat(QvxOutputFile &f, const char *cell)
{
    if (cells::isMissingFloat(cell))
        return putMissing(f);
    if (f.end - f.pos < 9)
        return f.noRoom();
    *f.pos++ = 0;
    // The cell's eight bytes are copied as they are, so the value passes through without
    // conversion or rounding.
    std::memcpy(f.pos, cell, 8);
    f.pos += 8;
    return 0;
}

template <FromText F>
QvxColumnWriter textDateWriter(int meta)
{
    return meta == cells::metaInteger ? &textOfInteger<F> : meta == cells::metaFloat ? &textOfFloat<F> : &textOfText<F>;
}

template <FromNumber F>
QvxColumnWriter elapsedWriter(int meta)
{
    return meta == cells::metaInteger ? &elapsedOfInteger<F> : meta == cells::metaFloat ? &elapsedOfFloat<F>
                                                                                        : &elapsedOfText<F>;
}

} // namespace

// A meta that is neither integer nor float is treated as text. The result is null for a dual kind
// on a numeric column, so the caller must test it before calling.
QvxColumnWriter chooseQvxColumnWriter(QvxColumnKind kind, int meta)
{
    const bool numeric = meta == cells::metaInteger || meta == cells::metaFloat;
    switch (kind) {
    case QvxColumnKind::DateTime: return textDateWriter<dateTimeText>(meta);
    case QvxColumnKind::Date: return textDateWriter<dateText>(meta);
    case QvxColumnKind::Time: return textDateWriter<timeText>(meta);
    case QvxColumnKind::DateTimeET: return elapsedWriter<elapsedDateTime>(meta);
    case QvxColumnKind::DateET: return elapsedWriter<elapsedDate>(meta);
    case QvxColumnKind::TimeET: return elapsedWriter<elapsedTime>(meta);
    case QvxColumnKind::DualIntString: return numeric ? nullptr : &dual<true>;
    case QvxColumnKind::DualDoubleString: return numeric ? nullptr : &dual<false>;
    case QvxColumnKind::Plain: break;
    }
    return meta == cells::metaInteger ? &plainInteger : meta == cells::metaFloat ? &plainFloat : &plainText;
}

// Has to be kept in step with chooseQvxColumnWriter. Plain gives false even for text cells, since
// plainText copies them without interpreting them, and so do duals on numeric columns, which have
// no writer.
bool qvxColumnWriterReadsText(QvxColumnKind kind, int meta)
{
    const bool numeric = meta == cells::metaInteger || meta == cells::metaFloat;
    switch (kind) {
    case QvxColumnKind::DateTime:
    case QvxColumnKind::Date:
    case QvxColumnKind::Time: return true; // numbers are read as their text
    case QvxColumnKind::DateTimeET:
    case QvxColumnKind::DateET:
    case QvxColumnKind::TimeET:
    case QvxColumnKind::DualIntString:
    case QvxColumnKind::DualDoubleString: return !numeric;
    case QvxColumnKind::Plain: break;
    }
    return false;
}

// Counts the units of the number at the start of the text, leading blanks and sign included, and
// returns 0 if none starts there. Blanks or a sign alone give the full length, so the result means
// something only beside a successful parse, as in dual.
int numberPrefixLength(const char16_t *text, int length, char16_t separator)
{
    if (length <= 0)
        return 0;
    auto blank = [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; };
    auto digit = [](char16_t c) { return c >= u'0' && c <= u'9'; };
    auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; };
    int i = 0;
    while (i < length && blank(text[i]))
        ++i;
    if (i == length)
        return length;
    if (text[i] == u'+' || text[i] == u'-' || text[i] == u'\u00AD')
        ++i;
    if (i == length)
        return length;
    // The separator may open the number, so ".5" goes on to the digit loops. Otherwise only nan,
    // inf and null are accepted, in upper or lower case.
    if (!digit(text[i]) && text[i] != separator) {
        const int left = length - i;
        if (left < 3)
            return 0;
        const char16_t a = lower(text[i]), b = lower(text[i + 1]), c = lower(text[i + 2]);
        if ((a == u'n' && b == u'a' && c == u'n') || (a == u'i' && b == u'n' && c == u'f'))
            return i + 3;
        if (left >= 4 && a == u'n' && b == u'u' && c == u'l' && lower(text[i + 3]) == u'l')
            return i + 4;
        return 0;
    }
    while (i < length && digit(text[i]))
        ++i;
    if (i < length && text[i] == separator) {
        ++i;
        while (i < length && digit(text[i]))
            ++i;
    }
    if (i == length)
        return length;
    if (text[i] == u'e' || text[i] == u'E') {
        ++i;
        if (i < length && (text[i] == u'+' || text[i] == u'-'))
            ++i;
        // Leading zeros of the exponent do not use up its three digits: "1e0012kg" skips two
        // zeros, takes 12 and returns 6, leaving "kg".
        while (i < length && text[i] == u'0')
            ++i;
        if (i == length)
            return length;
        for (int k = 0; k < 3 && i < length && digit(text[i]); ++k)
            ++i;
    }
    return i;
}
