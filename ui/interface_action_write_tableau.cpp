/*
 * Shows the Tableau writer's parameters in a form and stores each user edit back into them. The
 * slots have no connect calls: setupUi wires them to the widgets by their names. Text and index
 * slots skip storing while m_filling is set, and a stored change is reported to the main window
 * through modified(). The output format and the file name depend on each other, so switchEngine
 * adjusts the name and showState warns when the two disagree.
 */
#include "interface_action_write_tableau.h"

#include "components_install_dialog.h"
#include "editor_support.h"
#include "ui_interface_action_write_tableau.h"

#include "tde/action_write_tableau.h"

#include "tessaril/global_parameters.h"
#include "tessaril/main_ui.h"

#include <QButtonGroup>

namespace {

// Both suffixes include the dot, so their size is exactly what switchEngine chops off: 4
// characters for ".tde", 6 for ".hyper".
const QString hyperSuffix = QStringLiteral(".hyper");
const QString tdeSuffix = QStringLiteral(".tde");

} // namespace

Interface_ActionWriteTableau::Interface_ActionWriteTableau(QWidget *parent, ActionWriteTableau *action)
    : UpdateClassWidget(parent), m_action(action), m_formatGroup(new QButtonGroup(this)),
      m_modeGroup(new QButtonGroup(this)), m_ui(new Ui::Interface_ActionWriteTableau)
{
    // Must be up before setupUi, which connects the slots: from then on, setText and
    // setCurrentIndex below raise signals that would otherwise be stored as edits. The clicked
    // slots need no such check, because setChecked does not emit clicked.
    editors::FillingGuard guard(m_filling);
    m_ui->setupUi(this);
    // Two separate groups keep the format pair and the mode pair independent, so choosing a format
    // does not clear the mode.
    m_formatGroup->addButton(m_ui->rbTDE);
    m_formatGroup->addButton(m_ui->rbHyper);
    m_modeGroup->addButton(m_ui->rbNewTDE);
    m_modeGroup->addButton(m_ui->rbUpdateTDE);

    const ActionWriteTableau::Params &p = m_action->params;
    const WriterOptions &c = p.common;
    m_ui->leFilename->setText(c.fileName);
    showDownloadLabel();
    // A mode other than 0 or 1 leaves both buttons unchecked.
    if (p.mode == 0)
        m_ui->rbNewTDE->setChecked(true);
    else if (p.mode == 1)
        m_ui->rbUpdateTDE->setChecked(true);
    // Update mode (1) locks the column selection, as on_rbUpdateTDE_clicked does later.
    m_ui->groupBoxColumnSelection->setEnabled(p.mode != 1);
    m_ui->cbCheckNameCollision->setChecked(c.checkNameCollision);
    m_ui->cbCreateDir->setChecked(c.createDir);
    (c.writeAllColumns ? m_ui->rbProcessAllColumns : m_ui->rbProcessSelectedColumns)->setChecked(true);
    editors::showColumns(m_ui->pbColumnSelectionList, c.toWrite);
    editors::showColumns(m_ui->pbDateColumn, c.dateCols);
    editors::showColumns(m_ui->pbDateTimeColumn, c.dateTimeCols);
    editors::showColumns(m_ui->pbDateETColumn, c.dateETCols);
    editors::showColumns(m_ui->pbDateTimeETColumn, c.dateTimeETCols);
    editors::showColumns(m_ui->pbSpatialColumn, p.spatialCols);
    m_ui->cbDateFormat->setCurrentIndex(c.dft);
    m_ui->leDateFormat->setText(c.dateFormat);
    m_ui->cbDateTimeFormat->setCurrentIndex(c.dtft);
    m_ui->leDateTimeFormat->setText(c.dateTimeFormat);
    m_ui->cbETUnitDate->setCurrentIndex(c.elapsedDateUnit);
    m_ui->cbETUnitDateTime->setCurrentIndex(c.elapsedDateTimeUnit);
    m_ui->leRefTime->setText(c.refDate);
    m_ui->leRefDateTime->setText(c.refDateTime);
    (c.writeAllRows ? m_ui->rbWriteAllRows : m_ui->rbWriteSelectedRows)->setChecked(true);
    m_ui->pbTestVar->setText(c.testCol);
    m_ui->leEqualValue->setText(c.testValue);
    // Both read the parameters rather than the widgets, so they can run last, once the rest of the
    // form is filled.
    showFormat();
    showState();
}

