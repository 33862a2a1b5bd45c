/*
 * Loads and saves the options that writers share, and turns date texts and elapsed times into UTC
 * instants. Options travel as XML attributes and child lists, and a value equal to its default is
 * left out on saving. Dates go through CompiledDateFormat, which splits a format once into fields
 * and then reads each text digit by digit; formats it cannot handle that way fall back to parseUtc
 * and Qt. Instants are milliseconds since 1970 in UTC.
 */
#include "writer_options.h"

#include "param_xml.h"

// The attribute name and default of the date unit come from the caller; the other names and
// defaults are fixed here.
void WriterOptions::load(const XMLNode &node, const char *elapsedDateKey, int elapsedDateDefault)
{
    fileName = params::text(node, "filename");
    checkNameCollision = params::boolean(node, "checkNameCollision", true);
    createDir = params::boolean(node, "createDir", false);
    writeAllColumns = params::boolean(node, "writeAllColumns", true);
    toWrite = params::list(node, "ToWrite");
    writeAllRows = params::boolean(node, "writeAllRows", true);
    testCol = params::text(node, "testCol");
    testValue = params::text(node, "testValue");
    dft = params::integer(node, "dft", 0);
    dateFormat = params::text(node, "dateFormat");
    dtft = params::integer(node, "dtft", 0);
    dateTimeFormat = params::text(node, "dateTimeFormat");
    refDate = params::text(node, "refDate");
    refDateTime = params::text(node, "refDateTime");
    elapsedDateUnit = params::integer(node, elapsedDateKey, elapsedDateDefault);
    elapsedDateTimeUnit = params::integer(node, "elapsedDateTimeUnit", 2);
    dateCols = params::list(node, "Date");
    dateTimeCols = params::list(node, "DateTime");
    dateETCols = params::list(node, "DateET");
    dateTimeETCols = params::list(node, "DateTimeET");
}

// The defaults given here must equal those in load: an attribute left out on saving comes back as
// load's default. The file name, format codes, reference dates and elapsed units are not written
// here.
void WriterOptions::saveSelection(QTextStream &out) const
{
    params::putFlag(out, "checkNameCollision", checkNameCollision, true);
    params::putFlag(out, "createDir", createDir, false);
    params::putFlag(out, "writeAllColumns", writeAllColumns, true);
    params::putFlag(out, "writeAllRows", writeAllRows, true);
    params::putIfNot(out, "testCol", testCol);
    params::putIfNot(out, "testValue", testValue);
    params::putIfNot(out, "dateFormat", dateFormat);
    params::putIfNot(out, "dateTimeFormat", dateTimeFormat);
}

// The spatial columns come as an argument because load does not read them into the options. Empty
// lists leave no element behind.
void WriterOptions::saveTableauLists(QTextStream &out, const QStringList &spatial) const
{
    params::putList(out, "ToWrite", toWrite);
    params::putList(out, "Date", dateCols);
    params::putList(out, "DateTime", dateTimeCols);
    params::putList(out, "DateET", dateETCols);
    params::putList(out, "DateTimeET", dateTimeETCols);
    params::putList(out, "Spatial", spatial);
}

#include "action_support.h"

#include "tessaril/action_item.h"

#include <QDateTime>
#include <QLocale>
#include <QTimeZone>

#include <cmath>
#include <cstring>

QDateTime parseUtc(const QString &text, const QString &format)
{
    // Read as UTC from the start: parsing in local time would shift or
    // lose the times that fall into a change to summer time.
    QDateTime t = QDateTime::fromString(text + QStringLiteral(" +00:00"), format + QStringLiteral(" t"));
    // Second try without the offset suffix. The date and clock time are kept as read and only
    // relabelled as UTC, not converted.
    if (!t.isValid()) {
        t = QDateTime::fromString(text, format);
        if (t.isValid())
            t = QDateTime(t.date(), t.time(), QTimeZone::utc());
    }
    return t;
}

// Code 0 takes the user's own format, 1 to 6 the system locale's short and long forms. Another
// code gives a null string.
QString resolveDateFormat(int code, const QString &userText)
{
    const QLocale system = QLocale::system();
    switch (code) {
    case 0: return userText;
    case 1: return system.dateFormat(QLocale::ShortFormat);
    case 2: return system.dateFormat(QLocale::LongFormat);
    case 3: return system.timeFormat(QLocale::ShortFormat);
    case 4: return system.timeFormat(QLocale::LongFormat);
    case 5: return system.dateTimeFormat(QLocale::ShortFormat);
    case 6: return system.dateTimeFormat(QLocale::LongFormat);
    default: return QString();
    }
}

// Returns 0, the start of 1970, when the text is empty or cannot be read; only the unreadable text
// gives a warning. A closing quote is appended to the message, so warningPrefix should end with
// the opening one. "19700102 00:00:00" gives 86400000.
qint64 parseReferenceTime(ActionItem *action, const QString &text, const QString &warningPrefix)
{
    const QString expanded = action->expandString(text);
    const QDateTime parsed = parseUtc(expanded, QStringLiteral("yyyyMMdd hh:mm:ss"));
    if (parsed.isValid())
        return parsed.toMSecsSinceEpoch();
    if (!expanded.isEmpty())
        plugin::warnAction(action, warningPrefix + expanded + QLatin1Char('\''));
    return 0;
}

// Units 0 to 4 are seconds, minutes, hours, days and weeks. The 0 for another unit is what
// elapsedInstant takes as a failure.
qint64 elapsedUnitMilliseconds(int unit)
{
    static const qint64 perUnit[] = {1000, 60000, 3600000, 86400000, 604800000};
    return unit >= 0 && unit <= 4 ? perUnit[unit] : 0;
}

