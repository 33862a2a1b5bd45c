// readQVX speed and memory: a generated QVX file read through the host into
// a sink that drops rows, the same file decoded without the host, and the
// floor, a plain read() of the file; then the same for its gzip form next
// to `gzip -dc`.
//
//   bench_qvx_read [ROWS] [FOLDER]

#include "bench_support.h"
#include "plugin/row_cells.h"
#include "qvx/action_read_qvx.h"
#include "qvx/qvx_field_decoder.h"
#include "qvx/qvx_format.h"
#include "streams/input_stream.h"

#include "tessaril/graph.h"
#include "tessaril/main_ui.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// Reads the file in blocks of 1 MiB, the size of the buffer in withoutHost, and returns the
// seconds from before the open to after the close. A read of 0 (end of file) or -1 ends the loop,
// so a file that cannot be opened shows only as the message on stderr.
double plainRead(const QString &path)
{
    QElapsedTimer t;
    t.start();
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY);
    std::vector<char> buf(1 << 20);
    long total = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n <= 0)
            break;
        total += n;
    }
    ::close(fd);
    if (total == 0)
        std::fprintf(stderr, "nothing read\n");
    return t.nsecsElapsed() / 1e9;
}

// Joins readQVX as action 1 to the sink as action 2 and times building the graph as well as
// running it. The sink's row count is compared with what was written, so a run that ends early is
// not taken for a fast one. main also passes the .gz file here, with the same row count.
double throughHost(const QString &path, long expectRows)
{
    QElapsedTimer t;
    t.start();
    Graph g;
    const QByteArray xml = "<readQVX fileName='" + path.toUtf8() + "'/>";
    g.addAction(new ActionReadQVX(XMLNode::parseString(xml, "readQVX"), nullptr), 1);
    auto *sink = new DropSink;
    g.addAction(sink, 2);
    g.link(1, 0, 2, 0, nullptr);
    if (!g.run() || sink->rows != expectRows)
        benchFailed(qPrintable(QStringLiteral("readQVX of %1 failed or gave %2 rows").arg(path).arg(sink->rows)));
    return t.nsecsElapsed() / 1e9;
}

// The decoders alone: the same loop as the action, with no host around it.
double withoutHost(const QString &path, long expectRows)
{
    QElapsedTimer t;
    t.start();
    InputStream in(QFile::encodeName(path));
    std::vector<char> all;
    QByteArray header;
    char c;
    // The header ends at the first zero byte, which is consumed but not kept: the stream then
    // stands at the first record.
    while (in.read(&c, 1) == 1 && c != 0)
        header += c;
    QvxTableHeader h;
    QString err;
    parseQvxHeader(header, path, &h, &err);
    // decoders, states and cells share one index, the field's place in the header. The cursor
    // keeps a bare pointer into states, so that vector must not grow once the pointer is taken.
    std::vector<QvxFieldDecoder> decoders;
    std::vector<QvxColumnState> states;
    for (const auto &f : h.fields) {
        QvxDecoderChoice ch;
        chooseQvxDecoder(f, path, &ch, &err);
        decoders.push_back(ch.decoder);
        states.push_back(ch.state);
    }
    RowBuffer arena;
    QvxRecordCursor cur;
    cur.arena = &arena;
    cur.columns = states.data();
    std::vector<char> buf(1 << 20);
    std::vector<char *> cells(decoders.size());
    size_t have = 0;
    long rows = 0;
    bool eof = false;
    for (;;) {
        const int64_t n = in.read(buf.data() + have, int64_t(buf.size() - have));
        // A read shorter than asked for marks the end of input, but the bytes it brought are still
        // decoded below before eof is tested.
        eof = n < int64_t(buf.size() - have);
        cur.pos = buf.data();
        // A negative n counts as no new bytes, so the end never falls before the part carried
        // over.
        cur.end = buf.data() + have + size_t(std::max<int64_t>(n, 0));
        for (;;) {
            const char *start = cur.pos;
            // 0x1E opens each record; another byte here, or the end of the buffer, leaves the
            // inner loop.
            if (cur.pos == cur.end || *cur.pos != 0x1E)
                break;
            ++cur.pos;
            arena.reset();
            bool whole = true;
            for (size_t i = 0; i < decoders.size() && whole; ++i)
                whole = decoders[i](cur, int(i), &cells[i]) == 0;
            if (!whole) {
                // The record is cut off by the end of the buffer. Going back to its 0x1E lets it
                // be decoded again from the start once the rest has been read.
                cur.pos = start;
                break;
            }
            ++rows;
        }
        if (cur.pos != cur.end && *cur.pos == 0x1C)
            break;
        // Moves the undecoded tail to the front, with memmove as the ranges can overlap. With 300
        // bytes left, the next read asks for 1048576 - 300 = 1048276 bytes and puts them right
        // behind.
        have = size_t(cur.end - cur.pos);
        std::memmove(buf.data(), cur.pos, have);
        if (eof)
            break;
    }
    if (rows != expectRows)
        benchFailed(qPrintable(QStringLiteral("decoding alone gave %1 rows").arg(rows)));
    return t.nsecsElapsed() / 1e9;
}

