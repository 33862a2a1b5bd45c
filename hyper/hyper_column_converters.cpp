// The converters of WriteHyper: one per written column, chosen once, each
// reads one host cell and adds one value (or a NULL) for its column to the
// inserter buffer.

#include "hyper_column_converters.h"

#include "plugin/row_cells.h"
#include "plugin/text_number.h"

#include "tessaril/main_ui.h"

#include <QDateTime>
#include <QTimeZone>
#include <QVarLengthArray>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace hyper_converters {

using Self = ActionWriteHyper;

// The entries are null until HyperApi::load() has succeeded, so no converter may run before that.
HyperApi &api()
{
    return HyperApi::instance();
}

// A NULL still has to be added for a cell without a value: the buffer takes values in column
// order, and a skipped one would shift the rest of the row.
void addNull(Self &s, int code)
{
    s.added(code, api().inserter_buffer_add_null(s.m_buffer));
}

bool textNumber(const char *cell, double *v, bool *missing)
{
    // A negative count means a missing cell; a count of 0 is an empty text, which goes on to the
    // parser.
    const cells::TextView t = cells::readText(cell);
    *missing = t.count < 0;
    if (t.count < 0)
        return false;
    bool ok = false;
    *v = parseNumberUnaligned(t.units, ok, t.count);
    // An infinite or NaN result counts as not a number here, although the parser accepted it.
    return ok && std::isfinite(*v);
}

// --- numbers --------------------------------------------------------------

QString cellText(const char *cell)
{
    // The caller must have ruled out a missing cell: a negative count would end up as the size of
    // the string and of the copy.
    const cells::TextView t = cells::readText(cell);
    // Enough to recognise the value in a message.
    const int n = std::min(t.count, 60);
    QString s(n, Qt::Uninitialized);
    std::memcpy(s.data(), t.units, size_t(n) * 2);
    // A text of 75 units is shown as its first 60 followed by "...".
    return n < t.count ? s + QStringLiteral("...") : s;
}

// A whole number, truncated toward zero, into an integer column: values that
// the column cannot hold are NULL, never wrapped.
void addWhole(Self &s, int valueCode, int nullCode, double v, const QString &shown)
{
    // Truncation comes before the limits: in a column that ends at 32767, 32767.9 is stored as
    // 32767, while 32768 is noted and becomes NULL. The int64 bounds are tested first because
    // converting a double beyond them is undefined.
    const double t = std::trunc(v);
    // Depends on m_column naming the column being converted; the caller has to set it before each
    // converter runs.
    const Self::ColumnLimits &l = s.m_limits[s.m_column];
    // 2^63 is the first double beyond int64; NaN fails both tests.
    if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0) || int64_t(t) < l.min || int64_t(t) > l.max) {
        s.outOfRange(shown);
        return addNull(s, nullCode);
    }
    s.added(valueCode, api().inserter_buffer_add_int64(s.m_buffer, int64_t(t)));
}

void integerToInt64(Self &s, const char *cell)
{
    const uint32_t v = cells::readInteger(cell);
    if (v >= 0xFFFFFFFEu)
        return addNull(s, 4);
    // Only the upper limit needs a test, as the cell is unsigned. 40000 for a column that ends at
    // 32767 is noted and written as NULL.
    if (int64_t(v) > s.m_limits[s.m_column].max) {
        s.outOfRange(QString::number(v));
        return addNull(s, 4);
    }
    s.added(3, api().inserter_buffer_add_int64(s.m_buffer, int64_t(v)));
}

// A missing cell is a silent NULL, a text that does not parse is a NULL with a note, and a number
// goes through the truncation and limits of addWhole().
void textToInt64(Self &s, const char *cell)
{
    const cells::TextView t = cells::readText(cell);
    if (t.count < 0)
        return addNull(s, 5);
    bool ok = false;
    const double v = parseNumberUnaligned(t.units, ok, t.count);
    if (!ok) {
        s.notANumber(cellText(cell));
        return addNull(s, 7);
    }
    addWhole(s, 6, 7, v, cellText(cell));
}

void floatToInt64(Self &s, const char *cell)
{
    if (cells::isMissingFloat(cell))
        return addNull(s, 8);
    const double v = cells::readFloat(cell);
    // 17 significant digits identify a double exactly, so the message shows the very value that
    // was refused.
    addWhole(s, 9, 8, v, QString::number(v, 'g', 17));
}

void floatToDouble(Self &s, const char *cell)
{
    if (cells::isMissingFloat(cell))
        return addNull(s, 11);
    // No truncation and no limits here: whatever is not flagged as missing is handed over
    // unchanged.
    s.added(10, api().inserter_buffer_add_double(s.m_buffer, cells::readFloat(cell)));
}

