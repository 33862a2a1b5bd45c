/*
 * Shows the parameters of an ActionReadHyper in a form and writes the user's edits straight back
 * into m_action->params. The constructor fills the widgets while m_filling is set, and slots that
 * go through storeIfChanged() store and notify only when that flag is off and the value is new.
 * The schema and table lists are read at a mouse press on their combo, by a second reader working
 * on copies of the action's settings. commitEdits() runs the slots of the query, file name and
 * limit by hand, so that an edit still pending in them is stored.
 */
#include "interface_action_read_hyper.h"

#include "editor_support.h"
#include "ui_interface_action_read_hyper.h"

#include "hyper/action_read_hyper.h"

#include "tessaril/global_parameters.h"
#include "tessaril/main_ui.h"

#include <QMouseEvent>

Interface_ActionReadHyper::Interface_ActionReadHyper(QWidget *parent, ActionReadHyper *action)
    : UpdateClassWidget(parent), m_action(action), m_ui(new Ui::Interface_ActionReadHyper)
{
    // Taken before setupUi(), which connects the slots by name: the setters below would otherwise
    // run them while the form is half filled.
    editors::FillingGuard guard(m_filling);
    m_ui->setupUi(this);
    const ActionReadHyper::Params &p = m_action->params;
    m_ui->labelDownload->setText(editors::downloadLabelText(editors::hyperComponentsInstalled(), tr("Read Hyper")));
    m_ui->leFilename->setText(p.fileName);
    // Only the stored names go in, so opening the editor does not list the file. The first item
    // added to an empty combo becomes its current one.
    if (!p.schemaName.isEmpty())
        m_ui->cbSchemas->addItem(p.schemaName);
    if (!p.tableName.isEmpty())
        m_ui->cbTables->addItem(p.tableName);
    // The minimum is taken unsigned, before the cast to int: a stored 3000000000 becomes the box's
    // maximum and not a negative number.
    if (p.limit != 0)
        m_ui->sbLimit->setValue(int(std::min<quint32>(p.limit, quint32(m_ui->sbLimit->maximum()))));
    m_ui->cbExtractMillis->setChecked(p.millis);
    m_ui->cbIsoDates->setChecked(p.isoDates);
    m_ui->pteSQL->setPlainText(p.sql);
    connect(m_ui->pteSQL, &KPlainTextEdit::editingFinished, this, &Interface_ActionReadHyper::on_queryEditingFinished);
    // Without these filters eventFilter() would not see the presses, and the lists would keep just
    // the stored names.
    m_ui->cbSchemas->installEventFilter(this);
    m_ui->cbTables->installEventFilter(this);
}

Interface_ActionReadHyper::~Interface_ActionReadHyper()
{
    // The widgets are children of the editor and go with it; this frees the struct that points at
    // them.
    delete m_ui;
}

// Each slot compares with the stored value first, so a commit without edits notifies nobody. The
// query matters most here, since it is otherwise stored only when its editing ends.
void Interface_ActionReadHyper::commitEdits()
{
    on_queryEditingFinished();
    on_leFilename_textChanged(m_ui->leFilename->text());
    on_sbLimit_valueChanged(m_ui->sbLimit->value());
}

QStringList Interface_ActionReadHyper::listNames(bool schemas)
{
    // A reader of its own, with run state of its own: a file that cannot be
    // listed is logged, and neither the action nor the graph's run fails.
    GlobalParameters own;
    // The graph folder and variables are copied so that the file name resolves as it does for the
    // action. With no globals the defaults stay.
    if (const GlobalParameters *g = m_action->globals()) {
        own.setGraphDir(g->graphDir());
        for (auto it = g->variables().begin(); it != g->variables().end(); ++it)
            own.setVariable(it.key(), it.value());
    }
    // own is declared before the reader that points at it, and so outlives it.
    ActionReadHyper lister(XMLNode::emptyNode(), &own);
    lister.params = m_action->params;
    return lister.listHyperNames(schemas ? 1 : 0);
}

