// What the writers' output files leave on the disk when a run is killed,
// how they reach it, and how long their names may be.
#include "support/program_run.h"
#include "support/test_support.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <functional>
#include <thread>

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
    const QString viaConverter = QStringLiteral("--reader");
    // The runner waits in the open of a FIFO that nothing reads. A readQVX
    // key makes it read the QVD through the converter and its folder.
    const QString fifo = dir.filePath(QStringLiteral("out.csv"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    ProgramOptions options;
    options.workingDirectory = dir.path();
    options.environment << QStringLiteral("TMPDIR=") + tmp;
    RunningProgram run;
    ASSERT_TRUE(run.start(runnerPath(), {QStringLiteral("convert"), viaConverter, QStringLiteral("bufferSize=1"), qvd, fifo}, options)) << run.error().toStdString();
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

    const ProgramResult next = runProgram(runnerPath(), {QStringLiteral("convert"), viaConverter, QStringLiteral("bufferSize=1"), qvd, QStringLiteral("-")}, options);
    EXPECT_EQ(next.exitCode, 0) << next.err.toStdString();
    QStringList expected{live};
    if (::geteuid() == 0)
        expected << foreign;
    expected.sort();
    EXPECT_EQ(entries(tmp), expected);
}

namespace {

QString qvd2qvxPath()
{
    return distDir() + QStringLiteral("/bin/qvd2qvx");
}

// The output's folder limits the length of one name, usually to 255 bytes.
long nameLimit(const QString &folder)
{
    return ::pathconf(QFile::encodeName(folder).constData(), _PC_NAME_MAX);
}

} // namespace

// The new file's name beside a target adds to the target's: a target whose
// name nearly fills the limit is written all the same.
TEST(OutputFiles, TargetNamesUpToTheLimitAreWritten)
{
    QTemporaryDir dir;
    const long limit = nameLimit(dir.path());
    ASSERT_GE(limit, 255);
    writeFileBytes(dir.filePath(QStringLiteral("in.csv")), "a,b\n1,x\n2,y\n");
    const QString qvd = sharedDir() + QStringLiteral("/fixtures/qvd/tab1.qvd");
    struct Case {
        const char *what;
        int bytes;
        const char *suffix;
        bool named;
    } cases[] = {
        {"CSV of 233 bytes", 233, ".csv", false},       {"CSV of 255 bytes", 255, ".csv", false},
        {"QVX of 240 bytes", 240, ".qvx", false},       {"QVX of 255 bytes", 255, ".qvx", false},
        {"CSV of 255 bytes, named", 255, ".csv", true}, {"QVX of 255 bytes, named", 255, ".qvx", true},
        {"qvd2qvx, 255 bytes", 255, "qvd2qvx", false},  {"qvd2qvx, 255 bytes, named", 255, "qvd2qvx", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const bool converter = QByteArray(c.suffix) == "qvd2qvx";
        const QString suffix = converter ? QStringLiteral(".qvx") : QLatin1String(c.suffix);
        const QString name = QString(c.bytes - int(suffix.size()), QLatin1Char('n')) + suffix;
        const QString target = dir.filePath(name);
        writeFileBytes(target, "old");
        ProgramOptions options;
        options.workingDirectory = dir.path();
        if (c.named)
            options.environment << QStringLiteral("TESSARIL_NAMED_TEMPS=1");
        const ProgramResult r =
            converter ? runProgram(qvd2qvxPath(), {qvd, QStringLiteral("-o"), target}, options)
                      : runProgram(runnerPath(), {QStringLiteral("convert"), QStringLiteral("in.csv"), name}, options);
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        const QByteArray bytes = readFileBytes(target);
        EXPECT_NE(bytes, QByteArray("old"));
        if (!converter) {
            const ProgramResult back =
                runProgram(runnerPath(), {QStringLiteral("convert"), name, QStringLiteral("-")}, options);
            EXPECT_EQ(back.out, QByteArray("a,b\n1,x\n2,y\n")) << back.err.toStdString();
        } else {
            EXPECT_TRUE(bytes.startsWith("<?xml")) << bytes.left(40).toStdString();
        }
        QFile::remove(target);
        EXPECT_EQ(entries(dir.path()), QStringList{QStringLiteral("in.csv")});
    }
}

namespace {

// The calls that put a file on the disk, as strace saw them.
QStringList syncCalls(const QString &log)
{
    QStringList calls;
    for (const QByteArray &line : readFileBytes(log).split('\n')) {
        const QString l = QString::fromUtf8(line);
        const qsizetype call =
            l.indexOf(QRegularExpression(QStringLiteral("\\b(fsync|fdatasync|rename|renameat2?)\\(")));
        if (call >= 0 && !l.contains(QStringLiteral("resumed")))
            calls << l.mid(call).section(QLatin1Char('('), 0, 0);
    }
    return calls;
}

} // namespace

// After a power cut a renamed file can be empty unless its bytes reached
// the disk before the rename, and the rename unless the folder did after
// it: each output has its file synced, then its rename, then its folder.
TEST(OutputFiles, EachOutputIsSyncedBeforeItsRenameAndItsFolderAfter)
{
    if (QStandardPaths::findExecutable(QStringLiteral("strace")).isEmpty())
        GTEST_FAIL() << "strace is needed";
    QTemporaryDir dir;
    writeFileBytes(dir.filePath(QStringLiteral("in.csv")), "city,n\nParis,1\nRome,2\nOslo,3\n");
    const QString qvd = sharedDir() + QStringLiteral("/fixtures/qvd/tab1.qvd");
    const QString runner = runnerPath();
    struct Case {
        const char *what;
        QStringList command;
        int outputs;
    } cases[] = {
        {"CSV", {runner, QStringLiteral("convert"), QStringLiteral("in.csv"), QStringLiteral("out.csv")}, 1},
        {"QVX", {runner, QStringLiteral("convert"), QStringLiteral("in.csv"), QStringLiteral("out.qvx")}, 1},
        {"QVX split in three",
         {runner, QStringLiteral("convert"), QStringLiteral("--writer"), QStringLiteral("split=1"),
          QStringLiteral("--writer"), QStringLiteral("splitVar=city"), QStringLiteral("in.csv"),
          QStringLiteral("by.qvx")},
         3},
        {"qvd2qvx", {qvd2qvxPath(), qvd, QStringLiteral("-o"), dir.filePath(QStringLiteral("tab1.qvx"))}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QString log = dir.filePath(QStringLiteral("strace.log"));
        ProgramOptions options;
        options.workingDirectory = dir.path();
        // The leak checker stops itself under a tracer.
        const QByteArray asan = qgetenv("ASAN_OPTIONS");
        options.environment << QStringLiteral("ASAN_OPTIONS=%1%2detect_leaks=0")
                                   .arg(QString::fromLocal8Bit(asan), asan.isEmpty() ? QString() : QStringLiteral(":"));
        const ProgramResult r = runProgram(
            QStringLiteral("strace"),
            QStringList{QStringLiteral("-f"), QStringLiteral("-qq"), QStringLiteral("-e"),
                        QStringLiteral("trace=fsync,fdatasync,rename,renameat,renameat2"), QStringLiteral("-o"), log} +
                c.command,
            options);
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
        // The files of a split run are ended one by one and named at its end.
        QStringList expected;
        for (int i = 0; i < c.outputs; ++i)
            expected << QStringLiteral("fsync");
        for (int i = 0; i < c.outputs; ++i)
            expected << QStringLiteral("rename") << QStringLiteral("fsync");
        EXPECT_EQ(syncCalls(log), expected) << readFileBytes(log).toStdString();
    }
}

namespace {

// Each sync_file_range and fsync call that strace saw, in order, as "CALL
// RESULT" ("sync_file_range 0", "sync_file_range ESPIPE", "fsync 0").
QStringList syncResults(const QString &log)
{
    QStringList calls;
    const QRegularExpression done(QStringLiteral("\\b(sync_file_range|fsync)\\(.*\\)\\s+= (\\S+)(?: (E[A-Z]+))?"));
    const QRegularExpression resumed(
        QStringLiteral("<\\.\\.\\. (sync_file_range|fsync) resumed>.*= (\\S+)(?: (E[A-Z]+))?"));
    for (const QByteArray &line : readFileBytes(log).split('\n')) {
        const QString l = QString::fromUtf8(line);
        QRegularExpressionMatch m = done.match(l);
        if (!m.hasMatch())
            m = resumed.match(l);
        if (m.hasMatch())
            calls << m.captured(1) + QLatin1Char(' ') +
                         (m.captured(2) == QLatin1String("0") ? m.captured(2) : m.captured(3));
    }
    return calls;
}

} // namespace

// A large output is sent to the disk while it is written, so that its
// closing sync has little left to do: every writer asks for it, and the
// sync still comes after. A pipe refuses it once and gets the same bytes.
TEST(OutputFiles, LargeOutputsAreWrittenOutWhileTheyAreWritten)
{
    if (QStandardPaths::findExecutable(QStringLiteral("strace")).isEmpty())
        GTEST_FAIL() << "strace is needed";
    QTemporaryDir dir;
    // About 23 MB, so that each output is several steps of write-back.
    QByteArray csv = "id,name,amount\n";
    for (qint64 i = 0; i < 600000; ++i)
        csv += QByteArray::number(i) + ",customer number " + QByteArray::number(i * 7919 % 1000003) + ',' +
               QByteArray::number(double(i) * 0.37, 'f', 2) + '\n';
    writeFileBytes(dir.filePath(QStringLiteral("in.csv")), csv);
    const QString runner = runnerPath();
    struct Case {
        const char *what;
        QStringList command;
    } cases[] = {
        {"writeCSV", {runner, QStringLiteral("convert"), QStringLiteral("in.csv"), QStringLiteral("out.csv")}},
        {"writeQVX", {runner, QStringLiteral("convert"), QStringLiteral("in.csv"), QStringLiteral("out.qvx")}},
        {"writeQVD", {runner, QStringLiteral("convert"), QStringLiteral("in.csv"), QStringLiteral("out.qvd")}},
        {"qvd2qvx", {qvd2qvxPath(), QStringLiteral("out.qvd"), QStringLiteral("-o"), QStringLiteral("back.qvx")}},
    };
    auto traced = [&](const QStringList &command, QStringList *calls) {
        const QString log = dir.filePath(QStringLiteral("strace.log"));
        ProgramOptions options;
        options.workingDirectory = dir.path();
        const QByteArray asan = qgetenv("ASAN_OPTIONS");
        options.environment << QStringLiteral("ASAN_OPTIONS=%1%2detect_leaks=0")
                                   .arg(QString::fromLocal8Bit(asan), asan.isEmpty() ? QString() : QStringLiteral(":"));
        const ProgramResult r =
            runProgram(QStringLiteral("strace"),
                       QStringList{QStringLiteral("-f"), QStringLiteral("-qq"), QStringLiteral("-e"),
                                   QStringLiteral("trace=sync_file_range,fsync"), QStringLiteral("-o"), log} +
                           command,
                       options);
        *calls = syncResults(log);
        return r;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QStringList calls;
        const ProgramResult r = traced(c.command, &calls);
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
        // Two stretches started and the first waited for, all before
        // the file's sync and its folder's.
        const qsizetype ranges = calls.count(QStringLiteral("sync_file_range 0"));
        EXPECT_GE(ranges, 3) << calls.join(QLatin1Char(',')).toStdString();
        EXPECT_EQ(calls.mid(ranges), QStringList(2, QStringLiteral("fsync 0")))
            << calls.join(QLatin1Char(',')).toStdString();
    }

    // The same CSV into a FIFO, which is written in place.
    const QString fifo = dir.filePath(QStringLiteral("pipe.csv"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    FifoReader reader(fifo);
    QStringList calls;
    const ProgramResult r =
        traced({runner, QStringLiteral("convert"), QStringLiteral("in.csv"), QStringLiteral("pipe.csv")}, &calls);
    const QByteArray received = reader.finish();
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(calls, QStringList{QStringLiteral("sync_file_range ESPIPE")});
    const QByteArray written = readFileBytes(dir.filePath(QStringLiteral("out.csv")));
    EXPECT_EQ(received.size(), written.size());
    EXPECT_TRUE(received == written);
}
