// readQVD reads a QVD in the runner's own process: every value as qvd2qvx
// and readQVX together give it, the columns and rows asked for.
#include "support/program_run.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Checks readQVD from the outside: each read writes a graph file into a temporary folder, runs
// tessaril-run on it as a separate process and brings back the exit code, the error output and the
// CSV. That CSV is compared with what the convert command writes for the same fixture, or with
// bytes derived from a full read or spelled out in the test; failing runs are judged by exit code
// and message. The helpers use fixed file names in the folder they are given, so runs that share a
// folder must follow one another.
struct GraphRun {
    int code;
    QByteArray err;
    QByteArray csv;
};

// Runs a graph of readQVD (with attrs and children) into writeCSV.
GraphRun readQvd(const QString &folder, const QString &qvd, const QString &attrs = QString(),
            const QString &children = QString())
{
    const QString graph = folder + QStringLiteral("/g.xml");
    const QString out = folder + QStringLiteral("/out.csv");
    // Tests call this again and again with one folder: without the removal, a run that fails
    // before writing would hand back the previous run's CSV.
    QFile::remove(out);
    QFile g(graph);
    EXPECT_TRUE(g.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // attrs and children go in as raw XML, so they must already be well formed. Passing both to
    // one arg() call fills the markers in a single pass, so a '%2' inside the path is left alone.
    const QString reader = children.isEmpty()
                               ? QStringLiteral("<readQVD id='1' fileName='%1' %2/>").arg(qvd, attrs)
                               : QStringLiteral("<readQVD id='1' fileName='%1' %2>%3</readQVD>").arg(qvd, attrs, children);
    g.write(QStringLiteral("<graph>%1<writeCSV id='2' fileName='%2'/><link from='1:0' to='2:0'/></graph>\n")
                .arg(reader, out)
                .toUtf8());
    // Closing flushes the buffered text, which the other process must find on disk.
    g.close();
    ProgramOptions options;
    options.workingDirectory = folder;
    const ProgramResult p = runProgram(distDir() + QStringLiteral("/bin/tessaril-run"), {graph}, options);
    // Only an unfinished process fails here. The exit code goes back to the caller, since some
    // tests want it to be 1.
    EXPECT_TRUE(p.finished) << p.error.toStdString();
    QFile f(out);
    QByteArray csv;
    // A missing output file is no failure at this point: csv just stays empty.
    if (f.open(QIODevice::ReadOnly))
        csv = f.readAll();
    return {p.exitCode, p.err, csv};
}

QByteArray throughTheConverter(const QString &folder, const QString &qvd)
{
    const QString out = folder + QStringLiteral("/conv.csv");
    ProgramOptions options;
    options.workingDirectory = folder;
    // readQVX's own key keeps qvd2qvx in the run.
    const ProgramResult p = runProgram(distDir() + QStringLiteral("/bin/tessaril-run"),
                                       {QStringLiteral("convert"), QStringLiteral("--reader"),
                                        QStringLiteral("bufferSize=1"), qvd, out},
                                       options);
    EXPECT_EQ(p.exitCode, 0) << p.err.toStdString();
    QFile f(out);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    return f.readAll();
}

QString fixture(const char *name)
{
    return sharedDir() + QStringLiteral("/fixtures/qvd/") + QLatin1String(name);
}

} // namespace

TEST(ReadQvd, EveryFixtureReadsAsTheConverterAndReadQvxReadIt)
{
    QTemporaryDir dir;
    for (const char *name : {"AAPL.qvd", "dual_columns.qvd", "empty.qvd", "lego_colors.qvd", "lego_inventories.qvd",
                             "lego_parts.qvd", "lego_sets.qvd", "lego_themes.qvd", "small.qvd", "tab1.qvd", "tab2.qvd",
                             "test_qvd.qvd", "test_qvd_null.qvd"}) {
        SCOPED_TRACE(name);
        const GraphRun r = readQvd(dir.path(), fixture(name));
        // A failed run ends the whole test, so later fixtures are not tried; a differing CSV lets
        // the loop go on.
        ASSERT_EQ(r.code, 0) << r.err.toStdString();
        EXPECT_EQ(r.csv, throughTheConverter(dir.path(), fixture(name)));
        // Two empty outputs would compare equal, so even empty.qvd has to give some bytes.
        EXPECT_FALSE(r.csv.isEmpty());
    }
}

