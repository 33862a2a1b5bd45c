#include "tessaril/file_replacement.h"

#include <QDir>
#include <QFile>
#include <QCoreApplication>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "support/test_support.h"

#include "host/src/file_replacement_p.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

TEST(FileReplacement, ALinkReplacesTheFileItPointsToAndAPlainNameItself)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("real.csv"));
    const QString link = dir.filePath(QStringLiteral("link.csv"));
    const QString dangling = dir.filePath(QStringLiteral("dangling.csv"));
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    ASSERT_TRUE(QFile::link(file, link));
    ASSERT_TRUE(QFile::link(dir.filePath(QStringLiteral("later.csv")), dangling));

    EXPECT_EQ(replacedFile(file), file);
    EXPECT_EQ(replacedFile(link), QFileInfo(file).canonicalFilePath());
    // A link to a file not yet there: that file is the one written.
    EXPECT_EQ(replacedFile(dangling), dir.filePath(QStringLiteral("later.csv")));
}

TEST(FileReplacement, TheTemporaryFileIsNewBesideTheTargetWithTheReplacedFilesMode)
{
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("out.qvx"));
    struct stat replaced {};
    replaced.st_mode = S_IFREG | 0640;
    QString first, second;
    const int a = openTempBeside(target, &replaced, &first);
    const int b = openTempBeside(target, nullptr, &second);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ::close(a);
    ::close(b);
    EXPECT_NE(first, second);
    const QRegularExpression name(
        QStringLiteral("^\\.out\\.qvx\\.~[0-9a-f]{8}-%1-[0-9a-f]{8}\\.tmp$").arg(QCoreApplication::applicationPid()));
    for (const QString &t : {first, second}) {
        SCOPED_TRACE(t.toStdString());
        EXPECT_EQ(QFileInfo(t).absolutePath(), QFileInfo(target).absolutePath());
        EXPECT_TRUE(name.match(QFileInfo(t).fileName()).hasMatch());
    }
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(first).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_FALSE(QFileInfo::exists(target));
}

