// The end of a run reaching the calls that can wait for ever: a read on a
// pipe or a FIFO whose writer sends nothing. A signal cannot end such a
// call by itself (it reaches one thread of the process, any one), so the
// run's stop is an event that these waits watch beside their own file.
#pragma once

class GlobalParameters;

// A flag that a poll can wait for; raising it is safe in a signal handler.
class StopEvent {
public:
    StopEvent();
    ~StopEvent();
    // A copy is an event of its own, not raised.
    StopEvent(const StopEvent &) : StopEvent() {}
    StopEvent &operator=(const StopEvent &) { return *this; }

    void raise() noexcept;
    void clear() noexcept;
    int fd() const { return m_fd; }

private:
    int m_fd = -1;
};

namespace runstop {

// The run whose actions this thread drives, for as long as it lives; the
// graph sets it on every thread that runs an action.
class ThreadScope {
public:
    explicit ThreadScope(const GlobalParameters *run);
    ~ThreadScope();
    ThreadScope(const ThreadScope &) = delete;
    ThreadScope &operator=(const ThreadScope &) = delete;

private:
    const GlobalParameters *m_previous;
};

// Waits until fd has data to read (or its writer has gone). False, with
// errno ECANCELED, when the run this thread drives has failed or was
// stopped first. Without a run, it waits for fd alone.
bool waitReadable(int fd);

// True when the run this thread drives has failed or was stopped.
bool stopped();

} // namespace runstop
