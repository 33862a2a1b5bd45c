/*
 * Lets a thread blocked on a file give up once the run it works for has failed. A ThreadScope ties
 * the thread to a run, and waitReadable polls the file together with that run's stop event, so
 * raising the event ends the wait.
 */
#include "tessaril/run_stop.h"

#include "tessaril/global_parameters.h"

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

StopEvent::StopEvent() : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

StopEvent::~StopEvent()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void StopEvent::raise() noexcept
{
    const uint64_t one = 1;
    if (m_fd >= 0)
        [[maybe_unused]] const ssize_t n = ::write(m_fd, &one, sizeof one);
}

// One read takes the counter to zero however many raises came before; being non-blocking, it
// returns at once when there were none.
void StopEvent::clear() noexcept
{
    uint64_t count;
    if (m_fd >= 0)
        [[maybe_unused]] const ssize_t n = ::read(m_fd, &count, sizeof count);
}

namespace runstop {

namespace {
thread_local const GlobalParameters *t_run = nullptr;
}

ThreadScope::ThreadScope(const GlobalParameters *run) : m_previous(t_run)
{
    t_run = run;
}

// Restoring the earlier run lets scopes nest, provided they end in reverse order on the same
// thread.
ThreadScope::~ThreadScope()
{
    t_run = m_previous;
}

bool stopped()
{
    return t_run && t_run->runStatus() == GlobalParameters::Failed;
}

bool waitReadable(int fd)
{
    for (;;) {
        if (stopped()) {
            errno = ECANCELED;
            return false;
        }
        // poll skips a negative descriptor, so a thread without a run waits on the file alone.
        pollfd watched[2] = {{fd, POLLIN, 0}, {t_run ? t_run->stopEvent().fd() : -1, POLLIN, 0}};
        const int r = ::poll(watched, 2, -1);
        if (r < 0 && errno != EINTR)
            return true; // the read that follows says what is wrong
        if (r > 0) {
            if (stopped()) {
                errno = ECANCELED;
                return false;
            }
            // The event may still be raised from a run that failed before
            // this one began: the file decides.
            return true;
        }
    }
}

} // namespace runstop
