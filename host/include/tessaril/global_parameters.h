#pragma once

#include "tessaril/run_stop.h"

#include <QHash>
#include <QString>

#include <atomic>

// Run-wide settings shared by the actions of one graph.
class GlobalParameters {
public:
    enum RunStatus { Idle = 0, Running = 2, Failed = 5 };

    // The folder relative file names are taken from (the graph file's).
    QString graphDir() const { return m_graphDir; }
    void setGraphDir(const QString &dir) { m_graphDir = dir; }

    // The reverse of file expansion: a name inside the graph's folder
    // becomes relative to it; any other name is returned unchanged.
    QString contractFile(const QString &name) const;

    // The folders the user last read from and wrote to, where file dialogs
    // start. The setters take a folder or a file name (its folder is kept);
    // an empty name or an expression changes nothing.
    QString dataDirRead() const { return m_dataDirRead; }
    QString dataDirWrite() const { return m_dataDirWrite; }
    void setDataDirRead(const QString &name) { m_dataDirRead = folderOf(name, m_dataDirRead); }
    void setDataDirWrite(const QString &name) { m_dataDirWrite = folderOf(name, m_dataDirWrite); }

    int runStatus() const { return m_runStatus.load(); }
    // Safe in a signal handler. A failure raises the stop event, which ends
    // the waits of every action of the run; a new run clears it.
    void setRunStatus(int s)
    {
        const int before = m_runStatus.exchange(s);
        if (s == Failed && before != Failed)
            m_stop.raise();
        else if (s == Running)
            m_stop.clear();
    }
    const StopEvent &stopEvent() const { return m_stop; }

    // Set when the graph runs only to pass rows on, writing nothing.
    bool noOutput() const { return m_noOutput; }
    void setNoOutput(bool b) { m_noOutput = b; }

    // Version number of the document being loaded.
    double documentVersion() const { return m_documentVersion; }
    void setDocumentVersion(double v) { m_documentVersion = v; }

    const QHash<QString, QString> &variables() const { return m_variables; }
    void setVariable(const QString &name, const QString &value) { m_variables[name] = value; }

private:
    QString folderOf(const QString &name, const QString &previous) const;

    QString m_graphDir;
    QString m_dataDirRead;
    QString m_dataDirWrite;
    std::atomic<int> m_runStatus{Idle}; // may be set from a signal handler
    StopEvent m_stop;
    bool m_noOutput = false;
    double m_documentVersion = 4.0; // a new document is of the current version
    QHash<QString, QString> m_variables;
};
