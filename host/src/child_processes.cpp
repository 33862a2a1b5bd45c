/*
 * Starts child processes and keeps a registry of them. spawnChild forks, execs and learns through
 * a pipe whether the exec worked; start prepares its arguments, registers the pid and notes which
 * pipe the child writes to. waitFor reaps a child and stores its exit code for other waiters,
 * while kill and killAll end children with SIGKILL. Threads share the registry under m_mutex.
 */
#include "tessaril/child_processes.h"

#include <QFile>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

ChildProcesses &ChildProcesses::instance()
{
    static ChildProcesses registry;
    return registry;
}

qint64 spawnChild(const ChildSetup &setup, QString *error)
{
    const int nul = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (nul < 0) {
        if (error)
            *error = QStringLiteral("/dev/null: ") + QString::fromLocal8Bit(std::strerror(errno));
        return -1;
    }
    // -1 selects /dev/null and -2 the parent's own stream; other values are taken as descriptors.
    auto stream = [nul](int fd, int own) { return fd == -1 ? nul : fd == -2 ? own : fd; };
    const int in = stream(setup.in, STDIN_FILENO);
    const int out = stream(setup.out, STDOUT_FILENO);
    const int err = stream(setup.err, STDERR_FILENO);
    const char *cwd = setup.workingDirectory && *setup.workingDirectory ? setup.workingDirectory : nullptr;

    // The child writes its errno here when it cannot exec; the pipe closes
    // empty when exec succeeds.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        if (error)
            *error = QString::fromLocal8Bit(std::strerror(errno));
        ::close(nul);
        return -1;
    }
    // Taken before the fork, so that the child can compare it with getppid. Linux ties the death
    // signal to the thread that forked, so that thread has to outlive the child.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent ended before the signal was asked for.
        if (::getppid() != parent)
            ::_exit(127);
        // dup2 leaves the copies open across exec; a stream the child was
        // meant to have and did not get fails the start.
        if ((in != STDIN_FILENO && ::dup2(in, STDIN_FILENO) < 0) ||
            (out != STDOUT_FILENO && ::dup2(out, STDOUT_FILENO) < 0) ||
            (err != STDERR_FILENO && ::dup2(err, STDERR_FILENO) < 0) || (cwd && ::chdir(cwd) != 0)) {
            const int why = errno;
            [[maybe_unused]] const ssize_t n = ::write(report[1], &why, sizeof why);
            ::_exit(127);
        }
        // Runs with the streams and the folder already set. In a process with several threads, a
        // forked child may make only async-signal-safe calls until exec.
        if (setup.inChild)
            setup.inChild();
        // Neither call searches PATH, so argv[0] must be a path; a relative one is looked up from
        // the new working directory.
        if (setup.envp)
            ::execve(setup.argv[0], setup.argv, setup.envp);
        else
            ::execv(setup.argv[0], setup.argv);
        const int why = errno;
        [[maybe_unused]] const ssize_t n = ::write(report[1], &why, sizeof why);
        ::_exit(127);
    }
    // Saved at once, because the close calls below can change errno. The parent's copy of the
    // write end must be closed before the read, which would otherwise never see the end of the
    // pipe.
    const int forkErrno = errno;
    ::close(report[1]);
    ::close(nul);
    if (pid < 0) {
        ::close(report[0]);
        if (error)
            *error = QString::fromLocal8Bit(std::strerror(forkErrno));
        return -1;
    }
    int why = 0;
    ssize_t n;
    do
        n = ::read(report[0], &why, sizeof why);
    while (n < 0 && errno == EINTR);
    ::close(report[0]);
    // A whole int means the start failed, and the child is reaped here so that no zombie stays.
    // Zero bytes mean that exec closed the pipe.
    if (n == sizeof why) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        if (error)
            *error = QString::fromLocal8Bit(std::strerror(why));
        return -1;
    }
    return pid;
}

