#include "interface_action_write_qvx.h"

#include "dialogs.h"
#include "editor_support.h"
#include "ui_interface_action_write_qvx.h"

#include "qvx/action_write_qvx.h"

#include "tessaril/global_parameters.h"
#include "tessaril/host_helpers.h"
#include "tessaril/main_ui.h"

#include <QRegularExpression>

interface_actionWriteQVX::interface_actionWriteQVX(QWidget *parent, ActionWriteQVX *action)
    : UpdateClassWidget(parent), m_action(action), m_ui(new Ui::interface_actionWriteCSVClass)
{
    editors::FillingGuard guard(m_filling);
    m_ui->setupUi(this);
    const ActionWriteQVX::Params &p = m_action->params;
    const WriterOptions &c = p.common;
    editors::showWriterOptions(m_ui, m_ui->leRefDate, c);
    m_ui->leTableName->setText(p.tableName);
    m_ui->sbBlockSize->setValue(p.blockSize);
    m_ui->cbUseBlock->setChecked(p.useBlock);
    m_ui->cbEmpty->setChecked(p.emptyFile);
    m_ui->cbEmptyTable->setChecked(p.emptyTable);
    editors::showColumns(m_ui->pbTimeColumn, p.timeCols);
    editors::showColumns(m_ui->pbTimeETColumn, p.timeETCols);
    editors::showColumns(m_ui->pbDualIntString, p.dualIntStringCols);
    editors::showColumns(m_ui->pbDualDoubleString, p.dualDoubleStringCols);
    m_ui->leTimeFormat->setText(p.timeFormat);
    m_ui->leQlikDateFormat->setText(p.qlikDateFormat);
    m_ui->leQlikTimeFormat->setText(p.qlikTimeFormat);
    if (p.split == 0)
        m_ui->rbOneFile->setChecked(true);
    else if (p.split == 1)
        m_ui->rbSplitOnVariable->setChecked(true);
    m_ui->widgetAN->setVisible(p.split == 1);
    m_ui->cbAdvancedNames->setChecked(p.advancedNaming);
    m_ui->pbSplitVariable->setText(p.splitVar);
    m_ui->wWeb->setVisible(MainUI::instance()->isWebOn());
}

interface_actionWriteQVX::~interface_actionWriteQVX()
{
    delete m_ui;
}

void interface_actionWriteQVX::modified()
{
    MainUI::instance()->documentWasModified();
}

void interface_actionWriteQVX::storeText(QString &stored, const QString &text)
{
    if (editors::storeIfChanged(m_filling, stored, text))
        modified();
}

void interface_actionWriteQVX::pickList(QPushButton *button, QStringList &stored)
{
    if (editors::pickColumns(this, m_action, button, stored))
        modified();
}

void interface_actionWriteQVX::commitEdits()
{
    const WriterOptions &c = m_action->params.common;
    if (m_ui->leFilename->text() != c.fileName)
        on_leFilename_textChanged(m_ui->leFilename->text());
    on_leEqualValue_textChanged(m_ui->leEqualValue->text());
    on_leTableName_textChanged(m_ui->leTableName->text());
    on_sbBlockSize_valueChanged(m_ui->sbBlockSize->value());
    // A read-only format field shows the system's format, not a text the
    // user typed: saving an untouched editor must not store it.
    if (!m_ui->leDateTimeFormat->isReadOnly())
        on_leDateTimeFormat_textChanged(m_ui->leDateTimeFormat->text());
    if (!m_ui->leDateFormat->isReadOnly())
        on_leDateFormat_textChanged(m_ui->leDateFormat->text());
    on_leRefDateTime_textChanged(m_ui->leRefDateTime->text());
    on_leRefDate_textChanged(m_ui->leRefDate->text());
    on_leTimeFormat_textChanged(m_ui->leTimeFormat->text());
    on_leQlikDateFormat_textChanged(m_ui->leQlikDateFormat->text());
    on_leQlikTimeFormat_textChanged(m_ui->leQlikTimeFormat->text());
}

void interface_actionWriteQVX::refreshDisplayOfProperties()
{
    editors::FillingGuard guard(m_filling);
    m_ui->leFilename->setText(m_action->params.common.fileName);
}

void interface_actionWriteQVX::on_pbBrowse_clicked()
{
    GlobalParameters *g = m_action->globals();
    const QString chosen =
        editors::browseSave(this, m_action, tr("Choose QVX file for save..."), tr("QVX Files (*.qvx);; All files (*)"),
                            m_action->params.common.fileName, g ? g->dataDirWrite() : QString());
    if (!chosen.isEmpty())
        m_ui->leFilename->setText(chosen);
}

