// Helpers shared by the tests: a log that records, a source of rows given
// in the test, a sink that keeps every row as text, and files.
#pragma once

#include "tessaril/action_item.h"
#include "tessaril/graph.h"
#include "tessaril/main_ui.h"
#include "tessaril/row_buffer.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <atomic>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

// Readable failure messages for Qt's text types.
inline void PrintTo(const QString &s, std::ostream *os)
{
    *os << (s.isNull() ? std::string("<null QString>") : '"' + s.toStdString() + '"');
}
inline void PrintTo(const QStringList &l, std::ostream *os)
{
    *os << '[';
    for (const QString &s : l) {
        PrintTo(s, os);
        *os << ' ';
    }
    *os << ']';
}

QString sourceDir();
QString sharedDir();
QString distDir();
QByteArray readFileBytes(const QString &path);
void writeFileBytes(const QString &path, const QByteArray &bytes);
// Checks the condition until it holds (true) or timeoutMs pass (false):
// for events that give no signal of their own, such as a file that another
// process renames into place once it is whole.
bool waitUntil(const std::function<bool()> &condition, int timeoutMs = 60000);

// Captures log lines and answers the out-of-disk-space prompt as told. The
// lines are read once the run is over.
class RecordingUI : public MainUI {
public:
    RecordingUI();
    ~RecordingUI() override;

    void addLog(int level, const QString &text) override;
    bool displayOutOfDiskSpace(const QString &file, qint64 bytes, bool canSkip) override;

    struct Line {
        int level;
        QString text;
    };
    std::vector<Line> lines;
    int diskPrompts = 0;
    bool giveUpOnDiskFull = true;

    QStringList texts(int level) const;
    bool has(int level, const QString &text) const;

private:
    MainUI *m_previous;
    std::mutex m_mutex;
};

// A value for a source row: integer, float, text or missing of a kind.
struct Value {
    enum Kind { Int, Float, Text, MissingInt, MissingFloat, MissingText } kind;
    quint32 i = 0;
    double f = 0;
    QString s;
    static Value integer(quint32 v) { return Value{Int, v, 0, {}}; }
    static Value real(double v) { return Value{Float, 0, v, {}}; }
    static Value text(const QString &v) { return Value{Text, 0, 0, v}; }
    static Value missing(Kind k) { return Value{k, 0, 0, {}}; }
};

// Points cells at the values, made in arena (missing ones at the shared
// missing cells).
void putValues(char **cells, const std::vector<Value> &values, RowBuffer &arena);

// Emits the rows it was given, with the given names and meta types.
class RowSource : public ActionItem {
public:
    RowSource(QStringList names, std::vector<int> metas, std::vector<std::vector<Value>> rows,
              QStringList sortKeys = {});
    const char *getClassName() const override { return "testSource"; }
    QString getDescription() const override { return QStringLiteral("test source"); }
    void saveParameters(QTextStream &) override {}
    void setRunRoutine() override { installRunRoutine(&RowSource::emitRow); }
    bool close() override;
    ActionItem *createFromXML(const XMLNode &, GlobalParameters *) override { return nullptr; }

    int closeCount = 0;
    // Fails the run (level 1, status 5) instead of emitting row failAt.
    int failAt = -1;

private:
    bool emitRow();
    QStringList m_names;
    std::vector<int> m_metas;
    std::vector<std::vector<Value>> m_rows;
    QStringList m_sortKeys;
    size_t m_next = 0;
    RowBuffer m_arena;
};

// Keeps every row of its pin 0 as the texts OneRow::col gives (a null text
// shows as "<null>"), and the column names and meta types of the first.
class RowSink : public ActionItem {
public:
    explicit RowSink(int pins = 1);
    const char *getClassName() const override { return "testSink"; }
    QString getDescription() const override { return QStringLiteral("test sink"); }
    void saveParameters(QTextStream &) override {}
    void setRunRoutine() override { installRunRoutine(&RowSink::take); }
    bool close() override;
    ActionItem *createFromXML(const XMLNode &, GlobalParameters *) override { return nullptr; }

    QStringList names;
    std::vector<int> metas;
    std::vector<QStringList> rows;
    int closeCount = 0;
    // Stop after this many rows (finished, not failed); -1 never.
    int stopAfter = -1;

private:
    bool take();
};


// What a reader handed on, and what it logged.
struct ReadResult {
    bool ok = false;
    QStringList names;
    std::vector<int> metas;
    std::vector<QStringList> rows;
    QStringList errors;
    QStringList warnings;
    QStringList infos;
};

// Runs a reader (taken over) into a sink, in a graph of its own.
ReadResult runReader(ActionItem *reader, const QString &graphDir = QString());
// A graph of a source (1) whose pin 0 feeds a writer (2), both taken over.
class WriterGraph : public Graph {
public:
    WriterGraph(ActionItem *source, ActionItem *writer)
    {
        addAction(source, 1);
        addAction(writer, 2);
        link(1, 0, 2, 0, nullptr);
    }
};

// Sets an environment variable while it lives; then puts back what was
// there, or unsets it.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const QByteArray &value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    const char *m_name;
    bool m_had;
    QByteArray m_old;
};

// Reads a FIFO to its end on a thread of its own, chunk bytes a read, as a
// program at the other end of a pipe does.
class FifoReader {
public:
    explicit FifoReader(const QString &path, size_t chunk = 65536);
    ~FifoReader();
    FifoReader(const FifoReader &) = delete;
    FifoReader &operator=(const FifoReader &) = delete;

    // The bytes read once the writer is gone. A writer that never came (a
    // run that failed before it opened the FIFO) reads as no bytes.
    QByteArray finish();

private:
    QString m_path;
    QByteArray m_received;
    std::atomic<int> m_state{0}; // 0 not yet open, 1 reading, 2 done
    std::thread m_thread;
};

// The shortest text that reads back to d as std::to_chars gives it: plain
// from 1e-7 up to 1e21, with an exponent beyond. What the host's own
// formatting must match.
std::string libraryShortestText(double d);
