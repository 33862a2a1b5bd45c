/*
 * Sends a result to a temporary file beside the target, or straight to standard output when the
 * target is "-". open sets m_fd, write sends bytes to it, and commit gives the finished file its
 * name; discard, run by the destructor, drops a file that was not committed. open has to succeed
 * first, since write uses m_fd without checking it.
 */
#include "qvd_output.h"

#include <QFile>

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

} // namespace

QvdOutput::~QvdOutput()
{
    discard();
}

void QvdOutput::discard()
{
    m_file.discard();
    m_fd = -1;
    m_standardOutput = false;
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
    struct stat st {};
    struct stat in {};
    // Device and inode are compared, not names, so a link to the input or another spelling of its
    // path is caught too.
    if (::stat(QFile::encodeName(target).constData(), &st) == 0 &&
        ::stat(QFile::encodeName(input).constData(), &in) == 0 && in.st_dev == st.st_dev && in.st_ino == st.st_ino) {
        *error = QStringLiteral("the output would replace the input; name it with -o");
        return false;
    }
    // Renaming over anything but a plain file would replace a device, a
    // pipe or a link with a file.
    if (failed(m_file.open(target, ReplacementFile::Targets::RegularOnly))) {
        if (m_file.refusedKind())
            *error = QStringLiteral("the output '%1' is %2; name a regular file or a new one")
                         .arg(target, QLatin1String(m_file.refusedKind()));
        else
            *error = QStringLiteral("cannot write in the folder of '%1': %2").arg(target, m_file.error());
        return false;
    }
    m_fd = m_file.fd();
    return true;
}

bool QvdOutput::write(const char *data, size_t size, QString *error)
{
    // One call may take only part of the data, so the loop goes on from the first unwritten byte;
    // after EINTR it tries the same bytes again.
    while (size > 0) {
        const ssize_t n = ::write(m_fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            *error = QStringLiteral("cannot write '%1': %2").arg(m_target, systemError());
            return false;
        }
        m_file.wrote(size_t(n));
        data += n;
        size -= size_t(n);
    }
    return true;
}

bool QvdOutput::commit(QString *error)
{
    // m_fd is only a copy of a descriptor that m_file or the process owns, so it is forgotten
    // here, not closed.
    m_fd = -1;
    if (m_standardOutput) {
        m_standardOutput = false;
        return true;
    }
    if (failed(m_file.commit())) {
        *error = QStringLiteral("cannot name the result '%1': %2").arg(m_target, m_file.error());
        return false;
    }
    return true;
}
