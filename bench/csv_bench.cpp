// readCSV and writeCSV speed on a mixed table, through the host, next to
// their floors in the same run: a plain write() of as many bytes for the
// writer (and the same with an fsync, as the writer ends its file), a
// plain read() of the same file for the reader. The reader runs twice:
// parsing on one thread (TESSARIL_CSV_THREADS=1) and on all cores; so does
// the writer, its rows formatted on its own thread
// (TESSARIL_CSV_WRITE_THREADS=1) and on several.
//
//   bench_csv [ROWS] [FOLDER]
//
// The host's own share is shown too: the same source into a sink that drops
// its rows, without any CSV.

#include "tessaril/action_registry.h"
#include "tessaril/graph.h"
#include "tessaril/main_ui.h"
#include "tessaril/row_buffer.h"

#include "bench_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <cstdio>
#include <functional>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace {

// 4 doubles (short and long decimals), 2 integers, 3 texts (plain, some
// needing quotes, some not ASCII), one missing value in 16 rows.
class Source : public RowSource<Source> {
public:
    using RowSource::RowSource;

    void describe(OneRow *row)
    {
        row->setNumberOfColumns(9);
        const char *names[] = {"price", "ratio", "weight", "score", "id", "count", "customer", "product", "note"};
        for (int i = 0; i < 9; ++i) {
            row->setColName(i, QString::fromLatin1(names[i]));
            row->setMetaType(i, MetaInfo(i < 4 ? 70 : i < 6 ? 75 : 83, -1));
        }
        for (int k = 0; k < 4096; ++k) {
            m_texts.push_back(textCell(QStringLiteral("customer %1").arg(k * 37)));
            m_texts.push_back(textCell(k % 5 ? QStringLiteral("product line %1 of the shop").arg(k % 977)
                                             : QStringLiteral("line %1, \"special\"").arg(k)));
            m_texts.push_back(textCell(k % 3 ? QStringLiteral("Käse und Brötchen %1").arg(k) : QStringLiteral("ok")));
        }
    }

    void fill(char **cells)
    {
        const double d[4] = {double(m_row % 100000) * 0.25, double(m_row) / 7.0, 1e-3 * double(m_row % 9973),
                             double(m_row) * 1e17};
        for (int i = 0; i < 4; ++i)
            cells[i] = numberCell(d[i]);
        for (int i = 4; i < 6; ++i)
            cells[i] = numberCell(uint32_t((m_row * (i == 4 ? 1 : 7919)) % 2000000000));
        const size_t k = size_t(m_row % 4096) * 3;
        for (int i = 0; i < 3; ++i)
            cells[6 + i] = m_texts[k + size_t(i)].data();
        if (m_row % 16 == 5)
            cells[2] = cells::missingNumberCell();
        if (m_row % 16 == 9)
            cells[8] = cells::missingTextCell();
    }
};

// Seconds to read the file with plain read() calls of 1 MiB.
double plainRead(const QString &path)
{
    QElapsedTimer t;
    t.start();
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY);
    std::vector<char> buf(1 << 20);
    volatile char sink = 0;
    while (true) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n <= 0)
            break;
        sink = sink + buf[size_t(n) - 1];
    }
    ::close(fd);
    return t.nsecsElapsed() / 1e9;
}

