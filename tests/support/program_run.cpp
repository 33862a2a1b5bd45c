/*
 * Runs child programs for tests in three ways. One run to its end has its input fed and both
 * outputs collected through one poll loop under a single deadline. A background program gets
 * /dev/null for its streams and is later stopped or waited for. The third way runs a program on a
 * pseudo-terminal with its own fork. The first two share one path: arguments and environment are
 * laid out in memory, spawnChild forks, and the pid must then be reaped exactly once, since it
 * means nothing afterwards.
 */
#include "support/program_run.h"

#include "tessaril/child_processes.h"

#include <QFile>
#include <QStandardPaths>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

QString errnoText(int e)
{
    return QString::fromLocal8Bit(std::strerror(e));
}

// Setting the descriptor to -1 makes a second call harmless, and it also tells the poll loop in
// runProgram to leave that stream out.
void closeFd(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// The words of a command line or an environment, kept alive for exec.
class CStrings {
public:
    void add(std::string s) { m_words.push_back(std::move(s)); }
    // The pointers are collected only here, once the words are complete: a later add can move the
    // strings and leave earlier pointers dangling. The list ends with the null pointer that exec
    // expects.
    char **pointers()
    {
        m_pointers.clear();
        for (std::string &w : m_words)
            m_pointers.push_back(w.data());
        m_pointers.push_back(nullptr);
        return m_pointers.data();
    }

private:
    std::vector<std::string> m_words;
    std::vector<char *> m_pointers;
};

// The test's environment with the options' entries in place of the same names.
CStrings environmentFor(const QStringList &extra)
{
    CStrings env;
    std::vector<std::string> names;
    for (const QString &e : extra) {
        const QByteArray entry = e.toLocal8Bit();
        names.push_back(entry.left(entry.indexOf('=')).toStdString());
    }
    for (char **e = environ; *e; ++e) {
        const char *eq = std::strchr(*e, '=');
        // An entry without '=' is compared by its whole text.
        const std::string name(*e, eq ? size_t(eq - *e) : std::strlen(*e));
        bool replaced = false;
        for (const std::string &n : names)
            replaced = replaced || n == name;
        // With HOME=/a in the test's environment and HOME=/b in the options, HOME=/a is skipped
        // here and HOME=/b is added below, so the child does not get two entries for one name.
        if (!replaced)
            env.add(*e);
    }
    for (const QString &e : extra)
        env.add(e.toLocal8Bit().toStdString());
    return env;
}

// The child's ends of its standard streams; -1 is /dev/null.
struct ChildStreams {
    int in = -1;
    int out = -1;
    int err = -1;
};

// Starts the program; its pid, or -1 with the reason in error. Every
// descriptor the child is not given is close-on-exec.
pid_t spawn(const QString &program, const QStringList &arguments, const ProgramOptions &options,
            const ChildStreams &streams, QString *error)
{
    // Everything the child needs is made before the fork.
    QString path = program;
    // A name with a slash is used as it stands, so a missing file shows up only when spawnChild
    // fails. A bare name that is not on PATH fails here, before any fork.
    if (!program.contains(QLatin1Char('/'))) {
        path = QStandardPaths::findExecutable(program);
        if (path.isEmpty()) {
            *error = QStringLiteral("%1: not found on PATH").arg(program);
            return -1;
        }
    }
    CStrings argv;
    argv.add(QFile::encodeName(path).toStdString());
    for (const QString &a : arguments)
        argv.add(QFile::encodeName(a).toStdString());
    // These pointers lead into argv and env, and setup holds a pointer into cwd as well, so all
    // three objects must live until spawnChild has returned.
    char **argvp = argv.pointers();
    CStrings env = environmentFor(options.environment);
    char **envp = env.pointers();
    const QByteArray cwd = QFile::encodeName(options.workingDirectory);
    // The host's own fork and exec, with the test's streams and folder.
    ChildSetup setup;
    setup.argv = argvp;
    setup.envp = envp;
    setup.workingDirectory = cwd.constData();
    setup.in = streams.in;
    setup.out = streams.out;
    setup.err = streams.err;
    setup.inChild = options.inChild;
    QString why;
    const qint64 pid = spawnChild(setup, &why);
    if (pid < 0)
        *error = QStringLiteral("%1: %2").arg(path, why);
    return pid_t(pid);
}

// Waits for the child until the deadline; true once it has ended.
bool reap(pid_t pid, Clock::time_point deadline, int *status)
{
    // The pause doubles from 1 ms (1, 2, 4, 8, 16) and then stays at 20 ms, so a quick end is
    // noticed quickly and a long wait costs little. The child is checked before the deadline, so
    // one that has already ended is reaped even when the deadline has passed.
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        const pid_t r = ::waitpid(pid, status, WNOHANG);
        if (r == pid)
            return true;
        // No status can be had for this pid, so waiting on would be pointless. The -1 stored here
        // makes exitCodeOf give -1 and signalOf give 0.
        if (r < 0 && errno != EINTR) {
            *status = -1;
            return true;
        }
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
}

int exitCodeOf(int status)
{
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int signalOf(int status)
{
    return status != -1 && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

// Reads what is there now; false at the end of the stream.
bool readSome(int fd, QByteArray *into)
{
    // The descriptor must be non-blocking: the loop reads until nothing is left, and on a blocking
    // one that last read would wait for the child.
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            into->append(buf, qsizetype(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // Only EAGAIN means that more may come. End of file, and any other error, tells the caller
        // to close the stream.
        return n < 0 && errno == EAGAIN;
    }
}

} // namespace

ProgramResult runProgram(const QString &program, const QStringList &arguments, const ProgramOptions &options)
{
    ProgramResult result;
    // Standard input is a socket so that a child that stops reading it makes
    // the write fail (MSG_NOSIGNAL) instead of raising SIGPIPE here.
    int in[2], out[2], err[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) {
        result.error = errnoText(errno);
        return result;
    }
    if (::pipe2(out, O_CLOEXEC) != 0) {
        result.error = errnoText(errno);
        ::close(in[0]);
        ::close(in[1]);
        return result;
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
        result.error = errnoText(errno);
        for (int fd : {in[0], in[1], out[0], out[1]})
            ::close(fd);
        return result;
    }
    // The child's ends are closed here right after the start, whether or not it worked. A write
    // end left open in this process would keep the output pipes from ever reaching their end.
    const pid_t pid = spawn(program, arguments, options, ChildStreams{in[1], out[1], err[1]}, &result.error);
    ::close(in[1]);
    ::close(out[1]);
    ::close(err[1]);
    int toChild = in[0], fromOut = out[0], fromErr = err[0];
    if (pid < 0) {
        closeFd(toChild);
        closeFd(fromOut);
        closeFd(fromErr);
        return result;
    }
    ::shutdown(toChild, SHUT_RD);
    // Neither readSome nor the send below may block, or one stream could stall the others. Only
    // this side's ends change; the child's stay blocking as programs expect.
    for (int fd : {toChild, fromOut, fromErr})
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

    // One deadline covers both the loop and the final reap, so the two together cannot take twice
    // the timeout.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(options.timeoutMs);
    qsizetype written = 0;
    if (options.input.isEmpty())
        closeFd(toChild);
    int status = -1;
    bool ended = false;
    bool timedOut = false;
    // Both output pipes are read as they fill, so that neither can block the
    // child. A child that ends while something it started keeps the pipes
    // open ends the run with what was written by then.
    while (fromOut >= 0 || fromErr >= 0) {
        pollfd fds[3];
        int count = 0;
        for (int fd : {toChild, fromOut, fromErr}) {
            if (fd >= 0)
                fds[count++] = pollfd{fd, short(fd == toChild ? POLLOUT : POLLIN), 0};
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        // The wait is cut to 50 ms so that the waitpid below runs regularly even when no stream
        // moves. After EINTR every revents is still 0, and the round passes without touching a
        // stream.
        if (::poll(fds, nfds_t(count), int(std::min<long long>(left, 50))) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < count; ++i) {
            if (!fds[i].revents)
                continue;
            if (fds[i].fd == toChild) {
                // A large input goes out in pieces, with written as the offset of the next one.
                // EAGAIN leaves the rest for a later round; an error such as EPIPE, from a child
                // that no longer reads, just closes the input and does not fail the run.
                const ssize_t n = ::send(toChild, options.input.constData() + written,
                                         size_t(options.input.size() - written), MSG_NOSIGNAL);
                if (n > 0)
                    written += n;
                if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == options.input.size())
                    closeFd(toChild);
            } else if (fds[i].fd == fromOut) {
                if (!readSome(fromOut, &result.out))
                    closeFd(fromOut);
            } else if (!readSome(fromErr, &result.err)) {
                closeFd(fromErr);
            }
        }
        if (fromOut >= 0 || fromErr >= 0) {
            const pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid) {
                ended = true;
                // The child may have written between the last read and its end, so both pipes are
                // emptied once more.
                if (fromOut >= 0)
                    readSome(fromOut, &result.out);
                if (fromErr >= 0)
                    readSome(fromErr, &result.err);
                break;
            }
        }
    }
    // Closing the input before the reap gives a child that has closed its outputs but still reads
    // the end of file it may be waiting for.
    closeFd(toChild);
    closeFd(fromOut);
    closeFd(fromErr);
    if (!ended && !timedOut)
        ended = reap(pid, deadline, &status);
    // The status of the killed child is dropped on purpose: a timeout keeps exitCode -1 and signal
    // 0 rather than showing SIGKILL. Output read so far stays in the result.
    if (!ended) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        result.error = QStringLiteral("%1 did not end within %2 ms").arg(program).arg(options.timeoutMs);
        return result;
    }
    result.finished = true;
    result.exitCode = exitCodeOf(status);
    result.signal = signalOf(status);
    return result;
}

RunningProgram::~RunningProgram()
{
    stop();
}

bool RunningProgram::start(const QString &program, const QStringList &arguments, const ProgramOptions &options)
{
    // A program still running from an earlier start is ended first, as its pid would otherwise be
    // lost.
    stop();
    m_error.clear();
    m_pid = spawn(program, arguments, options, ChildStreams{}, &m_error);
    return m_pid > 0;
}

int RunningProgram::stop(int graceMs)
{
    // This guard matters beyond the return value: kill with pid -1 would signal every process the
    // user may signal.
    if (m_pid <= 0)
        return -1;
    ::kill(m_pid, SIGTERM);
    int status = -1;
    if (!reap(m_pid, Clock::now() + std::chrono::milliseconds(graceMs), &status)) {
        ::kill(m_pid, SIGKILL);
        // SIGKILL cannot be ignored, so this wait needs no deadline.
        reap(m_pid, Clock::time_point::max(), &status);
    }
    // Once reaped, the pid may be given to another process, so it must not be signalled again.
    m_pid = -1;
    return exitCodeOf(status);
}

int RunningProgram::wait()
{
    // There is no timeout: a program that does not end by itself blocks the caller.
    if (m_pid <= 0)
        return -1;
    int status = -1;
    reap(m_pid, Clock::time_point::max(), &status);
    m_pid = -1;
    return exitCodeOf(status);
}

QByteArray runOnTerminal(const QString &program, const QStringList &arguments, const QString &cwd, int *code)
{
    std::vector<QByteArray> bytes{QFile::encodeName(program)};
    for (const QString &a : arguments)
        bytes.push_back(a.toUtf8());
    // The pointers are taken after the last push_back, and before the fork so that the child has
    // nothing to allocate.
    std::vector<char *> argv;
    for (QByteArray &b : bytes)
        argv.push_back(b.data());
    argv.push_back(nullptr);
    const QByteArray dir = QFile::encodeName(cwd);
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    // execv does not search PATH, so program must be a path. A failed chdir or exec shows up as
    // exit code 127.
    if (pid == 0) {
        if (::chdir(dir.constData()) == 0)
            ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    QByteArray out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n > 0)
            out.append(buf, n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break; // EIO once the child has closed the terminal
    }
    ::close(master);
    int status = 0;
    ::waitpid(pid, &status, 0);
    *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}
