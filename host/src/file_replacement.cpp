#include "tessaril/file_replacement.h"

#include "file_replacement_p.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// FNV-1a: names a target in its temporary files even when its name is cut.
quint32 nameHash(const QByteArray &name)
{
    quint32 h = 2166136261u;
    for (char c : name) {
        h ^= quint8(c);
        h *= 16777619u;
    }
    return h;
}

size_t nameLimit(const QByteArray &folder)
{
    const long limit = ::pathconf(folder.constData(), _PC_NAME_MAX);
    return limit > 0 ? size_t(limit) : 255;
}

QByteArray hex8(quint32 v)
{
    return QByteArray::number(v, 16).rightJustified(8, '0');
}

int systemSyncRange(int fd, off_t offset, off_t count, unsigned flags)
{
#if defined(SYNC_FILE_RANGE_WRITE)
    return ::sync_file_range(fd, offset, count, flags);
#else
    (void)fd, (void)offset, (void)count, (void)flags;
    errno = ENOSYS;
    return -1;
#endif
}

// TESSARIL_WRITE_BACK=0 leaves all the writing out to the closing sync, as
// on a file system that refuses ranges: how the gain is measured.
bool earlyWriteBack()
{
    static const bool on = qgetenv("TESSARIL_WRITE_BACK") != "0";
    return on;
}

} // namespace

namespace file_replacement_internal {
SyncRange syncRange = &systemSyncRange;
DataSync dataSync = &::fdatasync;
// The closing sync waits for at most the last step: at 64 MiB that was a
// tenth of a 300 MB output's whole run, and below 16 MiB it gains no more.
off_t dataSyncStep = off_t(16) << 20;
} // namespace file_replacement_internal

// One fdatasync on a thread of its own. The thread holds only the
// descriptor and this record, so the file may move while it runs; the
// file closes the descriptor only after it has joined the thread.
struct ReplacementFile::EarlySync {
    std::thread thread;
    std::atomic<bool> done{false};
    int error = 0;

    void start(int fd)
    {
        thread = std::thread([this, fd] {
            if (file_replacement_internal::dataSync(fd) != 0)
                error = errno;
            done.store(true, std::memory_order_release);
        });
    }
};

void ReplacementFile::EndEarlySync::operator()(EarlySync *sync) const
{
    if (sync->thread.joinable())
        sync->thread.join();
    delete sync;
}

QByteArray cutFileName(const QByteArray &name, qsizetype room)
{
    if (name.size() <= room)
        return name;
    qsizetype keep = std::max<qsizetype>(room, 0);
    while (keep > 0 && (quint8(name[keep]) & 0xC0) == 0x80)
        --keep;
    return name.left(keep);
}

namespace {

// ".<name, cut>.~<hash>-<pid>-<random>.tmp": within the folder's name limit
// however long the target's name is, and cut only between UTF-8 sequences.
// The random part comes from the system's generator: seeding Qt's global
// one costs a third of a millisecond, on every start of a program that
// writes a file.
QByteArray tempNameFor(const QByteArray &folder, const QByteArray &name)
{
    const QByteArray tail = ".~" + hex8(nameHash(name)) + '-' + QByteArray::number(qint64(::getpid())) + '-' +
                            hex8(QRandomGenerator::system()->generate()) + ".tmp";
    const qsizetype limit = qsizetype(nameLimit(folder));
    return folder + "/." + cutFileName(name, limit - 1 - tail.size()) + tail;
}

// The pid in a name of tempNameFor's form, or -1.
qint64 tempOwner(const char *name)
{
    const size_t n = std::strlen(name);
    if (n < 24 || name[0] != '.' || std::strcmp(name + n - 4, ".tmp") != 0)
        return -1;
    const char *mark = nullptr;
    for (const char *p = name; (p = std::strstr(p, ".~")) != nullptr; ++p)
        mark = p;
    if (!mark)
        return -1;
    const char *p = mark + 2;
    auto hex = [&p](int count) {
        for (int i = 0; i < count; ++i, ++p)
            if (!std::isxdigit(quint8(*p)))
                return false;
        return true;
    };
    if (!hex(8) || *p++ != '-')
        return -1;
    qint64 pid = 0;
    const char *digits = p;
    while (*p >= '0' && *p <= '9' && p - digits < 10)
        pid = pid * 10 + (*p++ - '0');
    if (p == digits || *p++ != '-' || !hex(8) || std::strcmp(p, ".tmp") != 0)
        return -1;
    return pid;
}

bool processLives(qint64 pid)
{
    return pid <= 0 || ::kill(pid_t(pid), 0) == 0 || errno == EPERM;
}

const char *kindOf(mode_t mode)
{
    if (S_ISLNK(mode))
        return "a symbolic link";
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "not a plain file";
}

// An unnamed file is linked through /proc. TESSARIL_NAMED_TEMPS=1 asks for
// named files everywhere, as on a file system without unnamed ones.
bool canLinkUnnamed()
{
    static const bool unnamed = ::access("/proc/self/fd", X_OK) == 0 && qgetenv("TESSARIL_NAMED_TEMPS") != "1";
    return unnamed;
}

} // namespace

