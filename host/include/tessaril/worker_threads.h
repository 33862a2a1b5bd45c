// How many worker threads an action's stage may start.
#pragma once

#include <QtGlobal>

#include <algorithm>
#include <thread>

#include <sched.h>

namespace tessaril {

// The count that the environment variable names (1: the action's own thread
// does the work; more: that many, *forced), or else the cores this process
// may run on, at most most: a run pinned to one core keeps to one thread.
inline int workerThreads(const char *variable, int most, bool *forced = nullptr)
{
    bool ok = false;
    const int n = qEnvironmentVariableIntValue(variable, &ok);
    const bool named = ok && n > 0;
    if (forced)
        *forced = named;
    if (named)
        return std::min(n, 64);
    int cores = int(std::thread::hardware_concurrency());
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        cores = CPU_COUNT(&set);
    return std::clamp(cores, 1, most);
}

} // namespace tessaril
