/*
 * Runs the built tessaril-run as a child process and checks what its caller can see: the exit
 * code, standard output, the log on standard error and the files left behind. Most runs go through
 * runner(), in a temporary folder that the test has filled; tests that need signals, an
 * environment or a terminal start the program in their own way. One test instead loads the actions
 * into the test process and holds them against the runner's list of keys. Others walk the
 * distribution folder and run the commands that the help and the README show.
 */
#include "support/test_support.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// What is left of a run once it has ended; out and err are kept apart because a conversion to "-"
// writes its data to out while the log goes to err.
struct RunResult {
    int code;
    QByteArray out;
    QByteArray err;
};

// Runs the program with the given arguments in cwd and returns when it has ended or after a
// minute. A timeout is recorded as a failure but does not stop the calling test.
RunResult runner(const QStringList &args, const QString &cwd)
{
    QProcess p;
    p.setWorkingDirectory(cwd);
    p.start(distDir() + QStringLiteral("/bin/tessaril-run"), args);
    // Standard input is closed at once, so a run that reads it meets its end and does not wait for
    // the timeout.
    p.closeWriteChannel();
    EXPECT_TRUE(p.waitForFinished(60000));
    // QProcess collects both streams while it waits, so a long output does not block the child on
    // a full pipe, and both can be read afterwards.
    return {p.exitCode(), p.readAllStandardOutput(), p.readAllStandardError()};
}

} // namespace

// One fixture is converted to CSV as it is and in its gzipped form, and both results must be byte
// for byte the same.
TEST(Runner, ConvertsBetweenFormatsChosenBySuffix)
{
    QTemporaryDir dir;
    const QString fixture = sharedDir() + QStringLiteral("/fixtures/qvx/CurrencyExchangeRate.qvx");
    // The shell is needed for the redirection, since QProcess passes '>' on as a plain argument.
    QProcess::execute(QStringLiteral("/bin/sh"),
                      {QStringLiteral("-c"), QStringLiteral("gzip -c '%1' > '%2/c.qvx.gz'").arg(fixture, dir.path())});
    const RunResult plain = runner({QStringLiteral("convert"), fixture, QStringLiteral("-")}, dir.path());
    ASSERT_EQ(plain.code, 0) << plain.err.toStdString();
    EXPECT_TRUE(plain.out.startsWith("LocalCurrency,Exchange Rate\nAUD,1.0908\n")) << plain.out.toStdString();
    // "-" sends the table to standard output. The count is looked for in the log, which must not
    // mix with the data.
    EXPECT_TRUE(plain.err.contains("INFO: readQVX #1: 5 rows read, 5 rows out")) << plain.err.toStdString();
    const RunResult gz =
        runner({QStringLiteral("convert"), QStringLiteral("c.qvx.gz"), QStringLiteral("out.csv")}, dir.path());
    ASSERT_EQ(gz.code, 0) << gz.err.toStdString();
    // This compares two ways in and two ways out at once: plain input to standard output against
    // gzipped input to a named file.
    EXPECT_EQ(readFileBytes(dir.filePath(QStringLiteral("out.csv"))), plain.out);
}

// Code 2 means that the arguments were refused, a graph file that cannot be opened included; code
// 1 means that a run was begun and failed; the help gives 0.
TEST(Runner, ExitCodesTellBadArgumentsFromFailedRuns)
{
    QTemporaryDir dir;
    struct Case {
        QStringList args;
        int code;
        const char *says;
    } cases[] = {
        {{}, 2, "no graph file given"},
        {{QStringLiteral("convert"), QStringLiteral("a.csv")}, 2, "convert needs IN and OUT"},
        {{QStringLiteral("convert"), QStringLiteral("a.txt"), QStringLiteral("-")}, 2, "no reader for 'a.txt'"},
        {{QStringLiteral("convert"), QStringLiteral("--writer"), QStringLiteral("oops"), QStringLiteral("a.csv"),
          QStringLiteral("-")},
         2,
         "--writer needs KEY=VALUE"},
        {{QStringLiteral("missing.xml")}, 2, "cannot open graph file"},
        {{QStringLiteral("convert"), QStringLiteral("missing.qvx"), QStringLiteral("-")}, 1, "ERROR: Cannot open file"},
        {{QStringLiteral("--help")}, 0, ""},
        // Messages that start with their level word are not prefixed twice.
        {{QStringLiteral("convert"), QStringLiteral("in.csv"), QStringLiteral("no/such/folder/out.qvx")},
         1,
         "ERROR: cannot open QVX file"},
    };
    // Only in.csv is created. a.csv and a.txt do not exist, so their cases must be refused on the
    // arguments alone, before a file is opened.
    writeFileBytes(dir.filePath(QStringLiteral("in.csv")), "a\n1\n");
    for (const Case &c : cases) {
        const RunResult r = runner(c.args, dir.path());
        EXPECT_EQ(r.code, c.code) << c.args.join(' ').toStdString() << "\n" << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(c.says)) << c.args.join(' ').toStdString() << "\n" << r.err.toStdString();
        EXPECT_FALSE(r.err.contains("ERROR: ERROR")) << r.err.toStdString();
    }
}

