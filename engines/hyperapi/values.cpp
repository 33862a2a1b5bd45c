// Values in the engine's own encodings: dates as Julian day numbers, times
// in microseconds, numerics as scaled integers.

#include "hyperapi_p.h"

using namespace hyperapi;

namespace {

// Converts dates, times and decimal text to and from plain integers with integer arithmetic alone.
// Encoding a date goes through julianDay, and hyper_decode_date reverses it, while the time pair
// packs and unpacks by division. Numeric parsing reports failure through its returned error and
// stores the value only on success.
int64_t julianDay(int64_t y, int64_t m, int64_t d)
{
    // a is 1 for January and February, which then count as months 10 and 11 of the previous year,
    // so a leap day falls at the year's end.
    const int64_t a = (14 - m) / 12;
    const int64_t yy = y + 4800 - a;
    const int64_t mm = m + 12 * a - 3;
    // 2000-01-01 gives yy 6799 and mm 10, hence 1 + 306 + 2481635 + 1699 - 67 + 16 - 32045 =
    // 2451545.
    return d + (153 * mm + 2) / 5 + 365 * yy + yy / 4 - yy / 100 + yy / 400 - 32045;
}

} // namespace

extern "C" {

uint32_t hyper_encode_date(hyper_date_components_t date)
{
    return uint32_t(julianDay(date.year, date.month, date.day));
}

hyper_date_components_t hyper_decode_date(uint32_t jd)
{
    // The inverse of the Julian day number of the proleptic Gregorian calendar.
    const int64_t f = int64_t(jd) + 1401 + (((4 * int64_t(jd) + 274277) / 146097) * 3) / 4 - 38;
    const int64_t e = 4 * f + 3;
    const int64_t g = (e % 1461) / 4;
    const int64_t h = 5 * g + 2;
    hyper_date_components_t d;
    d.day = int16_t((h % 153) / 5 + 1);
    d.month = int16_t(((h / 153 + 2) % 12) + 1);
    d.year = int32_t(e / 1461 - 4716 + (12 + 2 - d.month) / 12);
    return d;
}

uint64_t hyper_encode_time(hyper_time_components_t t)
{
    return ((uint64_t(t.hour) * 60 + uint64_t(t.minute)) * 60 + uint64_t(t.second)) * 1000000 + uint64_t(t.microsecond);
}

hyper_time_components_t hyper_decode_time(uint64_t v)
{
    hyper_time_components_t t;
    t.microsecond = int32_t(v % 1000000);
    v /= 1000000;
    t.second = int8_t(v % 60);
    v /= 60;
    t.minute = int8_t(v % 60);
    t.hour = int8_t(v / 60);
    return t;
}

hyper_error_t *hyper_parse_numeric(const char *text, size_t length, uint32_t precision, uint32_t scale, int64_t *value)
{
    int64_t v = 0;
    bool negative = false, point = false, any = false;
    uint32_t digits = 0, decimals = 0;
    for (size_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (i == 0 && (c == '-' || c == '+')) {
            negative = c == '-';
        } else if (c == '.' && !point) {
            point = true;
        } else if (c >= '0' && c <= '9') {
            if (point && decimals == scale)
                continue; // digits beyond the scale are dropped
            // Eighteen digits stay below 10^18, which int64_t holds, so the multiplication cannot
            // overflow.
            if (++digits > 18)
                return makeError("too many digits for a numeric");
            v = v * 10 + (c - '0');
            decimals += point;
            any = true;
        } else {
            return makeError("not a number");
        }
    }
    if (!any)
        return makeError("not a number");
    // Pads missing decimals: at scale 2, "5" becomes 500, while "12.345" has already stopped at
    // 1234.
    for (; decimals < scale; ++decimals) {
        if (++digits > 18)
            return makeError("too many digits for a numeric");
        v *= 10;
    }
    if (precision && digits > precision && v != 0)
        return makeError("the number does not fit the precision");
    *value = negative ? -v : v;
    return nullptr;
}

} // extern "C"