// The time includes starting the shell. A shell that cannot start or crashes gives a negative
// result, so the test against 0 covers that too.
double command(const QString &shell)
{
    QElapsedTimer t;
    t.start();
    if (QProcess::execute(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), shell}) != 0)
        benchFailed(qPrintable(shell));
    return t.nsecsElapsed() / 1e9;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const long rows = argc > 1 ? std::atol(argv[1]) : 3'000'000;
    const QString folder = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QDir::tempPath();
    ConsoleUI ui;
    // ui is a local of main, so it outlives every graph run below.
    MainUI::setInstance(&ui);

    for (bool mixed : {false, true}) {
        const QString path = folder + (mixed ? QStringLiteral("/bench_mixed.qvx") : QStringLiteral("/bench_numbers.qvx"));
        writeTable(path, rows, mixed);
        const double mb = double(QFile(path).size()) / 1e6;
        plainRead(path); // warm the page cache
        // Each figure the best of three.
        const double floor = bestOf(3, [&] { return plainRead(path); });
        const double alone = bestOf(3, [&] { return withoutHost(path, rows); });
        // Taken after the decoders-alone runs, so their memory is already in this figure; in the
        // mixed pass the whole numbers-only pass has gone before as well.
        const long rssBefore = peakRssMiB();
        const double host = bestOf(3, [&] { return throughHost(path, rows); });
        std::printf("%s table, %ld rows, %.0f MB\n", mixed ? "mixed" : "numbers-only", rows, mb);
        std::printf("  plain read():        %8.0f MB/s\n", mb / floor);
        // Speeds are inverse to times, so the share of read() is floor / alone: 0.25 s against 1 s
        // gives 25%.
        std::printf("  decoders alone:      %8.0f MB/s  %6.2f M rows/s  (%.0f%% of read())\n", mb / alone,
                    rows / alone / 1e6, 100 * floor / alone);
        std::printf("  readQVX via host:    %8.0f MB/s  %6.2f M rows/s  (%.0f%% of read())\n", mb / host,
                    rows / host / 1e6, 100 * floor / host);
        std::printf("  peak RSS: %ld MiB (before reading: %ld MiB)\n", peakRssMiB(), rssBefore);
        if (mixed) {
            const QString gz = path + QStringLiteral(".gz");
            command(QStringLiteral("gzip -1 -c '%1' > '%2'").arg(path, gz));
            const double gzipAlone = bestOf(3, [&] { return command(QStringLiteral("gzip -dc '%1' > /dev/null").arg(gz)); });
            const double viaGzip = bestOf(3, [&] { return throughHost(gz, rows); });
            // Above 100% means that readQVX took less time than gzip -dc; 4 s against 5 s gives
            // 80%.
            std::printf("  gzip input: gzip -dc %.2f s, readQVX %.2f s (%.0f%% of gzip -dc's speed)\n", gzipAlone,
                        viaGzip, 100 * gzipAlone / viaGzip);
            QFile::remove(gz);
        }
        QFile::remove(path);
    }
    return 0;
}
