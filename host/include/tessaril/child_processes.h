#pragma once

#include <QMutex>
#include <QHash>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>

// The host's registry of child processes. A child started here is killed by
// the kernel when the thread that started it ends (and so when the host
// dies, however it dies); every registered child still running is killed
// when the host ends normally.
//
// Children are started with fork and exec rather than QProcess: QProcess
// runs its child-side code in memory shared with the parent until exec,
// which the thread checker cannot follow once actions run on threads of
// their own.
// What a child is given: its words (argv[0] is the program's path), its
// environment (null: this process's), its working folder (null or empty:
// this process's) and its standard streams (-1: /dev/null, -2: this
// process's own).
struct ChildSetup {
    char *const *argv = nullptr;
    char *const *envp = nullptr;
    const char *workingDirectory = nullptr;
    int in = -1;
    int out = -1;
    int err = -2;
    // Run in the child just before exec: only calls that are safe in a
    // signal handler.
    std::function<void()> inChild;
};

// Forks and execs, the child killed by the kernel when the starting thread
// ends. The child's pid, or -1 with the reason in error: fork, the streams,
// the folder or exec failed. Between fork and exec the child makes only
// calls that are safe in a signal handler.
qint64 spawnChild(const ChildSetup &setup, QString *error);

class ChildProcesses {
public:
    static ChildProcesses &instance();

    // Starts a program with its arguments and registers it. Its standard
    // input is /dev/null, its standard output the descriptor given (-1:
    // /dev/null), its standard error the descriptor given (-1: the host's).
    // The starting thread must outlive the child: wait for it there.
    // Returns the child's process id, or -1 with the reason in error.
    qint64 start(const QString &program, const QStringList &arguments, QString *error, int standardOutput = -1,
                 int standardError = -1);
    // Waits at most ms milliseconds for a child that start gave. True once
    // it has ended, with its exit code, or -1 when a signal ended it; it is
    // then no longer registered. Its exit code is kept, so that every
    // waiter learns it.
    bool waitFor(qint64 pid, int ms, int *exitCode);
    // The child that start gave the pipe or FIFO of fd as its standard
    // output, or -1: a reader of that pipe checks its exit code before it
    // takes the data's end for a good end.
    qint64 writerOfPipe(int fd);
    // Kills a child that start gave and waits for it to end.
    void kill(qint64 pid);

    void add(qint64 pid);
    void remove(qint64 pid);
    void killAll();

private:
    QMutex m_mutex;
    QSet<qint64> m_pids;
    QHash<QPair<quint64, quint64>, qint64> m_pipeWriters; // (device, inode) of the pipe
    QHash<qint64, int> m_exitCodes;
};