void textToDouble(Self &s, const char *cell)
{
    const cells::TextView t = cells::readText(cell);
    if (t.count < 0)
        return addNull(s, 12);
    bool ok = false;
    const double v = parseNumberUnaligned(t.units, ok, t.count);
    if (!ok) {
        s.notANumber(cellText(cell));
        return addNull(s, 14);
    }
    s.added(13, api().inserter_buffer_add_double(s.m_buffer, v));
}

void integerToDouble(Self &s, const char *cell)
{
    const uint32_t v = cells::readInteger(cell);
    if (v == 0xFFFFFFFFu)
        return addNull(s, 15);
    // Exact for every 32-bit integer, since a double holds whole numbers up to 2^53.
    s.added(16, api().inserter_buffer_add_double(s.m_buffer, double(v)));
}

// --- texts ----------------------------------------------------------------

void addUtf8(Self &s, int code, const char *units, int count)
{
    // A high surrogate and its low one make 4 bytes; other units 1 to 3.
    if (size_t(4 * count) + 1 > s.m_staging.size())
        s.m_staging.resize(size_t(4 * count) + 1000 + 1);
    // Taken after the resize, which may move the storage. The buffer only grows, with 1000 bytes
    // to spare so that slightly longer texts do not reallocate it, and the extra byte keeps this
    // pointer non-null for an empty text.
    char *out = s.m_staging.data();
    char *p = out;
    for (int i = 0; i < count; ++i) {
        char16_t u;
        // Copied bytewise because the units in the cell need not be aligned for char16_t.
        std::memcpy(&u, units + 2 * i, 2);
        uint32_t cp = u;
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count) {
            char16_t lo;
            std::memcpy(&lo, units + 2 * (i + 1), 2);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                // The units D83D DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written below
                // as F0 9F 98 80. The low unit is consumed here, so the loop must step over it.
                cp = 0x10000 + ((uint32_t(u) - 0xD800) << 10) + (lo - 0xDC00);
                ++i;
            }
        }
        // The ranges follow the 7, 11 and 16 payload bits of 1, 2 and 3 bytes: 0xE9 becomes C3 A9,
        // and 0x20AC becomes E2 82 AC.
        if (cp < 0x80) {
            *p++ = char(cp);
        } else if (cp < 0x800) {
            *p++ = char(0xC0 | (cp >> 6));
            *p++ = char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            *p++ = char(0xE0 | (cp >> 12));
            *p++ = char(0x80 | ((cp >> 6) & 0x3F));
            *p++ = char(0x80 | (cp & 0x3F));
        } else {
            *p++ = char(0xF0 | (cp >> 18));
            *p++ = char(0x80 | ((cp >> 12) & 0x3F));
            *p++ = char(0x80 | ((cp >> 6) & 0x3F));
            *p++ = char(0x80 | (cp & 0x3F));
        }
    }
    s.added(code,
            api().inserter_buffer_add_binary(s.m_buffer, reinterpret_cast<const uint8_t *>(out), size_t(p - out)));
}

void text(Self &s, const char *cell)
{
    const cells::TextView t = cells::readText(cell);
    // Only a missing cell is NULL; an empty text is added as a value of length 0.
    if (t.count < 0)
        return addNull(s, 17);
    addUtf8(s, 18, t.units, t.count);
}

// ASCII is already UTF-8, so these texts skip the staging buffer. The length excludes any
// terminator.
void addAscii(Self &s, int code, const char *text, int n)
{
    s.added(code, api().inserter_buffer_add_binary(s.m_buffer, reinterpret_cast<const uint8_t *>(text), size_t(n)));
}

void integerToText(Self &s, const char *cell)
{
    const uint32_t v = cells::readInteger(cell);
    if (v == 0xFFFFFFFFu)
        return addNull(s, 19);
    char buf[16];
    // At most 10 digits and the terminator, so the buffer is never cut short and the result of
    // snprintf is the true length.
    addAscii(s, 20, buf, std::snprintf(buf, sizeof buf, "%u", v));
}

void floatToText(Self &s, const char *cell)
{
    if (cells::isMissingFloat(cell))
        return addNull(s, 21);
    const double v = cells::readFloat(cell);
    // Every NaN is "nan", whatever its sign and payload.
    if (std::isnan(v))
        return addAscii(s, 22, "nan", 3);
    if (!std::isfinite(v))
        return std::signbit(v) ? addAscii(s, 24, "-inf", 4) : addAscii(s, 23, "inf", 3);
    char buf[40];
    // 16 digits keep 0.1 as "0.1", where 17 would print 0.10000000000000001. Very large or small
    // values take an exponent, as in "1e+20".
    addAscii(s, 25, buf, std::snprintf(buf, sizeof buf, "%.16g", v));
}

// --- dates ----------------------------------------------------------------

