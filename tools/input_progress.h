#pragma once

#include <QString>

#include <sys/types.h>
#include <vector>

// How far the run has read its input files: the read position of every
// descriptor this process holds on one of them, found in /proc/self, so that
// no reader needs to report it. Files that were open once and are closed
// again count as read whole.
class InputProgress {
public:
    // A local file that the run reads; anything else (HDFS, a pipe, a file
    // that does not exist yet) is left out.
    void addFile(const QString &path);
    bool empty() const { return m_files.empty(); }
    // The rows the run will read, when it is known although no file read
    // here tells it (a QVD file that a converter reads); 0 for unknown.
    void setRowTotal(qint64 rows) { m_rowTotal = rows; }

    // Bytes read and their total; false when no input is known.
    bool bytes(qint64 *read, qint64 *total);

    // The progress line: rows and rate, and with known inputs the share of
    // bytes (or rows) read and the time left.
    QString line(qint64 rows, double seconds);

private:
    struct File {
        dev_t dev;
        ino_t ino;
        qint64 size;
        qint64 pos = 0;
        bool seen = false;
    };
    std::vector<File> m_files;
    qint64 m_rowTotal = 0;
};

// The number of records that a QVD file's header gives; 0 when it cannot be
// read.
qint64 qvdRecordCount(const QString &path);
