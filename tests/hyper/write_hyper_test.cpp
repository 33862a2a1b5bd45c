/*
 * Runs ActionWriteHyper in a small graph and checks what it says, whether it leaves a file, and
 * what a second engine then reads from that file. writeHyper joins a RowSource to the action, runs
 * the graph and returns the recorded errors, warnings and infos; a source can be made to fail at a
 * chosen row through failAt. A batch holds one row more than the row buffer size, which is 1000
 * unless rowBuffSz sets it, and committed counts such as 1001 and 2002 follow from that. The
 * full-disk test mounts a file system of its own and needs root.
 */
#include "hyper/hyper_test_env.h"

#include "hyper/action_read_hyper.h"
#include "hyper/action_write_hyper.h"
#include "qvx/action_read_qvx.h"
#include "qvx/action_write_qvx.h"
#include "qvx/qvx_files.h"

#include "tessaril/graph.h"

#include <cerrno>
#include <cstring>
#include <limits>

#include <sys/mount.h>

namespace {

// ok is what Graph::run returned. The lists hold the texts that RecordingUI kept under 1, 2 and 3;
// tests compare them by position, so their order matters as well as their words.
struct WriteResult {
    bool ok = false;
    QStringList errors;
    QStringList warnings;
    QStringList infos;
};

// The text in inner starts inside the opening tag and must close that tag itself:
// "filename='a.hyper' mode='1'>" ends the attributes, and lists such as Date may follow the
// bracket. Nothing is escaped here, so the caller does that, as at() does for the file name.
WriteResult writeHyper(RowSource *source, const QString &inner)
{
    // Declared before the graph, so it is destroyed after it and is there for as long as the graph
    // is.
    RecordingUI ui;
    WriteResult r;
    Graph g;
    const QByteArray xml = QStringLiteral("<WriteHyper %1</WriteHyper>").arg(inner).toUtf8();
    XMLResults res;
    const XMLNode node = XMLNode::parseString(xml, "WriteHyper", &res);
    // A fragment that does not parse is reported here with its text, ahead of the failures that it
    // leads to further on.
    EXPECT_FALSE(node.isEmpty()) << xml.constData();
    g.addAction(source, 1);
    g.addAction(new ActionWriteHyper(node, nullptr), 2);
    g.link(1, 0, 2, 0, nullptr);
    r.ok = g.run();
    r.errors = ui.texts(1);
    r.warnings = ui.texts(2);
    r.infos = ui.texts(3);
    return r;
}

class WriteHyperTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(QFileInfo(hyperdPath()).isExecutable()) << "the Hyper engine is not installed at " << hyperdPath().toStdString();
        ASSERT_TRUE(dir.isValid());
    }
    QString path(const QString &name) { return dir.filePath(name); }
    // Gives the one attribute only, with the path escaped for XML. Callers add further attributes
    // and the closing bracket that writeHyper needs.
    QString at(const QString &name) { return QStringLiteral("filename='%1'").arg(ToXMLStringTool::toXML(path(name))); }
    QTemporaryDir dir;
};

// The path goes into the attribute unescaped, so it must hold no quote, ampersand or less-than
// sign.
ActionReadHyper *readerOf(const QString &file)
{
    return new ActionReadHyper(XMLNode::parseString(QStringLiteral("<ReadHyper fileName='%1'/>").arg(file).toUtf8(), "ReadHyper"), nullptr);
}

// Makes a source of one column with one row for each value. The meta must suit the values: the
// tests here pair 75 with integers, 70 with floats and 83 with texts, and a missing value may
// stand under 75 or 83.
RowSource *column(const QString &name, int meta, std::vector<Value> values)
{
    std::vector<std::vector<Value>> rows;
    for (auto &v : values)
        rows.push_back({v});
    return new RowSource({name}, {meta}, rows);
}

} // namespace

