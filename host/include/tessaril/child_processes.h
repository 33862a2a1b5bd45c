#pragma once

#include <QMutex>
#include <QProcess>
#include <QSet>

// The host's registry of child processes. A child that is prepared before it
// starts is killed by the kernel when the host dies; every registered child
// still running is killed when the host ends normally.
class ChildProcesses {
public:
    static ChildProcesses &instance();

    // Call before QProcess::start: the child gets the host's death signal.
    static void prepare(QProcess &process);
    void add(qint64 pid);
    void remove(qint64 pid);
    void killAll();

private:
    QMutex m_mutex;
    QSet<qint64> m_pids;
};
