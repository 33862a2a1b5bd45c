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

// Seconds for one run of the graph, the engine's start included.
double run(ActionItem *writer, long rows)
{
    QElapsedTimer t;
    t.start();
    Graph g;
    g.addAction(new DatedTextSource(rows), 1);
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
