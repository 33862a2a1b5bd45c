#include "hyper_output_file.h"

#include "tessaril/file_replacement.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

QString why(int err)
{
    return QString::fromLocal8Bit(std::strerror(err));
}

QByteArray encoded(const QString &name)
{
    return QFile::encodeName(name);
}

// "." + the target's name + suffix, in the target's folder. A name too long
// for that keeps its start and a digest of the whole, so that each target
// still has names of its own that a later run finds again.
QString besideTarget(const QString &target, const char *suffix)
{
    const QFileInfo t(target);
    QByteArray name = encoded(t.fileName());
    const int room = NAME_MAX - 1 - int(std::strlen(suffix));
    if (name.size() > room) {
        const QByteArray digest = QCryptographicHash::hash(name, QCryptographicHash::Sha256).toHex().left(16);
        name = cutFileName(name, room - 1 - digest.size()) + '~' + digest;
    }
    return t.absolutePath() + QLatin1Char('/') + QFile::decodeName('.' + name + suffix);
}

const char *kindOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "not a regular file";
}

// 0666 less the umask, read without changing it: umask() would change it
// for every thread of the process for a moment.
mode_t newFileMode()
{
    mode_t mask = 022;
    if (FILE *f = std::fopen("/proc/self/status", "re")) {
        char line[256];
        while (std::fgets(line, sizeof line, f)) {
            unsigned m = 0;
            if (std::sscanf(line, "Umask: %o", &m) == 1) {
                mask = mode_t(m);
                break;
            }
        }
        std::fclose(f);
    }
    return 0666 & ~mask;
}

bool copyAll(int in, int out)
{
    if (::ioctl(out, FICLONE, in) == 0)
        return true;
    for (;;) {
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size_t(1) << 30, 0);
        if (n == 0)
            return true;
        if (n > 0)
            continue;
        if (errno == EINTR)
            continue;
        if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
            return false;
        break;
    }
    // Whatever was copied so far is kept: the offsets moved with it.
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n == 0)
            return true;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buffer + done, size_t(n - done));
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            done += w;
        }
    }
}

} // namespace

HyperOutputFile::~HyperOutputFile()
{
    discard();
}

QString HyperOutputFile::temporaryFor(const QString &target)
{
    return besideTarget(target, ".writing.hyper");
}

QString HyperOutputFile::lockFor(const QString &target)
{
    return besideTarget(target, ".writing.lock");
}

