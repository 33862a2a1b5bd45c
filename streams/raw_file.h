#pragma once

#include <QByteArray>

#include <cstdint>

// A file read through the operating system, or through the HDFS plug-in.
class RawFile {
public:
    virtual ~RawFile() = default;
    virtual void close() = 0;
    // Current offset, -1 on error.
    virtual int64_t tell() = 0;
    // Total size, -1 on error.
    virtual int64_t size() = 0;
    // Absolute; true on success.
    virtual bool seek(int64_t offset) = 0;
    // Bytes read, 0 at the end, -1 on error.
    virtual int64_t read(char *buffer, int64_t count) = 0;
};

// A local file through POSIX calls. A pipe or FIFO cannot seek: it keeps
// the bytes read from its start until the first seek (at most keptLimit),
// so that a reader that looked at a header can go back to where its data
// starts; seeking forward reads and drops. Its reads wait for data or for
// the end of the run that the reading thread drives, whichever comes first.
class PosixRawFile : public RawFile {
public:
    // Opens an existing file for reading; isOpen tells whether it worked.
    PosixRawFile(const QByteArray &name, bool sequential);
    ~PosixRawFile() override;

    bool isOpen() const { return m_fd >= 0; }
    int descriptor() const { return m_fd; }
    void close() override;
    int64_t tell() override;
    int64_t size() override;
    bool seek(int64_t offset) override;
    int64_t read(char *buffer, int64_t count) override;

    static constexpr int64_t keptLimit = int64_t(80) << 20;

private:
    int m_fd = -1;
    bool m_pipe = false;
    int64_t m_position = 0; // a pipe's offset
    QByteArray m_kept;      // a pipe's bytes from its start: while keeping, or to read again after a seek back
    bool m_keeping = false;
};
