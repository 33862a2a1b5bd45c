/*
 * Reads QVX files through hdfs: names, with a fake WebHDFS server on this machine in place of a
 * cluster, and compares the rows with those of the same file read from disk. The fixture builds a
 * small tree in a temporary directory, and the server shares that tree and reports its address
 * through a ports file. The address reaches the reader through TESSARIL_HDFS_URL, so a test sets
 * the variable after starting a server and before calling readQvx. Failures are judged by the
 * collected error and info messages. The dialog test at the end needs neither server nor fixture.
 */
#include "support/program_run.h"
#include "support/test_support.h"

#include "qvx/qvx_files.h"
#include "streams/hdfs_binding.h"

#include <QDir>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// The fake namenode and datanode, started for one test and stopped after it.
class FakeWebHdfs {
public:
    explicit FakeWebHdfs(const QString &root, bool breaking = false)
    {
        const QString portFile = root + QStringLiteral("/../ports");
        // A ports file left by an earlier server in the same directory would end the wait at once
        // and give a dead address.
        QFile::remove(portFile);
        QStringList args{sourceDir() + QStringLiteral("/tests/streams/fake_webhdfs.py"), root, portFile};
        if (breaking)
            args << QStringLiteral("--break");
        m_process.start(QStringLiteral("python3"), args);
        // The server renames the file into place once it is whole.
        waitUntil([&] { return QFile::exists(portFile); }, 5000);
        const QList<QByteArray> ports = readFileBytes(portFile).trimmed().split(' ');
        // Without exactly two ports url stays empty, which is how a test can tell that the server
        // did not start.
        if (ports.size() == 2)
            url = QStringLiteral("http://127.0.0.1:%1").arg(QString::fromLatin1(ports[0]));
    }
    ~FakeWebHdfs() { m_process.stop(); }
    QString url;

private:
    RunningProgram m_process;
};

class Hdfs : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running.
        ASSERT_TRUE(dir.isValid());
        // Keep the user's own settings out.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.filePath(QStringLiteral("settings")));
        QDir(dir.path()).mkpath(QStringLiteral("root/user/x"));
        root = dir.filePath(QStringLiteral("root"));
        // The server's root stands for the top of HDFS, so this copy is hdfs:/user/x/t.qvx.
        QFile::copy(sharedDir() + QStringLiteral("/fixtures/qvx/etl_120rows.qvx"), root + QStringLiteral("/user/x/t.qvx"));
        qputenv("TESSARIL_HDFS_USER", "tester");
    }
    // The environment belongs to the whole process, so values left here would leak into later
    // tests.
    void TearDown() override
    {
        qunsetenv("TESSARIL_HDFS_URL");
        qunsetenv("TESSARIL_HDFS_USER");
    }
    QTemporaryDir dir;
    QString root;
};

} // namespace

TEST_F(Hdfs, AFileOnHdfsReadsTheSameRowsAsTheLocalFile)
{
    FakeWebHdfs server(root);
    ASSERT_FALSE(server.url.isEmpty());
    qputenv("TESSARIL_HDFS_URL", server.url.toUtf8());
    const ReadResult local = readQvx(QStringLiteral("fileName='%1'").arg(root + QStringLiteral("/user/x/t.qvx")));
    ASSERT_TRUE(local.ok);
    // The scheme must be recognised in either case.
    for (const char *name : {"hdfs:/user/x/t.qvx", "HDFS:/user/x/t.qvx"}) {
        const ReadResult r = readQvx(QStringLiteral("fileName='%1'").arg(QLatin1String(name)));
        ASSERT_TRUE(r.ok) << name << r.errors.join('\n').toStdString();
        EXPECT_EQ(r.rows, local.rows) << name;
    }
    // The reads came in large ranges, as the user, through the datanode.
    const QList<QByteArray> requests = readFileBytes(dir.filePath(QStringLiteral("requests.log"))).split('\n');
    int datanode = 0;
    for (const QByteArray &r : requests) {
        if (r.startsWith("datanode"))
            ++datanode;
        // Splitting after the last line break leaves an empty piece, which is no request.
        if (!r.isEmpty()) {
            EXPECT_TRUE(r.contains("user.name=tester")) << r.constData();
        }
    }
    // Two reads were made, one for each spelling, so one or two datanode requests apiece give 2 to
    // 4.
    EXPECT_GE(datanode, 2);
    EXPECT_LE(datanode, 4); // the header, then the data after a seek back
}

TEST_F(Hdfs, AMissingFileAndAServerThatStopsMidRead)
{
    {
        // The block ends this server before the next one starts on the same directory and ports
        // file.
        FakeWebHdfs server(root);
        qputenv("TESSARIL_HDFS_URL", server.url.toUtf8());
        const ReadResult r = readQvx(QStringLiteral("fileName='hdfs:/user/x/none.qvx'"));
        EXPECT_FALSE(r.ok);
        // The error is general; the exact reason, with the HTTP status, is expected among the
        // infos.
        EXPECT_TRUE(r.errors.contains(QStringLiteral("Open File for read in HDFS failed.\n"))) << r.errors.join('|').toStdString();
        EXPECT_TRUE(r.infos.contains(
            QStringLiteral("the namenode %1 answered HTTP 404 (no such file) for '/user/x/none.qvx'").arg(server.url)))
            << r.infos.join('|').toStdString();
    }
    FakeWebHdfs broken(root, true);
    qputenv("TESSARIL_HDFS_URL", broken.url.toUtf8());
    const ReadResult r = readQvx(QStringLiteral("fileName='hdfs:/user/x/t.qvx'"));
    EXPECT_FALSE(r.ok);
    ASSERT_FALSE(r.errors.isEmpty());
    EXPECT_TRUE(r.errors.last().startsWith(QStringLiteral("Cannot read file 'hdfs:/user/x/t.qvx'"))) << r.errors.join('|').toStdString();
}

TEST_F(Hdfs, WithoutANamenodeThePluginDoesNotInitialiseAndEveryAttemptSaysSo)
{
    qunsetenv("TESSARIL_HDFS_URL");
    // The second attempt shows that a failed start is reported again, not just the first time.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const ReadResult r = readQvx(QStringLiteral("fileName='hdfs:/user/x/t.qvx'"));
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(r.errors.contains(QStringLiteral("Error initializing 'libOrvoHDFS.so'.\n")))
            << r.errors.join('|').toStdString();
        // Fatal, because last() must not be called on an empty list.
        ASSERT_FALSE(r.infos.isEmpty());
        EXPECT_TRUE(r.infos.last().startsWith(
            QStringLiteral("no namenode is configured: set the environment variable TESSARIL_HDFS_URL")))
            << r.infos.join('|').toStdString();
    }
}

TEST(HdfsDialog, TheOpenDialogStartsOnAZipMembersArchive)
{
    // The path is cut after .zip when an @ and a member follow, in either case of letters. A
    // leading > marks a name on HDFS, which stays whole.
    const struct {
        const char *shown, *start;
    } cases[] = {
        {"/data/sales.qvx", "/data/sales.qvx"},
        {"/data/pack.zip@2026/sales.qvx", "/data/pack.zip"},
        {"/data/PACK.ZIP@sales.qvx", "/data/PACK.ZIP"},
        {"/data/pack.zip", "/data/pack.zip"},
        // A name on HDFS is the plug-in's to read, member and all.
        {">/user/a/pack.zip@sales.qvx", ">/user/a/pack.zip@sales.qvx"},
        {"", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(hdfsDialogStart(QString::fromUtf8(c.shown)), QString::fromUtf8(c.start));
    }
}
