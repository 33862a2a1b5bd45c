#include "raw_file.h"

#include "tessaril/run_stop.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

PosixRawFile::PosixRawFile(const QByteArray &name, bool sequential)
{
    // A FIFO is opened without waiting for its writer, which may never
    // come: the reads wait for it, and a stopped run ends those waits.
    struct stat before;
    const bool fifo = ::stat(name.constData(), &before) == 0 && S_ISFIFO(before.st_mode);
    m_fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | (fifo ? O_NONBLOCK : 0));
    if (m_fd < 0)
        return;
    if (fifo)
        ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) & ~O_NONBLOCK);
    struct stat st;
    if (::fstat(m_fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        const int why = S_ISDIR(st.st_mode) ? EISDIR : errno;
        close();
        errno = why; // for the caller's message
        return;
    }
    m_pipe = S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode);
    m_keeping = m_pipe;
    if (!m_pipe)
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
    if (m_fd < 0)
        return -1;
    return m_pipe ? m_position : int64_t(::lseek(m_fd, 0, SEEK_CUR));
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
    if (m_fd < 0 || offset < 0)
        return false;
    if (!m_pipe)
        return ::lseek(m_fd, off_t(offset), SEEK_SET) == off_t(offset);
    m_keeping = false;
    if (offset < m_position) {
        // Back: only into the bytes kept from the start, all of which are
        // still there while the offset lies inside them.
        if (m_position > int64_t(m_kept.size())) {
            m_kept = QByteArray();
            errno = ESPIPE;
            return false;
        }
        m_position = offset;
        return true;
    }
    char drop[65536];
    while (m_position < offset) {
        const int64_t n = read(drop, std::min<int64_t>(offset - m_position, int64_t(sizeof drop)));
        if (n <= 0)
            return false;
    }
    return true;
}

int64_t PosixRawFile::read(char *buffer, int64_t count)
{
    if (m_fd < 0)
        return -1;
    if (!m_keeping && !m_kept.isEmpty()) {
        // After a seek back: the kept bytes first, then they go.
        const int64_t n = std::min<int64_t>(count, int64_t(m_kept.size()) - m_position);
        if (n > 0) {
            std::memcpy(buffer, m_kept.constData() + m_position, size_t(n));
            m_position += n;
            return n;
        }
        m_kept = QByteArray();
    }
    for (;;) {
        // A pipe's writer may send nothing for ever: the wait ends with the
        // run, as a signal or a failure elsewhere ends it.
        if (m_pipe && !runstop::waitReadable(m_fd))
            return -1;
        const ssize_t n = ::read(m_fd, buffer, size_t(count));
        if (n < 0 && errno == EINTR)
            continue;
        if (n > 0 && m_pipe) {
            if (m_keeping && int64_t(m_kept.size()) + n <= keptLimit)
                m_kept.append(buffer, qsizetype(n));
            else if (m_keeping) {
                m_keeping = false;
                m_kept = QByteArray();
            }
            m_position += n;
        }
        return int64_t(n);
    }
}
