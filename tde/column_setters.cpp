// The conversions of writeTDE: one setter per written column, chosen once,
// from a cell of the input row into a column of the API row; and the text
// staging buffer through which every text reaches the API.

#include "action_write_tableau.h"

#include "plugin/action_support.h"
#include "plugin/row_cells.h"
#include "plugin/text_number.h"

#include <QDateTime>
#include <QTimeZone>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

using Self = ActionWriteTableau;

// Growing discards the old block, so pointers from earlier inputArea or outputArea calls die with
// it. Take outputArea only after this returns, since it is computed from m_capacity. A first
// request of up to 1024 units gets 1024; otherwise the capacity is one and a half times the need,
// so 2000 units give 3000 and slowly lengthening texts do not reallocate each time.
char16_t *ActionWriteTableau::inputArea(size_t need)
{
    if (need > m_capacity) {
        // The old contents go: callers fill the buffer after asking for room.
        const size_t capacity = m_capacity == 0 && need <= 1024 ? 1024 : need + need / 2;
        // The old block is freed before the new one is requested, so the two never exist together.
        // m_capacity goes to 0 with it, so after a failed allocation the next call tries again.
        m_staging.reset();
        m_capacity = 0;
        if (capacity > SIZE_MAX / 3 / sizeof(char16_t)) {
            m_outOfMemory = true;
            return nullptr;
        }
        // One block serves both areas: a capacity of 1024 makes 3072 units, input at 0 to 1023 and
        // output at 1024 to 3071.
        m_staging.reset(new (std::nothrow) char16_t[3 * capacity]);
        if (!m_staging) {
            m_outOfMemory = true;
            return nullptr;
        }
        m_capacity = capacity;
    }
    return m_staging.get();
}

// The result points into the staging buffer and lasts only until the next text is staged, here or
// by a setter.
const char16_t *ActionWriteTableau::toTableauText(const QString &text)
{
    char16_t *in = inputArea(size_t(text.size()) + 1);
    if (!in)
        return nullptr;
    std::memcpy(in, text.utf16(), size_t(text.size()) * 2);
    in[text.size()] = 0;
    m_api->ToTableauString(in, outputArea());
    return outputArea();
}

// Each kind is one bit of the column's char, so the kinds are silenced independently: aboveInt32
// sets 1, a later notAscii makes it 3. Without this, every affected cell would log a line. column
// indexes m_warned and m_columnNames unchecked.
void ActionWriteTableau::warnColumnOnce(int column, Warning kind, const QString &what)
{
    if (m_warned[size_t(column)] & kind)
        return;
    m_warned[size_t(column)] = char(m_warned[size_t(column)] | kind);
    plugin::warnAction(this, QStringLiteral("WARNING writing to Tableau file '") + m_file +
                                 QStringLiteral("': column '") + m_columnNames[size_t(column)] + QStringLiteral("' ") +
                                 what);
}