// Three counts can differ for a writer: rows that came in, rows it wrote and rows it passed on.
// Each case checks them in the log and then reads the file back to see that the written count is
// true.
TEST(Runner, TheSummaryCountsRowsReadWrittenAndHandedOn)
{
    QTemporaryDir dir;
    writeFileBytes(dir.filePath(QStringLiteral("in.csv")), "Region,n\nNorth,1\nSouth,2\nNorth,3\nEast,4\n");
    // For testValue=South the rows are North, South, North, East: one matches, and rows go out
    // from the second on, which makes 3. For North the first row matches already, so 4 go out
    // while 2 are written.
    struct Case {
        const char *name;
        QStringList writer;
        QByteArray writerLine; // the writer's summary
        QByteArray back;       // the file read back
    } cases[] = {
        {"every row",
         {},
         "writeQVX #2: 4 rows in, 4 rows written, 4 rows out",
         "Region,n\nNorth,1\nSouth,2\nNorth,3\nEast,4\n"},
        // The rows before the first written one are not handed on.
        {"a row test",
         {QStringLiteral("writeAllRows=0"), QStringLiteral("testCol=Region"), QStringLiteral("testValue=South")},
         "writeQVX #2: 4 rows in, 1 row written, 3 rows out",
         "Region,n\nSouth,2\n"},
        {"a row test for two",
         {QStringLiteral("writeAllRows=0"), QStringLiteral("testCol=Region"), QStringLiteral("testValue=North")},
         "writeQVX #2: 4 rows in, 2 rows written, 4 rows out",
         "Region,n\nNorth,1\nNorth,3\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QStringList args{QStringLiteral("convert")};
        for (const QString &w : c.writer)
            args << QStringLiteral("--writer") << w;
        args << QStringLiteral("in.csv") << QStringLiteral("out.qvx");
        const RunResult r = runner(args, dir.path());
        ASSERT_EQ(r.code, 0) << r.err.toStdString();
        EXPECT_TRUE(r.err.contains("INFO: readCSV #1: 4 rows read, 4 rows out\n")) << r.err.toStdString();
        EXPECT_TRUE(r.err.contains("INFO: " + c.writerLine + "\n")) << r.err.toStdString();
        // Reading the output back with a second run makes the file itself the witness for the
        // count that the first run logged.
        const RunResult back =
            runner({QStringLiteral("convert"), QStringLiteral("out.qvx"), QStringLiteral("-")}, dir.path());
        ASSERT_EQ(back.code, 0) << back.err.toStdString();
        EXPECT_EQ(back.out, c.back);
        // The header is a line too, so it is taken off: "Region,n\nSouth,2\n" has two newlines and
        // one row.
        const qint64 written = c.back.count('\n') - 1;
        // The log says "1 row" but "0 rows" and "2 rows", so the expected text has to follow the
        // number.
        const QByteArray rows = QByteArray::number(written) + (written == 1 ? " row" : " rows");
        EXPECT_TRUE(back.err.contains("INFO: readQVX #1: " + rows + " read, " + rows + " out\n"))
            << back.err.toStdString();
        // The reading run has no row test, so its rows in, written and out are all the same
        // number.
        EXPECT_TRUE(back.err.contains("INFO: writeCSV #2: " + rows + " in, " + rows + " written, " + rows + " out\n"))
            << back.err.toStdString();
    }
}

// A split writeQVX writes no record for a row without a split value, and
// none at all with emptyFile or in a split mode it does not know.
TEST(Runner, TheSummaryCountsOnlyTheRowsASplitWriteQvxWrote)
{
    QTemporaryDir dir;
    // Of the five rows the second and the fourth have no city, which leaves three that a split on
    // city can write.
    writeFileBytes(dir.filePath(QStringLiteral("in.csv")), "city,n\nParis,1\n,2\nRome,3\n,4\nParis,5\n");
    // The case with a row test picks the row ',2'. It matches but has no city, so 0 rows are
    // written; the 3 rows out are as many as follow it. With emptyFile=1 the rows are handed on
    // although none is written.
    struct Case {
        const char *name;
        QStringList writer;
        QByteArray writerLine;
    } cases[] = {
        {"split on a column",
         {QStringLiteral("split=1"), QStringLiteral("splitVar=city")},
         "writeQVX #2: 5 rows in, 3 rows written, 5 rows out"},
        {"split with a row test",
         {QStringLiteral("split=1"), QStringLiteral("splitVar=city"), QStringLiteral("writeAllRows=0"),
          QStringLiteral("testCol=n"), QStringLiteral("testValue=2")},
         "writeQVX #2: 5 rows in, 0 rows written, 3 rows out"},
        {"split into empty files",
         {QStringLiteral("split=1"), QStringLiteral("splitVar=city"), QStringLiteral("emptyFile=1")},
         "writeQVX #2: 5 rows in, 0 rows written, 5 rows out"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QStringList args{QStringLiteral("convert")};
        for (const QString &w : c.writer)
            args << QStringLiteral("--writer") << w;
        args << QStringLiteral("in.csv") << QStringLiteral("out.qvx");
        const RunResult r = runner(args, dir.path());
        ASSERT_EQ(r.code, 0) << r.err.toStdString();
        EXPECT_TRUE(r.err.contains("INFO: " + c.writerLine + "\n")) << r.err.toStdString();
    }
    // A split mode that it does not know writes nothing; convert refuses
    // the value, a graph file keeps it with a warning.
    writeFileBytes(dir.filePath(QStringLiteral("g.xml")),
                   "<graph><readCSV id='1' version='1.00' fileName='in.csv'/>"
                   "<writeQVX id='2' version='1.00' filename='out.qvx' split='2'/><link from='1:0' to='2:0'/></graph>");
    // The run with split='2' ends with code 0, so the 0 in the summary line is what shows that
    // nothing was written.
    const RunResult r = runner({QStringLiteral("g.xml")}, dir.path());
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("INFO: writeQVX #2: 5 rows in, 0 rows written, 5 rows out\n")) << r.err.toStdString();
}

// A value that a writer could not read as its column's type is counted in
// the writer's summary line; the count stands there only when there is one.
TEST(Runner, TheSummaryCountsTheValuesAWriterWroteAsMissing)
{
    QTemporaryDir dir;
    // The third row has an empty date. Without a format the count must therefore be 2 and not 3:
    // an empty cell is missing to begin with and did not fail to be read.
    writeFileBytes(dir.filePath(QStringLiteral("in.csv")), "OrderDate,n\n2024-01-05,1\n2024-02-29,2\n,3\n");
    // Here one value is a date and one is not, so the warning is about the single value and not
    // about the whole column.
    writeFileBytes(dir.filePath(QStringLiteral("some.csv")), "OrderDate,n\n2024-01-05,1\nsoon,2\n");
    const QString iso = QStringLiteral("dateFormat=yyyy-MM-dd");
    // The same two inputs go to the Hyper, QVX and QVD writers. The summary has one form for the
    // three, while each warning is in the words of its own writer.
    struct Case {
        const char *name;
        QString in;
        QStringList writer;
        QString out;
        QByteArray summary;
        QByteArray warning; // empty: no warning about the column
    } cases[] = {
        {"Hyper, no format", QStringLiteral("in.csv"), {}, QStringLiteral("o.hyper"),
         "WriteHyper #2: 3 rows in, 3 rows written, 2 values written as missing, 3 rows out",
         "WARNING: Write Hyper: none of the 2 values of column 'OrderDate' could be read as a date with the format '' "
         "(set by dateFormat) (the first was '2024-01-05'): all were written as NULL"},
        {"Hyper, a format for the dates", QStringLiteral("in.csv"), {iso}, QStringLiteral("o.hyper"),
         "WriteHyper #2: 3 rows in, 3 rows written, 3 rows out", ""},
        {"Hyper, one value that is no date", QStringLiteral("some.csv"), {iso}, QStringLiteral("o.hyper"),
         "WriteHyper #2: 2 rows in, 2 rows written, 1 value written as missing, 2 rows out",
         "WARNING: Write Hyper: Column 'OrderDate': 1 value could not be read as a date or time and was written as "
         "NULL"},
        {"QVX, no format", QStringLiteral("in.csv"), {}, QStringLiteral("o.qvx"),
         "writeQVX #2: 3 rows in, 3 rows written, 2 values written as missing, 3 rows out",
         // The empty cell is no value that failed to read.
         "WARNING writing to QVX file: none of the 2 values of column 'OrderDate' could be read as a date with the "
         "format '' (set by dateFormat): all were written as missing"},
        {"QVX, a format for the dates", QStringLiteral("in.csv"), {iso}, QStringLiteral("o.qvx"),
         "writeQVX #2: 3 rows in, 3 rows written, 3 rows out", ""},
        {"QVD, no format", QStringLiteral("in.csv"), {}, QStringLiteral("o.qvd"),
         "writeQVD #2: 3 rows in, 3 rows written, 2 values written as missing, 3 rows out",
         "WARNING writing to QVD file: 2 values of column 'OrderDate'"},
        {"QVD, a format for the dates", QStringLiteral("in.csv"), {iso}, QStringLiteral("o.qvd"),
         "writeQVD #2: 3 rows in, 3 rows written, 3 rows out", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Date=OrderDate is given in each case: it makes the column a date for the writer, and
        // without it there would be no value to fail.
        QStringList args{QStringLiteral("convert"), QStringLiteral("--writer"), QStringLiteral("Date=OrderDate")};
        for (const QString &w : c.writer)
            args << QStringLiteral("--writer") << w;
        args << c.in << c.out;
        const RunResult r = runner(args, dir.path());
        ASSERT_EQ(r.code, 0) << r.err.toStdString();
        EXPECT_TRUE(r.err.contains("INFO: " + c.summary + "\n")) << r.err.toStdString();
        // When no warning is expected, the quoted column name must not occur in the log at all.
        // Otherwise the warning must come exactly once and not once for each value.
        if (c.warning.isEmpty())
            EXPECT_FALSE(r.err.contains("'OrderDate'")) << r.err.toStdString();
        else
            EXPECT_EQ(r.err.count(c.warning), 1) << r.err.toStdString();
    }
}

// The graph gives OUT a value of its own, default.csv. The output must appear as chosen.csv, so
// the value from --set has to win over it before the file name is resolved.
TEST(Runner, GraphVariablesComeFromTheCommandLine)
{
    QTemporaryDir dir;
    writeFileBytes(dir.filePath(QStringLiteral("in.csv")), "a,b\n1,x\n");
    writeFileBytes(dir.filePath(QStringLiteral("g.xml")),
                   "<graph><variable name='OUT' value='default.csv'/><readCSV id='1' version='1.00' fileName='in.csv'/>"
                   "<writeCSV id='2' version='1.00' fileName='%OUT%'/><link from='1:0' to='2:0'/></graph>");
    const RunResult r =
        runner({QStringLiteral("g.xml"), QStringLiteral("--set"), QStringLiteral("OUT=chosen.csv")}, dir.path());
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_EQ(readFileBytes(dir.filePath(QStringLiteral("chosen.csv"))), QByteArray("a,b\n1,x\n"));
}

#include <QElapsedTimer>

#include <csignal>

// A script that only sleeps stands in for the converter of a QVX read. The run is stopped by each
// of two signals while it waits for the script, and both processes must be gone afterwards.
TEST(Runner, AnInterruptedRunStopsAsAFailureAndEndsTheConverter)
{
    for (int sig : {SIGINT, SIGTERM}) {
        QTemporaryDir dir;
        // The script notes its process id and then replaces itself by sleep through exec. The id
        // in the file is thus that of the sleeping process, and no child of a shell can outlive
        // the stop.
        const QString slow = dir.filePath(QStringLiteral("slow.sh"));
        // The pid file is renamed into place whole, so that it is never read
        // half written.
        writeFileBytes(slow, QStringLiteral("#!/bin/sh\necho $$ > '%1/pid.part' && mv '%1/pid.part' '%1/pid'\nexec sleep 60\n")
                                 .arg(dir.path())
                                 .toUtf8());
        // writeFileBytes only has to write the content; the owner's right to execute is set here,
        // before the runner tries to start the script.
        QFile::setPermissions(slow, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QProcess p;
        p.setWorkingDirectory(dir.path());
        // t.qvx is not created by the test, so the run cannot get past its converter and is still
        // waiting when the signal comes.
        p.start(distDir() + QStringLiteral("/bin/tessaril-run"),
                {QStringLiteral("convert"), QStringLiteral("--reader"), QStringLiteral("convertorPath=") + slow,
                 QStringLiteral("--reader"), QStringLiteral("convertorOptions=2"), QStringLiteral("t.qvx"),
                 QStringLiteral("out.csv")});
        ASSERT_TRUE(p.waitForStarted());
        // The pid file is the sign that the converter is running. A signal sent earlier could
        // reach a runner that has nothing to end yet.
        ASSERT_TRUE(waitUntil([&] { return QFile::exists(dir.filePath(QStringLiteral("pid"))); }));
        const pid_t converter = pid_t(readFileBytes(dir.filePath(QStringLiteral("pid"))).trimmed().toInt());
        // toInt gives 0 for text that is no number, and kill with 0 addresses the test's own
        // process group, so such a value must not reach the check below.
        ASSERT_GT(converter, 0);
        ::kill(pid_t(p.processId()), sig);
        // The converter sleeps for a minute: ending well before that shows the
        // stop reached it, without a bound that a loaded machine could miss.
        ASSERT_TRUE(p.waitForFinished(20000));
        // NormalExit means that the runner caught the signal and left through its own exit, rather
        // than being killed by it.
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        // That is 130 for SIGINT and 143 for SIGTERM, so a caller can tell which signal ended the
        // run.
        EXPECT_EQ(p.exitCode(), 128 + sig);
        // Signal 0 sends nothing and only asks whether the process exists. An ended child that
        // nobody has waited for still exists in this sense, so the converter must have been reaped
        // as well.
        EXPECT_NE(::kill(converter, 0), 0); // the converter is gone
        const QByteArray err = p.readAllStandardError();
        // The summary of the reader is logged for an interrupted run too. The error is worded as
        // an interrupt, and the general message of a failed run must not be added to it.
        EXPECT_TRUE(err.contains("INFO: readQVX #1")) << err.toStdString();
        EXPECT_TRUE(err.contains("ERROR: interrupted after")) << err.toStdString();
        EXPECT_FALSE(err.contains("the run failed")) << err.toStdString();
    }
}

// An action can be blocked where a stop request does not reach it (writeCSV
// opening a FIFO that nothing reads); an interrupt, or at the latest a second
// one, still ends the run.
TEST(Runner, AnInterruptEndsARunBlockedInAnAction)
{
    // Nothing opens the FIFO for reading in this test, so the writer's open does not return. The
    // test waits until that is so, sends one signal, and sends a second one only if the first did
    // not end the run.
    QTemporaryDir dir;
    writeFileBytes(dir.filePath(QStringLiteral("in.csv")), "a,b\n1,2\n");
    const QByteArray fifo = dir.filePath(QStringLiteral("out.csv")).toLocal8Bit();
    // It has to be there before the start, so that the runner finds a FIFO under the name of its
    // output file.
    ASSERT_EQ(::mkfifo(fifo.constData(), 0600), 0);
    QProcess p;
    p.setWorkingDirectory(dir.path());
    p.start(distDir() + QStringLiteral("/bin/tessaril-run"),
            {QStringLiteral("convert"), QStringLiteral("in.csv"), QStringLiteral("out.csv")});
    ASSERT_TRUE(p.waitForStarted());
    // Signal only once the runner waits in the FIFO's open, where a stop
    // request cannot reach it; the writer may wait there on a thread of its
    // own.
    const QString tasks = QStringLiteral("/proc/%1/task").arg(p.processId());
    // wchan names the kernel function a thread sleeps in; wait_for_partner is the one where the
    // open of a FIFO waits for its other end. The file has no newline at its end, so the whole
    // content can be compared.
    const auto waitsForPartner = [&tasks] {
        for (const QString &t : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
            if (readFileBytes(tasks + QLatin1Char('/') + t + QStringLiteral("/wchan")) == "wait_for_partner")
                return true;
        return false;
    };
    // If no thread is seen waiting within the limit the test stops here, because a signal sent at
    // another moment would check something else.
    ASSERT_TRUE(waitUntil(waitsForPartner, 10000));
    ::kill(pid_t(p.processId()), SIGTERM);
    bool ended = p.waitForFinished(3000);
    // Only a run that has not ended within 3 seconds gets the second signal, followed by a longer
    // wait.
    if (!ended) {
        ::kill(pid_t(p.processId()), SIGTERM);
        ended = p.waitForFinished(10000);
    }
    // A run that outlives both signals is killed before the assertion, so that a failing test does
    // not leave it blocked.
    if (!ended)
        p.kill();
    ASSERT_TRUE(ended);
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    // The code is 143 whether one signal or two were needed, and the check above for a normal exit
    // rules out a plain kill.
    EXPECT_EQ(p.exitCode(), 128 + SIGTERM);
}

#include "support/program_run.h"

namespace {

// The runner's standard streams as a terminal shows them.
QByteArray runOnTerminal(const QStringList &args, const QString &cwd, int *code)
{
    // The call with :: goes to the global function, which takes the program first; tests call this
    // shorter form without it.
    return ::runOnTerminal(distDir() + QStringLiteral("/bin/tessaril-run"), args, cwd, code);
}

} // namespace

// The same conversion is run on a terminal and with its output in pipes: the first must show a
// progress line that ends at the full count, the second none.
TEST(Runner, TheProgressLineCountsEachRowOnceAndShowsTheShareOfTheInput)
{
    QTemporaryDir dir;
    // The text is built in the form that writeCSV itself gives it, with no cell that needs quotes,
    // so that the output can be compared with it byte for byte.
    QByteArray csv = "n,text\n";
    const int n = 40000;
    for (int i = 0; i < n; ++i)
        csv += QByteArray::number(i) + ",some text for row " + QByteArray::number(i) + '\n';
    writeFileBytes(dir.filePath(QStringLiteral("big.csv")), csv);
    // A value that no successful run returns, so a code that was not filled in fails the check.
    int code = -1;
    const QByteArray screen = runOnTerminal(
        {QStringLiteral("convert"), QStringLiteral("big.csv"), QStringLiteral("out.csv")}, dir.path(), &code);
    ASSERT_EQ(code, 0) << screen.toStdString();
    // The line at the end of the run: the rows read once, the whole file.
    EXPECT_TRUE(screen.contains("\r40000 rows, ")) << screen.toStdString();
    // Each row passes the reader and the writer; 40000 counted at both would show as 80000.
    EXPECT_FALSE(screen.contains("80000 rows")) << screen.toStdString();
    EXPECT_TRUE(screen.contains(" rows/s, 100% of ")) << screen.toStdString();
    EXPECT_EQ(readFileBytes(dir.filePath(QStringLiteral("out.csv"))), csv);

    // Not on a terminal: no progress line at all.
    const RunResult plain =
        runner({QStringLiteral("convert"), QStringLiteral("big.csv"), QStringLiteral("out.csv")}, dir.path());
    ASSERT_EQ(plain.code, 0);
    // In a log file a line that redraws itself would only be clutter, so neither its text nor a
    // carriage return may get there.
    EXPECT_FALSE(plain.err.contains("rows/s")) << plain.err.toStdString();
    EXPECT_FALSE(plain.err.contains('\r'));
}

#include <QDirIterator>

#include <sys/stat.h>

// Walks the distribution folder and checks that it stands on its own: no links, nothing that
// resolves to a place outside, and rights that let other users read and run what the owner can.
TEST(Distribution, HoldsRealFilesThatAnyUserCanRun)
{
    const QString dist = distDir();
    // The folder may itself be reached through a link, so its resolved path is kept for the
    // comparison with the resolved paths of the entries.
    const QString real = QFileInfo(dist).canonicalFilePath();
    int programs = 0;
    // QDir::System makes the walk list broken links as well, which would otherwise be passed over
    // in silence.
    QDirIterator it(dist, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (path.startsWith(dist + QStringLiteral("/testbin")))
            continue; // the tests' own folder
        SCOPED_TRACE(path.toStdString());
        struct stat st;
        // lstat describes the entry itself. With stat a link would show the mode of its target and
        // never count as a link.
        ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &st), 0);
        EXPECT_FALSE(S_ISLNK(st.st_mode)) << "a link to " << QFileInfo(path).symLinkTarget().toStdString();
        // The slash at the end keeps a neighbour out whose name merely starts the same: for
        // /x/dist the path /x/dist2/a does not match.
        EXPECT_TRUE(QFileInfo(path).canonicalFilePath().startsWith(real + QLatin1Char('/')));
        EXPECT_TRUE(st.st_mode & S_IROTH);
        // For a folder the execute right is the right to enter it, so others need it there too. A
        // file needs it for others only if its owner has it.
        if (S_ISDIR(st.st_mode) || (st.st_mode & S_IXUSR)) {
            EXPECT_TRUE(st.st_mode & S_IXOTH);
            // The bool adds 1 for an executable file and 0 for a folder.
            programs += !S_ISDIR(st.st_mode);
        }
    }
    EXPECT_TRUE(QFileInfo(dist + QStringLiteral("/tableau2/hyper/hyperd")).isExecutable());
    // A walk that found nothing would pass all the checks in the loop, so a minimum of programs is
    // asked for.
    EXPECT_GT(programs, 3);
}

#include "action_keys.h"

#include "tessaril/action_registry.h"
#include "tessaril/global_parameters.h"
#include "tessaril/xml_node.h"

#include <QTextStream>

namespace {

// What the action saves when loaded from its element with these attributes
// and child lists.
QString savedAs(const ActionRegistry &registry, const QString &className, const QString &inside,
                const QString &children = {})
{
    // The attributes and the children are put in as they are, so a caller has to escape its
    // values. All three go in with one arg call, so a '%' followed by a digit in one of them is
    // not taken for a place to fill.
    const QString xml = QStringLiteral("<%1 id='1' %2>%3</%1>").arg(className, inside, children);
    const XMLNode node = XMLNode::parseString(xml.toUtf8());
    std::unique_ptr<ActionItem> a(registry.create(className, node, nullptr));
    // For a class that is not registered the text returned says so, and it then shows up in the
    // message of the failed comparison.
    if (!a)
        return QStringLiteral("<no action %1>").arg(className);
    QString saved;
    QTextStream out(&saved);
    a->saveParameters(out);
    out.flush();
    return saved;
}

} // namespace

// The runner's list of keys is a second description of the actions'
// parameters: each key must load and save as its type says, and its default
// must save as nothing was given.
TEST(ActionKeys, EveryKeyLoadsAndSavesAsItsTypeAndDefaultSay)
{
    // The object is made before the registry and so outlives it, as locals are destroyed in
    // reverse order.
    RecordingUI ui;
    ActionRegistry registry;
    registry.addHostActions();
    ASSERT_TRUE(registry.loadPlugin(QStringLiteral(TESSARIL_PLUGIN_PATH)).isEmpty());
    for (const QString &className : describedActions()) {
        ASSERT_NE(registry.prototype(className), nullptr) << className.toStdString();
        // What the action saves when it is given no parameters; a default value that is stated
        // must lead to the same text.
        const QString plain = savedAs(registry, className, {});
        for (const ActionKey &k : actionKeys(className)) {
            SCOPED_TRACE((className + QLatin1Char(' ') + QLatin1String(k.key)).toStdString());
            const QString key = QLatin1String(k.key);
            // Lists of columns are saved as child elements with one <s> for each name and not as
            // attributes, so they are probed through the children and skip the checks on values.
            if (k.type == ActionKey::Columns) {
                const QString list = QStringLiteral("<%1><s>probe</s></%1>").arg(key);
                EXPECT_TRUE(savedAs(registry, className, {}, list).contains(list));
                // The case of the first letter is how the runner tells a list from a plain key. A
                // key that broke this rule would be put into the wrong part of the element.
                EXPECT_TRUE(key.at(0).isUpper()); // the runner takes capitalised keys as lists
                continue;
            }
            EXPECT_TRUE(key.at(0).isLower());
            const QString def = QLatin1String(k.defaultValue);
            // The probe has to differ from the default; otherwise an action that ignored the key
            // and saved its default would pass. An integer takes the default plus 1, so 0 becomes
            // 1, and a flag takes the other of its two values.
            QString other = QStringLiteral("probe value");
            if (k.type == ActionKey::Integer)
                other = QString::number(def.toInt() + 1);
            else if (k.type == ActionKey::Flag)
                other = def == QLatin1String("1") ? QStringLiteral("0") : QStringLiteral("1");
            // The probe must also be a value that the check on the command line lets through for
            // this type.
            EXPECT_TRUE(valueFits(k.type, other));
            // The probes hold no character that XML would escape, so one string serves both as the
            // attribute given and as the text to find in what is saved.
            const QString given = QStringLiteral("%1='%2'").arg(key, other);
            EXPECT_TRUE(savedAs(registry, className, given).contains(given))
                << savedAs(registry, className, given).toStdString();
            // Here the value comes from the list and may hold characters that are special in an
            // attribute, so it is escaped before it goes into the element.
            EXPECT_EQ(savedAs(registry, className, QStringLiteral("%1='%2'").arg(key, ToXMLStringTool::toXML(def))),
                      plain);
        }
    }
    // The loop only shows that right values are taken; these two show that the check can also say
    // no.
    EXPECT_FALSE(valueFits(ActionKey::Integer, QStringLiteral("abc")));
    EXPECT_FALSE(valueFits(ActionKey::Flag, QStringLiteral("yes")));
}

// Wrong keys and values given to convert must be refused with code 2 and a message that helps to
// correct them; the second half checks the listings that such a message points to.
TEST(Runner, MistypedKeysAndValuesAreRefusedAndTheKeysAreListed)
{
    QTemporaryDir dir;
    writeFileBytes(dir.filePath(QStringLiteral("in.csv")), "a,b\n1,x\n");
    // The args leave out "convert", which the loop puts in front. Each text in says must be in the
    // log. in.hyper does not exist, so the wrong limit has to be found before the input is opened.
    struct Case {
        QStringList args;
        int code;
        QStringList says;
    } cases[] = {
        {{QStringLiteral("--writer"), QStringLiteral("tableNme=X"), QStringLiteral("in.csv"),
          QStringLiteral("out.qvx")},
         2,
         {QStringLiteral("writeQVX has no key 'tableNme' (given as tableNme=X); did you mean 'tableName'? Its keys "
                         "are "),
          QStringLiteral("tableName, "), QStringLiteral("tessaril-run keys writeQVX")}},
        {{QStringLiteral("--reader"), QStringLiteral("Foo=bar"), QStringLiteral("in.csv"), QStringLiteral("out.qvx")},
         2,
         {QStringLiteral("readCSV has no key 'Foo' (given as Foo=bar)"), QStringLiteral("delimiter, header")}},
        {{QStringLiteral("--writer"), QStringLiteral("split=yes"), QStringLiteral("in.csv"), QStringLiteral("out.qvx")},
         2,
         {QStringLiteral("the key 'split' of writeQVX takes 0 or 1, not 'yes'"), QStringLiteral("splitVar")}},
        {{QStringLiteral("--reader"), QStringLiteral("limit=abc"), QStringLiteral("in.hyper"),
          QStringLiteral("out.csv")},
         2,
         {QStringLiteral("the key 'limit' of ReadHyper takes an integer from 0 to 999999999, not 'abc'")}},
        {{QStringLiteral("--writer"), QStringLiteral("useBlock=yes"), QStringLiteral("in.csv"),
          QStringLiteral("out.qvx")},
         2,
         {QStringLiteral("the key 'useBlock' of writeQVX takes 0 or 1, not 'yes'")}},
        {{QStringLiteral("--writer"), QStringLiteral("fileName=x.csv"), QStringLiteral("in.csv"),
          QStringLiteral("out.csv")},
         2,
         {QStringLiteral("the file of writeCSV is given as IN or OUT")}},
        {{QStringLiteral("--writer"), QStringLiteral("tableName=T"), QStringLiteral("--writer"),
          QStringLiteral("useBlock=1"), QStringLiteral("in.csv"), QStringLiteral("out.qvx")},
         0,
         {QStringLiteral("writeQVX #2: 1 row in, 1 row written, 1 row out")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const RunResult r = runner(QStringList{QStringLiteral("convert")} + c.args, dir.path());
        EXPECT_EQ(r.code, c.code) << r.err.toStdString();
        for (const QString &s : c.says)
            EXPECT_TRUE(r.err.contains(s.toUtf8())) << r.err.toStdString();
    }

    const RunResult keys = runner({QStringLiteral("keys"), QStringLiteral("writeQVX")}, dir.path());
    EXPECT_EQ(keys.code, 0);
    // The " +" in the pattern allows for padding between the columns of the listing, so a longer
    // key elsewhere does not break the test. split is listed as an integer, even though its
    // refusal above says that it takes 0 or 1.
    EXPECT_TRUE(QString::fromUtf8(keys.out).contains(QRegularExpression(QStringLiteral("\n  split +integer +'0' "))))
        << keys.out.toStdString();
    // A key for columns has "column names" as its type and "empty" where others show a default.
    EXPECT_TRUE(
        QString::fromUtf8(keys.out).contains(QRegularExpression(QStringLiteral("\n  Date +column names +empty "))));
    const RunResult all = runner({QStringLiteral("convert"), QStringLiteral("--help")}, dir.path());
    EXPECT_EQ(all.code, 0);
    // Each action that has a description must have a section in the help of convert, so a newly
    // described one is covered without a change here.
    for (const QString &a : describedActions())
        EXPECT_TRUE(all.out.contains('\n' + a.toUtf8() + ":\n")) << a.toStdString();
    EXPECT_EQ(runner({QStringLiteral("keys"), QStringLiteral("nosuch")}, dir.path()).code, 2);
    const RunResult version = runner({QStringLiteral("--version")}, dir.path());
    EXPECT_EQ(version.code, 0);
    EXPECT_TRUE(version.out.startsWith("tessaril-run ")) << version.out.toStdString();
}

// Both slips leave a graph that can run, so they give warnings and code 0. The links and variables
// that are in order are checked too, as a warning about them would be false.
TEST(Runner, WarnsAboutAWriterThatNothingFeedsAndAVariableTheGraphDoesNotUse)
{
    QTemporaryDir dir;
    writeFileBytes(dir.filePath(QStringLiteral("in.csv")), "a\n1\n");
    // Writer 3 has no link to its input. Its file name starts with an escaped '>', which makes it
    // an expression, and PART is used nowhere else: a search for %PART% alone would call it
    // unused.
    writeFileBytes(dir.filePath(QStringLiteral("g.xml")),
                   "<graph><variable name='OUT' value='o.csv'/><variable name='PART' value='p'/>"
                   "<readCSV id='1' version='1.00' fileName='in.csv'/>"
                   "<writeCSV id='2' version='1.00' fileName='%OUT%'/>"
                   "<writeCSV id='3' version='1.00' fileName='&gt;PART+\".csv\"'/><link from='1:0' to='2:0'/></graph>");
    // OUT is used as %OUT%, PART in the expression, and OTHER does not occur in the graph at all.
    const RunResult r =
        runner({QStringLiteral("g.xml"), QStringLiteral("--set"), QStringLiteral("OUT=x.csv"), QStringLiteral("--set"),
                QStringLiteral("PART=q"), QStringLiteral("--set"), QStringLiteral("OTHER=1")},
               dir.path());
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("WARNING: writeCSV #3: nothing feeds its input")) << r.err.toStdString();
    EXPECT_FALSE(r.err.contains("writeCSV #2: nothing feeds"));
    EXPECT_TRUE(r.err.contains("WARNING: --set OTHER: the graph does not use the variable 'OTHER'"))
        << r.err.toStdString();
    EXPECT_FALSE(r.err.contains("--set OUT:"));
    EXPECT_FALSE(r.err.contains("--set PART:")); // used in an expression
}

// One file is reached under its own name, through a symbolic link, through a hard link and from a
// graph. In each case the run must be refused while the file is still whole.
TEST(Runner, AnOutputThatIsAnInputIsRefusedBeforeAnythingIsOpened)
{
    QTemporaryDir dir;
    const QByteArray csv = "a,b\n1,x\n2,y\n";
    const QByteArray qvx = readFileBytes(sharedDir() + QStringLiteral("/fixtures/qvx/CurrencyExchangeRate.qvx"));
    writeFileBytes(dir.filePath(QStringLiteral("t.csv")), csv);
    writeFileBytes(dir.filePath(QStringLiteral("t.qvx")), qvx);
    QFile::link(dir.filePath(QStringLiteral("t.csv")), dir.filePath(QStringLiteral("link.csv")));
    // The two names of a hard link have nothing in common as paths and neither resolves to the
    // other, so a comparison of resolved names would not find that they are the same file.
    ASSERT_EQ(::link(QFile::encodeName(dir.filePath(QStringLiteral("t.qvx"))).constData(),
                     QFile::encodeName(dir.filePath(QStringLiteral("hard.qvx"))).constData()),
              0);
    // Here the graph reads t.csv and writes to the link that leads to it, so the check must cover
    // graph files as well as convert.
    writeFileBytes(dir.filePath(QStringLiteral("g.xml")), "<graph><readCSV id='1' version='1.00' fileName='t.csv'/>"
                                                          "<writeCSV id='2' version='1.00' fileName='link.csv'/>"
                                                          "<link from='1:0' to='2:0'/></graph>");
    struct Case {
        QStringList args;
    } cases[] = {
        {{QStringLiteral("convert"), QStringLiteral("t.csv"), QStringLiteral("t.csv")}},
        {{QStringLiteral("convert"), QStringLiteral("t.qvx"), QStringLiteral("t.qvx")}},
        {{QStringLiteral("convert"), QStringLiteral("link.csv"), QStringLiteral("t.csv")}},
        {{QStringLiteral("convert"), QStringLiteral("hard.qvx"), QStringLiteral("t.qvx")}},
        {{QStringLiteral("g.xml")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const RunResult r = runner(c.args, dir.path());
        EXPECT_EQ(r.code, 2) << r.err.toStdString();
        // The message differs with the way the clash came about, and either wording will do.
        EXPECT_TRUE(r.err.contains("is both the input and the output") || r.err.contains("is the input"))
            << r.err.toStdString();
        EXPECT_FALSE(r.err.contains("rows read")); // nothing ran
        // Opening an output usually empties it, so unchanged bytes show that the writer was not
        // reached. The files are shared by the cases, which is why they are compared after each
        // one.
        EXPECT_EQ(readFileBytes(dir.filePath(QStringLiteral("t.csv"))), csv);
        EXPECT_EQ(readFileBytes(dir.filePath(QStringLiteral("t.qvx"))), qvx);
    }
}

TEST(Runner, AQvdIsConvertedInAFolderOfItsOwnWhileItIsReadAndACompressedCsvIsRead)
{
    // The second folder serves as TMPDIR, so that anything the run leaves among its temporary
    // files can be found there.
    QTemporaryDir dir, temp;
    const QString qvd = dir.filePath(QStringLiteral("lego_colors.qvd"));
    ASSERT_TRUE(QFile::copy(sharedDir() + QStringLiteral("/fixtures/qvd/lego_colors.qvd"), qvd));
    // A QVX file beside the source stays as it is.
    writeFileBytes(dir.filePath(QStringLiteral("lego_colors.qvx")), "not this one");
    // The process is set up by hand because runner() has no parameter for the environment.
    QProcess p;
    p.setWorkingDirectory(dir.path());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TMPDIR"), temp.path());
    p.setProcessEnvironment(env);
    p.start(distDir() + QStringLiteral("/bin/tessaril-run"),
            {QStringLiteral("convert"), QStringLiteral("lego_colors.qvd"), QStringLiteral("out.csv")});
    ASSERT_TRUE(p.waitForFinished(60000));
    ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    EXPECT_EQ(readFileBytes(dir.filePath(QStringLiteral("lego_colors.qvx"))), QByteArray("not this one"));
    // After the run the temporary folder must be empty; if it is not, the message lists what was
    // left, hidden names included.
    EXPECT_TRUE(QDir(temp.path()).isEmpty())
        << QDir(temp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).join(' ').toStdString();

    // The same table through qvd2qvx by hand.
    ASSERT_EQ(QProcess::execute(distDir() + QStringLiteral("/bin/qvd2qvx"),
                                {qvd, QStringLiteral("-o"), dir.filePath(QStringLiteral("by_hand.qvx"))}),
              0);
    const RunResult byHand =
        runner({QStringLiteral("convert"), QStringLiteral("by_hand.qvx"), QStringLiteral("-")}, dir.path());
    ASSERT_EQ(byHand.code, 0);
    const QByteArray table = readFileBytes(dir.filePath(QStringLiteral("out.csv")));
    EXPECT_EQ(table, byHand.out);
    // One header line and 135 rows, the number that the log of the last run below must give as
    // well.
    EXPECT_EQ(table.count('\n'), 136);

    // out.csv compressed reads back as itself.
    ASSERT_EQ(QProcess::execute(
                  QStringLiteral("/bin/sh"),
                  {QStringLiteral("-c"), QStringLiteral("gzip -c '%1/out.csv' > '%1/t.csv.gz'").arg(dir.path())}),
              0);
    // The suffix .csv.gz must pick the CSV reader, and what it reads must come out as the text
    // that was compressed.
    const RunResult gz =
        runner({QStringLiteral("convert"), QStringLiteral("t.csv.gz"), QStringLiteral("-")}, dir.path());
    ASSERT_EQ(gz.code, 0) << gz.err.toStdString();
    EXPECT_EQ(gz.out, table);
    EXPECT_TRUE(gz.err.contains("INFO: readCSV #1: 135 rows read")) << gz.err.toStdString();
}

// The converter writes into a pipe that the reader reads while it converts:
// a QVD that it cannot convert fails the run, and no output is left.
TEST(Runner, AQvdThatCannotBeConvertedFailsTheRunAndLeavesNoOutput)
{
    // The two files fail at different points: the header of one cannot be read at all, while the
    // records of the other turn out too few for what its header says.
    struct Case {
        const char *what;
        QString qvd;
    } cases[] = {
        {"a header that does not parse", sharedDir() + QStringLiteral("/fixtures/qvd/damaged.qvd")},
        {"an index shorter than its records", sourceDir() + QStringLiteral("/tests/data/qvd/records_lowered.qvd")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // New folders for each case, so that an out.csv or a temporary file cannot come from the
        // case before.
        QTemporaryDir dir, temp;
        ASSERT_TRUE(QFile::copy(c.qvd, dir.filePath(QStringLiteral("t.qvd"))));
        // The test changes its own environment, which the children started by runner() inherit.
        // The old value is put back after both runs, so nothing in between may return early, as a
        // failed ASSERT would.
        const QByteArray tmpdir = qgetenv("TMPDIR");
        qputenv("TMPDIR", temp.path().toLocal8Bit());
        // readQVX's own key keeps the converter in the run.
        const RunResult r = runner({QStringLiteral("convert"), QStringLiteral("--reader"), QStringLiteral("bufferSize=1"),
                                    QStringLiteral("t.qvd"), QStringLiteral("out.csv")},
                                   dir.path());
        // Read in process, the file fails the same way, in the reader's words.
        const RunResult inProcess =
            runner({QStringLiteral("convert"), QStringLiteral("t.qvd"), QStringLiteral("out.csv")}, dir.path());
        qputenv("TMPDIR", tmpdir);
        EXPECT_EQ(r.code, 1) << r.err.toStdString();
        // The converter's failure is reported with the name as it was given, while the reader in
        // process, checked below, names the file by its full path.
        EXPECT_TRUE(r.err.contains("ERROR: qvd2qvx could not convert 't.qvd' (exit code 1)")) << r.err.toStdString();
        EXPECT_EQ(inProcess.code, 1) << inProcess.err.toStdString();
        EXPECT_TRUE(inProcess.err.contains("ERROR reading QVD file '" + dir.filePath(QStringLiteral("t.qvd")).toUtf8() + "': "))
            << inProcess.err.toStdString();
        // Both runs were to write out.csv, so one check covers the two: neither may leave a
        // partial file.
        EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("out.csv"))));
        EXPECT_TRUE(QDir(temp.path()).isEmpty())
            << QDir(temp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).join(' ').toStdString();
    }
}

namespace {

// The commands a text shows: its lines that start with the prefix, without
// the ones that only name the arguments (GRAPH.xml, [--set NAME=VALUE]...).
QList<QStringList> shownCommands(const QString &text, const QString &prefix)
{
    QList<QStringList> commands;
    // A word is a placeholder if it is exactly IN, OUT or ACTION, if it is capitals with a small
    // suffix such as GRAPH.xml, or if it holds VALUE or '[' anywhere. A real path such as
    // examples/sales.xml does not match.
    static const QRegularExpression placeholder(QStringLiteral("^(IN|OUT|ACTION|[A-Z]+\\.[a-z]+)$|VALUE|\\["));
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        if (!line.startsWith(prefix))
            continue;
        // What follows a '#' is a remark and is cut off. The rest is split at spaces without
        // regard to quotes, so a command shown with a quoted space would not come through as a
        // shell reads it.
        const QStringList args =
            line.mid(prefix.size()).section(QLatin1Char('#'), 0, 0).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        // A line with nothing after the prefix is no command, and one placeholder is enough to
        // drop the whole line.
        bool shown = !args.isEmpty();
        for (const QString &a : args)
            shown = shown && !placeholder.match(a).hasMatch();
        if (shown)
            commands << args;
    }
    return commands;
}

// Copies the files directly in the folder and does not go down into subfolders. QFile::copy does
// not overwrite, so the target should be new.
void copyFolder(const QString &from, const QString &to)
{
    QDir().mkpath(to);
    for (const QFileInfo &f : QDir(from).entryInfoList(QDir::Files))
        QFile::copy(f.filePath(), to + QLatin1Char('/') + f.fileName());
}

} // namespace

// Every command that the help and the README show runs as shown from the
// project's folder of a fresh clone (here: a copy of its examples), with
// /tmp/ standing for a folder of the test's own.
TEST(Examples, EveryCommandOfTheHelpAndTheReadmeRunsAsShown)
{
    // The help is taken from the program itself, so the commands tested are those that a user of
    // this build sees.
    const QString help = QString::fromUtf8(runner({QStringLiteral("--help")}, QDir::tempPath()).out);
    const QString readme = QString::fromUtf8(readFileBytes(sourceDir() + QStringLiteral("/README.md")));
    // The prefixes include the indentation, which tells a command from a mention in running text.
    // The README shows the commands with ./run, but its arguments go to tessaril-run here as well.
    struct Source {
        const char *name;
        QList<QStringList> commands;
    } sources[] = {
        {"--help", shownCommands(help, QStringLiteral("  tessaril-run "))},
        {"README.md", shownCommands(readme, QStringLiteral("    ./run "))},
    };
    for (const Source &source : sources) {
        SCOPED_TRACE(source.name);
        // If the layout changed and no line had the prefix any more, the loop would have nothing
        // to do and the test would pass; the minimum prevents that.
        EXPECT_GE(source.commands.size(), 4);
        // Each source starts from a fresh copy, while its commands share one folder in the order
        // shown, so a later one can use what an earlier one wrote.
        QTemporaryDir root;
        copyFolder(sourceDir() + QStringLiteral("/examples"), root.filePath(QStringLiteral("examples")));
        // The slash at the end is needed because the text it replaces, "/tmp/", has one too.
        const QString tmp = root.filePath(QStringLiteral("tmp")) + QLatin1Char('/');
        QDir().mkpath(tmp);
        // The arguments are copied for each command, as the replacement below changes them.
        for (QStringList args : source.commands) {
            for (QString &a : args)
                a.replace(QStringLiteral("/tmp/"), tmp);
            SCOPED_TRACE(args.join(' ').toStdString());
            const RunResult r = runner(args, root.path());
            EXPECT_EQ(r.code, 0) << r.err.toStdString();
            EXPECT_FALSE(r.err.contains("ERROR")) << r.err.toStdString();
            EXPECT_FALSE(r.err.contains("WARNING")) << r.err.toStdString();
            // What the text says the command does.
            if (args.contains(QStringLiteral("dateFormat=yyyy-MM-dd"))) {
                // The last argument is the output of the command; it is converted to CSV so that
                // its dates can be read as text.
                const RunResult back =
                    runner({QStringLiteral("convert"), args.last(), QStringLiteral("-")}, root.path());
                // Every order, its date as Qlik shows it (the QVX field is
                // a day number with a date format).
                static const QRegularExpression dated(QStringLiteral("^10\\d\\d,\\d{4}-\\d\\d-\\d\\d,"),
                                                      QRegularExpression::MultilineOption);
                // The pattern is tried at the start of each line: a number from 1000 to 1099, then
                // a date such as 2024-01-31. The header does not match, so the count is the number
                // of orders.
                EXPECT_EQ(QString::fromUtf8(back.out).count(dated), 6) << back.out.toStdString();
            }
            if (args.contains(QStringLiteral("split=1"))) {
                // One file is written for each value of the split column, and the example has five
                // dates. The pattern is looked up in the folder of the output name.
                EXPECT_EQ(QDir(QFileInfo(args.last()).path()).entryList({QStringLiteral("by_date*.qvx")}).size(), 5);
            }
            if (args.first() == QLatin1String("examples/sales.xml")) {
                // With --set the folder is what follows the first '=' of the last argument, so
                // NAME=/a/b gives /a/b. Without it the graph writes to the folder that it names
                // itself.
                const QString out = args.contains(QStringLiteral("--set"))
                                        ? args.last().section(QLatin1Char('='), 1)
                                        : root.filePath(QStringLiteral("examples/output"));
                // The copy is compared with the file in the source folder and not with the one in
                // the test's copy, so a run that damaged its own input would also be noticed.
                EXPECT_EQ(readFileBytes(out + QStringLiteral("/sales_copy.csv")),
                          readFileBytes(sourceDir() + QStringLiteral("/examples/sales.csv")));
            }
        }
    }
}

// A message that names no reason is followed by the reason, at level 3,
// which the log shows under the message, as its part.
TEST(Runner, MessagesWithoutAReasonAreFollowedByIt)
{
    QTemporaryDir dir;
    // A folder with the suffix of a data file passes the choice of a reader by name, and so fails
    // only when it is opened.
    QDir(dir.path()).mkdir(QStringLiteral("folder.qvx"));
    writeFileBytes(dir.filePath(QStringLiteral("in.csv")), "a\n1\n");
    writeFileBytes(dir.filePath(QStringLiteral("fake.zip")), "not a zip archive at all");
    // The archive holds one member, t.qvx. Its content does not matter, because the case asks for
    // a member that is not there.
    ASSERT_EQ(QProcess::execute(QStringLiteral("/bin/sh"),
                                {QStringLiteral("-c"),
                                 QStringLiteral("cd '%1' && cp in.csv t.qvx && zip -q one.zip t.qvx").arg(dir.path())}),
              0);
    // %D stands for the temporary folder, whose name is known only when the test runs. The cases
    // leave out "convert", which is added in the loop.
    struct Case {
        QStringList args;
        QByteArray message;
        QByteArray reason;
    } cases[] = {
        {{QStringLiteral("missing.qvx"), QStringLiteral("-")},
         "ERROR: Cannot open file '%D/missing.qvx'.\n",
         "       No such file or directory\n"},
        {{QStringLiteral("folder.qvx"), QStringLiteral("-")},
         "ERROR: Cannot open file '%D/folder.qvx'.\n",
         "       Is a directory\n"},
        {{QStringLiteral("fake.zip"), QStringLiteral("-")},
         "ERROR: Cannot open file '%D/fake.zip'.\n",
         "       %D/fake.zip is not a zip archive\n"},
        {{QStringLiteral("one.zip@other.qvx"), QStringLiteral("-")},
         "ERROR: Cannot open file '%D/one.zip@other.qvx'.\n",
         "       the zip archive has no member 'other.qvx'\n"},
        {{QStringLiteral("in.csv"), QStringLiteral("no/such/out.qvx")},
         "ERROR: cannot open QVX file '%D/no/such/out.qvx' for write\n",
         "       No such file or directory\n"},
    };
    // The cases are not const because replace changes the byte arrays in place.
    for (Case &c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const RunResult r = runner(QStringList{QStringLiteral("convert")} + c.args, dir.path());
        EXPECT_EQ(r.code, 1) << r.err.toStdString();
        const QByteArray d = QFile::encodeName(dir.path());
        // Message and reason are joined before the search, so the reason must come directly under
        // its message, with no other line of the log between them.
        EXPECT_TRUE(r.err.contains(c.message.replace("%D", d) + c.reason.replace("%D", d))) << r.err.toStdString();
    }
}
