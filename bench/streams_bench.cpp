// Reading a QVX file of about 200 MB through a stored RAR4 archive, next to
// `bsdtar -xOf` extracting the same member to /dev/null; and through the
// fake WebHDFS server, next to `curl` downloading it from the same server.
//
//   bench_streams [ROWS]   (built into dist/testbin, beside the HDFS plug-in)

#include "bench_tables.h"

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

class DropSink : public ActionItem {
public:
    DropSink() : ActionItem(XMLNode(), nullptr) { m_nbInputPins = 1; }
    const char *getClassName() const override { return "drop"; }
    QString getDescription() const override { return {}; }
    void saveParameters(QTextStream &) override {}
    void setRunRoutine() override { installRunRoutine(&DropSink::take); }
    ActionItem *createFromXML(const XMLNode &, GlobalParameters *) override { return nullptr; }
    long rows = 0;

private:
    bool take()
    {
        if (!getNextRowFromInPin(0))
            return true;
        ++rows;
        return false;
    }
};

double readQvx(const QString &name, long *rows)
{
    QElapsedTimer t;
    t.start();
    Graph g;
    const QByteArray xml = "<readQVX fileName='" + name.toUtf8() + "'/>";
    g.addAction(new ActionReadQVX(XMLNode::parseString(xml, "readQVX"), nullptr), 1);
    auto *sink = new DropSink;
    g.addAction(sink, 2);
    g.link(1, 0, 2, 0, nullptr);
    if (!g.run())
        std::fprintf(stderr, "reading '%s' failed\n", name.toUtf8().constData());
    *rows = sink->rows;
    return t.nsecsElapsed() / 1e9;
}

// The stream alone: every byte read, nothing decoded.
double streamOnly(const QString &name)
{
    QElapsedTimer t;
    t.start();
    InputStream in(name.toLocal8Bit());
    std::vector<char> buf(1 << 20);
    while (in.read(buf.data(), int64_t(buf.size())) > 0) {
    }
    return t.nsecsElapsed() / 1e9;
}

double shell(const QString &command)
{
    QElapsedTimer t;
    t.start();
    QProcess::execute(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command});
    return t.nsecsElapsed() / 1e9;
}

QByteArray rar4Stored(const QByteArray &name, const QByteArray &data)
{
    auto le16 = [](uint32_t v) { return QByteArray(1, char(v & 0xFF)) + char((v >> 8) & 0xFF); };
    auto le32 = [&](uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); };
    auto crc = [](const QByteArray &b) { return uint32_t(crc32(0, reinterpret_cast<const Bytef *>(b.constData()), uInt(b.size()))); };
    QByteArray out("Rar!\x1A\x07\x00", 7);
    const QByteArray main = QByteArray(1, char(0x73)) + le16(0) + le16(13) + le16(0) + le32(0);
    out += le16(crc(main) & 0xFFFF) + main;
    QByteArray file = QByteArray(1, char(0x74)) + le16(0x8000) + le16(uint32_t(32 + name.size())) + le32(uint32_t(data.size())) +
                      le32(uint32_t(data.size())) + QByteArray(1, 0) + le32(crc(data)) + le32(0x5A210000) + QByteArray(1, char(29)) +
                      QByteArray(1, char(0x30)) + le16(uint32_t(name.size())) + le32(0x20) + name;
    out += le16(crc(file) & 0xFFFF) + file + data;
    out += QByteArray("\xC4\x3D\x7B\x00\x40\x07\x00", 7);
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const long rows = argc > 1 ? std::atol(argv[1]) : 1'800'000;
    ConsoleUI ui;
    MainUI::setInstance(&ui);
    QTemporaryDir dir;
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
    const double mb = bytes.size() / 1e6;

    shell(QStringLiteral("cat '%1' > /dev/null").arg(rar));
    const double bsdtar = shell(QStringLiteral("bsdtar -xOf '%1' > /dev/null").arg(rar));
    long n = 0;
    const double viaRar = readQvx(rar, &n);
    std::printf("a %.0f MB QVX file (%ld rows) in a stored RAR4 archive:\n", mb, n);
    std::printf("  bsdtar -xOf to /dev/null:  %.2f s\n", bsdtar);
    const double rarStream = streamOnly(rar);
    std::printf("  the rar stream alone:      %.2f s  (%.0f%% of bsdtar's speed)\n", rarStream, 100 * bsdtar / rarStream);
    std::printf("  readQVX through it:        %.2f s  (%.0f%% of bsdtar's speed; decoding the rows included)\n", viaRar,
                100 * bsdtar / viaRar);

    QProcess server;
    const QString portFile = dir.filePath(QStringLiteral("ports"));
    server.start(QStringLiteral("python3"), {QStringLiteral(TESSARIL_SOURCE_DIR "/tests/streams/fake_webhdfs.py"),
                                             dir.filePath(QStringLiteral("root")), portFile});
    if (!server.waitForStarted()) {
        std::fprintf(stderr, "the fake WebHDFS server did not start\n");
        return 1;
    }
    for (int i = 0; i < 400 && !QFile::exists(portFile); ++i)
        QThread::msleep(25);
    QFile pf(portFile);
    pf.open(QIODevice::ReadOnly);
    const QList<QByteArray> ports = pf.readAll().trimmed().split(' ');
    const QString url = QStringLiteral("http://127.0.0.1:%1").arg(QString::fromLatin1(ports.value(0)));
    qputenv("TESSARIL_HDFS_URL", url.toUtf8());
    qputenv("TESSARIL_HDFS_USER", "bench");
    const double curl = shell(QStringLiteral("curl -s -L -o /dev/null '%1/webhdfs/v1/data/t.qvx?op=OPEN&user.name=bench'").arg(url));
    const double viaHdfs = readQvx(QStringLiteral("hdfs:/data/t.qvx"), &n);
    std::printf("the same file from the fake WebHDFS server:\n");
    std::printf("  curl download:             %.2f s\n", curl);
    const double hdfsStream = streamOnly(QStringLiteral("hdfs:/data/t.qvx"));
    std::printf("  the HDFS stream alone:     %.2f s  (%.2f times curl's time)\n", hdfsStream, hdfsStream / curl);
    std::printf("  readQVX through HDFS:      %.2f s  (%.2f times curl's time; decoding the rows included)\n", viaHdfs,
                viaHdfs / curl);
    server.kill();
    server.waitForFinished();
    return 0;
}