namespace {

// Not a result of the API: the staging buffer could not grow.
constexpr TAB_RESULT noMemory = INT32_MIN;

// Nulls have to be set explicitly: the API row is used again for the next input row, so a column
// left alone would still carry the previous value.
TAB_RESULT null(Self &s, int column)
{
    return s.m_api->TabRowSetNull(s.m_row, column);
}

// Widens each byte to one UTF-16 unit, which is right only for ASCII; callers pass formatted
// numbers and the words for NaN and infinity. n excludes the terminator, as snprintf's result
// does.
TAB_RESULT ascii(Self &s, int column, const char *text, int n)
{
    char16_t *in = s.inputArea(size_t(n) + 1);
    if (!in)
        return noMemory;
    for (int i = 0; i < n; ++i)
        in[i] = char16_t(static_cast<unsigned char>(text[i]));
    in[n] = 0;
    s.m_api->ToTableauString(in, s.outputArea());
    return s.m_api->TabRowSetString(s.m_row, column, s.outputArea());
}

// False covers both a missing cell and a text that does not parse; callers turn both into null.
// Read *v only after true.
bool parsedNumber(const char *cell, double *v)
{
    const cells::TextView t = cells::readText(cell);
    if (t.count < 0)
        return false;
    bool ok = false;
    *v = parseNumberUnaligned(t.units, ok, t.count);
    return ok;
}

// A number truncated toward zero when the result fits 32 bits; NaN,
// infinities and anything larger have no Integer value.
bool toInt32(double v, int32_t *out)
{
    // Truncation precedes the range test, so 2147483647.9 is accepted as 2147483647 while
    // 2147483648 is refused. The negated form also refuses NaN, which fails both comparisons;
    // converting it to int32_t would be undefined.
    const double t = std::trunc(v);
    if (!(t >= double(INT32_MIN) && t <= double(INT32_MAX)))
        return false;
    *out = int32_t(t);
    return true;
}

// --- texts (1 to 3) ----------------------------------------------------------

TAB_RESULT textToString(Self &s, int column, const char *cell)
{
    // A negative count marks a missing cell. An empty text has count 0 and goes on as an empty
    // string, not as null.
    const cells::TextView t = cells::readText(cell);
    if (t.count < 0)
        return null(s, column);
    char16_t *in = s.inputArea(size_t(t.count) + 1);
    if (!in)
        return noMemory;
    std::memcpy(in, t.units, size_t(t.count) * 2);
    in[t.count] = 0;
    s.m_api->ToTableauString(in, s.outputArea());
    return s.m_api->TabRowSetString(s.m_row, column, s.outputArea());
}

// Cells are unsigned, hence %u: 3000000000 keeps its value here, though integerToInteger has to
// make it null.
TAB_RESULT integerToString(Self &s, int column, const char *cell)
{
    const uint32_t v = cells::readInteger(cell);
    if (v == cells::missingInteger)
        return null(s, column);
    char buf[16];
    return ascii(s, column, buf, std::snprintf(buf, sizeof buf, "%u", v));
}

TAB_RESULT floatToString(Self &s, int column, const char *cell)
{
    if (cells::isMissingFloat(cell))
        return null(s, column);
    const double v = cells::readFloat(cell);
    // Every NaN is "nan", whatever its sign and payload.
    if (std::isnan(v))
        return ascii(s, column, "nan", 3);
    if (std::isinf(v))
        return std::signbit(v) ? ascii(s, column, "-inf", 4) : ascii(s, column, "inf", 3);
    char buf[40];
    // Sixteen significant digits hide binary rounding noise: the double 0.1 + 0.2 is written as
    // 0.3, where seventeen would give 0.30000000000000004. In return, neighbouring doubles can
    // share one text.
    return ascii(s, column, buf, std::snprintf(buf, sizeof buf, "%.16g", v));
}

// --- integers (4 to 6) -------------------------------------------------------

TAB_RESULT textToInteger(Self &s, int column, const char *cell)
{
    double v;
    int32_t i;
    if (!parsedNumber(cell, &v) || !toInt32(v, &i))
        return null(s, column);
    return s.m_api->TabRowSetInteger(s.m_row, column, i);
}

TAB_RESULT integerToInteger(Self &s, int column, const char *cell)
{
    const uint32_t v = cells::readInteger(cell);
    if (v == cells::missingInteger)
        return null(s, column);
    if (v > uint32_t(INT32_MAX)) {
        // The API's integers are signed 32 bits: 3000000000 would come back negative.
        s.warnColumnOnce(column, Self::aboveInt32,
                         QStringLiteral("has integers above 2147483647: they are written as null"));
        return null(s, column);
    }
    return s.m_api->TabRowSetInteger(s.m_row, column, int32_t(v));
}

TAB_RESULT floatToInteger(Self &s, int column, const char *cell)
{
    int32_t i;
    if (cells::isMissingFloat(cell) || !toInt32(cells::readFloat(cell), &i))
        return null(s, column);
    return s.m_api->TabRowSetInteger(s.m_row, column, i);
}

// --- doubles (7 to 9) --------------------------------------------------------

TAB_RESULT textToDouble(Self &s, int column, const char *cell)
{
    double v;
    if (!parsedNumber(cell, &v))
        return null(s, column);
    return s.m_api->TabRowSetDouble(s.m_row, column, v);
}

TAB_RESULT integerToDouble(Self &s, int column, const char *cell)
{
    const uint32_t v = cells::readInteger(cell);
    if (v == cells::missingInteger)
        return null(s, column);
    // A double holds every 32-bit unsigned integer exactly, so values above 2147483647 survive
    // here.
    return s.m_api->TabRowSetDouble(s.m_row, column, double(v));
}

TAB_RESULT floatToDouble(Self &s, int column, const char *cell)
{
    if (cells::isMissingFloat(cell))
        return null(s, column);
    return s.m_api->TabRowSetDouble(s.m_row, column, cells::readFloat(cell));
}

// --- dates and date-times of texts (10 to 15) --------------------------------

TAB_RESULT dateParts(Self &s, int column, const QChar *units, qsizetype n)
{
    int p[7];
    // Without a date format nothing is parsed and the cell becomes null. A date uses only the
    // first three of the seven parts.
    if (s.m_noDateFormat || !s.m_dateFormat.parseParts(units, n, p))
        return null(s, column);
    return s.m_api->TabRowSetDate(s.m_row, column, p[0], p[1], p[2]);
}

TAB_RESULT dateTimeParts(Self &s, int column, const QChar *units, qsizetype n)
{
    int p[7];
    if (s.m_noDateTimeFormat || !s.m_dateTimeFormat.parseParts(units, n, p))
        return null(s, column);
    return s.m_api->TabRowSetDateTime(s.m_row, column, p[0], p[1], p[2], p[3], p[4], p[5], p[6]);
}

// The units of a text cell, where QChar can read them (cells are unaligned).
template <TAB_RESULT (*Parts)(Self &, int, const QChar *, qsizetype)>
TAB_RESULT fromText(Self &s, int column, const char *cell)
{
    const cells::TextView t = cells::readText(cell);
    if (t.count < 0)
        return null(s, column);
    // Up to 64 units go through a stack array and need no heap allocation; longer cells take the
    // QString path. Parts gets an explicit count, so units needs no terminator and exactly 64
    // still fit.
    if (t.count <= 64) {
        QChar units[64];
        std::memcpy(static_cast<void *>(units), t.units, size_t(t.count) * 2);
        return Parts(s, column, units, t.count);
    }
    const QString text(reinterpret_cast<const QChar *>(t.units), t.count);
    return Parts(s, column, text.constData(), text.size());
}

template <TAB_RESULT (*Parts)(Self &, int, const QChar *, qsizetype)>
TAB_RESULT fromInteger(Self &s, int column, const char *cell)
{
    const uint32_t v = cells::readInteger(cell);
    if (v == cells::missingInteger)
        return null(s, column);
    // The digits are parsed as text under the format: 20240131 becomes the eight characters
    // "20240131", not a count of days. Counts belong to the elapsed setters.
    const QString text = QString::number(v);
    return Parts(s, column, text.constData(), text.size());
}

template <TAB_RESULT (*Parts)(Self &, int, const QChar *, qsizetype)>
TAB_RESULT fromFloat(Self &s, int column, const char *cell)
{
    if (cells::isMissingFloat(cell))
        return null(s, column);
    const QString text = QStringLiteral("%1").arg(cells::readFloat(cell), 0, 'g', -1);
    return Parts(s, column, text.constData(), text.size());
}

// --- elapsed times (16 to 21) ------------------------------------------------

template <bool WithTime> TAB_RESULT instant(Self &s, int column, qint64 milliseconds, bool valid)
{
    if (!valid)
        return null(s, column);
    // UTC keeps the machine's time zone from shifting the day: 129600000 ms, a day and a half
    // after the epoch, is 1970-01-02 everywhere. Without WithTime the time of day is dropped.
    const QDateTime t = QDateTime::fromMSecsSinceEpoch(milliseconds, QTimeZone::utc());
    if (!t.isValid())
        return null(s, column);
    const QDate d = t.date();
    if (!WithTime)
        return s.m_api->TabRowSetDate(s.m_row, column, d.year(), d.month(), d.day());
    const QTime tm = t.time();
    return s.m_api->TabRowSetDateTime(s.m_row, column, d.year(), d.month(), d.day(), tm.hour(), tm.minute(),
                                      tm.second(), tm.msec());
}

template <bool WithTime> TAB_RESULT elapsedNumber(Self &s, int column, double v)
{
    // Date and date-time columns have separate references and units, so WithTime must select both
    // together.
    const qint64 ref = WithTime ? s.m_refDateTime : s.m_refDate;
    const int unit = WithTime ? s.params.common.elapsedDateTimeUnit : s.params.common.elapsedDateUnit;
    qint64 m = 0;
    const bool ok = elapsedInstant(ref, v, unit, &m);
    return instant<WithTime>(s, column, m, ok);
}

template <bool WithTime> TAB_RESULT elapsedText(Self &s, int column, const char *cell)
{
    double v;
    if (!parsedNumber(cell, &v))
        return null(s, column);
    return elapsedNumber<WithTime>(s, column, v);
}

template <bool WithTime> TAB_RESULT elapsedInteger(Self &s, int column, const char *cell)
{
    const uint32_t v = cells::readInteger(cell);
    if (v == cells::missingInteger)
        return null(s, column);
    // In 64-bit integers: the exact number of milliseconds.
    const qint64 perUnit =
        elapsedUnitMilliseconds(WithTime ? s.params.common.elapsedDateTimeUnit : s.params.common.elapsedDateUnit);
    const qint64 ref = WithTime ? s.m_refDateTime : s.m_refDate;
    // With days of 86400000 ms, the largest 32-bit count gives about 3.7e17, far below the qint64
    // limit of about 9.2e18. With a reference of 0, a cell of 2 gives 172800000, hence 1970-01-03.
    // A perUnit of 0 leads to null.
    return instant<WithTime>(s, column, ref + qint64(v) * perUnit, perUnit != 0);
}

template <bool WithTime> TAB_RESULT elapsedFloat(Self &s, int column, const char *cell)
{
    if (cells::isMissingFloat(cell))
        return null(s, column);
    return elapsedNumber<WithTime>(s, column, cells::readFloat(cell));
}

// --- spatial (22) ------------------------------------------------------------

TAB_RESULT textToSpatial(Self &s, int column, const char *cell)
{
    const cells::TextView t = cells::readText(cell);
    if (t.count < 0)
        return null(s, column);
    // 8-bit text in the input area, which holds twice as many bytes as units.
    char16_t *in = s.inputArea(size_t(t.count) / 2 + 1);
    if (!in)
        return noMemory;
    // The terminator fits too: 5 characters ask for 5 / 2 + 1 = 3 units, which are 6 bytes. These
    // bytes go to the API directly, without ToTableauString.
    char *out = reinterpret_cast<char *>(in);
    for (int i = 0; i < t.count; ++i) {
        char16_t u;
        std::memcpy(&u, t.units + 2 * i, 2);
        if (u >= 0x80) {
            // Keeping the low byte would make another text (U+0131 is '1').
            s.warnColumnOnce(column, Self::notAscii,
                             QStringLiteral("has spatial texts with characters outside ASCII: they are "
                                            "written as null"));
            return null(s, column);
        }
        out[i] = char(u);
    }
    out[t.count] = 0;
    return s.m_api->TabRowSetSpatial(s.m_row, column, out);
}

} // namespace

// Numbers start at 1 and follow the table's order, so an entry inserted in the middle renumbers
// those after it. Up to 21 they run in threes by cell type: text, integer, float. Number 17 is
// thus elapsedInteger<false>. A number outside 1 to 22 yields a null pointer, which must not be
// called.
ActionWriteTableau::Setter tableauSetter(int number)
{
    static const Self::Setter setters[22] = {
        &textToString,
        &integerToString,
        &floatToString,
        &textToInteger,
        &integerToInteger,
        &floatToInteger,
        &textToDouble,
        &integerToDouble,
        &floatToDouble,
        &fromText<&dateParts>,
        &fromInteger<&dateParts>,
        &fromFloat<&dateParts>,
        &fromText<&dateTimeParts>,
        &fromInteger<&dateTimeParts>,
        &fromFloat<&dateTimeParts>,
        &elapsedText<false>,
        &elapsedInteger<false>,
        &elapsedFloat<false>,
        &elapsedText<true>,
        &elapsedInteger<true>,
        &elapsedFloat<true>,
        &textToSpatial,
    };
    return number >= 1 && number <= 22 ? setters[number - 1] : nullptr;
}