TEST_F(WriteHyperTest, EachConverterWritesWhatItShould)
{
    // Two floats test the cut to 32 bits. Doubles just above 2^63 lie 2048 apart and 20011008 is
    // 9771 * 2048, so 2^63 + 20011008 is exact and its low 32 bits are 20011008, the date
    // 2001-10-08. The other is -2^64 - 20011008 * 4096, whose low 32 bits are 3934257152; no date
    // has that form, so NULL is written.
    struct Case {
        const char *what;
        int meta;
        Value value;
        const char *settings; // attributes, then ">" and lists
        const char *expected; // psql's text of "SELECT c, c IS NULL"
    } cases[] = {
        {"integer", 75, Value::integer(4000000000u), ">", "4000000000|f"},
        {"missing integer", 75, Value::missing(Value::MissingInt), ">", "|t"},
        {"float", 70, Value::real(0.1), ">", "0.1|f"},
        {"text", 83, Value::text(QStringLiteral("h\u00E9llo \U0001F600")), ">", "h\u00E9llo \U0001F600|f"},
        {"empty text is not NULL", 83, Value::text(QStringLiteral("")), ">", "|f"},
        {"missing text", 83, Value::missing(Value::MissingText), ">", "|t"},
        {"date of an integer", 75, Value::integer(20240131), " dateFormat='yyyyMMdd'><Date><s>c</s></Date>", "2024-01-31|f"},
        {"date of a float of 2^63 and more: its low 32 bits", 70, Value::real(9223372036854775808.0 + 20011008.0),
         " dateFormat='yyyyMMdd'><Date><s>c</s></Date>", "2001-10-08|f"},
        {"date of a float far below -2^63: its low 32 bits are no date", 70, Value::real(-1.8446744073709552e19 - 20011008.0 * 4096),
         " dateFormat='yyyyMMdd'><Date><s>c</s></Date>", "|t"},
        {"date of a text", 83, Value::text(QStringLiteral("31/01/2024")), " dateFormat='dd/MM/yyyy'><Date><s>c</s></Date>", "2024-01-31|f"},
        {"timestamp with milliseconds", 83, Value::text(QStringLiteral("2024-01-31 12:00:00.500")),
         " dateTimeFormat='yyyy-MM-dd hh:mm:ss.zzz'><DateTime><s>c</s></DateTime>", "2024-01-31 12:00:00.5|f"},
        {"elapsed date", 70, Value::real(30.9), " refDate='20240101 00:00:00' elapsedTimeUnit='3'><DateET><s>c</s></DateET>", "2024-01-31|f"},
        {"elapsed timestamp of an integer", 75, Value::integer(90), " refDateTime='20240101 00:00:00' elapsedDateTimeUnit='1'><DateTimeET><s>c</s></DateTimeET>", "2024-01-01 01:30:00|f"},
        {"elapsed text that is no number", 83, Value::text(QStringLiteral("later")), "><DateTimeET><s>c</s></DateTimeET>", "|t"},
        {"spatial", 83, Value::text(QStringLiteral("POINT(1 2)")), "><Spatial><s>c</s></Spatial>", "POINT(1.0000000 2.0000000)|f"},
    };
    // Numbers the files, c0.hyper, c1.hyper and so on, so that no case reads what another one
    // wrote.
    int n = 0;
    SecondEngine engine;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QString name = QStringLiteral("c%1.hyper").arg(n++);
        // The elapsed cases add a count to a reference date. With unit 3 the 30.9 counts as days
        // and its fraction is dropped: 2024-01-01 plus 30 days is 2024-01-31. With unit 1 the 90
        // counts as minutes and gives 01:30:00.
        const WriteResult w = writeHyper(column(QStringLiteral("c"), c.meta, {c.value}), at(name) + QString::fromUtf8(c.settings));
        EXPECT_TRUE(w.ok) << w.errors.join('\n').toStdString();
        // NULL and an empty text both print as nothing, so the second column tells them apart:
        // "|t" is NULL and "|f" is an empty text.
        const QString got = engine.psql(path(name), QStringLiteral("SELECT CAST(c AS text), c IS NULL FROM \"Extract\".\"Extract\""));
        EXPECT_EQ(got, QString::fromUtf8(c.expected));
    }
}

TEST_F(WriteHyperTest, InvalidDatesWarnFiftyTimesThenOnce)
{
    std::vector<Value> values;
    // Two values more than the limit of 50: the 51st brings the notice that further warnings are
    // left out, and the 52nd must bring nothing.
    for (int i = 0; i < 52; ++i)
        values.push_back(Value::text(QStringLiteral("not a date")));
    const WriteResult w = writeHyper(column(QStringLiteral("d"), 83, values), at(QStringLiteral("w.hyper")) +
                                                                                  QStringLiteral(" dateFormat='yyyy-MM-dd'><Date><s>d</s></Date>"));
    ASSERT_TRUE(w.ok) << w.errors.join('\n').toStdString();
    EXPECT_EQ(w.warnings.filter(QStringLiteral("Invalid Date format")).size(), 50);
    // Rows count from 1 over the run, not from 0 in each batch.
    EXPECT_EQ(w.warnings.first(), QStringLiteral("WriteHyper: Warning: Invalid Date format on row 1 in column 'd'."));
    EXPECT_EQ(w.warnings[49], QStringLiteral("WriteHyper: Warning: Invalid Date format on row 50 in column 'd'."));
    // value() gives an empty string when the list is too short, so a missing notice fails the
    // comparison instead of reading past the end.
    EXPECT_EQ(w.warnings.value(50), QStringLiteral("WriteHyper: Warning: Some more date-related warnings are not reported"));
    // Then once, at the end, that no value of the column was a date.
    EXPECT_EQ(w.warnings.last(), QStringLiteral("WARNING Write Hyper: none of the 52 values of column 'd' could be read as "
                                                "a date with the format 'yyyy-MM-dd' (set by dateFormat) (the first was "
                                                "'not a date'): all were written as NULL"));
    // 50 row warnings, one notice and one closing summary. That this equals the number of values
    // is chance.
    EXPECT_EQ(w.warnings.size(), 52);
}

