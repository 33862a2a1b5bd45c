/*
 * Feeds rows into action graphs under test and collects what comes out. A RowSource turns typed
 * values into cells held in its own arena, one row a call; a RowSink pulls rows from pin 0 and
 * stores them as text. runReader joins a reader to such a sink in a fresh graph and returns the
 * rows together with the log lines that a RecordingUI caught during the run. The other helpers
 * deal with files, waiting, environment variables, FIFOs and number texts.
 */
#include "test_support.h"

#include "plugin/row_cells.h"

#include "tessaril/global_parameters.h"
#include "tessaril/graph.h"

#include <QFile>

#include <QElapsedTimer>

#include <charconv>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

QString sourceDir()
{
    return QStringLiteral(TESSARIL_SOURCE_DIR);
}

QString sharedDir()
{
    return QStringLiteral(TESSARIL_SHARED_DIR);
}

QString distDir()
{
    return QStringLiteral(TESSARIL_DIST_DIR);
}

QByteArray readFileBytes(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

void writeFileBytes(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(bytes);
}

RecordingUI::RecordingUI() : m_previous(MainUI::instance())
{
    MainUI::setInstance(this);
}

// Recorders nest, so they must be destroyed in the reverse order of their creation. A saved
// pointer equal to this object is replaced by null, since the global would otherwise point at a
// destroyed recorder.
RecordingUI::~RecordingUI()
{
    MainUI::setInstance(m_previous == this ? nullptr : m_previous);
}

void RecordingUI::addLog(int level, const QString &text)
{
    // Actions log from threads of their own.
    std::lock_guard<std::mutex> lock(m_mutex);
    lines.push_back({level, text});
}

bool RecordingUI::displayOutOfDiskSpace(const QString &, qint64, bool)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ++diskPrompts;
    return giveUpOnDiskFull;
}

QStringList RecordingUI::texts(int level) const
{
    QStringList out;
    for (const auto &l : lines)
        if (l.level == level)
            out << l.text;
    return out;
}

bool RecordingUI::has(int level, const QString &text) const
{
    for (const auto &l : lines)
        if (l.level == level && l.text == text)
            return true;
    return false;
}

RowSource::RowSource(QStringList names, std::vector<int> metas, std::vector<std::vector<Value>> rows,
                     QStringList sortKeys)
    : ActionItem(XMLNode(), nullptr), m_names(std::move(names)), m_metas(std::move(metas)), m_rows(std::move(rows)),
      m_sortKeys(std::move(sortKeys))
{
    m_nbInputPins = 0;
}

// The cells array needs a slot for each value. A text gets 4 bytes for its prefix and 2 for each
// UTF-16 unit: "ab" takes 4 + 4 = 8 bytes, and the number handed to the prefix is 2 + 1 = 3, so an
// empty text hands over 1.
void putValues(char **cells, const std::vector<Value> &values, RowBuffer &arena)
{
    for (size_t c = 0; c < values.size(); ++c) {
        const Value &v = values[c];
        switch (v.kind) {
        case Value::Int:
            cells[c] = arena.alloc(4);
            std::memcpy(cells[c], &v.i, 4);
            break;
        case Value::Float:
            cells[c] = arena.alloc(8);
            std::memcpy(cells[c], &v.f, 8);
            break;
        case Value::Text: {
            char *units = arena.alloc(4 + size_t(v.s.size()) * 2) + 4;
            std::memcpy(units, v.s.constData(), size_t(v.s.size()) * 2);
            cells[c] = cells::writePrefixBefore(units, uint32_t(v.s.size()) + 1);
            break;
        }
        case Value::MissingInt:
        case Value::MissingFloat:
            cells[c] = cells::missingNumberCell();
            break;
        case Value::MissingText:
            cells[c] = cells::missingTextCell();
            break;
        }
    }
}

bool RowSource::close()
{
    ++closeCount;
    return false;
}

// Returning true ends the source, false means that a row went out. With failAt = 2, rows 0 and 1
// are emitted and the third call fails; a failAt at or past the number of rows has no effect,
// because the end is tested first.
bool RowSource::emitRow()
{
    if (m_next >= m_rows.size())
        return true;
    if (int(m_next) == failAt) {
        MainUI::instance()->addLog(1, QStringLiteral("source failed"));
        globals()->setRunStatus(GlobalParameters::Failed);
        m_errorFlag = true;
        return true;
    }
    OneRow *row = getOutputRowForOutputPin(0);
    // Names, types and sort keys are set along with the first row only, so a source without rows
    // never describes its columns.
    if (m_next == 0) {
        row->setNumberOfColumns(m_names.size());
        row->setColName(m_names);
        for (size_t i = 0; i < m_metas.size(); ++i)
            row->setMetaType(int(i), MetaInfo(m_metas[i], -1));
        row->setSortInfos(m_sortKeys);
    }
    // One arena serves each row in turn: cells of the row before must not be read after this.
    m_arena.reset();
    putValues(row->getAllColForWrite(), m_rows[m_next++], m_arena);
    setRowReadyForOutput(0);
    return false;
}

