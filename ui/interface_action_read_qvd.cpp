/*
 * Edits the parameters of an ActionReadQVD, copying them into the form on construction and writing
 * each edit back when it differs or is clicked. The file name and limit are stored when their
 * editing ends, the column list at each change of its text, the remaining widgets at once.
 * commitEdits() therefore has to deal only with the first two. A new file name also goes to the
 * host's globals, which supply the fallback folder for browsing.
 */
#include "interface_action_read_qvd.h"

#include "dialogs.h"
#include "editor_support.h"
#include "ui_interface_action_read_qvd.h"

#include "qvd/action_read_qvd.h"

#include "tessaril/global_parameters.h"
#include "tessaril/main_ui.h"

Interface_ActionReadQVD::Interface_ActionReadQVD(QWidget *parent, ActionReadQVD *action)
    : UpdateClassWidget(parent), m_action(action), m_ui(new Ui::Interface_ActionReadQVD)
{
    // p below refers to the live parameters. Without the guard, filling the duals combo would
    // select entry 0, its slot would store 0, and setCurrentIndex(p.duals) would then read that 0
    // back.
    editors::FillingGuard guard(m_filling);
    m_ui->setupUi(this);
    const ActionReadQVD::Params &p = m_action->params;
    m_ui->leFilename->setText(p.fileName);
    m_ui->cbKeepDuals->setChecked(p.keepDuals);
    editors::fillDualsCombo(m_ui->cmbDuals);
    m_ui->cmbDuals->setCurrentIndex(p.duals);
    m_ui->cbIsoDates->setChecked(p.isoDates);
    // Capped as a 64-bit value before the cast, so 5000000000 shows as the box's maximum and does
    // not overflow int.
    m_ui->sbLimit->setValue(int(std::min<qint64>(p.limit, m_ui->sbLimit->maximum())));
    m_ui->teColumns->setPlainText(p.toRead.join(QLatin1Char('\n')));
}

Interface_ActionReadQVD::~Interface_ActionReadQVD()
{
    delete m_ui;
}

void Interface_ActionReadQVD::modified()
{
    MainUI::instance()->documentWasModified();
}

void Interface_ActionReadQVD::on_leFilename_editingFinished()
{
    // Names are pasted with blanks around them more often than they are
    // meant to have them.
    const QString name = m_ui->leFilename->text().trimmed();
    // The stored name is the trimmed one, while the field keeps the text as typed. An unchanged
    // name must stop here, since commitEdits() comes this way too.
    if (m_filling || name == m_action->params.fileName)
        return;
    if (GlobalParameters *g = m_action->globals())
        g->setDataDirRead(name);
    m_action->params.fileName = name;
    propertiesChanged();
    modified();
}

void Interface_ActionReadQVD::on_pbBrowse_clicked()
{
    GlobalParameters *g = m_action->globals();
    const QString chosen =
        editors::browseOpen(this, m_action, tr("Open QVD file for read..."), tr("QVD files (*.qvd);; All files (*)"),
                            m_action->params.fileName, g ? g->dataDirRead() : QString());
    if (chosen.isEmpty())
        return;
    m_ui->leFilename->setText(chosen);
    // setText() does not raise editingFinished, so the slot is called by hand to store the name.
    on_leFilename_editingFinished();
}

void Interface_ActionReadQVD::on_cbKeepDuals_clicked(bool checked)
{
    m_action->params.keepDuals = checked;
    modified();
}

void Interface_ActionReadQVD::on_cmbDuals_currentIndexChanged(int index)
{
    if (editors::storeIndex(m_filling, m_action->params.duals, index))
        modified();
}

void Interface_ActionReadQVD::on_cbIsoDates_clicked(bool checked)
{
    if (editors::storeIfChanged(m_filling, m_action->params.isoDates, checked))
        modified();
}

void Interface_ActionReadQVD::on_sbLimit_editingFinished()
{
    const qint64 limit = m_ui->sbLimit->value();
    if (m_filling || limit == m_action->params.limit)
        return;
    m_action->params.limit = limit;
    modified();
}

void Interface_ActionReadQVD::on_teColumns_textChanged()
{
    if (m_filling)
        return;
    // One name per line, trimmed, in the order typed, with blank lines dropped: " A ", "" and "B"
    // give A and B. Adding an empty line thus yields the same list and does not mark the document
    // modified.
    QStringList names;
    for (const QString &line : m_ui->teColumns->toPlainText().split(QLatin1Char('\n')))
        if (!line.trimmed().isEmpty())
            names << line.trimmed();
    if (names == m_action->params.toRead)
        return;
    m_action->params.toRead = names;
    modified();
}

void Interface_ActionReadQVD::commitEdits()
{
    on_leFilename_editingFinished();
    on_sbLimit_editingFinished();
}