// At the end, a date or time column of which no value read is named once,
// with its first value, the format and its key; missing cells are no values.
TEST_F(WriteHyperTest, AColumnOfWhichNoDateReadIsNamedOnceWithItsFormat)
{
    const Value none = Value::missing(Value::MissingText);
    const QString na = QStringLiteral("n/a");
    // The closing warning has three forms. With no date read at all it names the format and the
    // first value, in the plural or for an only value. With at least one date read the format
    // evidently fits, so it gives just the count of failures. In the first case the count is 2 of
    // 3 cells, as the missing one is left out.
    struct Case {
        const char *name;
        std::vector<Value> values;
        const char *settings;
        QString last; // the last warning; empty: none at all
    } cases[] = {
        {"dates, a missing cell first", {none, Value::text(QStringLiteral("2024-01-31")), Value::text(na)},
         " dateFormat='dd/MM/yyyy'><Date><s>d</s></Date>",
         QStringLiteral("WARNING Write Hyper: none of the 2 values of column 'd' could be read as a date with the format "
                        "'dd/MM/yyyy' (set by dateFormat) (the first was '2024-01-31'): all were written as NULL")},
        {"timestamps", {Value::text(QStringLiteral("31/01/2024"))}, " dateTimeFormat='yyyy-MM-dd hh:mm'><DateTime><s>d</s></DateTime>",
         QStringLiteral("WARNING Write Hyper: the only value of column 'd' could not be read as a date and time with the "
                        "format 'yyyy-MM-dd hh:mm' (set by dateTimeFormat) (it was '31/01/2024'): it was written as NULL")},
        {"some dates read", {Value::text(QStringLiteral("31/01/2024")), Value::text(na), Value::text(na)},
         " dateFormat='dd/MM/yyyy'><Date><s>d</s></Date>",
         QStringLiteral("WARNING Write Hyper: Column 'd': 2 values could not be read as dates or times and were written "
                        "as NULL")},
        {"only missing cells", {none, none}, " dateFormat='dd/MM/yyyy'><Date><s>d</s></Date>", QString()},
    };
    // The cases write to the same n.hyper one after another; without a mode attribute a run
    // replaces the file, so nothing carries over.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const WriteResult w = writeHyper(column(QStringLiteral("d"), 83, c.values), at(QStringLiteral("n.hyper")) +
                                                                                    QString::fromUtf8(c.settings));
        ASSERT_TRUE(w.ok) << w.errors.join('\n').toStdString();
        if (c.last.isEmpty()) {
            EXPECT_TRUE(w.warnings.isEmpty()) << w.warnings.join('\n').toStdString();
            continue;
        }
        // For an empty list the index is -1, for which value() gives an empty string, so the check
        // fails without a crash.
        EXPECT_EQ(w.warnings.value(w.warnings.size() - 1), c.last) << w.warnings.join('\n').toStdString();
        // Said once: only the last warning names the format.
        EXPECT_EQ(w.warnings.filter(QStringLiteral("(set by")).size(), c.last.contains(QLatin1String("(set by")) ? 1 : 0);
    }
}

TEST_F(WriteHyperTest, UpdateModeMatchesTheTablesColumnsByName)
{
    const QString file = path(QStringLiteral("u.hyper"));
    {
        // The engine lives in this block only and is gone before writeHyper opens the same file.
        SecondEngine engine;
        ASSERT_FALSE(engine.psql(QString(), QStringLiteral("CREATE DATABASE \"%1\"").arg(file)).startsWith(QStringLiteral("ERROR")));
        engine.psql(file, QStringLiteral("CREATE SCHEMA \"Extract\""));
        engine.psql(file, QStringLiteral("CREATE TABLE \"Extract\".\"Extract\"(name text, amount double precision, n bigint, label text)"));
        engine.psql(file, QStringLiteral("CREATE TABLE \"Extract\".\"other\"(x int)"));
        engine.psql(file, QStringLiteral("INSERT INTO \"Extract\".\"Extract\" VALUES ('old', 1, 1, 'o')"));
    }
    // Input columns in another order, with an extra one; a float into a text column.
    auto source = [] {
        // The first row converts throughout: the float 0.1 becomes the text '0.1', '-42.9' becomes
        // the bigint -42 with its fraction cut, and '2.5' becomes a double. In the second row
        // 'abc' and the empty text are no numbers and become NULL, while infinity becomes the text
        // 'inf'. The column extra has no partner in the table and is dropped.
        return new RowSource({QStringLiteral("extra"), QStringLiteral("label"), QStringLiteral("n"), QStringLiteral("amount"), QStringLiteral("name")},
                             {83, 70, 83, 83, 83},
                             {{Value::text(QStringLiteral("x")), Value::real(0.1), Value::text(QStringLiteral("-42.9")),
                               Value::text(QStringLiteral("2.5")), Value::text(QStringLiteral("new"))},
                              {Value::text(QStringLiteral("y")), Value::real(std::numeric_limits<double>::infinity()),
                               Value::text(QStringLiteral("abc")), Value::text(QStringLiteral("")), Value::text(QStringLiteral("inf"))}});
    };
    WriteResult w = writeHyper(source(), QStringLiteral("mode='1' ") + at(QStringLiteral("u.hyper")) + QStringLiteral(">"));
    ASSERT_TRUE(w.ok) << w.errors.join('\n').toStdString();
    {
        SecondEngine engine;
        // The row 'inf' has NULL in amount and n, so three separators stand side by side:
        // inf|||inf. The replace() call turns the four of the literal into these three.
        EXPECT_EQ(engine.psql(file, QStringLiteral("SELECT name, amount, n, label FROM \"Extract\".\"Extract\" ORDER BY name")),
                  QStringLiteral("inf||||inf\nnew|2.5|-42|0.1\nold|1|1|o").replace(QStringLiteral("||||"), QStringLiteral("|||")));
        EXPECT_EQ(engine.psql(file, QStringLiteral("SELECT count(*) FROM \"Extract\".\"other\"")), QStringLiteral("0"));
    }

    // A table that is not there yet is made in the file, which keeps the rest.
    w = writeHyper(source(), QStringLiteral("mode='1' tableName='fresh' ") + at(QStringLiteral("u.hyper")) + QStringLiteral(">"));
    ASSERT_TRUE(w.ok) << w.errors.join('\n').toStdString();
    EXPECT_EQ(w.warnings, QStringList{QStringLiteral("WARNING Creating Hyper table in file '%1' (because it does not contain table yet)").arg(file)});
    {
        SecondEngine engine;
        // The new table takes the two source rows, while Extract still has three: the old one and
        // the two of the run before.
        EXPECT_EQ(engine.psql(file, QStringLiteral("SELECT count(*) FROM \"Extract\".\"fresh\"")), QStringLiteral("2"));
        EXPECT_EQ(engine.psql(file, QStringLiteral("SELECT count(*) FROM \"Extract\".\"Extract\"")), QStringLiteral("3"));
    }

    // Conflicts stop before any row is written.
    {
        SecondEngine engine;
        engine.psql(file, QStringLiteral("CREATE TABLE \"Extract\".\"dated\"(name text, day date)"));
    }
    w = writeHyper(source(), QStringLiteral("mode='1' tableName='dated' ") + at(QStringLiteral("u.hyper")) + QStringLiteral(">"));
    EXPECT_FALSE(w.ok);
    // The source has no column day. A table column without an input column is an error in update
    // mode, unlike an extra input column, which is passed over.
    EXPECT_EQ(w.errors, QStringList{QStringLiteral("ERROR cannot find column 'day' to update Hyper file '%1'").arg(file)});
    auto withDay = [] {
        return new RowSource({QStringLiteral("name"), QStringLiteral("day")}, {83, 83},
                             {{Value::text(QStringLiteral("a")), Value::text(QStringLiteral("2024-01-31"))}});
    };
    // Now day is there, but as plain text. A text is not turned into a date just because the
    // table's column is one: the settings must list it under Date, as the next run does.
    w = writeHyper(withDay(), QStringLiteral("mode='1' tableName='dated' ") + at(QStringLiteral("u.hyper")) + QStringLiteral(">"));
    EXPECT_EQ(w.errors, QStringList{QStringLiteral("ERROR: Conflicting type: Column 'day' is declared inside the Hyper file '%1' as a type 'Date' but not inside Tessaril.").arg(file)});
    w = writeHyper(withDay(), QStringLiteral("mode='1' tableName='dated' dateFormat='yyyy-MM-dd' ") + at(QStringLiteral("u.hyper")) +
                                  QStringLiteral("><Date><s>day</s></Date>"));
    ASSERT_TRUE(w.ok) << w.errors.join('\n').toStdString();
    SecondEngine engine;
    // One row only: the two refused runs added nothing to the table.
    EXPECT_EQ(engine.psql(file, QStringLiteral("SELECT name, day FROM \"Extract\".\"dated\"")), QStringLiteral("a|2024-01-31"));
}

