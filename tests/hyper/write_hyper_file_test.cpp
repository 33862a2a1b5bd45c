// A WriteHyper run never destroys what was there: the file is built under
// a temporary name and takes the target's name only at the end; two runs
// into one file do not mix; targets that are not files are treated as the
// other writers treat them.
#include "hyper/hyper_test_env.h"

#include "hyper/hyper_output_file.h"

#include "tessaril/file_replacement.h"

#include <QDir>
#include <QThread>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

QString runProgramPath()
{
    return distDir() + QStringLiteral("/bin/tessaril-run");
}

QString said(const ProgramResult &p)
{
    return QString::fromUtf8(p.err) + p.error;
}

// Running, not ended and waiting to be reaped.
bool alive(pid_t pid)
{
    const QByteArray stat = readFileBytes(QStringLiteral("/proc/%1/stat").arg(pid));
    const int end = stat.lastIndexOf(')');
    return end > 0 && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

// Which file a name stands for: its inode and change time, zero when there
// is none. The inode alone would not do: the file system may give a new
// file the inode of the one just removed.
struct FileIdentity {
    ino_t ino = 0;
    struct timespec changed = {};
    bool operator==(const FileIdentity &o) const
    {
        return ino == o.ino && changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
    }
};

class WriteHyperFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(QFileInfo(hyperdPath()).isExecutable()) << hyperdPath().toStdString();
        ASSERT_TRUE(dir.isValid());
    }
    QString path(const QString &name) const { return dir.filePath(name); }
    // A CSV file of rows "i,row i" from first on.
    QString csv(const QString &name, int rows, int first = 0)
    {
        QByteArray text = "n,t\n";
        text.reserve(rows * 24);
        for (int i = first; i < first + rows; ++i)
            text += QByteArray::number(i) + ",row " + QByteArray::number(i) + '\n';
        writeFileBytes(path(name), text);
        return path(name);
    }
    ProgramResult convert(const QString &in, const QString &out, const ProgramOptions &options = {})
    {
        return runProgram(runProgramPath(), {QStringLiteral("convert"), in, out}, options);
    }
    // A graph that adds the rows of a CSV file to the table of a Hyper file.
    QString appendGraph(const QString &in, const QString &out)
    {
        const QString graph = path(QStringLiteral("append.xml"));
        writeFileBytes(graph, QStringLiteral("<graph>\n<readCSV id='1' version='1.00' fileName='%1'/>\n"
                                             "<WriteHyper id='2' version='2.22' filename='%2' mode='1'/>\n"
                                             "<link from='1:0' to='2:0'/>\n</graph>\n")
                                  .arg(ToXMLStringTool::toXML(in), ToXMLStringTool::toXML(out))
                                  .toUtf8());
        return graph;
    }
    // What is in the folder besides the inputs: names that a run left.
    QStringList leftovers() const
    {
        QStringList out;
        for (const QString &n : QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System))
            if (n.contains(QLatin1String(".writing.")))
                out << n;
        return out;
    }
    QString count(const QString &file)
    {
        SecondEngine engine;
        return engine.psql(file, QStringLiteral("SELECT count(*), min(n), max(n) FROM \"Extract\".\"Extract\""));
    }
    static FileIdentity identityOf(const struct stat &st) { return FileIdentity{st.st_ino, st.st_ctim}; }
    static FileIdentity temporaryIdentity(const QString &target)
    {
        struct stat st;
        return ::stat(QFile::encodeName(HyperOutputFile::temporaryFor(target)).constData(), &st) == 0 ? identityOf(st)
                                                                                                         : FileIdentity{};
    }
    // Waits until the run holds the lock and has started to build its own
    // file (not one that an earlier run left, which is stale).
    static bool waitForTemporary(const QString &target, RunningProgram &run, const FileIdentity &stale = {})
    {
        const QByteArray temp = QFile::encodeName(HyperOutputFile::temporaryFor(target));
        const QString lock = HyperOutputFile::lockFor(target);
        const QByteArray pid = QByteArray::number(qint64(run.pid())) + '\n';
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            struct stat st;
            if (readFileBytes(lock) == pid && ::stat(temp.constData(), &st) == 0 && !(identityOf(st) == stale) &&
                st.st_size > 0)
                return true;
            if (!alive(run.pid()) || std::chrono::steady_clock::now() > deadline)
                return false;
            QThread::yieldCurrentThread();
        }
    }
    QTemporaryDir dir;
};

} // namespace

