/*
 * Runs ActionReadHyper on a real Hyper file and checks the rows, metas, errors and warnings that
 * come back. SetUpTestSuite makes the file once through a second engine, and the tests share it by
 * way of static members, so they only read from it. Most tests go through readHyper, which turns a
 * string of XML attributes into an action and runs it; the listing test calls the action directly.
 * The expected values follow from the rows inserted at the start, so a change there must be
 * carried into the tests.
 */
#include "hyper/hyper_test_env.h"

#include "hyper/action_read_hyper.h"

#include "tessaril/graph.h"

namespace {

// The attributes go into the element as they are, so the caller must quote and escape them.
// Markers such as %SN% in them survive, because arg() looks for %1 in the template alone.
ReadResult readHyper(const QString &attributes)
{
    const QByteArray xml = QStringLiteral("<ReadHyper %1/>").arg(attributes).toUtf8();
    return runReader(new ActionReadHyper(XMLNode::parseString(xml, "ReadHyper"), nullptr));
}

class ReadHyperTest : public ::testing::Test {
protected:
    // A failure to make the file fails every test (rather than skipping it).
    static void SetUpTestSuite()
    {
        // Held by a static pointer so that the folder outlives the single tests; deleting it in
        // TearDownTestSuite removes the folder with the file in it.
        dir = new QTemporaryDir;
        if (!QFileInfo(hyperdPath()).isExecutable()) {
            setupError = QStringLiteral("the Hyper engine is not installed at ") + hyperdPath();
            return;
        }
        file = dir->filePath(QStringLiteral("all types.hyper"));
        SecondEngine engine;
        const QStringList sql = {
            QStringLiteral("CREATE DATABASE \"%1\"").arg(file),
        };
        for (const QString &s : sql) {
            const QString out = engine.psql(QString(), s);
            if (out.startsWith(QStringLiteral("ERROR")))
                setupError += s + QStringLiteral(": ") + out + QLatin1Char('\n');
        }
        // Three rows go into Extract: one with a value in each column, one all NULL, and one that
        // gives only big, day and ts and leaves the rest NULL.
        const QString ddl[] = {
            QStringLiteral("CREATE SCHEMA \"Extract\""),
            QStringLiteral("CREATE TABLE \"Extract\".\"Extract\"(b bool, big bigint, small smallint, i integer, "
                           "n numeric(18,2), d double precision, o oid, by bytea, t text, vc varchar(20), c char(3), "
                           "j json, day date, iv interval, tm time, ts timestamp, tz timestamptz, g geography)"),
            QStringLiteral("INSERT INTO \"Extract\".\"Extract\" VALUES (true, -9007199254740993, -5, -2147483648, -12.34, "
                           "-0.5, 7, '\\x4142', '%1', 'vç', 'ab', '{\"k\":1}', '2024-01-31', interval '1 day', "
                           "'08:05:03.0045', '2024-01-31 08:05:03.0045', '2024-01-31 08:05:03+00', 'POINT(1 2)')")
                .arg(QString(700, QLatin1Char('x'))),
            QStringLiteral("INSERT INTO \"Extract\".\"Extract\" VALUES (NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
                           "NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)"),
            QStringLiteral("INSERT INTO \"Extract\".\"Extract\"(big, day, ts) VALUES (4294967296, '0001-01-01', '12345-06-07 00:00:00')"),
            QStringLiteral("CREATE TABLE \"Extract\".\"many\" AS SELECT g AS id, 'row ' || g AS label FROM generate_series(1, 150000) AS s(g)"),
        };
        for (const QString &s : ddl) {
            const QString out = engine.psql(file, s);
            if (out.startsWith(QStringLiteral("ERROR")))
                setupError += s.left(200) + QStringLiteral(": ") + out + QLatin1Char('\n');
        }
    }
    // A fatal failure in SetUp keeps the test body from running, so the tests can take the file as
    // given.
    void SetUp() override { ASSERT_TRUE(setupError.isEmpty()) << setupError.toStdString(); }
    static void TearDownTestSuite()
    {
        delete dir;
        dir = nullptr;
    }
    static QString at() { return QStringLiteral("fileName='%1'").arg(ToXMLStringTool::toXML(file)); }

    static QTemporaryDir *dir;
    static QString file;
    static QString setupError;
};
QTemporaryDir *ReadHyperTest::dir = nullptr;
QString ReadHyperTest::file;
QString ReadHyperTest::setupError;

} // namespace

