/*
 * Runs writeTDE, and in two tests WriteHyper, in small graphs fed by rows held in memory, then
 * compares the recorded messages and the contents of the resulting file. A test describes the
 * writer as a piece of XML; write() builds the graph around it, runs it and returns the messages,
 * and readBack() queries the file through ReadHyper. Many tests chain runs on one file: a first
 * run makes it, and a later one in mode 1 adds rows or must be refused, so the order of the calls
 * matters. Each test has a temporary folder of its own, shared by its runs.
 */
#include "hyper/hyper_test_env.h"
#include "nearly_full_disk.h"

#include "hyper/action_read_hyper.h"
#include "hyper/action_write_hyper.h"
#include "tde/action_write_tableau.h"

#include "tessaril/graph.h"

#include <QCoreApplication>
#include <QDir>

#include <cstring>
#include <limits>

namespace {

// ok is what Graph::run returned. The tests mostly compare the whole error list, so one message
// too many fails them as surely as a missing one.
struct WriteResult {
    bool ok = false;
    QStringList errors;
    QStringList warnings;
};

// inner starts in the middle of the opening tag: it holds attributes, then the '>' that ends the
// tag, then child elements. For writeTDE, the inner text "engine='1'>" gives "<writeTDE
// engine='1'></writeTDE>"; without its '>' the XML is malformed.
ActionItem *writerOf(const QString &element, const QString &inner)
{
    // One arg() call puts in both texts in a single pass, so a '%1' that happens to stand in inner
    // is not replaced in turn.
    const QByteArray xml = QStringLiteral("<%1 %2</%1>").arg(element, inner).toUtf8();
    const XMLNode node = XMLNode::parseString(xml, element.toUtf8().constData());
    // EXPECT and not ASSERT: the fatal form returns without a value, which does not compile in a
    // function that returns one.
    EXPECT_FALSE(node.isEmpty()) << xml.constData();
    // Every other element name yields the writeTDE action, a misspelt one included.
    if (element == QLatin1String("WriteHyper"))
        return new ActionWriteHyper(node, nullptr);
    return new ActionWriteTableau(node, nullptr);
}

// Runs one source into one writer. The source must come fresh from new for each call; the tests
// hand it over and do not delete it, and those that run the same input several times make it with
// a lambda.
WriteResult write(RowSource *source, const QString &inner, const QString &element = QStringLiteral("writeTDE"))
{
    // Declared before the graph, so that it is there when the actions are made and outlives them:
    // locals are destroyed in reverse order.
    RecordingUI ui;
    WriteResult r;
    Graph g;
    g.addAction(source, 1);
    g.addAction(writerOf(element, inner), 2);
    g.link(1, 0, 2, 0, nullptr);
    r.ok = g.run();
    // Kind 1 of the recorded texts is errors, kind 2 is warnings.
    r.errors = ui.texts(1);
    r.warnings = ui.texts(2);
    // Every run of writeTDE starts with the same warning.
    if (element == QLatin1String("writeTDE") && !r.warnings.isEmpty() &&
        r.warnings.first() == QLatin1String("The writeTDE action is deprecated: Use the WriteHyper action instead."))
        r.warnings.removeFirst();
    return r;
}

// The rows of a query on the file, read by ReadHyper.
ReadResult readBack(const QString &file, const QString &sql)
{
    // Both values stand between single quotes, and the queries have quotes of their own, as in
    // WHERE c <> 'first'. Without toXML such a quote would end the attribute early.
    const QString attributes =
        QStringLiteral("fileName='%1' sql='%2'").arg(ToXMLStringTool::toXML(file), ToXMLStringTool::toXML(sql));
    return runReader(new ActionReadHyper(
        XMLNode::parseString(QStringLiteral("<ReadHyper %1/>").arg(attributes).toUtf8(), "ReadHyper"), nullptr));
}

// The column c of every row of the table, as the engine's own text.
QStringList columnText(const QString &file, const QString &where = QString())
{
    // The cast lets dates, doubles and spatial values be compared as plain strings. where is
    // appended as it stands and may also carry an ORDER BY; when it is left out, the rows come in
    // the order in which the engine returns them.
    const ReadResult r = readBack(file, QStringLiteral("SELECT CAST(c AS text) FROM \"Extract\".\"Extract\" ") + where);
    EXPECT_TRUE(r.ok) << r.errors.join('\n').toStdString();
    QStringList out;
    // value(0) gives an empty string for a row without columns, where at(0) would be out of range.
    for (const QStringList &row : r.rows)
        out << row.value(0);
    return out;
}

// Makes a source with a single column. In this program meta 83 goes with text values, 75 with
// integers and 70 with floats, and it has to match the kind of the values given.
RowSource *column(const QString &name, int meta, std::vector<Value> values)
{
    std::vector<std::vector<Value>> rows;
    for (auto &v : values)
        rows.push_back({v});
    return new RowSource({name}, {meta}, rows);
}

// Copies the bits unchanged, which gives a NaN with a chosen sign and payload. A numeric
// conversion of the integer would give a large ordinary number instead.
double bitsOf(uint64_t bits)
{
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
}

// How a null shows in the rows read back. It differs from the empty string, so a test can tell an
// empty text from a missing one.
const QString null = QStringLiteral("<null>");

// The Hyper engines that this process started and that still run.
int engineChildren()
{
    // Counts direct children only: an engine started by another test program running at the same
    // time has another parent and does not disturb the result.
    int n = 0;
    const QString me = QString::number(QCoreApplication::applicationPid());
    for (const QString &pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile status(QStringLiteral("/proc/%1/status").arg(pid));
        // Many folders of /proc are not processes and have no status file, and a process may end
        // between the listing and this call; both are passed over.
        if (!status.open(QIODevice::ReadOnly))
            continue;
        const QString text = QString::fromUtf8(status.readAll());
        // The tab before the number and the line end after it make the match exact: parent 12 does
        // not match a line that says 123. The name is compared by its start alone.
        if (text.contains(QStringLiteral("\nPPid:\t") + me + QLatin1Char('\n')) &&
            text.startsWith(QStringLiteral("Name:\thyperd")))
            ++n;
    }
    return n;
}

// The fixture makes a new folder for each test, so file names such as t.hyper can be used again in
// another test without meeting.
class WriteTde : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so a missing engine gives
        // this one message and not a string of failed writes.
        ASSERT_TRUE(QFileInfo(hyperdPath()).isExecutable())
            << "the Hyper engine is not installed at " << hyperdPath().toStdString();
        ASSERT_TRUE(dir.isValid());
    }
    QString path(const QString &name) { return dir.filePath(name); }
    // Returns attributes without the closing '>', so that a test can add more of them before it.
    // Engine 1 is Hyper. No mode is set here: such a run makes the file anew, and tests that add
    // rows put mode='1' in front.
    QString at(const QString &name)
    {
        return QStringLiteral("engine='1' filename='%1'").arg(ToXMLStringTool::toXML(path(name)));
    }
    QTemporaryDir dir;
};

} // namespace