bool partsOf(const CompiledDateFormat &format, const QString &text, int parts[7])
{
    // The parts are used as year, month, day, hour, minute, second and millisecond, in that order.
    return format.parseParts(text.constData(), text.size(), parts);
}

void addDateParts(Self &s, int valueCode, int rejectedCode, bool parsed, const int parts[7], QStringView text)
{
    // The parts may be read only after a successful parse: the callers pass an uninitialised
    // array.
    if (!parsed) {
        s.dateWarning(text);
        return addNull(s, rejectedCode);
    }
    s.dateRead();
    s.added(valueCode, api().inserter_buffer_add_date(s.m_buffer, parts[0], int16_t(parts[1]), int16_t(parts[2])));
}

void addTimestampParts(Self &s, int valueCode, int rejectedCode, bool parsed, const int parts[7], QStringView text)
{
    if (!parsed) {
        s.dateWarning(text);
        return addNull(s, rejectedCode);
    }
    s.dateRead();
    HyperApi &a = api();
    // Microseconds: the day number times the 86400000000 in a day, plus the time of day. Day 2 at
    // 01:00 gives 172800000000 + 3600000000 = 176400000000. The last part is in milliseconds,
    // hence the factor 1000.
    const int64_t v = int64_t(a.encode_date({parts[0], int16_t(parts[1]), int16_t(parts[2])})) * 86400000000LL +
                      int64_t(a.encode_time({int8_t(parts[3]), int8_t(parts[4]), int8_t(parts[5]), parts[6] * 1000}));
    s.added(valueCode, a.inserter_buffer_add_int64(s.m_buffer, v));
}

void addDateOf(Self &s, int valueCode, int rejectedCode, const QString &text)
{
    int parts[7];
    // The parts are passed as a pointer and read only inside the call, after partsOf() has filled
    // them, so the order of argument evaluation does not matter.
    addDateParts(s, valueCode, rejectedCode, partsOf(s.m_dateFormat, text, parts), parts, text);
}

// The same sum as in addTimestampParts(), from a QDateTime. It takes date and time in the zone of
// t, so t has to be valid and in UTC, as addElapsed() makes it.
int64_t timestampOf(const QDateTime &t)
{
    HyperApi &a = api();
    const QDate d = t.date();
    const QTime tm = t.time();
    return int64_t(a.encode_date({d.year(), int16_t(d.month()), int16_t(d.day())})) * 86400000000LL +
           int64_t(a.encode_time({int8_t(tm.hour()), int8_t(tm.minute()), int8_t(tm.second()), tm.msec() * 1000}));
}

void addTimestampOf(Self &s, int valueCode, int rejectedCode, const QString &text)
{
    int parts[7];
    addTimestampParts(s, valueCode, rejectedCode, partsOf(s.m_dateTimeFormat, text, parts), parts, text);
}

// The code units of a text cell, copied where they are aligned; false when
// the cell is missing.
bool cellUnits(const char *cell, QVarLengthArray<QChar, 64> *units)
{
    const cells::TextView t = cells::readText(cell);
    if (t.count < 0)
        return false;
    // Up to 64 units stay on the stack, so ordinary date texts need no allocation.
    units->resize(t.count);
    std::memcpy(units->data(), t.units, size_t(t.count) * 2);
    return true;
}

void textToDate(Self &s, const char *cell)
{
    QVarLengthArray<QChar, 64> units;
    if (!cellUnits(cell, &units))
        return addNull(s, 26);
    int parts[7];
    addDateParts(s, 27, 43, s.m_dateFormat.parseParts(units.data(), units.size(), parts), parts,
                 QStringView(units.data(), units.size()));
}

void integerToDate(Self &s, const char *cell)
{
    const uint32_t v = cells::readInteger(cell);
    if (v == 0xFFFFFFFFu)
        return addNull(s, 28);
    // The decimal digits are read as a text in the column's date format: 20240315 under a
    // year-month-day format without separators is 15 March 2024.
    addDateOf(s, 29, 44, QString::number(v));
}

void floatToDate(Self &s, const char *cell)
{
    if (cells::isMissingFloat(cell))
        return addNull(s, 30);
    const double v = std::trunc(cells::readFloat(cell));
    // The low 32 bits of the whole number, taken without a conversion to
    // int64 (undefined from 2^63 on): the remainder is exact in doubles.
    double r = std::isfinite(v) ? std::fmod(v, 4294967296.0) : 0.0;
    // fmod keeps the sign of its first operand, so -1 is moved up to 4294967295, as in two's
    // complement; 4294967297 leaves 1. The result lies in 0 to 2^32 - 1, which makes the cast
    // below well defined.
    if (r < 0)
        r += 4294967296.0;
    const uint32_t low = uint32_t(r);
    addDateOf(s, 31, 45, QString::number(low));
}

