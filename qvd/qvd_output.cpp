#include "qvd_output.h"

#include <QFile>
#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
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

} // namespace

QvdOutput::~QvdOutput()
{
    discard();
}

void QvdOutput::discard()
{
    if (m_fd >= 0 && !m_standardOutput)
        ::close(m_fd);
    m_fd = -1;
    if (!m_temporary.isEmpty())
        ::unlink(QFile::encodeName(m_temporary).constData());
    m_temporary.clear();
}

bool QvdOutput::open(const QString &target, const QString &input, QString *error)
{
    m_target = target;
    if (target == QLatin1String("-")) {
        // Standard output is written in place: a pipe has no name to rename.
        m_target = QStringLiteral("standard output");
        m_fd = STDOUT_FILENO;
        m_standardOutput = true;
        return true;
    }
    const QByteArray name = QFile::encodeName(target);
    struct stat st {};
    bool replacing = false;
    if (::lstat(name.constData(), &st) == 0) {
        // Renaming over anything but a plain file would replace a device,
        // a pipe or a link with a file.
        if (!S_ISREG(st.st_mode)) {
            *error = QStringLiteral("the output '%1' is %2; name a regular file or a new one")
                         .arg(target, QLatin1String(kindOf(st.st_mode)));
            return false;
        }
        struct stat in {};
        if (::stat(QFile::encodeName(input).constData(), &in) == 0 && in.st_dev == st.st_dev &&
            in.st_ino == st.st_ino) {
            *error = QStringLiteral("the output would replace the input; name it with -o");
            return false;
        }
        replacing = true;
    } else if (errno != ENOENT) {
        *error = QStringLiteral("cannot use the output '%1': %2").arg(target, systemError());
        return false;
    }

    // The mode 0666 lets the umask decide, as for any new file; a file that
    // is replaced keeps its own.
    const QFileInfo info(target);
    const QString prefix = info.absoluteDir().filePath(QLatin1Char('.') + info.fileName() + QLatin1Char('.'));
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QString candidate = prefix +
                                  QString::number(QRandomGenerator::global()->generate64() & 0xFFFFFFFFFFFFull, 36) +
                                  QLatin1String(".tmp");
        m_fd = ::open(QFile::encodeName(candidate).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (m_fd >= 0) {
            m_temporary = candidate;
            break;
        }
        if (errno != EEXIST) {
            *error = QStringLiteral("cannot write in the folder of '%1': %2").arg(target, systemError());
            return false;
        }
    }
    if (m_fd < 0) {
        *error = QStringLiteral("cannot write in the folder of '%1': %2").arg(target, systemError());
        return false;
    }
    if (replacing && ::fchmod(m_fd, st.st_mode & 07777) != 0) {
        *error = QStringLiteral("cannot give '%1' the mode of '%2': %3").arg(m_temporary, target, systemError());
        discard();
        return false;
    }
    return true;
}

bool QvdOutput::write(const char *data, size_t size, QString *error)
{
    while (size > 0) {
        const ssize_t n = ::write(m_fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            *error = QStringLiteral("cannot write '%1': %2").arg(m_target, systemError());
            return false;
        }
        data += n;
        size -= size_t(n);
    }
    return true;
}

bool QvdOutput::commit(QString *error)
{
    const int fd = m_fd;
    m_fd = -1;
    if (m_standardOutput) {
        m_standardOutput = false;
        return true;
    }
    if (::close(fd) != 0) {
        *error = QStringLiteral("cannot write '%1': %2").arg(m_target, systemError());
        return false;
    }
    // rename replaces a file of that name in one step
    if (::rename(QFile::encodeName(m_temporary).constData(), QFile::encodeName(m_target).constData()) != 0) {
        *error = QStringLiteral("cannot name the result '%1': %2").arg(m_target, systemError());
        return false;
    }
    m_temporary.clear();
    return true;
}
