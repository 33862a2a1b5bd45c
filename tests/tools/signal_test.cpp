// Signals that reach a runner whose actions wait where a stop request
// alone cannot reach them, and the cleanup that follows.
#include "support/program_run.h"
#include "support/test_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

QString runnerPath()
{
    return distDir() + QStringLiteral("/bin/tessaril-run");
}

// A QVX file of about 2 MiB, made once by the runner from a CSV file.
const QByteArray &bigQvx()
{
    static const QByteArray bytes = [] {
        QTemporaryDir dir;
        QByteArray csv = "id,name,amount\n";
        for (int i = 0; i < 60000; ++i)
            csv += QByteArray::number(i) + ",name number " + QByteArray::number(i) + "," + QByteArray::number(i * 0.25) + "\n";
        writeFileBytes(dir.filePath(QStringLiteral("in.csv")), csv);
        ProgramOptions options;
        options.workingDirectory = dir.path();
        const ProgramResult r = runProgram(runnerPath(), {QStringLiteral("convert"), QStringLiteral("in.csv"), QStringLiteral("t.qvx")}, options);
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        return readFileBytes(dir.filePath(QStringLiteral("t.qvx")));
    }();
    return bytes;
}

// Whether a thread of the process waits in the kernel where `where` says.
bool someThreadWaitsIn(pid_t pid, const QList<QByteArray> &where)
{
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString &t : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QByteArray wchan = readFileBytes(tasks + QLatin1Char('/') + t + QStringLiteral("/wchan"));
        for (const QByteArray &w : where)
            if (wchan.contains(w))
                return true;
    }
    return false;
}

template <class Ready> bool waitUntil(Ready ready, int ms = 20000)
{
    QElapsedTimer t;
    t.start();
    while (!ready()) {
        if (t.elapsed() > ms)
            return false;
        QThread::msleep(10);
    }
    return true;
}

// Writes all of bytes into fd, which a reader drains; false when it
// stops reading for long.
bool feed(int fd, const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        pollfd p = {fd, POLLOUT, 0};
        if (::poll(&p, 1, 20000) <= 0)
            return false;
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        if (n > 0)
            done += n;
    }
    return true;
}

// The runner with its standard error in a file of the folder.
struct RunnerRun {
    RunningProgram program;
    QString errFile;