Interface_ActionWriteTableau::~Interface_ActionWriteTableau()
{
    // The groups go before the form's buttons and the base.
    delete m_formatGroup;
    delete m_modeGroup;
    delete m_ui;
}

void Interface_ActionWriteTableau::modified()
{
    MainUI::instance()->documentWasModified();
}

// Shared by the plain text slots and, through them, by commitEdits. The document is marked only
// when storeIfChanged reports a change, so a repeated commit of the same text has no effect.
void Interface_ActionWriteTableau::storeText(QString &stored, const QString &text)
{
    if (editors::storeIfChanged(m_filling, stored, text))
        modified();
}

// The picker receives both the button and the stored list, so a true result means only the
// document mark is left to do.
void Interface_ActionWriteTableau::pickList(QPushButton *button, QStringList &stored)
{
    if (editors::pickColumns(this, m_action, button, stored))
        modified();
}

// Builds the link text with "update" or "install", depending on whether the components are already
// present. It is called again after an installation, since the answer may then differ.
void Interface_ActionWriteTableau::showDownloadLabel()
{
    m_ui->labelDownload->setText(
        QStringLiteral("<html><head/><body><p><b>Please, <a href=\"download\"><span style=\"text-decoration: "
                       "underline; color:#0000ff;\">click here</span></a> to download &amp; ") +
        (editors::extractComponentsInstalled() ? QStringLiteral("update") : QStringLiteral("install")) +
        QStringLiteral(" the Additional Components<br/> required for creating Tableau (Hyper or TDE) "
                       "files.<br/></b></p></body></html>"));
}

// Checks the button of the stored engine and rewords the two mode buttons to match. Engine 1 is
// Hyper; every other value is shown as TDE.
void Interface_ActionWriteTableau::showFormat()
{
    editors::FillingGuard guard(m_filling);
    const bool hyper = m_action->params.engine == 1;
    if (hyper) {
        m_ui->rbHyper->setChecked(true);
        m_ui->rbNewTDE->setText(tr("Create new HYPER file"));
        m_ui->rbUpdateTDE->setText(tr("Update HYPER file (Create if it does not exist)"));
    } else {
        m_ui->rbTDE->setChecked(true);
        m_ui->rbNewTDE->setText(tr("Create new TDE file"));
        m_ui->rbUpdateTDE->setText(tr("Update TDE file (Create if it does not exist)"));
    }
}

// Derives the warning from the stored engine and file name, so it must run after either has
// changed. With engine 1, "sales.TDE" gives the first message, since case is ignored; "sales.csv"
// or an empty name gives none, and the label is hidden.
void Interface_ActionWriteTableau::showState()
{
    const ActionWriteTableau::Params &p = m_action->params;
    m_ui->lblColumnSelectionMode->setVisible(p.mode == 1);
    const QString &name = p.common.fileName;
    QString problem;
    if (p.engine == 1 && name.endsWith(tdeSuffix, Qt::CaseInsensitive))
        problem = tr("The file name ends in \".tde\", but the output format is \"Hyper file\": the Hyper engine "
                     "writes .hyper files only, so a run fails. Name a .hyper file.");
    else if (p.engine == 0 && name.endsWith(hyperSuffix, Qt::CaseInsensitive))
        problem = tr("The file name ends in \".hyper\", but the output format is \"TDE file\", so a run fails. "
                     "Choose \"Hyper file\" or name a .tde file.");
    m_ui->lblFormatState->setText(problem);
    m_ui->lblFormatState->setVisible(!problem.isEmpty());
}

// Stores the new engine and carries the file name over to its suffix. For engine 1, "sales.tde" is
// cut to "sales" and becomes "sales.hyper", while "sales.csv" keeps its ending and becomes
// "sales.csv.hyper".
void Interface_ActionWriteTableau::switchEngine(int engine)
{
    // A radio button also emits clicked when it is already checked; returning here keeps such a
    // click from marking the document.
    if (m_action->params.engine == engine)
        return;
    const QString &oldSuffix = engine == 1 ? tdeSuffix : hyperSuffix;
    const QString &newSuffix = engine == 1 ? hyperSuffix : tdeSuffix;
    // Stored before the name changes, because setText below runs the file name slot, whose
    // showState compares the name with this engine.
    m_action->params.engine = engine;
    showFormat();
    // The format is a parameter of its own: it is saved even when the name
    // does not change.
    modified();
    QString name = m_ui->leFilename->text();
    // An empty name stays empty instead of turning into a bare suffix.
    if (name.isEmpty())
        return;
    if (name.endsWith(oldSuffix, Qt::CaseInsensitive))
        name.chop(oldSuffix.size());
    // A name that already ends in the new suffix is left alone, so "sales.hyper" does not become
    // "sales.hyper.hyper".
    if (!name.endsWith(newSuffix, Qt::CaseInsensitive)) {
        name += newSuffix;
        // The text slot stores the new name; nothing here writes it to the parameters directly.
        m_ui->leFilename->setText(name);
    }
    // Needed when the name was already right: no text signal is raised then, and an old warning
    // would stay visible.
    showState();
}

