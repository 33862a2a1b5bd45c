// The modal dialogs and outside calls of the editors, behind one seam so
// that tests answer them without a user.
#pragma once

#include <QString>

class QUrl;
class QWidget;

class EditorDialogs {
public:
    virtual ~EditorDialogs() = default;

    virtual QString getOpenFileName(QWidget *parent, const QString &caption, const QString &start,
                                    const QString &filter);
    // The readers' dialog, which also offers HDFS files when the HDFS
    // plug-in is loaded.
    virtual QString getOpenFileNameWithHdfs(QWidget *parent, const QString &caption, const QString &start,
                                            const QString &filter);
    virtual QString getSaveFileName(QWidget *parent, const QString &caption, const QString &start,
                                    const QString &filter);
    // A web page in the user's browser.
    virtual bool openUrl(const QUrl &url);

    // The dialogs in use: the real ones unless a test set others.
    static EditorDialogs &instance();
    // Null restores the real ones.
    static void setInstance(EditorDialogs *dialogs);
};