TEST_F(WriteHyperTest, BatchesCommitEveryRowBuffSizePlusOneRows)
{
    std::vector<std::vector<Value>> rows;
    for (int i = 0; i < 1500; ++i)
        rows.push_back({Value::integer(quint32(i))});
    auto *src = new RowSource({QStringLiteral("n")}, {75}, rows);
    // The first batch is rows 0 to 1000. Row 1400 falls in the second, which is never filled and
    // so never committed.
    src->failAt = 1400; // the run fails in the second batch
    const WriteResult w = writeHyper(src, at(QStringLiteral("b.hyper")) + QStringLiteral(">"));
    EXPECT_FALSE(w.ok);
    // One batch of 1,001 rows was committed, and a failed run makes no file.
    EXPECT_TRUE(w.infos.contains(QStringLiteral("WriteHyper: the run failed after 1001 committed rows; no file '%1' was made")
                                     .arg(path(QStringLiteral("b.hyper")))))
        << w.infos.join('\n').toStdString();
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("b.hyper"))));
}

TEST_F(WriteHyperTest, AnEmptyTableNameWritesDefaultTable)
{
    // Only the table name falls back to a default, with a warning; the schema stays Extract.
    const WriteResult w = writeHyper(column(QStringLiteral("v"), 70, {Value::real(1)}),
                                     at(QStringLiteral("d.hyper")) + QStringLiteral(" tableName=''>"));
    ASSERT_TRUE(w.ok) << w.errors.join('\n').toStdString();
    EXPECT_EQ(w.warnings, QStringList{QStringLiteral("WARNING Write Hyper: No table name in parameters for file '%1'; Table name will be 'defaultTable'")
                                          .arg(path(QStringLiteral("d.hyper")))});
    SecondEngine engine;
    EXPECT_EQ(engine.psql(path(QStringLiteral("d.hyper")), QStringLiteral("SELECT v FROM \"Extract\".\"defaultTable\"")), QStringLiteral("1"));
}

