#pragma once

#include <QString>
#include <QStringList>

#include <atomic>
#include <mutex>

class ActionItem;
class ChildProcesses;
class Graph;
class QWidget;
class UpdateClassWidget;
struct MetaInfo;

// The host's user interface as actions and their editors see it.
class MainUI {
public:
    virtual ~MainUI() = default;

    // level 1 error, 2 warning, 3 information
    virtual void addLog(int level, const QString &text) = 0;
    // true: the user gives up; false: try the write again.
    virtual bool displayOutOfDiskSpace(const QString &file, qint64 bytes, bool canSkip) = 0;
    virtual ChildProcesses *getJobHandle();

    // The editors' side.
    virtual void documentWasModified() {}
    // An editor's propertiesChanged(); by default the document is modified.
    virtual void propertiesChanged(UpdateClassWidget *editor);
    // The graph of the action being edited, for the column chooser.
    virtual Graph *editedGraph() { return nullptr; }
    // The column chooser: names of the action's input pin, several or one.
    // ok tells whether the user confirmed; when not, the result is the
    // current selection. A host without a chooser never confirms.
    virtual QStringList selectColumn(QWidget *parent, Graph *graph, const QStringList &current, int pin,
                                     ActionItem *action, bool *ok, MetaInfo *pinMeta = nullptr);
    virtual QString selectColumn(QWidget *parent, Graph *graph, const QString &current, int pin, ActionItem *action,
                                 bool *ok, MetaInfo *pinMeta = nullptr);
    // Web mode: the host runs behind a browser, and written files are
    // handed to the user with copyForWeb.
    virtual bool isWebOn() { return false; }
    virtual void copyForWeb(const QString &file);

    static MainUI *instance();
    static void setInstance(MainUI *ui);
};

// Writes log lines to standard error: "ERROR: ", "WARNING: ", "INFO: ".
// Out of disk space is answered with "give up" unless standard input is a
// terminal, where the user is asked.
class ConsoleUI : public MainUI {
public:
    void addLog(int level, const QString &text) override;
    bool displayOutOfDiskSpace(const QString &file, qint64 bytes, bool canSkip) override;

    int errorCount() const { return m_errors; }
    int warningCount() const { return m_warnings; }
    // The next line of this thread starts a message of its own, even when
    // it follows an error (see addLog).
    void endMessage();

private:
    std::atomic<int> m_errors{0};
    std::atomic<int> m_warnings{0};
    std::mutex m_promptLock;
};
