/*
 * Checks how hyperapi::sendInParts cuts a buffer into parts whose sizes fit an int. partsOf stands
 * in for the receiver: its callback records where each part starts and how long it is, and the
 * tests then look for gaps, overlaps, empty parts and a wrong count. Since only addresses are
 * computed, a size of five gibibytes needs no memory.
 */
#include "hyperapi_p.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

namespace {

struct Part {
    size_t offset;
    int size;
};

// With refuseAt = k the callback returns false once k parts are recorded, and the refused part is
// not in the list. The default -1 never equals a count, so nothing is refused.
std::vector<Part> partsOf(size_t size, size_t maxPart, int refuseAt = -1)
{
    // The data is never read: only where each part starts matters.
    static const char base = 0;
    const char *data = &base;
    std::vector<Part> parts;
    hyperapi::sendInParts(data, size, maxPart, [&](const char *p, int n) {
        if (int(parts.size()) == refuseAt)
            return false;
        parts.push_back({size_t(p - data), n});
        return true;
    });
    return parts;
}

} // namespace

TEST(CopyParts, BuffersOfTwoGibibytesOrMoreGoOutInPartsThatFitAnInt)
{
    // The counts fit parts of one gibibyte: INT_MAX + 1 is 2^31 bytes, two full parts, and the
    // last case leaves 3 bytes for a sixth.
    struct Case {
        const char *what;
        size_t size;
        size_t parts;
    } cases[] = {
        {"empty", 0, 0},
        {"small", 1000, 1},
        {"one part exactly", hyperapi::copyPartBytes, 1},
        {"just over an int", size_t(INT_MAX) + 1, 2},
        {"five gibibytes and three bytes", (size_t(5) << 30) + 3, 6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<Part> parts = partsOf(c.size, hyperapi::copyPartBytes);
        EXPECT_EQ(parts.size(), c.parts);
        size_t next = 0;
        for (const Part &p : parts) {
            EXPECT_GT(p.size, 0);
            EXPECT_LE(size_t(p.size), hyperapi::copyPartBytes);
            EXPECT_EQ(p.offset, next);
            next += size_t(p.size);
        }
        EXPECT_EQ(next, c.size);
    }
    EXPECT_LE(hyperapi::copyPartBytes, size_t(INT_MAX));
}

TEST(CopyParts, ARefusedPartStopsTheSending)
{
    EXPECT_EQ(partsOf(10, 3, 1).size(), 1u);
    EXPECT_EQ(partsOf(10, 3).size(), 4u);
}
