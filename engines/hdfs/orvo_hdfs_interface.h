// The interface of the host maker's HDFS plug-in, as the readers use it.
// The positions of the virtual operations are fixed: 1 initialize, 2
// connect, 3 disconnect, 5 openFile, 18 closeFile, 20 seekFile, 21
// fileSize, 22 tellFile, 23 readFile, 32 getOpenFileName.
#pragma once

#include <QByteArray>
#include <QString>
#include <QtPlugin>

#include <cstdint>

class QWidget;

// Host and plug-in agree on the order of the virtual functions, not on their names. An operation
// must therefore not be moved, inserted or removed, or calls land in the wrong function.
// Connections and files cross the border as untyped handles that only the plug-in can interpret.
class OrvoHDFSPluginInterface {
public:
    virtual ~OrvoHDFSPluginInterface() = default;                                              // 0
    virtual int initialize() = 0;                                                              // 1: 0 ready
    // The handle goes back into exists(), openFile() and finally disconnect(). The WebHDFS plug-in
    // returns null on failure.
    virtual void *connect() = 0;                                                               // 2
    virtual void disconnect(void *connection) = 0;                                             // 3
    virtual int exists(void *connection, const QByteArray &path) = 0;                          // 4
    virtual void *openFile(void *connection, const QByteArray &path) = 0;                      // 5
    // It has a body rather than being pure, so a plug-in that gives no reasons still builds and
    // reports an empty string.
    virtual QString lastError() { return QString(); }                                          // 6: why the last call failed
    // The reserved functions hold their positions in the table. Their empty bodies spare a plug-in
    // from overriding them.
    virtual void reserved7() {}                                                                // 7
    virtual void reserved8() {}                                                                // 8
    virtual void reserved9() {}                                                                // 9
    virtual void reserved10() {}                                                               // 10
    virtual void reserved11() {}                                                               // 11
    virtual void reserved12() {}                                                               // 12
    virtual void reserved13() {}                                                               // 13
    virtual void reserved14() {}                                                               // 14
    virtual void reserved15() {}                                                               // 15
    virtual void reserved16() {}                                                               // 16
    virtual void reserved17() {}                                                               // 17
    // Takes a handle from openFile(), which must not be used afterwards.
    virtual void closeFile(void *file) = 0;                                                    // 18
    virtual void reserved19() {}                                                               // 19
    // The WebHDFS plug-in answers 0 and checks the offset only when reading.
    virtual int seekFile(void *file, int64_t offset) = 0;                                      // 20
    virtual int64_t fileSize(void *file) = 0;                                                  // 21
    virtual int64_t tellFile(void *file) = 0;                                                  // 22
    // The result is the number of bytes stored, which may be less than count, so callers loop. In
    // the WebHDFS plug-in 0 means the end of the file and -1 a failure.
    virtual int32_t readFile(void *file, char *buffer, int32_t count, int flags) = 0;          // 23
    virtual void reserved24() {}                                                               // 24
    virtual void reserved25() {}                                                               // 25
    virtual void reserved26() {}                                                               // 26
    virtual void reserved27() {}                                                               // 27
    virtual void reserved28() {}                                                               // 28
    virtual void reserved29() {}                                                               // 29
    virtual void reserved30() {}                                                               // 30
    virtual void reserved31() {}                                                               // 31
    // An empty string stands for a cancelled dialog in the WebHDFS plug-in.
    virtual QString getOpenFileName(QWidget *parent, const QString &caption, const QString &startName,
                                    const QString &filter) = 0;                                // 32
};

// The same string goes into the plug-in's metadata, and Qt's qobject_cast compares it to find the
// interface, so host and plug-in must be built with an identical one.
#define OrvoHDFSPluginInterface_iid "OrvoHDFSPluginInterface/1.0"
Q_DECLARE_INTERFACE(OrvoHDFSPluginInterface, OrvoHDFSPluginInterface_iid)
