#include "components_installer.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTimer>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unzip.h>

namespace editors {

namespace {

// Shared by both kinds, so installing one also blocks the other. A plain bool: it stops re-entry
// through an event loop, not calls from a second thread.
bool s_running = false;

struct Names {
    const char *folder;     // beside the program folder
    const char *serverPath; // on the download server
    const char *archive;    // in the target folder
    const char *downloadTitle;
    const char *unzipTitle;
};

// The tables are function statics, so the returned reference stays valid after the call; run()
// holds on to it.
const Names &names(ComponentsInstaller::Kind kind)
{
    static const Names hyper = {"/../tableau2", "/Tableau/TableauHyper.zip", "TableauHyper.zip",
                                "Downloading Tableau Read Hyper Components", "Unzipping Tableau Read Hyper Components"};
    // The name on the server and the name on disk differ for this kind. The digest is looked up by
    // the server's name, so the digest file must list TableauServer_x64.zip, not tableau.zip.
    static const Names extract = {"/../Tableau", "/Tableau/TableauServer_x64.zip", "tableau.zip",
                                  "Downloading Tableau Components", "Unzipping Tableau Components"};
    return kind == ComponentsInstaller::Kind::Hyper ? hyper : extract;
}

QString text(const char *s)
{
    return QString::fromUtf8(s);
}

// The digest that the installation keeps for an archive of the server, from
// the lines "HEX  NAME" of the digest file; empty when there is none.
QByteArray expectedDigest(const QString &digestFile, const QString &archiveName)
{
    // The first line with a matching name wins. A line "AB12  *x.zip" has its first space at 4,
    // which gives the name "x.zip" and the digest "ab12".
    QFile file(digestFile);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    while (!file.atEnd()) {
        const QByteArray line = file.readLine().trimmed();
        const int space = line.indexOf(' ');
        // Skips blank lines and lines of one word; after trimming, a space can no longer be at 0.
        if (space <= 0)
            continue;
        QByteArray name = line.mid(space).trimmed();
        // The checksum tools put an asterisk before the name of a file read in binary mode.
        if (name.startsWith('*'))
            name.remove(0, 1);
        // Lower case, because toHex() in fileDigest() gives lower case and run() compares the
        // bytes.
        if (name == archiveName.toUtf8())
            return line.left(space).toLower();
    }
    return QByteArray();
}

// Reads the file through the hash piece by piece instead of loading it whole. Empty on failure,
// which matches no digest because run() turns down an empty expected one first.
QByteArray fileDigest(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file))
        return QByteArray();
    return hash.result().toHex();
}

// An entry name that stays inside the folder it is unpacked into.
bool safeEntryName(const QString &name)
{
    if (name.isEmpty() || name.startsWith(QLatin1Char('/')) || name.contains(QLatin1Char('\\')) ||
        name.contains(QLatin1Char(':')))
        return false;
    // "a/b/" splits into "a", "b" and an empty last part and passes; "a//b" has an empty part in
    // the middle and does not.
    const QStringList parts = name.split(QLatin1Char('/'));
    for (int i = 0; i < parts.size(); ++i) {
        const QString &part = parts[i];
        // Compares the whole part, so a name such as "a..b" is still accepted.
        if (part == QLatin1String(".."))
            return false;
        // Only a folder entry ends with an empty part.
        if (part.isEmpty() && i != parts.size() - 1)
            return false;
    }
    return true;
}

// Entry names are read into a buffer of this size; a longer one would be
// cut, and installed under the cut name.
constexpr uLong MaxEntryName = 1024;

// What an archive may unpack to: the components compress to a third or so,
// a zip bomb to a thousandth.
qint64 maxUnpackedSize(qint64 archiveSize)
{
    return (qint64(64) << 20) + 32 * archiveSize;
}

// Removes a tree without following a symbolic link at its top: a link in
// place of a leftover folder goes, what it points to stays. Links inside
// are removed, never followed (QDir's own rule).
void removeTree(const QString &path)
{
    struct stat st;
    const QByteArray name = QFile::encodeName(path);
    if (::lstat(name.constData(), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode))
        QDir(path).removeRecursively();
    else
        ::unlink(name.constData());
}

// A new folder of a name that nothing had, created by this process (never
// an existing folder or link of that name).
QString makeUniqueFolder(const QString &prefix)
{
    QByteArray pattern = QFile::encodeName(prefix) + "-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        return QString();
    return QFile::decodeName(pattern);
}

