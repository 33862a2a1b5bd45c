/*
 * Edits the parameters of an ActionReadQVX, including the path and options of the program that
 * converts QVD files. Text and buffer size are stored when editing ends, combos and the check box
 * at once, and the browse buttons put their result in the field and then run the same storing
 * code. The converter path is kept in two places: in the action and, when it changes, in a user
 * setting. commitEdits() stores whatever is still being typed.
 */
#include "interface_action_read_qvx.h"

#include "dialogs.h"
#include "editor_support.h"
#include "ui_interface_action_read_qvx.h"

#include "qvx/action_read_qvx.h"

#include "tessaril/global_parameters.h"
#include "tessaril/main_ui.h"

#include <QCoreApplication>
#include <QSettings>
#include <QUrl>

namespace {

// A fresh object for each use; its destructor writes pending changes out. QSettings cannot be
// copied, so this return relies on the C++17 rule that builds the result in place.
QSettings userSettings()
{
    return QSettings(QStringLiteral("Orvo"), QStringLiteral("Tessaril"));
}

// The converter that comes with the plug-in, run when no path is set.
QString bundledConverter()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/qvd2qvx");
}

} // namespace

Interface_ActionReadQVX::Interface_ActionReadQVX(QWidget *parent, ActionReadQVX *action)
    : UpdateClassWidget(parent), m_action(action), m_ui(new Ui::Interface_ActionReadQVX)
{
    // Keeps the combos' slots from storing. p refers to the live parameters, so entry 0, selected
    // while the duals combo is filled, would otherwise replace p.duals before it is shown.
    editors::FillingGuard guard(m_filling);
    m_ui->setupUi(this);
    m_ui->leConvertor->setPlaceholderText(tr("empty: the qvd2qvx program that comes with the plug-in"));
    const ActionReadQVX::Params &p = m_action->params;
    m_ui->leFilename->setText(p.fileName);
    m_ui->sbBufferSize->setValue(p.bufferSize);
    m_ui->leConvertor->setText(p.convertorPath);
    m_ui->cmbConvertion->setCurrentIndex(p.convertorOptions);
    editors::fillDualsCombo(m_ui->cmbDuals);
    m_ui->cmbDuals->setCurrentIndex(p.duals);
    m_ui->cbIsoDates->setChecked(p.isoDates);
}

Interface_ActionReadQVX::~Interface_ActionReadQVX()
{
    delete m_ui;
}

QString Interface_ActionReadQVX::converterSetting()
{
    return userSettings().value(QStringLiteral("QVD2QVXPath")).toString();
}

void Interface_ActionReadQVX::setConverterSetting(const QString &path)
{
    userSettings().setValue(QStringLiteral("QVD2QVXPath"), path);
}

// Stores the trimmed name, then puts it back in the field. Return raises both returnPressed and
// editingFinished, so this runs twice; the second run finds the name already stored and does
// nothing.
void Interface_ActionReadQVX::fileNameEdited()
{
    // Names are pasted with blanks around them more often than they are
    // meant to have them.
    const QString typed = m_ui->leFilename->text();
    const QString name = typed.trimmed();
    if (name != m_action->params.fileName) {
        if (GlobalParameters *g = m_action->globals())
            g->setDataDirRead(name);
        m_action->params.fileName = name;
        propertiesChanged();
    }
    // Outside the comparison on purpose: if only blanks were added, nothing is stored, yet the
    // field is still tidied.
    if (name != typed)
        m_ui->leFilename->setText(name);
}

void Interface_ActionReadQVX::on_leFilename_returnPressed()
{
    fileNameEdited();
}

void Interface_ActionReadQVX::on_leFilename_editingFinished()
{
    fileNameEdited();
}

void Interface_ActionReadQVX::on_pbBrowse_clicked()
{
    // A name still being typed is stored first, so that the dialog starts from it and not from the
    // older one.
    commitEdits();
    GlobalParameters *g = m_action->globals();
    QString start = m_action->expandFile(m_action->params.fileName);
    if (start.isEmpty() && g)
        start = g->dataDirRead();
    const QString chosen = EditorDialogs::instance().getOpenFileNameWithHdfs(
        this, tr("Open QVX file for read..."), start,
        tr("Qlikview files (*.qvx);; Compressed Qvx files (*.rar *.zip *.gz *.lzo *Z);; All files (*)"));
    if (chosen.isEmpty())
        return;
    if (g)
        g->setDataDirRead(chosen);
    // The dialog returns a full path; the globals shorten it to the form that is stored. Without
    // globals the full path is kept.
    m_ui->leFilename->setText(g ? g->contractFile(chosen) : chosen);
    // setText() raises no editingFinished, so the new name is stored by this call.
    commitEdits();
}

void Interface_ActionReadQVX::on_sbBufferSize_editingFinished()
{
    if (editors::storeIfChanged(m_filling, m_action->params.bufferSize, m_ui->sbBufferSize->value()))
        MainUI::instance()->documentWasModified();
}

void Interface_ActionReadQVX::on_leConvertor_editingFinished()
{
    const QString path = m_ui->leConvertor->text();
    // This test also protects the user setting: commitEdits() calls this slot even when nothing
    // was edited, and without it each commit would replace the setting with this action's path.
    if (path == m_action->params.convertorPath)
        return;
    m_action->params.convertorPath = path;
    // Every readQVX made from now on without a path of its own takes it.
    setConverterSetting(path);
    MainUI::instance()->documentWasModified();
}

void Interface_ActionReadQVX::on_pbBrowseConvertor_clicked()
{
    // The start is the first that is not empty: the action's own path, the user setting, then the
    // bundled program.
    QString start = m_action->expandFile(m_action->params.convertorPath);
    if (start.isEmpty())
        start = converterSetting();
    if (start.isEmpty())
        start = bundledConverter();
    const QString chosen = EditorDialogs::instance().getOpenFileName(this, tr("Locate \"QVD2QVX.exe\"..."), start,
                                                                     tr("QVD2QVX (qvd2qvx);; All files (*)"));
    if (chosen.isEmpty())
        return;
    m_ui->leConvertor->setText(chosen);
    // Stores the chosen path as it is, in both the action and the user setting.
    on_leConvertor_editingFinished();
}

void Interface_ActionReadQVX::on_cmbConvertion_currentIndexChanged(int index)
{
    // storeIndex() refuses a negative index, so a combo without a selection leaves the stored
    // option alone.
    if (editors::storeIndex(m_filling, m_action->params.convertorOptions, index))
        MainUI::instance()->documentWasModified();
}

void Interface_ActionReadQVX::on_cmbDuals_currentIndexChanged(int index)
{
    if (editors::storeIndex(m_filling, m_action->params.duals, index))
        MainUI::instance()->documentWasModified();
}

void Interface_ActionReadQVX::on_cbIsoDates_clicked(bool checked)
{
    if (editors::storeIfChanged(m_filling, m_action->params.isoDates, checked))
        MainUI::instance()->documentWasModified();
}

void Interface_ActionReadQVX::on_labelDownload_linkActivated(const QString &link)
{
    Q_UNUSED(link);
    // downloadServer() ends without a slash, so the path must begin with one. The link's own text
    // is not used.
    EditorDialogs::instance().openUrl(QUrl(editors::downloadServer() + QStringLiteral("/qvd2qvx/")));
}

void Interface_ActionReadQVX::commitEdits()
{
    // Combos and the check box are missing here because their slots store at once.
    fileNameEdited();
    on_sbBufferSize_editingFinished();
    // Stored only when editing ends: a save while it is typed must keep it.
    on_leConvertor_editingFinished();
}
