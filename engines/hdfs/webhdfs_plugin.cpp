/*
 * Gives the host read access to HDFS files through HTTP requests made with libcurl. The host
 * initializes the plug-in, connects, opens files and reads them, and each of those calls works on
 * a handle that an earlier one returned. Opening asks the namenode for the file's type and length;
 * after that, seeking only moves a local position, and reading fetches a large range when the
 * position lies outside the cached one. Requests of a connection and its files share one curl
 * handle, so they must not run at the same time, and files must be closed before their connection
 * goes. Failures leave their reason in a per-thread text that lastError() returns.
 */
#include "webhdfs_plugin.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSettings>
#include <QUrl>
#include <QVBoxLayout>

#include <curl/curl.h>

#include <cstring>
#include <vector>

namespace {

// Reads are fetched in large ranges, never one request per small read.
constexpr int64_t rangeSize = 8 << 20;

// Read afresh by initialize() and by connect(). A connection keeps its own copy, so later changes
// reach only new connections.
struct Settings {
    QString url;   // the namenode's base URL, such as http://namenode:9870
    QString user;  // user.name of simple authentication
    bool kerberos = false;
    QString token; // a delegation token
};

Settings readSettings()
{
    QSettings s(QStringLiteral("Orvo"), QStringLiteral("Tessaril"));
    Settings out;
    out.url = s.value(QStringLiteral("HDFS/url")).toString();
    out.user = s.value(QStringLiteral("HDFS/user")).toString();
    out.kerberos = s.value(QStringLiteral("HDFS/kerberos"), false).toBool();
    out.token = s.value(QStringLiteral("HDFS/delegationToken")).toString();
    // A variable that is set but empty still overrides the stored value; an empty URL then counts
    // as no namenode.
    if (qEnvironmentVariableIsSet("TESSARIL_HDFS_URL"))
        out.url = qEnvironmentVariable("TESSARIL_HDFS_URL");
    if (qEnvironmentVariableIsSet("TESSARIL_HDFS_USER"))
        out.user = qEnvironmentVariable("TESSARIL_HDFS_USER");
    while (out.url.endsWith(QLatin1Char('/')))
        out.url.chop(1);
    return out;
}

// The curl handle is reused for each request, which lets libcurl keep its network connections open
// between ranges.
struct Connection {
    Settings settings;
    CURL *curl = nullptr;
};

// The cache holds the file's bytes from cacheStart up to cacheStart + cache.size(). The connection
// is borrowed, not owned: closing a file leaves it open.
struct File {
    Connection *connection = nullptr;
    QByteArray path;
    int64_t size = 0;
    int64_t position = 0;
    std::vector<char> cache; // the range last fetched
    int64_t cacheStart = 0;
};

// libcurl calls this once per piece of the body, so it appends. Returning any other count than the
// one received would make libcurl abort the transfer.
size_t collect(char *data, size_t size, size_t n, void *user)
{
    static_cast<std::vector<char> *>(user)->insert(static_cast<std::vector<char> *>(user)->end(), data, data + size * n);
    return size * n;
}

// The path must start with a slash. Slashes stay as they are and other special characters are
// encoded: "/data/a b.csv" becomes "/webhdfs/v1/data/a%20b.csv?op=...". The argument more is added
// unencoded and has to bring its own "&".
QByteArray operationUrl(const Connection &c, const QByteArray &path, const QByteArray &operation, const QByteArray &more = {})
{
    QByteArray url = c.settings.url.toUtf8() + "/webhdfs/v1" + QUrl::toPercentEncoding(QString::fromUtf8(path), "/") +
                     "?op=" + operation + more;
    // A token takes the place of the user name. With Kerberos the user comes from the negotiation,
    // so no name is sent.
    if (!c.settings.token.isEmpty())
        url += "&delegation=" + QUrl::toPercentEncoding(c.settings.token);
    else if (!c.settings.kerberos && !c.settings.user.isEmpty())
        url += "&user.name=" + QUrl::toPercentEncoding(c.settings.user);
    return url;
}

// Why the last call of this thread failed, for the reader's log.
thread_local QString lastFailure;

const char noNamenode[] =
    "no namenode is configured: set the environment variable TESSARIL_HDFS_URL (such as "
    "http://namenode:9870) or the setting HDFS/url of the organisation Orvo, application Tessaril";

// One request; the body in out, the HTTP status as the result (0 when the
// transfer itself failed).
long request(Connection &c, const QByteArray &url, std::vector<char> *out)
{
    CURL *h = c.curl;
    // Clears the options of the previous request, including its output buffer, but keeps live
    // connections and cached names.
    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_URL, url.constData());
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L); // the namenode sends reads on to a datanode
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, out);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
    // There is no limit on the total time, since a large range may rightly take long. Only a
    // transfer that stays under one byte a second for 60 seconds is given up.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
    if (c.settings.kerberos) {
        curl_easy_setopt(h, CURLOPT_HTTPAUTH, long(CURLAUTH_NEGOTIATE));
        // The empty user and password make libcurl start the negotiation with the identity of the
        // Kerberos ticket.
        curl_easy_setopt(h, CURLOPT_USERPWD, ":");
    }
    const CURLcode done = curl_easy_perform(h);
    if (done != CURLE_OK) {
        lastFailure =
            QStringLiteral("cannot reach %1: %2").arg(c.settings.url, QString::fromUtf8(curl_easy_strerror(done)));
        return 0;
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

// Returns an empty object for every failure, which is what exists() and openFile() test. Malformed
// JSON also ends up empty, because each step of the lookup yields an empty value.
QJsonObject fileStatus(Connection &c, const QByteArray &path)
{
    std::vector<char> body;
    const long status = request(c, operationUrl(c, path, "GETFILESTATUS"), &body);
    if (status != 200) {
        // With status 0, request() has already stored the more exact reason.
        if (status != 0)
            lastFailure = QStringLiteral("the namenode %1 answered HTTP %2%3 for '%4'")
                              .arg(c.settings.url)
                              .arg(status)
                              .arg(QLatin1String(status == 404 ? " (no such file)" : ""), QString::fromUtf8(path));
        return {};
    }
    return QJsonDocument::fromJson(QByteArray(body.data(), qsizetype(body.size()))).object().value(QStringLiteral("FileStatus")).toObject();
}

} // namespace