// With reference 0, value 1.5 and unit 3 (days) the result is 1.5 * 86400000 = 129600000. On
// false, *milliseconds is left untouched.
bool elapsedInstant(qint64 reference, double value, int unit, qint64 *milliseconds)
{
    const qint64 perUnit = elapsedUnitMilliseconds(unit);
    if (!perUnit || !std::isfinite(value))
        return false;
    const double m = std::trunc(double(reference) + value * double(perUnit));
    // The limit lies just below 2^63, about 9.22e18; converting a larger double to qint64 would be
    // undefined.
    if (!(std::fabs(m) < 9.2e18))
        return false;
    *milliseconds = qint64(m);
    return true;
}

// Each run of equal characters becomes one field with its least and greatest number of digits, or
// literals. "yyyy-MM-d" gives a year of exactly 4 digits, "-", a month of exactly 2, "-", and a
// day of 1 or 2. Anything else clears m_fast, and parseParts then leaves the text to Qt.
CompiledDateFormat::CompiledDateFormat(const QString &format) : m_format(format)
{
    m_fast = !format.isEmpty();
    for (qsizetype i = 0; i < format.size() && m_fast;) {
        const QChar c = format[i];
        qsizetype run = 1;
        while (i + run < format.size() && format[i + run] == c)
            ++run;
        const char16_t u = c.unicode();
        Field f{0, 0, 0, 0};
        switch (u) {
        case u'y':
            if (run != 4)
                m_fast = false; // two-digit years take Qt's century rule
            f = {'y', 4, 4, 0};
            break;
        case u'M':
            if (run > 2)
                m_fast = false; // month names
            f = {'M', run == 2 ? 2 : 1, 2, 0};
            break;
        case u'd':
            if (run > 2)
                m_fast = false; // day names
            f = {'d', run == 2 ? 2 : 1, 2, 0};
            break;
        // Both letters can mean the 24-hour clock here, because an AP marker in the format turns
        // the fast path off.
        case u'h':
        case u'H':
            if (run > 2)
                m_fast = false;
            f = {'h', run == 2 ? 2 : 1, 2, 0};
            break;
        case u'm':
        case u's':
            if (run > 2)
                m_fast = false;
            f = {char(u), run == 2 ? 2 : 1, 2, 0};
            break;
        case u'z':
            if (run != 3 && run != 1)
                m_fast = false;
            f = {'z', run == 3 ? 3 : 1, 3, 0};
            break;
        default:
            if (c.isLetter() || u == u'\'') {
                // The break leaves only the switch, so a field is still added, but the loop then
                // ends and the fields are not used while m_fast is false.
                m_fast = false; // AP, t, quoted texts, ...
                break;
            }
            for (qsizetype k = 0; k < run; ++k)
                m_fields.push_back({0, 0, 0, u});
            i += run;
            continue;
        }
        m_fields.push_back(f);
        i += run;
    }
}

bool CompiledDateFormat::parse(const QString &text, qint64 *milliseconds) const
{
    int parts[7];
    if (!parseParts(text.constData(), text.size(), parts))
        return false;
    *milliseconds = QDateTime(QDate(parts[0], parts[1], parts[2]), QTime(parts[3], parts[4], parts[5], parts[6]),
                              QTimeZone::utc())
                        .toMSecsSinceEpoch();
    return true;
}

// Fills parts in the order year, month, day, hour, minute, second, millisecond. They are written
// only on success.
bool CompiledDateFormat::parseParts(const QChar *p, qsizetype n, int parts[7]) const
{
    if (!m_fast) {
        const QDateTime t = parseUtc(QString(p, n), m_format);
        if (!t.isValid())
            return false;
        const QDate d = t.date();
        const QTime tm = t.time();
        const int out[7] = {d.year(), d.month(), d.day(), tm.hour(), tm.minute(), tm.second(), tm.msec()};
        std::memcpy(parts, out, sizeof out);
        return true;
    }
    // Fields that the format lacks keep these defaults: "hh:mm" on "08:30" gives 1900-01-01 08:30.
    int values[7] = {1900, 1, 1, 0, 0, 0, 0}; // y M d h m s z
    const char kinds[] = "yMdhmsz";
    qsizetype i = 0;
    for (const Field &f : m_fields) {
        if (!f.kind) {
            if (i >= n || p[i].unicode() != f.literal)
                return false;
            ++i;
            continue;
        }
        int v = 0;
        int digits = 0;
        // Takes as many digits as the field allows, so "d/M/yyyy" reads both "5/1/2024" and
        // "15/12/2024".
        while (digits < f.maxDigits && i < n && p[i].unicode() >= u'0' && p[i].unicode() <= u'9') {
            v = v * 10 + (p[i].unicode() - u'0');
            ++i;
            ++digits;
        }
        if (digits < f.minDigits)
            return false;
        // "5" becomes 500 and "25" becomes 250 milliseconds. "zzz" needs no such step, as it
        // demands three digits.
        if (f.kind == 'z' && digits < 3 && f.minDigits == 1) {
            // "z" reads the digits as a fraction of a second
            for (int k = digits; k < 3; ++k)
                v *= 10;
        }
        // The position of the letter in kinds is the index into values, so the two must keep the
        // same order.
        values[std::strchr(kinds, f.kind) - kinds] = v;
    }
    // Text left over after the last field is refused, and so are impossible dates such as 30
    // February, which the digit counts alone let through.
    if (i != n || !QDate::isValid(values[0], values[1], values[2]) ||
        !QTime::isValid(values[3], values[4], values[5], values[6]))
        return false;
    std::memcpy(parts, values, sizeof values);
    return true;
}
