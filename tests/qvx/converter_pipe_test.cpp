// readQVX reading a pipe that a child of the host writes, as the runner's
// QVD conversion does: the child's exit code decides whether the data's
// end is a good end, and a failure elsewhere ends the wait on the pipe.
#include "support/program_run.h"
#include "support/test_support.h"

#include "tessaril/action_registry.h"
#include "tessaril/child_processes.h"
#include "tessaril/graph.h"
#include "tessaril/xml_node.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <sys/ioctl.h>
#include <signal.h>
#include <unistd.h>

namespace {

// Whether another thread of the graph (named as the process, unlike Qt's
// threads) waits in the kernel on a pipe, or on a poll.
bool anotherGraphThreadWaitsOnAPipe()
{
    const QByteArray self = QByteArray::number(qint64(::gettid()));
    const QByteArray main = QByteArray::number(qint64(::getpid()));
    const QByteArray name = readFileBytes(QStringLiteral("/proc/self/comm"));
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &t : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (t.toUtf8() == self || t.toUtf8() == main)
            continue;
        if (readFileBytes(tasks.filePath(t + QStringLiteral("/comm"))) != name)
            continue;
        const QByteArray wchan = readFileBytes(tasks.filePath(t + QStringLiteral("/wchan")));
        if (wchan.contains("pipe_read") || wchan.contains("poll"))
            return true;
    }
    return false;
}

// Fails the run at its first row, or once another action of the graph
// waits on a pipe.
class FailingSink : public ActionItem {
public:
    FailingSink() : ActionItem(XMLNode(), nullptr) { m_nbInputPins = 1; }
    const char *getClassName() const override { return "failingSink"; }
    QString getDescription() const override { return QStringLiteral("fails at its first row"); }
    void saveParameters(QTextStream &) override {}
    void setRunRoutine() override { installRunRoutine(&FailingSink::take); }
    ActionItem *createFromXML(const XMLNode &, GlobalParameters *) override { return nullptr; }
    // When set, it fails only once this is true.
    std::function<bool()> failWhen;

private:
    bool take()
    {
        if (!getNextRowFromInPin(0))
            return true;
        QElapsedTimer t;
        t.start();
        while (failWhen && !failWhen() && t.elapsed() < 20000)
            QThread::msleep(5);
        MainUI::instance()->addLog(1, QStringLiteral("the sink fails"));
        globals()->setRunStatus(GlobalParameters::Failed);
        m_errorFlag = true;
        return true;
    }
};

class ConverterPipe : public ::testing::Test {
protected:
    void SetUp() override
    {
        registry.addHostActions();
        const QString why = registry.loadPlugin(QStringLiteral(TESSARIL_PLUGIN_PATH));
        ASSERT_TRUE(why.isEmpty()) << why.toStdString();
        // About 2 MiB, more than the reader's first buffer.
        QByteArray csv = "id,name\n";
        for (int i = 0; i < 90000; ++i)
            csv += QByteArray::number(i) + ",name number " + QByteArray::number(i) + "\n";
        writeFileBytes(dir.filePath(QStringLiteral("in.csv")), csv);
        ProgramOptions options;
        options.workingDirectory = dir.path();
        const ProgramResult made = runProgram(distDir() + QStringLiteral("/bin/tessaril-run"),
                                              {QStringLiteral("convert"), QStringLiteral("in.csv"), QStringLiteral("t.qvx")}, options);
        ASSERT_EQ(made.exitCode, 0) << made.err.toStdString();
        qvx = readFileBytes(dir.filePath(QStringLiteral("t.qvx")));
        ASSERT_GT(qvx.size(), 3 << 19);
    }
    void TearDown() override
    {
        if (readEnd >= 0)
            ::close(readEnd);
    }

    // Starts `script` (sh) with its standard output into a pipe; returns
    // the name that reads the pipe.
    QString startConverter(const QString &script)
    {
        int ends[2];
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        readEnd = ends[0];
        QString why;
        pid = ChildProcesses::instance().start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script}, &why, ends[1]);
        ::close(ends[1]);
        EXPECT_GT(pid, 0) << why.toStdString();
        return QStringLiteral("/proc/self/fd/%1").arg(readEnd);
    }

    ActionRegistry registry;
    QTemporaryDir dir;
    QByteArray qvx;
    int readEnd = -1;
    qint64 pid = -1;
};

} // namespace