// The index is set last because addItems() on an emptied combo makes the first item current. With
// names A and B, a stored B gives index 1; a stored C gives -1, and the placeholder then shows C.
void Interface_ActionReadHyper::fill(QComboBox *combo, const QStringList &names, const QString &stored)
{
    editors::FillingGuard guard(m_filling);
    combo->clear();
    combo->addItems(names);
    combo->setPlaceholderText(stored);
    combo->setCurrentIndex(int(names.indexOf(stored)));
}

bool Interface_ActionReadHyper::eventFilter(QObject *watched, QEvent *event)
{
    // Only a mouse press refreshes a list, and it does so synchronously, before the combo handles
    // the press.
    if (event->type() == QEvent::MouseButtonPress) {
        if (watched == m_ui->cbSchemas)
            fill(m_ui->cbSchemas, listNames(true), m_action->params.schemaName);
        else if (watched == m_ui->cbTables)
            fill(m_ui->cbTables, listNames(false), m_action->params.tableName);
    }
    // The press itself opens the list, with the fresh items.
    return UpdateClassWidget::eventFilter(watched, event);
}

void Interface_ActionReadHyper::on_pbBrowse_clicked()
{
    const QString chosen =
        editors::browseOpen(this, m_action, tr("Choose Hyper file to read..."),
                            tr("Hyper Files (*.hyper);; All files (*)"), m_action->params.fileName, QString());
    // setText() raises textChanged, whose slot stores the name and notifies; nothing more is
    // needed here.
    if (!chosen.isEmpty())
        m_ui->leFilename->setText(chosen);
}

void Interface_ActionReadHyper::on_leFilename_textChanged(const QString &text)
{
    if (!editors::storeIfChanged(m_filling, m_action->params.fileName, text))
        return;
    // The lists were another file's; the stored names stay until the user
    // chooses others.
    fill(m_ui->cbSchemas, {}, m_action->params.schemaName);
    fill(m_ui->cbTables, {}, m_action->params.tableName);
    propertiesChanged();
}

void Interface_ActionReadHyper::on_cbSchemas_textActivated(const QString &text)
{
    if (!editors::storeIfChanged(m_filling, m_action->params.schemaName, text))
        return;
    // The listed tables belonged to the previous schema. The stored table name is kept and shown
    // as the placeholder.
    fill(m_ui->cbTables, {}, m_action->params.tableName);
    propertiesChanged();
}

void Interface_ActionReadHyper::on_cbTables_textActivated(const QString &text)
{
    if (editors::storeIfChanged(m_filling, m_action->params.tableName, text))
        propertiesChanged();
}

void Interface_ActionReadHyper::on_sbLimit_valueChanged(int value)
{
    // The cast is needed because storeIfChanged() deduces one type from both arguments.
    if (editors::storeIfChanged(m_filling, m_action->params.limit, quint32(value)))
        propertiesChanged();
}

void Interface_ActionReadHyper::on_labelDownload_linkActivated(const QString &link)
{
    Q_UNUSED(link);
    editors::installHyperComponents(this);
    // After a success the link offers an update; a failure leaves what was there.
    m_ui->labelDownload->setText(editors::downloadLabelText(editors::hyperComponentsInstalled(), tr("Read Hyper")));
}

void Interface_ActionReadHyper::on_cbExtractMillis_clicked(bool checked)
{
    // No filling check is needed: clicked() comes from the user, not from setChecked().
    m_action->params.millis = checked;
    propertiesChanged();
}

void Interface_ActionReadHyper::on_cbIsoDates_clicked(bool checked)
{
    m_action->params.isoDates = checked;
    propertiesChanged();
}

void Interface_ActionReadHyper::on_queryEditingFinished()
{
    if (editors::storeIfChanged(m_filling, m_action->params.sql, m_ui->pteSQL->toPlainText()))
        propertiesChanged();
}
