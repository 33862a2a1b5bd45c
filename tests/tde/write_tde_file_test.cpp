// writeTDE with the Hyper engine replaces its file only when the run has
// succeeded: an interrupted or failed run leaves the old file as it was.
#include "hyper/hyper_test_env.h"

#include "hyper/hyper_output_file.h"

#include <QDir>
#include <QThread>

#include <csignal>
#include <chrono>

#include <sys/stat.h>
#include <unistd.h>

namespace {

QString runProgramPath()
{
    return distDir() + QStringLiteral("/bin/tessaril-run");
}

// The state letter stands two places after the last ')' of the stat line; searching from the end
// copes with a program name that itself holds ')'. A zombie, 'Z', counts as gone, so the polling
// loop below stops once the program has ended, even before it is waited for.
bool alive(pid_t pid)
{
    const QByteArray stat = readFileBytes(QStringLiteral("/proc/%1/stat").arg(pid));
    const int end = stat.lastIndexOf(')');
    return end > 0 && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

class WriteTdeFileTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    QString path(const QString &name) const { return dir.filePath(name); }
    // The rows are numbered from 0 to rows - 1; last is appended as it stands and must bring its
    // own line end.
    QString csv(const QString &name, int rows, const QByteArray &last = QByteArray())
    {
        QByteArray text = "n,t\n";
        for (int i = 0; i < rows; ++i)
            text += QByteArray::number(i) + ",row " + QByteArray::number(i) + '\n';
        writeFileBytes(path(name), text + last);
        return path(name);
    }
    // The graph file is named after the mode, so a later call with the same mode overwrites it.
    QString graph(const QString &in, const QString &out, int mode)
    {
        const QString g = path(QStringLiteral("g%1.xml").arg(mode));
        writeFileBytes(g, QStringLiteral("<graph>\n<readCSV id='1' version='1.00' fileName='%1'/>\n"
                                         "<writeTDE id='2' version='2.08' engine='1' mode='%3' filename='%2'/>\n"
                                         "<link from='1:0' to='2:0'/>\n</graph>\n")
                              .arg(ToXMLStringTool::toXML(in), ToXMLStringTool::toXML(out))
                              .arg(mode)
                              .toUtf8());
        return g;
    }
    // Hidden entries are listed too: QDir would otherwise pass over a name that starts with a dot.
    QStringList leftovers() const
    {
        return QDir(dir.path())
            .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)
            .filter(QStringLiteral(".writing."));
    }
    QString rows(const QString &file)
    {
        SecondEngine engine;
        return engine.psql(file, QStringLiteral("SELECT count(*) FROM \"Extract\".\"Extract\""));
    }
    QTemporaryDir dir;
};

} // namespace

TEST_F(WriteTdeFileTest, AFailedOrInterruptedRunLeavesTheOldFileByteForByte)
{
    const QString target = path(QStringLiteral("t.hyper"));
    ASSERT_EQ(runProgram(runProgramPath(), {graph(csv(QStringLiteral("small.csv"), 5), target, 0)}).exitCode, 0);
    ASSERT_EQ(rows(target), QStringLiteral("5"));
    const QByteArray before = readFileBytes(target);

    // A row that does not fit its column fails the run at its end.
    const QString bad = csv(QStringLiteral("bad.csv"), 3000, "oops,x\n");
    for (int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(runProgram(runProgramPath(), {graph(bad, target, mode)}).exitCode, 1);
        EXPECT_EQ(readFileBytes(target), before);
        EXPECT_EQ(leftovers(), QStringList());
    }

    // So many rows keep the run busy long enough for the loop below to see its temporary file.
    const QString big = csv(QStringLiteral("big.csv"), 1500000);
    const QByteArray temp = QFile::encodeName(HyperOutputFile::temporaryFor(target));
    for (int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        RunningProgram run;
        ASSERT_TRUE(run.start(runProgramPath(), {graph(big, target, mode)}));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        struct stat st;
        // Wait until the temporary file holds bytes, so that the signal lands in the middle of the
        // writing. The loop also ends when the program exits or after 60 seconds.
        while (!(::stat(temp.constData(), &st) == 0 && st.st_size > 0) && alive(run.pid()) &&
               std::chrono::steady_clock::now() < deadline)
            QThread::yieldCurrentThread();
        ::kill(run.pid(), SIGTERM);
        // A run that had finished before the signal would exit with 0 and be caught here.
        EXPECT_NE(run.wait(), 0);
        EXPECT_EQ(readFileBytes(target), before);
        EXPECT_EQ(leftovers(), QStringList());
    }
    // After four failed runs the old file still takes rows: 5 and 2 make 7.
    EXPECT_EQ(runProgram(runProgramPath(), {graph(csv(QStringLiteral("more.csv"), 2), target, 1)}).exitCode, 0);
    EXPECT_EQ(rows(target), QStringLiteral("7"));
}
