#pragma once

#include "raw_file.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <memory>

class CompressDecoder;
class RarStream;

// One sequential byte stream over a plain file, a file on HDFS, a gzip
// file, a zip member (also of an .xlsx workbook), the first file of a rar
// archive or a .Z file. The kind is chosen from the name alone, and
// everything is decompressed on the fly.
class InputStream {
public:
    enum Kind { Rar = 0, Gzip = 1, Zip = 2, Compress = 3, Raw = 4, None = -1 };

    InputStream() = default;
    explicit InputStream(const QByteArray &name);
    ~InputStream();
    InputStream(const InputStream &) = delete;
    InputStream &operator=(const InputStream &) = delete;

    void open(const QByteArray &name, bool shareForWriting = false);
    bool isOpen() const { return m_kind != None; }
    Kind kind() const { return m_kind; }

    // Up to count bytes; 0 at the end of the data, negative on an error
    // (errorString() then says what went wrong).
    int64_t read(char *buffer, int64_t count);
    // Reads what is left of the data and drops it, so that the checks made
    // only at its end (a member's CRC, the exit code of the host's child
    // that writes a pipe) are made even when the reader has stopped before
    // it. False with errorString() when the data is damaged.
    bool finish();
    // Positions the stream at an absolute offset of the decompressed data.
    bool seek(int64_t offset);
    void close();

    QString errorString() const { return m_error; }

    // kind 4: a local file, or a file on HDFS for names starting "hdfs:".
    static std::unique_ptr<RawFile> openRawFile(const QByteArray &name, bool sequential, bool shareForWriting);

private:
    bool openZipMember();
    void noteOtherZipMembers();
    bool openGzip();
    bool openCompress();
    bool openRar();
    bool skip(int64_t count);

    Kind m_kind = None;
    QByteArray m_name;
    QByteArray m_archive; // zip: the archive's name
    QByteArray m_member;  // zip: the member, empty for the first file
    bool m_hasMember = false;
    bool m_memberAtEnd = false;
    void *m_gz = nullptr;
    void *m_zip = nullptr;
    std::unique_ptr<CompressDecoder> m_compress;
    std::unique_ptr<RarStream> m_rar;
    std::unique_ptr<RawFile> m_raw;
    QString m_error;
};