// Passes the current text of the six line edits through their own slots, so a commit follows the
// same comparison and storing path as typing. Buttons, flags and combo boxes are stored as they
// are used and need no commit.
void Interface_ActionWriteTableau::commitEdits()
{
    on_leFilename_textChanged(m_ui->leFilename->text());
    on_leEqualValue_textChanged(m_ui->leEqualValue->text());
    on_leDateFormat_textChanged(m_ui->leDateFormat->text());
    on_leDateTimeFormat_textChanged(m_ui->leDateTimeFormat->text());
    on_leRefTime_textChanged(m_ui->leRefTime->text());
    on_leRefDateTime_textChanged(m_ui->leRefDateTime->text());
}

void Interface_ActionWriteTableau::refreshDisplayOfProperties()
{
    editors::FillingGuard guard(m_filling);
    m_ui->leFilename->setText(m_action->params.common.fileName);
    // Under the guard the text slot returns early and does not refresh the warning, so it is done
    // here.
    showState();
}

void Interface_ActionWriteTableau::on_rbHyper_clicked()
{
    switchEngine(1);
}

void Interface_ActionWriteTableau::on_rbTDE_clicked()
{
    switchEngine(0);
}

void Interface_ActionWriteTableau::on_pbBrowse_clicked()
{
    const bool hyper = m_action->params.engine == 1;
    // The action may have no globals; the fallback folder is then an empty string.
    const QString fallback = m_action->globals() ? m_action->globals()->dataDirWrite() : QString();
    const QString chosen = hyper ? editors::browseSave(this, m_action, tr("Choose Hyper file for save..."),
                                                       tr("Tableau Hyper Data Files (*.hyper);; All files (*)"),
                                                       m_action->params.common.fileName, fallback)
                                 : editors::browseSave(this, m_action, tr("Choose TDE file for save..."),
                                                       tr("Tableau Data Extract Files (*.tde);; All files (*)"),
                                                       m_action->params.common.fileName, fallback);
    // An empty result leaves the name as it was. A chosen name is stored by the text slot, which
    // setText triggers.
    if (!chosen.isEmpty())
        m_ui->leFilename->setText(chosen);
}

void Interface_ActionWriteTableau::on_leFilename_textChanged(const QString &text)
{
    if (m_filling || text == m_action->params.common.fileName)
        return;
    // The typed name also updates the write folder that on_pbBrowse_clicked later offers as its
    // fallback. It is expanded first, while the parameter below keeps the text as typed.
    if (GlobalParameters *g = m_action->globals())
        g->setDataDirWrite(m_action->expandFile(text));
    m_action->params.common.fileName = text;
    showState();
    modified();
}

void Interface_ActionWriteTableau::on_rbNewTDE_clicked()
{
    m_action->params.mode = 0;
    // Undoes the lock set by update mode. The stored column choice was not touched by it and
    // applies again.
    m_ui->groupBoxColumnSelection->setEnabled(true);
    showState();
    modified();
}

void Interface_ActionWriteTableau::on_rbUpdateTDE_clicked()
{
    m_action->params.mode = 1;
    // Only the widgets are disabled; writeAllColumns and toWrite keep their values for a return to
    // create mode.
    m_ui->groupBoxColumnSelection->setEnabled(false);
    showState();
    modified();
}

void Interface_ActionWriteTableau::on_cbCheckNameCollision_clicked(bool checked)
{
    m_action->params.common.checkNameCollision = checked;
    modified();
}

void Interface_ActionWriteTableau::on_rbProcessAllColumns_clicked()
{
    m_action->params.common.writeAllColumns = true;
    modified();
}

