/*
 * Describes, for nine actions, the keys their XML may hold: name, type, default, meaning and, for
 * integers, the range. actionKeys() looks the list up by class name, and the writers that convert
 * dates start from one shared list. With a key in hand, valueFits() checks a text against its type
 * and range, and whatKeyTakes() words the same rule for a message. nearestName() finds the likely
 * intended name for a misspelt one. Nothing is cached or shared between calls, so the functions
 * can be used in any order.
 */
#include "action_keys.h"

#include <algorithm>

namespace {

using T = ActionKey::Type;

// What the three plug-in writers share; only the key of the elapsed date
// unit and its default differ.
std::vector<ActionKey> writerKeys(const char *elapsedDateKey, const char *elapsedDateDefault)
{
    // The fields are name, type, default and meaning, then the smallest and largest value. An
    // entry without the last two takes the range ActionKey itself provides. Four lists below begin
    // with these keys, so a change here reaches writeQVX, writeQVD, WriteHyper and writeTDE alike.
    return {
        {"filename", T::Text, "", "the output file"},
        {"checkNameCollision", T::Flag, "1", "fail when two written columns have one name"},
        {"createDir", T::Flag, "0", "create the output file's folder"},
        {"writeAllColumns", T::Flag, "1", "0: write only the ToWrite columns"},
        {"ToWrite", T::Columns, "", "the columns written when writeAllColumns is 0"},
        {"writeAllRows", T::Flag, "1", "0: write only the rows whose testCol equals testValue"},
        {"testCol", T::Text, "", "the column of the row test"},
        {"testValue", T::Text, "", "the value of the row test"},
        {"dft", T::Integer, "0", "the kind of date format: 0 the dateFormat text, 1 to 6 the system's", 0, 6},
        {"dateFormat", T::Text, "", "how the Date columns' texts read, such as yyyy-MM-dd"},
        {"dtft", T::Integer, "0", "the kind of date-time format: 0 the dateTimeFormat text, 1 to 6 the system's", 0, 6},
        {"dateTimeFormat", T::Text, "", "how the DateTime columns' texts read"},
        {"refDate", T::Text, "", "the reference date of the DateET columns"},
        {"refDateTime", T::Text, "", "the reference date-time of the DateTimeET columns"},
        {elapsedDateKey, T::Integer, elapsedDateDefault, "the unit of the DateET columns: 0 second, 1 minute, 2 hour, 3 day, 4 week", 0, 4},
        {"elapsedDateTimeUnit", T::Integer, "2", "the unit of the DateTimeET columns: 0 second, 1 minute, 2 hour, 3 day, 4 week", 0, 4},
        {"Date", T::Columns, "", "text columns written as dates"},
        {"DateTime", T::Columns, "", "text columns written as date-times"},
        {"DateET", T::Columns, "", "number columns written as dates from refDate"},
        {"DateTimeET", T::Columns, "", "number columns written as date-times from refDateTime"},
    };
}

// Puts a writer's own keys after the shared ones. Duplicates are not looked for, so a name present
// in both lists would appear twice.
std::vector<ActionKey> operator+(std::vector<ActionKey> a, const std::vector<ActionKey> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

// Builds a new list at each call. The class name must match in letter case as well, and the names
// are not uniform: readCSV begins with a small letter, ReadHyper with a capital.
std::vector<ActionKey> actionKeys(const QString &className)
{
    if (className == QLatin1String("readCSV"))
        return {
            {"fileName", T::Text, "", "the input file, - for standard input"},
            {"delimiter", T::Text, ",", "the field delimiter"},
            {"header", T::Flag, "1", "the first line names the columns"},
            {"types", T::Text, "", "the column types in order (int, float or text), comma-separated; empty: inferred"},
            {"sortedOn", T::Text, "", "the columns the file is sorted on, comma-separated"},
            {"encoding", T::Text, "", "UTF-8, Latin-1, Windows-1252, UTF-16, UTF-16LE or UTF-16BE; empty: UTF-8 "
                                      "or what a byte-order mark says"},
        };
    if (className == QLatin1String("writeCSV"))
        return {
            {"fileName", T::Text, "", "the output file, - for standard output"},
            {"delimiter", T::Text, ",", "the field delimiter"},
            {"createDir", T::Flag, "0", "create the output file's folder"},
        };
    if (className == QLatin1String("readQVX"))
        return {
            {"fileName", T::Text, "", "the input file"},
            {"bufferSize", T::Integer, "1", "the read buffer in MiB, 1 to 999", 1, 999},
            {"convertorPath", T::Text, "", "the QVD converter program (empty: qvd2qvx beside the runner)"},
            {"convertorOptions", T::Integer, "0",
             "convert a .qvd first: 0 never, 1 when the .qvx is missing, 2 always", 0, 2},
            {"duals", T::Integer, "0", "how duals are read: 0 the number and the text as one text, 1 the text, "
                                        "2 the number, 3 the number where the field's format is a number's", 0, 3},
            {"isoDates", T::Flag, "0", "fields whose format is a date, time or timestamp give ISO texts"},
        };
    if (className == QLatin1String("readQVD"))
        return {
            {"fileName", T::Text, "", "the input file"},
            {"ToRead", T::Columns, "", "the columns read, in this order (empty: every column)"},
            {"keepDuals", T::Flag, "0", "read a number that carries a text of its own as both (else as its text)"},
            {"limit", T::Integer, "0", "the most rows read, 0 for all", 0, 999999999},
            {"duals", T::Integer, "0", "how duals are read: 0 the number and the text as one text, 1 the text, "
                                        "2 the number, 3 the number where the field's format is a number's", 0, 3},
            {"isoDates", T::Flag, "0", "fields whose format is a date, time or timestamp give ISO texts"},
        };
    // With the defaults of schemaName and tableName filled in, the default query reads SELECT *
    // FROM "Extract"."Extract".
    if (className == QLatin1String("ReadHyper"))
        return {
            {"fileName", T::Text, "", "the input file"},
            {"schemaName", T::Text, "Extract", "the schema of the table"},
            {"tableName", T::Text, "Extract", "the table"},
            {"sql", T::Text, "SELECT * FROM \"%SN%\".\"%TN%\"", "the query (%SN% and %TN% are the schema and table)"},
            {"limit", T::Integer, "0", "the most rows read, 0 for all", 0, 999999999},
            {"millis", T::Flag, "0", "keep milliseconds of times"},
            {"isoDates", T::Flag, "0", "dates as yyyy-MM-dd and times with milliseconds (yyyy-MM-dd hh:mm:ss.zzz)"},
        };
    // The QVX and QVD writers call the unit of the DateET columns elapsedDateUnit and default to
    // 3, day. The Hyper and TDE writers call it elapsedTimeUnit and default to 2, hour.
    if (className == QLatin1String("writeQVX"))
        return writerKeys("elapsedDateUnit", "3") +
               std::vector<ActionKey>{
                   {"tableName", T::Text, "", "the table name in the file's header"},
                   {"split", T::Integer, "0", "0 one file, 1 one file per value of splitVar", 0, 1},
                   {"splitVar", T::Text, "", "the column whose values split the output"},
                   {"advancedNaming", T::Flag, "0", "the file name is an expression of SplitVal"},
                   {"qlikDateFormat", T::Text, "yyyy-MM-dd", "the date format written into the header"},
                   {"qlikTimeFormat", T::Text, "HH:mm:ss", "the time format written into the header"},
                   {"timeFormat", T::Text, "hh:mm:ss", "how the Time columns' texts read"},
                   {"blockSize", T::Integer, "1", "the write buffer in MiB, 1 to 999999999", 1, 999999999},
                   {"useBlock", T::Flag, "0", "write the records in blocks"},
                   {"emptyFile", T::Flag, "0", "write the header but no record"},
                   {"emptyTable", T::Flag, "0", "an input without rows still writes its file, of the columns alone"},
                   {"Time", T::Columns, "", "text columns written as times"},
                   {"TimeET", T::Columns, "", "number columns written as times"},
                   {"DualIntString", T::Columns, "", "columns written as duals of an integer and its text"},
                   {"DualDoubleString", T::Columns, "", "columns written as duals of a number and its text"},
               };
    // Close to the writeQVX list but not equal to it: blockSize, useBlock, emptyFile and
    // emptyTable are absent, and qlikTimeFormat defaults to hh:mm:ss instead of HH:mm:ss. Check
    // both lists when changing a key they share.
    if (className == QLatin1String("writeQVD"))
        return writerKeys("elapsedDateUnit", "3") +
               std::vector<ActionKey>{
                   {"tableName", T::Text, "", "the table name in the file's header (empty: the file's base name)"},
                   {"split", T::Integer, "0", "0 one file, 1 one file per value of splitVar", 0, 1},
                   {"splitVar", T::Text, "", "the column whose values split the output"},
                   {"advancedNaming", T::Flag, "0", "the file name is an expression of SplitVal"},
                   {"qlikDateFormat", T::Text, "yyyy-MM-dd", "how dates read inside Qlik (their texts)"},
                   {"qlikTimeFormat", T::Text, "hh:mm:ss", "how times read inside Qlik (their texts)"},
                   {"timeFormat", T::Text, "hh:mm:ss", "how the Time columns' texts read"},
                   {"Time", T::Columns, "", "text columns written as times"},
                   {"TimeET", T::Columns, "", "number columns written as times"},
                   {"DualIntString", T::Columns, "", "columns written as duals of an integer and its text"},
                   {"DualDoubleString", T::Columns, "", "columns written as duals of a number and its text"},
               };
    // The schema's key is schema here but schemaName in ReadHyper. rowBuffSz gives no range of its
    // own, so ActionKey's default limits apply to it.
    if (className == QLatin1String("WriteHyper"))
        return writerKeys("elapsedTimeUnit", "2") +
               std::vector<ActionKey>{
                   {"tableName", T::Text, "Extract", "the table"},
                   {"schema", T::Text, "Extract", "the schema of the table"},
                   {"mode", T::Integer, "0", "0 create the file, 1 add to its table", 0, 1},
                   {"rowBuffSz", T::Integer, "1000", "rows per commit"},
                   {"emptyTable", T::Flag, "0", "an input without rows still writes its table, of the columns alone"},
                   {"Spatial", T::Columns, "", "columns written as geography"},
               };
    // engine and mode are integers limited to 0 and 1, not flags, because both values are choices
    // with a meaning of their own. whatKeyTakes() still words them as "0 or 1".
    if (className == QLatin1String("writeTDE"))
        return writerKeys("elapsedTimeUnit", "2") + std::vector<ActionKey>{
                                                        {"engine", T::Integer, "1", "1 a Hyper extract, 0 a TDE file", 0, 1},
                                                        {"mode", T::Integer, "0", "0 replace the file, 1 add to it", 0, 1},
                                                        {"Spatial", T::Columns, "", "columns written as geography"},
                                                    };
    // An unknown class gives an empty list. None of the described classes has an empty one, so a
    // caller can take it as "not described".
    return {};
}

// Kept by hand beside actionKeys(): a class added there has to be added here in the same spelling,
// or it can be looked up but is not listed.
QStringList describedActions()
{
    return {QStringLiteral("readCSV"),  QStringLiteral("writeCSV"),  QStringLiteral("readQVX"), QStringLiteral("readQVD"),
            QStringLiteral("writeQVX"), QStringLiteral("writeQVD"), QStringLiteral("ReadHyper"),
            QStringLiteral("WriteHyper"), QStringLiteral("writeTDE")};
}

const char *typeName(ActionKey::Type type)
{
    // There is no default branch, so compilers that check switches can warn when a new type is not
    // handled. The return after the switch serves a value outside the enumeration.
    switch (type) {
    case T::Text:
        return "text";
    case T::Integer:
        return "integer";
    case T::Flag:
        return "0 or 1";
    case T::Columns:
        return "column names";
    }
    return "text";
}

// Checks the type alone. An integer must be a whole decimal number that fits an int, so an empty
// text, "1.5" and "3000000000" fail. A flag is exactly "0" or "1", so "true" fails. Texts and
// column lists accept whatever is given.
bool valueFits(ActionKey::Type type, const QString &value)
{
    switch (type) {
    case T::Integer: {
        bool ok = false;
        value.toInt(&ok);
        return ok;
    }
    case T::Flag:
        return value == QLatin1String("0") || value == QLatin1String("1");
    default:
        return true;
    }
}

bool valueFits(const ActionKey &key, const QString &value)
{
    // The type comes first, so the toInt() below works on a text known to be a number. For dft,
    // with the range 0 to 6, "x" fails here, "7" fails at the range and "6" passes.
    if (!valueFits(key.type, value))
        return false;
    if (key.type != T::Integer)
        return true;
    const int v = value.toInt();
    return v >= key.minimum && v <= key.maximum;
}

QString whatKeyTakes(const ActionKey &key)
{
    switch (key.type) {
    case T::Integer:
        // The largest int stands for "no upper limit" and is tested first. That also keeps minimum
        // + 1 below from overflowing as long as the minimum is not above the maximum.
        if (key.maximum == 2147483647)
            return key.minimum == 0 ? QStringLiteral("an integer of 0 or more")
                                    : QStringLiteral("an integer of %1 or more").arg(key.minimum);
        // Two neighbouring values read better as a choice: 0 and 1 give "0 or 1", while bufferSize
        // gives "an integer from 1 to 999".
        if (key.maximum == key.minimum + 1)
            return QStringLiteral("%1 or %2").arg(key.minimum).arg(key.maximum);
        return QStringLiteral("an integer from %1 to %2").arg(key.minimum).arg(key.maximum);
    case T::Flag:
        return QStringLiteral("0 or 1");
    case T::Columns:
        return QStringLiteral("column names");
    case T::Text:
        break;
    }
    return QStringLiteral("a text");
}

namespace {

// Edits (a letter added, dropped or changed) between two texts, ignoring
// letter case.
int editDistance(const QString &a, const QString &b)
{
    // Works with a single row: after round i, row[j] is the distance between the first i letters
    // of x and the first j of y. It starts as 0, 1, 2 and so on, the additions needed to get from
    // nothing to j letters. Two swapped letters cost 2: for "dtf" and "dft" the row goes from 0 1
    // 2 3 to 1 0 1 2, then 2 1 1 1, then 3 2 1 2, and the last entry is the result.
    const QString x = a.toLower(), y = b.toLower();
    // One entry more than y has letters, so the row has an element even for an empty y and back()
    // is valid; the result is then the length of x.
    std::vector<int> row(size_t(y.size()) + 1);
    for (size_t j = 0; j < row.size(); ++j)
        row[j] = int(j);
    for (qsizetype i = 1; i <= x.size(); ++i) {
        // The previous round's row[0], saved before it is overwritten, because the first column
        // needs it as its diagonal neighbour.
        int diagonal = row[0];
        row[0] = int(i);
        for (qsizetype j = 1; j <= y.size(); ++j) {
            const int above = row[size_t(j)];
            // The three candidates drop a letter of x, add a letter of y, or change one letter
            // into the other, which costs nothing when they are equal. above was saved first
            // because this line overwrites it and the next column needs it as its diagonal.
            row[size_t(j)] = std::min({above + 1, row[size_t(j - 1)] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row.back();
}

} // namespace

// Returns the closest of the names, or a null string when none is close enough. Letter case costs
// nothing, so "readhyper" finds ReadHyper at distance 0 although actionKeys() would not accept it.
QString nearestName(const QString &given, const QStringList &names)
{
    // At most a third of the letters wrong, and never all of them: "x" is
    // not a misspelt "a".
    QString best;
    // One more than the edits allowed, since the test below is a strict "less than". "filname" has
    // 7 letters, so 7 / 3 allows 2 edits and the value is 3; filename, 1 edit away, is found.
    // Names shorter than six letters are allowed 1 edit.
    int bestDistance = std::max<int>(1, int(given.size()) / 3) + 1;
    for (const QString &n : names) {
        const int d = editDistance(given, n);
        // Being strict, the first of several equally close names wins, so the order of the list
        // matters. The second condition rejects an empty text altogether and leaves a single
        // letter just a match at distance 0.
        if (d < bestDistance && d < given.size()) {
            bestDistance = d;
            best = n;
        }
    }
    return best;
}