    bool start(const QString &dir, const QStringList &arguments)
    {
        errFile = dir + QStringLiteral("/err.txt");
        ProgramOptions options;
        options.workingDirectory = dir;
        // Named temporary outputs, so that the tests see them and see them go.
        options.environment << QStringLiteral("TESSARIL_NAMED_TEMPS=1");
        return program.start(QStringLiteral("/bin/sh"),
                             QStringList{QStringLiteral("-c"), QStringLiteral("exec \"$0\" \"$@\" 2>err.txt"), runnerPath()} + arguments,
                             options);
    }
    // Its exit code once it has ended by itself within ms, else -2.
    int endsWithin(int ms)
    {
        int status = 0;
        const bool ended = waitUntil([&] { return ::waitpid(program.pid(), &status, WNOHANG) == program.pid(); }, ms);
        if (!ended)
            return -2;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

QStringList leftovers(const QString &dir)
{
    return QDir(dir).entryList({QStringLiteral(".out.csv*")}, QDir::Files | QDir::Hidden);
}

} // namespace

// A reader (readQVX, readCSV) waits on a FIFO whose writer keeps it open
// and sends nothing more: the first signal reaches that wait, so the run
// ends by itself, not by the watchdog; it removes its temporary output and
// keeps the old file.
TEST(Signals, TheFirstSignalEndsARunWhoseReaderWaitsOnAFifo)
{
    const QByteArray &qvx = bigQvx();
    ASSERT_GT(qvx.size(), 3 << 19);
    // Three quarters of a QVX file; a CSV of far less than a block, whose
    // writer has its file once the header and the rows have been read.
    const QByteArray someQvx = qvx.left(qvx.size() * 3 / 4);
    const QByteArray someCsv("a,b\n1,x\n2,y\n");
    struct Case {
        const char *input;
        const QByteArray &fed;
        int sig;
        const char *threads;
    } cases[] = {
        {"in.qvx", someQvx, SIGINT, nullptr}, {"in.qvx", someQvx, SIGTERM, nullptr}, {"in.qvx", someQvx, SIGHUP, nullptr},
        {"in.qvx", someQvx, SIGTERM, "1"},    {"in.qvx", someQvx, SIGINT, "1"},      {"in.qvx", someQvx, SIGHUP, "1"},
        {"in.csv", someCsv, SIGTERM, nullptr}, {"in.csv", someCsv, SIGINT, "1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(QStringLiteral("%1, signal %2, threads %3")
                         .arg(QLatin1String(c.input))
                         .arg(c.sig)
                         .arg(QLatin1String(c.threads ? c.threads : "each"))
                         .toStdString());
        QTemporaryDir dir;
        const QByteArray fifo = QFile::encodeName(dir.filePath(QLatin1String(c.input)));
        ASSERT_EQ(::mkfifo(fifo.constData(), 0600), 0);
        const QByteArray old("kept,as,it,was\n");
        writeFileBytes(dir.filePath(QStringLiteral("out.csv")), old);
        RunnerRun run;
        QStringList arguments{QStringLiteral("convert"), QLatin1String(c.input), QStringLiteral("out.csv")};
        if (c.threads)
            arguments = QStringList{QStringLiteral("--threads"), QLatin1String(c.threads)} + arguments;
        ASSERT_TRUE(run.start(dir.path(), arguments));
        // Held open for writing all along: the reader never sees an end.
        const int writer = ::open(fifo.constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        ASSERT_TRUE(feed(writer, c.fed));
        // Signalled once rows have reached the writer's temporary file and
        // the reader waits for more.
        ASSERT_TRUE(waitUntil([&] {
            return !leftovers(dir.path()).isEmpty() &&
                   someThreadWaitsIn(run.program.pid(), {"pipe_read", "poll", "pipe_wait"});
        }));
        ::kill(run.program.pid(), c.sig);
        // Without the stop reaching the reader the run would wait for ever.
        const int code = run.endsWithin(10000);
        ::close(writer);
        EXPECT_EQ(code, 128 + c.sig);
        EXPECT_EQ(readFileBytes(dir.filePath(QStringLiteral("out.csv"))), old);
        EXPECT_EQ(leftovers(dir.path()), QStringList());
        const QByteArray err = readFileBytes(run.errFile);
        EXPECT_TRUE(err.contains("ERROR: interrupted after")) << err.toStdString();
        EXPECT_FALSE(err.contains("did not stop")) << err.toStdString();
    }
}

// The writer waits to open a FIFO that nothing reads, where no stop request
// reaches it: the first signal still ends the run, a second later.
TEST(Signals, TheFirstSignalEndsARunBlockedWhereNoStopReaches)
{
    QTemporaryDir dir;
    writeFileBytes(dir.filePath(QStringLiteral("in.csv")), "a,b\n1,2\n");
    const QByteArray fifo = QFile::encodeName(dir.filePath(QStringLiteral("out.csv")));
    ASSERT_EQ(::mkfifo(fifo.constData(), 0600), 0);
    RunnerRun run;
    ASSERT_TRUE(run.start(dir.path(), {QStringLiteral("convert"), QStringLiteral("in.csv"), QStringLiteral("out.csv")}));
    ASSERT_TRUE(waitUntil([&] { return someThreadWaitsIn(run.program.pid(), {"wait_for_partner"}); }));
    ::kill(run.program.pid(), SIGTERM);
    EXPECT_EQ(run.endsWithin(10000), 128 + SIGTERM);
    const QByteArray err = readFileBytes(run.errFile);
    EXPECT_TRUE(err.contains("interrupted")) << err.toStdString();
}

// qvd2qvx ends on an interrupt, a SIGTERM or a closed terminal as the
// runner does: with a message and 128 + the signal, not killed by it.
TEST(Signals, Qvd2QvxEndsOnEachSignalWithItsCode)
{
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        QTemporaryDir dir;
        // Its output goes into a FIFO that is never read: it waits there.
        const QByteArray fifo = QFile::encodeName(dir.filePath(QStringLiteral("out")));
        ASSERT_EQ(::mkfifo(fifo.constData(), 0600), 0);
        const int reader = ::open(fifo.constData(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        RunningProgram converter;
        ProgramOptions options;
        options.workingDirectory = dir.path();
        ASSERT_TRUE(converter.start(QStringLiteral("/bin/sh"),
                                    {QStringLiteral("-c"), QStringLiteral("exec \"$0\" \"$@\" 2>err.txt >out"),
                                     distDir() + QStringLiteral("/bin/qvd2qvx"),
                                     sharedDir() + QStringLiteral("/fixtures/qvd/lego_parts.qvd"), QStringLiteral("-o"),
                                     QStringLiteral("-")},
                                    options));
        ASSERT_TRUE(waitUntil([&] { return someThreadWaitsIn(converter.pid(), {"pipe_write", "pipe_wait"}); }));
        ::kill(converter.pid(), sig);
        int status = 0;
        ASSERT_TRUE(waitUntil([&] { return ::waitpid(converter.pid(), &status, WNOHANG) == converter.pid(); }, 10000));
        ::close(reader);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 128 + sig);
        EXPECT_TRUE(readFileBytes(dir.filePath(QStringLiteral("err.txt"))).contains("interrupted"));
    }
}

namespace {

// The runner's child that runs the Hyper engine, or 0.
pid_t hyperEngineOf(pid_t runner)
{
    const QString tasks = QStringLiteral("/proc/%1/task").arg(runner);
    for (const QString &t : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        for (const QByteArray &child : readFileBytes(tasks + QLatin1Char('/') + t + QStringLiteral("/children")).split(' ')) {
            const pid_t pid = pid_t(child.trimmed().toLongLong());
            if (pid > 0 && readFileBytes(QStringLiteral("/proc/%1/cmdline").arg(pid)).contains("hyperd"))
                return pid;
        }
    return 0;
}

} // namespace

// The Hyper engine stops answering while a WriteHyper run is under way, so
// the writer cannot end when the run is stopped: the watchdog ends the run
// and removes the engine's file under its temporary name and the lock file,
// and the old file stays as it was.
TEST(Signals, TheWatchdogRemovesWhatAStuckHyperWriterLeaves)
{
    QTemporaryDir dir;
    writeFileBytes(dir.filePath(QStringLiteral("old.csv")), "a,b\n1,old\n");
    {
        ProgramOptions options;
        options.workingDirectory = dir.path();
        const ProgramResult r =
            runProgram(runnerPath(), {QStringLiteral("convert"), QStringLiteral("old.csv"), QStringLiteral("out.hyper")}, options);
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    }
    const QByteArray old = readFileBytes(dir.filePath(QStringLiteral("out.hyper")));
    ASSERT_FALSE(old.isEmpty());
    const QStringList hyperFiles{QStringLiteral(".out.hyper*")};

    const QByteArray fifo = QFile::encodeName(dir.filePath(QStringLiteral("in.csv")));
    ASSERT_EQ(::mkfifo(fifo.constData(), 0600), 0);
    RunnerRun run;
    ASSERT_TRUE(run.start(dir.path(), {QStringLiteral("convert"), QStringLiteral("in.csv"), QStringLiteral("out.hyper")}));
    const int writer = ::open(fifo.constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    // More than the reader takes in one block, so that rows reach the writer.
    QByteArray rows = "a,b\n";
    for (int i = 0; i < 200000; ++i)
        rows += QByteArray::number(i) + ",new " + QByteArray::number(i) + '\n';
    ASSERT_TRUE(feed(writer, rows));
    // The engine has made its file beside the target and the reader waits
    // for more rows.
    pid_t engine = 0;
    ASSERT_TRUE(waitUntil([&] {
        engine = hyperEngineOf(run.program.pid());
        return engine > 0 && QFileInfo::exists(dir.filePath(QStringLiteral(".out.hyper.writing.hyper"))) &&
               QFileInfo::exists(dir.filePath(QStringLiteral(".out.hyper.writing.lock"))) &&
               someThreadWaitsIn(run.program.pid(), {"pipe_read", "poll", "pipe_wait"});
    }));
    ASSERT_EQ(::kill(engine, SIGSTOP), 0);
    ::kill(run.program.pid(), SIGTERM);
    const int code = run.endsWithin(10000);
    ::close(writer);
    // The engine ends with the runner; should it not, it is ended here.
    if (readFileBytes(QStringLiteral("/proc/%1/cmdline").arg(engine)).contains("hyperd"))
        ::kill(engine, SIGKILL);
    EXPECT_EQ(code, 128 + SIGTERM);
    const QByteArray err = readFileBytes(run.errFile);
    EXPECT_TRUE(err.contains("an action did not stop")) << err.toStdString();
    EXPECT_EQ(QDir(dir.path()).entryList(hyperFiles, QDir::AllEntries | QDir::Hidden | QDir::System), QStringList());
    EXPECT_EQ(readFileBytes(dir.filePath(QStringLiteral("out.hyper"))), old);
}