TEST(FileReplacement, AFolderThatIsNotThereGivesMinusOneAndTheReason)
{
    QTemporaryDir dir;
    QString temp = QStringLiteral("untouched");
    // Cleared first, so that ENOENT below cannot be left over from an earlier call.
    errno = 0;
    EXPECT_EQ(openTempBeside(dir.filePath(QStringLiteral("missing/out.csv")), nullptr, &temp), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(temp, QStringLiteral("untouched"));
}

namespace {

// The pid of a process that has ended.
qint64 deadPid()
{
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

QStringList entries(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

} // namespace

// Only what a dead process of this user left, and no one holds, goes.
TEST(FileReplacement, AStaleTemporaryFileIsRemovedOnlyWhenItsWriterIsGone)
{
    const qint64 dead = deadPid();
    const auto name = [](qint64 pid) { return QStringLiteral(".out.csv.~0123abcd-%1-89abcdef.tmp").arg(pid); };
    std::vector<int> held; // descriptors that hold a lock until the end
    struct Case {
        const char *what;
        QString entry;
        std::function<void(const QString &path)> make;
        bool removed;
    } cases[] = {
        {"left by a dead process", name(dead), [](const QString &p) { writeFileBytes(p, "partial"); }, true},
        {"of a live process", name(1), [](const QString &p) { writeFileBytes(p, "partial"); }, false},
        {"locked by its writer", name(dead),
         [&held](const QString &p) {
             writeFileBytes(p, "partial");
             // Held for the test's whole run: the lock of a writer whose
             // pid says nothing (another machine's, another namespace's).
             const int fd = ::open(QFile::encodeName(p).constData(), O_RDONLY | O_CLOEXEC);
             ASSERT_GE(fd, 0);
             held.push_back(fd);
             ASSERT_EQ(::flock(fd, LOCK_EX), 0);
         },
         false},
        {"a link", name(dead),
         [](const QString &p) {
             // To a file of this user that would go if the link were followed.
             writeFileBytes(QFileInfo(p).dir().filePath(QStringLiteral("real.txt")), "kept");
             ASSERT_EQ(::symlink("real.txt", QFile::encodeName(p).constData()), 0);
         },
         false},
        {"a folder", name(dead), [](const QString &p) { ASSERT_TRUE(QDir().mkdir(p)); }, false},
        {"another user's", name(dead),
         [](const QString &p) {
             writeFileBytes(p, "partial");
             if (::geteuid() == 0)
                 ASSERT_EQ(::chown(QFile::encodeName(p).constData(), 4321, 4321), 0);
             else
                 ASSERT_EQ(::chmod(QFile::encodeName(p).constData(), 0), 0); // cannot be opened, so stays
         },
         false},
        {"another form of name", QStringLiteral(".out.csv.%1.tmp").arg(dead),
         [](const QString &p) { writeFileBytes(p, "partial"); }, false},
        {"the target", QStringLiteral("out.csv"), [](const QString &p) { writeFileBytes(p, "old"); }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir dir; // each folder is looked at once per process
        const QString path = dir.filePath(c.entry);
        c.make(path);
        removeStaleTemps(dir.path());
        EXPECT_EQ(entries(dir.path()).contains(c.entry), !c.removed) << entries(dir.path()).join(' ').toStdString();
        if (QFileInfo::exists(dir.filePath(QStringLiteral("real.txt"))))
            EXPECT_EQ(readFileBytes(dir.filePath(QStringLiteral("real.txt"))), QByteArray("kept"));
    }
    for (int fd : held)
        ::close(fd);
}

// A name of 255 bytes is the most a folder entry takes: the temporary name
// beside it must fit too, cut between characters.
TEST(FileReplacement, TemporaryNamesStayWithinTheNameLimit)
{
    QTemporaryDir dir;
    const long limit = ::pathconf(QFile::encodeName(dir.path()).constData(), _PC_NAME_MAX);
    ASSERT_GT(limit, 0);
    struct Case {
        const char *what;
        QString name;
    } cases[] = {
        {"233 bytes", QString(229, QLatin1Char('a')) + QStringLiteral(".csv")},
        {"255 bytes", QString(251, QLatin1Char('b')) + QStringLiteral(".qvx")},
        {"two-byte characters", QString(125, QChar(0xE9)) + QStringLiteral("z.qvx")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QString target = dir.filePath(c.name);
        ASSERT_LE(QFile::encodeName(c.name).size(), limit);
        QString temp;
        const int fd = openTempBeside(target, nullptr, &temp);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ::close(fd);
        const QByteArray bytes = QFile::encodeName(QFileInfo(temp).fileName());
        EXPECT_LE(bytes.size(), limit);
        EXPECT_EQ(QString::fromUtf8(bytes).toUtf8(), bytes) << "cut inside a character";
        EXPECT_TRUE(bytes.startsWith("." + QFile::encodeName(c.name).left(100)));

        ReplacementFile out;
        ASSERT_FALSE(failed(out.open(target, ReplacementFile::Targets::FollowLinks))) << out.error().toStdString();
        ASSERT_EQ(::write(out.fd(), "new", 3), 3);
        ASSERT_FALSE(failed(out.commit())) << out.error().toStdString();
        EXPECT_EQ(readFileBytes(target), QByteArray("new"));
        QFile::remove(temp);
    }
}

// While it is written the new file has no name; a discarded one leaves
// nothing, a committed one replaces the old file and keeps its mode.
TEST(FileReplacement, TheNewFileHasNoNameUntilItIsCommitted)
{
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("out.csv"));
    writeFileBytes(target, "old");
    ASSERT_EQ(::chmod(QFile::encodeName(target).constData(), 0640), 0);
    {
        ReplacementFile out;
        ASSERT_FALSE(failed(out.open(target, ReplacementFile::Targets::FollowLinks)));
        ASSERT_EQ(::write(out.fd(), "lost", 4), 4);
        EXPECT_EQ(entries(dir.path()), QStringList{QStringLiteral("out.csv")});
        EXPECT_TRUE(out.temporaryName().isEmpty());
        out.discard();
    }
    EXPECT_EQ(readFileBytes(target), QByteArray("old"));
    ReplacementFile out;
    ASSERT_FALSE(failed(out.open(target, ReplacementFile::Targets::FollowLinks)));
    ASSERT_EQ(::write(out.fd(), "new", 3), 3);
    EXPECT_EQ(entries(dir.path()), QStringList{QStringLiteral("out.csv")});
    ASSERT_FALSE(failed(out.commit())) << out.error().toStdString();
    EXPECT_EQ(readFileBytes(target), QByteArray("new"));
    EXPECT_EQ(entries(dir.path()), QStringList{QStringLiteral("out.csv")});
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(target).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// Names made from a target's are cut to a room in bytes, never inside a
// UTF-8 sequence.
TEST(FileReplacement, NamesAreCutBetweenCharacters)
{
    struct Case {
        const char *name;
        qsizetype room;
        const char *cut;
    } cases[] = {
        {"report.csv", 10, "report.csv"},
        {"report.csv", 11, "report.csv"},
        {"report.csv", 6, "report"},
        {"report.csv", 0, ""},
        {"report.csv", -5, ""},
        {"d\xC3\xA9j\xC3\xA0", 6, "d\xC3\xA9j\xC3\xA0"},
        {"d\xC3\xA9j\xC3\xA0", 5, "d\xC3\xA9j"},
        {"d\xC3\xA9j\xC3\xA0", 2, "d"},
        {"\xF0\x9F\x98\x80x", 3, ""},
        {"\xF0\x9F\x98\x80x", 4, "\xF0\x9F\x98\x80"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " in " + std::to_string(c.room));
        EXPECT_EQ(cutFileName(QByteArray(c.name), c.room), QByteArray(c.cut));
    }
}

namespace {

// Each request for an early write-out, as the file saw it.
struct RangeCall {
    off_t offset, count;
    unsigned flags;
    int result;
};
std::vector<RangeCall> rangeCalls;
// What a request gives: 0 for the kernel's own answer, else this errno.
int refuseWith = 0;

int recordedSyncRange(int fd, off_t offset, off_t count, unsigned flags)
{
    int result = -1;
    if (refuseWith == 0)
        result = ::sync_file_range(fd, offset, count, flags);
    else
        errno = refuseWith;
    rangeCalls.push_back({offset, count, flags, result == 0 ? 0 : errno});
    if (result != 0)
        errno = rangeCalls.back().result;
    return result;
}

// The early syncs, which run on a thread of the file's own: how many
// began, and what each gives (0: the kernel's own answer, else this errno).
std::atomic<int> dataSyncs{0};
std::atomic<int> dataSyncFailsWith{0};

int recordedDataSync(int fd)
{
    ++dataSyncs;
    if (const int err = dataSyncFailsWith.load()) {
        errno = err;
        return -1;
    }
    return ::fdatasync(fd);
}

// Puts the recorders in place of the system's calls for one test.
class WriteBack : public ::testing::Test {
protected:
    void SetUp() override
    {
        rangeCalls.clear();
        refuseWith = 0;
        dataSyncs = 0;
        dataSyncFailsWith = 0;
        m_saved = std::exchange(file_replacement_internal::syncRange, &recordedSyncRange);
        m_savedSync = std::exchange(file_replacement_internal::dataSync, &recordedDataSync);
        m_savedSyncStep = file_replacement_internal::dataSyncStep;
    }
    void TearDown() override
    {
        file_replacement_internal::syncRange = m_saved;
        file_replacement_internal::dataSync = m_savedSync;
        file_replacement_internal::dataSyncStep = m_savedSyncStep;
    }

    // Bytes of no simple period, three and a half steps of write-back.
    static QByteArray largeOutput()
    {
        QByteArray bytes(int(file_replacement_internal::writeBackStep * 7 / 2), Qt::Uninitialized);
        quint32 x = 12345;
        for (char &c : bytes) {
            x = x * 1103515245u + 12345u;
            c = char(x >> 24);
        }
        return bytes;
    }

    // Writes bytes in pieces of uneven sizes, saying each to out.
    static bool writeInPieces(ReplacementFile &out, const QByteArray &bytes)
    {
        qsizetype at = 0;
        for (int k = 0; at < bytes.size(); ++k) {
            const qsizetype piece = std::min<qsizetype>(bytes.size() - at, (1 << 20) + 4093 * k);
            const ssize_t n = ::write(out.fd(), bytes.constData() + at, size_t(piece));
            if (n <= 0)
                return false;
            out.wrote(size_t(n));
            at += n;
        }
        return true;
    }

private:
    file_replacement_internal::SyncRange m_saved = nullptr;
    file_replacement_internal::DataSync m_savedSync = nullptr;
    off_t m_savedSyncStep = 0;
};

constexpr unsigned startFlags = SYNC_FILE_RANGE_WRITE;
constexpr unsigned finishFlags = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;

} // namespace

// While a large file is written, each stretch of whole pages is sent to the
// disk once, in order, and the one before it is waited for, so that dirty
// pages stay bounded; the bytes are those written.
TEST_F(WriteBack, ALargeFileIsWrittenOutInOrderWhileItIsWritten)
{
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("out.csv"));
    const QByteArray bytes = largeOutput();
    ReplacementFile out;
    ASSERT_FALSE(failed(out.open(target, ReplacementFile::Targets::FollowLinks)));
    ASSERT_TRUE(writeInPieces(out, bytes));
    ASSERT_FALSE(failed(out.commit())) << out.error().toStdString();
    EXPECT_EQ(readFileBytes(target), bytes);

    const off_t page = ::sysconf(_SC_PAGESIZE);
    const off_t step = file_replacement_internal::writeBackStep;
    ASSERT_GE(rangeCalls.size(), 5u);
    off_t started = 0, finished = 0;
    for (size_t i = 0; i < rangeCalls.size(); ++i) {
        const RangeCall &c = rangeCalls[i];
        SCOPED_TRACE("call " + std::to_string(i));
        EXPECT_EQ(c.result, 0);
        if (c.flags == startFlags) {
            EXPECT_EQ(c.offset, started);
            EXPECT_GE(c.count, step - page);
            EXPECT_EQ((c.offset + c.count) % page, 0);
            // The stretch before the one started is the one waited for.
            if (c.offset > 0) {
                ASSERT_LT(i + 1, rangeCalls.size());
                EXPECT_EQ(rangeCalls[i + 1].flags, finishFlags);
                EXPECT_EQ(rangeCalls[i + 1].offset, finished);
                EXPECT_EQ(rangeCalls[i + 1].offset + rangeCalls[i + 1].count, c.offset);
            }
            started = c.offset + c.count;
        } else {
            EXPECT_EQ(c.flags, finishFlags);
            finished = c.offset + c.count;
        }
    }
    // All but the last stretch went out before the closing sync.
    EXPECT_GT(started, off_t(bytes.size()) - step - page);
}

// A file system that does not write out ranges is asked once; the file is
// still whole and committed without a word. A failing disk is not hidden:
// the kernel tells its error once, so the commit says it and the old file
// stays.
TEST_F(WriteBack, ARefusedWriteOutIsSkippedAndADiskErrorFailsTheCommit)
{
    struct Case {
        const char *what;
        int err;
        bool commits;
    } cases[] = {
        {"not supported (EINVAL)", EINVAL, true},
        {"not there (ENOSYS)", ENOSYS, true},
        {"not supported (EOPNOTSUPP)", EOPNOTSUPP, true},
        {"the disk fails (EIO)", EIO, false},
        {"the disk is full (ENOSPC)", ENOSPC, false},
    };
    const QByteArray bytes = largeOutput();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir dir;
        const QString target = dir.filePath(QStringLiteral("out.qvx"));
        writeFileBytes(target, "old");
        rangeCalls.clear();
        refuseWith = c.err;
        ReplacementFile out;
        ASSERT_FALSE(failed(out.open(target, ReplacementFile::Targets::FollowLinks)));
        ASSERT_TRUE(writeInPieces(out, bytes));
        EXPECT_EQ(rangeCalls.size(), 1u);
        const bool committed = !failed(out.commit());
        EXPECT_EQ(committed, c.commits);
        if (c.commits) {
            EXPECT_EQ(readFileBytes(target), bytes);
        } else {
            EXPECT_EQ(out.error(), QString::fromLocal8Bit(std::strerror(c.err)));
            EXPECT_EQ(readFileBytes(target), QByteArray("old"));
            EXPECT_EQ(entries(dir.path()), QStringList{QStringLiteral("out.qvx")});
        }
    }
}

// What has been written out is synced while the file is still written, so
// that the closing sync has little left; a sync that fails is the disk's
// error, reported by the commit with the old file kept, unless the file
// system only says it does not sync this way.
TEST_F(WriteBack, WrittenOutBytesAreSyncedEarlyAndASyncErrorFailsTheCommit)
{
    struct Case {
        const char *what;
        int err;
        bool commits;
    } cases[] = {
        {"the sync succeeds", 0, true},
        {"not supported (EINVAL)", EINVAL, true},
        {"not there (ENOSYS)", ENOSYS, true},
        {"the disk fails (EIO)", EIO, false},
        {"the disk is full (ENOSPC)", ENOSPC, false},
    };
    // Two stretches of write-out a sync: three and a half stretches hold one.
    file_replacement_internal::dataSyncStep = 2 * file_replacement_internal::writeBackStep;
    const QByteArray bytes = largeOutput();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir dir;
        const QString target = dir.filePath(QStringLiteral("out.qvd"));
        writeFileBytes(target, "old");
        dataSyncs = 0;
        dataSyncFailsWith = c.err;
        ReplacementFile out;
        ASSERT_FALSE(failed(out.open(target, ReplacementFile::Targets::FollowLinks)));
        ASSERT_TRUE(writeInPieces(out, bytes));
        const bool committed = !failed(out.commit());
        EXPECT_EQ(committed, c.commits);
        // The commit's own sync is fsync: this one ran while writing.
        EXPECT_EQ(dataSyncs.load(), 1);
        if (c.commits) {
            EXPECT_EQ(readFileBytes(target), bytes);
        } else {
            EXPECT_EQ(out.error(), QString::fromLocal8Bit(std::strerror(c.err)));
            EXPECT_EQ(readFileBytes(target), QByteArray("old"));
            EXPECT_EQ(entries(dir.path()), QStringList{QStringLiteral("out.qvd")});
        }
    }
}

// A file that is given up while its early sync runs is closed only after
// the sync has ended, and leaves nothing behind; a file moved meanwhile
// keeps the sync and commits whole.
TEST_F(WriteBack, AnEarlySyncOutlivesNeitherItsFileNorAMove)
{
    file_replacement_internal::dataSyncStep = file_replacement_internal::writeBackStep;
    const QByteArray bytes = largeOutput();
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("out.csv"));
    {
        ReplacementFile out;
        ASSERT_FALSE(failed(out.open(target, ReplacementFile::Targets::FollowLinks)));
        ASSERT_TRUE(writeInPieces(out, bytes));
        out.discard();
        EXPECT_GE(dataSyncs.load(), 1);
    }
    EXPECT_TRUE(entries(dir.path()).isEmpty());
    dataSyncs = 0;
    ReplacementFile first;
    ASSERT_FALSE(failed(first.open(target, ReplacementFile::Targets::FollowLinks)));
    ASSERT_TRUE(writeInPieces(first, bytes));
    ReplacementFile moved(std::move(first));
    ASSERT_FALSE(failed(moved.commit())) << moved.error().toStdString();
    EXPECT_GE(dataSyncs.load(), 1);
    EXPECT_EQ(readFileBytes(target), bytes);
}

// A FIFO is written in place, and the kernel refuses to write out a range
// of a pipe: asked once, then left alone, and every byte arrives.
TEST_F(WriteBack, AFifoTargetRefusesItOnceAndGetsEveryByte)
{
    QTemporaryDir dir;
    const QString fifo = dir.filePath(QStringLiteral("out.csv"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QByteArray bytes = largeOutput();
    FifoReader reader(fifo);
    ReplacementFile out;
    const bool opened = !failed(out.open(fifo, ReplacementFile::Targets::FollowLinks));
    EXPECT_TRUE(opened) << out.error().toStdString();
    if (opened) {
        EXPECT_TRUE(out.inPlace());
        EXPECT_TRUE(writeInPieces(out, bytes));
        EXPECT_FALSE(failed(out.commit())) << out.error().toStdString();
    }
    const QByteArray received = reader.finish();
    EXPECT_EQ(received.size(), bytes.size());
    EXPECT_TRUE(received == bytes);
    ASSERT_EQ(rangeCalls.size(), 1u);
    EXPECT_EQ(rangeCalls[0].result, ESPIPE);
}
