#pragma once

#include "tessaril/global_parameters.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class ActionItem;
class ActionRegistry;
class OneRow;
class LinkQueue;

// A graph of actions, and the host's two ways of running it: each action on
// a thread of its own with bounded link queues between them (the default),
// or the whole graph on one thread, each action pulling rows from the one
// before it. A failure or a stop ends the run's waits (see run_stop.h), and
// an exception out of an action fails the run.
class Graph {
public:
    explicit Graph(const ActionRegistry *registry = nullptr);
    ~Graph();

    GlobalParameters &globals() { return m_globals; }
    // The classes the graph's actions were made from (null: none given).
    const ActionRegistry *registry() const { return m_registry; }

    // Loading: false with a message (which element, which line) on failure.
    bool loadFile(const QString &path, QString *error);
    bool loadText(const QByteArray &xml, const QString &graphDir, QString *error);
    QString saveText();

    void setVariable(const QString &name, const QString &value);

    // Takes ownership. The id must be unique and above 0.
    void addAction(ActionItem *action, int id = 0);
    bool link(int fromId, int fromPin, int toId, int toPin, QString *error);
    ActionItem *action(int id) const;
    const std::vector<ActionItem *> &actions() const { return m_order; }

    // Rows in: taken from the input pins or, for a source, read from its
    // input. Rows written: for a writer, the rows its row test lets through.
    // Missing values: values a writer could not read as its column's type
    // and wrote as missing, as the writer counted them.
    struct ActionStats {
        qint64 rowsIn = 0;
        qint64 rowsWritten = 0;
        qint64 rowsOut = 0;
        qint64 missingValues = 0;
        bool source = false;
        bool writer = false;
    };
    const ActionStats &stats(const ActionItem *a) const;

    // Runs the graph: true when it completed (warnings allowed). Every
    // action that was initialised is closed exactly once.
    bool run();
    double seconds() const { return m_seconds; }

    // 1: the whole graph on one thread, each action pulling rows from the
    // one before it, with a fixed order of log lines. Any other number (the
    // default is 0): each action on a thread of its own, rows moving in
    // batches.
    void setThreads(int threads) { m_threads = threads; }
    int threads() const { return m_threads; }

    // Called now and then while running with the number of rows the
    // sources have read (each row once, however many actions it crosses).
    std::function<void(qint64 rows, double seconds)> progress;

    // Asks a running graph to stop as a failure (from a signal handler too).
    void requestStop()
    {
        m_stopRequested = 1;
        m_globals.setRunStatus(GlobalParameters::Failed);
    }

    // The host's side of the ActionItem calls.
    OneRow *nextRow(ActionItem *a, int pin);
    void rowReady(ActionItem *a, int pin);
    const OneRow *declaredColumns(ActionItem *a, int pin);
    void countMissingValues(ActionItem *a, qint64 count);

private:
    struct Node;
    struct Link;
    Node &node(const ActionItem *a) const;
    void step(Node &n);
    void finish(Node &n);
    void closeAll();
    bool failed() const { return m_globals.runStatus() == GlobalParameters::Failed; }
    bool hasCycle() const;
    void prepareCounts(Node &n);
    void countRowIn(Node &n, int pin, const OneRow *row);
    void countRowOut(Node &n);
    qint64 rowsRead() const;
    void runOnOneThread();
    void runPipelined();
    void runNode(Node &n, size_t index);
    void wakeAllQueues();
    bool drainAfterFailure(Node &n);
    OneRow *nextRowPiped(Node &n, int pin, LinkQueue &q);

    const ActionRegistry *m_registry;
    GlobalParameters m_globals;
    std::vector<ActionItem *> m_order;
    std::vector<std::unique_ptr<Node>> m_nodes;
    std::vector<std::unique_ptr<Link>> m_links;
    std::vector<std::pair<QString, QString>> m_variables;
    QString m_versionAttr; // the root's version attribute, kept for saving
    QElapsedTimer m_timer;
    double m_seconds = 0;
    std::atomic<int> m_stopRequested{0};
    int m_threads = 0;
    bool m_pipelined = false;
    std::mutex m_runMutex;
    std::mutex m_progressMutex;
    std::condition_variable m_runDone;
    size_t m_initTurn = 0;
    size_t m_nodesDone = 0;
};
