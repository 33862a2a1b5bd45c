/*
 * Connects an action's parameter editor to its surroundings: a host object that takes the editor's
 * messages, change reports and column questions, and a window that holds the editor above a
 * message log. Changes reach the host's modified flag, which marks the window's title and decides
 * whether closing asks. Messages go to standard error and, once the window is connected, to its
 * log as well. Saving first commits what is still being edited, then writes the whole graph
 * through a temporary file, and clears the flag only on success. The two questions to the user,
 * for columns and for unsaved changes, are function members that can be replaced.
 */
#include "tessaril_edit_window.h"

#include "tessaril/action_item.h"
#include "tessaril/column_probe.h"
#include "tessaril/graph.h"
#include "tessaril/update_class_widget.h"

#include <QAction>
#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSaveFile>
#include <QSplitter>
#include <QTabWidget>
#include <QToolBar>
#include <QVBoxLayout>

#include <cstdio>

// The default chooser opens a modal dialog. On Cancel it leaves *chosen untouched and returns
// false; a replacement should keep to that contract, as both selectColumn methods call it.
EditorHostUI::EditorHostUI(Graph *graph, QObject *parent) : QObject(parent), m_graph(graph)
{
    chooser = [](QWidget *parent, const QStringList &names, bool several, QStringList *chosen) {
        ColumnChooserDialog dialog(names, *chosen, several, parent);
        if (dialog.exec() != QDialog::Accepted)
            return false;
        *chosen = dialog.chosen();
        return true;
    };
}

// Level 1 is an error, 2 a warning and any other number information: addLog(3, "done\n") gives
// "INFO: done". The signal carries the line with its prefix, so listeners need not add one.
void EditorHostUI::addLog(int level, const QString &text)
{
    const QString line = (level == 1   ? QStringLiteral("ERROR: ")
                          : level == 2 ? QStringLiteral("WARNING: ")
                                       : QStringLiteral("INFO: ")) +
                         text.trimmed();
    std::fprintf(stderr, "%s\n", line.toUtf8().constData());
    emit logged(level, line);
}

// Logs the problem as an error and returns true without asking; canSkip makes no difference to the
// result.
bool EditorHostUI::displayOutOfDiskSpace(const QString &file, qint64 bytes, bool canSkip)
{
    Q_UNUSED(canSkip);
    addLog(1, QStringLiteral("Out of disk space writing '%1' (%2 bytes still to write)").arg(file).arg(bytes));
    return true;
}

void EditorHostUI::documentWasModified()
{
    setModified(true);
}

void EditorHostUI::setModified(bool modified)
{
    // The signal tells of changes only, so repeated reports of a modified document do not reach
    // the window again.
    if (m_modified == modified)
        return;
    m_modified = modified;
    emit modifiedChanged(modified);
}

// The several-columns form. Confirming with nothing checked returns an empty list and sets *ok to
// true, while Cancel returns current and sets it to false; ok may be null. Without a graph the
// chooser gets no names, and the user can still type them.
QStringList EditorHostUI::selectColumn(QWidget *parent, Graph *graph, const QStringList &current, int pin,
                                       ActionItem *action, bool *ok, MetaInfo *pinMeta)
{
    Q_UNUSED(pinMeta);
    const QStringList names = graph ? probeInputColumnNames(*graph, action, pin) : QStringList();
    QStringList chosen = current;
    const bool confirmed = chooser(parent, names, true, &chosen);
    if (ok)
        *ok = confirmed;
    return confirmed ? chosen : current;
}

QString EditorHostUI::selectColumn(QWidget *parent, Graph *graph, const QString &current, int pin, ActionItem *action,
                                   bool *ok, MetaInfo *pinMeta)
{
    Q_UNUSED(pinMeta);
    const QStringList names = graph ? probeInputColumnNames(*graph, action, pin) : QStringList();
    QStringList chosen;
    if (!current.isEmpty())
        chosen << current;
    // Exactly one name is needed. Confirming with no selection and nothing typed therefore counts
    // as a cancel, which also keeps first() below from being called on an empty list.
    const bool confirmed = chooser(parent, names, false, &chosen) && chosen.size() == 1;
    if (ok)
        *ok = confirmed;
    return confirmed ? chosen.first() : current;
}

void EditorHostUI::copyForWeb(const QString &file)
{
    addLog(3, QStringLiteral("'%1' is offered for download").arg(file));
}