// Likewise a new empty file, for the download to write into.
QString makeUniqueFile(const QString &prefix)
{
    QByteArray pattern = QFile::encodeName(prefix) + "-XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0)
        return QString();
    ::close(fd);
    return QFile::decodeName(pattern);
}

// The leftovers of an installer that was killed: folders and files named
// PREFIX-XXXXXX beside or in the target.
void removeLeftovers(const QString &folder, const QString &prefix)
{
    const QFileInfo info(prefix);
    const QStringList names =
        QDir(folder).entryList({info.fileName() + QStringLiteral("-??????")},
                               QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QString &name : names)
        removeTree(folder + QLatin1Char('/') + name);
}

// An advisory lock on a file beside the target folder, held by one
// installer of any process at a time and dropped when its process ends.
class TargetLock {
public:
    explicit TargetLock(const QString &path)
    {
        m_fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (m_fd >= 0 && ::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
            m_busy = errno == EWOULDBLOCK;
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~TargetLock()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    TargetLock(const TargetLock &) = delete;
    TargetLock &operator=(const TargetLock &) = delete;

    bool held() const { return m_fd >= 0; }
    // Another process holds it (as opposed to a file that cannot be opened).
    bool busy() const { return m_busy; }

private:
    int m_fd = -1;
    bool m_busy = false;
};

// Filled by the first pass of unpack() and read back by position in the second.
struct Entry {
    QString name;
    bool folder = false;
    unsigned mode = 0; // permission bits from a Unix maker, else 0
};

} // namespace

// The server paths in the table start with a slash, so trailing slashes are dropped here to avoid
// a double one in downloadAddress().
ComponentsInstaller::ComponentsInstaller(Kind kind, const QString &appDir, const QString &server, QObject *parent)
    : QObject(parent), m_kind(kind), m_appDir(appDir), m_server(server)
{
    while (m_server.endsWith(QLatin1Char('/')))
        m_server.chop(1);
}

ComponentsInstaller::~ComponentsInstaller() = default;

bool ComponentsInstaller::running()
{
    return s_running;
}

// absolutePath() resolves the "..": from "/opt/app/bin" the Hyper folder is "/opt/app/tableau2".
// The ".staging" and ".old" names made by appending to it are therefore its siblings.
QString ComponentsInstaller::targetFolder() const
{
    return QDir(m_appDir + text(names(m_kind).folder)).absolutePath();
}

QString ComponentsInstaller::downloadAddress() const
{
    return m_server + text(names(m_kind).serverPath);
}

QString ComponentsInstaller::downloadTitle() const
{
    return text(names(m_kind).downloadTitle);
}

// Without a report callback the messages are dropped, and the result of run() is all the caller
// learns.
void ComponentsInstaller::tell(const QString &title, const QString &message)
{
    if (report)
        report(title, message);
}

// For failures where unpacking by hand is a way out. run() does not use it after a digest mismatch
// or a refused archive, nor download() after a cancel.
void ComponentsInstaller::failed()
{
    if (m_kind == Kind::Hyper)
        tell(tr("Downloading Tableau Hyper Components"),
             tr("ERROR: Tableau Read Hyper Components are not installed.\n\nPlease unzip manually the zip file "
                "downloaded from:\n  ") +
                 downloadAddress() + tr("\ninside the directory:\n  ") + targetFolder());
    else
        tell(tr("Downloading Tableau Components"),
             tr("ERROR: Tableau Components are not installed.\n\nPlease unzip manually the zip file downloaded "
                "from:\n  ") +
                 downloadAddress() + tr("\ninside the directory:\n  ") + targetFolder());
}

// Takes the folder as an argument so that run() can test the staging folder before it replaces
// anything. The Hyper kind also needs hyperd to be executable, so its permissions must be set
// before this is called.
bool ComponentsInstaller::installedIn(const QString &folder) const
{
    if (m_kind == Kind::Extract)
        return QFileInfo::exists(folder + QStringLiteral("/hyper/libTableauCommon.so"));
    const QFileInfo engine(folder + QStringLiteral("/hyper/hyperd"));
    return QFileInfo::exists(folder + QStringLiteral("/libtableauhyperapi.so")) && engine.isFile() &&
           engine.isExecutable();
}

// Only sets the flag and kills curl; download() then wakes, removes the partial file and reports.
// run() does not look at the flag after download(), so unpacking is not interrupted.
void ComponentsInstaller::cancel()
{
    m_cancelled = true;
    if (m_process && m_process->state() != QProcess::NotRunning)
        m_process->kill();
}

bool ComponentsInstaller::download(const QString &part)
{
    // The one beside the host first, as the host ships it.
    QString curl = m_appDir + QStringLiteral("/../curl/curl");
    if (!QFileInfo(curl).isExecutable())
        curl = QStandardPaths::findExecutable(QStringLiteral("curl"));
    QProcess process;
    m_process = &process;
    process.setWorkingDirectory(targetFolder());
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // No shell: the address is one argument whatever it holds. --fail makes
    // an HTTP error an exit status instead of a saved error page.
    process.start(curl,
                  {QStringLiteral("--fail"), QStringLiteral("--silent"), QStringLiteral("--show-error"),
                   QStringLiteral("--location"), QStringLiteral("--proto"), QStringLiteral("=http,https"),
                   QStringLiteral("--proto-redir"), QStringLiteral("=http,https"), QStringLiteral("--connect-timeout"),
                   QStringLiteral("30"), QStringLiteral("--max-time"), QStringLiteral("600"),
                   QStringLiteral("--output"), part, QStringLiteral("--"), downloadAddress()});
    if (curl.isEmpty() || !process.waitForStarted(30000)) {
        m_process = nullptr;
        if (m_kind == Kind::Extract)
            tell(tr("Download Tableau Components"), tr("ERROR: cannot download Tableau Components using curl.\n"));
        else
            failed();
        return false;
    }
    QEventLoop loop;
    connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
    QTimer poll;
    connect(&poll, &QTimer::timeout, this, [this, &part] {
        const QFileInfo info(part);
        if (info.exists())
            emit progress(info.size());
    });
    poll.start(100);
    // curl stops itself after 600 s; this is the guard against a hung one.
    QTimer::singleShot(610 * 1000, &process, [this] { cancel(); });
    if (process.state() != QProcess::NotRunning && !m_cancelled)
        loop.exec();
    poll.stop();
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(-1);
    }
    m_process = nullptr;
    if (m_cancelled) {
        QFile::remove(part);
        tell(text(names(m_kind).downloadTitle), tr("The download was cancelled: nothing was installed."));
        return false;
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0 || !QFileInfo::exists(part)) {
        // Nothing came, so there is no file to unzip by hand: say what to
        // check instead of that advice.
        QFile::remove(part);
        tell(text(names(m_kind).downloadTitle),
             (m_kind == Kind::Hyper ? tr("ERROR: Tableau Read Hyper Components are not installed.")
                                    : tr("ERROR: Tableau Components are not installed.")) +
                 tr("\n\nNothing could be downloaded from:\n  %1\n(the download client ended with code %2).\n"
                    "Check the address and the network connection, then try again.")
                     .arg(downloadAddress())
                     .arg(process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1));
        return false;
    }
    return true;
}

