// The two sides of a convert run, each measured on its own: the reader
// into a sink that drops its rows, and the writer fed from rows already in
// memory (read once beforehand, not timed). A convert run is then compared
// with the slower of the two, which a run on two threads cannot beat.
//
//   bench_sides PLUGINS READER_ELEMENT WRITER_ELEMENT [REPEATS]
//
// READER_ELEMENT and WRITER_ELEMENT are graph elements as a convert run
// makes them (without id). Prints "reader alone: S s" and "writer alone:
// S s", each the best of REPEATS runs; any failed run, or a reader that
// gives another number of rows, fails the benchmark (exit code 1).

#include "tessaril/action_registry.h"
#include "tessaril/graph.h"
#include "tessaril/main_ui.h"

#include "bench_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>

#include <cstdio>
#include <cstring>
#include <limits>

namespace {

// Bytes of a cell, from its column's kind.
size_t cellSize(int meta, const char *cell)
{
    if (meta == cells::metaInteger)
        return 4;
    if (meta == cells::metaFloat)
        return 8;
    int prefix = 0;
    const uint32_t length = cells::readPrefix(cell, &prefix);
    return size_t(prefix) + (length > 0 ? size_t(length - 1) * 2 : 0);
}

// Every row of the input, cell bytes copied into one block per column
// batch; the schema taken from the first row.
struct Table {
    QStringList names;
    std::vector<MetaInfo> metas;
    std::vector<std::vector<char>> blocks;
    std::vector<std::vector<size_t>> offsets; // per row, the start of each cell in its block
    std::vector<size_t> blockOf;
};

class CaptureSink : public BenchAction {
public:
    explicit CaptureSink(Table *t) : m_table(t) { m_nbInputPins = 1; }
    void setRunRoutine() override { installRunRoutine(&CaptureSink::take); }

private:
    bool take()
    {
        const OneRow *row = getNextRowFromInPin(0);
        if (!row)
            return true;
        Table &t = *m_table;
        if (t.offsets.empty()) {
            t.names = row->getColNamesDeep();
            t.metas = row->getMetaDataDeep();
        }
        if (t.blocks.empty() || t.blocks.back().size() > (64u << 20))
            t.blocks.emplace_back().reserve(size_t(65) << 20);
        std::vector<char> &block = t.blocks.back();
        std::vector<size_t> offsets;
        for (int i = 0; i < row->nCol(); ++i) {
            const char *cell = row->cell(i);
            const size_t n = cellSize(t.metas[size_t(i)].type, cell);
            offsets.push_back(block.size());
            block.insert(block.end(), cell, cell + n);
        }
        t.offsets.push_back(std::move(offsets));
        t.blockOf.push_back(t.blocks.size() - 1);
        return false;
    }
    Table *m_table;
};

// Hands out the captured rows again, pointing at their bytes.
class ReplaySource : public BenchAction {
public:
    explicit ReplaySource(const Table *t) : m_table(t) {}
    void setRunRoutine() override { installRunRoutine(&ReplaySource::emitRow); }

private:
    bool emitRow()
    {
        const Table &t = *m_table;
        if (m_next >= t.offsets.size())
            return true;
        OneRow *row = getOutputRowForOutputPin(0);
        if (row->nCol() == 0) {
            row->setNumberOfColumns(int(t.names.size()));
            for (int i = 0; i < t.names.size(); ++i) {
                row->setColName(i, t.names[i]);
                row->setMetaType(i, t.metas[size_t(i)]);
            }
        }
        char **cells = row->getAllColForWrite();
        const std::vector<size_t> &offsets = t.offsets[m_next];
        char *block = const_cast<char *>(t.blocks[t.blockOf[m_next]].data());
        for (size_t i = 0; i < offsets.size(); ++i)
            cells[i] = block + offsets[i];
        ++m_next;
        setRowReadyForOutput(0);
        return false;
    }
    const Table *m_table;
    size_t m_next = 0;
};

QByteArray element(const char *text, int id)
{
    // "<readCSV fileName=..." becomes "<readCSV id='N' fileName=...".
    QByteArray e(text);
    const qsizetype space = e.indexOf(' ');
    e.insert(space < 0 ? e.indexOf('/') : space, " id='" + QByteArray::number(id) + "'");
    return e;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 4) {
        std::fprintf(stderr, "usage: bench_sides PLUGINS READER_ELEMENT WRITER_ELEMENT [REPEATS]\n");
        return 2;
    }
    const int repeats = argc > 4 ? std::max(1, std::atoi(argv[4])) : 5;
    ConsoleUI ui;
    MainUI::setInstance(&ui);
    ActionRegistry registry;
    registry.addHostActions();
    for (const QString &why : registry.loadPlugins(QString::fromLocal8Bit(argv[1])))
        std::fprintf(stderr, "bench_sides: %s\n", why.toUtf8().constData());
    const QByteArray reader = element(argv[2], 1), writer = element(argv[3], 2);

    auto load = [&](Graph &g, const QByteArray &elements) {
        QString error;
        if (!g.loadText("<graph>" + elements + "</graph>", QDir::currentPath(), &error)) {
            std::fprintf(stderr, "bench_sides: %s\n", error.toUtf8().constData());
            return false;
        }
        return true;
    };

    // The rows, once, into memory.
    Table table;
    {
        Graph g(&registry);
        if (!load(g, reader))
            return 1;
        g.addAction(new CaptureSink(&table), 2);
        g.link(1, 0, 2, 0, nullptr);
        if (!g.run()) {
            std::fprintf(stderr, "bench_sides: reading the input failed\n");
            return 1;
        }
    }
    const long rows = long(table.offsets.size());

    double bestReader = std::numeric_limits<double>::infinity(), bestWriter = bestReader;
    for (int k = 0; k < repeats; ++k) {
        Graph g(&registry);
        if (!load(g, reader))
            return 1;
        auto *sink = new DropSink;
        g.addAction(sink, 2);
        g.link(1, 0, 2, 0, nullptr);
        QElapsedTimer t;
        t.start();
        const bool ok = g.run();
        const double s = t.nsecsElapsed() / 1e9;
        if (!ok || sink->rows != rows) {
            std::fprintf(stderr, "bench_sides: the reader failed or gave %ld rows of %ld\n", sink->rows, rows);
            return 1;
        }
        bestReader = std::min(bestReader, s);
    }
    for (int k = 0; k < repeats; ++k) {
        Graph g(&registry);
        if (!load(g, writer))
            return 1;
        g.addAction(new ReplaySource(&table), 1);
        g.link(1, 0, 2, 0, nullptr);
        QElapsedTimer t;
        t.start();
        const bool ok = g.run();
        const double s = t.nsecsElapsed() / 1e9;
        if (!ok || g.stats(g.action(2)).rowsIn != rows) {
            std::fprintf(stderr, "bench_sides: the writer failed\n");
            return 1;
        }
        bestWriter = std::min(bestWriter, s);
    }
    std::printf("%ld rows\n", rows);
    std::printf("reader alone: %.3f s\n", bestReader);
    std::printf("writer alone: %.3f s\n", bestWriter);
    return 0;
}
