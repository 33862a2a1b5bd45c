// Its own program: it replaces the global nothrow operator new[], so that
// a large staging buffer cannot be had.
#include "hyper/hyper_test_env.h"

#include "tde/action_write_tableau.h"

#include "tessaril/graph.h"

#include <cstdlib>
#include <new>

namespace {
// The staging buffer asks for its room with new (std::nothrow): from this
// size on, there is none.
constexpr std::size_t refusedFrom = std::size_t(64) << 20;

void *allocate(std::size_t n)
{
    if (void *p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
} // namespace

// Every form is replaced, so that each block goes back to where it came from.
void *operator new(std::size_t n)
{
    return allocate(n);
}
void *operator new[](std::size_t n)
{
    return allocate(n);
}
void *operator new(std::size_t n, const std::nothrow_t &) noexcept
{
    return std::malloc(n ? n : 1);
}
void *operator new[](std::size_t n, const std::nothrow_t &) noexcept
{
    return n >= refusedFrom ? nullptr : std::malloc(n ? n : 1);
}
void operator delete(void *p) noexcept
{
    std::free(p);
}
void operator delete[](void *p) noexcept
{
    std::free(p);
}
void operator delete(void *p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void *p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete(void *p, const std::nothrow_t &) noexcept
{
    std::free(p);
}
void operator delete[](void *p, const std::nothrow_t &) noexcept
{
    std::free(p);
}

TEST(TdeAlloc, AStagingBufferThatCannotGrowFailsTheRun)
{
    ASSERT_TRUE(QFileInfo(hyperdPath()).isExecutable())
        << "the Hyper engine is not installed at " << hyperdPath().toStdString();
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("big.hyper"));
    // 20 million units: three areas of one and a half times that do not fit.
    const QString big(20'000'000, QLatin1Char('x'));
    RecordingUI ui;
    WriterGraph g(
        new RowSource(
            {QStringLiteral("c")}, {83},
            {{Value::text(QStringLiteral("small"))}, {Value::text(big)}, {Value::text(QStringLiteral("after"))}}),
        new ActionWriteTableau(
            XMLNode::parseString(QStringLiteral("<writeTDE engine='1' filename='%1'/>").arg(file).toUtf8(), "writeTDE"),
            nullptr));
    EXPECT_FALSE(g.run());
    EXPECT_EQ(ui.texts(1), QStringList{QStringLiteral(
                               "ERROR Cannot allocate the text buffer of writeTDE for column 'c'. Aborting...")});
}