TEST_F(WriteHyperFileTest, AnInterruptedRunLeavesTheOldFileByteForByte)
{
    const QString big = csv(QStringLiteral("big.csv"), 1500000);
    const QString target = path(QStringLiteral("t.hyper"));
    ASSERT_EQ(convert(csv(QStringLiteral("small.csv"), 5), target).exitCode, 0);
    const QByteArray before = readFileBytes(target);
    // The engine's folders go in a folder of the test's own.
    const QString tmp = path(QStringLiteral("tmp"));
    ASSERT_TRUE(QDir().mkpath(tmp));
    ProgramOptions engineFolder;
    engineFolder.environment = {QStringLiteral("TMPDIR=") + tmp};
    struct Case {
        const char *what;
        bool addRows;
        int signal;
    } cases[] = {
        {"create mode, SIGTERM", false, SIGTERM},
        {"create mode, SIGINT", false, SIGINT},
        {"update mode, SIGTERM", true, SIGTERM},
        {"update mode, kill -9", true, SIGKILL},
        // Last: its engine had started, and the next run finds its folder.
        {"create mode, kill -9", false, SIGKILL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RunningProgram run;
        const QStringList args = c.addRows ? QStringList{appendGraph(big, target)}
                                           : QStringList{QStringLiteral("convert"), big, target};
        const FileIdentity stale = temporaryIdentity(target);
        ASSERT_TRUE(run.start(runProgramPath(), args, engineFolder)) << run.error().toStdString();
        ASSERT_TRUE(waitForTemporary(target, run, stale));
        ::kill(run.pid(), c.signal);
        EXPECT_NE(run.wait(), 0);
        EXPECT_EQ(readFileBytes(target), before);
        if (c.signal != SIGKILL)
            EXPECT_EQ(leftovers(), QStringList());
    }
    // A killed run leaves its engine's folder...
    EXPECT_FALSE(QDir(tmp).entryList(QDir::Dirs | QDir::NoDotAndDotDot).isEmpty());
    // ...and what it left is removed by the next run of the same target.
    const ProgramResult next = convert(csv(QStringLiteral("seven.csv"), 7), target, engineFolder);
    EXPECT_EQ(next.exitCode, 0) << said(next).toStdString();
    EXPECT_EQ(leftovers(), QStringList());
    EXPECT_EQ(QDir(tmp).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
    EXPECT_EQ(count(target), QStringLiteral("7|0|6"));
}

TEST_F(WriteHyperFileTest, UpdateModeAddsAllRowsOrNone)
{
    const QString target = path(QStringLiteral("u.hyper"));
    ASSERT_EQ(convert(csv(QStringLiteral("first.csv"), 3), target).exitCode, 0);
    ::chmod(QFile::encodeName(target).constData(), 0604);
    // A row that does not fit its column fails the run after a batch has
    // been committed.
    QByteArray text = "n,t\n";
    for (int i = 0; i < 3000; ++i)
        text += QByteArray::number(100 + i) + ",x\n";
    text += "oops,x\n";
    writeFileBytes(path(QStringLiteral("bad.csv")), text);
    const ProgramResult bad = runProgram(runProgramPath(), {appendGraph(path(QStringLiteral("bad.csv")), target)});
    EXPECT_NE(bad.exitCode, 0);
    EXPECT_EQ(count(target), QStringLiteral("3|0|2"));
    const ProgramResult good = runProgram(runProgramPath(), {appendGraph(csv(QStringLiteral("more.csv"), 4, 10), target)});
    EXPECT_EQ(good.exitCode, 0) << said(good).toStdString();
    EXPECT_EQ(count(target), QStringLiteral("7|0|13"));
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(target).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_EQ(leftovers(), QStringList());
}

TEST_F(WriteHyperFileTest, ASecondRunIntoTheSameFileIsRefusedAndBothSayWhatHappened)
{
    const QString big = csv(QStringLiteral("big.csv"), 1500000);
    const QString target = path(QStringLiteral("both.hyper"));
    RunningProgram first;
    ASSERT_TRUE(first.start(runProgramPath(), {QStringLiteral("convert"), big, target}));
    ASSERT_TRUE(waitForTemporary(target, first));
    const ProgramResult second = convert(csv(QStringLiteral("small.csv"), 5), target);
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_TRUE(said(second).contains(QStringLiteral("ERROR writing Hyper file '%1': another run (process %2) is "
                                                     "writing it; it is left as it is")
                                          .arg(target)
                                          .arg(first.pid())))
        << said(second).toStdString();
    EXPECT_EQ(first.wait(), 0);
    EXPECT_EQ(count(target), QStringLiteral("1500000|0|1499999"));
    EXPECT_EQ(leftovers(), QStringList());
}

TEST_F(WriteHyperFileTest, TargetsThatAreNotFiles)
{
    const QString in = csv(QStringLiteral("in.csv"), 4);
    // Through a link: the file it points to is replaced, the link stays.
    const QString real = path(QStringLiteral("real.hyper"));
    ASSERT_EQ(convert(csv(QStringLiteral("old.csv"), 2), real).exitCode, 0);
    const QString link = path(QStringLiteral("link.hyper"));
    ASSERT_EQ(::symlink("real.hyper", QFile::encodeName(link).constData()), 0);
    const ProgramResult viaLink = convert(in, link);
    EXPECT_EQ(viaLink.exitCode, 0) << said(viaLink).toStdString();
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_EQ(count(real), QStringLiteral("4|0|3"));
    // A link to a file that is not there yet makes it.
    const QString dangling = path(QStringLiteral("dangling.hyper"));
    ASSERT_EQ(::symlink("made.hyper", QFile::encodeName(dangling).constData()), 0);
    EXPECT_EQ(convert(in, dangling).exitCode, 0);
    EXPECT_TRUE(QFileInfo(dangling).isSymLink());
    EXPECT_EQ(count(path(QStringLiteral("made.hyper"))), QStringLiteral("4|0|3"));

    ASSERT_EQ(::mkfifo(QFile::encodeName(path(QStringLiteral("fifo.hyper"))).constData(), 0600), 0);
    ASSERT_EQ(::mknod(QFile::encodeName(path(QStringLiteral("null.hyper"))).constData(), S_IFCHR | 0600, makedev(1, 3)),
              0)
        << "making a device node needs root: " << std::strerror(errno);
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("folder.hyper")));
    struct Case {
        const char *name;
        const char *kind;
        mode_t type;
    } cases[] = {
        {"fifo.hyper", "a FIFO", S_IFIFO},
        {"null.hyper", "a character device", S_IFCHR},
        {"folder.hyper", "a folder", S_IFDIR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString target = path(QString::fromUtf8(c.name));
        const ProgramResult p = convert(in, target);
        EXPECT_EQ(p.exitCode, 1);
        EXPECT_TRUE(said(p).contains(
            QStringLiteral("ERROR writing Hyper file '%1': it is %2, not a file").arg(target, QString::fromUtf8(c.kind))))
            << said(p).toStdString();
        struct stat st;
        ASSERT_EQ(::lstat(QFile::encodeName(target).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & S_IFMT, c.type);
    }
    EXPECT_EQ(leftovers(), QStringList());
}

TEST_F(WriteHyperFileTest, ANewFileGetsTheUsualModeAndAReplacedOneKeepsItsOwn)
{
    const QString in = csv(QStringLiteral("in.csv"), 2);
    const QString target = path(QStringLiteral("m.hyper"));
    ProgramOptions options;
    options.inChild = [] { ::umask(027); };
    ASSERT_EQ(convert(in, target, options).exitCode, 0);
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(target).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    options.inChild = [] { ::umask(0); };
    QFile::remove(target);
    ASSERT_EQ(convert(in, target, options).exitCode, 0);
    ASSERT_EQ(::stat(QFile::encodeName(target).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    ::chmod(QFile::encodeName(target).constData(), 0600);
    ASSERT_EQ(convert(in, target, options).exitCode, 0);
    ASSERT_EQ(::stat(QFile::encodeName(target).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(WriteHyperFileTest, ANameNearTheFileNameLimitIsWritten)
{
    const QString in = csv(QStringLiteral("in.csv"), 3);
    for (int length : {200, 240, 255}) {
        SCOPED_TRACE(length);
        const QString name = QString(length - 6, QLatin1Char('n')) + QStringLiteral(".hyper");
        const QString target = path(name);
        const ProgramResult p = convert(in, target);
        EXPECT_EQ(p.exitCode, 0) << said(p).toStdString();
        EXPECT_EQ(count(target), QStringLiteral("3|0|2"));
        EXPECT_LE(QFile::encodeName(QFileInfo(HyperOutputFile::temporaryFor(target)).fileName()).size(), 255);
        EXPECT_NE(HyperOutputFile::temporaryFor(target), HyperOutputFile::temporaryFor(path(QStringLiteral("x") + name.mid(1))));
    }
    EXPECT_EQ(leftovers(), QStringList());
}

TEST_F(WriteHyperFileTest, AReadOnlyFolderIsNamedAsTheCause)
{
    const QString in = csv(QStringLiteral("in.csv"), 3);
    const QString target = path(QStringLiteral("ro.hyper"));
    ASSERT_EQ(convert(in, target).exitCode, 0);
    const QByteArray before = readFileBytes(target);
    QTemporaryDir mountDir;
    ASSERT_TRUE(mountDir.isValid());
    const QByteArray at = QFile::encodeName(mountDir.path());
    ASSERT_EQ(::mount(QFile::encodeName(dir.path()).constData(), at.constData(), nullptr, MS_BIND, nullptr), 0)
        << "this test makes a read-only mount and must run as root: " << std::strerror(errno);
    struct Unmount {
        QByteArray at;
        ~Unmount() { ::umount2(at.constData(), MNT_DETACH); }
    } unmount{at};
    ASSERT_EQ(::mount(nullptr, at.constData(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);
    const QString onReadOnly = mountDir.filePath(QStringLiteral("ro.hyper"));
    const ProgramResult p = convert(in, onReadOnly);
    EXPECT_EQ(p.exitCode, 1);
    EXPECT_TRUE(said(p).contains(QStringLiteral("ERROR writing Hyper file '%1': cannot write in the folder '%2': "
                                                "Read-only file system")
                                     .arg(onReadOnly, mountDir.path())))
        << said(p).toStdString();
    EXPECT_EQ(readFileBytes(target), before);
}

// A process that must end at once removes the output's file and lock while
// the output is open, and nothing of those names once it is finished: by
// then another run may have made files under the same names.
TEST_F(WriteHyperFileTest, AnEndingProcessRemovesOnlyTheFilesOfAnOpenOutput)
{
    struct Case {
        const char *name;
        bool commit;
    } cases[] = {{"committed", true}, {"discarded", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString target = path(QLatin1String(c.name) + QStringLiteral(".hyper"));
        writeFileBytes(target, "old");
        const QString temp = HyperOutputFile::temporaryFor(target), lock = HyperOutputFile::lockFor(target);
        {
            // Adding rows copies the old file: the temporary exists at once.
            HyperOutputFile output;
            QString error;
            ASSERT_TRUE(output.begin(target, true, QStringLiteral("x"), &error)) << error.toStdString();
            ASSERT_TRUE(QFileInfo::exists(temp) && QFileInfo::exists(lock));
            removeTemporaryFiles();
            EXPECT_FALSE(QFileInfo::exists(temp));
            EXPECT_FALSE(QFileInfo::exists(lock));
            output.discard();
        }
        HyperOutputFile output;
        QString error;
        ASSERT_TRUE(output.begin(target, true, QStringLiteral("x"), &error)) << error.toStdString();
        writeFileBytes(temp, "new");
        if (c.commit) {
            ASSERT_TRUE(output.commit(QStringLiteral("x"), &error)) << error.toStdString();
            EXPECT_EQ(readFileBytes(target), QByteArray("new"));
        } else {
            output.discard();
            EXPECT_EQ(readFileBytes(target), QByteArray("old"));
        }
        // What a later run makes meanwhile.
        writeFileBytes(temp, "theirs");
        writeFileBytes(lock, "1\n");
        removeTemporaryFiles();
        EXPECT_TRUE(QFileInfo::exists(temp));
        EXPECT_TRUE(QFileInfo::exists(lock));
    }
}