RowSink::RowSink(int pins) : ActionItem(XMLNode(), nullptr)
{
    m_nbInputPins = pins;
}

bool RowSink::close()
{
    ++closeCount;
    return false;
}

bool RowSink::take()
{
    // Tested before a row is pulled, so a stopAfter of 0 takes none from the input.
    if (stopAfter >= 0 && int(rows.size()) >= stopAfter)
        return true;
    OneRow *row = getNextRowFromInPin(0);
    if (!row)
        return true;
    if (rows.empty()) {
        names = row->getColNamesDeep();
        metas.clear();
        for (const auto &m : row->getMetaDataDeep())
            metas.push_back(m.type);
    }
    QStringList texts;
    for (int i = 0; i < row->nCol(); ++i) {
        const QString s = row->col(i);
        texts << (s.isNull() ? QStringLiteral("<null>") : s);
    }
    rows.push_back(texts);
    return false;
}

// The recorder is declared before the graph and so outlives it, catching lines logged while the
// graph is torn down. The sink's results are copied out here because the graph has taken the sink
// over.
ReadResult runReader(ActionItem *reader, const QString &graphDir)
{
    RecordingUI ui;
    ReadResult r;
    Graph g;
    g.globals().setGraphDir(graphDir);
    auto *sink = new RowSink;
    g.addAction(reader, 1);
    g.addAction(sink, 2);
    g.link(1, 0, 2, 0, nullptr);
    r.ok = g.run();
    r.names = sink->names;
    r.metas = sink->metas;
    r.rows = sink->rows;
    r.errors = ui.texts(1);
    r.warnings = ui.texts(2);
    r.infos = ui.texts(3);
    return r;
}

// The condition is tested before the clock, so it is tried at least once even with a timeout of 0,
// and one that came true during the last sleep still counts.
bool waitUntil(const std::function<bool()> &condition, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Only the pointer to the name is kept, so the name must outlive this object. m_had tells a
// variable that was set but empty from one that was not set.
ScopedEnv::ScopedEnv(const char *name, const QByteArray &value)
    : m_name(name), m_had(qEnvironmentVariableIsSet(name)), m_old(qgetenv(name))
{
    qputenv(name, value);
}

ScopedEnv::~ScopedEnv()
{
    if (m_had)
        qputenv(m_name, m_old);
    else
        qunsetenv(m_name);
}

FifoReader::FifoReader(const QString &path, size_t chunk) : m_path(path)
{
    m_thread = std::thread([this, chunk] {
        // Opening a FIFO for reading blocks until a writer opens it, which is why this happens on
        // the thread and not in the constructor.
        const int fd = ::open(QFile::encodeName(m_path).constData(), O_RDONLY | O_CLOEXEC);
        m_state = 1;
        std::vector<char> buf(chunk);
        ssize_t n;
        while (fd >= 0 && (n = ::read(fd, buf.data(), buf.size())) > 0)
            m_received.append(buf.data(), n);
        if (fd >= 0)
            ::close(fd);
        m_state = 2;
    });
}

FifoReader::~FifoReader()
{
    if (m_thread.joinable())
        finish();
}

QByteArray FifoReader::finish()
{
    // A reader still waiting in its open, or about to open, is let go by a
    // writer that opens and closes; one that is done has read everything.
    while (m_state.load() != 2) {
        // With O_NONBLOCK, opening for writing fails while no reader has the FIFO open, so the
        // loop tries again until the reader arrives or is done.
        const int late = ::open(QFile::encodeName(m_path).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (late >= 0) {
            ::close(late);
            break;
        }
        std::this_thread::yield();
    }
    // The thread appends to m_received without a lock; only after the join may it be read here.
    m_thread.join();
    return m_received;
}

// Zero is tested by itself because it lies below the 1e-7 limit. So 1e-7 gives "0.0000001", while
// 1e21 gives "1e+21".
std::string libraryShortestText(double d)
{
    char buf[400];
    const double a = std::fabs(d);
    const bool plain = a == 0 || (a >= 1e-7 && a < 1e21);
    const auto r =
        std::to_chars(buf, buf + sizeof buf, d, plain ? std::chars_format::fixed : std::chars_format::scientific);
    return std::string(buf, size_t(r.ptr - buf));
}