QString replacedFile(const QString &name)
{
    const QFileInfo info(name);
    if (!info.isSymLink())
        return name;
    // canonicalFilePath is empty for a missing file, so a dangling link yields the target it
    // names.
    return info.exists() ? info.canonicalFilePath() : info.symLinkTarget();
}

namespace {

std::mutex temporaryMutex;
std::vector<QByteArray> &temporaryNames()
{
    static std::vector<QByteArray> names;
    return names;
}

void dropName(const QByteArray &name)
{
    std::vector<QByteArray> &names = temporaryNames();
    names.erase(std::remove(names.begin(), names.end(), name), names.end());
}

} // namespace

void keepTemporaryFile(const QString &name)
{
    std::lock_guard<std::mutex> lock(temporaryMutex);
    temporaryNames().push_back(QFile::encodeName(name));
}

void forgetTemporaryFile(const QString &name)
{
    std::lock_guard<std::mutex> lock(temporaryMutex);
    dropName(QFile::encodeName(name));
}

void removeTemporaryFile(const QString &name)
{
    const QByteArray encoded = QFile::encodeName(name);
    std::lock_guard<std::mutex> lock(temporaryMutex);
    ::unlink(encoded.constData());
    dropName(encoded);
}

void removeTemporaryFiles()
{
    std::lock_guard<std::mutex> lock(temporaryMutex);
    for (const QByteArray &name : temporaryNames())
        ::unlink(name.constData());
    temporaryNames().clear();
}

int openTempBeside(const QString &target, const struct stat *replaced, QString *tempName)
{
    const QFileInfo t(target);
    const QByteArray folder = QFile::encodeName(t.absolutePath());
    const QByteArray name = QFile::encodeName(t.fileName());
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QByteArray temp = tempNameFor(folder, name);
        const int fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return -1;
        }
        // A later run leaves a locked file alone, whatever its pid says.
        (void)::flock(fd, LOCK_EX | LOCK_NB);
        if (replaced)
            (void)::fchmod(fd, replaced->st_mode & 07777);
        *tempName = QFile::decodeName(temp);
        keepTemporaryFile(*tempName);
        return fd;
    }
    errno = EEXIST;
    return -1;
}

void removeStaleTemps(const QString &folder)
{
    static std::mutex lock;
    static std::set<QString> done;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!done.insert(folder).second)
            return;
    }
    DIR *dir = ::opendir(QFile::encodeName(folder).constData());
    if (!dir)
        return;
    const int dfd = ::dirfd(dir);
    const qint64 self = ::getpid();
    while (const dirent *e = ::readdir(dir)) {
        const qint64 pid = tempOwner(e->d_name);
        if (pid < 0 || pid == self || processLives(pid))
            continue;
        const int fd = ::openat(dfd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat held, named;
        // Only a plain file of this user that no live writer holds, and only
        // while the name still is that file.
        if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == ::geteuid() &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstatat(dfd, e->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            named.st_ino == held.st_ino && named.st_dev == held.st_dev)
            (void)::unlinkat(dfd, e->d_name, 0);
        ::close(fd);
    }
    ::closedir(dir);
}

