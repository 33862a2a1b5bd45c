#include "interface_action_write_qvd.h"

#include "dialogs.h"
#include "editor_support.h"
#include "interface_action_write_qvx.h"
#include "ui_interface_action_write_qvd.h"

#include "qvd/action_write_qvd.h"

#include "tessaril/global_parameters.h"
#include "tessaril/host_helpers.h"
#include "tessaril/main_ui.h"


Interface_ActionWriteQVD::Interface_ActionWriteQVD(QWidget *parent, ActionWriteQVD *action)
    : UpdateClassWidget(parent), m_action(action), m_ui(new Ui::Interface_ActionWriteQVDClass)
{
    editors::FillingGuard guard(m_filling);
    m_ui->setupUi(this);
    const ActionWriteQVD::Params &p = m_action->params;
    const WriterOptions &c = p.common;
    editors::showWriterOptions(m_ui, m_ui->leRefDate, c);
    m_ui->leTableName->setText(p.tableName);
    editors::showColumns(m_ui->pbTimeColumn, p.timeCols);
    editors::showColumns(m_ui->pbTimeETColumn, p.timeETCols);
    editors::showColumns(m_ui->pbDualIntString, p.dualIntStringCols);
    editors::showColumns(m_ui->pbDualDoubleString, p.dualDoubleStringCols);
    m_ui->leTimeFormat->setText(p.timeFormat);
    m_ui->leQlikDateFormat->setText(p.qlikDateFormat);
    m_ui->leQlikTimeFormat->setText(p.qlikTimeFormat);
    (p.split == 1 ? m_ui->rbSplitOnVariable : m_ui->rbOneFile)->setChecked(true);
    m_ui->widgetAN->setVisible(p.split == 1);
    m_ui->cbAdvancedNames->setChecked(p.advancedNaming);
    m_ui->pbSplitVariable->setText(p.splitVar);
    m_ui->wWeb->setVisible(MainUI::instance()->isWebOn());
}

Interface_ActionWriteQVD::~Interface_ActionWriteQVD()
{
    delete m_ui;
}

void Interface_ActionWriteQVD::modified()
{
    MainUI::instance()->documentWasModified();
}

void Interface_ActionWriteQVD::storeText(QString &stored, const QString &text)
{
    if (editors::storeIfChanged(m_filling, stored, text))
        modified();
}

void Interface_ActionWriteQVD::pickList(QPushButton *button, QStringList &stored)
{
    if (editors::pickColumns(this, m_action, button, stored))
        modified();
}

void Interface_ActionWriteQVD::commitEdits()
{
    const WriterOptions &c = m_action->params.common;
    if (m_ui->leFilename->text() != c.fileName)
        on_leFilename_textChanged(m_ui->leFilename->text());
    on_leEqualValue_textChanged(m_ui->leEqualValue->text());
    on_leTableName_textChanged(m_ui->leTableName->text());
    // A read-only format field shows the system's format, not a text the
    // user typed: saving an untouched editor must not store it.
    if (!m_ui->leDateTimeFormat->isReadOnly())
        on_leDateTimeFormat_textChanged(m_ui->leDateTimeFormat->text());
    on_leRefDateTime_textChanged(m_ui->leRefDateTime->text());
    on_leTimeFormat_textChanged(m_ui->leTimeFormat->text());
}

void Interface_ActionWriteQVD::refreshDisplayOfProperties()
{
    editors::FillingGuard guard(m_filling);
    m_ui->leFilename->setText(m_action->params.common.fileName);
}

void Interface_ActionWriteQVD::on_pbBrowse_clicked()
{
    GlobalParameters *g = m_action->globals();
    const QString chosen =
        editors::browseSave(this, m_action, tr("Choose QVD file for save..."), tr("QVD Files (*.qvd);; All files (*)"),
                            m_action->params.common.fileName, g ? g->dataDirWrite() : QString());
    if (!chosen.isEmpty())
        m_ui->leFilename->setText(chosen);
}

void Interface_ActionWriteQVD::on_leFilename_textChanged(const QString &text)
{
    if (m_filling || text == m_action->params.common.fileName)
        return;
    if (GlobalParameters *g = m_action->globals())
        g->setDataDirWrite(text);
    m_action->params.common.fileName = text;
    modified();
}

void Interface_ActionWriteQVD::on_cbCheckNameCollision_clicked(bool checked)
{
    m_action->params.common.checkNameCollision = checked;
    modified();
}

void Interface_ActionWriteQVD::on_rbProcessAllColumns_clicked()
{
    m_action->params.common.writeAllColumns = true;
    modified();
}

void Interface_ActionWriteQVD::on_rbProcessSelectedColumns_clicked()
{
    m_action->params.common.writeAllColumns = false;
    modified();
}

void Interface_ActionWriteQVD::on_pbColumnSelectionList_clicked()
{
    pickList(m_ui->pbColumnSelectionList, m_action->params.common.toWrite);
}

void Interface_ActionWriteQVD::on_cbCreateDir_clicked(bool checked)
{
    m_action->params.common.createDir = checked;
    modified();
}

void Interface_ActionWriteQVD::on_rbWriteAllRows_clicked()
{
    m_action->params.common.writeAllRows = true;
    modified();
}

void Interface_ActionWriteQVD::on_rbWriteSelectedRows_clicked()
{
    m_action->params.common.writeAllRows = false;
    modified();
}

void Interface_ActionWriteQVD::on_pbTestVar_clicked()
{
    if (editors::pickColumn(this, m_action, m_ui->pbTestVar, m_action->params.common.testCol))
        modified();
}

