// The output file of qvd2qvx: written as a new file in the folder of its
// target that takes the target's place at the end, so that a failed,
// interrupted or killed conversion never leaves a partial file under the
// target's name, nor harms the file that was there.
#pragma once

#include "tessaril/file_replacement.h"

#include <QString>

#include <cstddef>

class QvdOutput {
public:
    QvdOutput() = default;
    QvdOutput(const QvdOutput &) = delete;
    QvdOutput &operator=(const QvdOutput &) = delete;
    // Removes the temporary file unless commit succeeded.
    ~QvdOutput();

    // Checks the target (a regular file, or nothing yet, and not the input)
    // and creates the temporary file; false with a message. "-" is standard
    // output, written in place.
    bool open(const QString &target, const QString &input, QString *error);

    // The new file's name while it has one (empty where it has none).
    const QString &temporaryName() const { return m_file.temporaryName(); }
    // Writes all the bytes at the end of the file.
    bool write(const char *data, size_t size, QString *error);
    // Closes the file and gives it the target's name.
    bool commit(QString *error);

private:
    void discard();

    QString m_target;
    ReplacementFile m_file;
    int m_fd = -1;
    bool m_standardOutput = false;
};
