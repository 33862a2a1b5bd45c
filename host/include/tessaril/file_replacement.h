// Writers that replace a file write a new one beside it and rename it over
// the old one at the end, so that a failed run leaves the old file whole.
#pragma once

#include "tessaril/outcome.h"

#include <QString>

#include <cstddef>
#include <memory>

struct stat;

// The file that writing to name replaces: through a link, the file the link
// points to.
QString replacedFile(const QString &name);

// The longest start of a file name that fits in room bytes and does not
// end inside a UTF-8 sequence: how names made from a target's are cut to
// the file-name limit.
QByteArray cutFileName(const QByteArray &name, qsizetype room);

// Creates and opens for writing a named file of its own beside target, and
// puts its name in *tempName. The name starts with "." and the target's name
// (cut to keep the whole within the folder's name limit) and ends with
// ".~<hash>-<pid>-<random>.tmp", so that a later run can tell a file that a
// dead process left from one still being written. Its mode is that of the
// replaced file when replaced is given, else 0666 less the umask. The file is
// locked (flock) while this descriptor is open. The result is the
// descriptor, or -1 with errno set.
int openTempBeside(const QString &target, const struct stat *replaced, QString *tempName);

// Removes, in folder, the temporary files that openTempBeside made for
// processes that have ended: only regular files of this user that no one
// holds locked. Each folder is looked at once per process.
void removeStaleTemps(const QString &folder);

// One output file that takes the place of its target only when it is
// complete. Where the file system allows, the new file has no name while it
// is written, so that a killed process leaves nothing behind; elsewhere it
// has a name of openTempBeside's form.
class ReplacementFile {
public:
    enum class Targets {
        // A link is written through; a device or a FIFO is written in place
        // (it cannot be replaced); a folder or a socket is refused.
        FollowLinks,
        // Only a regular file, or nothing yet, is replaced; any other kind
        // (a link included) is refused.
        RegularOnly,
    };

    ReplacementFile() = default;
    ReplacementFile(ReplacementFile &&other) noexcept;
    ReplacementFile &operator=(ReplacementFile &&other) noexcept;
    ReplacementFile(const ReplacementFile &) = delete;
    ReplacementFile &operator=(const ReplacementFile &) = delete;
    // Removes the new file unless it was committed.
    ~ReplacementFile();

    // Opens the new file for the target name. On failure error() says why:
    // the system's reason, or the kind of a target that is refused.
    Outcome open(const QString &name, Targets targets);

    int fd() const { return m_fd; }
    bool isOpen() const { return m_fd >= 0; }
    // The target itself is written (a device or a FIFO): nothing to rename.
    bool inPlace() const { return m_inPlace; }
    // The file that is replaced (through a link, the file it points to).
    const QString &target() const { return m_target; }
    // The name of the new file while it has one, else empty.
    const QString &temporaryName() const { return m_temp; }
    const QString &error() const { return m_error; }
    // The kind of a target that open refused ("a FIFO", "a folder"), else null.
    const char *refusedKind() const { return m_refusedKind; }

    // Says that n more bytes were written at the end of the file. Every few
    // MiB the kernel is asked to start writing out what is there and to
    // finish the stretch before it, so that the closing sync has little
    // left to wait for and a large output holds few dirty pages. Every 16
    // MiB written out, a thread of its own syncs them, since a disk
    // that caches writes takes its time to flush them, and the closing
    // sync would wait for all of it. Where the file cannot be written out
    // early (a pipe, some file systems) this is skipped; a failure of the
    // disk is kept for park and commit to report.
    void wrote(size_t n);

    // Puts the new file on the disk and closes it, with a name of its own
    // beside the target, ready for commit; a writer with many files ends
    // them this way so that it does not hold a descriptor per file.
    Outcome park();
    // Puts the new file on the disk and in the target's place in one step,
    // and the folder's new entry on the disk after it.
    Outcome commit();
    // Closes the new file and removes it; the target stays as it was.
    void discard();

private:
    struct EarlySync;
    struct EndEarlySync {
        void operator()(EarlySync *sync) const; // joins its thread
    };

    Outcome failWith(int err);
    // Waits for the sync under way, if any, and takes its error.
    void endEarlySync();

    int m_fd = -1;
    // Early write-back: the bytes written, where the next stretch to start
    // writing out begins, and the stretch before it, still to wait for.
    qint64 m_written = 0;
    qint64 m_writeBackFrom = 0;
    qint64 m_waitFrom = 0;
    bool m_writeBack = true;
    int m_writeBackError = 0;
    // Where the bytes synced by the last early sync end, and that sync
    // while it may be under way.
    qint64 m_syncedTo = 0;
    std::unique_ptr<EarlySync, EndEarlySync> m_sync;
    bool m_inPlace = false;
    bool m_unnamed = false; // an O_TMPFILE file not yet linked
    QString m_target;
    QString m_temp;
    QString m_error;
    const char *m_refusedKind = nullptr;
};

// Every temporary file made here is also kept in a process-wide list, so
// that a process that must end at once (a second interrupt, or one that an
// action cannot hear) removes those that were neither renamed nor removed.
void removeTemporaryFiles();
// For files that other code makes (an engine's database, a lock file): puts
// a name on that list, takes it off once the file has been renamed, or
// removes the file and takes its name off in one step, so that a process
// ending at that moment never removes a file of the same name that another
// run has made since.
void keepTemporaryFile(const QString &name);
void forgetTemporaryFile(const QString &name);
void removeTemporaryFile(const QString &name);
