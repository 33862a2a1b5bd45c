/*
 * Edits the parameters of an ActionWriteHyper, part of which sit in the WriterOptions block that
 * showWriterOptions() displays. Slots are thin: text goes through storeText(), column lists
 * through pickList(), and indexes through storeIndex(), each of which stores only real changes
 * before the host is told. The date-format combos are the delicate part, as one line edit shows
 * either the user's custom text or a system format. m_filling and the field's read-only state
 * together keep a system format from being stored as custom text.
 */
#include "interface_action_write_hyper.h"

#include "editor_support.h"
#include "ui_interface_action_write_hyper.h"

#include "hyper/action_write_hyper.h"

#include "tessaril/global_parameters.h"
#include "tessaril/host_helpers.h"
#include "tessaril/main_ui.h"

Interface_ActionWriteHyper::Interface_ActionWriteHyper(QWidget *parent, ActionWriteHyper *action)
    : UpdateClassWidget(parent), m_action(action), m_ui(new Ui::Interface_ActionWriteHyper)
{
    // Held for the whole constructor. showWriterOptions() may put a system format in the format
    // fields, and their slots, already connected by setupUi(), would store it over the custom
    // text.
    editors::FillingGuard guard(m_filling);
    m_ui->setupUi(this);
    const ActionWriteHyper::Params &p = m_action->params;
    const WriterOptions &c = p.common;
    m_ui->labelDownload->setText(editors::downloadLabelText(editors::hyperComponentsInstalled(), tr("Write Hyper")));
    editors::showWriterOptions(m_ui, m_ui->leRefTime, c);
    m_ui->cbEmptyTable->setChecked(p.emptyTable);
    m_ui->leTableName->setText(p.tableName);
    m_ui->leSchema->setText(p.schema);
    // 0 creates and 1 updates, as the two radio slots store it. Another value selects neither
    // button here and leaves the form's own state.
    if (p.mode == 0)
        m_ui->rbNewHyper->setChecked(true);
    else if (p.mode == 1)
        m_ui->rbUpdateHyper->setChecked(true);
    m_ui->sbRowBuffer->setValue(p.rowBuffSz);
    editors::showColumns(m_ui->pbSpatialColumn, p.spatialCols);
    m_ui->wWeb->setVisible(MainUI::instance()->isWebOn());
}

Interface_ActionWriteHyper::~Interface_ActionWriteHyper()
{
    delete m_ui;
}

void Interface_ActionWriteHyper::modified()
{
    MainUI::instance()->documentWasModified();
}

// stored is a reference into the action's parameters, so this one function serves all the plain
// text fields. Text set while m_filling is on, or equal to the stored text, is dropped.
void Interface_ActionWriteHyper::storeText(QString &stored, const QString &text)
{
    if (editors::storeIfChanged(m_filling, stored, text))
        modified();
}

// pickColumns() has already stored the choice and relabelled the button when it returns true;
// cancelling returns false and leaves the document unmarked.
void Interface_ActionWriteHyper::pickList(QPushButton *button, QStringList &stored)
{
    if (editors::pickColumns(this, m_action, button, stored))
        modified();
}

// Passes the present text of each line edit to its slot. Fields whose text is already stored cause
// no notification, so this can be called repeatedly. Combos, buttons and the row buffer store
// through their own signals and are not repeated here.
void Interface_ActionWriteHyper::commitEdits()
{
    on_leFilename_textChanged(m_ui->leFilename->text());
    on_leTableName_textChanged(m_ui->leTableName->text());
    on_leSchema_textChanged(m_ui->leSchema->text());
    // A read-only format field shows a system format, never the user's text.
    if (!m_ui->leDateFormat->isReadOnly())
        on_leDateFormat_textChanged(m_ui->leDateFormat->text());
    // The same rule as for the date field: with format code 2, say, this field holds a system
    // format, and storing it would lose the text kept for code 0.
    if (!m_ui->leDateTimeFormat->isReadOnly())
        on_leDateTimeFormat_textChanged(m_ui->leDateTimeFormat->text());
    on_leRefTime_textChanged(m_ui->leRefTime->text());
    on_leRefDateTime_textChanged(m_ui->leRefDateTime->text());
    on_leEqualValue_textChanged(m_ui->leEqualValue->text());
}