TEST_F(WriteHyperTest, QvxToHyperToQvxKeepsEveryValue)
{
    const QString fixture = sharedDir() + QStringLiteral("/fixtures/qvx/etl_120rows.qvx");
    const QString hyper = path(QStringLiteral("etl.hyper"));
    const QString back = path(QStringLiteral("back.qvx"));
    {
        // The block ends the first graph before the second one opens the Hyper file that it wrote.
        Graph g;
        g.addAction(new ActionReadQVX(XMLNode::parseString(QStringLiteral("<readQVX fileName='%1'/>").arg(fixture).toUtf8(), "readQVX"), nullptr), 1);
        g.addAction(new ActionWriteHyper(XMLNode::parseString(QStringLiteral("<WriteHyper filename='%1'/>").arg(hyper).toUtf8(), "WriteHyper"), nullptr), 2);
        g.link(1, 0, 2, 0, nullptr);
        ASSERT_TRUE(g.run());
    }
    {
        Graph g;
        g.addAction(readerOf(hyper), 1);
        g.addAction(new ActionWriteQVX(XMLNode::parseString(QStringLiteral("<writeQVX filename='%1'/>").arg(back).toUtf8(), "writeQVX"), nullptr), 2);
        g.link(1, 0, 2, 0, nullptr);
        ASSERT_TRUE(g.run());
    }
    const ReadResult original = readQvx(QStringLiteral("fileName='%1'").arg(fixture));
    const ReadResult again = readQvx(QStringLiteral("fileName='%1'").arg(back));
    ASSERT_TRUE(again.ok) << again.errors.join('\n').toStdString();
    // Names and rows are compared as the QVX reader gives them. The metas are not, so a column
    // that comes back with another meta still passes.
    EXPECT_EQ(again.names, original.names);
    EXPECT_EQ(again.rows, original.rows);
}

TEST_F(WriteHyperTest, AFailedRunLeavesNoFileThatItCreatedAndCommittedNothingTo)
{
    std::vector<std::vector<Value>> rows;
    // Twenty rows stay within one batch, so a failure at row 10 comes before any commit.
    for (int i = 0; i < 20; ++i)
        rows.push_back({Value::integer(quint32(i))});
    const QString existing = path(QStringLiteral("existing.hyper"));
    {
        SecondEngine engine;
        ASSERT_FALSE(engine.psql(QString(), QStringLiteral("CREATE DATABASE \"%1\"").arg(existing)).startsWith(QStringLiteral("ERROR")));
        engine.psql(existing, QStringLiteral("CREATE SCHEMA \"Extract\""));
        engine.psql(existing, QStringLiteral("CREATE TABLE \"Extract\".\"Extract\"(n bigint)"));
        engine.psql(existing, QStringLiteral("INSERT INTO \"Extract\".\"Extract\" VALUES (7)"));
    }
    // The first case fails without help from the source, because the engine refuses to make a
    // table in pg_catalog. In the last two the mode is the same and only the earlier presence of
    // the file decides whether one is there afterwards.
    struct Case {
        const char *what;
        const char *file;
        const char *settings;
        int failAt; // the source fails at this row; -1 never
        bool fileStays;
    } cases[] = {
        {"a schema that takes no tables", "catalog.hyper", " schema='pg_catalog'>", -1, false},
        {"an input that fails in the first batch", "early.hyper", ">", 10, false},
        {"update mode into a file that was not there", "new.hyper", " mode='1'>", 10, false},
        {"update mode into a file that was there", "existing.hyper", " mode='1'>", 10, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto *src = new RowSource({QStringLiteral("n")}, {75}, rows);
        src->failAt = c.failAt;
        const WriteResult w = writeHyper(src, at(QString::fromUtf8(c.file)) + QString::fromUtf8(c.settings));
        EXPECT_FALSE(w.ok);
        EXPECT_EQ(QFileInfo::exists(path(QString::fromUtf8(c.file))), c.fileStays);
    }
    SecondEngine engine;
    // Only the 7 put in beforehand: none of the ten rows that came before the failure reached the
    // table.
    EXPECT_EQ(engine.psql(existing, QStringLiteral("SELECT n FROM \"Extract\".\"Extract\"")), QStringLiteral("7"));
}

TEST_F(WriteHyperTest, TheSummarySaysHowManyRowsTheFileHolds)
{
    std::vector<std::vector<Value>> rows;
    for (int i = 0; i < 1500; ++i)
        rows.push_back({Value::integer(quint32(i))});
    // The order matters: the good run makes the file of 1500 rows, and the failing run after it
    // must leave that file alone. The count below is therefore 1500 both times, although the
    // second run had committed 1001 rows.
    for (int failAt : {-1, 1400}) {
        SCOPED_TRACE(failAt);
        auto *src = new RowSource({QStringLiteral("n")}, {75}, rows);
        src->failAt = failAt;
        const WriteResult w = writeHyper(src, at(QStringLiteral("s.hyper")) + QStringLiteral(">"));
        EXPECT_EQ(w.ok, failAt < 0);
        const QString file = path(QStringLiteral("s.hyper"));
        // The file of the run before stays when this one fails.
        const QString expected =
            failAt < 0 ? QStringLiteral("WriteHyper: 1500 rows written to table \"Extract\".\"Extract\" of the file '%1'").arg(file)
                       : QStringLiteral("WriteHyper: the run failed after 1001 committed rows; the file '%1' is left as it was")
                             .arg(file);
        EXPECT_TRUE(w.infos.contains(expected)) << w.infos.join('\n').toStdString();
        SecondEngine engine;
        EXPECT_EQ(engine.psql(file, QStringLiteral("SELECT count(*) FROM \"Extract\".\"Extract\"")), QStringLiteral("1500"));
    }
}

TEST_F(WriteHyperTest, SetUpMistakesAreNamedPlainly)
{
    // Mistakes that must stop the run at the start, with one error and nothing else. Both cases
    // with a bad rowBuffSz use z.hyper, which must not exist afterwards.
    struct Case {
        const char *what;
        QString settings;
        QString error;
    } cases[] = {
        {"a folder that does not exist", QStringLiteral("filename='%1'>").arg(path(QStringLiteral("no/such/f.hyper"))),
         QStringLiteral("ERROR writing Hyper file '%1': the folder '%2' does not exist")
             .arg(path(QStringLiteral("no/such/f.hyper")), path(QStringLiteral("no/such")))},
        {"rowBuffSz 0", at(QStringLiteral("z.hyper")) + QStringLiteral(" rowBuffSz='0'>"),
         QStringLiteral("Error Write Hyper: rowBuffSz must be at least 1 (it is 0)")},
        // With a row test this once opened a second inserter over the first.
        {"a negative rowBuffSz with a row test", at(QStringLiteral("z.hyper")) + QStringLiteral(" rowBuffSz='-1' writeAllRows='0' testCol='n' testValue='1'>"),
         QStringLiteral("Error Write Hyper: rowBuffSz must be at least 1 (it is -1)")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const WriteResult w = writeHyper(column(QStringLiteral("n"), 75, {Value::integer(1), Value::integer(2)}), c.settings);
        EXPECT_FALSE(w.ok);
        // Comparing the whole list also shows that no later error follows the first one.
        EXPECT_EQ(w.errors, QStringList{c.error});
        EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("z.hyper"))));
    }
}

