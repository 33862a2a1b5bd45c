// A Hyper file that a run writes: the engine builds it under a temporary
// name beside the target, and it takes the target's name only when the run
// has succeeded, so that a failed or interrupted run leaves the old file as
// it was. A lock beside the target keeps a second run out meanwhile.
#pragma once

#include <QString>

#include <sys/types.h>

class HyperOutputFile {
public:
    HyperOutputFile() = default;
    ~HyperOutputFile();
    HyperOutputFile(const HyperOutputFile &) = delete;
    HyperOutputFile &operator=(const HyperOutputFile &) = delete;

    // Checks the target (through a link, the file it points to; a folder,
    // FIFO, device or socket is refused), takes the lock, removes what an
    // earlier run that was killed left under the temporary name and, to add
    // rows, copies the existing file to it. False with *error, a message
    // that starts with what, when the file cannot be written.
    bool begin(const QString &name, bool addRows, const QString &what, QString *error);
    bool active() const { return m_lock >= 0; }
    // The file that the engine writes.
    QString temporary() const { return m_temp; }
    // The file that is replaced at the end.
    QString target() const { return m_target; }
    bool targetExisted() const { return m_existed; }

    // Gives the file the mode of the file it replaces (a new one 0666 less
    // the umask), puts it on the disk and renames it over the target. False
    // with *error; the temporary is then removed.
    bool commit(const QString &what, QString *error);
    // Removes the temporary and lets the lock go.
    void discard();
    // A message when the target's disk has no room left, else empty.
    QString diskFull(const QString &what) const;

    // The names beside the target that a run uses: within the file-name
    // limit, however long the target's name is.
    static QString temporaryFor(const QString &target);
    static QString lockFor(const QString &target);

private:
    void release();

    QString m_target;
    QString m_temp;
    QString m_lockName;
    int m_lock = -1;
    bool m_existed = false;
    mode_t m_mode = 0644;
};
