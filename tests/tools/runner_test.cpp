#include "support/test_support.h"

#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

struct RunResult {
    int code;
    QByteArray out;
    QByteArray err;
};

RunResult runner(const QStringList &args, const QString &cwd)
{
    QProcess p;
    p.setWorkingDirectory(cwd);
    p.start(distDir() + QStringLiteral("/bin/tessaril-run"), args);
    p.closeWriteChannel();
    EXPECT_TRUE(p.waitForFinished(60000));
    return {p.exitCode(), p.readAllStandardOutput(), p.readAllStandardError()};
}

} // namespace

TEST(Runner, ConvertsBetweenFormatsChosenBySuffix)
{
    QTemporaryDir dir;
    const QString fixture = sharedDir() + QStringLiteral("/fixtures/qvx/CurrencyExchangeRate.qvx");
    QProcess::execute(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("gzip -c '%1' > '%2/c.qvx.gz'").arg(fixture, dir.path())});
    const RunResult plain = runner({QStringLiteral("convert"), fixture, QStringLiteral("-")}, dir.path());
    ASSERT_EQ(plain.code, 0) << plain.err.toStdString();
    EXPECT_TRUE(plain.out.startsWith("LocalCurrency,Exchange Rate\nAUD,1.0908\n")) << plain.out.toStdString();
    EXPECT_TRUE(plain.err.contains("INFO: readQVX #1: 5 rows read, 5 rows out")) << plain.err.toStdString();
    const RunResult gz = runner({QStringLiteral("convert"), QStringLiteral("c.qvx.gz"), QStringLiteral("out.csv")}, dir.path());
    ASSERT_EQ(gz.code, 0) << gz.err.toStdString();
    EXPECT_EQ(readFileBytes(dir.filePath(QStringLiteral("out.csv"))), plain.out);
}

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
        {{QStringLiteral("convert"), QStringLiteral("--writer"), QStringLiteral("oops"), QStringLiteral("a.csv"), QStringLiteral("-")}, 2, "--writer needs KEY=VALUE"},
        {{QStringLiteral("missing.xml")}, 2, "cannot open graph file"},
        {{QStringLiteral("convert"), QStringLiteral("missing.qvx"), QStringLiteral("-")}, 1, "ERROR: Cannot open file"},
        {{QStringLiteral("--help")}, 0, ""},
        // Messages that start with their level word are not prefixed twice.
        {{QStringLiteral("convert"), QStringLiteral("in.csv"), QStringLiteral("no/such/folder/out.qvx")}, 1, "ERROR: cannot open QVX file"},
    };
    writeFileBytes(dir.filePath(QStringLiteral("in.csv")), "a\n1\n");
    for (const Case &c : cases) {
        const RunResult r = runner(c.args, dir.path());
        EXPECT_EQ(r.code, c.code) << c.args.join(' ').toStdString() << "\n" << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(c.says)) << c.args.join(' ').toStdString() << "\n" << r.err.toStdString();
        EXPECT_FALSE(r.err.contains("ERROR: ERROR")) << r.err.toStdString();
    }
}

