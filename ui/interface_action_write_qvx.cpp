/*
 * Binds the QVX writer's form to its action's parameters. A QlikWriterEditing handles the shared
 * options, while the slots here store the block size and three flags, and mark the document as
 * modified. The constructor fills the form under m_filling, which the block size slot checks
 * before storing.
 */
#include "interface_action_write_qvx.h"

#include "editor_support.h"
#include "qlik_writer_editing.h"
#include "ui_interface_action_write_qvx.h"

#include "qvx/action_write_qvx.h"

#include "tessaril/main_ui.h"

interface_actionWriteQVX::interface_actionWriteQVX(QWidget *parent, ActionWriteQVX *action)
    : UpdateClassWidget(parent), m_action(action), m_ui(new Ui::interface_actionWriteCSVClass)
{
    editors::FillingGuard guard(m_filling);
    m_ui->setupUi(this);
    ActionWriteQVX::Params &p = m_action->params;
    editors::showWriterOptions(m_ui, m_ui->leRefDate, p.common);
    m_editing = std::make_unique<editors::QlikWriterEditing>(
        this, m_action, p, editors::qlikWriterWidgets(m_ui), m_filling, tr("Choose QVX file for save..."),
        tr("QVX Files (*.qvx);; All files (*)"));
    // These four values are unknown to QlikWriterEditing, so they are shown here, still under the
    // guard.
    m_ui->sbBlockSize->setValue(p.blockSize);
    m_ui->cbUseBlock->setChecked(p.useBlock);
    m_ui->cbEmpty->setChecked(p.emptyFile);
    m_ui->cbEmptyTable->setChecked(p.emptyTable);
}

interface_actionWriteQVX::~interface_actionWriteQVX()
{
    delete m_ui;
}

void interface_actionWriteQVX::modified()
{
    MainUI::instance()->documentWasModified();
}

void interface_actionWriteQVX::commitEdits()
{
    m_editing->commitEdits();
    // The block size goes through its own slot because the shared commit does not cover it; an
    // unchanged value leaves the document unmarked.
    on_sbBlockSize_valueChanged(m_ui->sbBlockSize->value());
}

void interface_actionWriteQVX::refreshDisplayOfProperties()
{
    m_editing->showFileName();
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