TEST_F(WriteTde, EachSetterOfANewTableWritesWhatItShould)
{
    // 1500 characters of two bytes each in UTF-8, so 3000 bytes: a buffer sized by the number of
    // characters would be too small.
    const QString longText(1500, QChar(u'\u00e9'));
    // Each case makes a new table with the single column c. The type of that column follows from
    // meta, unless one of the lists in settings names c and turns it into a date, a date-time or a
    // spatial column.
    struct Case {
        const char *what;
        int meta;
        // In the last spatial case the first text ends in U+0131, whose low byte is the digit 1. A
        // writer that cut characters to one byte would pass on the valid POINT(1 21) and store a
        // wrong point, where a null is wanted.
        std::vector<Value> values;
        // The elapsed units can be read off the cases: with unit 3, 1.5 is a day and a half and
        // gives 1970-01-02 12:00; with unit 1, 90 is an hour and a half; with unit 4, 0.5 is three
        // and a half days and gives 1970-01-04 12:00. Without a reference date the count starts at
        // 1970-01-01.
        const char *settings; // attributes, then ">" and lists
        // A date column drops the part of a day: 30.9 days after 2024-01-01 is still 2024-01-31. A
        // text that is no real date, such as 31/02/2024, becomes null and the run goes on.
        QStringList expected; // the engine's text of each row's value
        // Two values too large for the column still give one warning. Not each null is warned
        // about: texts that do not parse, infinity and a date-time of 1e300 units become null
        // silently.
        int warnings;         // of the column, once at most
    } cases[] = {
        {"text",
         83,
         {Value::text(QStringLiteral("h\u00e9llo \U0001F600")), Value::text(QString()),
          Value::missing(Value::MissingText)},
         ">",
         {QStringLiteral("h\u00e9llo \U0001F600"), QString(), null},
         0},
        {"a text longer than the first buffer",
         83,
         {Value::text(longText), Value::text(QStringLiteral("short"))},
         ">",
         {longText, QStringLiteral("short")},
         0},
        {"integer",
         75,
         {Value::integer(2147483647), Value::integer(0), Value::missing(Value::MissingInt)},
         ">",
         {QStringLiteral("2147483647"), QStringLiteral("0"), null},
         0},
        {"integers above 2147483647 are null, with one warning",
         75,
         {Value::integer(3000000000u), Value::integer(4294967294u), Value::integer(7)},
         ">",
         {null, null, QStringLiteral("7")},
         1},
        {"float",
         70,
         {Value::real(0.1), Value::real(-1e300), Value::missing(Value::MissingFloat)},
         ">",
         {QStringLiteral("0.1"), QStringLiteral("-1e+300"), null},
         0},
        {"date of a text",
         83,
         {Value::text(QStringLiteral("31/01/2024")), Value::text(QStringLiteral("31/02/2024"))},
         " dateFormat='dd/MM/yyyy'><Date><s>c</s></Date>",
         {QStringLiteral("2024-01-31"), null},
         0},
        {"date without a format", 83, {Value::text(QStringLiteral("2024-01-31"))}, "><Date><s>c</s></Date>", {null}, 0},
        {"date of an integer",
         75,
         {Value::integer(20240131), Value::missing(Value::MissingInt)},
         " dateFormat='yyyyMMdd'><Date><s>c</s></Date>",
         {QStringLiteral("2024-01-31"), null},
         0},
        {"date of a float",
         70,
         {Value::real(2024)},
         " dateFormat='yyyy'><Date><s>c</s></Date>",
         {QStringLiteral("2024-01-01")},
         0},
        {"date-time of a text",
         83,
         {Value::text(QStringLiteral("2024-01-31 12:00:00.500"))},
         " dateTimeFormat='yyyy-MM-dd hh:mm:ss.zzz'><DateTime><s>c</s></DateTime>",
         {QStringLiteral("2024-01-31 12:00:00.5")},
         0},
        {"date-time of an integer",
         75,
         {Value::integer(20240131)},
         " dateTimeFormat='yyyyMMdd'><DateTime><s>c</s></DateTime>",
         {QStringLiteral("2024-01-31 00:00:00")},
         0},
        {"date-time of a float",
         70,
         {Value::real(2024)},
         " dateTimeFormat='yyyy'><DateTime><s>c</s></DateTime>",
         {QStringLiteral("2024-01-01 00:00:00")},
         0},
        {"elapsed date of a text",
         83,
         {Value::text(QStringLiteral("1.5")), Value::text(QStringLiteral("later"))},
         " elapsedTimeUnit='3'><DateET><s>c</s></DateET>",
         {QStringLiteral("1970-01-02"), null},
         0},
        {"elapsed date of an integer",
         75,
         {Value::integer(30)},
         " refDate='20240101 00:00:00' elapsedTimeUnit='3'><DateET><s>c</s></DateET>",
         {QStringLiteral("2024-01-31")},
         0},
        {"elapsed date of a float",
         70,
         {Value::real(30.9), Value::real(std::numeric_limits<double>::infinity())},
         " refDate='20240101 00:00:00' elapsedTimeUnit='3'><DateET><s>c</s></DateET>",
         {QStringLiteral("2024-01-31"), null},
         0},
        {"elapsed date-time of a text",
         83,
         {Value::text(QStringLiteral("1.5"))},
         " elapsedDateTimeUnit='3'><DateTimeET><s>c</s></DateTimeET>",
         {QStringLiteral("1970-01-02 12:00:00")},
         0},
        {"elapsed date-time of an integer",
         75,
         {Value::integer(90)},
         " refDateTime='20240101 00:00:00' elapsedDateTimeUnit='1'><DateTimeET><s>c</s></DateTimeET>",
         {QStringLiteral("2024-01-01 01:30:00")},
         0},
        {"elapsed date-time of a float out of range",
         70,
         {Value::real(1e300), Value::real(0.5)},
         " elapsedDateTimeUnit='4'><DateTimeET><s>c</s></DateTimeET>",
         {null, QStringLiteral("1970-01-04 12:00:00")},
         0},
        {"an elapsed date beyond the engine's years is null, with one warning",
         70,
         {Value::real(1e10), Value::real(2e10), Value::real(1)},
         " elapsedTimeUnit='3'><DateET><s>c</s></DateET>",
         {null, null, QStringLiteral("1970-01-02")},
         1},
        {"spatial",
         83,
         {Value::text(QStringLiteral("POINT(1 2)")), Value::missing(Value::MissingText)},
         "><Spatial><s>c</s></Spatial>",
         {QStringLiteral("POINT(1.0000000 2.0000000)"), null},
         0},
        {"spatial text outside ASCII is null, with one warning",
         83,
         {Value::text(QStringLiteral("POINT(1 2\u0131)")), Value::text(QStringLiteral("POINT(\u0100 2)")),
          Value::text(QStringLiteral("POINT(3 4)"))},
         "><Spatial><s>c</s></Spatial>",
         {null, null, QStringLiteral("POINT(3.0000000 4.0000000)")},
         1},
    };
    // Numbers the files, so that no case meets the table of the one before it.
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QString name = QStringLiteral("c%1.hyper").arg(n++);
        // settings follows the file name directly, which is why it starts with a space when it
        // brings attributes and with '>' when it does not.
        const WriteResult w =
            write(column(QStringLiteral("c"), c.meta, c.values), at(name) + QString::fromUtf8(c.settings));
        // Fatal, because there may be no file to read after a failed run; it ends the whole test,
        // so the cases after it are not tried.
        ASSERT_TRUE(w.ok) << w.errors.join('\n').toStdString();
        EXPECT_EQ(w.warnings.size(), c.warnings) << w.warnings.join('\n').toStdString();
        for (const QString &warning : w.warnings)
            EXPECT_TRUE(warning.contains(QStringLiteral("column 'c'"))) << warning.toStdString();
        // Rows keep their order in a table written by one COPY.
        EXPECT_EQ(columnText(path(name)), c.expected);
    }
}

