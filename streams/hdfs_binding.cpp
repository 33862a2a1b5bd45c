/*
 * Loads the HDFS plug-in on first need and puts its files behind the RawFile interface.
 * Connecting, opening a file and fetching the interface go through loadHdfsPlugin, which sets one
 * process-wide pointer after a successful start. HdfsRawFile uses that pointer without a check,
 * since one is made only once the plug-in is loaded, and it owns both its file and the connection
 * opened for it.
 */
#include "hdfs_binding.h"

#include "engines/hdfs/orvo_hdfs_interface.h"
#include "plugin/load_locks.h"

#include "tessaril/main_ui.h"

#include <QCoreApplication>
#include <QPluginLoader>

namespace {

OrvoHDFSPluginInterface *hdfs = nullptr;

class HdfsRawFile : public RawFile {
public:
    HdfsRawFile(void *connection, void *file) : m_connection(connection), m_file(file) {}
    ~HdfsRawFile() override { close(); }
    // The file goes before the connection it was opened on. Both handles are null afterwards, so a
    // close by the caller followed by the destructor's releases them once.
    void close() override
    {
        if (m_file)
            hdfs->closeFile(m_file);
        if (m_connection)
            hdfs->disconnect(m_connection);
        m_file = m_connection = nullptr;
    }
    int64_t tell() override { return m_file ? hdfs->tellFile(m_file) : -1; }
    int64_t size() override { return m_file ? hdfs->fileSize(m_file) : -1; }
    bool seek(int64_t offset) override
    {
        if (m_file)
            hdfs->seekFile(m_file, offset);
        return true;
    }
    int64_t read(char *buffer, int64_t count) override
    {
        if (!m_file)
            return -1;
        // The plug-in takes a 32-bit count, so one call asks for 1 GiB at most; InputStream::read
        // loops for the rest.
        return hdfs->readFile(m_file, buffer, int32_t(std::min<int64_t>(count, 1 << 30)), 0);
    }

private:
    void *m_connection;
    void *m_file;
};

} // namespace

namespace {

// The plug-in's messages say what failed; the line after says why.
void logReason(const QString &why)
{
    if (!why.isEmpty())
        MainUI::instance()->addLog(3, why);
}

} // namespace

bool loadHdfsPlugin()
{
    QMutexLocker lock(&hdfsLoadLock());
    if (hdfs)
        return true;
    // The library stays loaded for the life of the process.
    QPluginLoader loader(QCoreApplication::applicationDirPath() + QStringLiteral("/libOrvoHDFS.so"));
    QObject *root = loader.instance();
    auto *iface = root ? qobject_cast<OrvoHDFSPluginInterface *>(root) : nullptr;
    if (!iface) {
        MainUI::instance()->addLog(1, QStringLiteral("Error loading 'libOrvoHDFS.so'.\n"));
        MainUI::instance()->addLog(3, loader.errorString());
        return false;
    }
    if (iface->initialize() != 0) {
        MainUI::instance()->addLog(1, QStringLiteral("Error initializing 'libOrvoHDFS.so'.\n"));
        logReason(iface->lastError());
        return false;
    }
    // Set last and under the lock: no caller gets the interface before initialize has succeeded.
    hdfs = iface;
    return true;
}

void *connectHdfs()
{
    return loadHdfsPlugin() ? hdfs->connect() : nullptr;
}

std::unique_ptr<RawFile> openHdfsFile(const QByteArray &path)
{
    void *connection = connectHdfs();
    if (!connection)
        return nullptr;
    void *file = hdfs->openFile(connection, path);
    if (!file) {
        MainUI::instance()->addLog(1, QStringLiteral("Open File for read in HDFS failed.\n"));
        logReason(hdfs->lastError());
        // No HdfsRawFile owns the connection yet, so it has to be released here.
        hdfs->disconnect(connection);
        return nullptr;
    }
    return std::make_unique<HdfsRawFile>(connection, file);
}

OrvoHDFSPluginInterface *hdfsPlugin()
{
    return loadHdfsPlugin() ? hdfs : nullptr;
}

QString hdfsDialogStart(const QString &startName)
{
    if (startName.startsWith(QLatin1Char('>')))
        return startName;
    const qsizetype at = startName.indexOf(QLatin1String(".zip@"), 0, Qt::CaseInsensitive);
    return at >= 0 ? startName.left(at + 4) : startName; // the archive, not the member
}