ReplacementFile::ReplacementFile(ReplacementFile &&other) noexcept
{
    *this = std::move(other);
}

ReplacementFile &ReplacementFile::operator=(ReplacementFile &&other) noexcept
{
    if (this != &other) {
        discard();
        m_fd = std::exchange(other.m_fd, -1);
        m_written = std::exchange(other.m_written, 0);
        m_writeBackFrom = std::exchange(other.m_writeBackFrom, 0);
        m_waitFrom = std::exchange(other.m_waitFrom, 0);
        m_writeBack = std::exchange(other.m_writeBack, true);
        m_writeBackError = std::exchange(other.m_writeBackError, 0);
        m_syncedTo = std::exchange(other.m_syncedTo, 0);
        m_sync = std::move(other.m_sync);
        m_inPlace = std::exchange(other.m_inPlace, false);
        m_unnamed = std::exchange(other.m_unnamed, false);
        m_target = std::move(other.m_target);
        m_temp = std::move(other.m_temp);
        m_error = std::move(other.m_error);
        m_refusedKind = std::exchange(other.m_refusedKind, nullptr);
        other.m_target.clear();
        other.m_temp.clear();
    }
    return *this;
}

ReplacementFile::~ReplacementFile()
{
    discard();
}

Outcome ReplacementFile::failWith(int err)
{
    m_error = QString::fromLocal8Bit(std::strerror(err));
    discard();
    errno = err;
    return Outcome::Failed;
}

Outcome ReplacementFile::open(const QString &name, Targets targets)
{
    discard();
    m_error.clear();
    m_refusedKind = nullptr;
    m_target = targets == Targets::FollowLinks ? replacedFile(name) : name;
    const QByteArray target = QFile::encodeName(m_target);
    struct stat st;
    const bool exists =
        (targets == Targets::FollowLinks ? ::stat(target.constData(), &st) : ::lstat(target.constData(), &st)) == 0;
    if (!exists && errno != ENOENT)
        return failWith(errno);
    if (exists && !S_ISREG(st.st_mode)) {
        const bool writable = S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode);
        if (targets == Targets::RegularOnly || !writable) {
            m_refusedKind = kindOf(st.st_mode);
            m_error = QStringLiteral("it is %1").arg(QLatin1String(m_refusedKind));
            errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
            return Outcome::Failed;
        }
        m_fd = ::open(target.constData(), O_WRONLY | O_CLOEXEC);
        if (m_fd < 0)
            return failWith(errno);
        m_inPlace = true;
        return Outcome::Done;
    }
    const QString folder = QFileInfo(m_target).absolutePath();
    removeStaleTemps(folder);
    if (canLinkUnnamed()) {
        m_fd = ::open(QFile::encodeName(folder).constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        if (m_fd >= 0) {
            m_unnamed = true;
            (void)::flock(m_fd, LOCK_EX | LOCK_NB);
            if (exists)
                (void)::fchmod(m_fd, st.st_mode & 07777);
            return Outcome::Done;
        }
        // The file system has no unnamed files (or the folder is not
        // there, which the named form reports as well).
    }
    m_fd = openTempBeside(m_target, exists ? &st : nullptr, &m_temp);
    if (m_fd < 0)
        return failWith(errno);
    return Outcome::Done;
}