TEST(Runner, TheSummaryCountsRowsReadWrittenAndHandedOn)
{
    QTemporaryDir dir;
    writeFileBytes(dir.filePath(QStringLiteral("in.csv")), "Region,n\nNorth,1\nSouth,2\nNorth,3\nEast,4\n");
    struct Case {
        const char *name;
        QStringList writer;
        QByteArray writerLine; // the writer's summary
        QByteArray back;       // the file read back
    } cases[] = {
        {"every row", {}, "writeQVX #2: 4 rows in, 4 rows written, 4 rows out",
         "Region,n\nNorth,1\nSouth,2\nNorth,3\nEast,4\n"},
        // The rows before the first written one are not handed on.
        {"a row test", {QStringLiteral("writeAllRows=0"), QStringLiteral("testCol=Region"), QStringLiteral("testValue=South")},
         "writeQVX #2: 4 rows in, 1 row written, 3 rows out", "Region,n\nSouth,2\n"},
        {"a row test for two", {QStringLiteral("writeAllRows=0"), QStringLiteral("testCol=Region"), QStringLiteral("testValue=North")},
         "writeQVX #2: 4 rows in, 2 rows written, 4 rows out", "Region,n\nNorth,1\nNorth,3\n"},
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
        const RunResult back = runner({QStringLiteral("convert"), QStringLiteral("out.qvx"), QStringLiteral("-")}, dir.path());
        ASSERT_EQ(back.code, 0) << back.err.toStdString();
        EXPECT_EQ(back.out, c.back);
        const qint64 written = c.back.count('\n') - 1;
        const QByteArray rows = QByteArray::number(written) + (written == 1 ? " row" : " rows");
        EXPECT_TRUE(back.err.contains("INFO: readQVX #1: " + rows + " read, " + rows + " out\n")) << back.err.toStdString();
        EXPECT_TRUE(back.err.contains("INFO: writeCSV #2: " + rows + " in, " + rows + " written, " + rows + " out\n"))
            << back.err.toStdString();
    }
}

TEST(Runner, GraphVariablesComeFromTheCommandLine)
{
    QTemporaryDir dir;
    writeFileBytes(dir.filePath(QStringLiteral("in.csv")), "a,b\n1,x\n");
    writeFileBytes(dir.filePath(QStringLiteral("g.xml")),
                   "<graph><variable name='OUT' value='default.csv'/><readCSV id='1' version='1.00' fileName='in.csv'/>"
                   "<writeCSV id='2' version='1.00' fileName='%OUT%'/><link from='1:0' to='2:0'/></graph>");
    const RunResult r = runner({QStringLiteral("g.xml"), QStringLiteral("--set"), QStringLiteral("OUT=chosen.csv")}, dir.path());
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_EQ(readFileBytes(dir.filePath(QStringLiteral("chosen.csv"))), QByteArray("a,b\n1,x\n"));
}

#include <QElapsedTimer>
#include <QThread>

#include <csignal>

TEST(Runner, AnInterruptedRunStopsAsAFailureAndEndsTheConverter)
{
    for (int sig : {SIGINT, SIGTERM}) {
        QTemporaryDir dir;
        const QString slow = dir.filePath(QStringLiteral("slow.sh"));
        writeFileBytes(slow, QStringLiteral("#!/bin/sh\necho $$ > '%1/pid'\nexec sleep 60\n").arg(dir.path()).toUtf8());
        QFile::setPermissions(slow, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QProcess p;
        p.setWorkingDirectory(dir.path());
        p.start(distDir() + QStringLiteral("/bin/tessaril-run"),
                {QStringLiteral("convert"), QStringLiteral("--reader"), QStringLiteral("convertorPath=") + slow,
                 QStringLiteral("--reader"), QStringLiteral("convertorOptions=2"), QStringLiteral("t.qvx"), QStringLiteral("out.csv")});
        ASSERT_TRUE(p.waitForStarted());
        for (int i = 0; i < 200 && !QFile::exists(dir.filePath(QStringLiteral("pid"))); ++i)
            QThread::msleep(25);
        const pid_t converter = pid_t(readFileBytes(dir.filePath(QStringLiteral("pid"))).trimmed().toInt());
        ASSERT_GT(converter, 0);
        QElapsedTimer t;
        t.start();
        ::kill(pid_t(p.processId()), sig);
        ASSERT_TRUE(p.waitForFinished(5000));
        EXPECT_LT(t.elapsed(), 1500);
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p.exitCode(), 128 + sig);
        EXPECT_NE(::kill(converter, 0), 0); // the converter is gone
        const QByteArray err = p.readAllStandardError();
        EXPECT_TRUE(err.contains("INFO: readQVX #1")) << err.toStdString();
        EXPECT_TRUE(err.contains("ERROR: interrupted after")) << err.toStdString();
        EXPECT_FALSE(err.contains("the run failed")) << err.toStdString();
    }
}

