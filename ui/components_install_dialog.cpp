/*
 * Runs the installer behind a window-modal progress dialog: received bytes update the label,
 * Cancel stops the download, and each report becomes a message box. The call returns only once the
 * installation has ended.
 */
#include "components_install_dialog.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QProgressDialog>

namespace editors {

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
    const QString title = installer.downloadTitle();
    // Minimum and maximum both 0 give a busy bar, since progress carries the bytes received but no
    // total.
    QProgressDialog dialog(title, QCoreApplication::translate("editors", "Cancel"), 0, 0, editor);
    dialog.setWindowTitle(title);
    dialog.setWindowModality(Qt::WindowModal);
    dialog.setMinimumDuration(0);
    QObject::connect(&installer, &ComponentsInstaller::progress, &dialog, [&dialog](qint64 received) {
        dialog.setLabelText(QCoreApplication::translate("editors", "%1 KB received").arg(received / 1024));
    });
    QObject::connect(&dialog, &QProgressDialog::canceled, &installer, &ComponentsInstaller::cancel);
    // Called from inside run(), so the captured dialog is still alive. The notice before unzipping
    // comes through here too, so the dialog is already hidden while unpacking.
    installer.report = [&dialog, editor](const QString &t, const QString &message) {
        dialog.hide();
        QMessageBox::information(editor, t, message);
    };
    dialog.show();
    return installer.run();
}

} // namespace editors
