// The editor host of tessaril-edit: the editors' side of MainUI, the column
// chooser and the main window around one action's editor.
#pragma once

#include "tessaril/main_ui.h"

#include <QDialog>
#include <QMainWindow>
#include <QObject>

#include <functional>

class ActionItem;
class Graph;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class UpdateClassWidget;

class EditorHostUI : public QObject, public MainUI {
    Q_OBJECT

public:
    explicit EditorHostUI(Graph *graph, QObject *parent = nullptr);

    void addLog(int level, const QString &text) override;
    bool displayOutOfDiskSpace(const QString &file, qint64 bytes, bool canSkip) override;
    void documentWasModified() override;
    Graph *editedGraph() override { return m_graph; }
    QStringList selectColumn(QWidget *parent, Graph *graph, const QStringList &current, int pin, ActionItem *action,
                             bool *ok, MetaInfo *pinMeta = nullptr) override;
    QString selectColumn(QWidget *parent, Graph *graph, const QString &current, int pin, ActionItem *action, bool *ok,
                         MetaInfo *pinMeta = nullptr) override;
    bool isWebOn() override { return m_web; }
    void copyForWeb(const QString &file) override;

    void setWebOn(bool on) { m_web = on; }
    bool isModified() const { return m_modified; }
    void setModified(bool modified);

    // How the user is asked: by default the chooser dialog; tests answer it
    // themselves. Returns true when the user confirmed.
    using Chooser = std::function<bool(QWidget *parent, const QStringList &names, bool several, QStringList *chosen)>;
    Chooser chooser;

signals:
    void modifiedChanged(bool modified);
    void logged(int level, const QString &line);

private:
    Graph *m_graph;
    bool m_web = false;
    bool m_modified = false;
};

// The names of an input pin to choose from, checkable when several are
// asked for, and a field for a name that is not listed (an input that gave
// no row has no names to list).
class ColumnChooserDialog : public QDialog {
    Q_OBJECT

public:
    ColumnChooserDialog(const QStringList &names, const QStringList &current, bool several, QWidget *parent = nullptr);

    QStringList chosen() const;
    QListWidget *list() const { return m_list; }
    QLineEdit *otherName() const { return m_other; }

private:
    void addOther();

    bool m_several;
    QListWidget *m_list;
    QLineEdit *m_other;
};

// One action's editor with a log pane, Save (Ctrl+S) and a close that asks
// before changes are lost.
class EditorWindow : public QMainWindow {
    Q_OBJECT

public:
    EditorWindow(Graph *graph, ActionItem *action, const QString &graphFile, EditorHostUI *ui);
    ~EditorWindow() override;

    UpdateClassWidget *editor() const { return m_editor; }
    QPlainTextEdit *logPane() const { return m_log; }
    // Shows tab `index` of the editor's tab widget; false when it has none.
    bool showTab(int index);
    // Commits the editor's edits and writes the graph file; false (logged)
    // when it could not be written.
    bool save();

    // The question asked on closing with changes: QMessageBox::Save,
    // Discard or Cancel. Tests answer it.
    std::function<int()> askToSave;

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    Graph *m_graph;
    ActionItem *m_action;
    QString m_file;
    EditorHostUI *m_ui;
    UpdateClassWidget *m_editor = nullptr;
    QPlainTextEdit *m_log = nullptr;
};

// Writes the graph's saved text to the file, whole or not at all.
bool saveGraphFile(Graph &graph, const QString &file, QString *error);