#include <cerrno>
#include <pty.h>
#include <sys/wait.h>

namespace {

// Runs the runner with a terminal as its standard error (and input and
// output), and returns all it wrote there.
QByteArray runOnTerminal(const QStringList &args, const QString &cwd, int *code)
{
    const QByteArray program = (distDir() + QStringLiteral("/bin/tessaril-run")).toUtf8();
    std::vector<QByteArray> bytes;
    for (const QString &a : args)
        bytes.push_back(a.toUtf8());
    std::vector<char *> argv{const_cast<char *>(program.constData())};
    for (QByteArray &b : bytes)
        argv.push_back(b.data());
    argv.push_back(nullptr);
    const QByteArray dir = cwd.toUtf8();
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        if (chdir(dir.constData()) == 0)
            execv(argv[0], argv.data());
        _exit(127);
    }
    QByteArray out;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(master, buf, sizeof buf);
        if (n > 0)
            out.append(buf, n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break; // EIO once the child has closed the terminal
    }
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

} // namespace

TEST(Runner, TheProgressLineCountsEachRowOnceAndShowsTheShareOfTheInput)
{
    QTemporaryDir dir;
    QByteArray csv = "n,text\n";
    const int n = 40000;
    for (int i = 0; i < n; ++i)
        csv += QByteArray::number(i) + ",some text for row " + QByteArray::number(i) + '\n';
    writeFileBytes(dir.filePath(QStringLiteral("big.csv")), csv);
    int code = -1;
    const QByteArray screen =
        runOnTerminal({QStringLiteral("convert"), QStringLiteral("big.csv"), QStringLiteral("out.csv")}, dir.path(), &code);
    ASSERT_EQ(code, 0) << screen.toStdString();
    // The line at the end of the run: the rows read once, the whole file.
    EXPECT_TRUE(screen.contains("\r40000 rows, ")) << screen.toStdString();
    EXPECT_FALSE(screen.contains("80000 rows")) << screen.toStdString();
    EXPECT_TRUE(screen.contains(" rows/s, 100% of ")) << screen.toStdString();
    EXPECT_EQ(readFileBytes(dir.filePath(QStringLiteral("out.csv"))), csv);

    // Not on a terminal: no progress line at all.
    const RunResult plain = runner({QStringLiteral("convert"), QStringLiteral("big.csv"), QStringLiteral("out.csv")}, dir.path());
    ASSERT_EQ(plain.code, 0);
    EXPECT_FALSE(plain.err.contains("rows/s")) << plain.err.toStdString();
    EXPECT_FALSE(plain.err.contains('\r'));
}

#include <QDirIterator>

#include <sys/stat.h>

TEST(Distribution, HoldsRealFilesThatAnyUserCanRun)
{
    const QString dist = distDir();
    const QString real = QFileInfo(dist).canonicalFilePath();
    int programs = 0;
    QDirIterator it(dist, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (path.startsWith(dist + QStringLiteral("/testbin")))
            continue; // the tests' own folder
        SCOPED_TRACE(path.toStdString());
        struct stat st;
        ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &st), 0);
        EXPECT_FALSE(S_ISLNK(st.st_mode)) << "a link to " << QFileInfo(path).symLinkTarget().toStdString();
        EXPECT_TRUE(QFileInfo(path).canonicalFilePath().startsWith(real + QLatin1Char('/')));
        EXPECT_TRUE(st.st_mode & S_IROTH);
        if (S_ISDIR(st.st_mode) || (st.st_mode & S_IXUSR)) {
            EXPECT_TRUE(st.st_mode & S_IXOTH);
            programs += !S_ISDIR(st.st_mode);
        }
    }
    EXPECT_TRUE(QFileInfo(dist + QStringLiteral("/tableau2/hyper/hyperd")).isExecutable());
    EXPECT_GT(programs, 3);
}