TEST_F(ReadHyperTest, EveryTypeTagDecodes)
{
    // Sorting by big fixes the places: rows[0] is the full row with -9007199254740993, rows[1] the
    // one with 4294967296, rows[2] the all-NULL row. %SN% and %TN% stand for the schema and the
    // table, which are both Extract here though no attribute sets them.
    const ReadResult r = readHyper(at() + QStringLiteral(" sql='SELECT * FROM \"%SN%\".\"%TN%\" ORDER BY big NULLS LAST'"));
    ASSERT_TRUE(r.ok) << r.errors.join('\n').toStdString();
    // The bool and oid columns come as 75, the five signed number columns between them as 70, and
    // the other eleven as 83.
    EXPECT_EQ(r.metas, (std::vector<int>{75, 70, 70, 70, 70, 70, 75, 83, 83, 83, 83, 83, 83, 83, 83, 83, 83, 83}));
    ASSERT_EQ(r.rows.size(), 3u);
    const QStringList &v = r.rows[0];
    EXPECT_EQ(v[0], QStringLiteral("1"));
    // The stored value is -(2^53 + 1), midway between two doubles; the tie goes to the even one,
    // -2^53.
    EXPECT_EQ(v[1], QStringLiteral("-9007199254740992")); // rounded: beyond 2^53
    EXPECT_EQ(v[2], QStringLiteral("-5"));
    EXPECT_EQ(v[3], QStringLiteral("-2147483648"));
    EXPECT_EQ(v[4], QStringLiteral("-12.34"));
    EXPECT_EQ(v[5], QStringLiteral("-0.5"));
    EXPECT_EQ(v[6], QStringLiteral("7"));
    EXPECT_EQ(v[7], QStringLiteral("AB"));
    EXPECT_EQ(v[8], QString(700, QLatin1Char('x'))); // longer than the first buffer
    EXPECT_EQ(v[9], QStringLiteral("v\u00E7"));
    EXPECT_EQ(v[10], QStringLiteral("ab"));
    EXPECT_EQ(v[11], QStringLiteral("<null>")); // JSON
    EXPECT_EQ(v[12], QStringLiteral("20240131"));
    EXPECT_EQ(v[13], QStringLiteral("<null>")); // interval
    EXPECT_EQ(v[14], QStringLiteral("08:05:03"));
    EXPECT_EQ(v[15], QStringLiteral("20240131 08:05:03"));
    EXPECT_EQ(v[16], QStringLiteral("20240131 08:05:03"));
    // Columns 11 and 13 are left out because JSON and interval read as null for a real value too,
    // so a match would prove nothing.
    for (int c = 0; c < r.rows[2].size(); ++c) {
        if (c != 11 && c != 13) {
            EXPECT_EQ(r.rows[2][c], QStringLiteral("<null>")) << c;
        }
    }
    // 4294967296 is 2^32: cut to 32 bits it would read as 0.
    EXPECT_EQ(r.rows[1][1], QStringLiteral("4294967296"));
    EXPECT_EQ(r.rows[1][12], QStringLiteral("00010101"));
    EXPECT_EQ(r.rows[1][15], QStringLiteral("123450607 00:00:00")); // a five-digit year
    EXPECT_EQ(r.warnings.filter(QStringLiteral("has unsupported type 'JSON'")).size(), 1);
    EXPECT_EQ(r.warnings.filter(QStringLiteral("has unsupported type 'Interval'")).size(), 1);
    EXPECT_EQ(r.warnings.filter(QStringLiteral("beyond 2^53")).size(), 1);
}

TEST_F(ReadHyperTest, MillisecondsLimitAndEmptyResults)
{
    ReadResult r = readHyper(at() + QStringLiteral(" millis='1' sql='SELECT tm, ts FROM \"Extract\".\"Extract\" WHERE b'"));
    ASSERT_TRUE(r.ok) << r.errors.join('\n').toStdString();
    // The stored fraction .0045 is 4.5 milliseconds and shows as .004: the half is dropped, not
    // rounded up. WHERE b keeps only the first inserted row, as b is NULL in the others.
    EXPECT_EQ(r.rows, (std::vector<QStringList>{{QStringLiteral("08:05:03.004"), QStringLiteral("20240131 08:05:03.004")}}));
    r = readHyper(at() + QStringLiteral(" tableName='many' limit='10'"));
    ASSERT_TRUE(r.ok) << r.errors.join('\n').toStdString();
    EXPECT_EQ(r.rows.size(), 10u);
    r = readHyper(at() + QStringLiteral(" sql='SELECT * FROM \"Extract\".\"many\" LIMIT 3' limit='5'"));
    EXPECT_FALSE(r.ok); // the appended LIMIT makes the query wrong
    ASSERT_EQ(r.errors.size(), 1);
    EXPECT_TRUE(r.errors[0].startsWith(QStringLiteral("Tableau Hyper Error (62):"))) << r.errors[0].toStdString();
    // The SQL sits in an XML attribute, so its less-than sign is written as an entity. Ids start
    // at 1, so no row matches, and a result without rows still counts as success.
    r = readHyper(at() + QStringLiteral(" sql='SELECT * FROM \"Extract\".\"many\" WHERE id &lt; 0'"));
    EXPECT_TRUE(r.ok) << r.errors.join('\n').toStdString();
    EXPECT_TRUE(r.rows.empty());
}