// Only checks the configuration and starts libcurl; the namenode is not contacted until the first
// request.
int WebHdfsPlugin::initialize()
{
    if (readSettings().url.isEmpty()) {
        lastFailure = QLatin1String(noNamenode);
        return 1;
    }
    return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK ? 0 : 1;
}

void *WebHdfsPlugin::connect()
{
    auto *c = new Connection;
    c->settings = readSettings();
    c->curl = curl_easy_init();
    if (c->settings.url.isEmpty() || !c->curl) {
        lastFailure = c->settings.url.isEmpty() ? QLatin1String(noNamenode) : QStringLiteral("cannot start libcurl");
        // Also frees a half-built connection, since disconnect() tolerates a missing curl handle.
        disconnect(c);
        return nullptr;
    }
    return c;
}

void WebHdfsPlugin::disconnect(void *connection)
{
    auto *c = static_cast<Connection *>(connection);
    if (!c)
        return;
    if (c->curl)
        curl_easy_cleanup(c->curl);
    delete c;
}

// Answers 0 as well when the namenode cannot be reached; lastError() then tells the difference.
// Folders count as existing.
int WebHdfsPlugin::exists(void *connection, const QByteArray &path)
{
    return connection && !fileStatus(*static_cast<Connection *>(connection), path).isEmpty() ? 1 : 0;
}

void *WebHdfsPlugin::openFile(void *connection, const QByteArray &path)
{
    auto *c = static_cast<Connection *>(connection);
    if (!c)
        return nullptr;
    // Drops the reason of an earlier call, so that a failure here is not explained by an old one.
    lastFailure.clear();
    const QJsonObject status = fileStatus(*c, path);
    // An empty status has no type and lands here too; its reason was set by fileStatus() and is
    // kept.
    if (status.value(QStringLiteral("type")).toString() != QLatin1String("FILE")) {
        if (!status.isEmpty())
            lastFailure = QStringLiteral("'%1' on HDFS is a %2, not a file")
                              .arg(QString::fromUtf8(path), status.value(QStringLiteral("type")).toString().toLower());
        return nullptr;
    }
    auto *f = new File;
    f->connection = c;
    f->path = path;
    // JSON numbers arrive as doubles, which are exact for whole numbers up to 2^53.
    f->size = int64_t(status.value(QStringLiteral("length")).toDouble());
    return f;
}

QString WebHdfsPlugin::lastError()
{
    return lastFailure;
}

void WebHdfsPlugin::closeFile(void *file)
{
    delete static_cast<File *>(file);
}

// Sends nothing. A position at or past the end is accepted, and readFile() then returns 0.
int WebHdfsPlugin::seekFile(void *file, int64_t offset)
{
    static_cast<File *>(file)->position = offset;
    return 0;
}

int64_t WebHdfsPlugin::fileSize(void *file)
{
    return static_cast<File *>(file)->size;
}

int64_t WebHdfsPlugin::tellFile(void *file)
{
    return static_cast<File *>(file)->position;
}

