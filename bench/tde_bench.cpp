// writeTDE through the Hyper engine library next to WriteHyper, in one run,
// on the same rows of (integer, float, text, date text, timestamp text):
// both read the same cells, convert them the same way and end in the same
// engine, so that their ratio is the cost of the Extract API's row-by-row
// interface over WriteHyper's batches.
//
//   bench_tde [ROWS] [ROUNDS]   (built into dist/testbin, beside dist/Tableau)

#include "hyper/action_write_hyper.h"
#include "tde/action_write_tableau.h"

#include "tessaril/graph.h"
#include "tessaril/main_ui.h"
#include "tessaril/one_row.h"
#include "tessaril/row_buffer.h"

#include "bench_support.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

class QuietUI : public MainUI {
public:
    void addLog(int level, const QString &text) override
    {
        if (level == 1)
            std::fprintf(stderr, "%s\n", text.toUtf8().constData());
    }
    bool displayOutOfDiskSpace(const QString &, qint64, bool) override { return false; }
};

class Source : public BenchAction {
public:
    explicit Source(long rows) : m_left(rows) {}
    void setRunRoutine() override { installRunRoutine(&Source::emitRow); }

private:
    bool emitRow()
    {
        if (m_left-- <= 0)
            return true;
        OneRow *row = getOutputRowForOutputPin(0);
        if (row->nCol() == 0) {
            row->setNumberOfColumns(5);
            const char *names[] = {"id", "amount", "label", "day", "at"};
            const int metas[] = {75, 70, 83, 83, 83};
            for (int i = 0; i < 5; ++i) {
                row->setColName(i, QString::fromLatin1(names[i]));
                row->setMetaType(i, MetaInfo(metas[i], -1));
            }
            for (int k = 0; k < 4096; ++k) {
                m_texts.push_back(textCell(QStringLiteral("customer %1").arg(k * 37)));
                m_texts.push_back(textCell(QStringLiteral("2024-%1-%2")
                                               .arg(1 + k % 12, 2, 10, QLatin1Char('0'))
                                               .arg(1 + k % 28, 2, 10, QLatin1Char('0'))));
                m_texts.push_back(textCell(QStringLiteral("2024-03-%1 %2:%3:00")
                                               .arg(1 + k % 28, 2, 10, QLatin1Char('0'))
                                               .arg(k % 24, 2, 10, QLatin1Char('0'))
                                               .arg(k % 60, 2, 10, QLatin1Char('0'))));
            }
        }
        m_arena.reset();
        char **cells = row->getAllColForWrite();
        const uint32_t id = uint32_t(m_row);
        const double amount = double(m_row) * 0.25;
        cells[0] = m_arena.alloc(4);
        std::memcpy(cells[0], &id, 4);
        cells[1] = m_arena.alloc(8);
        std::memcpy(cells[1], &amount, 8);
        const size_t k = size_t(m_row % 4096) * 3;
        for (int i = 0; i < 3; ++i)
            cells[2 + i] = m_texts[k + size_t(i)].data();
        ++m_row;
        setRowReadyForOutput(0);
        return false;
    }
    long m_left;
    long m_row = 0;
    RowBuffer m_arena;
    std::vector<std::vector<char>> m_texts;
};

// Seconds for one run of the graph, the engine's start included.
double run(ActionItem *writer, long rows)
{
    QElapsedTimer t;
    t.start();
    Graph g;
    g.addAction(new Source(rows), 1);
    g.addAction(writer, 2);
    g.link(1, 0, 2, 0, nullptr);
    if (!g.run()) {
        std::fprintf(stderr, "%s failed\n", writer->getClassName());
        std::exit(1);
    }
    return t.nsecsElapsed() / 1e9;
}

const char *lists = "dateFormat='yyyy-MM-dd' dateTimeFormat='yyyy-MM-dd hh:mm:ss'><Date><s>day</s></Date>"
                    "<DateTime><s>at</s></DateTime>";

double writeTde(const QString &file, long rows)
{
    const QByteArray xml = "<writeTDE engine='1' filename='" + file.toUtf8() + "' " + lists + "</writeTDE>";
    return run(new ActionWriteTableau(XMLNode::parseString(xml, "writeTDE"), nullptr), rows);
}

double writeHyper(const QString &file, long rows)
{
    const QByteArray xml =
        "<WriteHyper filename='" + file.toUtf8() + "' rowBuffSz='1000000' " + lists + "</WriteHyper>";
    return run(new ActionWriteHyper(XMLNode::parseString(xml, "WriteHyper"), nullptr), rows);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QuietUI ui;
    MainUI::setInstance(&ui);
    const long rows = argc > 1 ? std::atol(argv[1]) : 1'000'000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    QTemporaryDir dir;
    const QString tde = dir.filePath(QStringLiteral("tde.hyper"));
    const QString hyper = dir.filePath(QStringLiteral("hyper.hyper"));
    // Taken in turns, best of each, so that a busy moment of the machine
    // weighs on both alike.
    double bestTde = 1e300, bestHyper = 1e300;
    for (int r = 0; r < rounds; ++r) {
        bestHyper = std::min(bestHyper, writeHyper(hyper, rows));
        bestTde = std::min(bestTde, writeTde(tde, rows));
    }
    std::printf("write %ld rows (integer, float, text, date from text, timestamp from text), best of %d, engine start "
                "included:\n",
                rows, rounds);
    std::printf("  WriteHyper, rowBuffSz 1000000:  %.2f s  %6.2f M rows/s  (%.0f MB)\n", bestHyper,
                rows / bestHyper / 1e6, QFileInfo(hyper).size() / 1e6);
    std::printf("  writeTDE, Hyper engine:         %.2f s  %6.2f M rows/s  (%.0f MB)  %.0f%% of WriteHyper's speed\n",
                bestTde, rows / bestTde / 1e6, QFileInfo(tde).size() / 1e6, 100 * bestHyper / bestTde);
    return 0;
}