void interface_actionWriteQVX::on_leFilename_textChanged(const QString &text)
{
    if (m_filling || text == m_action->params.common.fileName)
        return;
    if (GlobalParameters *g = m_action->globals())
        g->setDataDirWrite(text);
    m_action->params.common.fileName = text;
    modified();
}

void interface_actionWriteQVX::on_cbCheckNameCollision_clicked(bool checked)
{
    m_action->params.common.checkNameCollision = checked;
    modified();
}

void interface_actionWriteQVX::on_rbProcessAllColumns_clicked()
{
    m_action->params.common.writeAllColumns = true;
    modified();
}

void interface_actionWriteQVX::on_rbProcessSelectedColumns_clicked()
{
    m_action->params.common.writeAllColumns = false;
    modified();
}

void interface_actionWriteQVX::on_pbColumnSelectionList_clicked()
{
    pickList(m_ui->pbColumnSelectionList, m_action->params.common.toWrite);
}

void interface_actionWriteQVX::on_cbCreateDir_clicked(bool checked)
{
    m_action->params.common.createDir = checked;
    modified();
}

void interface_actionWriteQVX::on_rbWriteAllRows_clicked()
{
    m_action->params.common.writeAllRows = true;
    modified();
}

void interface_actionWriteQVX::on_rbWriteSelectedRows_clicked()
{
    m_action->params.common.writeAllRows = false;
    modified();
}

void interface_actionWriteQVX::on_pbTestVar_clicked()
{
    if (editors::pickColumn(this, m_action, m_ui->pbTestVar, m_action->params.common.testCol))
        modified();
}

void interface_actionWriteQVX::on_leEqualValue_textChanged(const QString &text)
{
    storeText(m_action->params.common.testValue, text);
}

void interface_actionWriteQVX::on_leTableName_textChanged(const QString &text)
{
    storeText(m_action->params.tableName, text);
}

void interface_actionWriteQVX::on_sbBlockSize_valueChanged(int value)
{
    if (editors::storeIfChanged(m_filling, m_action->params.blockSize, value))
        modified();
}

void interface_actionWriteQVX::on_cbUseBlock_clicked(bool checked)
{
    m_action->params.useBlock = checked;
    modified();
}

void interface_actionWriteQVX::on_cbEmpty_clicked(bool checked)
{
    m_action->params.emptyFile = checked;
    modified();
}

void interface_actionWriteQVX::on_cbEmptyTable_clicked(bool checked)
{
    m_action->params.emptyTable = checked;
    modified();
}

void interface_actionWriteQVX::on_pbDateTimeColumn_clicked()
{
    pickList(m_ui->pbDateTimeColumn, m_action->params.common.dateTimeCols);
}

void interface_actionWriteQVX::on_cbDateTimeFormat_currentIndexChanged(int index)
{
    WriterOptions &c = m_action->params.common;
    if (!editors::storeIndex(m_filling, c.dtft, index))
        return;
    // Not under the guard: the format shown becomes the stored text.
    editors::setDateFormatField(m_ui->leDateTimeFormat, c.dtft, c.dateTimeFormat);
    modified();
}

void interface_actionWriteQVX::on_leDateTimeFormat_textChanged(const QString &text)
{
    storeText(m_action->params.common.dateTimeFormat, text);
}

void interface_actionWriteQVX::on_pbDateColumn_clicked()
{
    pickList(m_ui->pbDateColumn, m_action->params.common.dateCols);
}

void interface_actionWriteQVX::on_cbDateFormat_currentIndexChanged(int index)
{
    WriterOptions &c = m_action->params.common;
    if (!editors::storeIndex(m_filling, c.dft, index))
        return;
    editors::setDateFormatField(m_ui->leDateFormat, c.dft, c.dateFormat);
    modified();
}

void interface_actionWriteQVX::on_leDateFormat_textChanged(const QString &text)
{
    storeText(m_action->params.common.dateFormat, text);
}

void interface_actionWriteQVX::on_pbDateETColumn_clicked()
{
    pickList(m_ui->pbDateETColumn, m_action->params.common.dateETCols);
}

void interface_actionWriteQVX::on_cbETUnitDate_currentIndexChanged(int index)
{
    if (editors::storeIndex(m_filling, m_action->params.common.elapsedDateUnit, index))
        modified();
}

void interface_actionWriteQVX::on_leRefDate_textChanged(const QString &text)
{
    storeText(m_action->params.common.refDate, text);
}

void interface_actionWriteQVX::on_pbDateTimeETColumn_clicked()
{
    pickList(m_ui->pbDateTimeETColumn, m_action->params.common.dateTimeETCols);
}

