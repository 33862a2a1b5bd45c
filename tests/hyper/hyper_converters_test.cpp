// WriteHyper's converters, each fed its missing cells and the values at its
// edges, read back through the engine with SQL. One table holds a column
// for every pair of cell kind and column type, so that a run covers them
// all; each row then reports on its own.

#include "hyper/hyper_test_env.h"

#include "hyper/action_write_hyper.h"

#include "tessaril/graph.h"

#include <limits>

namespace {

struct Run {
    bool ok = false;
    QStringList errors;
    QStringList warnings;
};

// The inner text goes in right after the element name, so it carries the attributes, the '>' that
// ends the start tag and then the child elements; a caller without children still has to pass the
// '>'. XML that does not parse only marks the test as failed, and the graph is run anyway.
Run writeHyper(RowSource *source, const QString &inner)
{
    RecordingUI ui;
    Graph g;
    const QByteArray xml = QStringLiteral("<WriteHyper %1</WriteHyper>").arg(inner).toUtf8();
    XMLResults res;
    const XMLNode node = XMLNode::parseString(xml, "WriteHyper", &res);
    EXPECT_FALSE(node.isEmpty()) << xml.constData();
    g.addAction(source, 1);
    g.addAction(new ActionWriteHyper(node, nullptr), 2);
    g.link(1, 0, 2, 0, nullptr);
    Run r;
    r.ok = g.run();
    r.errors = ui.texts(1);
    r.warnings = ui.texts(2);
    return r;
}

// In the tables below meta 75 goes with integer cells, 70 with real cells and 83 with text cells;
// the cells of a row have to follow the order of the columns.
struct Column {
    const char *name;
    int meta;
    const char *sqlType; // empty: the column is made by the writer
};

Value txt(const char *s)
{
    return Value::text(QString::fromUtf8(s));
}

// Writes the rows into the file (update mode into a table made first when
// every column has a type), then gives each row as the engine shows it,
// NULL as "NULL".
std::vector<QString> roundTrip(const QString &file, const std::vector<Column> &columns,
                               const std::vector<std::vector<Value>> &rows, const QString &settings,
                               QStringList *warnings = nullptr)
{
    SecondEngine engine;
    QStringList names, selected, declared;
    std::vector<int> metas;
    for (const Column &c : columns) {
        names << QString::fromUtf8(c.name);
        metas.push_back(c.meta);
        // The mark 'NULL' keeps a missing cell apart from an empty text, which comes back as
        // nothing between two separators.
        selected << QStringLiteral("coalesce(CAST(%1 AS text), 'NULL')").arg(QString::fromUtf8(c.name));
        declared << QStringLiteral("%1 %2").arg(QString::fromUtf8(c.name), QString::fromUtf8(c.sqlType));
    }
    // Only the first column is asked, so a list of columns must give a type to each of them or to
    // none. Without types nothing is created here and the writer makes the file itself.
    const bool update = *columns.front().sqlType != 0;
    if (update) {
        EXPECT_FALSE(engine.psql(QString(), QStringLiteral("CREATE DATABASE \"%1\"").arg(file)).startsWith(QStringLiteral("ERROR")));
        engine.psql(file, QStringLiteral("CREATE SCHEMA \"Extract\""));
        EXPECT_EQ(engine.psql(file, QStringLiteral("CREATE TABLE \"Extract\".\"Extract\"(%1)").arg(declared.join(QStringLiteral(", ")))),
                  QStringLiteral("CREATE TABLE"));
    }
    const Run w = writeHyper(new RowSource(names, metas, rows),
                             QStringLiteral("filename='%1' %2 %3").arg(ToXMLStringTool::toXML(file), update ? QStringLiteral("mode='1'") : QString(), settings));
    EXPECT_TRUE(w.ok) << w.errors.join('\n').toStdString();
    if (warnings)
        *warnings = w.warnings;
    const QString out = engine.psql(file, QStringLiteral("SELECT %1 FROM \"Extract\".\"Extract\" ORDER BY k").arg(selected.join(QStringLiteral(", "))));
    std::vector<QString> lines;
    // One line is one row, which holds as long as no cell contains a line break. A failed query
    // comes back as text starting with ERROR and lands in the lines like a row.
    for (const QString &l : out.split(QLatin1Char('\n')))
        lines.push_back(l);
    return lines;
}

void expectRows(const std::vector<QString> &got, const std::vector<const char *> &expected)
{
    // The sizes must agree before the loop, which indexes got by the length of expected. On a
    // mismatch the first line is printed, and after a failed query that is where the engine's
    // error begins.
    ASSERT_EQ(got.size(), expected.size()) << (got.empty() ? "" : got.front().toStdString());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(i + 1));
        EXPECT_EQ(got[i], QString::fromUtf8(expected[i]));
    }
}

