// Times whole programs from their start to their end, start-up included:
// each command is started in turn, round after round, so that a drift in
// the machine's speed reaches them all alike, and each one's median, lowest
// and highest wall-clock time is printed.
//
//   bench_startup RUNS -- NAME: PROGRAM ARGS... [-- NAME: PROGRAM ARGS...]...
//
// prints "NAME: MEDIAN ms (lowest LOW, highest HIGH, RUNS runs)" per command.
// Their standard streams are /dev/null. Exit code 1 when a command fails.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

struct Command {
    std::string name;
    std::vector<char *> argv;
    std::vector<double> ms;
};

double now()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// One run of a command in milliseconds, or a negative value when it did
// not start or did not end with 0.
double runOnce(Command &c, posix_spawn_file_actions_t *quiet)
{
    const double start = now();
    pid_t pid = 0;
    if (posix_spawn(&pid, c.argv[0], quiet, nullptr, c.argv.data(), environ) != 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    const double end = now();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? end - start : -1;
}

} // namespace

int main(int argc, char **argv)
{
    const int runs = argc > 1 ? std::atoi(argv[1]) : 0;
    std::vector<Command> commands;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0 && i + 2 < argc) {
            std::string name = argv[++i];
            if (name.empty() || name.back() != ':')
                break;
            name.pop_back();
            commands.push_back({name, {}, {}});
        } else if (!commands.empty()) {
            commands.back().argv.push_back(argv[i]);
        } else {
            commands.clear();
            break;
        }
    }
    const bool complete =
        std::all_of(commands.begin(), commands.end(), [](const Command &c) { return !c.argv.empty(); });
    if (runs < 1 || commands.empty() || !complete) {
        std::fputs("usage: bench_startup RUNS -- NAME: PROGRAM ARGS... [-- NAME: PROGRAM ARGS...]...\n", stderr);
        return 2;
    }
    for (Command &c : commands)
        c.argv.push_back(nullptr);

    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
        posix_spawn_file_actions_addopen(&quiet, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);

    // Three rounds first, not counted: the files they read are then in
    // the page cache for every counted round alike.
    constexpr int warmUp = 3;
    // Each round starts one command later than the one before, so that each
    // command runs as often in every place of a round: one that follows a
    // program that writes a file is slower, as the system finishes that
    // program's work.
    for (int round = 0; round < warmUp + runs; ++round) {
        for (size_t k = 0; k < commands.size(); ++k) {
            Command &c = commands[(k + size_t(round)) % commands.size()];
            const double ms = runOnce(c, &quiet);
            if (ms < 0) {
                std::fprintf(stderr, "bench_startup: %s failed: %s ...\n", c.name.c_str(), c.argv[0]);
                return 1;
            }
            if (round >= warmUp)
                c.ms.push_back(ms);
        }
    }
    posix_spawn_file_actions_destroy(&quiet);

    for (Command &c : commands) {
        std::sort(c.ms.begin(), c.ms.end());
        const size_t n = c.ms.size();
        const double median = n % 2 ? c.ms[n / 2] : (c.ms[n / 2 - 1] + c.ms[n / 2]) / 2;
        std::printf("%s: %.3f ms (lowest %.3f, highest %.3f, %zu runs)\n", c.name.c_str(), median, c.ms.front(),
                    c.ms.back(), n);
    }
    return 0;
}