TEST_F(WriteTde, EachSetterOfAnExistingTableWritesWhatItShould)
{
    // Here the type of the column is fixed by the table in the file, and the value has to be
    // converted to it. Conversion to integer cuts towards zero: -42.9 gives -42 and -7.9 gives -7.
    // What does not fit in 32 signed bits, such as 3000000000 or 1e10, becomes null, as do NaN and
    // infinity.
    struct Case {
        const char *what;
        int tableMeta; // the source of the column when the table is made
        int meta;      // the source when rows are added
        // A missing float is null, while a NaN becomes the text nan. The three NaNs differ in sign
        // and payload, and the one with its sign bit set must not come out as -nan. 4294967294
        // fits a text or double column in full, though it is too large for an integer one.
        std::vector<Value> values;
        QStringList expected;
    } cases[] = {
        {"integer into text",
         83,
         75,
         {Value::integer(4294967294u), Value::missing(Value::MissingInt)},
         {QStringLiteral("4294967294"), null}},
        {"float into text, every NaN as nan",
         83,
         70,
         {Value::real(0.1), Value::real(bitsOf(0x7FF8000000000000ull)), Value::real(bitsOf(0xFFF8000000000000ull)),
          Value::real(bitsOf(0x7FF0000000000001ull)), Value::real(std::numeric_limits<double>::infinity()),
          Value::real(-std::numeric_limits<double>::infinity()), Value::missing(Value::MissingFloat)},
         {QStringLiteral("0.1"), QStringLiteral("nan"), QStringLiteral("nan"), QStringLiteral("nan"),
          QStringLiteral("inf"), QStringLiteral("-inf"), null}},
        {"text into text", 83, 83, {Value::text(QStringLiteral("x"))}, {QStringLiteral("x")}},
        {"text into double",
         70,
         83,
         {Value::text(QStringLiteral("2.5")), Value::text(QStringLiteral("abc"))},
         {QStringLiteral("2.5"), null}},
        {"integer into double", 70, 75, {Value::integer(4294967294u)}, {QStringLiteral("4294967294")}},
        {"float into double", 70, 70, {Value::real(-0.25)}, {QStringLiteral("-0.25")}},
        {"text into integer",
         75,
         83,
         {Value::text(QStringLiteral("-42.9")), Value::text(QStringLiteral("3000000000")),
          Value::text(QStringLiteral("nan")), Value::text(QStringLiteral("x"))},
         {QStringLiteral("-42"), null, null, null}},
        {"integer into integer",
         75,
         75,
         {Value::integer(12), Value::integer(3000000000u)},
         {QStringLiteral("12"), null}},
        {"float into integer",
         75,
         70,
         {Value::real(-7.9), Value::real(1e10), Value::real(bitsOf(0x7FF8000000000000ull)),
          Value::real(-std::numeric_limits<double>::infinity())},
         {QStringLiteral("-7"), null, null, null}},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QString name = QStringLiteral("u%1.hyper").arg(n++);
        // The table, made by writeTDE, with one row numbered 0.
        const Value seed = c.tableMeta == 75   ? Value::integer(1)
                           : c.tableMeta == 70 ? Value::real(1)
                                               : Value::text(QStringLiteral("1"));
        // No mode is given, so this run creates the file, and the meta of the seed settles the
        // type of column c for the run that follows.
        WriteResult w = write(
            new RowSource({QStringLiteral("n"), QStringLiteral("c")}, {75, c.tableMeta}, {{Value::integer(0), seed}}),
            at(name) + QStringLiteral(">"));
        ASSERT_TRUE(w.ok) << w.errors.join('\n').toStdString();
        std::vector<std::vector<Value>> rows;
        // The added rows are numbered from 1. With the seed at 0, n tells old rows from new ones
        // and gives the order in which they are read back.
        for (size_t i = 0; i < c.values.size(); ++i)
            rows.push_back({c.values[i], Value::integer(quint32(i + 1))});
        // Input columns in another order than the table's.
        w = write(new RowSource({QStringLiteral("c"), QStringLiteral("n")}, {c.meta, 75}, rows),
                  QStringLiteral("mode='1' ") + at(name) + QStringLiteral(">"));
        ASSERT_TRUE(w.ok) << w.errors.join('\n').toStdString();
        EXPECT_EQ(columnText(path(name), QStringLiteral("WHERE n > 0 ORDER BY n")), c.expected);
        // The seed row must still be there: a run that replaced the table would pass the check
        // above and fail this one.
        EXPECT_EQ(columnText(path(name), QStringLiteral("WHERE n = 0")).size(), 1);
    }
}

