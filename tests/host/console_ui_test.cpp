/*
 * Logs to one ConsoleUI from four threads at once and checks that no line is lost from its
 * counters, with stderr turned to /dev/null meanwhile.
 */
#include "tessaril/main_ui.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <vector>

TEST(ConsoleUI, CountsTheLinesThatActionsOnManyThreadsLog)
{
    // The lines themselves go nowhere here.
    std::fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    ASSERT_GE(null, 0);
    dup2(null, STDERR_FILENO);
    ConsoleUI ui;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&ui, t] {
            for (int i = 0; i < 500; ++i)
                ui.addLog(1 + (i + t) % 3, QStringLiteral("line %1 of thread %2").arg(i).arg(t));
        });
    }
    for (std::thread &t : threads)
        t.join();
    // What is still buffered has to reach /dev/null before the descriptor is put back.
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(null);
    // Of 2000 lines, a third each of errors, warnings and information.
    EXPECT_EQ(ui.errorCount() + ui.warningCount(), 2000 - 2000 / 3);
    // Levels 1 and 2 each come up 667 times.
    EXPECT_GE(ui.errorCount(), 666);
    EXPECT_GE(ui.warningCount(), 666);
}