bool HyperOutputFile::begin(const QString &name, bool addRows, const QString &what, QString *error)
{
    discard();
    m_target = QFileInfo(replacedFile(name)).absoluteFilePath();
    const QByteArray target = encoded(m_target);
    auto fail = [&](const QString &text) {
        *error = QStringLiteral("%1 '%2': %3").arg(what, name, text);
        release();
        return false;
    };
    struct stat st;
    m_existed = ::stat(target.constData(), &st) == 0;
    if (m_existed && !S_ISREG(st.st_mode))
        return fail(QStringLiteral("it is %1, not a file").arg(QLatin1String(kindOf(st.st_mode))));
    m_mode = m_existed ? (st.st_mode & 07777) : newFileMode();

    m_lockName = lockFor(m_target);
    const QByteArray lock = encoded(m_lockName);
    const QString folder = QFileInfo(m_target).absolutePath();
    for (int attempt = 0; m_lock < 0; ++attempt) {
        const int fd = ::open(lock.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0)
            return fail(QStringLiteral("cannot write in the folder '%1': %2").arg(folder, why(errno)));
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            char pid[32] = {};
            const ssize_t n = ::pread(fd, pid, sizeof pid - 1, 0);
            ::close(fd);
            if (err != EWOULDBLOCK)
                return fail(QStringLiteral("cannot lock it: %1").arg(why(err)));
            return fail(QStringLiteral("another run%1 is writing it; it is left as it is")
                            .arg(n > 0 ? QStringLiteral(" (process %1)").arg(QString::fromLatin1(pid).trimmed())
                                       : QString()));
        }
        // The lock file may have been removed by the run that held it just
        // before: only the one under the name counts.
        struct stat held, named;
        if (::fstat(fd, &held) == 0 && ::stat(lock.constData(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino) {
            m_lock = fd;
            // A process that must end at once removes it with the rest.
            keepTemporaryFile(m_lockName);
            break;
        }
        ::close(fd);
        if (attempt == 100)
            return fail(QStringLiteral("cannot lock it: its lock file keeps changing"));
    }
    const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
    if (::ftruncate(m_lock, 0) == 0)
        (void)!::pwrite(m_lock, pid.constData(), size_t(pid.size()), 0);

    // Under the lock nobody else writes the temporary: one that is there
    // was left by a run that was killed.
    const QString temp = temporaryFor(m_target);
    const QByteArray tempName = encoded(temp);
    struct stat old;
    if (::lstat(tempName.constData(), &old) == 0 && ::unlink(tempName.constData()) != 0)
        return fail(QStringLiteral("cannot remove '%1', which an earlier run left: %2").arg(temp, why(errno)));
    // Kept before this run or the engine makes it: until then its removal
    // only fails.
    keepTemporaryFile(temp);
    if (addRows && m_existed) {
        const int in = ::open(target.constData(), O_RDONLY | O_CLOEXEC);
        if (in < 0) {
            const int err = errno;
            forgetTemporaryFile(temp);
            return fail(QStringLiteral("cannot read it: %1").arg(why(err)));
        }
        const int out = ::open(tempName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (out < 0) {
            const int err = errno;
            ::close(in);
            forgetTemporaryFile(temp);
            return fail(QStringLiteral("cannot write in the folder '%1': %2").arg(folder, why(err)));
        }
        const bool copied = copyAll(in, out);
        const int err = errno;
        ::close(in);
        const bool closed = ::close(out) == 0;
        const int closeErr = errno;
        if (!closed || !copied) {
            removeTemporaryFile(temp);
            const int e = copied ? closeErr : err;
            return fail(e == ENOSPC || e == EDQUOT
                            ? QStringLiteral("the disk is full: there is no room for a copy to add the rows to")
                            : QStringLiteral("cannot copy it to add the rows to: %1").arg(why(e)));
        }
    }
    m_temp = temp;
    return true;
}

bool HyperOutputFile::commit(const QString &what, QString *error)
{
    const QByteArray temp = encoded(m_temp);
    const QByteArray target = encoded(m_target);
    int err = 0;
    const int fd = ::open(temp.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        err = errno;
    else {
        if (::fchmod(fd, m_mode) != 0 || ::fsync(fd) != 0)
            err = errno;
        ::close(fd);
    }
    if (!err && ::rename(temp.constData(), target.constData()) != 0)
        err = errno;
    if (err) {
        *error = QStringLiteral("%1 '%2': it cannot take its name: %3").arg(what, m_target, why(err));
        discard();
        return false;
    }
    // The lock is still held: nobody else can have made a file of that name.
    forgetTemporaryFile(m_temp);
    m_temp.clear();
    const int folder = ::open(encoded(QFileInfo(m_target).absolutePath()).constData(), O_RDONLY | O_DIRECTORY |
                                                                                           O_CLOEXEC);
    if (folder >= 0) {
        (void)::fsync(folder);
        ::close(folder);
    }
    release();
    return true;
}

void HyperOutputFile::discard()
{
    if (!m_temp.isEmpty())
        removeTemporaryFile(m_temp);
    m_temp.clear();
    release();
}

void HyperOutputFile::release()
{
    if (m_lock < 0)
        return;
    // Removed while it is held, so that a run waiting on the old file
    // finds that it no longer counts.
    removeTemporaryFile(m_lockName);
    ::close(m_lock);
    m_lock = -1;
}

QString HyperOutputFile::diskFull(const QString &what) const
{
    if (m_target.isEmpty())
        return QString();
    const QString folder = QFileInfo(m_target).absolutePath();
    struct statvfs fs;
    if (::statvfs(encoded(folder).constData(), &fs) != 0)
        return QString();
    const unsigned long long free = (unsigned long long)fs.f_bavail * fs.f_frsize;
    if (free >= 1024 * 1024)
        return QString();
    return QStringLiteral("%1 '%2': the disk is full (%3 bytes free in '%4')").arg(what, m_target).arg(free).arg(folder);
}
