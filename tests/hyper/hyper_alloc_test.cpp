// Allocations that fail inside the Hyper actions. This program replaces the
// global operator new, so that a test can make large allocations fail.
#include "hyper/hyper_test_env.h"

#include "hyper/action_read_hyper.h"
#include "hyper/action_write_hyper.h"

#include "tessaril/graph.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
// The largest request in bytes that still succeeds; 0 means no limit. It is atomic because the
// threads of a run allocate while the test thread sets it.
std::atomic<size_t> failAbove{0};

void *allocate(size_t n)
{
    // Relaxed order is enough: only the number itself matters, and no other data is published
    // through it.
    const size_t limit = failAbove.load(std::memory_order_relaxed);
    if (limit && n > limit)
        throw std::bad_alloc();
    // malloc(0) may return null, which would look like exhausted memory, so a request for nothing
    // asks for one byte.
    if (void *p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}

// Allocations above the limit fail while it lives.
struct FailLargeAllocations {
    // The limit holds for the whole program, not just for the thread that sets it. The destructor
    // puts back 0, not the former limit, so these objects are not meant to be nested.
    explicit FailLargeAllocations(size_t limit) { failAbove = limit; }
    ~FailLargeAllocations() { failAbove = 0; }
};

constexpr size_t limit = 16 << 20;
// A text whose UTF-16 cell (12 MB) fits under the limit, while four bytes
// a unit for its UTF-8 (24 MB) do not.
constexpr int textUnits = 6000000;
} // namespace

// The replacements belong together: memory comes from malloc in each form of new here, so each
// form of delete has to give it back with free.
void *operator new(size_t n)
{
    return allocate(n);
}
void *operator new[](size_t n)
{
    return allocate(n);
}
void operator delete(void *p) noexcept
{
    std::free(p);
}
void operator delete[](void *p) noexcept
{
    std::free(p);
}
void operator delete(void *p, size_t) noexcept
{
    std::free(p);
}
void operator delete[](void *p, size_t) noexcept
{
    std::free(p);
}

TEST(HyperAllocation, WriteHyperFailsTheRunWhenAnAllocationFails)
{
    ASSERT_TRUE(QFileInfo(hyperdPath()).isExecutable())
        << "the Hyper engine is not installed at " << hyperdPath().toStdString();
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("big.hyper"));
    RecordingUI ui;
    // The large text is built before the limit is set, so that the failure happens in the run and
    // not in the test's own setup.
    auto *source = new RowSource({QStringLiteral("t")}, {83}, {{Value::text(QString(textUnits, QLatin1Char('x')))}});
    auto *writer = new ActionWriteHyper(
        XMLNode::parseString(QStringLiteral("<WriteHyper filename='%1'/>").arg(file).toUtf8(), "WriteHyper"), nullptr);
    WriterGraph g(source, writer);
    bool ok = true;
    {
        // The inner scope lifts the limit before the checks below. The engine is a separate
        // process and is not touched by it.
        FailLargeAllocations fail(limit);
        ok = g.run();
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(ui.texts(1), QStringList{QStringLiteral("ERROR Write Hyper: out of memory")});
    // A failed run must not leave a partly written file under the requested name.
    EXPECT_FALSE(QFileInfo::exists(file));
}

TEST(HyperAllocation, ReadHyperFailsTheRunWhenAnAllocationFails)
{
    ASSERT_TRUE(QFileInfo(hyperdPath()).isExecutable())
        << "the Hyper engine is not installed at " << hyperdPath().toStdString();
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("big.hyper"));
    {
        // The file is made by another engine through psql, so this test does not depend on the
        // writer. The scope stops that engine before the reader opens the file.
        SecondEngine engine;
        ASSERT_FALSE(engine.psql(QString(), QStringLiteral("CREATE DATABASE \"%1\"").arg(file))
                         .startsWith(QStringLiteral("ERROR")));
        engine.psql(file, QStringLiteral("CREATE SCHEMA \"Extract\""));
        ASSERT_FALSE(
            engine
                .psql(file, QStringLiteral("CREATE TABLE \"Extract\".\"Extract\" AS SELECT repeat('x', %1) AS t")
                                .arg(textUnits))
                .startsWith(QStringLiteral("ERROR")));
    }
    RecordingUI ui;
    Graph g;
    g.addAction(new ActionReadHyper(
                    XMLNode::parseString(QStringLiteral("<ReadHyper fileName='%1'/>").arg(file).toUtf8(), "ReadHyper"),
                    nullptr),
                1);
    bool ok = true;
    {
        FailLargeAllocations fail(limit);
        ok = g.run();
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(ui.texts(1), QStringList{QStringLiteral("ERROR Read Hyper: out of memory")});
}