TEST_F(WriteHyperTest, UpdateModeValuesThatDoNotFitBecomeNullWithOneWarningPerColumn)
{
    const QString file = path(QStringLiteral("ints.hyper"));
    {
        SecondEngine engine;
        ASSERT_FALSE(engine.psql(QString(), QStringLiteral("CREATE DATABASE \"%1\"").arg(file)).startsWith(QStringLiteral("ERROR")));
        engine.psql(file, QStringLiteral("CREATE SCHEMA \"Extract\""));
        engine.psql(file, QStringLiteral("CREATE TABLE \"Extract\".\"Extract\"(k integer NOT NULL, i integer, s smallint, b bigint, "
                                         "t integer, d double precision)"));
    }
    // k is never NULL and comes first: a refused value for it must not eat
    // a byte of the value before.
    auto row = [](quint32 k, Value i, Value s, Value b, Value t, Value d) { return std::vector<Value>{Value::integer(k), i, s, b, t, d}; };
    // Row 1 holds what just fits: 2147483647 is the largest integer, -32768 the smallest smallint,
    // -9.2e18 lies above the bigint limit of about -9.22e18, and '12.9' is cut to 12. Rows 2 and 3
    // each put a value that cannot be stored in all columns but k. NaN counts as not fitting, and
    // an empty text as no number.
    std::vector<std::vector<Value>> rows = {
        row(1, Value::integer(2147483647u), Value::text(QStringLiteral("-32768")), Value::real(-9.2e18), Value::text(QStringLiteral("12.9")),
            Value::text(QStringLiteral("2.5"))),
        row(2, Value::integer(3000000000u), Value::text(QStringLiteral("70000")), Value::real(1e30), Value::text(QStringLiteral("abc")),
            Value::text(QStringLiteral("x"))),
        row(3, Value::integer(4000000000u), Value::text(QStringLiteral("-40000")), Value::real(std::numeric_limits<double>::quiet_NaN()),
            Value::text(QStringLiteral("")), Value::text(QStringLiteral("y"))),
    };
    auto *src = new RowSource({QStringLiteral("k"), QStringLiteral("i"), QStringLiteral("s"), QStringLiteral("b"), QStringLiteral("t"),
                               QStringLiteral("d")},
                              {75, 75, 83, 70, 83, 83}, rows);
    const WriteResult w = writeHyper(src, QStringLiteral("mode='1' ") + at(QStringLiteral("ints.hyper")) + QStringLiteral(">"));
    ASSERT_TRUE(w.ok) << w.errors.join('\n').toStdString();
    // Five warnings come from row 2, the first failure of each column. Row 3 adds none of its own
    // and shows only in the five totals at the end, each of which counts 2.
    EXPECT_EQ(w.warnings,
              (QStringList{
                  QStringLiteral("WARNING Write Hyper: Column 'i': the value 3000000000 on row 2 does not fit the column's type; it is written as NULL"),
                  QStringLiteral("WARNING Write Hyper: Column 's': the value 70000 on row 2 does not fit the column's type; it is written as NULL"),
                  QStringLiteral("WARNING Write Hyper: Column 'b': the value 1e+30 on row 2 does not fit the column's type; it is written as NULL"),
                  QStringLiteral("WARNING Write Hyper: Column 't': the text 'abc' on row 2 is not a number; it is written as NULL"),
                  QStringLiteral("WARNING Write Hyper: Column 'd': the text 'x' on row 2 is not a number; it is written as NULL"),
                  QStringLiteral("WARNING Write Hyper: Column 'i': 2 values did not fit the column's type and were written as NULL"),
                  QStringLiteral("WARNING Write Hyper: Column 's': 2 values did not fit the column's type and were written as NULL"),
                  QStringLiteral("WARNING Write Hyper: Column 'b': 2 values did not fit the column's type and were written as NULL"),
                  QStringLiteral("WARNING Write Hyper: Column 't': 2 texts were not numbers and were written as NULL"),
                  QStringLiteral("WARNING Write Hyper: Column 'd': 2 texts were not numbers and were written as NULL"),
              }));
    SecondEngine engine;
    // In rows 2 and 3 the key is followed by five NULLs, so each shows k and five separators. A k
    // that differed would mean that the bytes of the row had shifted.
    EXPECT_EQ(engine.psql(file, QStringLiteral("SELECT k, i, s, b, t, d FROM \"Extract\".\"Extract\" ORDER BY k")),
              QStringLiteral("1|2147483647|-32768|-9200000000000000000|12|2.5\n2|||||\n3|||||"));
}

