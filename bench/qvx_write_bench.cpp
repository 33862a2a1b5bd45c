// writeQVX speed and memory: rows from a source through the host into a
// QVX file, next to the floor, a plain write() of as many bytes to the same
// folder, and the same with an fsync, as the writer ends its file.
//
//   bench_qvx_write [ROWS] [FOLDER]

#include "qvx/action_write_qvx.h"

#include "tessaril/graph.h"
#include "tessaril/main_ui.h"
#include "tessaril/row_buffer.h"

#include "bench_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// Rows of 4 doubles and 2 integers, and for the mixed table 2 texts and a
// date as text; the values change from row to row.
class Source : public RowSource<Source> {
public:
    Source(long rows, bool mixed) : RowSource(rows), m_mixed(mixed) {}

    void describe(OneRow *row)
    {
        const int n = m_mixed ? 9 : 6;
        row->setNumberOfColumns(n);
        for (int i = 0; i < n; ++i) {
            // The XML in main names the date column "day", so the two names must stay equal.
            row->setColName(i, i == 8 ? QStringLiteral("day") : QStringLiteral("c%1").arg(i));
            // The bounds 4 and 6 have to be those used in fill, or a column would be declared with
            // another type than its cells hold.
            row->setMetaType(i, MetaInfo(i < 4 ? 70 : i < 6 ? 75 : 83, -1));
        }
    }

    void fill(char **cells)
    {
        for (int i = 0; i < 4; ++i)
            cells[i] = numberCell(double(m_row) * 0.5 + i);
        // Row 3, for example, gets 1.5, 2.5, 3.5 and 4.5 from the loop above and 13 and 14 from
        // this one.
        for (int i = 4; i < 6; ++i)
            cells[i] = numberCell(uint32_t(m_row * 3 + i));
        if (m_mixed) {
            // Texts made once, so that the figure is the writer's.
            if (m_texts.empty()) {
                // Three texts for each k, 12,288 in all, made while the first row is filled. A day
                // of at most 28 exists in every month: k = 13 gives 2024-02-14.
                for (int k = 0; k < 4096; ++k) {
                    m_texts.push_back(textCell(QStringLiteral("customer %1").arg(k * 37)));
                    m_texts.push_back(textCell(QStringLiteral("product line %1 of the shop").arg(k % 977)));
                    m_texts.push_back(textCell(QStringLiteral("2024-%1-%2")
                                                   .arg(1 + k % 12, 2, 10, QLatin1Char('0'))
                                                   .arg(1 + k % 28, 2, 10, QLatin1Char('0'))));
                }
            }
            // The texts repeat every 4096 rows: row 5000 takes group 904, which is entries 2712 to
            // 2714.
            const size_t k = size_t(m_row % 4096) * 3;
            // The cells point into m_texts, so it must not grow once a row has been handed out.
            for (int i = 0; i < 3; ++i)
                cells[6 + i] = m_texts[k + size_t(i)].data();
        }
    }

private:
    bool m_mixed;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const long rows = argc > 1 ? std::atol(argv[1]) : 3'000'000;
    const QString folder = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QDir::tempPath();
    ConsoleUI ui;
    MainUI::setInstance(&ui);
    for (bool mixed : {false, true}) {
        const QString path = folder + QStringLiteral("/bench_write.qvx");
        // The best of three runs.
        const double host = bestOf(3, [&] {
            QElapsedTimer t;
            t.start();
            Graph g;
            g.addAction(new Source(rows, mixed), 1);
            const QByteArray xml =
                "<writeQVX filename='" + path.toUtf8() + "' dateFormat='yyyy-MM-dd'><Date><s>day</s></Date></writeQVX>";
            g.addAction(new ActionWriteQVX(XMLNode::parseString(xml, "writeQVX"), nullptr), 2);
            g.link(1, 0, 2, 0, nullptr);
            if (!g.run() || g.stats(g.action(2)).rowsWritten != rows)
                benchFailed("the writeQVX run");
            return t.nsecsElapsed() / 1e9;
        });
        const qint64 bytes = QFile(path).size();
        QFile::remove(path);
        const double floor = bestOf(3, [&] { return plainWrite(folder + QStringLiteral("/bench_floor.bin"), bytes); });
        const double synced =
            bestOf(3, [&] { return plainWrite(folder + QStringLiteral("/bench_floor.bin"), bytes, true); });
        QFile::remove(folder + QStringLiteral("/bench_floor.bin"));
        const double mb = double(bytes) / 1e6;
        std::printf("%s table, %ld rows, %.0f MB of QVX\n", mixed ? "mixed (with a date from text)" : "numbers-only", rows, mb);
        std::printf("  plain write():      %8.0f MB/s\n", mb / floor);
        std::printf("  write() + fsync:    %8.0f MB/s\n", mb / synced);
        std::printf("  writeQVX via host:  %8.0f MB/s  %6.2f M rows/s  (%.0f%% of write())\n", mb / host,
                    rows / host / 1e6, 100 * floor / host);
        std::printf("  peak RSS: %ld MiB\n", peakRssMiB());
    }
    return 0;
}
