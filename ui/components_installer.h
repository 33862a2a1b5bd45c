// The installer of the Tableau components (the Hyper API layer and the
// Extract API layer) into their folders beside the host's program folder:
// a download with curl, a digest check against the digests installed with
// the programs, and an unpacking into a staging folder that is moved into
// place only when every step succeeded. Widget-free: the editors show its
// progress and its reports (components_install_dialog.h), the editor host
// program prints them.
#pragma once

#include <QObject>
#include <QString>

#include <functional>

class QProcess;

namespace editors {

class ComponentsInstaller : public QObject {
    Q_OBJECT

public:
    enum class Kind { Hyper, Extract };

    // appDir: the host's program folder, where the digests are and beside
    // which the components go. server: the download server's address.
    ComponentsInstaller(Kind kind, const QString &appDir, const QString &server, QObject *parent = nullptr);
    ~ComponentsInstaller() override;

    // Shown between the steps and at the end: a title and a text.
    std::function<void(const QString &title, const QString &text)> report;

    // Runs every step; the caller's event loop keeps running meanwhile.
    // False when nothing (new) was installed; the report says why. Only one
    // installer of the process runs at a time: another returns false at once,
    // with no report. An installer of another process into the same folder
    // holds its lock: this one reports that and returns false.
    bool run();
    static bool running();

    QString targetFolder() const;
    QString downloadAddress() const;
    QString downloadTitle() const;
    // The digest file beside the programs.
    static QString digestFileName() { return QStringLiteral("components.sha256"); }
    // The download server of the user's settings ("downloadServer").
    static QString serverSetting();

public slots:
    // Ends the download and removes what it had written.
    void cancel();

signals:
    // Bytes of the archive received so far.
    void progress(qint64 received);

private:
    bool download(const QString &part);
    // refused: an entry that must never be unpacked (outside the folder, a
    // link), as opposed to an archive that could not be read or written.
    bool unpack(const QString &archive, const QString &staging, QString *error, bool *refused);
    bool install(const QString &folder, const QString &archive);
    bool installedIn(const QString &folder) const;
    void tell(const QString &title, const QString &text);
    void failed();

    Kind m_kind;
    QString m_appDir;
    QString m_server;
    QProcess *m_process = nullptr;
    bool m_cancelled = false;
};

// Whether the components are beside the host's program folder.
bool extractComponentsInstalled();
} // namespace editors
