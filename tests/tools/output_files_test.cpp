// What the writers' output files leave on the disk when a run is killed,
// how they reach it, and how long their names may be.
#include "support/program_run.h"
#include "support/test_support.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <functional>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

QString runnerPath()
{
    return distDir() + QStringLiteral("/bin/tessaril-run");
}

QStringList entries(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// Waits until the condition holds, or 20 seconds have passed.
bool waitFor(const std::function<bool()> &condition)
{
    QDeadlineTimer deadline(20000);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(5);
    }
    return true;
}

// The process holds a file of the folder open for writing, other than skip.
bool writesInto(pid_t pid, const QString &folder, const QString &skip)
{
    const QString fds = QStringLiteral("/proc/%1/fd").arg(pid);
    for (const QString &fd : QDir(fds).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        char buf[4096];
        const ssize_t n = ::readlink(QFile::encodeName(fds + QLatin1Char('/') + fd).constData(), buf, sizeof buf);
        if (n <= 0)
            continue;
        const QString target = QFile::decodeName(QByteArray(buf, int(n)));
        if (target.startsWith(folder + QLatin1Char('/')) && target != skip)
            return true;
    }
    return false;
}

// The writing end of a FIFO, opened once its reader has opened it.
int openFifoWriter(const QString &fifo)
{
    int fd = -1;
    waitFor([&] {
        fd = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return fd >= 0;
    });
    if (fd >= 0)
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

bool writeAll(int fd, const QByteArray &bytes)
{
    const char *p = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n <= 0)
            return false;
        p += n;
        left -= n;
    }
    return true;
}

QByteArray manyRows(int count)
{
    QByteArray rows = "id,text\n";
    for (int i = 0; i < count; ++i)
        rows += QByteArray::number(i) + ",some text that makes the rows long enough to flush\n";
    return rows;
}

qint64 deadPid()
{
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

} // namespace

// kill -9 gives a writer no chance to clean up: what it was writing must
// not stay behind, or, where a file system has no unnamed files, it must be
// named so that the next run into that folder removes it.
TEST(OutputFiles, AKilledRunLeavesNothingThatTheNextRunDoesNotRemove)
{
    struct Case {
        const char *what;
        const char *target;
        bool named; // as on a file system without unnamed files
    } cases[] = {
        {"CSV", "out.csv", false},
        {"QVX", "out.qvx", false},
        {"CSV, named", "out.csv", true},
        {"QVX, named", "out.qvx", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir dir;
        const QString target = dir.filePath(QLatin1String(c.target));
        const QString fifo = dir.filePath(QStringLiteral("in.csv"));
        writeFileBytes(target, "the old file");
        writeFileBytes(dir.filePath(QStringLiteral("small.csv")), "a\n1\n");
        ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        ProgramOptions options;
        options.workingDirectory = dir.path();
        if (c.named)
            options.environment << QStringLiteral("TESSARIL_NAMED_TEMPS=1");

        RunningProgram run;
        ASSERT_TRUE(run.start(runnerPath(),
                              {QStringLiteral("convert"), QStringLiteral("in.csv"), QLatin1String(c.target)}, options))
            << run.error().toStdString();
        const int in = openFifoWriter(fifo);
        ASSERT_GE(in, 0);
        // More than the writers' 1 MiB buffer: the new file has grown.
        EXPECT_TRUE(writeAll(in, manyRows(60000)));
        ASSERT_TRUE(waitFor([&] { return writesInto(run.pid(), dir.path(), fifo); }));
        ::kill(run.pid(), SIGKILL);
        run.wait();
        ::close(in);

        QStringList left = entries(dir.path());
        left.removeAll(QStringLiteral("in.csv"));
        left.removeAll(QStringLiteral("small.csv"));
        left.removeAll(QLatin1String(c.target));
        if (c.named) {
            ASSERT_EQ(left.size(), 1) << left.join(' ').toStdString();
            EXPECT_TRUE(left[0].startsWith(QLatin1Char('.') + QLatin1String(c.target) + QStringLiteral(".~")))
                << left[0].toStdString();
            EXPECT_GT(QFileInfo(dir.filePath(left[0])).size(), 1 << 20);
        } else {
            EXPECT_EQ(left, QStringList());
        }
        EXPECT_EQ(readFileBytes(target), QByteArray("the old file"));

        // The next run of the same target cleans up after the killed one.
        const ProgramResult next = runProgram(
            runnerPath(), {QStringLiteral("convert"), QStringLiteral("small.csv"), QLatin1String(c.target)}, options);
        EXPECT_EQ(next.exitCode, 0) << next.err.toStdString();
        EXPECT_EQ(entries(dir.path()),
                  (QStringList{QStringLiteral("in.csv"), QLatin1String(c.target), QStringLiteral("small.csv")}));
    }
}

// A QVD is converted through a folder of the runner's own; one that a
// killed runner left is removed by the next QVD run, and only then when its
// runner is gone.
TEST(OutputFiles, ARunnersTemporaryFolderLeftByAKillIsRemovedByTheNextRun)
{
    QTemporaryDir dir;
    const QString tmp = dir.filePath(QStringLiteral("tmp"));
    ASSERT_TRUE(QDir().mkpath(tmp));
    const QString qvd = sharedDir() + QStringLiteral("/fixtures/qvd/tab1.qvd");
    ASSERT_TRUE(QFileInfo::exists(qvd));
    // The runner waits in the open of a FIFO that nothing reads.
    const QString fifo = dir.filePath(QStringLiteral("out.csv"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    ProgramOptions options;
    options.workingDirectory = dir.path();
    options.environment << QStringLiteral("TMPDIR=") + tmp;
    RunningProgram run;
    ASSERT_TRUE(run.start(runnerPath(), {QStringLiteral("convert"), qvd, fifo}, options)) << run.error().toStdString();
    const QString own = QStringLiteral("tessaril-run-%1-").arg(run.pid());
    ASSERT_TRUE(waitFor([&] { return !entries(tmp).filter(own).isEmpty(); }));
    ::kill(run.pid(), SIGKILL);
    run.wait();
    const QStringList killed = entries(tmp);
    ASSERT_EQ(killed.size(), 1) << killed.join(' ').toStdString();

    // Beside it: one of a live process, and one of another user.
    const QString live = QStringLiteral("tessaril-run-1-abcdef");
    const QString foreign = QStringLiteral("tessaril-run-%1-ghijkl").arg(deadPid());
    ASSERT_TRUE(QDir(tmp).mkdir(live));
    ASSERT_TRUE(QDir(tmp).mkdir(foreign));
    if (::geteuid() == 0)
        ASSERT_EQ(::chown(QFile::encodeName(tmp + QLatin1Char('/') + foreign).constData(), 4321, 4321), 0);
    else
        ASSERT_TRUE(QDir(tmp).rmdir(foreign));

    const ProgramResult next = runProgram(runnerPath(), {QStringLiteral("convert"), qvd, QStringLiteral("-")}, options);
    EXPECT_EQ(next.exitCode, 0) << next.err.toStdString();
    QStringList expected{live};
    if (::geteuid() == 0)
        expected << foreign;
    expected.sort();
    EXPECT_EQ(entries(tmp), expected);
}
