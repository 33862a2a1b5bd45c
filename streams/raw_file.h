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

// A local file through POSIX calls.
class PosixRawFile : public RawFile {
public:
    // Opens an existing file for reading; isOpen tells whether it worked.
    PosixRawFile(const QByteArray &name, bool sequential);
    ~PosixRawFile() override;

    bool isOpen() const { return m_fd >= 0; }
    void close() override;
    int64_t tell() override;
    int64_t size() override;
    bool seek(int64_t offset) override;
    int64_t read(char *buffer, int64_t count) override;

private:
    int m_fd = -1;
};