// The first run makes c a text column and the second one adds floats to it, so each number has to
// be turned into text by WriteHyper.
TEST_F(WriteTde, WriteHyperWritesEveryNaNAsNanInATextColumn)
{
    const QString file = path(QStringLiteral("nan.hyper"));
    ASSERT_TRUE(write(column(QStringLiteral("c"), 83, {Value::text(QStringLiteral("first"))}),
                      QStringLiteral("filename='%1'>").arg(file), QStringLiteral("WriteHyper"))
                    .ok);
    const WriteResult w =
        write(column(QStringLiteral("c"), 70,
                     {Value::real(bitsOf(0x7FF8000000000000ull)), Value::real(bitsOf(0xFFF8000000000000ull)),
                      Value::real(bitsOf(0x7FF4000000000000ull))}),
              QStringLiteral("mode='1' filename='%1'>").arg(file), QStringLiteral("WriteHyper"));
    ASSERT_TRUE(w.ok) << w.errors.join('\n').toStdString();
    // The filter would drop a null as well, since comparing null with a text is not true. Three
    // rows therefore also show that no NaN was stored as null.
    EXPECT_EQ(columnText(file, QStringLiteral("WHERE c <> 'first'")),
              (QStringList{QStringLiteral("nan"), QStringLiteral("nan"), QStringLiteral("nan")}));
}

TEST_F(WriteTde, AChecksFailureLeavesTheFileAsItWas)
{
    const QString file = path(QStringLiteral("kept.hyper"));
    // The names a and A differ only in case. A new source is made for each run, as write() does
    // not give one back.
    auto source = [] {
        return new RowSource({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("A")}, {83, 75, 83},
                             {{Value::text(QStringLiteral("x")), Value::integer(1), Value::text(QStringLiteral("y"))}});
    };
    // With the name check off, the file can hold both a and A. The third case below leaves the
    // setting out and meets the check.
    ASSERT_TRUE(write(source(), at(QStringLiteral("kept.hyper")) + QStringLiteral(" checkNameCollision='0'>")).ok);
    const QByteArray before = readFileBytes(file);
    ASSERT_FALSE(before.isEmpty());
    // Each setting breaks one rule that can be checked from the column names and types alone,
    // before a row is written. Where the clash of a and A would get in the way, as in the Spatial
    // case, the name check is off.
    struct Case {
        const char *what;
        const char *settings;
        QString error;
    } cases[] = {
        {"a name of the column list that the input does not have",
         " writeAllColumns='0'><ToWrite><s>a</s><s>nope</s></ToWrite>",
         QStringLiteral("ERROR writing to Tableau file '%1': cannot find column 'nope' to write").arg(file)},
        {"a test column that the input does not have", " writeAllRows='0' testCol='nope' testValue='x'>",
         QStringLiteral("ERROR writing to Tableau file '%1': cannot find column 'nope' to test").arg(file)},
        {"two names that differ only in case", ">",
         QStringLiteral(
             "Cannot write '%1': the column name 'A' is used twice (names are compared without regard to case)")
             .arg(file)},
        {"an integer column in the Spatial list", " checkNameCollision='0'><Spatial><s>b</s></Spatial>",
         QStringLiteral("ERROR Cannot create Spatial Column: wrong data-type (must be unknown/string)")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // No mode is given, so a run that succeeded would replace the file. The checks must
        // therefore come before the old file is touched.
        const WriteResult w = write(source(), at(QStringLiteral("kept.hyper")) + QString::fromUtf8(c.settings));
        EXPECT_FALSE(w.ok);
        EXPECT_EQ(w.errors, QStringList{c.error});
        EXPECT_EQ(readFileBytes(file), before);
    }
    // Unquoted, A would be folded to lower case and read the column a a second time.
    EXPECT_EQ(readBack(file, QStringLiteral("SELECT a, b, \"A\" FROM \"Extract\".\"Extract\"")).rows,
              (std::vector<QStringList>{{QStringLiteral("x"), QStringLiteral("1"), QStringLiteral("y")}}));
}

TEST_F(WriteTde, TheTdeEngineFailsInInitAndTouchesNoFile)
{
    const QString existing = path(QStringLiteral("old.tde"));
    writeFileBytes(existing, QByteArray("not a real extract"));
    // Engine 0 is the TDE engine and 1 is Hyper. The two fail with different messages, and only
    // the one from the Hyper engine names the file.
    struct Case {
        const char *what;
        QString file;
        int engine;
        QString error;
    } cases[] = {
        {"the TDE engine, an existing file", existing, 0, QStringLiteral("ERROR Cannot initialize Tableau engine")},
        {"the TDE engine, a new file", path(QStringLiteral("new.tde")), 0,
         QStringLiteral("ERROR Cannot initialize Tableau engine")},
        {"the Hyper engine never writes a .tde name", existing, 1,
         QStringLiteral("ERROR Cannot create Tableau file '%1' in Tableau engine").arg(existing)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const WriteResult w = write(column(QStringLiteral("c"), 83, {Value::text(QStringLiteral("x"))}),
                                    QStringLiteral("engine='%1' filename='%2'>").arg(c.engine).arg(c.file));
        EXPECT_FALSE(w.ok);
        EXPECT_EQ(w.errors, QStringList{c.error});
        // Checked after each case, so that a failure points at the run that changed the file.
        EXPECT_EQ(readFileBytes(existing), QByteArray("not a real extract"));
        EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("new.tde"))));
    }
}