// The engine writes a file's data out only when it lets the file go, so a
// full disk shows after the last commit: the run must still fail.
TEST_F(WriteHyperTest, AFullDiskFailsTheRunAndLeavesNoFile)
{
    QTemporaryDir mountDir;
    ASSERT_TRUE(mountDir.isValid());
    const QByteArray mountPoint = QFile::encodeName(mountDir.path());
    // One mebibyte in memory, mounted over the temporary folder; mounting is what needs root.
    ASSERT_EQ(::mount("tmpfs", mountPoint.constData(), "tmpfs", 0, "size=1m,mode=0700"), 0)
        << "this test makes a small file system and must run as root: " << std::strerror(errno);
    // Declared after mountDir, so it is destroyed first and the file system is gone before the
    // folder is removed. It also runs when an ASSERT leaves the test early, and MNT_DETACH lets
    // the mount go even if something still uses it.
    struct Unmount {
        QByteArray at;
        ~Unmount() { ::umount2(at.constData(), MNT_DETACH); }
    } unmount{mountPoint};
    // Room enough to create the file, far too little for its rows.
    {
        // The block closes the file, which flushes what was written, so the space is taken before
        // the run starts.
        QFile fill(mountDir.filePath(QStringLiteral("fill")));
        ASSERT_TRUE(fill.open(QIODevice::WriteOnly));
        // Takes 832 of the 1024 KiB and leaves at most 192 KiB.
        fill.write(QByteArray((1024 - 192) * 1024, 'x'));
    }
    std::vector<std::vector<Value>> rows;
    // A fixed start gives the same texts in each run. It must not be 0, as the shifts and XORs
    // below would then give 0 for ever.
    quint64 x = 88172645463325252ull;
    for (int i = 0; i < 40000; ++i) {
        QString s;
        // Four 64-bit numbers make up to 64 hex digits a row. They look random, so compression
        // helps little: even at half a byte per digit, 40000 rows need about 1.28 MB, far more
        // than the 192 KiB left.
        for (int k = 0; k < 4; ++k) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            s += QString::number(x, 16);
        }
        rows.push_back({Value::integer(quint32(i)), Value::text(s)});
    }
    const QString file = mountDir.filePath(QStringLiteral("full.hyper"));
    const WriteResult w = writeHyper(new RowSource({QStringLiteral("n"), QStringLiteral("t")}, {75, 83}, rows),
                                     QStringLiteral("filename='%1'>").arg(ToXMLStringTool::toXML(file)));
    EXPECT_FALSE(w.ok);
    EXPECT_FALSE(w.errors.isEmpty());
    // The engine's own text names no cause: the disk is named.
    EXPECT_FALSE(w.errors.filter(QStringLiteral("ERROR writing Hyper file '%1': the disk is full (").arg(file)).isEmpty())
        << w.errors.join('\n').toStdString();
    EXPECT_FALSE(QFileInfo::exists(file));
    // The message of success must not come, even though the commits themselves went through.
    EXPECT_TRUE(w.infos.filter(QStringLiteral("rows written")).isEmpty()) << w.infos.join('\n').toStdString();
    // Hidden entries are listed too, so a temporary file whose name starts with a dot would be
    // found.
    EXPECT_TRUE(QDir(mountDir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).filter(QStringLiteral(".writing.")).isEmpty());
}

namespace {

// Rows of an id, an amount, a label and a day (a date from its text); the
// label of row bad holds a lone surrogate, which the engine refuses when
// it commits the row's batch.
RowSource *numberedRows(int count, int bad = -1)
{
    std::vector<std::vector<Value>> rows;
    // With bad at its default of -1 no row matches, so all the rows can be stored.
    for (int i = 0; i < count; ++i) {
        // 0xD800 alone is half of a surrogate pair and has no valid UTF-8 form. The other labels
        // repeat after 977 rows.
        const QString label = i == bad ? QStringLiteral("x") + QChar(0xD800) : QStringLiteral("label %1").arg(i % 977);
        // Quarters are exact in binary, so the amounts read back without rounding. The day runs
        // from 1 to 28, which is valid in each month: row 40 gives month 5 and day 13, thus
        // 2024-05-13.
        rows.push_back({Value::integer(quint32(i)), Value::real(i * 0.25), Value::text(label),
                        Value::text(QStringLiteral("2024-%1-%2").arg(i % 12 + 1, 2, 10, QLatin1Char('0'))
                                        .arg(i % 28 + 1, 2, 10, QLatin1Char('0')))});
    }
    return new RowSource({QStringLiteral("id"), QStringLiteral("amount"), QStringLiteral("label"), QStringLiteral("day")},
                         {75, 70, 83, 83}, rows);
}

// Begins with a space and closes the tag, so it must come last, after all the other attributes.
const char *numberedSettings = " dateFormat='yyyy-MM-dd'><Date><s>day</s></Date>";

} // namespace

