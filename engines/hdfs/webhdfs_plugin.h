#pragma once

#include "orvo_hdfs_interface.h"

#include <QObject>

// The HDFS plug-in over WebHDFS: the namenode's REST interface, whose reads
// are redirected to a datanode. The namenode, the user and the credentials
// come from the settings (organisation "Orvo", application "Tessaril",
// group "HDFS"); TESSARIL_HDFS_URL and TESSARIL_HDFS_USER override them.
class WebHdfsPlugin : public QObject, public OrvoHDFSPluginInterface {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID OrvoHDFSPluginInterface_iid)
    Q_INTERFACES(OrvoHDFSPluginInterface)

public:
    int initialize() override;
    void *connect() override;
    void disconnect(void *connection) override;
    int exists(void *connection, const QByteArray &path) override;
    void *openFile(void *connection, const QByteArray &path) override;
    void closeFile(void *file) override;
    int seekFile(void *file, int64_t offset) override;
    int64_t fileSize(void *file) override;
    int64_t tellFile(void *file) override;
    int32_t readFile(void *file, char *buffer, int32_t count, int flags) override;
    QString lastError() override;
    QString getOpenFileName(QWidget *parent, const QString &caption, const QString &startName, const QString &filter) override;
};