TEST_F(WriteTde, AFailedCommitIsReported)
{
    // The unfinished POINT(1 is plain ASCII, so it passes the writer's own test of spatial texts
    // and is refused by the engine. The error therefore comes at the end of the run and speaks of
    // finalizing the file, not of a row.
    const WriteResult w = write(column(QStringLiteral("g"), 83, {Value::text(QStringLiteral("POINT(1"))}),
                                at(QStringLiteral("bad.hyper")) + QStringLiteral("><Spatial><s>g</s></Spatial>"));
    EXPECT_FALSE(w.ok);
    EXPECT_EQ(w.errors, QStringList{QStringLiteral("ERROR: Cannot finalize Tableau file in Tableau engine")});
}

TEST_F(WriteTde, AFailedRunCommitsNoRows)
{
    const QString file = path(QStringLiteral("partial.hyper"));
    ASSERT_TRUE(write(column(QStringLiteral("n"), 75, {Value::integer(1)}),
                      at(QStringLiteral("partial.hyper")) + QStringLiteral(">"))
                    .ok);
    std::vector<std::vector<Value>> rows;
    // The values run from 10 to 109, so a row that slipped in cannot be taken for the 1 already in
    // the file.
    for (int i = 0; i < 100; ++i)
        rows.push_back({Value::integer(quint32(i + 10))});
    // A named pointer is needed to set failAt before the source is handed over. The source then
    // fails midway, when rows have already reached the writer.
    auto *src = new RowSource({QStringLiteral("n")}, {75}, rows);
    src->failAt = 50;
    EXPECT_FALSE(
        write(src, QStringLiteral("mode='1' ") + at(QStringLiteral("partial.hyper")) + QStringLiteral(">")).ok);
    // Nothing of the failed run is left running.
    EXPECT_EQ(engineChildren(), 0);
    EXPECT_EQ(readBack(file, QStringLiteral("SELECT n FROM \"Extract\".\"Extract\"")).rows,
              (std::vector<QStringList>{{QStringLiteral("1")}}));
    // The engine was let go: the next run writes again.
    ASSERT_TRUE(write(column(QStringLiteral("n"), 75, {Value::integer(2)}),
                      QStringLiteral("mode='1' ") + at(QStringLiteral("partial.hyper")) + QStringLiteral(">"))
                    .ok);
    // One row from the first run and one from the last: the failed run in between has added
    // nothing.
    EXPECT_EQ(readBack(file, QStringLiteral("SELECT count(*) FROM \"Extract\".\"Extract\"")).rows.at(0).at(0),
              QStringLiteral("2"));
}

// The engine writes a file out only when it lets it go, after the last
// row has gone in: a full disk must still fail the run, and a file that the
// run created must not stay behind looking like a result.
TEST_F(WriteTde, AFullDiskFailsTheRunAndLeavesNoFile)
{
    // Declared first and so destroyed last: the file system stays mounted until the rows and
    // results of this test are gone.
    const NearlyFullDisk disk;
    ASSERT_TRUE(disk.error().isEmpty()) << disk.error().toStdString();
    std::vector<std::vector<Value>> rows;
    // The state must not be zero: shifts and exclusive-ors of zero give zero, and each text would
    // then be the same and easy to compress.
    uint64_t x = 88172645463325252ull;
    // 40000 texts of 64 hexadecimal digits carry 32 bytes each, or 1250 KiB in total, even if the
    // engine packs two digits into a byte. The disk has at most 192 KiB left.
    for (int i = 0; i < 40000; ++i)
        rows.push_back({Value::integer(quint32(i)), Value::text(NearlyFullDisk::noise(x))});
    // The file does not exist in either mode, so mode 1 has to create it too and is then just as
    // responsible for removing it.
    for (const char *mode : {"0", "1"}) {
        SCOPED_TRACE(mode);
        const QString file = disk.filePath(QStringLiteral("full%1.hyper").arg(QLatin1String(mode)));
        const WriteResult w = write(new RowSource({QStringLiteral("n"), QStringLiteral("t")}, {75, 83}, rows),
                                    QStringLiteral("engine='1' mode='%1' filename='%2'>")
                                        .arg(QLatin1String(mode), ToXMLStringTool::toXML(file)));
        EXPECT_FALSE(w.ok);
        // The rows are taken without complaint, and the one error is that of the last step. A run
        // that reported success before the engine had let the file go would miss it.
        EXPECT_EQ(w.errors, QStringList{QStringLiteral("ERROR: Cannot finalize Tableau file in Tableau engine")});
        EXPECT_FALSE(QFileInfo::exists(file));
        EXPECT_EQ(engineChildren(), 0);
        // This finds nothing to remove when the run has cleaned up; it matters after the check
        // above has failed, which does not stop the loop.
        QFile::remove(file); // the next case needs the room
    }
}

// A file that a failed run created holds nothing of it: it is removed.
TEST_F(WriteTde, AFailedRunRemovesTheFileItCreated)
{
    std::vector<std::vector<Value>> rows;
    for (int i = 0; i < 100; ++i)
        rows.push_back({Value::integer(quint32(i))});
    // Unlike in AFailedRunCommitsNoRows, mode 1 finds no file here. What counts is whether the run
    // created the file: one that was there before is kept, one that was not is removed.
    for (const char *mode : {"0", "1"}) {
        SCOPED_TRACE(mode);
        const QString name = QStringLiteral("failed%1.hyper").arg(QLatin1String(mode));
        auto *src = new RowSource({QStringLiteral("n")}, {75}, rows);
        src->failAt = 50;
        EXPECT_FALSE(
            write(src, QStringLiteral("mode='%1' ").arg(QLatin1String(mode)) + at(name) + QStringLiteral(">")).ok);
        EXPECT_FALSE(QFileInfo::exists(path(name)));
        EXPECT_EQ(engineChildren(), 0);
    }
    // The second way to fail: the rows arrive complete and the commit is refused. The new file
    // must go in this case too.
    const WriteResult w = write(column(QStringLiteral("g"), 83, {Value::text(QStringLiteral("POINT(1"))}),
                                at(QStringLiteral("bad.hyper")) + QStringLiteral("><Spatial><s>g</s></Spatial>"));
    EXPECT_FALSE(w.ok);
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("bad.hyper"))));
}

