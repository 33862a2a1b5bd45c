#include "components_installer.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QProcess>
#include <QProgressDialog>
#include <QSettings>
#include <QStandardPaths>
#include <QTimer>

#include <sys/stat.h>
#include <unzip.h>

namespace editors {

namespace {

bool s_running = false;

struct Names {
    const char *folder;     // beside the program folder
    const char *serverPath; // on the download server
    const char *archive;    // in the target folder
    const char *downloadTitle;
    const char *unzipTitle;
};

const Names &names(ComponentsInstaller::Kind kind)
{
    static const Names hyper = {"/../tableau2", "/Tableau/TableauHyper.zip", "TableauHyper.zip",
                                "Downloading Tableau Read Hyper Components", "Unzipping Tableau Read Hyper Components"};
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
    QFile file(digestFile);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    while (!file.atEnd()) {
        const QByteArray line = file.readLine().trimmed();
        const int space = line.indexOf(' ');
        if (space <= 0)
            continue;
        QByteArray name = line.mid(space).trimmed();
        if (name.startsWith('*'))
            name.remove(0, 1);
        if (name == archiveName.toUtf8())
            return line.left(space).toLower();
    }
    return QByteArray();
}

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
    const QStringList parts = name.split(QLatin1Char('/'));
    for (int i = 0; i < parts.size(); ++i) {
        const QString &part = parts[i];
        if (part == QLatin1String(".."))
            return false;
        // Only a folder entry ends with an empty part.
        if (part.isEmpty() && i != parts.size() - 1)
            return false;
    }
    return true;
}

struct Entry {
    QString name;
    bool folder = false;
    unsigned mode = 0; // permission bits from a Unix maker, else 0
};

} // namespace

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

QString ComponentsInstaller::targetFolder() const
{
    return QDir(m_appDir + text(names(m_kind).folder)).absolutePath();
}

QString ComponentsInstaller::downloadAddress() const
{
    return m_server + text(names(m_kind).serverPath);
}

void ComponentsInstaller::tell(const QString &title, const QString &message)
{
    if (report)
        report(title, message);
}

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

bool ComponentsInstaller::installedIn(const QString &folder) const
{
    if (m_kind == Kind::Extract)
        return QFileInfo::exists(folder + QStringLiteral("/hyper/libTableauCommon.so"));
    const QFileInfo engine(folder + QStringLiteral("/hyper/hyperd"));
    return QFileInfo::exists(folder + QStringLiteral("/libtableauhyperapi.so")) && engine.isFile() &&
           engine.isExecutable();
}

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

bool ComponentsInstaller::unpack(const QString &archive, QString *error, bool *refused)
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
    for (int r = unzGoToFirstFile(zip); r == UNZ_OK; r = unzGoToNextFile(zip)) {
        unz_file_info64 info;
        char name[1024];
        if (unzGetCurrentFileInfo64(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK) {
            *error = tr("an entry of '%1' cannot be read").arg(archive);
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

    const QString staging = targetFolder() + QStringLiteral(".staging");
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

    const Names &n = names(m_kind);
    const QString folder = targetFolder();
    if (!QDir().mkpath(folder)) {
        failed();
        return false;
    }
    const QString archive = folder + QLatin1Char('/') + text(n.archive);
    const QString part = archive + QStringLiteral(".part");
    QFile::remove(archive);
    QFile::remove(part);
    if (!download(part))
        return false;

    const QString serverName = QFileInfo(text(n.serverPath)).fileName();
    const QByteArray expected = expectedDigest(m_appDir + QLatin1Char('/') + digestFileName(), serverName);
    if (expected.isEmpty() || fileDigest(part) != expected) {
        QFile::remove(part);
        tell(text(n.downloadTitle),
             tr("ERROR: the file downloaded from:\n  %1\nfailed its integrity check and was deleted: nothing was "
                "installed.")
                 .arg(downloadAddress()));
        return false;
    }
    if (!QFile::rename(part, archive)) {
        QFile::remove(part);
        failed();
        return false;
    }
    tell(text(n.downloadTitle), m_kind == Kind::Hyper
                                    ? tr("Tableau Read Hyper Components are now downloaded.\nUnzipping...")
                                    : tr("Tableau Components are now downloaded.\nUnzipping..."));

    // Unpacked beside the target and moved into place only when complete,
    // so that a failure leaves the installed components as they were.
    const QString staging = folder + QStringLiteral(".staging");
    const QString old = folder + QStringLiteral(".old");
    QDir(staging).removeRecursively();
    QDir(old).removeRecursively();
    QString error;
    bool refused = false;
    bool ok = unpack(archive, &error, &refused);
    if (ok && m_kind == Kind::Hyper) {
        QFile engine(staging + QStringLiteral("/hyper/hyperd"));
        if (engine.exists())
            engine.setPermissions(engine.permissions() | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther);
    }
    if (ok && !installedIn(staging)) {
        ok = false;
        error = tr("the archive does not hold the components");
    }
    if (ok) {
        // The archive goes with the old folder once the new one is in place.
        ok = QFile::rename(folder, old) && QFile::rename(staging, folder);
        if (!ok) {
            if (!QFileInfo::exists(folder))
                QFile::rename(old, folder);
            error = tr("cannot move the new components into '%1'").arg(folder);
        }
    }
    if (!ok) {
        QDir(staging).removeRecursively();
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
    QDir(old).removeRecursively();
    if (m_kind == Kind::Hyper)
        tell(tr("Installing Tableau Read Hyper Components"),
             tr("Success!\nTableau Read Hyper Components are installed."));
    else
        tell(tr("Installing Tableau Components"), tr("SUCCESS: Tableau Components are now installed..."));
    return true;
}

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

bool installExtractComponents(QWidget *editor)
{
    return installComponents(editor, ComponentsInstaller::Kind::Extract);
}

bool installComponents(QWidget *editor, ComponentsInstaller::Kind kind)
{
    // The link does nothing while an installer runs (its dialog keeps the
    // event loop going, so a second click could reach here).
    if (ComponentsInstaller::running())
        return false;
    ComponentsInstaller installer(kind, QCoreApplication::applicationDirPath(), ComponentsInstaller::serverSetting());
    const QString title = text(names(kind).downloadTitle);
    QProgressDialog dialog(title, QCoreApplication::translate("editors", "Cancel"), 0, 0, editor);
    dialog.setWindowTitle(title);
    dialog.setWindowModality(Qt::WindowModal);
    dialog.setMinimumDuration(0);
    QObject::connect(&installer, &ComponentsInstaller::progress, &dialog, [&dialog](qint64 received) {
        dialog.setLabelText(QCoreApplication::translate("editors", "%1 KB received").arg(received / 1024));
    });
    QObject::connect(&dialog, &QProgressDialog::canceled, &installer, &ComponentsInstaller::cancel);
    installer.report = [&dialog, editor](const QString &t, const QString &message) {
        dialog.hide();
        QMessageBox::information(editor, t, message);
    };
    dialog.show();
    return installer.run();
}

} // namespace editors