TEST(ReadQvd, ColumnsRowsAndDualsAsAsked)
{
    QTemporaryDir dir;
    struct Case {
        const char *what;
        const char *file;
        QString attrs;
        QString children;
        QByteArray csv;
    } cases[] = {
        {"two columns, in the order given", "lego_themes.qvd", QString(),
         QStringLiteral("<ToRead><s>parent_id</s><s>id</s></ToRead>"), QByteArray()},
        {"a row limit", "lego_themes.qvd", QStringLiteral("limit='3'"), QString(), QByteArray()},
    };
    const QByteArray all = readQvd(dir.path(), fixture("lego_themes.qvd")).csv;
    const QList<QByteArray> lines = all.split('\n');
    // Guards the fixed indexes used below. A final newline adds one empty element to the split.
    ASSERT_GT(lines.size(), 5);
    {
        QByteArray expected;
        for (const QByteArray &line : lines) {
            if (line.isEmpty())
                continue;
            // A quoted name may be cut into pieces, which does no harm: 7,"a, b",1 splits into
            // four cells, and the last and first give 1,7. The header line is swapped the same
            // way.
            const QList<QByteArray> cells = line.split(',');
            // lego_themes names hold commas only inside quotes: id is first, parent_id last.
            expected += cells.last() + ',' + cells.first() + '\n';
        }
        cases[0].csv = expected;
    }
    // The limit counts data rows without the header, so limit 3 means four lines.
    cases[1].csv = lines[0] + '\n' + lines[1] + '\n' + lines[2] + '\n' + lines[3] + '\n';
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const GraphRun r = readQvd(dir.path(), fixture(c.file), c.attrs, c.children);
        ASSERT_EQ(r.code, 0) << r.err.toStdString();
        EXPECT_EQ(r.csv, c.csv);
    }
    // Duals: their texts alone, or with keepDuals their numbers too, as
    // readQVX reads qvd2qvx --keep-duals.
    EXPECT_EQ(readQvd(dir.path(), fixture("dual_columns.qvd")).csv,
              QByteArray("StringColumn,DualIntColumn,DualDoubleColumn\nA,A,A\nB,B,B\n,,\n"));
    EXPECT_EQ(readQvd(dir.path(), fixture("dual_columns.qvd"), QStringLiteral("keepDuals='1'")).csv,
              QByteArray("StringColumn,DualIntColumn,DualDoubleColumn\nA,1 A,1.1 A\nB,2 B,2.2 B\n,,\n"));
}

TEST(ReadQvd, AMissingColumnOrADamagedFileFailsTheRun)
{
    QTemporaryDir dir;
    // Two unknown names beside a real one: both must be reported by the same run, not just the
    // first.
    const GraphRun missing = readQvd(dir.path(), fixture("lego_themes.qvd"), QString(),
                                QStringLiteral("<ToRead><s>id</s><s>nope</s><s>none</s></ToRead>"));
    EXPECT_EQ(missing.code, 1);
    EXPECT_TRUE(missing.err.contains("cannot find column 'nope' to read")) << missing.err.toStdString();
    EXPECT_TRUE(missing.err.contains("cannot find column 'none' to read")) << missing.err.toStdString();
    const GraphRun damaged = readQvd(dir.path(), fixture("damaged.qvd"));
    EXPECT_EQ(damaged.code, 1);
    EXPECT_TRUE(damaged.err.contains("ERROR reading QVD file '")) << damaged.err.toStdString();
    // A negative limit must be refused, not taken as no limit or as zero rows.
    const GraphRun limit = readQvd(dir.path(), fixture("lego_themes.qvd"), QStringLiteral("limit='-1'"));
    EXPECT_EQ(limit.code, 1);
    EXPECT_TRUE(limit.err.contains("the row limit -1 cannot be used")) << limit.err.toStdString();
}