TEST_F(WriteTde, UpdateModeAddsTheTableOrAppendsRowsAndRefusesWhatItCannotWrite)
{
    const QString file = path(QStringLiteral("u.hyper"));
    // A file with another table only: it keeps that table and gets "Extract".
    ASSERT_TRUE(write(column(QStringLiteral("x"), 75, {Value::integer(5)}),
                      QStringLiteral("tableName='other' filename='%1'>").arg(file), QStringLiteral("WriteHyper"))
                    .ok);
    // The four columns are plain text in the input. The lists below decide which become a date, a
    // date-time and a spatial column.
    auto source = [] {
        return new RowSource(
            {QStringLiteral("name"), QStringLiteral("day"), QStringLiteral("at"), QStringLiteral("where")},
            {83, 83, 83, 83},
            {{Value::text(QStringLiteral("a")), Value::text(QStringLiteral("2024-01-31")),
              Value::text(QStringLiteral("2024-01-31 10:00:00")), Value::text(QStringLiteral("POINT(1 2)"))}});
    };
    const QString lists =
        QStringLiteral(" dateFormat='yyyy-MM-dd' dateTimeFormat='yyyy-MM-dd hh:mm:ss'><Date><s>day</s></Date>"
                       "<DateTime><s>at</s></DateTime><Spatial><s>where</s></Spatial>");
    // The file exists but has no table "Extract". Mode 1 then makes the table as a new file would
    // get it, and says so in a warning.
    WriteResult w = write(source(), QStringLiteral("mode='1' ") + at(QStringLiteral("u.hyper")) + lists);
    ASSERT_TRUE(w.ok) << w.errors.join('\n').toStdString();
    EXPECT_EQ(
        w.warnings,
        QStringList{QStringLiteral("WARNING Creating Tableau file '%1' (because it does not contain any table yet)")
                        .arg(file)});
    // The same input and settings again. Now the table is found and gets a second row, so the
    // warning must not come back.
    w = write(source(), QStringLiteral("mode='1' ") + at(QStringLiteral("u.hyper")) + lists);
    ASSERT_TRUE(w.ok) << w.errors.join('\n').toStdString();
    EXPECT_TRUE(w.warnings.isEmpty()) << w.warnings.join('\n').toStdString();
    EXPECT_EQ(readBack(file, QStringLiteral("SELECT count(*) FROM \"Extract\".\"other\"")).rows.at(0).at(0),
              QStringLiteral("1"));
    // where is a reserved word of SQL and has to be quoted. The two rows are equal, so the
    // comparison does not depend on their order.
    EXPECT_EQ(readBack(file, QStringLiteral("SELECT name, CAST(day AS text), CAST(at AS text), CAST(\"where\" AS text) "
                                            "FROM \"Extract\".\"Extract\""))
                  .rows,
              (std::vector<QStringList>(2, {QStringLiteral("a"), QStringLiteral("2024-01-31"),
                                            QStringLiteral("2024-01-31 10:00:00"),
                                            QStringLiteral("POINT(1.0000000 2.0000000)")})));

    // What the file declares and the settings do not say.
    struct Case {
        // Each case leaves one column out of its lists and names the other two, so that just one
        // conflict can be reported. day may stand under Date or DateET, and at under DateTime or
        // DateTimeET: either list of a pair satisfies the check.
        const char *what;
        QString settings;
        QString error;
    } cases[] = {
        {"a date column outside the Date lists",
         QStringLiteral("><DateTime><s>at</s></DateTime><Spatial><s>where</s></Spatial>"),
         QStringLiteral("ERROR: Conflicting type: Column 'day' is declared inside the Tableau file '%1' as a 'Date' "
                        "but not inside Tessaril.")
             .arg(file)},
        {"a date-time column outside the DateTime lists",
         QStringLiteral("><DateET><s>day</s></DateET><Spatial><s>where</s></Spatial>"),
         QStringLiteral("ERROR: Conflicting type: Column 'at' is declared inside the Tableau file '%1' as a 'DateTime' "
                        "but not inside Tessaril.")
             .arg(file)},
        {"a spatial column outside the Spatial list",
         QStringLiteral("><Date><s>day</s></Date><DateTimeET><s>at</s></DateTimeET>"),
         QStringLiteral("ERROR: Conflicting type: Column 'where' is declared inside the Tableau file '%1' as a "
                        "'Spatial' but not inside Tessaril.")
             .arg(file)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        w = write(source(), QStringLiteral("mode='1' ") + at(QStringLiteral("u.hyper")) + c.settings);
        EXPECT_FALSE(w.ok);
        EXPECT_EQ(w.errors, QStringList{c.error});
    }
    // Here the lists are right and the input is wrong: where arrives with meta 75. The type of the
    // column is refused, whatever its values are.
    w = write(
        new RowSource(
            {QStringLiteral("name"), QStringLiteral("day"), QStringLiteral("at"), QStringLiteral("where")},
            {83, 83, 83, 75},
            {{Value::text(QStringLiteral("a")), Value::text(QString()), Value::text(QString()), Value::integer(1)}}),
        QStringLiteral("mode='1' ") + at(QStringLiteral("u.hyper")) + lists);
    EXPECT_EQ(w.errors, QStringList{QStringLiteral(
                            "ERROR Cannot update Spatial Column: wrong data-type (must be unknown/string)")});
    // The table's columns are checked from the last one back.
    w = write(column(QStringLiteral("name"), 83, {Value::text(QStringLiteral("b"))}),
              QStringLiteral("mode='1' ") + at(QStringLiteral("u.hyper")) + lists);
    EXPECT_EQ(w.errors,
              QStringList{QStringLiteral("ERROR cannot find column 'where' to update Tableau file '%1'").arg(file)});
    // None of the five refused runs has added a row to the two from before.
    EXPECT_EQ(readBack(file, QStringLiteral("SELECT count(*) FROM \"Extract\".\"Extract\"")).rows.at(0).at(0),
              QStringLiteral("2"));
}

// The table starts with three column types that writeTDE does not write. One run reports one of
// them, so the test drops the column just reported and runs again to reach the next.
TEST_F(WriteTde, ColumnTypesOfOtherWritersAreRefused)
{
    const QString file = path(QStringLiteral("types.hyper"));
    {
        // Each SecondEngine has a block of its own and is destroyed at its end, before writeTDE
        // opens the same file.
        SecondEngine engine;
        // This command runs without a file, since it is the one that makes the file. The commands
        // after it name the file.
        ASSERT_FALSE(engine.psql(QString(), QStringLiteral("CREATE DATABASE \"%1\"").arg(file))
                         .startsWith(QStringLiteral("ERROR")));
        engine.psql(file, QStringLiteral("CREATE SCHEMA \"Extract\""));
        engine.psql(file,
                    QStringLiteral("CREATE TABLE \"Extract\".\"Extract\"(n numeric(18,2), b bool, t time, s text)"));
        engine.psql(file, QStringLiteral("INSERT INTO \"Extract\".\"Extract\" VALUES (1.5, true, '10:00', 'x')"));
    }
    // The input has a column for each one of the table, so the runs fail on the types and not on a
    // missing column. Columns that the table has lost by a later run do no harm.
    auto source = [] {
        return new RowSource({QStringLiteral("s"), QStringLiteral("t"), QStringLiteral("b"), QStringLiteral("n")},
                             {83, 83, 75, 83},
                             {{Value::text(QStringLiteral("x")), Value::text(QString()), Value::integer(1),
                               Value::text(QStringLiteral("1.5"))}});
    };
    WriteResult w =
        write(source(), QStringLiteral("mode='1' ") + at(QStringLiteral("types.hyper")) + QStringLiteral(">"));
    EXPECT_FALSE(w.ok);
    // From the last column back: the time column is met first.
    EXPECT_EQ(
        w.errors,
        QStringList{
            QStringLiteral("ERROR Unsupported data type inside Column 't' inside the Tableau file '%1'").arg(file)});
    {
        // With t gone, the check from the back passes s and meets b; with b gone as well, it comes
        // to n.
        SecondEngine engine;
        engine.psql(file, QStringLiteral("ALTER TABLE \"Extract\".\"Extract\" DROP COLUMN t"));
    }
    w = write(source(), QStringLiteral("mode='1' ") + at(QStringLiteral("types.hyper")) + QStringLiteral(">"));
    EXPECT_EQ(
        w.errors,
        QStringList{
            QStringLiteral("ERROR Unsupported data type inside Column 'b' inside the Tableau file '%1'").arg(file)});
    {
        SecondEngine engine;
        engine.psql(file, QStringLiteral("ALTER TABLE \"Extract\".\"Extract\" DROP COLUMN b"));
    }
    w = write(source(), QStringLiteral("mode='1' ") + at(QStringLiteral("types.hyper")) + QStringLiteral(">"));
    EXPECT_EQ(
        w.errors,
        QStringList{
            QStringLiteral("ERROR Unsupported data type inside Column 'n' inside the Tableau file '%1'").arg(file)});
    // The row made by the other engine is unchanged after three refused runs; numeric(18,2) shows
    // 1.5 as 1.50.
    EXPECT_EQ(readBack(file, QStringLiteral("SELECT CAST(n AS text), s FROM \"Extract\".\"Extract\"")).rows,
              (std::vector<QStringList>{{QStringLiteral("1.50"), QStringLiteral("x")}}));
}

TEST_F(WriteTde, NamesOfTheWrittenColumns)
{
    // The second column has no name and gets one made from its position. C2 would equal c2 when
    // case is ignored, so it becomes C2_1. This happens even with checkNameCollision='0', which
    // turns off the refusal but not the search for a free name.
    auto source = [] {
        return new RowSource({QStringLiteral("c2"), QString(), QStringLiteral("v")}, {75, 75, 75},
                             {{Value::integer(1), Value::integer(2), Value::integer(3)}});
    };
    // names and values are in the order of the table. For the list v, c2 that is 3 and 1, the
    // reverse of the input, and the unnamed column is left out.
    struct Case {
        const char *what;
        const char *settings;
        QStringList names;
        QStringList values;
    } cases[] = {
        {"a made-up name that another column has is made again",
         " checkNameCollision='0'>",
         {QStringLiteral("c2"), QStringLiteral("C2_1"), QStringLiteral("v")},
         {QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3")}},
        {"an empty column list writes every column",
         " checkNameCollision='0' writeAllColumns='0'>",
         {QStringLiteral("c2"), QStringLiteral("C2_1"), QStringLiteral("v")},
         {QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3")}},
        {"the column list's order",
         " writeAllColumns='0'><ToWrite><s>v</s><s>c2</s></ToWrite>",
         {QStringLiteral("v"), QStringLiteral("c2")},
         {QStringLiteral("3"), QStringLiteral("1")}},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QString name = QStringLiteral("n%1.hyper").arg(n++);
        const WriteResult w = write(source(), at(name) + QString::fromUtf8(c.settings));
        ASSERT_TRUE(w.ok) << w.errors.join('\n').toStdString();
        // SELECT * returns the columns in the order in which the table declares them, so the
        // comparison covers their order as well as their names.
        const ReadResult r = readBack(path(name), QStringLiteral("SELECT * FROM \"Extract\".\"Extract\""));
        EXPECT_EQ(r.names, c.names);
        EXPECT_EQ(r.rows, std::vector<QStringList>{c.values});
    }
}

TEST_F(WriteTde, TwoWritersInOneRunShareTheEngine)
{
    // The short one ends first, and its clean-up must leave the engine to the other.
    std::vector<std::vector<Value>> many;
    // Far more rows than the other writer's single one, so that the two do not end together.
    for (int i = 0; i < 5000; ++i)
        many.push_back({Value::integer(quint32(i))});
    RecordingUI ui;
    // Built by hand, because write() makes a graph with one writer. Both pairs are in the same
    // graph and so run under one call of run().
    Graph g;
    g.addAction(column(QStringLiteral("n"), 75, {Value::integer(1)}), 1);
    g.addAction(writerOf(QStringLiteral("writeTDE"), at(QStringLiteral("one.hyper")) + QStringLiteral(">")), 2);
    g.addAction(new RowSource({QStringLiteral("n")}, {75}, many), 3);
    g.addAction(writerOf(QStringLiteral("writeTDE"), at(QStringLiteral("many.hyper")) + QStringLiteral(">")), 4);
    g.link(1, 0, 2, 0, nullptr);
    g.link(3, 0, 4, 0, nullptr);
    ASSERT_TRUE(g.run()) << ui.texts(1).join('\n').toStdString();
    EXPECT_EQ(
        readBack(path(QStringLiteral("one.hyper")), QStringLiteral("SELECT count(*) FROM \"Extract\".\"Extract\""))
            .rows.at(0)
            .at(0),
        QStringLiteral("1"));
    // 0 to 4999 add up to 4999 * 5000 / 2 = 12497500. With the count, the sum shows that no row
    // was lost or written twice when the other writer finished.
    EXPECT_EQ(readBack(path(QStringLiteral("many.hyper")),
                       QStringLiteral("SELECT count(*), sum(n) FROM \"Extract\".\"Extract\""))
                  .rows.at(0),
              (QStringList{QStringLiteral("5000"), QStringLiteral("12497500")}));
}

TEST_F(WriteTde, RowsBeforeTheFirstPassingRowWriteNothing)
{
    const QString file = path(QStringLiteral("t.hyper"));
    // n is the position of the row in its input, starting at 0, and so tells later which rows
    // passed the test on k.
    auto source = [](std::vector<const char *> keys) {
        std::vector<std::vector<Value>> rows;
        int i = 0;
        for (const char *k : keys)
            rows.push_back({Value::text(QString::fromUtf8(k)), Value::integer(quint32(i++))});
        return new RowSource({QStringLiteral("k"), QStringLiteral("n")}, {83, 75}, rows);
    };
    ASSERT_TRUE(write(source({"yes"}), at(QStringLiteral("t.hyper")) + QStringLiteral(">")).ok);
    const QByteArray before = readFileBytes(file);
    const QString test = QStringLiteral(" writeAllRows='0' testCol='k' testValue='yes'>");
    // No mode is given, so the run would replace the file, but no row passes. The run succeeds and
    // the old file stays byte for byte: replacing begins with the first row that passes.
    ASSERT_TRUE(write(source({"no", "no"}), at(QStringLiteral("t.hyper")) + test).ok);
    EXPECT_EQ(readFileBytes(file), before);
    // The rows at positions 1 and 3 pass. The file held a row with n = 0, which must be gone: once
    // a row passes, the old contents are replaced and not added to.
    ASSERT_TRUE(write(source({"no", "yes", "no", "yes"}), at(QStringLiteral("t.hyper")) + test).ok);
    EXPECT_EQ(readBack(file, QStringLiteral("SELECT n FROM \"Extract\".\"Extract\" ORDER BY n")).rows,
              (std::vector<QStringList>{{QStringLiteral("1")}, {QStringLiteral("3")}}));
}

TEST_F(WriteTde, SavingAndLoadingGiveTheSameText)
{
    // This text has to match what saveParameters writes to the letter: the order of the
    // attributes, the line breaks and the indents. A new setting has to be added here in the place
    // where it is saved. The & in testCol must be decoded on loading and encoded again on saving.
    const QString xml = QStringLiteral(
        "<writeTDE id='0' version='2.08' engine='0' mode='1' checkNameCollision='0' createDir='1' writeAllColumns='0' "
        "writeAllRows='0' testCol='k &amp; v' testValue='x' dateFormat='dd/MM/yyyy' dateTimeFormat='yyyy' "
        "refDate='20240101 00:00:00' refDateTime='20240102 00:00:00' dft='3' dtft='4' elapsedTimeUnit='1' "
        "elapsedDateTimeUnit='0' filename='out.hyper'>\n  <ToWrite><s>a</s></ToWrite>\n  <Date><s>d</s></Date>\n"
        "  <DateTime><s>dt</s></DateTime>\n  <DateET><s>de</s></DateET>\n  <DateTimeET><s>dte</s></DateTimeET>\n"
        "  <Spatial><s>g</s></Spatial></writeTDE>\n");
    // Takes over the action and deletes it, so it can be given a new one directly. The actions are
    // loaded and saved but never run, so engine 0 starts nothing here.
    auto save = [](ActionItem *a) {
        QString text;
        QTextStream out(&text);
        a->saveParameters(out);
        out.flush();
        delete a;
        return text;
    };
    const QString once = save(new ActionWriteTableau(XMLNode::parseString(xml.toUtf8(), "writeTDE"), nullptr));
    const QString twice = save(new ActionWriteTableau(XMLNode::parseString(once.toUtf8(), "writeTDE"), nullptr));
    // Comparing with the text given catches a setting that loading or saving drops; comparing two
    // saves with each other would miss it, as both would lack it.
    EXPECT_EQ(once, xml);
    EXPECT_EQ(twice, once);
}

TEST_F(WriteTde, ConvertingToATdeFileRunsTheTdeEngineAndFailsPlainly)
{
    const QString fixture = sharedDir() + QStringLiteral("/fixtures/qvx/etl_120rows.qvx");
    const QString existing = path(QStringLiteral("old.tde"));
    writeFileBytes(existing, QByteArray("kept"));
    // An old file and a new name: the first must keep its bytes, the second must not appear.
    for (const QString &out : {existing, path(QStringLiteral("new.tde"))}) {
        SCOPED_TRACE(out.toStdString());
        ProgramOptions options;
        options.workingDirectory = dir.path();
        options.timeoutMs = 60000;
        const ProgramResult p =
            runProgram(distDir() + QStringLiteral("/bin/tessaril-run"), {QStringLiteral("convert"), fixture, out}, options);
        // Without a finished program the exit code below says nothing, so the test ends here after
        // the 60 seconds allowed.
        ASSERT_TRUE(p.finished) << p.error.toStdString();
        // Both outputs are joined, so the test does not depend on which of them carries the
        // message.
        const QString said = QString::fromUtf8(p.out + p.err);
        EXPECT_NE(p.exitCode, 0);
        EXPECT_TRUE(said.contains(QStringLiteral("ERROR: Cannot initialize Tableau engine"))) << said.toStdString();
    }
    EXPECT_EQ(readFileBytes(existing), QByteArray("kept"));
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("new.tde"))));
}