void Interface_ActionWriteHyper::on_pbBrowse_clicked()
{
    const QString chosen =
        editors::browseSave(this, m_action, tr("Choose Hyper file for save..."),
                            tr("Hyper Files (*.hyper);; All files (*)"), m_action->params.common.fileName, QString());
    // An empty text means the dialog was cancelled; the stored name and the write folder then stay
    // as they were.
    if (chosen.isEmpty())
        return;
    // browseSave() returns the shortened name, so it is expanded again before it goes to the
    // globals.
    if (GlobalParameters *g = m_action->globals())
        g->setDataDirWrite(m_action->expandFile(chosen));
    // Raises textChanged, and that slot stores the name and marks the document.
    m_ui->leFilename->setText(chosen);
}

void Interface_ActionWriteHyper::on_leFilename_textChanged(const QString &text)
{
    storeText(m_action->params.common.fileName, text);
}

void Interface_ActionWriteHyper::on_leTableName_textChanged(const QString &text)
{
    storeText(m_action->params.tableName, text);
}

void Interface_ActionWriteHyper::on_leSchema_textChanged(const QString &text)
{
    storeText(m_action->params.schema, text);
}

void Interface_ActionWriteHyper::on_rbNewHyper_clicked()
{
    // clicked() is raised by the user and not by the constructor's setChecked(), so the radio and
    // check box slots need no filling check.
    m_action->params.mode = 0;
    modified();
}

void Interface_ActionWriteHyper::on_rbUpdateHyper_clicked()
{
    m_action->params.mode = 1;
    modified();
}

void Interface_ActionWriteHyper::on_pbDateColumn_clicked()
{
    pickList(m_ui->pbDateColumn, m_action->params.common.dateCols);
}

void Interface_ActionWriteHyper::on_pbDateTimeColumn_clicked()
{
    pickList(m_ui->pbDateTimeColumn, m_action->params.common.dateTimeCols);
}

void Interface_ActionWriteHyper::on_pbDateETColumn_clicked()
{
    pickList(m_ui->pbDateETColumn, m_action->params.common.dateETCols);
}

void Interface_ActionWriteHyper::on_pbDateTimeETColumn_clicked()
{
    pickList(m_ui->pbDateTimeETColumn, m_action->params.common.dateTimeETCols);
}

// Going from code 0 to 2 stores 2, then shows the system format read-only while dateFormat keeps
// the custom text. Going back to 0 shows that text again, editable.
void Interface_ActionWriteHyper::on_cbDateFormat_currentIndexChanged(int index)
{
    WriterOptions &c = m_action->params.common;
    // Must run before the guard below is taken: with m_filling already set, storeIndex() would
    // refuse every choice.
    if (!editors::storeIndex(m_filling, c.dft, index))
        return;
    // Under the guard: the custom text stays what the user typed.
    editors::FillingGuard guard(m_filling);
    editors::setDateFormatField(m_ui->leDateFormat, c.dft, c.dateFormat);
    modified();
}

void Interface_ActionWriteHyper::on_cbDateTimeFormat_currentIndexChanged(int index)
{
    WriterOptions &c = m_action->params.common;
    if (!editors::storeIndex(m_filling, c.dtft, index))
        return;
    // Same order and reason as for the date format: changing the field raises textChanged, which
    // must not reach dateTimeFormat.
    editors::FillingGuard guard(m_filling);
    editors::setDateFormatField(m_ui->leDateTimeFormat, c.dtft, c.dateTimeFormat);
    modified();
}

void Interface_ActionWriteHyper::on_leDateFormat_textChanged(const QString &text)
{
    // Reached with a storable text only when the user types, as both places that fill the field
    // hold the guard.
    storeText(m_action->params.common.dateFormat, text);
}

void Interface_ActionWriteHyper::on_leDateTimeFormat_textChanged(const QString &text)
{
    storeText(m_action->params.common.dateTimeFormat, text);
}

