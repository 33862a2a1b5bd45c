/*
 * Checks ConsoleUI through its counters and through the text it prints. Both tests point the
 * stderr descriptor elsewhere while they log, to /dev/null or to a temporary file, and put the
 * saved one back before they compare, so that test failures can be seen again.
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
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(null);
    // Of 2000 lines, a third each of errors, warnings and information.
    EXPECT_EQ(ui.errorCount() + ui.warningCount(), 2000 - 2000 / 3);
    // Levels follow 1 + (i + t) % 3. Over the four threads that gives 667 errors, 667 warnings and
    // 666 lines of information, so the two counters add up to 1334.
    EXPECT_GE(ui.errorCount(), 666);
    EXPECT_GE(ui.warningCount(), 666);
}

namespace {

// What the console shows for the lines logged, one after the other.
std::string shown(const std::vector<std::pair<int, QString>> &lines, bool endBetween = false)
{
    std::fflush(stderr);
    char name[] = "/tmp/console_ui_XXXXXX";
    const int file = mkstemp(name);
    // The name goes at once; the open descriptor keeps the file usable until it is closed.
    unlink(name);
    const int saved = dup(STDERR_FILENO);
    dup2(file, STDERR_FILENO);
    {
        // The inner block destroys the ConsoleUI while stderr still leads to the file, so output
        // from its destructor would be captured too.
        ConsoleUI ui;
        for (const auto &[level, text] : lines) {
            ui.addLog(level, text);
            if (endBetween)
                ui.endMessage();
        }
    }
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string out(size_t(lseek(file, 0, SEEK_END)), '\0');
    pread(file, out.data(), out.size(), 0);
    close(file);
    return out;
}

} // namespace

// Levels are 1 for errors, 2 for warnings and 3 for information. Further lines are indented by
// seven spaces, the width of "ERROR: ". One information line right after an error counts as its
// reason; the next one gets its own INFO.
TEST(ConsoleUI, ShowsTheLevelWordOnceAndAReasonUnderItsMessage)
{
    struct Case {
        const char *name;
        std::vector<std::pair<int, QString>> lines;
        const char *shows;
    } cases[] = {
        {"a plain message", {{1, QStringLiteral("it failed")}}, "ERROR: it failed\n"},
        {"the level word without a colon", {{1, QStringLiteral("ERROR Cannot initialize Tableau engine")}},
         "ERROR: Cannot initialize Tableau engine\n"},
        {"the level word in another case", {{2, QStringLiteral("Warning: rows were dropped")}},
         "WARNING: rows were dropped\n"},
        {"the level word as part of the sentence", {{1, QStringLiteral("ERROR writing 'x'")}},
         "ERROR writing 'x'\n"},
        {"lines under the first",
         {{1, QStringLiteral("ERROR: Cannot load.\nI am searching for 'a'\n...and for: 'b'")}},
         "ERROR: Cannot load.\n       I am searching for 'a'\n       ...and for: 'b'\n"},
        {"the reason after an error",
         {{1, QStringLiteral("Cannot open file 'x'.")}, {3, QStringLiteral("No such file or directory")},
          {3, QStringLiteral("done")}},
         "ERROR: Cannot open file 'x'.\n       No such file or directory\nINFO: done\n"},
        {"information after a warning", {{2, QStringLiteral("odd")}, {3, QStringLiteral("done")}},
         "WARNING: odd\nINFO: done\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shown(c.lines), c.shows);
    }
    // With endMessage in between, the information line is no longer taken as the reason for the
    // error.
    EXPECT_EQ(shown({{1, QStringLiteral("failed")}, {3, QStringLiteral("summary")}}, true),
              "ERROR: failed\nINFO: summary\n");
}