bool ComponentsInstaller::unpack(const QString &archive, const QString &staging, QString *error, bool *refused)
{
    unzFile zip = unzOpen64(QFile::encodeName(archive).constData());
    if (!zip) {
        *error = tr("'%1' is not a zip archive that can be read").arg(archive);
        return false;
    }
    struct Closer {
        unzFile f;
        ~Closer() { unzClose(f); }
    } closer{zip};

    // Every entry is checked before anything is written.
    std::vector<Entry> entries;
    const qint64 limit = maxUnpackedSize(QFileInfo(archive).size());
    quint64 declared = 0;
    for (int r = unzGoToFirstFile(zip); r == UNZ_OK; r = unzGoToNextFile(zip)) {
        unz_file_info64 info;
        char name[MaxEntryName];
        if (unzGetCurrentFileInfo64(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK) {
            *error = tr("an entry of '%1' cannot be read").arg(archive);
            return false;
        }
        if (info.size_filename >= MaxEntryName) {
            *refused = true;
            *error = tr("an entry name of %1 bytes is too long (at most %2)")
                         .arg(qulonglong(info.size_filename))
                         .arg(qulonglong(MaxEntryName - 1));
            return false;
        }
        // minizip hands out no more than an entry declares, so the declared
        // sizes bound what is written.
        declared += info.uncompressed_size;
        if (info.uncompressed_size > quint64(limit) || declared > quint64(limit)) {
            *refused = true;
            *error = tr("it would unpack to more than %1 bytes").arg(limit);
            return false;
        }
        Entry e;
        e.name = QString::fromUtf8(name);
        const bool unixMaker = (info.version >> 8) == 3;
        const unsigned type = unixMaker ? ((info.external_fa >> 16) & S_IFMT) : 0;
        if (!safeEntryName(e.name)) {
            *refused = true;
            *error = tr("the entry '%1' would be written outside the folder").arg(e.name);
            return false;
        }
        if (type != 0 && type != S_IFREG && type != S_IFDIR) {
            *refused = true;
            *error = tr("the entry '%1' is a link or a special file").arg(e.name);
            return false;
        }
        if (info.flag & 1) {
            *error = tr("the entry '%1' is encrypted").arg(e.name);
            return false;
        }
        e.folder = e.name.endsWith(QLatin1Char('/')) || type == S_IFDIR;
        e.mode = unixMaker ? ((info.external_fa >> 16) & 0777) : 0;
        entries.push_back(e);
    }

    qint64 written = 0;
    int index = 0;
    for (int r = unzGoToFirstFile(zip); r == UNZ_OK; r = unzGoToNextFile(zip), ++index) {
        const Entry &e = entries[size_t(index)];
        const QString path = staging + QLatin1Char('/') + e.name;
        if (e.folder) {
            if (!QDir().mkpath(path)) {
                *error = tr("cannot create the folder '%1'").arg(path);
                return false;
            }
            continue;
        }
        if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
            *error = tr("cannot create the folder of '%1'").arg(path);
            return false;
        }
        QFile out(path);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            *error = tr("cannot write '%1': %2").arg(path, out.errorString());
            return false;
        }
        if (unzOpenCurrentFile(zip) != UNZ_OK) {
            *error = tr("cannot read the entry '%1'").arg(e.name);
            return false;
        }
        QByteArray buffer(1 << 16, Qt::Uninitialized);
        int got;
        while ((got = unzReadCurrentFile(zip, buffer.data(), unsigned(buffer.size()))) > 0) {
            written += got;
            if (written > limit) {
                unzCloseCurrentFile(zip);
                *refused = true;
                *error = tr("it would unpack to more than %1 bytes").arg(limit);
                return false;
            }
            if (out.write(buffer.constData(), got) != got) {
                unzCloseCurrentFile(zip);
                *error = tr("cannot write '%1': %2").arg(path, out.errorString());
                return false;
            }
        }
        // A CRC error shows when the entry is closed after its last byte.
        if (unzCloseCurrentFile(zip) != UNZ_OK || got < 0) {
            *error = tr("the entry '%1' is damaged").arg(e.name);
            return false;
        }
        const unsigned mode = (e.mode ? e.mode : 0644) | 0600;
        QFile::Permissions p = QFile::ReadOwner | QFile::WriteOwner;
        if (mode & 0100)
            p |= QFile::ExeOwner;
        if (mode & 0040)
            p |= QFile::ReadGroup;
        if (mode & 0010)
            p |= QFile::ExeGroup;
        if (mode & 0004)
            p |= QFile::ReadOther;
        if (mode & 0001)
            p |= QFile::ExeOther;
        out.close();
        out.setPermissions(p);
    }
    return true;
}

