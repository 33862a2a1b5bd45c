#include "hyper/hyper_test_env.h"

#include "hyper/action_read_hyper.h"
#include "hyper/action_write_hyper.h"
#include "qvx/action_read_qvx.h"
#include "qvx/action_write_qvx.h"
#include "qvx/qvx_files.h"

#include "tessaril/graph.h"

#include <limits>

namespace {

struct WriteResult {
    bool ok = false;
    QStringList errors;
    QStringList warnings;
};

WriteResult writeHyper(RowSource *source, const QString &inner)
{
    RecordingUI ui;
    WriteResult r;
    Graph g;
    const QByteArray xml = QStringLiteral("<WriteHyper %1</WriteHyper>").arg(inner).toUtf8();
    XMLResults res;
    const XMLNode node = XMLNode::parseString(xml, "WriteHyper", &res);
    EXPECT_FALSE(node.isEmpty()) << xml.constData();
    g.addAction(source, 1);
    g.addAction(new ActionWriteHyper(node, nullptr), 2);
    g.link(1, 0, 2, 0, nullptr);
    r.ok = g.run();
    r.errors = ui.texts(1);
    r.warnings = ui.texts(2);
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
    QString at(const QString &name) { return QStringLiteral("filename='%1'").arg(ToXMLStringTool::toXML(path(name))); }
    QTemporaryDir dir;
};

ActionReadHyper *readerOf(const QString &file)
{
    return new ActionReadHyper(XMLNode::parseString(QStringLiteral("<ReadHyper fileName='%1'/>").arg(file).toUtf8(), "ReadHyper"), nullptr);
}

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
        {"date of a text", 83, Value::text(QStringLiteral("31/01/2024")), " dateFormat='dd/MM/yyyy'><Date><s>c</s></Date>", "2024-01-31|f"},
        {"timestamp with milliseconds", 83, Value::text(QStringLiteral("2024-01-31 12:00:00.500")),
         " dateTimeFormat='yyyy-MM-dd hh:mm:ss.zzz'><DateTime><s>c</s></DateTime>", "2024-01-31 12:00:00.5|f"},
        {"elapsed date", 70, Value::real(30.9), " refDate='20240101 00:00:00' elapsedTimeUnit='3'><DateET><s>c</s></DateET>", "2024-01-31|f"},
        {"elapsed timestamp of an integer", 75, Value::integer(90), " refDateTime='20240101 00:00:00' elapsedDateTimeUnit='1'><DateTimeET><s>c</s></DateTimeET>", "2024-01-01 01:30:00|f"},
        {"elapsed text that is no number", 83, Value::text(QStringLiteral("later")), "><DateTimeET><s>c</s></DateTimeET>", "|t"},
        {"spatial", 83, Value::text(QStringLiteral("POINT(1 2)")), "><Spatial><s>c</s></Spatial>", "POINT(1.0000000 2.0000000)|f"},
    };
    int n = 0;
    for (const Case &c : cases) {
        const QString name = QStringLiteral("c%1.hyper").arg(n++);
        const WriteResult w = writeHyper(column(QStringLiteral("c"), c.meta, {c.value}), at(name) + QString::fromUtf8(c.settings));
        ASSERT_TRUE(w.ok) << c.what << ": " << w.errors.join('\n').toStdString();
        SecondEngine engine;
        const QString got = engine.psql(path(name), QStringLiteral("SELECT CAST(c AS text), c IS NULL FROM \"Extract\".\"Extract\""));
        EXPECT_EQ(got, QString::fromUtf8(c.expected)) << c.what;
    }
}

