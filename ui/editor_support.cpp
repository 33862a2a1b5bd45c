/*
 * Shared helpers of the action editors: they move choices between widgets and an action's stored
 * values, and locate or install the Hyper components. The pick functions change the stored value
 * and the button only after a confirmed dialog, while the browse functions return the name and
 * leave storing it to the caller. Nothing is kept here between calls; the state lives in the
 * widgets, the action and the file system.
 */
#include "editor_support.h"

#include "components_install_dialog.h"

#include "dialogs.h"

#include "plugin/writer_options.h"

#include "tessaril/action_item.h"
#include "tessaril/global_parameters.h"
#include "tessaril/host_helpers.h"
#include "tessaril/main_ui.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>

namespace editors {

// A combo box reports index -1 when it has no current entry, for instance right after clear().
// Dropping it keeps that from overwriting the stored choice while a list is refilled.
bool storeIndex(bool filling, int &stored, int index)
{
    if (index < 0)
        return false;
    return storeIfChanged(filling, stored, index);
}

// The stored names go in as the present selection. True means the user confirmed, even if the same
// columns were picked again; on cancel neither the list nor the button changes.
bool pickColumns(QWidget *editor, ActionItem *action, QPushButton *button, QStringList &stored)
{
    MainUI *ui = MainUI::instance();
    bool ok = false;
    const QStringList chosen = ui->selectColumn(editor, ui->editedGraph(), stored, 0, action, &ok, nullptr);
    if (!ok)
        return false;
    stored = chosen;
    showColumns(button, stored);
    return true;
}

bool pickColumn(QWidget *editor, ActionItem *action, QPushButton *button, QString &stored)
{
    MainUI *ui = MainUI::instance();
    bool ok = false;
    const QString chosen = ui->selectColumn(editor, ui->editedGraph(), stored, 0, action, &ok, nullptr);
    if (!ok)
        return false;
    stored = chosen;
    // A single name is shown in full, unlike the list in showColumns(), which is built with a
    // limit of 50.
    button->setText(stored);
    return true;
}

void showColumns(QPushButton *button, const QStringList &names)
{
    button->setText(stringFromStringList(names, 50));
}

// The entries carry no data of their own, so their position is their code: 0 is the user's format,
// 1 to 6 the system ones, the range setDateFormatField() accepts. Reordering them would change the
// meaning of stored codes. Refilling also resets the current entry, so select the stored one
// afterwards.
void fillDateFormatCombo(QComboBox *combo)
{
    combo->clear();
    combo->addItems({QCoreApplication::translate("editors", "User-Specified format:"),
                     QCoreApplication::translate("editors", "System Date Format (short)"),
                     QCoreApplication::translate("editors", "System Date Format (long)"),
                     QCoreApplication::translate("editors", "System Time Format (short)"),
                     QCoreApplication::translate("editors", "System Time Format (long)"),
                     QCoreApplication::translate("editors", "System Date-Time Format (short)"),
                     QCoreApplication::translate("editors", "System Date-Time Format (long)")});
}

void fillElapsedUnitCombo(QComboBox *combo)
{
    combo->clear();
    combo->addItems({QCoreApplication::translate("editors", "second"), QCoreApplication::translate("editors", "minute"),
                     QCoreApplication::translate("editors", "hour"), QCoreApplication::translate("editors", "day"),
                     QCoreApplication::translate("editors", "week")});
}

void fillDualsCombo(QComboBox *combo)
{
    combo->clear();
    combo->addItems({QCoreApplication::translate("editors", "The number and the text, as one text"),
                     QCoreApplication::translate("editors", "The text"),
                     QCoreApplication::translate("editors", "The number"),
                     QCoreApplication::translate("editors", "The number where the field's format is a number's, else the text")});
}

QString dateFormatForCode(int code, const QString &customText)
{
    return resolveDateFormat(code, customText);
}

// A code outside 0 to 6, such as -1 from an empty combo box, leaves the field as it was. Code 0
// leaves it editable; code 3, say, shows the resolved format and locks it against typing.
void setDateFormatField(QLineEdit *field, int code, const QString &customText)
{
    if (code < 0 || code > 6)
        return;
    field->setText(dateFormatForCode(code, customText));
    field->setReadOnly(code != 0);
}

namespace {

QString browse(bool save, QWidget *editor, ActionItem *action, const QString &caption, const QString &filter,
               const QString &storedName, const QString &fallback)
{
    // The stored name may need expanding before a dialog can start from it; the fallback counts
    // only if the expanded name is empty.
    QString start = action->expandFile(storedName);
    if (start.isEmpty())
        start = fallback;
    EditorDialogs &dialogs = EditorDialogs::instance();
    const QString chosen = save ? dialogs.getSaveFileName(editor, caption, start, filter)
                                : dialogs.getOpenFileName(editor, caption, start, filter);
    // An empty name means the user cancelled, so callers must not store it as a choice.
    if (chosen.isEmpty())
        return QString();
    GlobalParameters *globals = action->globals();
    // Contracts the chosen path, the counterpart of expandFile() above; an action without global
    // parameters gets the path as chosen.
    return globals ? globals->contractFile(chosen) : chosen;
}

} // namespace

QString browseOpen(QWidget *editor, ActionItem *action, const QString &caption, const QString &filter,
                   const QString &storedName, const QString &fallback)
{
    return browse(false, editor, action, caption, filter, storedName, fallback);
}

QString browseSave(QWidget *editor, ActionItem *action, const QString &caption, const QString &filter,
                   const QString &storedName, const QString &fallback)
{
    return browse(true, editor, action, caption, filter, storedName, fallback);
}

QString downloadLabelText(bool installed, const QString &actionName)
{
    // The link target "download" is a token for the label's link handler, not a web address. The
    // arg() call binds to the last literal alone, so a %1 placed in the earlier pieces would stay
    // unreplaced.
    return QStringLiteral("<html><b>Please, <a href=\"download\"><span style=\"text-decoration: underline; "
                          "color:#0000ff;\">click here</span></a> to download &amp; ") +
           (installed ? QStringLiteral("update") : QStringLiteral("install")) +
           QStringLiteral(" the Additional Components<br/>required to run the %1 action.<br/></b>").arg(actionName);
}

QString hyperComponentsFolder()
{
    // absolutePath() removes the ".." by text, without needing the folder to exist: a program in
    // /opt/app/bin gives /opt/app/tableau2.
    return QDir(QCoreApplication::applicationDirPath() + QStringLiteral("/../tableau2")).absolutePath();
}

void installHyperComponents(QWidget *editor)
{
    installComponents(editor, ComponentsInstaller::Kind::Hyper);
}

bool hyperComponentsInstalled()
{
    // The Hyper API layer and its engine, where the plug-in loads them from.
    const QString folder = hyperComponentsFolder();
    // Both files are required, so a folder holding just one counts as not installed. Only their
    // presence is tested, afresh on each call, so an older copy also passes.
    return QFileInfo::exists(folder + QStringLiteral("/libtableauhyperapi.so")) &&
           QFileInfo::exists(folder + QStringLiteral("/hyper/hyperd"));
}

QString downloadServer()
{
    return ComponentsInstaller::serverSetting();
}

} // namespace editors
