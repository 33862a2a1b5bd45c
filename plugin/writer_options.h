// The parameters the three writers share, with their XML keys and defaults.
#pragma once

#include "tessaril/xml_node.h"

#include <QString>
#include <QStringList>
#include <QTextStream>

#include <vector>

struct WriterOptions {
    QString fileName;                 // filename
    bool checkNameCollision = true;   // checkNameCollision
    bool createDir = false;           // createDir
    bool writeAllColumns = true;      // writeAllColumns
    QStringList toWrite;              // <ToWrite>
    bool writeAllRows = true;         // writeAllRows
    QString testCol;                  // testCol
    QString testValue;                // testValue
    int dft = 0;                      // dft
    QString dateFormat;               // dateFormat
    int dtft = 0;                     // dtft
    QString dateTimeFormat;           // dateTimeFormat
    QString refDate;                  // refDate
    QString refDateTime;              // refDateTime
    int elapsedDateUnit = 2;          // elapsedTimeUnit, or elapsedDateUnit in writeQVX
    int elapsedDateTimeUnit = 2;      // elapsedDateTimeUnit
    QStringList dateCols;             // <Date>
    QStringList dateTimeCols;         // <DateTime>
    QStringList dateETCols;           // <DateET>
    QStringList dateTimeETCols;       // <DateTimeET>

    // elapsedDateKey and its default differ between the writers.
    void load(const XMLNode &node, const char *elapsedDateKey, int elapsedDateDefault);
    // The attributes both Tableau writers save in this order, each when it
    // is not its default: the four flags, then testCol, testValue,
    // dateFormat and dateTimeFormat.
    void saveSelection(QTextStream &out) const;
    // The child lists of both Tableau writers: ToWrite, Date, DateTime,
    // DateET, DateTimeET, then Spatial.
    void saveTableauLists(QTextStream &out, const QStringList &spatial) const;
};

class ActionItem;
class QDateTime;

// A date-time text read with a Qt format as UTC; invalid when it does not parse.
QDateTime parseUtc(const QString &text, const QString &format);

// The format text of a date-format code: 0 the user's text, 1 to 6 the
// system locale's date, time or date-time format (short, long); any other
// code, an empty text.
QString resolveDateFormat(int code, const QString &userText);

// A reference time ("yyyyMMdd hh:mm:ss", UTC, host variables allowed) in
// milliseconds since 1970-01-01 UTC. A text that does not parse gives 0 and
// the writer's warning (warningPrefix + text + "'").
qint64 parseReferenceTime(ActionItem *action, const QString &text, const QString &warningPrefix);

// Milliseconds per elapsed-time unit 0 (second) to 4 (week); 0 for a code
// outside that range.
qint64 elapsedUnitMilliseconds(int unit);

// The instant reference + value units, truncated toward zero to a whole
// millisecond; false when it is not a finite number of milliseconds.
bool elapsedInstant(qint64 reference, double value, int unit, qint64 *milliseconds);

// A date or date-time format compiled once per run. Formats made only of
// numeric fields (yyyy, yy, M, MM, d, dd, h, hh, H, HH, m, mm, s, ss, z, zzz)
// and literal characters are read here directly, as UTC; any other format
// falls back to Qt's parser. Both give the same results.
class CompiledDateFormat {
public:
    explicit CompiledDateFormat(const QString &format = QString());
    // Milliseconds since 1970-01-01 UTC; false when the text does not parse.
    bool parse(const QString &text, qint64 *milliseconds) const;
    // Year, month, day, hour, minute, second and millisecond of a text of n
    // code units; false when it does not parse.
    bool parseParts(const QChar *text, qsizetype n, int parts[7]) const;

private:
    struct Field {
        char kind;   // 'y' 'M' 'd' 'h' 'm' 's' 'z', or 0 for a literal
        int minDigits;
        int maxDigits;
        char16_t literal;
    };
    QString m_format;
    bool m_fast = false;
    std::vector<Field> m_fields;
};