void Interface_ActionWriteTableau::on_rbProcessSelectedColumns_clicked()
{
    m_action->params.common.writeAllColumns = false;
    modified();
}

void Interface_ActionWriteTableau::on_pbColumnSelectionList_clicked()
{
    pickList(m_ui->pbColumnSelectionList, m_action->params.common.toWrite);
}

void Interface_ActionWriteTableau::on_cbCreateDir_clicked(bool checked)
{
    m_action->params.common.createDir = checked;
    modified();
}

void Interface_ActionWriteTableau::on_rbWriteAllRows_clicked()
{
    m_action->params.common.writeAllRows = true;
    modified();
}

void Interface_ActionWriteTableau::on_rbWriteSelectedRows_clicked()
{
    m_action->params.common.writeAllRows = false;
    modified();
}

void Interface_ActionWriteTableau::on_pbTestVar_clicked()
{
    if (editors::pickColumn(this, m_action, m_ui->pbTestVar, m_action->params.common.testCol))
        modified();
}

void Interface_ActionWriteTableau::on_leEqualValue_textChanged(const QString &text)
{
    storeText(m_action->params.common.testValue, text);
}

void Interface_ActionWriteTableau::on_pbDateColumn_clicked()
{
    pickList(m_ui->pbDateColumn, m_action->params.common.dateCols);
}

void Interface_ActionWriteTableau::on_pbDateTimeColumn_clicked()
{
    pickList(m_ui->pbDateTimeColumn, m_action->params.common.dateTimeCols);
}

void Interface_ActionWriteTableau::on_pbDateETColumn_clicked()
{
    pickList(m_ui->pbDateETColumn, m_action->params.common.dateETCols);
}

void Interface_ActionWriteTableau::on_pbDateTimeETColumn_clicked()
{
    pickList(m_ui->pbDateTimeETColumn, m_action->params.common.dateTimeETCols);
}

void Interface_ActionWriteTableau::on_cbDateFormat_currentIndexChanged(int index)
{
    WriterOptions &c = m_action->params.common;
    // A false result means nothing was stored, so neither the document mark nor the format field
    // may change.
    if (!editors::storeIndex(m_filling, c.dft, index))
        return;
    modified();
    // Without the guard: a system format shown becomes the stored custom text.
    editors::setDateFormatField(m_ui->leDateFormat, c.dft, c.dateFormat);
}

void Interface_ActionWriteTableau::on_cbDateTimeFormat_currentIndexChanged(int index)
{
    WriterOptions &c = m_action->params.common;
    if (!editors::storeIndex(m_filling, c.dtft, index))
        return;
    modified();
    // As with the date format, the text put into the field reaches dateTimeFormat through its text
    // slot.
    editors::setDateFormatField(m_ui->leDateTimeFormat, c.dtft, c.dateTimeFormat);
}

void Interface_ActionWriteTableau::on_leDateFormat_textChanged(const QString &text)
{
    storeText(m_action->params.common.dateFormat, text);
}

void Interface_ActionWriteTableau::on_leDateTimeFormat_textChanged(const QString &text)
{
    storeText(m_action->params.common.dateTimeFormat, text);
}

void Interface_ActionWriteTableau::on_pbSpatialColumn_clicked()
{
    // The spatial list belongs to the Tableau parameters themselves, unlike the other column
    // lists, which sit in the common options.
    pickList(m_ui->pbSpatialColumn, m_action->params.spatialCols);
}

void Interface_ActionWriteTableau::on_cbETUnitDate_currentIndexChanged(int index)
{
    if (editors::storeIndex(m_filling, m_action->params.common.elapsedDateUnit, index))
        modified();
}

void Interface_ActionWriteTableau::on_cbETUnitDateTime_currentIndexChanged(int index)
{
    if (editors::storeIndex(m_filling, m_action->params.common.elapsedDateTimeUnit, index))
        modified();
}

void Interface_ActionWriteTableau::on_leRefTime_textChanged(const QString &text)
{
    storeText(m_action->params.common.refDate, text);
}

void Interface_ActionWriteTableau::on_leRefDateTime_textChanged(const QString &text)
{
    storeText(m_action->params.common.refDateTime, text);
}

void Interface_ActionWriteTableau::on_labelDownload_linkActivated(const QString &link)
{
    Q_UNUSED(link);
    // The label is rebuilt only after a successful installation, so that its wording can change
    // from "install" to "update".
    if (editors::installExtractComponents(this))
        showDownloadLabel();
}
