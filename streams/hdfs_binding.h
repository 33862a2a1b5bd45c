// Files on HDFS through the host maker's HDFS plug-in, loaded once.
#pragma once

#include "raw_file.h"

#include <QByteArray>
#include <QString>

#include <memory>

class QWidget;

// True when the plug-in's interface is available (loaded and initialised);
// otherwise it logs why and tries again at the next call.
bool loadHdfsPlugin();
// A connection handle, or null.
void *connectHdfs();
// The file at path (the name after "hdfs:"), or null.
std::unique_ptr<RawFile> openHdfsFile(const QByteArray &path);
// The reader's "open file" dialog: the plug-in's, or the local one.
QString getOpenFileNameWithHdfs(QWidget *parent, const QString &caption, const QString &startName, const QString &filter);