void textToTimestamp(Self &s, const char *cell)
{
    QVarLengthArray<QChar, 64> units;
    if (!cellUnits(cell, &units))
        return addNull(s, 36);
    int parts[7];
    addTimestampParts(s, 2, 47, s.m_dateTimeFormat.parseParts(units.data(), units.size(), parts), parts,
                      QStringView(units.data(), units.size()));
}

void integerToTimestamp(Self &s, const char *cell)
{
    const uint32_t v = cells::readInteger(cell);
    if (v == 0xFFFFFFFFu)
        return addNull(s, 37);
    addTimestampOf(s, 2, 47, QString::number(v));
}

void floatToTimestamp(Self &s, const char *cell)
{
    if (cells::isMissingFloat(cell))
        return addNull(s, 38);
    // Unlike floatToDate(), this keeps the fraction and does not reduce to 32 bits. A 14-digit
    // value such as 20240315123000 stays in plain digits; from 1e16 on the text would have an
    // exponent.
    addTimestampOf(s, 2, 47, QString::number(cells::readFloat(cell), 'g', 16));
}

// --- elapsed times --------------------------------------------------------

template <bool Timestamp> void addElapsed(Self &s, qint64 milliseconds, bool valid, double units)
{
    const int rejected = Timestamp ? 47 : 46;
    // UTC keeps daylight saving shifts out of the result, whatever the zone of the machine.
    const QDateTime t = QDateTime::fromMSecsSinceEpoch(milliseconds, QTimeZone::utc());
    // Refuses both a failed calculation by the caller and an instant QDateTime cannot represent.
    // The warning shows the elapsed number from the cell, since there is no date to show.
    if (!valid || !t.isValid()) {
        s.dateWarning(QString::number(units, 'g', 16));
        return addNull(s, rejected);
    }
    s.dateRead();
    if (Timestamp)
        return s.added(2, api().inserter_buffer_add_int64(s.m_buffer, timestampOf(t)));
    // The time of day is dropped, not rounded: 129600000 ms, noon on 2 January 1970, is written as
    // 2 January.
    const QDate d = t.date();
    s.added(1, api().inserter_buffer_add_date(s.m_buffer, d.year(), int16_t(d.month()), int16_t(d.day())));
}

template <bool Timestamp> void elapsedFromNumber(Self &s, double v)
{
    const qint64 ref = Timestamp ? s.m_refDateTime : s.m_refDate;
    const int unit = Timestamp ? s.params.common.elapsedDateTimeUnit : s.params.common.elapsedDateUnit;
    qint64 m = 0;
    const bool ok = elapsedInstant(ref, v, unit, &m);
    // When the calculation fails, addElapsed() gets false and ignores the instant, so the 0 is
    // never written as a date.
    addElapsed<Timestamp>(s, m, ok, v);
}

template <bool Timestamp> void elapsedText(Self &s, const char *cell)
{
    double v;
    bool missing;
    if (textNumber(cell, &v, &missing))
        return elapsedFromNumber<Timestamp>(s, v);
    // Not a number: a NULL without a warning.
    addNull(s, missing ? (Timestamp ? 39 : 32) : (Timestamp ? 40 : 33));
}

template <bool Timestamp> void elapsedInteger(Self &s, const char *cell)
{
    const uint32_t v = cells::readInteger(cell);
    if (v == 0xFFFFFFFFu)
        return addNull(s, Timestamp ? 41 : 34);
    // In 64-bit integers: the exact number of milliseconds.
    const qint64 perUnit =
        elapsedUnitMilliseconds(Timestamp ? s.params.common.elapsedDateTimeUnit : s.params.common.elapsedDateUnit);
    const qint64 ref = Timestamp ? s.m_refDateTime : s.m_refDate;
    // The product fits in 64 bits: with days, 4294967294 * 86400000 is about 3.7e17, far below
    // 9.2e18. A unit of 0 milliseconds is rejected; otherwise every row would get the reference
    // date.
    addElapsed<Timestamp>(s, ref + qint64(v) * perUnit, perUnit != 0, double(v));
}

template <bool Timestamp> void elapsedFloat(Self &s, const char *cell)
{
    if (cells::isMissingFloat(cell))
        return addNull(s, Timestamp ? 42 : 35);
    // Fractions of a unit count here, so the instant is worked out in doubles, not in the integers
    // of elapsedInteger().
    elapsedFromNumber<Timestamp>(s, cells::readFloat(cell));
}

// The template bodies are visible only in this source file, so both variants must be instantiated
// here for other files to link to them.
template void elapsedText<false>(Self &, const char *);
template void elapsedText<true>(Self &, const char *);
template void elapsedInteger<false>(Self &, const char *);
template void elapsedInteger<true>(Self &, const char *);
template void elapsedFloat<false>(Self &, const char *);
template void elapsedFloat<true>(Self &, const char *);

} // namespace hyper_converters
