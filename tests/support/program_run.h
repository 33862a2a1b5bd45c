// Programs that the tests start, with fork and exec rather than QProcess.
//
// QProcess runs its child-side code in memory shared with the parent until
// exec; once a test process has done that, the thread checker no longer sees
// its locking and reports races between correctly locked threads. Here the
// child only makes calls that are safe in a signal handler before exec.
//
// A child is killed by the kernel when the thread that started it ends, so
// that nothing outlives a test that dies: start programs from the test's own
// thread.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <sys/types.h>

struct ProgramOptions {
    // The child's working folder; empty keeps the test's.
    QString workingDirectory;
    // "NAME=value" entries that replace or add to the test's environment.
    QStringList environment;
    // Given on the child's standard input, which then ends.
    QByteArray input;
    // Run in the child just before exec: only calls that are safe in a
    // signal handler (setrlimit, signal).
    std::function<void()> inChild;
    // After this long the child is killed and the run has not finished.
    int timeoutMs = 60000;
};

struct ProgramResult {
    // The program started and ended before the timeout.
    bool finished = false;
    // Its exit code, or -1 when a signal ended it, it timed out or it did
    // not start.
    int exitCode = -1;
    // The signal that ended it, or 0.
    int signal = 0;
    QByteArray out;
    QByteArray err;
    // Why it did not start or did not finish.
    QString error;
};

// Runs a program to its end. A program named without a folder is looked for
// on PATH.
ProgramResult runProgram(const QString &program, const QStringList &arguments, const ProgramOptions &options = {});

// Runs a program in cwd with a terminal as its standard streams, and returns
// all it wrote there; *code is its exit code, or -1 when a signal ended it.
QByteArray runOnTerminal(const QString &program, const QStringList &arguments, const QString &cwd, int *code);

// A program left running while a test talks to it; its standard streams are
// /dev/null. It is stopped when this goes.
class RunningProgram {
public:
    RunningProgram() = default;
    ~RunningProgram();
    RunningProgram(const RunningProgram &) = delete;
    RunningProgram &operator=(const RunningProgram &) = delete;

    // False, with the reason in error(), when it did not start. The
    // options' input and timeout are not used.
    bool start(const QString &program, const QStringList &arguments, const ProgramOptions &options = {});
    pid_t pid() const { return m_pid; }
    bool running() const { return m_pid > 0; }
    QString error() const { return m_error; }
    // Asks it to end (SIGTERM), kills it after graceMs, and waits for it.
    // Its exit code, or -1 when a signal ended it or nothing was running.
    int stop(int graceMs = 5000);
    // Waits for it to end by itself; the same exit code.
    int wait();

private:
    pid_t m_pid = -1;
    QString m_error;
};
