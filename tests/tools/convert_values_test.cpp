// convert chooses the reader's and the writer's parameters so that values
// arrive as they were shown: dates as dates, duals as the part the output
// holds, milliseconds kept.

#include "hyper/hyper_test_env.h"
#include "support/program_run.h"
#include "support/test_support.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

ProgramResult convert(const QString &dir, const QStringList &args)
{
    ProgramOptions o;
    o.workingDirectory = dir;
    o.timeoutMs = 120000;
    return runProgram(distDir() + QStringLiteral("/bin/tessaril-run"), QStringList{QStringLiteral("convert")} + args, o);
}

// Converts through each file of the chain in turn, then to CSV on standard
// output; readerOfLast are --reader settings of the last step.
QByteArray through(const QString &dir, QString in, const QStringList &chain, const QStringList &readerOfLast = {})
{
    for (const QString &out : chain) {
        const ProgramResult r = convert(dir, {in, out});
        EXPECT_EQ(r.exitCode, 0) << in.toStdString() << " -> " << out.toStdString() << ": " << r.err.toStdString();
        in = out;
    }
    QStringList args;
    for (const QString &s : readerOfLast)
        args << QStringLiteral("--reader") << s;
    const ProgramResult r = convert(dir, args + QStringList{in, QStringLiteral("-")});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    return r.out;
}

} // namespace

// Numbers that Qlik shows as dates, times and timestamps, and duals, reach
// CSV as the texts Qlik shows (in ISO form), and Hyper and QVX files as
// dates and timestamps, whichever way they go.
TEST(ConvertValues, DatesAndDualsOfQlikFilesArriveAsShown)
{
    QTemporaryDir dir;
    const QString data = sourceDir() + QStringLiteral("/tests/data/");
    const QByteArray formats = "day,at,time,rate,label,shown\n"
                               "2023-05-01,2023-05-01 14:20:28.000,14:20:28.000,%1,n/a,2023-05-01\n"
                               ",,00:00:00.000,2.5,seven,\n";
    const QByteArray numberFormats = "day,at,time,price,tagged,count\n"
                                     "2023-05-01,2023-05-01 14:20:28.000,14:20:28.000,9.5,2023-05-01,5\n"
                                     "2023-05-02,2023-05-02 06:00:00.000,06:00:00.000,1234.25,2023-05-02,6\n";
    struct Case {
        const char *in;
        QStringList chain;
        QByteArray csv;
    } cases[] = {
        // In CSV a dual is its text; elsewhere a number where its format
        // is a number's.
        {"qvx/field_formats.qvx", {}, QByteArray(formats).replace("%1", "8.00%")},
        {"qvx/field_formats.qvx", {"a.hyper"}, QByteArray(formats).replace("%1", "0.08")},
        // Into QVX duals stay duals (their format does not go along).
        {"qvx/field_formats.qvx", {"b.qvx"}, QByteArray(formats).replace("%1", "8.00%")},
        {"qvx/field_formats.qvx", {"c.qvx", "c.hyper"}, QByteArray(formats).replace("%1", "8.00%")},
        {"qvd/number_formats.qvd", {}, numberFormats},
        {"qvd/number_formats.qvd", {"d.hyper"}, numberFormats},
        {"qvd/number_formats.qvd", {"e.qvx", "e.hyper"}, numberFormats},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.in) + " through " + c.chain.join(QLatin1Char(' ')).toStdString());
        EXPECT_EQ(through(dir.path(), data + QLatin1String(c.in), c.chain), c.csv);
    }
    // Both parts of each dual, a text without a number and a number alone.
    EXPECT_EQ(through(dir.path(), QStringLiteral("b.qvx"), {}, {QStringLiteral("duals=0"), QStringLiteral("isoDates=0")}),
              "day,at,time,rate,label,shown\n"
              "45047,45047.597546296296,0.5975462962962963,0.08 8.00%,n/a,45047\n"
              ",,0,2.5,7 seven,\n");
    EXPECT_EQ(through(dir.path(), data + QStringLiteral("qvx/duals_no_null_byte.qvx"), {QStringLiteral("f.qvx")},
                      {QStringLiteral("duals=0")}),
              "name,amount,day\n"
              "null and int,,42\n"
              "int and null,-7,\n"
              "double and text,0.08 8.00%,45047 2023-05-01\n"
              "double,2.5,none\n"
              "text only,n/a,0.5975462962962963 14:20:28\n");
    // The Hyper tables hold dates and timestamps: read in ReadHyper's own
    // forms, they show as such (a text column would keep its ISO text).
    EXPECT_EQ(through(dir.path(), QStringLiteral("d.hyper"), {}, {QStringLiteral("isoDates=0")}),
              "day,at,time,price,tagged,count\n"
              "20230501,20230501 14:20:28,14:20:28.000,9.5,20230501,5\n"
              "20230502,20230502 06:00:00,06:00:00.000,1234.25,20230502,6\n");
}

