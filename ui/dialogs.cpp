/*
 * Forwards file choices and web links to Qt's own dialogs and desktop services, except that the
 * HDFS-aware open hands over to the plug-in's dialog when there is one. Callers go through
 * instance(), which follows a single process-wide pointer that setInstance() swaps.
 */
#include "dialogs.h"

#include "engines/hdfs/orvo_hdfs_interface.h"
#include "streams/hdfs_binding.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QUrl>

namespace {
EditorDialogs realDialogs;
// Not null at any time, so instance() can dereference it unchecked. It doesn't own its target: an
// object given to setInstance() must outlive its use here.
EditorDialogs *current = &realDialogs;
} // namespace

QString EditorDialogs::getOpenFileName(QWidget *parent, const QString &caption, const QString &start,
                                       const QString &filter)
{
    return QFileDialog::getOpenFileName(parent, caption, start, filter);
}

QString EditorDialogs::getOpenFileNameWithHdfs(QWidget *parent, const QString &caption, const QString &start,
                                               const QString &filter)
{
    // Converted before the branch, so both dialogs open at the same place.
    const QString from = hdfsDialogStart(start);
    if (OrvoHDFSPluginInterface *hdfs = hdfsPlugin())
        return hdfs->getOpenFileName(parent, caption, from, filter);
    return QFileDialog::getOpenFileName(parent, caption, from, filter);
}

QString EditorDialogs::getSaveFileName(QWidget *parent, const QString &caption, const QString &start,
                                       const QString &filter)
{
    return QFileDialog::getSaveFileName(parent, caption, start, filter);
}

bool EditorDialogs::openUrl(const QUrl &url)
{
    return QDesktopServices::openUrl(url);
}

EditorDialogs &EditorDialogs::instance()
{
    return *current;
}

void EditorDialogs::setInstance(EditorDialogs *dialogs)
{
    current = dialogs ? dialogs : &realDialogs;
}