// The engine commits a batch while the next one fills: however many
// batches there are, the table holds every row as it came.
TEST_F(WriteHyperTest, EveryRowBufferSizeGivesTheSameTable)
{
    const int count = 5000;
    QString expected;
    // Builds the text that psql should print. arg() writes a double with six significant digits,
    // which is just enough for the largest amount, 4999 * 0.25 = 1249.75; with more than 40000
    // rows some amounts would be rounded here.
    for (int i = 0; i < count; ++i)
        expected += QStringLiteral("%1|%2|label %3|2024-%4-%5\n")
                        .arg(i)
                        .arg(i * 0.25)
                        .arg(i % 977)
                        .arg(i % 12 + 1, 2, 10, QLatin1Char('0'))
                        .arg(i % 28 + 1, 2, 10, QLatin1Char('0'));
    // The result of psql ends without a line break, so the last one is taken off.
    expected.chop(1);
    SecondEngine engine;
    // A batch is one row more than the size: 1 gives 2500 batches of 2 rows, 7 gives 625 of 8, and
    // 1000 gives four of 1001 and a rest of 996. 4999 gives exactly one full batch with no rest,
    // and with 1000000 the rows are committed only at the end.
    for (int size : {1, 7, 1000, 4999, 1000000}) {
        SCOPED_TRACE(size);
        const QString file = path(QStringLiteral("b%1.hyper").arg(size));
        const WriteResult w = writeHyper(numberedRows(count), at(QStringLiteral("b%1.hyper").arg(size)) +
                                                                  QStringLiteral(" rowBuffSz='%1'").arg(size) +
                                                                  QLatin1String(numberedSettings));
        ASSERT_TRUE(w.ok) << w.errors.join('\n').toStdString();
        EXPECT_TRUE(w.infos.contains(
            QStringLiteral("WriteHyper: 5000 rows written to table \"Extract\".\"Extract\" of the file '%1'").arg(file)))
            << w.infos.join('\n').toStdString();
        // A table promises no order of its own, so the rows are sorted by id before they are
        // compared.
        EXPECT_EQ(engine.psql(file, QStringLiteral("SELECT id, amount, label, day FROM \"Extract\".\"Extract\" ORDER BY id")),
                  expected);
    }
}

// A batch that the engine refuses shows at the next batch's handover or at
// the end: the run fails either way and the file is left as it was.
TEST_F(WriteHyperTest, ACommitThatFailsFailsTheRunAndLeavesTheFileAsItWas)
{
    // The committed count is the number of rows in the batches before the bad one. With rowBuffSz
    // 1000 the batches start at rows 0, 1001, 2002, 3003 and 4004: row 2500 is in the third, so
    // 2002 rows were committed, and row 4900 is in the last, so 4004. With 4998 the first batch is
    // rows 0 to 4998 and row 4999 stands alone in the second.
    struct Case {
        const char *what;
        int bad;         // the row the engine refuses
        int rowBuffSz;
        int mode;
        bool existing;   // a file of one row was there before
        int committed;   // rows committed before the failure
    } cases[] = {
        {"a batch in the middle", 2500, 1000, 0, false, 2002},
        {"the last batch", 4900, 1000, 0, false, 4004},
        {"a batch in the middle of a file replaced", 2500, 1000, 0, true, 2002},
        {"a batch in the middle in update mode", 2500, 1000, 1, true, 2002},
        {"the second of two batches", 4999, 4998, 0, true, 4999},
        {"one batch", 2500, 1000000, 0, false, 0},
    };
    SecondEngine engine;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QString file = path(QStringLiteral("f.hyper"));
        // Each case starts without a file, whatever the one before left; those that need an old
        // file make it next.
        QFile::remove(file);
        if (c.existing) {
            const WriteResult before = writeHyper(numberedRows(1), at(QStringLiteral("f.hyper")) +
                                                                       QLatin1String(numberedSettings));
            ASSERT_TRUE(before.ok) << before.errors.join('\n').toStdString();
        }
        // Kept whole, so that the check after the failed run is byte for byte and not just a count
        // of rows.
        const QByteArray old = c.existing ? readFileBytes(file) : QByteArray();
        const WriteResult w = writeHyper(numberedRows(5000, c.bad),
                                         at(QStringLiteral("f.hyper")) +
                                             QStringLiteral(" mode='%1' rowBuffSz='%2'").arg(c.mode).arg(c.rowBuffSz) +
                                             QLatin1String(numberedSettings));
        EXPECT_FALSE(w.ok);
        // Just one error, although the refusal shows only at a later handover or at the end: it is
        // not said a second time when the run stops.
        EXPECT_EQ(w.errors, QStringList{QStringLiteral("Tableau Hyper Error (44):invalid UTF-8 sequence")});
        const QString failed = c.existing ? QStringLiteral("WriteHyper: the run failed after %1 committed rows; the file "
                                                           "'%2' is left as it was")
                                          : QStringLiteral("WriteHyper: the run failed after %1 committed rows; no file "
                                                           "'%2' was made");
        EXPECT_TRUE(w.infos.contains(failed.arg(c.committed).arg(file))) << w.infos.join('\n').toStdString();
        // A file is there afterwards only if one was there before, even when several batches had
        // been committed.
        EXPECT_EQ(QFileInfo::exists(file), c.existing);
        if (c.existing) {
            EXPECT_EQ(readFileBytes(file), old);
            EXPECT_EQ(engine.psql(file, QStringLiteral("SELECT count(*) FROM \"Extract\".\"Extract\"")), QStringLiteral("1"));
        }
    }
}
