#include "writer_options.h"

#include "param_xml.h"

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

#include "action_support.h"

#include "tessaril/action_item.h"

#include <QDateTime>
#include <QLocale>
#include <QTimeZone>

#include <cmath>

QDateTime parseUtc(const QString &text, const QString &format)
{
    // Read as UTC from the start: parsing in local time would shift or
    // lose the times that fall into a change to summer time.
    QDateTime t = QDateTime::fromString(text + QStringLiteral(" +00:00"), format + QStringLiteral(" t"));
    if (!t.isValid()) {
        t = QDateTime::fromString(text, format);
        if (t.isValid())
            t = QDateTime(t.date(), t.time(), QTimeZone::utc());
    }
    return t;
}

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

qint64 elapsedUnitMilliseconds(int unit)
{
    static const qint64 perUnit[] = {1000, 60000, 3600000, 86400000, 604800000};
    return unit >= 0 && unit <= 4 ? perUnit[unit] : 0;
}

bool elapsedInstant(qint64 reference, double value, int unit, qint64 *milliseconds)
{
    const qint64 perUnit = elapsedUnitMilliseconds(unit);
    if (!perUnit || !std::isfinite(value))
        return false;
    const double m = std::trunc(double(reference) + value * double(perUnit));
    if (!(std::fabs(m) < 9.2e18))
        return false;
    *milliseconds = qint64(m);
    return true;
}