TEST_F(WriteHyperTest, InvalidDatesWarnFiftyTimesThenOnce)
{
    std::vector<Value> values;
    for (int i = 0; i < 52; ++i)
        values.push_back(Value::text(QStringLiteral("not a date")));
    const WriteResult w = writeHyper(column(QStringLiteral("d"), 83, values), at(QStringLiteral("w.hyper")) +
                                                                                  QStringLiteral(" dateFormat='yyyy-MM-dd'><Date><s>d</s></Date>"));
    ASSERT_TRUE(w.ok) << w.errors.join('\n').toStdString();
    EXPECT_EQ(w.warnings.filter(QStringLiteral("Invalid Date format")).size(), 50);
    EXPECT_EQ(w.warnings.first(), QStringLiteral("WriteHyper: Warning: Invalid Date format on row 0."));
    EXPECT_EQ(w.warnings.last(), QStringLiteral("WriteHyper: Warning: Some more date-related warnings are not reported"));
    EXPECT_EQ(w.warnings.size(), 51);
}

TEST_F(WriteHyperTest, UpdateModeMatchesTheTablesColumnsByName)
{
    const QString file = path(QStringLiteral("u.hyper"));
    {
        SecondEngine engine;
        ASSERT_FALSE(engine.psql(QString(), QStringLiteral("CREATE DATABASE \"%1\"").arg(file)).startsWith(QStringLiteral("ERROR")));
        engine.psql(file, QStringLiteral("CREATE SCHEMA \"Extract\""));
        engine.psql(file, QStringLiteral("CREATE TABLE \"Extract\".\"Extract\"(name text, amount double precision, n bigint, label text)"));
        engine.psql(file, QStringLiteral("CREATE TABLE \"Extract\".\"other\"(x int)"));
        engine.psql(file, QStringLiteral("INSERT INTO \"Extract\".\"Extract\" VALUES ('old', 1, 1, 'o')"));
    }
    // Input columns in another order, with an extra one; a float into a text column.
    auto source = [] {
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
    EXPECT_EQ(w.errors, QStringList{QStringLiteral("ERROR cannot find column 'day' to update Hyper file '%1'").arg(file)});
    auto withDay = [] {
        return new RowSource({QStringLiteral("name"), QStringLiteral("day")}, {83, 83},
                             {{Value::text(QStringLiteral("a")), Value::text(QStringLiteral("2024-01-31"))}});
    };
    w = writeHyper(withDay(), QStringLiteral("mode='1' tableName='dated' ") + at(QStringLiteral("u.hyper")) + QStringLiteral(">"));
    EXPECT_EQ(w.errors, QStringList{QStringLiteral("ERROR: Conflicting type: Column 'day' is declared inside the Hyper file '%1' as a type 'Date' but not inside Tessaril.").arg(file)});
    w = writeHyper(withDay(), QStringLiteral("mode='1' tableName='dated' dateFormat='yyyy-MM-dd' ") + at(QStringLiteral("u.hyper")) +
                                  QStringLiteral("><Date><s>day</s></Date>"));
    ASSERT_TRUE(w.ok) << w.errors.join('\n').toStdString();
    SecondEngine engine;
    EXPECT_EQ(engine.psql(file, QStringLiteral("SELECT name, day FROM \"Extract\".\"dated\"")), QStringLiteral("a|2024-01-31"));
}

TEST_F(WriteHyperTest, BatchesCommitEveryRowBuffSizePlusOneRows)
{
    std::vector<std::vector<Value>> rows;
    for (int i = 0; i < 1500; ++i)
        rows.push_back({Value::integer(quint32(i))});
    auto *src = new RowSource({QStringLiteral("n")}, {75}, rows);
    src->failAt = 1400; // the run fails in the second batch
    const WriteResult w = writeHyper(src, at(QStringLiteral("b.hyper")) + QStringLiteral(">"));
    EXPECT_FALSE(w.ok);
    SecondEngine engine;
    EXPECT_EQ(engine.psql(path(QStringLiteral("b.hyper")), QStringLiteral("SELECT count(*), max(n) FROM \"Extract\".\"Extract\"")),
              QStringLiteral("1001|1000"));
}

TEST_F(WriteHyperTest, AnEmptyTableNameWritesDefaultTable)
{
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
    EXPECT_EQ(again.names, original.names);
    EXPECT_EQ(again.rows, original.rows);
}
