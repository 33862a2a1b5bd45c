/*
 * Checks the helpers that start programs for the tests by running small real ones, mostly sh,
 * sleep and echo, and comparing what comes back with what they were told to do. The cases cover
 * the ways a run can end, streams larger than the kernel buffers, the child's folder, environment
 * and limits, and the life of a background program. The last test calls ChildProcesses directly,
 * to see how it treats a descriptor handed to the child.
 */
#include "tessaril/child_processes.h"

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "support/program_run.h"
#include "support/test_support.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <sys/resource.h>

namespace {

// Signal 0 delivers nothing and only checks that the pid exists; a failure other than ESRCH, such
// as EPERM, still means that it does. An ended child that nobody has waited for also counts as
// existing, so false shows that it was reaped too.
bool alive(pid_t pid)
{
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

} // namespace

// A program ended by a signal still counts as finished, with exit code -1 and the signal's number.
// A timeout or a failed start is not finished, and only then is there an error text. The two
// failed starts differ: a bare name fails in the PATH search, a name with a slash skips it.
TEST(ProgramRun, HowAProgramEndsIsWhatTheResultSays)
{
    struct Case {
        const char *name;
        QString program;
        QStringList arguments;
        int timeoutMs;
        bool finished;
        int exitCode;
        int signal;
    } const cases[] = {
        {"exit code", QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("exit 3")}, 60000, true, 3, 0},
        {"killed",
         QStringLiteral("sh"),
         {QStringLiteral("-c"), QStringLiteral("kill -KILL $$")},
         60000,
         true,
         -1,
         SIGKILL},
        {"timed out", QStringLiteral("sleep"), {QStringLiteral("600")}, 100, false, -1, 0},
        {"not on PATH", QStringLiteral("no-such-program-here"), {}, 60000, false, -1, 0},
        {"cannot exec", QStringLiteral("/nonexistent/program"), {}, 60000, false, -1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ProgramOptions options;
        options.timeoutMs = c.timeoutMs;
        const ProgramResult r = runProgram(c.program, c.arguments, options);
        EXPECT_EQ(r.finished, c.finished) << r.error.toStdString();
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_EQ(r.signal, c.signal);
        EXPECT_EQ(r.error.isEmpty(), c.finished) << r.error.toStdString();
    }
}

TEST(ProgramRun, LargeInputAndBothOutputsPassWithoutBlocking)
{
    // More than a pipe holds, on every stream at once: the child fills its
    // standard error before it reads anything.
    QByteArray input(4 << 20, 0);
    // The i / 1000 term shifts the pattern every 1000 bytes, so it does not simply repeat every
    // 256 and a lost or misplaced block shows up.
    for (qsizetype i = 0; i < input.size(); ++i)
        input[i] = char(i * 31 + i / 1000);
    ProgramOptions options;
    options.input = input;
    // cat starts only after head has written its 3000000 bytes, so a runner that sent all its
    // input before reading would wait for the child while the child waited for it.
    const ProgramResult r = runProgram(
        QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("head -c 3000000 /dev/zero >&2; cat")}, options);
    ASSERT_TRUE(r.finished) << r.error.toStdString();
    EXPECT_EQ(r.exitCode, 0);
    // Compared inside EXPECT_TRUE so that a failure prints a size and not megabytes of data.
    EXPECT_TRUE(r.out == input) << r.out.size();
    EXPECT_TRUE(r.err == QByteArray(3000000, 0)) << r.err.size();
}

TEST(ProgramRun, AChildThatStopsReadingItsInputEndsTheRunNormally)
{
    ProgramOptions options;
    // 4 MiB is more than the socket takes unread, so the input cannot all be sent before the shell
    // ends.
    options.input = QByteArray(4 << 20, 'x');
    const ProgramResult r =
        runProgram(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("echo done")}, options);
    ASSERT_TRUE(r.finished) << r.error.toStdString();
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, QByteArray("done\n"));
}