ColumnChooserDialog::ColumnChooserDialog(const QStringList &names, const QStringList &current, bool several,
                                         QWidget *parent)
    : QDialog(parent), m_several(several), m_list(new QListWidget(this)), m_other(new QLineEdit(this))
{
    setObjectName(QStringLiteral("ColumnChooserDialog"));
    setWindowTitle(several ? tr("Choose columns") : tr("Choose a column"));
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(names.isEmpty() ? tr("No row reached this input, so its columns are not known.\n"
                                                      "Type the name of a column below.")
                                                 : tr("Columns of the input:"),
                                 this));
    m_list->setObjectName(QStringLiteral("columns"));
    layout->addWidget(m_list);
    // A chosen name that the input does not give (any more) stays in the
    // list, so that confirming keeps it.
    QStringList all = names;
    // With the input columns A and B and the current choice B and X, the list shows A, B, X, with
    // B and X checked when several may be chosen.
    for (const QString &name : current)
        if (!all.contains(name))
            all << name;
    for (const QString &name : all) {
        auto *item = new QListWidgetItem(name, m_list);
        if (several) {
            item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
            item->setCheckState(current.contains(name) ? Qt::Checked : Qt::Unchecked);
        } else if (current.contains(name)) {
            m_list->setCurrentItem(item);
        }
    }
    auto *otherRow = new QHBoxLayout;
    otherRow->addWidget(new QLabel(tr("Other column:"), this));
    m_other->setObjectName(QStringLiteral("otherName"));
    otherRow->addWidget(m_other);
    if (several) {
        auto *add = new QPushButton(tr("Add"), this);
        add->setObjectName(QStringLiteral("addOther"));
        // Push buttons in a dialog are auto-default unless told otherwise, and Add could then take
        // the Enter key meant for OK.
        add->setAutoDefault(false);
        connect(add, &QPushButton::clicked, this, &ColumnChooserDialog::addOther);
        otherRow->addWidget(add);
    }
    layout->addLayout(otherRow);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, [this] {
        // A name that was typed but not yet added is taken along on OK. For a single column
        // addOther does nothing, and chosen reads the typed name itself.
        addOther();
        accept();
    });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(m_list, &QListWidget::itemDoubleClicked, this, [this] {
        // With check boxes a double click must not end the dialog, as more columns may follow.
        if (!m_several)
            accept();
    });
    layout->addWidget(buttons);
}

void ColumnChooserDialog::addOther()
{
    const QString name = m_other->text().trimmed();
    if (name.isEmpty() || !m_several)
        return;
    // A typed name that is already listed gets its box checked instead of a second entry, so
    // chosen does not return it twice.
    const auto found = m_list->findItems(name, Qt::MatchExactly);
    QListWidgetItem *item = found.isEmpty() ? new QListWidgetItem(name, m_list) : found.first();
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    item->setCheckState(Qt::Checked);
    m_other->clear();
}

// For a single column a typed name wins over the selected one, and the result may be empty. For
// several, the names come in the order of the list, not in the order they were checked.
QStringList ColumnChooserDialog::chosen() const
{
    QStringList out;
    if (!m_several) {
        const QString typed = m_other->text().trimmed();
        if (!typed.isEmpty())
            out << typed;
        else if (m_list->currentItem())
            out << m_list->currentItem()->text();
        return out;
    }
    for (int i = 0; i < m_list->count(); ++i)
        if (m_list->item(i)->checkState() == Qt::Checked)
            out << m_list->item(i)->text();
    return out;
}