// isoDates gives dates, times and timestamps in ISO form with their
// milliseconds, the same cached day texts included, and leaves years
// outside 0 to 9999 as they are.
TEST_F(ReadHyperTest, IsoDatesKeepMilliseconds)
{
    const ReadResult r = readHyper(at() + QStringLiteral(" isoDates='1' sql='SELECT day, tm, ts, tz FROM \"Extract\".\"Extract\" "
                                                         "ORDER BY big NULLS LAST'"));
    ASSERT_TRUE(r.ok) << r.errors.join('\n').toStdString();
    EXPECT_EQ(r.rows, (std::vector<QStringList>{
                          {"2024-01-31", "08:05:03.004", "2024-01-31 08:05:03.004", "2024-01-31 08:05:03.000"},
                          {"0001-01-01", "<null>", "123450607 00:00:00.000", "<null>"},
                          {"<null>", "<null>", "<null>", "<null>"}}));
}

TEST_F(ReadHyperTest, ManyChunksGiveEveryRowOnce)
{
    const ReadResult r = readHyper(at() + QStringLiteral(" tableName='many'"));
    ASSERT_TRUE(r.ok) << r.errors.join('\n').toStdString();
    ASSERT_EQ(r.rows.size(), 150000u);
    // One slot more than there are rows, so that an id from 1 to 150000 is its own index. With
    // 150000 rows, all in range and none seen twice, each id came exactly once, in whatever order.
    std::vector<bool> seen(150001, false);
    for (const QStringList &row : r.rows) {
        const int id = row[0].toInt();
        // Must be fatal, since id is used as an index next. A text that is no number gives 0 and
        // stops here too.
        ASSERT_TRUE(id >= 1 && id <= 150000);
        EXPECT_FALSE(seen[size_t(id)]);
        seen[size_t(id)] = true;
        EXPECT_EQ(row[1], QStringLiteral("row %1").arg(id));
    }
}

TEST_F(ReadHyperTest, MissingFilesTablesAndParameters)
{
    ReadResult r = readHyper(QStringLiteral("fileName='%1'").arg(dir->filePath(QStringLiteral("none.hyper"))));
    EXPECT_FALSE(r.ok);
    ASSERT_EQ(r.errors.size(), 1);
    EXPECT_TRUE(r.errors[0].startsWith(QStringLiteral("Tableau Hyper Error (70):"))) << r.errors[0].toStdString();
    // A missing table gives the same code 62 as the malformed query of the limit test, so the name
    // in the text is checked as well.
    r = readHyper(at() + QStringLiteral(" tableName='nope'"));
    ASSERT_EQ(r.errors.size(), 1);
    EXPECT_TRUE(r.errors[0].startsWith(QStringLiteral("Tableau Hyper Error (62):")));
    EXPECT_TRUE(r.errors[0].contains(QStringLiteral("nope")));
    EXPECT_EQ(readHyper(QStringLiteral("fileName=''")).errors, QStringList{QStringLiteral("No filename?")});
    EXPECT_EQ(readHyper(at() + QStringLiteral(" schemaName=''")).errors, QStringList{QStringLiteral("No schema selected")});
    EXPECT_EQ(readHyper(at() + QStringLiteral(" tableName=''")).errors, QStringList{QStringLiteral("No table selected")});
}

TEST_F(ReadHyperTest, ListingSchemasAndTables)
{
    RecordingUI ui;
    ActionReadHyper a(XMLNode::parseString(QStringLiteral("<ReadHyper %1/>").arg(at()).toUtf8(), "ReadHyper"), nullptr);
    // An argument of 1 lists the schemas, 0 the tables of the schema in params, which is Extract
    // unless it is set.
    EXPECT_TRUE(a.listHyperNames(1).contains(QStringLiteral("Extract")));
    EXPECT_EQ(a.listHyperNames(0), (QStringList{QStringLiteral("Extract"), QStringLiteral("many")}));
    // The action reads the schema name at the call, so changing it between two listings is enough.
    a.params.schemaName = QStringLiteral("NoSuchSchema");
    EXPECT_TRUE(a.listHyperNames(0).isEmpty());
    ASSERT_EQ(ui.texts(1).size(), 1);
    EXPECT_TRUE(ui.texts(1)[0].startsWith(QStringLiteral("Tableau Hyper Error (58):")));
}