TEST(ProgramRun, FolderEnvironmentAndTheChildsOwnSetUpApply)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    qputenv("TESSARIL_PROGRAM_RUN_KEPT", "kept");
    qputenv("TESSARIL_PROGRAM_RUN_REPLACED", "old");
    ProgramOptions options;
    options.workingDirectory = dir.path();
    options.environment << QStringLiteral("TESSARIL_PROGRAM_RUN_REPLACED=new")
                        << QStringLiteral("TESSARIL_PROGRAM_RUN_ADDED=added");
    // This runs after the fork, so the limit of 37 descriptors holds for the child alone and
    // ulimit -n reports it there.
    options.inChild = [] {
        const rlimit limit{37, 37};
        ::setrlimit(RLIMIT_NOFILE, &limit);
    };
    const ProgramResult r =
        runProgram(QStringLiteral("sh"),
                   {QStringLiteral("-c"),
                    QStringLiteral("pwd; echo $TESSARIL_PROGRAM_RUN_KEPT $TESSARIL_PROGRAM_RUN_REPLACED "
                                   "$TESSARIL_PROGRAM_RUN_ADDED; env | grep -c ^TESSARIL_PROGRAM_RUN_REPLACED=; "
                                   "ulimit -n")},
                   options);
    // Removed before the first ASSERT, which would leave the test early and let the variables
    // reach later ones.
    qunsetenv("TESSARIL_PROGRAM_RUN_KEPT");
    qunsetenv("TESSARIL_PROGRAM_RUN_REPLACED");
    ASSERT_TRUE(r.finished) << r.error.toStdString();
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    // The temporary folder may be reached through a symbolic link, while pwd can print the
    // resolved path. The 1 is grep's count of entries for the replaced name.
    EXPECT_EQ(QString::fromLocal8Bit(r.out),
              QDir(dir.path()).canonicalPath() + QStringLiteral("\nkept new added\n1\n37\n"));
}

TEST(ProgramRun, ARunningProgramIsStoppedWaitedForAndGoneWithItsOwner)
{
    {
        RunningProgram p;
        ASSERT_TRUE(p.start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("exit 4")}))
            << p.error().toStdString();
        EXPECT_EQ(p.wait(), 4);
        EXPECT_FALSE(p.running());
    }
    {
        // Once it has set SIGTERM aside, only the kill after the grace
        // period ends it.
        RunningProgram p;
        // An ignored signal stays ignored across exec, and exec keeps the pid, so the signals from
        // stop reach sleep itself.
        ASSERT_TRUE(
            p.start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("trap '' TERM; exec sleep 600")}));
        const pid_t pid = p.pid();
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(alive(pid));
        // Ended by a signal, so there is no exit code to return.
        EXPECT_EQ(p.stop(100), -1);
        EXPECT_FALSE(alive(pid));
    }
    pid_t pid = -1;
    {
        RunningProgram p;
        ASSERT_TRUE(p.start(QStringLiteral("sleep"), {QStringLiteral("600")}));
        // Copied out because p is gone when the pid is checked again; its destructor must have
        // both ended and reaped the program.
        pid = p.pid();
        EXPECT_TRUE(alive(pid));
    }
    EXPECT_FALSE(alive(pid));
    RunningProgram missing;
    EXPECT_FALSE(missing.start(QStringLiteral("/nonexistent/program"), {}));
    EXPECT_FALSE(missing.error().isEmpty());
    EXPECT_FALSE(missing.running());
}

// The host's registry and these tests start children through the same
// fork and exec: a stream that the child cannot be given fails the start
// instead of leaving the child with the parent's.
TEST(ChildProcesses, AStreamThatCannotBeGivenFailsTheStartAndAGoodOneIsUsed)
{
    QString error;
    // A descriptor far above any that the start itself opens.
    const int closed = 900;
    // Makes sure that 900 really is unused in this process, as the expected EBADF depends on it.
    ASSERT_EQ(::fcntl(closed, F_GETFD), -1);
    EXPECT_EQ(ChildProcesses::instance().start(QStringLiteral("/bin/true"), {}, &error, closed), -1);
    EXPECT_EQ(error, QString::fromLocal8Bit(std::strerror(EBADF)));

    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    const qint64 pid = ChildProcesses::instance().start(QStringLiteral("/bin/echo"), {QStringLiteral("given")}, &error, pipe[1]);
    ::close(pipe[1]);
    ASSERT_GT(pid, 0) << error.toStdString();
    char buf[16] = {};
    // Five letters and the newline make 6 bytes; the rest of buf is zero, which ends the string
    // for the comparison below.
    EXPECT_EQ(::read(pipe[0], buf, sizeof buf), 6);
    EXPECT_STREQ(buf, "given\n");
    ::close(pipe[0]);
    // -2 is no exit code, so a 0 afterwards must have been stored by waitFor.
    int code = -2;
    EXPECT_TRUE(ChildProcesses::instance().waitFor(pid, 60000, &code));
    EXPECT_EQ(code, 0);
}