// Serves reads from the cached range and fetches a new one on a miss. Reading a 20 MiB file from
// start to end in small pieces takes three requests, of 8, 8 and 4 MiB.
int32_t WebHdfsPlugin::readFile(void *file, char *buffer, int32_t count, int)
{
    auto *f = static_cast<File *>(file);
    if (count <= 0 || f->position >= f->size)
        return 0;
    const int64_t cacheEnd = f->cacheStart + int64_t(f->cache.size());
    // A new file has an empty cache, so cacheEnd is 0 and the first read always fetches.
    if (f->position < f->cacheStart || f->position >= cacheEnd) {
        // Cut at the end of the file, so that the length check below can demand an exact match.
        const int64_t length = std::min(rangeSize, f->size - f->position);
        std::vector<char> body;
        body.reserve(size_t(length));
        const QByteArray url = operationUrl(*f->connection, f->path, "OPEN",
                                            "&offset=" + QByteArray::number(qlonglong(f->position)) +
                                                "&length=" + QByteArray::number(qlonglong(length)));
        // A transfer that breaks off, or a range shorter than asked, is an
        // error: the reader must not take it for the end of the file.
        if (request(*f->connection, url, &body) != 200 || int64_t(body.size()) != length)
            return -1;
        // Swapped in only after the checks, so a failed fetch leaves the old range usable and the
        // position unmoved.
        f->cache.swap(body);
        f->cacheStart = f->position;
    }
    const int64_t offset = f->position - f->cacheStart;
    // A read stops at the end of the cached range: at position 8388600 of the first full range, a
    // count of 100 yields 8 bytes, and the next call fetches on.
    const int32_t n = int32_t(std::min<int64_t>(count, int64_t(f->cache.size()) - offset));
    std::memcpy(buffer, f->cache.data() + offset, size_t(n));
    f->position += n;
    return n;
}

QString WebHdfsPlugin::getOpenFileName(QWidget *parent, const QString &caption, const QString &startName, const QString &filter)
{
    // A dialog that browses the folders of HDFS, and takes a local file too.
    QDialog dialog(parent);
    dialog.setWindowTitle(caption);
    auto *layout = new QVBoxLayout(&dialog);
    auto *where = new QLabel(&dialog);
    auto *list = new QListWidget(&dialog);
    auto *name = new QLineEdit(startName, &dialog);
    auto *local = new QPushButton(QStringLiteral("Local file..."), &dialog);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    layout->addWidget(where);
    layout->addWidget(list);
    layout->addWidget(name);
    layout->addWidget(local);
    layout->addWidget(buttons);
    // Without a connection the dialog still opens. The listing stays empty, but a typed name or a
    // local file can be chosen.
    Connection *c = static_cast<Connection *>(connect());
    QString folder = QStringLiteral("/");
    // "hdfs:/data/sales.csv" starts in "/data/": the prefix is cut and the last part dropped.
    if (startName.startsWith(QLatin1String("hdfs:"), Qt::CaseInsensitive))
        folder = startName.mid(5).section(QLatin1Char('/'), 0, -2) + QLatin1Char('/');
    // Keeps folder ending in a slash, on which both the entry names and the step upwards rely.
    // When the listing fails, only "../" remains, so the user can still go back.
    auto show = [&](const QString &path) {
        folder = path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/');
        where->setText(QStringLiteral("hdfs:") + folder);
        list->clear();
        if (folder != QLatin1String("/"))
            list->addItem(QStringLiteral("../"));
        std::vector<char> body;
        if (!c || request(*c, operationUrl(*c, folder.toUtf8(), "LISTSTATUS"), &body) != 200)
            return;
        const QJsonArray entries = QJsonDocument::fromJson(QByteArray(body.data(), qsizetype(body.size())))
                                       .object()[QStringLiteral("FileStatuses")]
                                       .toObject()[QStringLiteral("FileStatus")]
                                       .toArray();
        for (const QJsonValue &e : entries) {
            const QJsonObject o = e.toObject();
            const bool dir = o[QStringLiteral("type")].toString() == QLatin1String("DIRECTORY");
            list->addItem(o[QStringLiteral("pathSuffix")].toString() + (dir ? QStringLiteral("/") : QString()));
        }
    };
    show(folder);
    QObject::connect(list, &QListWidget::itemDoubleClicked, &dialog, [&](QListWidgetItem *item) {
        // The text is copied first, because show() clears the list and thereby deletes the item.
        // For "../", "/data/2024/" splits into four parts, the last one empty; dropping two and
        // adding a slash leaves "/data/".
        const QString entry = item->text();
        if (entry == QLatin1String("../"))
            show(folder.section(QLatin1Char('/'), 0, -3) + QLatin1Char('/'));
        else if (entry.endsWith(QLatin1Char('/')))
            show(folder + entry);
        else
            name->setText(QStringLiteral("hdfs:") + folder + entry);
    });
    QObject::connect(local, &QPushButton::clicked, &dialog, [&] {
        // A local name is entered without the "hdfs:" prefix, which is how the two kinds of result
        // differ.
        const QString chosen = QFileDialog::getOpenFileName(&dialog, caption, QString(), filter);
        if (!chosen.isEmpty())
            name->setText(chosen);
    });
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    const bool ok = dialog.exec() == QDialog::Accepted;
    // Only after exec() has returned, as the list's handler uses the connection while the dialog
    // runs.
    disconnect(c);
    return ok ? name->text() : QString();
}
