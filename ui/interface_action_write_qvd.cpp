/*
 * Binds the QVD writer's form to its action's parameters. The constructor fills the shared writer
 * widgets and then hands the form to a QlikWriterEditing, which stores later edits, and the two
 * overrides only forward to it.
 */
#include "interface_action_write_qvd.h"

#include "editor_support.h"
#include "qlik_writer_editing.h"
#include "ui_interface_action_write_qvd.h"

#include "qvd/action_write_qvd.h"

Interface_ActionWriteQVD::Interface_ActionWriteQVD(QWidget *parent, ActionWriteQVD *action)
    : UpdateClassWidget(parent), m_action(action), m_ui(new Ui::Interface_ActionWriteQVDClass)
{
    // Held for the whole constructor, so that text signals raised while the form fills are not
    // taken for edits.
    editors::FillingGuard guard(m_filling);
    m_ui->setupUi(this);
    editors::showWriterOptions(m_ui, m_ui->leRefDate, m_action->params.common);
    m_editing = std::make_unique<editors::QlikWriterEditing>(
        this, m_action, m_action->params, editors::qlikWriterWidgets(m_ui), m_filling, tr("Choose QVD file for save..."),
        tr("QVD Files (*.qvd);; All files (*)"));
}

Interface_ActionWriteQVD::~Interface_ActionWriteQVD()
{
    delete m_ui;
}

void Interface_ActionWriteQVD::commitEdits()
{
    m_editing->commitEdits();
}

void Interface_ActionWriteQVD::refreshDisplayOfProperties()
{
    m_editing->showFileName();
}