// From a Hyper file dates and timestamps come in ISO form with their
// milliseconds.
TEST(ConvertValues, HyperDatesKeepTheirMilliseconds)
{
    QTemporaryDir dir;
    writeFileBytes(dir.filePath(QStringLiteral("in.csv")), "day,at\n2024-02-29,2024-02-29 23:59:59.123\n");
    const ProgramResult r = convert(dir.path(), {QStringLiteral("--writer"), QStringLiteral("Date=day"), QStringLiteral("--writer"),
                                                 QStringLiteral("dateFormat=yyyy-MM-dd"), QStringLiteral("--writer"),
                                                 QStringLiteral("DateTime=at"), QStringLiteral("--writer"),
                                                 QStringLiteral("dateTimeFormat=yyyy-MM-dd hh:mm:ss.zzz"),
                                                 QStringLiteral("in.csv"), QStringLiteral("in.hyper")});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(through(dir.path(), QStringLiteral("in.hyper"), {}), "day,at\n2024-02-29,2024-02-29 23:59:59.123\n");
    // The reader's own forms stay the default of a graph, and a given key wins.
    EXPECT_EQ(through(dir.path(), QStringLiteral("in.hyper"), {}, {QStringLiteral("millis=0")}),
              "day,at\n20240229,20240229 23:59:59\n");
}

// Hyper to Hyper and to QVX: date and timestamp columns stay dates and
// timestamps (the engine's catalogue says which they are), texts texts.
TEST(ConvertValues, HyperDateColumnsStayDateColumns)
{
    QTemporaryDir dir;
    writeFileBytes(dir.filePath(QStringLiteral("in.csv")),
                   "day,at,note\n2024-02-29,2024-02-29 23:59:59.123,2024-03-01\n");
    const ProgramResult r = convert(dir.path(), {QStringLiteral("--writer"), QStringLiteral("Date=day"), QStringLiteral("--writer"),
                                                 QStringLiteral("dateFormat=yyyy-MM-dd"), QStringLiteral("--writer"),
                                                 QStringLiteral("DateTime=at"), QStringLiteral("--writer"),
                                                 QStringLiteral("dateTimeFormat=yyyy-MM-dd hh:mm:ss.zzz"),
                                                 QStringLiteral("in.csv"), QStringLiteral("in.hyper")});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    // In ReadHyper's own forms a date column shows as 20240229, a text
    // column as the text it holds.
    EXPECT_EQ(through(dir.path(), QStringLiteral("in.hyper"), {QStringLiteral("out.hyper")}, {QStringLiteral("isoDates=0"), QStringLiteral("millis=1")}),
              "day,at,note\n20240229,20240229 23:59:59.123,2024-03-01\n");
    EXPECT_EQ(through(dir.path(), QStringLiteral("out.hyper"), {}), "day,at,note\n2024-02-29,2024-02-29 23:59:59.123,2024-03-01\n");
    // In QVX, dates are day numbers since 1899-12-30 with a date format.
    EXPECT_EQ(through(dir.path(), QStringLiteral("in.hyper"), {QStringLiteral("out.qvx")}, {QStringLiteral("isoDates=0")}),
              "day,at,note\n45351,45351.99998984954,2024-03-01\n");
    EXPECT_EQ(through(dir.path(), QStringLiteral("out.qvx"), {}), "day,at,note\n2024-02-29,2024-02-29 23:59:59.123,2024-03-01\n");

    // A table of other names, a column name with quotes.
    writeFileBytes(dir.filePath(QStringLiteral("named.csv")), "\"when \"\"exactly\"\"\",n\n2024-02-29 10:00:00.000,1\n");
    const ProgramResult named = convert(dir.path(), {QStringLiteral("--writer"), QStringLiteral("DateTime=when \"exactly\""),
                                                     QStringLiteral("--writer"), QStringLiteral("dateTimeFormat=yyyy-MM-dd hh:mm:ss.zzz"),
                                                     QStringLiteral("--writer"), QStringLiteral("schema=public"),
                                                     QStringLiteral("--writer"), QStringLiteral("tableName=Sales"),
                                                     QStringLiteral("named.csv"), QStringLiteral("named.hyper")});
    ASSERT_EQ(named.exitCode, 0) << named.err.toStdString();
    const ProgramResult copied = convert(dir.path(), {QStringLiteral("--reader"), QStringLiteral("schemaName=public"),
                                                      QStringLiteral("--reader"), QStringLiteral("tableName=Sales"),
                                                      QStringLiteral("named.hyper"), QStringLiteral("copy.hyper")});
    ASSERT_EQ(copied.exitCode, 0) << copied.err.toStdString();
    EXPECT_EQ(through(dir.path(), QStringLiteral("copy.hyper"), {}, {QStringLiteral("isoDates=0")}),
              "\"when \"\"exactly\"\"\",n\n20240229 10:00:00,1\n");
}