bool ComponentsInstaller::run()
{
    if (s_running)
        return false;
    s_running = true;
    struct Clear {
        ~Clear() { s_running = false; }
    } clear;
    m_cancelled = false;

    const QString folder = targetFolder();
    const QString parent = QFileInfo(folder).absolutePath();
    if (!QDir().mkpath(parent)) {
        failed();
        return false;
    }
    const TargetLock lock(folder + QStringLiteral(".lock"));
    if (!lock.held()) {
        if (lock.busy())
            tell(downloadTitle(), tr("ERROR: another installation into '%1' is running: nothing was installed.\n"
                                     "Please try again when it has ended.")
                                      .arg(folder));
        else
            failed();
        return false;
    }
    if (!QDir().mkpath(folder)) {
        failed();
        return false;
    }
    return install(folder, folder + QLatin1Char('/') + text(names(m_kind).archive));
}

// The steps of run, under its lock.
bool ComponentsInstaller::install(const QString &folder, const QString &archive)
{
    const Names &n = names(m_kind);
    // Every name that an installer writes is its own (unique, created by it),
    // so that an existing file or link of that name is never followed; what
    // a killed installer left goes first.
    const QString part = archive + QStringLiteral(".part");
    const QString staging = folder + QStringLiteral(".staging");
    const QString old = folder + QStringLiteral(".old");
    removeLeftovers(folder, part);
    removeLeftovers(QFileInfo(folder).absolutePath(), staging);
    removeLeftovers(QFileInfo(folder).absolutePath(), old);

    QFile::remove(archive);
    const QString download = makeUniqueFile(part);
    if (download.isEmpty()) {
        failed();
        return false;
    }
    if (!this->download(download))
        return false;

    const QString serverName = QFileInfo(text(n.serverPath)).fileName();
    const QByteArray expected = expectedDigest(m_appDir + QLatin1Char('/') + digestFileName(), serverName);
    if (expected.isEmpty() || fileDigest(download) != expected) {
        QFile::remove(download);
        tell(text(n.downloadTitle),
             tr("ERROR: the file downloaded from:\n  %1\nfailed its integrity check and was deleted: nothing was "
                "installed.")
                 .arg(downloadAddress()));
        return false;
    }
    // A rename replaces a link of the archive's name instead of following it.
    if (::rename(QFile::encodeName(download).constData(), QFile::encodeName(archive).constData()) != 0) {
        QFile::remove(download);
        failed();
        return false;
    }
    tell(text(n.downloadTitle), m_kind == Kind::Hyper
                                    ? tr("Tableau Read Hyper Components are now downloaded.\nUnzipping...")
                                    : tr("Tableau Components are now downloaded.\nUnzipping..."));

    // Unpacked beside the target and moved into place only when complete,
    // so that a failure leaves the installed components as they were.
    QString error;
    bool refused = false;
    const QString unpacked = makeUniqueFolder(staging);
    bool ok = !unpacked.isEmpty();
    if (!ok)
        error = tr("cannot create a folder beside '%1'").arg(folder);
    // It becomes the target folder: readable by all, as a created one is.
    if (ok)
        ::chmod(QFile::encodeName(unpacked).constData(), 0755);
    if (ok)
        ok = unpack(archive, unpacked, &error, &refused);
    if (ok && m_kind == Kind::Hyper) {
        QFile engine(unpacked + QStringLiteral("/hyper/hyperd"));
        if (engine.exists())
            engine.setPermissions(engine.permissions() | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther);
    }
    if (ok && !installedIn(unpacked)) {
        ok = false;
        error = tr("the archive does not hold the components");
    }
    QString previous;
    // The old components are under the name previous (and stay there should
    // they fail to go back).
    bool oldMoved = false;
    if (ok) {
        // The old folder goes onto an empty folder of its own name, which a
        // rename of a folder may replace; the archive goes with it.
        previous = makeUniqueFolder(old);
        const QByteArray from = QFile::encodeName(folder);
        oldMoved = !previous.isEmpty() && ::rename(from.constData(), QFile::encodeName(previous).constData()) == 0;
        ok = oldMoved;
        if (ok && ::rename(QFile::encodeName(unpacked).constData(), from.constData()) != 0) {
            if (::rename(QFile::encodeName(previous).constData(), from.constData()) == 0)
                oldMoved = false;
            ok = false;
        }
        if (!ok)
            error = tr("cannot move the new components into '%1'").arg(folder);
    }
    if (!ok) {
        if (!unpacked.isEmpty())
            removeTree(unpacked);
        if (!previous.isEmpty() && !oldMoved)
            removeTree(previous);
        if (refused) {
            // Not an archive to unpack by hand either: it goes, with no advice
            // to install it.
            QFile::remove(archive);
            tell(text(n.unzipTitle), tr("ERROR: the archive downloaded from:\n  %1\nwas refused and deleted: %2.\n"
                                        "Nothing was installed.")
                                         .arg(downloadAddress(), error));
            return false;
        }
        tell(text(n.unzipTitle), tr("ERROR: nothing was installed from '%1': %2").arg(archive, error));
        failed();
        return false;
    }
    removeTree(previous);
    if (m_kind == Kind::Hyper)
        tell(tr("Installing Tableau Read Hyper Components"),
             tr("Success!\nTableau Read Hyper Components are installed."));
    else
        tell(tr("Installing Tableau Components"), tr("SUCCESS: Tableau Components are now installed..."));
    return true;
}

// Repeats the folder and library path that targetFolder() and installedIn() use for the Extract
// kind; the three must change together.
bool extractComponentsInstalled()
{
    return QFileInfo::exists(QCoreApplication::applicationDirPath() +
                             QStringLiteral("/../Tableau/hyper/libTableauCommon.so"));
}

QString ComponentsInstaller::serverSetting()
{
    QString address = QSettings(QStringLiteral("Orvo"), QStringLiteral("Tessaril"))
                          .value(QStringLiteral("downloadServer"), QStringLiteral("https://download.tessaril.invalid"))
                          .toString();
    while (address.endsWith(QLatin1Char('/')))
        address.chop(1);
    return address;
}

} // namespace editors
