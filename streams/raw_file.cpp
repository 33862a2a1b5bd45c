#include "raw_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

PosixRawFile::PosixRawFile(const QByteArray &name, bool sequential)
{
    m_fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
    if (m_fd < 0)
        return;
    struct stat st;
    if (::fstat(m_fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        const int why = S_ISDIR(st.st_mode) ? EISDIR : errno;
        close();
        errno = why; // for the caller's message
        return;
    }
    ::posix_fadvise(m_fd, 0, 0, sequential ? POSIX_FADV_SEQUENTIAL : POSIX_FADV_RANDOM);
}

PosixRawFile::~PosixRawFile()
{
    close();
}

void PosixRawFile::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

int64_t PosixRawFile::tell()
{
    return m_fd < 0 ? -1 : int64_t(::lseek(m_fd, 0, SEEK_CUR));
}

int64_t PosixRawFile::size()
{
    struct stat st;
    if (m_fd < 0 || ::fstat(m_fd, &st) != 0)
        return -1;
    return int64_t(st.st_size);
}

bool PosixRawFile::seek(int64_t offset)
{
    return m_fd >= 0 && offset >= 0 && ::lseek(m_fd, off_t(offset), SEEK_SET) == off_t(offset);
}

int64_t PosixRawFile::read(char *buffer, int64_t count)
{
    if (m_fd < 0)
        return -1;
    for (;;) {
        const ssize_t n = ::read(m_fd, buffer, size_t(count));
        if (n < 0 && errno == EINTR)
            continue;
        return int64_t(n);
    }
}