TEST_F(ConverterPipe, AConverterThatFailsAfterWritingEveryByteKeepsTheOldFile)
{
    struct Case {
        const char *name;
        int exitCode;
    } cases[] = {{"exit 0", 0}, {"exit 3", 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray old("kept,as,it,was\n");
        const QString out = dir.filePath(QStringLiteral("out.csv"));
        writeFileBytes(out, old);
        const QString in =
            startConverter(QStringLiteral("cat '%1'; exit %2").arg(dir.filePath(QStringLiteral("t.qvx"))).arg(c.exitCode));
        RecordingUI ui;
        Graph g(&registry);
        QString error;
        ASSERT_TRUE(g.loadText(QStringLiteral("<graph><readQVX id='1' fileName='%1'/><writeCSV id='2' fileName='%2'/>"
                                              "<link from='1:0' to='2:0'/></graph>")
                                   .arg(in, out)
                                   .toUtf8(),
                               dir.path(), &error))
            << error.toStdString();
        const bool ok = g.run();
        EXPECT_EQ(ok, c.exitCode == 0);
        if (c.exitCode == 0) {
            EXPECT_NE(readFileBytes(out), old);
        } else {
            EXPECT_EQ(readFileBytes(out), old);
            EXPECT_TRUE(ui.texts(1).join('\n').contains(QLatin1String("exit code 3"))) << ui.texts(1).join('\n').toStdString();
        }
        ::close(readEnd);
        readEnd = -1;
    }
}

TEST_F(ConverterPipe, AFailureElsewhereEndsTheWaitOnAStalledConverter)
{
    // Three quarters of the file, then a minute of nothing.
    const QString in = startConverter(
        QStringLiteral("head -c %1 '%2'; exec sleep 60").arg(qvx.size() * 3 / 4).arg(dir.filePath(QStringLiteral("t.qvx"))));
    RecordingUI ui;
    Graph g;
    // readQVX into a sink that takes every row, and beside them an action
    // that fails once the reader waits on its pipe.
    g.addAction(registry.create(QStringLiteral("readQVX"),
                                XMLNode::parseString(QStringLiteral("<readQVX fileName='%1'/>").arg(in).toUtf8(), "readQVX"),
                                &g.globals()),
                1);
    auto *rows = new RowSink;
    g.addAction(rows, 2);
    ASSERT_TRUE(g.link(1, 0, 2, 0, nullptr));
    g.addAction(new RowSource({QStringLiteral("a")}, {83}, {{Value::text(QStringLiteral("x"))}}), 3);
    auto *failing = new FailingSink;
    // The converter has stalled, the reader has taken every byte it wrote
    // and waits for more.
    failing->failWhen = [this] {
        int queued = -1;
        return readFileBytes(QStringLiteral("/proc/%1/comm").arg(pid)) == "sleep\n" &&
               ::ioctl(readEnd, FIONREAD, &queued) == 0 && queued == 0 && anotherGraphThreadWaitsOnAPipe();
    };
    g.addAction(failing, 4);
    ASSERT_TRUE(g.link(3, 0, 4, 0, nullptr));
    EXPECT_FALSE(g.run());
    // The run ended while the converter still waits: it did not wait for
    // the converter's end.
    const QByteArray stat = readFileBytes(QStringLiteral("/proc/%1/stat").arg(pid));
    EXPECT_FALSE(stat.isEmpty() || stat.mid(stat.lastIndexOf(')') + 2, 1) == "Z") << stat.toStdString();
    EXPECT_TRUE(ui.has(1, QStringLiteral("the sink fails")));
    EXPECT_FALSE(rows->rows.empty()); // rows flowed before the stall
    ChildProcesses::instance().kill(pid);
}

// readQVX's own converter (its convertorPath) is waited for before the
// file is read; a failure elsewhere in the graph ends that wait and the
// converter.
TEST_F(ConverterPipe, AFailureElsewhereEndsTheWaitForReadQvxsOwnConverter)
{
    const QString script = dir.filePath(QStringLiteral("stall.sh"));
    writeFileBytes(script, QStringLiteral("#!/bin/sh\necho $$ > '%1/pid'\nexec sleep 60\n").arg(dir.path()).toUtf8());
    QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    RecordingUI ui;
    Graph g;
    g.addAction(registry.create(QStringLiteral("readQVX"),
                                XMLNode::parseString(QStringLiteral("<readQVX fileName='%1' convertorPath='%2' "
                                                                    "convertorOptions='2'/>")
                                                         .arg(dir.filePath(QStringLiteral("t.qvd")), script)
                                                         .toUtf8(),
                                                     "readQVX"),
                                &g.globals()),
                1);
    g.addAction(new RowSink, 2);
    ASSERT_TRUE(g.link(1, 0, 2, 0, nullptr));
    g.addAction(new RowSource({QStringLiteral("a")}, {83}, {{Value::text(QStringLiteral("x"))}}), 3);
    auto *failing = new FailingSink;
    // Once the converter runs.
    failing->failWhen = [this] { return QFile::exists(dir.filePath(QStringLiteral("pid"))); };
    g.addAction(failing, 4);
    ASSERT_TRUE(g.link(3, 0, 4, 0, nullptr));
    EXPECT_FALSE(g.run());
    const pid_t converter = pid_t(readFileBytes(dir.filePath(QStringLiteral("pid"))).trimmed().toInt());
    ASSERT_GT(converter, 0);
    EXPECT_NE(::kill(converter, 0), 0); // ended, and reaped
    EXPECT_TRUE(ui.has(1, QStringLiteral("the sink fails")));
}
