// The host's cost of passing one row along a link (source -> queue -> sink),
// next to the floor: a memcpy of the same cell bytes into a ready buffer.
// Rows have 10 mixed cells: 3 integers, 3 floats, 4 texts of 8 to 20 units.
// HostLinkOwned: the same rows with an owner of their cells, which the link
// passes on by their pointers.

#include "bench_support.h"

#include "tessaril/action_item.h"
#include "tessaril/graph.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

// Counted by the operator new at the end of the file, which serves the whole program. It is atomic
// because a graph may run its actions on several threads, which all allocate through that
// operator.
std::atomic<long> allocations{0};

// The ten cells as the link carries them, with their meta types and total size. Cells 0, 3 and 6
// take 4 bytes, cells 1, 4 and 7 take 8 bytes, and cells 2, 5, 8 and 9 are texts of 10, 13, 16 and
// 17 units: 12 + 24 + 116 = 152 bytes a row.
struct Cells {
    std::vector<std::vector<char>> bytes;
    std::vector<int> metas;
    size_t total = 0;
    Cells()
    {
        for (int i = 0; i < 10; ++i) {
            std::vector<char> c;
            // Without i < 9 the last cell, divisible by 3 too, would be an integer and not the
            // fourth text.
            if (i % 3 == 0 && i < 9) {
                c.assign(4, char(i));
                metas.push_back(75);
            } else if (i % 3 == 1) {
                c.assign(8, char(i));
                metas.push_back(70);
            } else {
                const int units = 8 + i;
                // One prefix byte holds the unit count plus one with the high bit set, so 10 units
                // give 139. That fits a byte up to 126 units. Two bytes per unit follow.
                c.push_back(char(units + 1 + 128));
                c.resize(1 + size_t(units) * 2, 'x');
                metas.push_back(83);
            }
            // The size is taken before the move below, which empties c.
            total += c.size();
            bytes.push_back(std::move(c));
        }
    }
};
// Built on the first call and constant from then on, so the cell pointers handed to rows stay
// valid until the program ends.
const Cells &cells()
{
    static const Cells c;
    return c;
}

class Source : public BenchAction {
public:
    Source(long rows, bool owned) : m_left(rows), m_owned(owned) {}
    void setRunRoutine() override { installRunRoutine(&Source::emitRow); }

private:
    bool emitRow()
    {
        // The test comes before the decrement: with m_left at 3, three calls give a row and the
        // fourth reports the end.
        if (m_left-- <= 0)
            return true;
        OneRow *row = getOutputRowForOutputPin(0);
        // Columns and cell pointers are set on the first call, while the row has no columns. Later
        // calls hand out the same row again, so the source adds next to nothing to the link's
        // figure.
        if (row->nCol() == 0) {
            row->setNumberOfColumns(10);
            for (int i = 0; i < 10; ++i) {
                row->setColName(i, QStringLiteral("c%1").arg(i));
                row->setMetaType(i, MetaInfo(cells().metas[size_t(i)], -1));
            }
            for (int i = 0; i < 10; ++i)
                row->getAllColForWrite()[i] = const_cast<char *>(cells().bytes[size_t(i)].data());
            // The cells live as long as the program: the owner holds nothing.
            if (m_owned)
                row->setCellOwner(std::shared_ptr<const void>(&cells(), [](const void *) {}));
        }
        setRowReadyForOutput(0);
        return false;
    }
    long m_left;
    bool m_owned;
};

class Sink : public BenchAction {
public:
    Sink() { m_nbInputPins = 1; }
    void setRunRoutine() override { installRunRoutine(&Sink::take); }
    long seen = 0;

private:
    bool take()
    {
        OneRow *r = getNextRowFromInPin(0);
        if (!r)
            return true;
        // Keeps the compiler from dropping the access to the last cell, whose value nothing else
        // uses.
        benchmark::DoNotOptimize(r->cell(9));
        ++seen;
        return false;
    }
};

// Builds a fresh graph for every iteration, inside the timed loop. The thread setting comes from
// the benchmark's Arg.
void runLink(benchmark::State &state, bool owned)
{
    const long rows = 1'000'000;
    // Overwritten by each iteration, so the counter reported below is that of the last run.
    long allocs = 0;
    for (auto _ : state) {
        Graph g;
        g.setThreads(int(state.range(0)));
        auto *src = new Source(rows, owned);
        auto *sink = new Sink;
        g.addAction(src, 1);
        g.addAction(sink, 2);
        g.link(1, 0, 2, 0, nullptr);
        // Read after the graph is built, so the difference covers the run and not the making of
        // actions and link.
        const long before = allocations.load();
        g.run();
        allocs = allocations.load() - before;
        // Read while g still exists. A short run would otherwise be reported at the speed of the
        // full million rows.
        if (sink->seen != rows)
            state.SkipWithError("rows lost");
    }
    state.SetItemsProcessed(state.iterations() * rows);
    state.SetBytesProcessed(state.iterations() * rows * long(cells().total));
    state.counters["allocs_per_row"] = double(allocs) / double(rows);
}

void HostLink(benchmark::State &state)
{
    runLink(state, false);
}
void HostLinkOwned(benchmark::State &state)
{
    runLink(state, true);
}
// 1: one thread; 0: the pipelined host, each action on its own thread.
BENCHMARK(HostLink)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
// Wall time is the measure because the work may happen on threads whose CPU time the benchmark's
// own thread does not show.
BENCHMARK(HostLinkOwned)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// Copies the 152 bytes of a row cell by cell into one buffer allocated before timing, with the
// same row count as runLink so that the figures compare directly.
void MemcpyFloor(benchmark::State &state)
{
    const long rows = 1'000'000;
    std::vector<char> dst(cells().total);
    for (auto _ : state) {
        for (long r = 0; r < rows; ++r) {
            char *d = dst.data();
            for (const auto &c : cells().bytes) {
                std::memcpy(d, c.data(), c.size());
                d += c.size();
            }
            benchmark::DoNotOptimize(dst.data());
            // Makes the compiler treat the buffer as read, so the copies of one row are not
            // dropped because the next row overwrites them.
            benchmark::ClobberMemory();
        }
    }
    state.SetItemsProcessed(state.iterations() * rows);
    state.SetBytesProcessed(state.iterations() * rows * long(cells().total));
}
BENCHMARK(MemcpyFloor)->Unit(benchmark::kMillisecond);

} // namespace

// Replaces the global operator, so it must stand outside the namespace. Relaxed order is enough
// for a plain count. malloc(0) may return null, which would look like a failure, hence at least
// one byte.
void *operator new(size_t n)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void *p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
// Both forms of delete must use free, since the operator above takes its memory from malloc.
void operator delete(void *p) noexcept
{
    std::free(p);
}
void operator delete(void *p, size_t) noexcept
{
    std::free(p);
}

BENCHMARK_MAIN();