// A table without rows (a CSV file of a header line, a QVD file without
// records) converts to a QVX file of its columns; a graph's writer writes
// none and says why, and which key writes one.
TEST(ConvertValues, AnEmptyTableGetsAFileOfItsColumns)
{
    QTemporaryDir dir;
    writeFileBytes(dir.filePath(QStringLiteral("header.csv")), "id,name\n");
    QFile::copy(sharedDir() + QStringLiteral("/fixtures/qvd/empty.qvd"), dir.filePath(QStringLiteral("empty.qvd")));
    struct Case {
        const char *in;
        QByteArray csv;
    } cases[] = {{"header.csv", "id,name\n"}, {"empty.qvd", "Country,Year,Sales\n"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        QFile::remove(dir.filePath(QStringLiteral("out.qvx")));
        const ProgramResult r = convert(dir.path(), {QLatin1String(c.in), QStringLiteral("out.qvx")});
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
        EXPECT_FALSE(r.err.contains("WARNING")) << r.err.toStdString();
        ASSERT_TRUE(QFile::exists(dir.filePath(QStringLiteral("out.qvx"))));
        EXPECT_EQ(through(dir.path(), QStringLiteral("out.qvx"), {}), c.csv);
    }

    writeFileBytes(dir.filePath(QStringLiteral("graph.xml")),
                   "<graph><readCSV id='1' fileName='header.csv'/><writeQVX id='2' filename='graph.qvx'/>"
                   "<link from='1:0' to='2:0'/></graph>");
    ProgramOptions o;
    o.workingDirectory = dir.path();
    const ProgramResult g = runProgram(distDir() + QStringLiteral("/bin/tessaril-run"), {QStringLiteral("graph.xml")}, o);
    EXPECT_EQ(g.exitCode, 0) << g.err.toStdString();
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("graph.qvx"))));
    EXPECT_TRUE(g.err.contains("its input has no rows, so no file was written (emptyTable='1' writes one with the "
                               "columns and no row)"))
        << g.err.toStdString();
}