void interface_actionWriteQVX::on_cbETUnitDateTime_currentIndexChanged(int index)
{
    if (editors::storeIndex(m_filling, m_action->params.common.elapsedDateTimeUnit, index))
        modified();
}

void interface_actionWriteQVX::on_leRefDateTime_textChanged(const QString &text)
{
    storeText(m_action->params.common.refDateTime, text);
}

void interface_actionWriteQVX::on_pbTimeColumn_clicked()
{
    pickList(m_ui->pbTimeColumn, m_action->params.timeCols);
}

void interface_actionWriteQVX::on_leTimeFormat_textChanged(const QString &text)
{
    storeText(m_action->params.timeFormat, text);
}

void interface_actionWriteQVX::on_pbTimeETColumn_clicked()
{
    pickList(m_ui->pbTimeETColumn, m_action->params.timeETCols);
}

void interface_actionWriteQVX::on_pbDualIntString_clicked()
{
    pickList(m_ui->pbDualIntString, m_action->params.dualIntStringCols);
}

void interface_actionWriteQVX::on_pbDualDoubleString_clicked()
{
    pickList(m_ui->pbDualDoubleString, m_action->params.dualDoubleStringCols);
}

void interface_actionWriteQVX::on_pbSplitVariable_clicked()
{
    QString name = m_action->params.splitVar;
    if (editors::pickColumn(this, m_action, m_ui->pbSplitVariable, name) && name != m_action->params.splitVar) {
        m_action->params.splitVar = name;
        modified();
    }
}

QString interface_actionWriteQVX::advancedFileName(const QString &fileName, const QStringList &knownVariables)
{
    if (fileName.startsWith(QLatin1Char('>')))
        return fileName;
    qsizetype at = fileName.lastIndexOf(QLatin1Char('.'));
    const qsizetype slash = std::max(fileName.lastIndexOf(QLatin1Char('/')), fileName.lastIndexOf(QLatin1Char('\\')));
    if (at < 0 || slash > at)
        at = fileName.size();

    // A text as terms of an expression: literals in quotes, and the graph's
    // variables by name, so that %OUT% still names the folder of OUT.
    static const QRegularExpression variable(QStringLiteral("%([A-Za-z_][A-Za-z0-9_]*)%"));
    auto terms = [&](const QString &text) {
        QStringList out;
        QString literal;
        qsizetype from = 0;
        auto flush = [&] {
            if (!literal.isEmpty())
                out << QLatin1Char('"') + QString(literal).replace(QLatin1Char('"'), QStringLiteral("\"\"")) +
                           QLatin1Char('"');
            literal.clear();
        };
        for (const QRegularExpressionMatch &m : variable.globalMatch(text)) {
            literal += text.mid(from, m.capturedStart() - from);
            if (knownVariables.contains(m.captured(1))) {
                flush();
                out << m.captured(1);
            } else {
                literal += m.captured(0);
            }
            from = m.capturedEnd();
        }
        literal += text.mid(from);
        flush();
        return out.isEmpty() ? QStringLiteral("\"\"") : out.join(QLatin1Char('+'));
    };
    return QStringLiteral("> ") + terms(fileName.left(at)) + QStringLiteral("+SplitVal+") + terms(fileName.mid(at));
}

void interface_actionWriteQVX::on_cbAdvancedNames_clicked(bool checked)
{
    ActionWriteQVX::Params &p = m_action->params;
    if (!p.advancedNaming && !p.common.fileName.startsWith(QLatin1Char('>'))) {
        GlobalParameters *g = m_action->globals();
        const QStringList known = g ? g->variables().keys() : QStringList();
        m_ui->leFilename->setText(advancedFileName(p.common.fileName, known));
    }
    p.advancedNaming = checked;
    modified();
}

void interface_actionWriteQVX::setSplit(int split)
{
    if (m_action->params.split == split)
        return;
    m_action->params.split = split;
    m_ui->widgetAN->setVisible(split == 1);
    modified();
}

void interface_actionWriteQVX::on_rbOneFile_clicked()
{
    setSplit(0);
}

void interface_actionWriteQVX::on_rbSplitOnVariable_clicked()
{
    setSplit(1);
}

void interface_actionWriteQVX::on_pbDownload_clicked()
{
    copyForWeb(m_action->expandFile(m_action->params.common.fileName));
}

void interface_actionWriteQVX::on_leQlikDateFormat_textChanged(const QString &text)
{
    storeText(m_action->params.qlikDateFormat, text);
}

void interface_actionWriteQVX::on_leQlikTimeFormat_textChanged(const QString &text)
{
    storeText(m_action->params.qlikTimeFormat, text);
}