class HyperConverters : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(QFileInfo(hyperdPath()).isExecutable()) << "the Hyper engine is not installed at " << hyperdPath().toStdString();
        ASSERT_TRUE(dir.isValid());
    }
    QTemporaryDir dir;
};

const double inf = std::numeric_limits<double>::infinity();
const double qnan = std::numeric_limits<double>::quiet_NaN();

} // namespace

TEST_F(HyperConverters, NumbersAndTextsIntoEveryColumnType)
{
    // The first letter of a name is the target (d double, b bigint, i integer, s smallint, t
    // text), the second the kind of cell (i integer, f real, t text): bf is a real cell going into
    // a bigint column.
    const std::vector<Column> columns = {
        {"k", 75, "bigint"},
        {"di", 75, "double precision"}, {"df", 70, "double precision"}, {"dt", 83, "double precision"},
        {"bi", 75, "bigint"},           {"bf", 70, "bigint"},           {"bt", 83, "bigint"},
        {"ii", 75, "integer"},          {"sf", 70, "smallint"},         {"st", 83, "smallint"},
        {"ti", 75, "text"},             {"tf", 70, "text"},             {"tt", 83, "text"},
    };
    const Value mi = Value::missing(Value::MissingInt), mf = Value::missing(Value::MissingFloat),
                mt = Value::missing(Value::MissingText);
    auto I = [](quint32 v) { return Value::integer(v); };
    auto R = [](double v) { return Value::real(v); };
    const std::vector<std::vector<Value>> rows = {
        {I(1), I(0), R(0), txt(""), I(0), R(0), txt("0"), I(0), R(0), txt("0"), I(0), R(0), txt("")},
        {I(2), mi, mf, mt, mi, mf, mt, mi, mf, mt, mi, mf, mt},
        // Only all bits set is a missing integer, except into an integer column.
        {I(3), I(0xFFFFFFFEu), R(-0.0), txt("-1.5"), I(0xFFFFFFFEu), R(-0.5), txt("-0.9"), I(0xFFFFFFFEu), R(-32768.9),
         txt("-32769"), I(0xFFFFFFFEu), R(inf), txt("h\u00E9 \U0001F600")},
        {I(4), I(4294967293u), R(1e308), txt("1e3"), I(2147483647u), R(-9.2e18), txt("-42.9"), I(2147483647u), R(32767),
         txt("32768"), I(4294967293u), R(-inf), txt("x")},
        {I(5), I(1), R(0.1), txt("abc"), I(2147483648u), R(-9223372036854775808.0), txt("z"), I(2147483648u), R(qnan), txt("7"), I(1),
         R(qnan), txt("-")},
        {I(6), I(7), R(-2.5e-308), txt(" 12"), I(4294967293u), R(9223372036854775808.0), txt("9223372036854775807"), I(7), R(-32769), txt(""),
         I(7), R(0.1), txt("0")},
    };
    QStringList warnings;
    const auto got = roundTrip(dir.filePath(QStringLiteral("n.hyper")), columns, rows, QStringLiteral(">"), &warnings);
    // An empty text is not a number, and says so.
    EXPECT_TRUE(warnings.contains(
        QStringLiteral("WARNING Write Hyper: Column 'dt': the text '' on row 1 is not a number; it is written as NULL")))
        << warnings.join('\n').toStdString();
    // Reals and number texts are cut toward zero for whole-number columns: -0.9 gives 0, -42.9
    // gives -42, and -32768.9 still fits a smallint as -32768. What falls outside the range
    // becomes NULL, as 32768 does for a smallint and 2^63 for a bigint. The text
    // 9223372036854775807 is NULL as well; the double nearest to it is that same 2^63. Infinity
    // and NaN reach a text column as words.
    expectRows(got, {
        "1|0|0|NULL|0|0|0|0|0|0|0|0|",
        "2|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL",
        "3|4294967294|0|-1.5|NULL|0|0|NULL|-32768|NULL|4294967294|inf|h\u00E9 \U0001F600",
        "4|4294967293|1e+308|1000|2147483647|-9200000000000000000|-42|2147483647|32767|NULL|4294967293|-inf|x",
        "5|1|0.1|NULL|2147483648|-9223372036854775808|NULL|NULL|NULL|7|1|nan|-",
        "6|7|-2.5e-308|12|4294967293|NULL|NULL|7|NULL|NULL|7|0.1|0",
    });
}

