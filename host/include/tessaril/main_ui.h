#pragma once

#include <QString>
#include <QStringList>

class ChildProcesses;

// The host's user interface as actions see it.
class MainUI {
public:
    virtual ~MainUI() = default;

    // level 1 error, 2 warning, 3 information
    virtual void addLog(int level, const QString &text) = 0;
    virtual void documentWasModified() {}
    virtual void editedGraph() {}
    virtual QString selectColumn(const QStringList &columns, const QString &current) { Q_UNUSED(columns); return current; }
    // true: the user gives up; false: try the write again.
    virtual bool displayOutOfDiskSpace(const QString &file, qint64 bytes, bool canSkip) = 0;
    virtual ChildProcesses *getJobHandle();
    virtual bool isWebOn() { return false; }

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

private:
    int m_errors = 0;
    int m_warnings = 0;
};