void ReplacementFile::wrote(size_t n)
{
    using namespace file_replacement_internal;
    m_written += qint64(n);
    if (m_fd < 0 || !m_writeBack || m_written - m_writeBackFrom < writeBackStep || !earlyWriteBack())
        return;
#if defined(SYNC_FILE_RANGE_WRITE)
    constexpr unsigned start = SYNC_FILE_RANGE_WRITE;
    constexpr unsigned finish = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
#else
    constexpr unsigned start = 0, finish = 0;
#endif
    // Whole pages only: the last one is written into again.
    static const qint64 page = std::max<long>(::sysconf(_SC_PAGESIZE), 4096);
    const qint64 end = m_written / page * page;
    auto call = [this](qint64 from, qint64 to, unsigned flags) {
        if (syncRange(m_fd, off_t(from), off_t(to - from), flags) == 0)
            return true;
        const int err = errno;
        if (err == EINTR)
            return false; // asked again after the next bytes
        m_writeBack = false;
        // A pipe, or a file system that does not write out ranges, leaves it
        // all to the closing sync. Any other error is the disk's, and the
        // kernel tells it to one caller only: the closing sync would not
        // hear of it.
        if (err != EINVAL && err != ENOSYS && err != ESPIPE && err != EOPNOTSUPP)
            m_writeBackError = err;
        return false;
    };
    if (!call(m_writeBackFrom, end, start))
        return;
    if (m_waitFrom < m_writeBackFrom && !call(m_waitFrom, m_writeBackFrom, finish))
        return;
    m_waitFrom = m_writeBackFrom;
    m_writeBackFrom = end;
    // What has been written out so far is synced while the next bytes are
    // written, one sync at a time: a sync still under way is left to run.
    if (m_waitFrom - m_syncedTo < dataSyncStep || (m_sync && !m_sync->done.load(std::memory_order_acquire)))
        return;
    endEarlySync();
    if (!m_writeBack)
        return;
    m_sync.reset(new EarlySync);
    m_sync->start(m_fd);
    m_syncedTo = m_waitFrom;
}

void ReplacementFile::endEarlySync()
{
    if (!m_sync)
        return;
    m_sync->thread.join();
    const int err = m_sync->error;
    m_sync.reset();
    if (err == 0 || err == EINTR)
        return; // the closing sync does it again
    m_writeBack = false;
    // As with the write-out: a file system that does not sync this way
    // leaves it to the closing sync, and any other error is the disk's.
    if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP)
        m_writeBackError = err;
}

Outcome ReplacementFile::park()
{
    if (m_fd < 0)
        return m_temp.isEmpty() && !m_inPlace ? failWith(EBADF) : Outcome::Done;
    endEarlySync();
    if (m_writeBackError != 0)
        return failWith(m_writeBackError);
    if (!m_inPlace && ::fsync(m_fd) != 0)
        return failWith(errno);
    if (m_unnamed) {
        const QFileInfo t(m_target);
        const QByteArray folder = QFile::encodeName(t.absolutePath());
        const QByteArray name = QFile::encodeName(t.fileName());
        const QByteArray self = "/proc/self/fd/" + QByteArray::number(m_fd);
        for (int attempt = 0;; ++attempt) {
            const QByteArray temp = tempNameFor(folder, name);
            if (::linkat(AT_FDCWD, self.constData(), AT_FDCWD, temp.constData(), AT_SYMLINK_FOLLOW) == 0) {
                m_temp = QFile::decodeName(temp);
                keepTemporaryFile(m_temp);
                break;
            }
            if (errno != EEXIST || attempt == 100)
                return failWith(errno);
        }
        m_unnamed = false;
    }
    const int fd = std::exchange(m_fd, -1);
    if (::close(fd) != 0 && errno != EINTR)
        return failWith(errno);
    return Outcome::Done;
}

Outcome ReplacementFile::commit()
{
    if (failed(park()))
        return Outcome::Failed;
    if (m_inPlace) {
        m_inPlace = false;
        return Outcome::Done;
    }
    if (::rename(QFile::encodeName(m_temp).constData(), QFile::encodeName(m_target).constData()) != 0)
        return failWith(errno);
    forgetTemporaryFile(m_temp);
    m_temp.clear();
    // The new name is on the disk only once the folder is.
    const int dir =
        ::open(QFile::encodeName(QFileInfo(m_target).absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        const bool synced = ::fsync(dir) == 0 || errno == EINVAL;
        const int err = errno;
        ::close(dir);
        if (!synced)
            return failWith(err);
    }
    return Outcome::Done;
}

void ReplacementFile::discard()
{
    m_sync.reset(); // joins: the descriptor is the sync's until then
    m_syncedTo = 0;
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_written = m_writeBackFrom = m_waitFrom = 0;
    m_writeBack = true;
    m_writeBackError = 0;
    m_unnamed = false;
    m_inPlace = false;
    if (!m_temp.isEmpty())
        removeTemporaryFile(m_temp);
    m_temp.clear();
}