qint64 ChildProcesses::start(const QString &program, const QStringList &arguments, QString *error, int standardOutput,
                             int standardError)
{
    // Everything the child needs is made before the fork.
    std::vector<std::string> words;
    words.push_back(QFile::encodeName(program).toStdString());
    for (const QString &a : arguments)
        words.push_back(QFile::encodeName(a).toStdString());
    // The pointers lead into the strings of words, so they are taken once that vector is complete:
    // a later push_back could move the strings.
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    ChildSetup setup;
    setup.argv = argv.data();
    // By default the child's output is discarded, while its errors go to this process's own error
    // stream.
    setup.out = standardOutput >= 0 ? standardOutput : -1;
    setup.err = standardError >= 0 ? standardError : -2;
    const qint64 pid = spawnChild(setup, error);
    if (pid <= 0)
        return pid;
    {
        // A process id comes back once its child is gone: the code kept
        // for the old child is not the new one's.
        QMutexLocker lock(&m_mutex);
        m_exitCodes.remove(pid);
    }
    add(pid);
    struct stat out;
    // Both ends of a pipe share one device and inode, so writerOfPipe finds the child from the
    // read end. A later child started on the same pipe replaces the earlier one.
    if (standardOutput >= 0 && ::fstat(standardOutput, &out) == 0 && S_ISFIFO(out.st_mode)) {
        QMutexLocker lock(&m_mutex);
        m_pipeWriters.insert({quint64(out.st_dev), quint64(out.st_ino)}, pid);
    }
    return pid;
}

qint64 ChildProcesses::writerOfPipe(int fd)
{
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode))
        return -1;
    QMutexLocker lock(&m_mutex);
    return m_pipeWriters.value({quint64(st.st_dev), quint64(st.st_ino)}, -1);
}

bool ChildProcesses::waitFor(qint64 pid, int ms, int *exitCode)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        {
            // One lock over the look and the reaping: two waiters of one
            // child both learn its code, whichever of them reaps it.
            QMutexLocker lock(&m_mutex);
            const auto ended = m_exitCodes.constFind(pid);
            if (ended != m_exitCodes.constEnd()) {
                if (exitCode)
                    *exitCode = *ended;
                return true;
            }
            int status = 0;
            const pid_t r = ::waitpid(pid_t(pid), &status, WNOHANG);
            // A result of 0 means the child is still running. An error other than EINTR, such as
            // no such child, counts as ended; it gives code -1, as does death by a signal.
            if (r == pid_t(pid) || (r < 0 && errno != EINTR)) {
                const int code = r == pid_t(pid) && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                m_exitCodes.insert(pid, code);
                m_pids.remove(pid);
                if (exitCode)
                    *exitCode = code;
                return true;
            }
        }
        // Checked after the look at the child, so ms = 0 still looks once.
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(pause);
        // The pauses run 1, 2, 4, 8, 16 and then 20 ms, with the lock released, so the wait can
        // pass its deadline by about one pause.
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
}

// Blocks until the child is reaped. Its exit code is not stored.
void ChildProcesses::kill(qint64 pid)
{
    ::kill(pid_t(pid), SIGKILL);
    int status = 0;
    while (::waitpid(pid_t(pid), &status, 0) < 0 && errno == EINTR) {
    }
    remove(pid);
}

// A child started directly through spawnChild must be added here for killAll to reach it.
void ChildProcesses::add(qint64 pid)
{
    QMutexLocker lock(&m_mutex);
    m_pids.insert(pid);
}

void ChildProcesses::remove(qint64 pid)
{
    QMutexLocker lock(&m_mutex);
    m_pids.remove(pid);
}

// Signals the children without reaping them; a waitFor on the pid can still do that.
void ChildProcesses::killAll()
{
    QMutexLocker lock(&m_mutex);
    for (qint64 pid : std::as_const(m_pids))
        ::kill(pid_t(pid), SIGKILL);
    m_pids.clear();
}
