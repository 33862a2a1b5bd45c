// Reading a QVX file of about 200 MB through a stored RAR4 archive, next to
// `bsdtar -xOf` extracting the same member to /dev/null; and through the
// fake WebHDFS server, next to `curl` downloading it from the same server.
//
//   bench_streams [ROWS]   (built into dist/testbin, beside the HDFS plug-in)

#include "bench_support.h"
#include "streams/rar_builder.h"

#include "qvx/action_read_qvx.h"
#include "streams/input_stream.h"

#include "tessaril/graph.h"
#include "tessaril/main_ui.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <zlib.h>

#include <cstdio>

namespace {

// Seconds to run a readQVX element into a DropSink. The clock starts before the graph is built, so
// parsing the element and opening the input count as well.
double readQvx(const QString &name, long expectRows)
{
    QElapsedTimer t;
    t.start();
    Graph g;
    const QByteArray xml = "<readQVX fileName='" + name.toUtf8() + "'/>";
    g.addAction(new ActionReadQVX(XMLNode::parseString(xml, "readQVX"), nullptr), 1);
    auto *sink = new DropSink;
    g.addAction(sink, 2);
    g.link(1, 0, 2, 0, nullptr);
    // The row count is compared too, because a read that stops early would otherwise pass for a
    // fast one.
    if (!g.run() || sink->rows != expectRows)
        benchFailed(qPrintable(QStringLiteral("reading '%1' gave %2 rows").arg(name).arg(sink->rows)));
    return t.nsecsElapsed() / 1e9;
}

// The stream alone: every byte read, nothing decoded.
double streamOnly(const QString &name)
{
    // Started before the stream is opened, so that the cost of opening is in the figure, as it is
    // in readQvx.
    QElapsedTimer t;
    t.start();
    InputStream in(name.toLocal8Bit());
    std::vector<char> buf(1 << 20);
    int64_t n;
    // A positive result is a count of bytes, zero is the end and a negative one is a failure,
    // which is told apart after the loop.
    while ((n = in.read(buf.data(), int64_t(buf.size()))) > 0) {
    }
    if (n < 0)
        benchFailed(qPrintable(QStringLiteral("reading '%1'").arg(name)));
    return t.nsecsElapsed() / 1e9;
}

// Seconds for a command run by /bin/sh, the start of the shell included. An exit code other than 0
// fails the benchmark, and so does a shell that cannot be started, for which execute() gives a
// negative number.
double shell(const QString &command)
{
    QElapsedTimer t;
    t.start();
    if (QProcess::execute(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command}) != 0)
        benchFailed(qPrintable(command));
    return t.nsecsElapsed() / 1e9;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const long rows = argc > 1 ? std::atol(argv[1]) : 1'800'000;
    ConsoleUI ui;
    MainUI::setInstance(&ui);
    QTemporaryDir dir;
    // The fake server is given "root" as its directory, so this file is /data/t.qvx in the HDFS
    // and curl paths below.
    QDir(dir.path()).mkpath(QStringLiteral("root/data"));
    const QString qvx = dir.filePath(QStringLiteral("root/data/t.qvx"));
    writeTable(qvx, rows, true);
    QFile f(qvx);
    f.open(QIODevice::ReadOnly);
    const QByteArray bytes = f.readAll();
    f.close();
    const QString rar = dir.filePath(QStringLiteral("t.rar"));
    QFile out(rar);
    out.open(QIODevice::WriteOnly);
    out.write(rar4Stored("t.qvx", bytes));
    out.close();
    // Decimal megabytes: 200,000,000 bytes print as 200.
    const double mb = bytes.size() / 1e6;

    // Reads the archive once, untimed, so that the first timed command does not alone pay for
    // bringing it into the page cache.
    shell(QStringLiteral("cat '%1' > /dev/null").arg(rar));
    // Each figure the best of three.
    const double bsdtar = bestOf(3, [&] { return shell(QStringLiteral("bsdtar -xOf '%1' > /dev/null").arg(rar)); });
    const long n = rows;
    const double viaRar = bestOf(3, [&] { return readQvx(rar, rows); });
    std::printf("a %.0f MB QVX file (%ld rows) in a stored RAR4 archive:\n", mb, n);
    std::printf("  bsdtar -xOf to /dev/null:  %.2f s\n", bsdtar);
    const double rarStream = bestOf(3, [&] { return streamOnly(rar); });
    // The speed is the inverse ratio of the times: 0.20 s for bsdtar and 0.25 s here give 80%.
    std::printf("  the rar stream alone:      %.2f s  (%.0f%% of bsdtar's speed)\n", rarStream, 100 * bsdtar / rarStream);
    std::printf("  readQVX through it:        %.2f s  (%.0f%% of bsdtar's speed; decoding the rows included)\n", viaRar,
                100 * bsdtar / viaRar);

    // Started after the RAR figures are taken, so that the server does not run beside them.
    QProcess server;
    const QString portFile = dir.filePath(QStringLiteral("ports"));
    server.start(QStringLiteral("python3"), {QStringLiteral(TESSARIL_SOURCE_DIR "/tests/streams/fake_webhdfs.py"),
                                             dir.filePath(QStringLiteral("root")), portFile});
    if (!server.waitForStarted()) {
        std::fprintf(stderr, "the fake WebHDFS server did not start\n");
        return 1;
    }
    // The server renames the file into place once it is whole.
    for (int i = 0; i < 400 && !QFile::exists(portFile); ++i)
        QThread::msleep(25);
    // The wait above ends after 400 sleeps of 25 ms, about ten seconds.
    if (!QFile::exists(portFile))
        benchFailed("the fake WebHDFS server gave no ports");
    QFile pf(portFile);
    pf.open(QIODevice::ReadOnly);
    // The ports are separated by spaces, and the first one is used for both curl and the HDFS
    // stream.
    const QList<QByteArray> ports = pf.readAll().trimmed().split(' ');
    const QString url = QStringLiteral("http://127.0.0.1:%1").arg(QString::fromLatin1(ports.value(0)));
    // Set before the first hdfs: name is opened, so that the stream goes to the fake server.
    qputenv("TESSARIL_HDFS_URL", url.toUtf8());
    qputenv("TESSARIL_HDFS_USER", "bench");
    // With -f an HTTP error becomes a failing exit code instead of a quick download of an error
    // page; -L follows the redirect with which WebHDFS answers an OPEN.
    const double curl = bestOf(3, [&] {
        return shell(QStringLiteral("curl -sf -L -o /dev/null '%1/webhdfs/v1/data/t.qvx?op=OPEN&user.name=bench'").arg(url));
    });
    const double viaHdfs = bestOf(3, [&] { return readQvx(QStringLiteral("hdfs:/data/t.qvx"), rows); });
    std::printf("the same file from the fake WebHDFS server:\n");
    std::printf("  curl download:             %.2f s\n", curl);
    const double hdfsStream = bestOf(3, [&] { return streamOnly(QStringLiteral("hdfs:/data/t.qvx")); });
    // A ratio of times here, not of speeds: 0.30 s against curl's 0.20 s prints 1.50, so a higher
    // number is slower.
    std::printf("  the HDFS stream alone:     %.2f s  (%.2f times curl's time)\n", hdfsStream, hdfsStream / curl);
    std::printf("  readQVX through HDFS:      %.2f s  (%.2f times curl's time; decoding the rows included)\n", viaHdfs,
                viaHdfs / curl);
    server.kill();
    // Waits for the killed process to be gone before the temporary directory it serves from is
    // removed.
    server.waitForFinished();
    return 0;
}