void Interface_ActionWriteQVD::on_leEqualValue_textChanged(const QString &text)
{
    storeText(m_action->params.common.testValue, text);
}

void Interface_ActionWriteQVD::on_leTableName_textChanged(const QString &text)
{
    storeText(m_action->params.tableName, text);
}

void Interface_ActionWriteQVD::on_pbDateTimeColumn_clicked()
{
    pickList(m_ui->pbDateTimeColumn, m_action->params.common.dateTimeCols);
}

void Interface_ActionWriteQVD::on_cbDateTimeFormat_currentIndexChanged(int index)
{
    WriterOptions &c = m_action->params.common;
    if (!editors::storeIndex(m_filling, c.dtft, index))
        return;
    // Not under the guard: the format shown becomes the stored text.
    editors::setDateFormatField(m_ui->leDateTimeFormat, c.dtft, c.dateTimeFormat);
    modified();
}

void Interface_ActionWriteQVD::on_leDateTimeFormat_textChanged(const QString &text)
{
    storeText(m_action->params.common.dateTimeFormat, text);
}

void Interface_ActionWriteQVD::on_pbDateColumn_clicked()
{
    pickList(m_ui->pbDateColumn, m_action->params.common.dateCols);
}

void Interface_ActionWriteQVD::on_cbDateFormat_currentIndexChanged(int index)
{
    WriterOptions &c = m_action->params.common;
    if (!editors::storeIndex(m_filling, c.dft, index))
        return;
    editors::setDateFormatField(m_ui->leDateFormat, c.dft, c.dateFormat);
    modified();
}

void Interface_ActionWriteQVD::on_leDateFormat_textChanged(const QString &text)
{
    storeText(m_action->params.common.dateFormat, text);
}

void Interface_ActionWriteQVD::on_pbDateETColumn_clicked()
{
    pickList(m_ui->pbDateETColumn, m_action->params.common.dateETCols);
}

void Interface_ActionWriteQVD::on_cbETUnitDate_currentIndexChanged(int index)
{
    if (editors::storeIndex(m_filling, m_action->params.common.elapsedDateUnit, index))
        modified();
}

void Interface_ActionWriteQVD::on_leRefDate_textChanged(const QString &text)
{
    storeText(m_action->params.common.refDate, text);
}

void Interface_ActionWriteQVD::on_pbDateTimeETColumn_clicked()
{
    pickList(m_ui->pbDateTimeETColumn, m_action->params.common.dateTimeETCols);
}

void Interface_ActionWriteQVD::on_cbETUnitDateTime_currentIndexChanged(int index)
{
    if (editors::storeIndex(m_filling, m_action->params.common.elapsedDateTimeUnit, index))
        modified();
}

void Interface_ActionWriteQVD::on_leRefDateTime_textChanged(const QString &text)
{
    storeText(m_action->params.common.refDateTime, text);
}

void Interface_ActionWriteQVD::on_pbTimeColumn_clicked()
{
    pickList(m_ui->pbTimeColumn, m_action->params.timeCols);
}

void Interface_ActionWriteQVD::on_leTimeFormat_textChanged(const QString &text)
{
    storeText(m_action->params.timeFormat, text);
}

void Interface_ActionWriteQVD::on_pbTimeETColumn_clicked()
{
    pickList(m_ui->pbTimeETColumn, m_action->params.timeETCols);
}

void Interface_ActionWriteQVD::on_pbDualIntString_clicked()
{
    pickList(m_ui->pbDualIntString, m_action->params.dualIntStringCols);
}

void Interface_ActionWriteQVD::on_pbDualDoubleString_clicked()
{
    pickList(m_ui->pbDualDoubleString, m_action->params.dualDoubleStringCols);
}

void Interface_ActionWriteQVD::on_pbSplitVariable_clicked()
{
    QString name = m_action->params.splitVar;
    if (editors::pickColumn(this, m_action, m_ui->pbSplitVariable, name) && name != m_action->params.splitVar) {
        m_action->params.splitVar = name;
        modified();
    }
}

void Interface_ActionWriteQVD::on_cbAdvancedNames_clicked(bool checked)
{
    // The file name becomes the expression that writeQVX's editor makes.
    ActionWriteQVD::Params &p = m_action->params;
    if (!p.advancedNaming && !p.common.fileName.startsWith(QLatin1Char('>'))) {
        GlobalParameters *g = m_action->globals();
        const QStringList known = g ? g->variables().keys() : QStringList();
        m_ui->leFilename->setText(interface_actionWriteQVX::advancedFileName(p.common.fileName, known));
    }
    p.advancedNaming = checked;
    modified();
}

void Interface_ActionWriteQVD::setSplit(int split)
{
    if (m_action->params.split == split)
        return;
    m_action->params.split = split;
    m_ui->widgetAN->setVisible(split == 1);
    modified();
}

void Interface_ActionWriteQVD::on_rbOneFile_clicked()
{
    setSplit(0);
}

void Interface_ActionWriteQVD::on_rbSplitOnVariable_clicked()
{
    setSplit(1);
}

void Interface_ActionWriteQVD::on_pbDownload_clicked()
{
    copyForWeb(m_action->expandFile(m_action->params.common.fileName));
}

void Interface_ActionWriteQVD::on_leQlikDateFormat_textChanged(const QString &text)
{
    storeText(m_action->params.qlikDateFormat, text);
}

void Interface_ActionWriteQVD::on_leQlikTimeFormat_textChanged(const QString &text)
{
    storeText(m_action->params.qlikTimeFormat, text);
}