EditorWindow::EditorWindow(Graph *graph, ActionItem *action, const QString &graphFile, EditorHostUI *ui)
    : m_graph(graph), m_action(action), m_file(graphFile), m_ui(ui)
{
    setObjectName(QStringLiteral("EditorWindow"));
    // Qt shows the [*] as an asterisk while the window is marked as modified and hides it
    // otherwise.
    setWindowTitle(QStringLiteral("%1 #%2 - %3[*]")
                       .arg(QString::fromUtf8(action->getClassName()))
                       .arg(action->id())
                       .arg(QFileInfo(graphFile).fileName()));

    auto *split = new QSplitter(Qt::Vertical, this);
    // May be null for an action without an editor. The window is still completed then, with the
    // log alone, and the caller has to test editor(). The splitter becomes the parent when the
    // editor is added.
    m_editor = action->createEditor(nullptr);
    // The size its form was drawn at, before the splitter lays it out.
    const QSize formSize = m_editor ? m_editor->size() : QSize(600, 300);
    if (m_editor)
        split->addWidget(m_editor);
    m_log = new QPlainTextEdit(split);
    m_log->setObjectName(QStringLiteral("log"));
    m_log->setReadOnly(true);
    m_log->setPlaceholderText(tr("Messages appear here."));
    split->addWidget(m_log);
    // Extra height goes to the editor; the log keeps its own.
    split->setStretchFactor(0, 1);
    split->setStretchFactor(1, 0);
    split->setSizes({formSize.height(), 90});
    setCentralWidget(split);

    auto *saveAction = new QAction(tr("&Save"), this);
    saveAction->setObjectName(QStringLiteral("actionSave"));
    saveAction->setShortcut(QKeySequence::Save);
    connect(saveAction, &QAction::triggered, this, &EditorWindow::save);
    auto *closeAction = new QAction(tr("&Close"), this);
    closeAction->setShortcut(QKeySequence::Close);
    connect(closeAction, &QAction::triggered, this, &QWidget::close);
    QMenu *file = menuBar()->addMenu(tr("&File"));
    file->addAction(saveAction);
    file->addSeparator();
    file->addAction(closeAction);
    QToolBar *tools = addToolBar(tr("File"));
    tools->setMovable(false);
    tools->addAction(saveAction);

    connect(ui, &EditorHostUI::modifiedChanged, this, &QWidget::setWindowModified);
    connect(ui, &EditorHostUI::logged, m_log, [this](int, const QString &line) { m_log->appendPlainText(line); });
    // Creating the editor may already have reported a change, before the connection above existed,
    // so the present state is fetched once.
    setWindowModified(ui->isModified());
    // The form gets its own height plus 90 for the log and the room for the splitter handle, menu
    // and tool bar. A form 500 wide still gives a window 600 wide.
    resize(std::max(formSize.width(), 600),
           formSize.height() + 90 + split->handleWidth() + menuBar()->sizeHint().height() + tools->sizeHint().height());

    // The cursor starts in the first field that the user sees, in tab order.
    for (QWidget *w = m_editor ? m_editor->nextInFocusChain() : nullptr; w && w != m_editor;
         w = w->nextInFocusChain()) {
        // The focus chain is a ring that can also pass through widgets outside the editor, hence
        // the ancestor test. The window is not shown yet, so isVisible would be false for each
        // field; isVisibleTo tells which ones will be seen and leaves out those on hidden tabs.
        if (qobject_cast<QLineEdit *>(w) && w->isVisibleTo(this) && m_editor->isAncestorOf(w)) {
            w->setFocus();
            break;
        }
    }

    askToSave = [this] {
        return int(QMessageBox::question(
            this, tr("Save changes?"), tr("The parameters of this action changed. Save the graph?"),
            QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, QMessageBox::Save));
    };
}

// The graph, the action and the host are not owned here and must outlive the window.
EditorWindow::~EditorWindow()
{
    // The editor goes before its action does.
    delete m_editor;
}

// Looks for a tab widget with the object name "tabWidget" inside the editor. With three tabs the
// indexes 0 to 2 are good; any other, or an editor without such a widget, gives false and changes
// nothing.
bool EditorWindow::showTab(int index)
{
    auto *tabs = m_editor ? m_editor->findChild<QTabWidget *>(QStringLiteral("tabWidget")) : nullptr;
    if (!tabs || index < 0 || index >= tabs->count())
        return false;
    tabs->setCurrentIndex(index);
    return true;
}

bool EditorWindow::save()
{
    // What is still being typed in a field has to reach the action before the graph is written. On
    // a failed write the modified flag stays set, so closing asks again.
    if (m_editor)
        m_editor->commitEdits();
    QString error;
    if (!saveGraphFile(*m_graph, m_file, &error)) {
        m_ui->addLog(1, error);
        return false;
    }
    if (m_editor)
        m_editor->refreshDisplayOfProperties();
    // Comes after the refresh, so that a change reported while the fields are filled again does
    // not leave the saved graph marked as modified.
    m_ui->setModified(false);
    m_ui->addLog(3, tr("Saved '%1'").arg(m_file));
    return true;
}

void EditorWindow::closeEvent(QCloseEvent *event)
{
    // Committed before the flag is tested, or a value still being typed could be lost without a
    // question.
    if (m_editor)
        m_editor->commitEdits();
    if (!m_ui->isModified()) {
        event->accept();
        return;
    }
    switch (askToSave()) {
    case QMessageBox::Save:
        // When saving fails the window stays open, with the reason in its log and the changes
        // still there.
        if (save())
            event->accept();
        else
            event->ignore();
        break;
    case QMessageBox::Discard:
        event->accept();
        break;
    // Cancel, and any other answer, keeps the window open.
    default:
        event->ignore();
    }
}

// error must not be null, as it is written on each failure. QSaveFile writes to a temporary file
// and puts it in place of the old one on commit, so a failed save leaves the old graph as it was.
bool saveGraphFile(Graph &graph, const QString &file, QString *error)
{
    QSaveFile out(file);
    if (!out.open(QIODevice::WriteOnly)) {
        *error = QStringLiteral("Cannot write the graph file '%1': %2").arg(file, out.errorString());
        return false;
    }
    // The result is not tested here because QSaveFile remembers a write error and commit then
    // returns false.
    out.write(graph.saveText().toUtf8());
    if (!out.commit()) {
        *error = QStringLiteral("Cannot write the graph file '%1': %2").arg(file, out.errorString());
        return false;
    }
    return true;
}