// CPU seconds of the process so far: on a busy machine the figure that
// wall time hides.
double cpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + ts.tv_nsec / 1e9;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const long rows = argc > 1 ? std::atol(argv[1]) : 2'000'000;
    const QString folder = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QDir::tempPath();
    ConsoleUI ui;
    MainUI::setInstance(&ui);
    ActionRegistry registry;
    registry.addHostActions();
    const QString path = folder + QStringLiteral("/bench_csv.csv");

    // Each figure is the best of three runs, with its CPU time.
    struct Timing {
        double wall = 1e9, cpu = 0;
    };
    auto best = [](Timing &b, const std::function<void()> &step) {
        for (int k = 0; k < 3; ++k) {
            QElapsedTimer t;
            t.start();
            const double cpu = cpuSeconds();
            step();
            const double wall = t.nsecsElapsed() / 1e9;
            if (wall < b.wall)
                b = {wall, cpuSeconds() - cpu};
        }
    };
    Timing link, write, writeOne, read, readOne;
    best(link, [&] {
        Graph g;
        g.addAction(new Source(rows), 1);
        auto *sink = new DropSink;
        g.addAction(sink, 2);
        g.link(1, 0, 2, 0, nullptr);
        if (!g.run() || sink->rows != rows)
            benchFailed("the source-to-sink run");
    });
    auto writeRun = [&] {
        Graph g(&registry);
        QString err;
        if (!g.loadText("<graph><writeCSV id='2' fileName='" + path.toUtf8() + "'/></graph>", folder, &err))
            benchFailed(qPrintable(err));
        g.addAction(new Source(rows), 1);
        g.link(1, 0, 2, 0, nullptr);
        if (!g.run())
            benchFailed("the writeCSV run");
    };
    const QByteArray writeThreads = qgetenv("TESSARIL_CSV_WRITE_THREADS");
    qputenv("TESSARIL_CSV_WRITE_THREADS", "1");
    best(writeOne, writeRun);
    if (writeThreads.isEmpty())
        qunsetenv("TESSARIL_CSV_WRITE_THREADS");
    else
        qputenv("TESSARIL_CSV_WRITE_THREADS", writeThreads);
    best(write, writeRun);
    const qint64 bytes = QFile(path).size();
    const double writeFloor = bestOf(3, [&] { return plainWrite(folder + QStringLiteral("/bench_floor.bin"), bytes); });
    const double syncedFloor =
        bestOf(3, [&] { return plainWrite(folder + QStringLiteral("/bench_floor.bin"), bytes, true); });
    QFile::remove(folder + QStringLiteral("/bench_floor.bin"));

    const double readFloor = bestOf(3, [&] { return plainRead(path); });
    auto readRun = [&] {
        Graph g(&registry);
        QString err;
        if (!g.loadText("<graph><readCSV id='1' fileName='" + path.toUtf8() + "'/></graph>", folder, &err))
            benchFailed(qPrintable(err));
        auto *sink = new DropSink;
        g.addAction(sink, 2);
        g.link(1, 0, 2, 0, nullptr);
        // A figure from the file's size is only true when every row was seen.
        if (!g.run() || sink->rows != rows)
            benchFailed(qPrintable(QStringLiteral("the readCSV run gave %1 rows of %2").arg(sink->rows).arg(rows)));
    };
    const QByteArray threads = qgetenv("TESSARIL_CSV_THREADS");
    qputenv("TESSARIL_CSV_THREADS", "1");
    best(readOne, readRun);
    if (threads.isEmpty())
        qunsetenv("TESSARIL_CSV_THREADS");
    else
        qputenv("TESSARIL_CSV_THREADS", threads);
    best(read, readRun);
    const long seen = rows;
    QFile::remove(path);

    const double mb = double(bytes) / 1e6;
    std::printf("mixed table, %ld rows x 9 columns, %.0f MB of CSV\n", rows, mb);
    std::printf("  source to a sink:   %8.0f MB/s  %6.2f M rows/s  %6.0f MB per CPU second  (the host's share)\n",
                mb / link.wall, rows / link.wall / 1e6, mb / link.cpu);
    std::printf("  plain write():      %8.0f MB/s\n", mb / writeFloor);
    std::printf("  write() + fsync:    %8.0f MB/s\n", mb / syncedFloor);
    std::printf("  writeCSV via host:  %8.0f MB/s  %6.2f M rows/s  %6.0f MB per CPU second  (%.0f%% of write())\n",
                mb / write.wall, rows / write.wall / 1e6, mb / write.cpu, 100 * writeFloor / write.wall);
    std::printf("  writeCSV, 1 thread: %8.0f MB/s  %6.2f M rows/s  %6.0f MB per CPU second  (%.0f%% of write())\n",
                mb / writeOne.wall, rows / writeOne.wall / 1e6, mb / writeOne.cpu, 100 * writeFloor / writeOne.wall);
    std::printf("  plain read():       %8.0f MB/s\n", mb / readFloor);
    std::printf(
        "  readCSV via host:   %8.0f MB/s  %6.2f M rows/s  %6.0f MB per CPU second  (%.0f%% of read()), %ld rows\n",
        mb / read.wall, seen / read.wall / 1e6, mb / read.cpu, 100 * readFloor / read.wall, seen);
    std::printf("  readCSV, 1 thread:  %8.0f MB/s  %6.2f M rows/s  %6.0f MB per CPU second  (%.0f%% of read())\n",
                mb / readOne.wall, seen / readOne.wall / 1e6, mb / readOne.cpu, 100 * readFloor / readOne.wall);
    std::printf("  peak RSS: %ld MiB\n", peakRssMiB());
    return 0;
}