TEST_F(HyperConverters, NewColumnsTakeTheirTypeFromTheCells)
{
    const std::vector<Column> columns = {{"k", 75, ""}, {"i", 75, ""}, {"f", 70, ""}, {"t", 83, ""}};
    const std::vector<std::vector<Value>> rows = {
        {Value::integer(1), Value::integer(0xFFFFFFFEu), Value::real(-0.1), txt("a")},
        {Value::integer(2), Value::missing(Value::MissingInt), Value::missing(Value::MissingFloat), Value::missing(Value::MissingText)},
        {Value::integer(3), Value::integer(4294967293u), Value::real(qnan), txt("")},
    };
    // The writer makes the table here, and 0xFFFFFFFE is NULL in it while 4294967293, one less, is
    // kept. NaN survives as a number, which the engine spells NaN, and an empty text stays empty
    // instead of turning into NULL.
    const auto got = roundTrip(dir.filePath(QStringLiteral("c.hyper")), columns, rows, QStringLiteral(">"));
    expectRows(got, {"1|NULL|-0.1|a", "2|NULL|NULL|NULL", "3|4294967293|NaN|"});
}

TEST_F(HyperConverters, EveryDatePathIntoDateAndTimestampColumns)
{
    // A leading e marks the columns filled from an elapsed count; after it, d or t is the target,
    // a date or a timestamp, and the last letter is the kind of cell.
    const std::vector<Column> columns = {
        {"k", 75, "bigint"},
        {"dt", 83, "date"},       {"di", 75, "date"},       {"df", 70, "date"},
        {"tt", 83, "timestamp"},  {"ti", 75, "timestamp"},  {"tf", 70, "timestamp"},
        {"edt", 83, "date"},      {"edi", 75, "date"},      {"edf", 70, "date"},
        {"ett", 83, "timestamp"}, {"eti", 75, "timestamp"}, {"etf", 70, "timestamp"},
    };
    const Value mi = Value::missing(Value::MissingInt), mf = Value::missing(Value::MissingFloat),
                mt = Value::missing(Value::MissingText);
    auto I = [](quint32 v) { return Value::integer(v); };
    auto R = [](double v) { return Value::real(v); };
    const std::vector<std::vector<Value>> rows = {
        {I(1), txt("20240131"), I(20240131), R(20240131), txt("2024013112"), I(2024013112), R(2024013112), txt("30.9"), I(30),
         R(30.9), txt("90"), I(90), R(90.5)},
        {I(2), mt, mi, mf, mt, mi, mf, mt, mi, mf, mt, mi, mf},
        // Before 1900, and toward zero where a number is cut to a day.
        {I(3), txt("18991229"), I(18991229), R(18991229.9), txt("1899122918"), I(1899122918), R(1899122918), txt("-0.5"),
         I(0), R(-0.5), txt("-90"), I(0), R(-0.5)},
        // Local times that do not exist in Europe/Paris and America/New_York.
        {I(4), txt("20240331"), I(20241027), R(20240310), txt("2024033102"), I(2024031002), R(2024102702), txt("-1"),
         I(366), R(-366), txt("1e3"), I(1440), R(-1440)},
        {I(5), txt("20240230"), I(0xFFFFFFFEu), R(qnan), txt("2024023012"), I(7), R(inf), txt("x"), I(1), R(inf), txt(""),
         I(1), R(qnan)},
        // Only all bits set is a missing integer: 0xFFFFFFFE minutes is a time.
        {I(6), mt, mi, mf, mt, mi, mf, mt, mi, mf, mt, I(0xFFFFFFFEu), mf},
    };
    // The two formats read dates from digits, in numeric cells too, and the elapsed counts are
    // added to 2024-01-01. In the rows expected below, 30 under elapsedTimeUnit 3 gives
    // 2024-01-31, so it counts days, and 90 under elapsedDateTimeUnit 1 gives 01:30, so it counts
    // minutes. The string closes the start tag itself and then lists which columns get which
    // conversion.
    const QString settings = QStringLiteral(
        "dateFormat='yyyyMMdd' dateTimeFormat='yyyyMMddhh' refDate='20240101 00:00:00' elapsedTimeUnit='3' "
        "refDateTime='20240101 00:00:00' elapsedDateTimeUnit='1'>"
        "<Date><s>dt</s><s>di</s><s>df</s></Date><DateTime><s>tt</s><s>ti</s><s>tf</s></DateTime>"
        "<DateET><s>edt</s><s>edi</s><s>edf</s></DateET><DateTimeET><s>ett</s><s>eti</s><s>etf</s></DateTimeET>");
    const auto got = roundTrip(dir.filePath(QStringLiteral("d.hyper")), columns, rows, settings);
    // An elapsed fraction shifts the moment before it is cut to a day: half a day before
    // 2024-01-01 is 2023-12-31, and 30.9 days after it is 2024-01-31. A count of 366 reaches
    // 2025-01-01 because 2024 is a leap year, while -366 reaches 2022-12-31. February 30 and a
    // cell that does not fit the format give NULL. In the last row 4294967294 minutes are 2982616
    // days and 254 minutes, hence 04:14.
    expectRows(got, {
        "1|2024-01-31|2024-01-31|2024-01-31|2024-01-31 12:00:00|2024-01-31 12:00:00|2024-01-31 12:00:00|2024-01-31|2024-01-31|"
        "2024-01-31|2024-01-01 01:30:00|2024-01-01 01:30:00|2024-01-01 01:30:30",
        "2|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL",
        "3|1899-12-29|1899-12-29|1899-12-29|1899-12-29 18:00:00|1899-12-29 18:00:00|1899-12-29 18:00:00|2023-12-31|2024-01-01|"
        "2023-12-31|2023-12-31 22:30:00|2024-01-01 00:00:00|2023-12-31 23:59:30",
        "4|2024-03-31|2024-10-27|2024-03-10|2024-03-31 02:00:00|2024-03-10 02:00:00|2024-10-27 02:00:00|2023-12-31|2025-01-01|"
        "2022-12-31|2024-01-01 16:40:00|2024-01-02 00:00:00|2023-12-31 00:00:00",
        "5|NULL|NULL|NULL|NULL|NULL|NULL|NULL|2024-01-02|NULL|NULL|2024-01-01 00:01:00|NULL",
        "6|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|10190-02-15 04:14:00|NULL",
    });
}
