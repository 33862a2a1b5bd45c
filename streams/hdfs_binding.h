// Files on HDFS through the host maker's HDFS plug-in, loaded once.
#pragma once

#include "raw_file.h"

#include <QByteArray>
#include <QString>

#include <memory>

class OrvoHDFSPluginInterface;

// True when the plug-in's interface is available (loaded and initialised);
// otherwise it logs why and tries again at the next call.
bool loadHdfsPlugin();
// A connection handle, or null.
void *connectHdfs();
// The file at path (the name after "hdfs:"), or null.
std::unique_ptr<RawFile> openHdfsFile(const QByteArray &path);
// The loaded plug-in (its file dialog included), or null when it cannot be
// loaded; the reason is logged.
OrvoHDFSPluginInterface *hdfsPlugin();
// Where the reader's "open file" dialog starts for the file name it shows:
// a zip member's name opens the dialog on its archive.
QString hdfsDialogStart(const QString &startName);