void Interface_ActionWriteHyper::on_pbSpatialColumn_clicked()
{
    pickList(m_ui->pbSpatialColumn, m_action->params.spatialCols);
}

void Interface_ActionWriteHyper::on_cbETUnitDate_currentIndexChanged(int index)
{
    // The index itself is the stored unit, so the order of the combo's entries must not change
    // without the writer.
    if (editors::storeIndex(m_filling, m_action->params.common.elapsedDateUnit, index))
        modified();
}

void Interface_ActionWriteHyper::on_cbETUnitDateTime_currentIndexChanged(int index)
{
    if (editors::storeIndex(m_filling, m_action->params.common.elapsedDateTimeUnit, index))
        propertiesChanged();
}

void Interface_ActionWriteHyper::on_leRefTime_textChanged(const QString &text)
{
    storeText(m_action->params.common.refDate, text);
}

void Interface_ActionWriteHyper::on_leRefDateTime_textChanged(const QString &text)
{
    if (editors::storeIfChanged(m_filling, m_action->params.common.refDateTime, text))
        propertiesChanged();
}

void Interface_ActionWriteHyper::on_labelDownload_linkActivated(const QString &link)
{
    Q_UNUSED(link);
    editors::installHyperComponents(this);
    // After a success the link offers an update; a failure leaves what was there.
    m_ui->labelDownload->setText(editors::downloadLabelText(editors::hyperComponentsInstalled(), tr("Write Hyper")));
}

void Interface_ActionWriteHyper::on_sbRowBuffer_valueChanged(int value)
{
    // The box's minimum and maximum come from the form; no range is checked here.
    if (editors::storeIfChanged(m_filling, m_action->params.rowBuffSz, value))
        modified();
}

void Interface_ActionWriteHyper::on_cbCheckNameCollision_clicked(bool checked)
{
    m_action->params.common.checkNameCollision = checked;
    modified();
}

void Interface_ActionWriteHyper::on_cbCreateDir_clicked(bool checked)
{
    m_action->params.common.createDir = checked;
    modified();
}

void Interface_ActionWriteHyper::on_cbEmptyTable_clicked(bool checked)
{
    m_action->params.emptyTable = checked;
    modified();
}

void Interface_ActionWriteHyper::on_rbProcessAllColumns_clicked()
{
    // Only the flag changes. The list in toWrite is kept, so switching back to selected columns
    // finds the earlier choice.
    m_action->params.common.writeAllColumns = true;
    modified();
}

void Interface_ActionWriteHyper::on_rbProcessSelectedColumns_clicked()
{
    m_action->params.common.writeAllColumns = false;
    modified();
}

void Interface_ActionWriteHyper::on_pbColumnSelectionList_clicked()
{
    // Choosing columns does not switch the radio button: the list is stored even while all columns
    // are written.
    pickList(m_ui->pbColumnSelectionList, m_action->params.common.toWrite);
}

void Interface_ActionWriteHyper::on_rbWriteAllRows_clicked()
{
    // As with the columns, testCol and testValue survive the switch to all rows.
    m_action->params.common.writeAllRows = true;
    modified();
}

void Interface_ActionWriteHyper::on_rbWriteSelectedRows_clicked()
{
    m_action->params.common.writeAllRows = false;
    modified();
}

void Interface_ActionWriteHyper::on_pbTestVar_clicked()
{
    // Takes a single column, unlike the list buttons, and pickColumn() shows its name on the
    // button.
    if (editors::pickColumn(this, m_action, m_ui->pbTestVar, m_action->params.common.testCol))
        modified();
}

void Interface_ActionWriteHyper::on_leEqualValue_textChanged(const QString &text)
{
    storeText(m_action->params.common.testValue, text);
}

void Interface_ActionWriteHyper::on_pbDownload_clicked()
{
    // Works on the stored name, which may be relative to the graph's folder and is therefore
    // expanded first.
    copyForWeb(m_action->expandFile(m_action->params.common.fileName));
}