// Into Hyper likewise: the table is made with its columns, of the types
// they are given; a graph's WriteHyper writes no file and says why.
TEST(ConvertValues, AnEmptyTableGetsAHyperTableOfItsColumns)
{
    QTemporaryDir dir;
    writeFileBytes(dir.filePath(QStringLiteral("header.csv")), "id,name,day\n");
    QFile::copy(sharedDir() + QStringLiteral("/fixtures/qvd/empty.qvd"), dir.filePath(QStringLiteral("empty.qvd")));
    struct Case {
        const char *in;
        QStringList writer;
        QByteArray csv;
    } cases[] = {{"header.csv", {QStringLiteral("Date=day")}, "id,name,day\n"},
                 {"empty.qvd", {}, "Country,Year,Sales\n"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        QFile::remove(dir.filePath(QStringLiteral("out.hyper")));
        QStringList args;
        for (const QString &w : c.writer)
            args << QStringLiteral("--writer") << w;
        const ProgramResult r = convert(dir.path(), args + QStringList{QLatin1String(c.in), QStringLiteral("out.hyper")});
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
        EXPECT_FALSE(r.err.contains("WARNING")) << r.err.toStdString();
        ASSERT_TRUE(QFile::exists(dir.filePath(QStringLiteral("out.hyper"))));
        EXPECT_EQ(through(dir.path(), QStringLiteral("out.hyper"), {}), c.csv);
    }
    {
        // The last case's file is gone; the first one's types are asked for.
        const ProgramResult r = convert(dir.path(), {QStringLiteral("--writer"), QStringLiteral("Date=day"),
                                                     QStringLiteral("header.csv"), QStringLiteral("types.hyper")});
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
        SecondEngine engine;
        EXPECT_EQ(engine.psql(dir.filePath(QStringLiteral("types.hyper")),
                              QStringLiteral("SELECT string_agg(a.attname || ':' || a.atttypid, ',' ORDER BY a.attnum) "
                                             "FROM pg_catalog.pg_attribute a JOIN pg_catalog.pg_class c ON "
                                             "a.attrelid = c.oid WHERE c.relname = 'Extract' AND a.attnum > 0")),
                  QStringLiteral("id:25,name:25,day:1082"));
    }

    writeFileBytes(dir.filePath(QStringLiteral("graph.xml")),
                   "<graph><readCSV id='1' fileName='header.csv'/><WriteHyper id='2' filename='graph.hyper'/>"
                   "<link from='1:0' to='2:0'/></graph>");
    ProgramOptions o;
    o.workingDirectory = dir.path();
    const ProgramResult g = runProgram(distDir() + QStringLiteral("/bin/tessaril-run"), {QStringLiteral("graph.xml")}, o);
    EXPECT_EQ(g.exitCode, 0) << g.err.toStdString();
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("graph.hyper"))));
    EXPECT_TRUE(g.err.contains("its input has no rows, so no file was written (emptyTable='1' writes its table with "
                               "the columns and no row)"))
        << g.err.toStdString();
}

// A QVX input that is a FIFO is read once, by the reader: the header that
// convert looks at to choose the keys is that of regular files only.
TEST(ConvertValues, AFifoInputIsReadOnlyByTheReader)
{
    QTemporaryDir dir;
    const QString fifo = dir.filePath(QStringLiteral("in.qvx"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QByteArray bytes = readFileBytes(sourceDir() + QStringLiteral("/tests/data/qvx/field_formats.qvx"));
    // The bytes fit into a pipe's buffer: once a reader has opened the FIFO,
    // the feeder writes them all without waiting.
    ASSERT_LT(bytes.size(), 16384);
    std::thread feeder([&] {
        const int fd = ::open(QFile::encodeName(fifo).constData(), O_WRONLY);
        if (fd >= 0) {
            EXPECT_EQ(::write(fd, bytes.constData(), size_t(bytes.size())), ssize_t(bytes.size()));
            ::close(fd);
        }
    });
    ProgramOptions o;
    o.workingDirectory = dir.path();
    o.timeoutMs = 30000;
    const ProgramResult r = runProgram(distDir() + QStringLiteral("/bin/tessaril-run"),
                                       {QStringLiteral("convert"), fifo, QStringLiteral("out.qvx")}, o);
    // A feeder still waiting for a reader (the program never opened the
    // FIFO) is let go: a reader that does not wait opens it.
    const int release = ::open(QFile::encodeName(fifo).constData(), O_RDONLY | O_NONBLOCK);
    feeder.join();
    if (release >= 0)
        ::close(release);
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(through(dir.path(), QStringLiteral("out.qvx"), {}),
              "day,at,time,rate,label,shown\n"
              "2023-05-01,2023-05-01 14:20:28.000,14:20:28.000,0.08,n/a,2023-05-01\n"
              ",,00:00:00.000,2.5,seven,\n");
}
