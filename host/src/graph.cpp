#include "tessaril/graph.h"

#include "tessaril/action_item.h"
#include "tessaril/action_registry.h"
#include "tessaril/main_ui.h"
#include "tessaril/one_row.h"
#include "tessaril/run_stop.h"
#include "tessaril/xml_node.h"

#include "link_queue.h"
#include "written_rows.h"

#include <QFile>
#include <QFileInfo>
#include <QTextStream>

#include <chrono>
#include <ctime>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

namespace {

void failOnException(ActionItem *action, GlobalParameters &globals, const char *what) noexcept
{
    // The message may need memory too: then the run fails without it.
    try {
        const QString name = QString::fromUtf8(action->getClassName());
        MainUI::instance()->addLog(1, what ? QStringLiteral("ERROR in '%1': %2").arg(name, QString::fromUtf8(what))
                                           : QStringLiteral("ERROR in '%1': not enough memory").arg(name));
    } catch (...) {
    }
    globals.setRunStatus(GlobalParameters::Failed);
    action->m_errorFlag = true;
}

// A host action, or a link queue that cannot grow under it, may throw
// (std::bad_alloc above all): the run fails with a message, as at the
// plug-in's entry points, instead of ending the process without cleanup.
// An exception counts as the call's "finished".
template <class Call> bool guarded(ActionItem *action, GlobalParameters &globals, Call &&call) noexcept
{
    try {
        return call();
    } catch (const std::bad_alloc &) {
        failOnException(action, globals, nullptr);
    } catch (const std::exception &e) {
        failOnException(action, globals, e.what());
    } catch (...) {
        failOnException(action, globals, "unknown exception");
    }
    return true;
}

} // namespace

namespace {

// The bytes of one row waiting in a link: all cells copied one after the
// other, each cell found by its offset.
struct QueuedRow {
    const std::shared_ptr<RowSchema> *schema = nullptr;
    std::unique_ptr<char[]> bytes;
    size_t capacity = 0;
    std::vector<uint32_t> offsets;
};

enum CellKind : uint8_t { KindInteger, KindFloat, KindText };

} // namespace

struct Graph::Node {
    ActionItem *action = nullptr;
    std::vector<Link *> in;                 // one link at most per input pin
    std::vector<std::vector<Link *>> out;   // any number per output pin
    std::vector<OneRow> inRows;
    std::vector<OneRow> declaredRows; // per input pin, for an empty input
    ActionStats stats;
    std::function<bool(const OneRow &)> written; // a writer's row test, when it has one
    bool writePending = false;                   // the last row taken is to be written
    bool initialised = false;
    bool finished = false;
    bool closed = false;

    // The pipelined host's state of this action.
    std::thread thread;
    bool tookRow = false; // a row was taken since the last end of an input
    bool toldEnd = false;
    std::atomic<const LinkQueue *> waitsOn{nullptr}; // the input it waits for rows on
    std::atomic<int> openReaders{0};                 // linked readers that still read
    alignas(64) std::atomic<qint64> rowsRead{0};     // a source's rows, for the progress line
    char padding[64 - sizeof(std::atomic<qint64>)];
};

struct Graph::Link {
    Node *from = nullptr;
    int fromPin = 0;
    Node *to = nullptr;
    int toPin = 0;

    // A ring of row indices into a pool that is reused once warm, so that a
    // row costs no allocation.
    std::vector<std::unique_ptr<QueuedRow>> pool;
    std::vector<QueuedRow *> freeRows;
    std::vector<QueuedRow *> ring;
    size_t head = 0;
    size_t count = 0;
    QueuedRow *held = nullptr; // the row handed out last, valid until the next pull
    bool carriedRow = false;
    // The producer's columns when it ended normally without a row on this
    // link: an empty table keeps its header.
    std::shared_ptr<RowSchema> declared;

    // The queue between the two actions' threads, for a pipelined run.
    std::unique_ptr<LinkQueue> queue;

    // Every schema seen on this link, kept for the rows that point at it.
    std::deque<std::shared_ptr<RowSchema>> schemas;
    std::vector<uint8_t> kinds;

    void push(const OneRow &row)
    {
        carriedRow = true;
        if (schemas.empty() || schemas.back().get() != row.schema().get()) {
            schemas.push_back(row.schema());
            const auto &metas = row.getMetaDataDeep();
            kinds.resize(metas.size());
            for (size_t i = 0; i < metas.size(); ++i)
                kinds[i] = metas[i].type == MetaTypeInteger ? KindInteger
                           : metas[i].type == MetaTypeFloat ? KindFloat
                                                            : KindText;
        }
        QueuedRow *q;
        if (!freeRows.empty()) {
            q = freeRows.back();
            freeRows.pop_back();
        } else {
            pool.push_back(std::make_unique<QueuedRow>());
            q = pool.back().get();
        }
        q->schema = &schemas.back();

        const int n = row.nCol();
        q->offsets.resize(size_t(n));
        size_t total = 0;
        for (int i = 0; i < n; ++i) {
            q->offsets[size_t(i)] = uint32_t(total);
            const uint8_t k = kinds[size_t(i)];
            total += k == KindInteger ? 4 : k == KindFloat ? 8 : hostCellSize(MetaTypeText, row.cell(i));
        }
        if (total > q->capacity) {
            q->capacity = std::max(total, q->capacity * 2);
            q->bytes = std::make_unique<char[]>(q->capacity);
        }
        char *dst = q->bytes.get();
        for (int i = 0; i < n; ++i) {
            const uint32_t start = q->offsets[size_t(i)];
            const uint32_t end = i + 1 < n ? q->offsets[size_t(i) + 1] : uint32_t(total);
            std::memcpy(dst + start, row.cell(i), end - start);
        }

        if (count == ring.size()) {
            std::vector<QueuedRow *> bigger(ring.empty() ? 16 : ring.size() * 2);
            for (size_t i = 0; i < count; ++i)
                bigger[i] = ring[(head + i) % ring.size()];
            ring.swap(bigger);
            head = 0;
        }
        ring[(head + count) % ring.size()] = q;
        ++count;
    }

    void releaseHeld()
    {
        if (held) {
            freeRows.push_back(held);
            held = nullptr;
        }
    }

    void pop(OneRow &into)
    {
        QueuedRow *q = ring[head];
        head = (head + 1) % ring.size();
        --count;
        held = q;
        if (into.schema().get() != q->schema->get())
            into.setSchema(*q->schema);
        char **cells = into.getAllColForWrite();
        const size_t n = q->offsets.size();
        char *base = q->bytes.get();
        for (size_t i = 0; i < n; ++i)
            cells[i] = base + q->offsets[i];
    }
};

Graph::Graph(const ActionRegistry *registry) : m_registry(registry) {}

Graph::~Graph()
{
    closeAll();
    for (ActionItem *a : m_order)
        delete a;
}

void Graph::setVariable(const QString &name, const QString &value)
{
    for (auto &v : m_variables) {
        if (v.first == name) {
            v.second = value;
            m_globals.setVariable(name, value);
            return;
        }
    }
    m_variables.emplace_back(name, value);
    m_globals.setVariable(name, value);
}

void Graph::addAction(ActionItem *action, int id)
{
    if (id > 0)
        action->setId(id);
    if (action->id() <= 0) {
        int next = 1;
        for (ActionItem *a : m_order)
            next = std::max(next, a->id() + 1);
        action->setId(next);
    }
    action->m_graph = this;
    if (!action->m_globals)
        action->m_globals = &m_globals;
    auto n = std::make_unique<Node>();
    n->action = action;
    action->m_hostNode = n.get();
    n->in.assign(size_t(action->numberOfInputPins()), nullptr);
    n->inRows.resize(size_t(action->numberOfInputPins()));
    n->declaredRows.resize(size_t(action->numberOfInputPins()));
    n->out.resize(size_t(action->numberOfOutputPins()));
    m_nodes.push_back(std::move(n));
    m_order.push_back(action);
}

ActionItem *Graph::action(int id) const
{
    for (ActionItem *a : m_order)
        if (a->id() == id)
            return a;
    return nullptr;
}

Graph::Node &Graph::node(const ActionItem *a) const
{
    return *static_cast<Node *>(a->m_hostNode);
}

const Graph::ActionStats &Graph::stats(const ActionItem *a) const
{
    return node(a).stats;
}

bool Graph::link(int fromId, int fromPin, int toId, int toPin, QString *error)
{
    ActionItem *from = action(fromId);
    ActionItem *to = action(toId);
    auto fail = [&](const QString &why) {
        if (error)
            *error = QStringLiteral("link from %1:%2 to %3:%4: %5").arg(fromId).arg(fromPin).arg(toId).arg(toPin).arg(why);
        return false;
    };
    if (!from)
        return fail(QStringLiteral("no action with id %1").arg(fromId));
    if (!to)
        return fail(QStringLiteral("no action with id %1").arg(toId));
    Node &f = node(from);
    Node &t = node(to);
    if (fromPin < 0 || size_t(fromPin) >= f.out.size())
        return fail(QStringLiteral("'%1' has no output pin %2").arg(QString::fromUtf8(from->getClassName())).arg(fromPin));
    if (toPin < 0 || size_t(toPin) >= t.in.size())
        return fail(QStringLiteral("'%1' has no input pin %2").arg(QString::fromUtf8(to->getClassName())).arg(toPin));
    if (t.in[size_t(toPin)])
        return fail(QStringLiteral("the input pin is already linked"));
    auto l = std::make_unique<Link>();
    l->queue = std::make_unique<LinkQueue>(&t.waitsOn, &m_globals);
    l->from = &f;
    l->fromPin = fromPin;
    l->to = &t;
    l->toPin = toPin;
    f.out[size_t(fromPin)].push_back(l.get());
    t.in[size_t(toPin)] = l.get();
    m_links.push_back(std::move(l));
    if (hasCycle()) {
        f.out[size_t(fromPin)].pop_back();
        t.in[size_t(toPin)] = nullptr;
        m_links.pop_back();
        return fail(QStringLiteral("it would make a cycle"));
    }
    return true;
}

bool Graph::hasCycle() const
{
    // Kahn's algorithm over the action nodes.
    std::vector<int> indegree(m_nodes.size(), 0);
    auto indexOf = [&](const Node *n) {
        for (size_t i = 0; i < m_nodes.size(); ++i)
            if (m_nodes[i].get() == n)
                return i;
        return size_t(0);
    };
    for (const auto &l : m_links)
        ++indegree[indexOf(l->to)];
    std::vector<size_t> ready;
    for (size_t i = 0; i < m_nodes.size(); ++i)
        if (indegree[i] == 0)
            ready.push_back(i);
    size_t seen = 0;
    while (!ready.empty()) {
        const size_t i = ready.back();
        ready.pop_back();
        ++seen;
        for (const auto &pin : m_nodes[i]->out)
            for (const Link *l : pin)
                if (--indegree[indexOf(l->to)] == 0)
                    ready.push_back(indexOf(l->to));
    }
    return seen != m_nodes.size();
}

OneRow *Graph::nextRow(ActionItem *a, int pin)
{
    Node &n = node(a);
    if (pin < 0 || size_t(pin) >= n.in.size() || !n.in[size_t(pin)])
        return nullptr;
    Link *l = n.in[size_t(pin)];
    if (m_pipelined)
        return nextRowPiped(n, pin, *l->queue);
    l->releaseHeld();
    while (l->count == 0) {
        if (l->from->finished || failed()) {
            countRowIn(n, pin, nullptr);
            return nullptr;
        }
        step(*l->from);
    }
    OneRow &row = n.inRows[size_t(pin)];
    l->pop(row);
    countRowIn(n, pin, &row);
    return &row;
}

void Graph::rowReady(ActionItem *a, int pin)
{
    Node &n = node(a);
    if (pin < 0 || size_t(pin) >= n.out.size())
        return;
    const OneRow &row = *a->getOutputRowForOutputPin(pin);
    if (m_pipelined) {
        for (Link *l : n.out[size_t(pin)])
            l->queue->push(row);
    } else {
        for (Link *l : n.out[size_t(pin)])
            l->push(row);
    }
    countRowOut(n);
}

OneRow *Graph::nextRowPiped(Node &n, int pin, LinkQueue &q)
{
    OneRow &row = n.inRows[size_t(pin)];
    for (;;) {
        switch (q.next(row)) {
        case LinkQueue::Pull::Row:
            n.tookRow = true;
            countRowIn(n, pin, &row);
            return &row;
        case LinkQueue::Pull::End:
            n.tookRow = false;
            countRowIn(n, pin, nullptr);
            return nullptr;
        case LinkQueue::Pull::Empty:
            break;
        }
        if (m_stopRequested) {
            m_globals.setRunStatus(GlobalParameters::Failed);
            countRowIn(n, pin, nullptr);
            return nullptr;
        }
        // What this action made so far goes on before it waits, and the
        // producers of its other inputs may now let their queues grow.
        for (const auto &links : n.out)
            for (Link *out : links)
                out->queue->flush();
        n.waitsOn.store(&q, std::memory_order_release);
        for (Link *other : n.in)
            if (other && other->queue.get() != &q)
                other->queue->wake();
        q.waitForRows();
        n.waitsOn.store(nullptr, std::memory_order_release);
    }
}

void Graph::prepareCounts(Node &n)
{
    n.stats = ActionStats();
    n.stats.source = n.in.empty();
    n.stats.writer = n.action->m_family == 2 || n.action->m_family == 3;
    n.written = n.stats.writer ? writtenRowTest(*n.action) : nullptr;
}

// A writer's row counts as written once the writer has taken it without a
// failure: when it asks for the next row, or finishes.
void Graph::countRowIn(Node &n, int pin, const OneRow *row)
{
    if (n.writePending && !n.action->m_errorFlag)
        ++n.stats.rowsWritten;
    n.writePending = false;
    if (!row)
        return;
    ++n.stats.rowsIn;
    // A writer writes the rows of its first pin; the others configure it.
    n.writePending = pin == 0 && n.stats.writer && !m_globals.noOutput() && (!n.written || n.written(*row));
}

// A source's rows are the rows read; every other action's rows were read
// once already, upstream.
void Graph::countRowOut(Node &n)
{
    ++n.stats.rowsOut;
    if (!n.stats.source)
        return;
    ++n.stats.rowsIn;
    // Only this action's thread writes its count: no atomic increment.
    n.rowsRead.store(n.stats.rowsIn, std::memory_order_relaxed);
    if ((n.stats.rowsIn & 0x3FFF) == 0 && progress) {
        // Sources on threads of their own take turns.
        std::lock_guard<std::mutex> lock(m_progressMutex);
        progress(rowsRead(), m_timer.elapsed() / 1000.0);
    }
}

qint64 Graph::rowsRead() const
{
    qint64 rows = 0;
    for (const auto &n : m_nodes)
        rows += n->rowsRead.load(std::memory_order_relaxed);
    return rows;
}

const OneRow *Graph::declaredColumns(ActionItem *a, int pin)
{
    Node &n = node(a);
    if (pin < 0 || size_t(pin) >= n.in.size() || !n.in[size_t(pin)] || failed())
        return nullptr;
    const Link *l = n.in[size_t(pin)];
    const std::shared_ptr<RowSchema> declared = m_pipelined ? l->queue->declared() : l->declared;
    if (!declared)
        return nullptr;
    OneRow &row = n.declaredRows[size_t(pin)];
    row.setSchema(declared);
    row.setAllMissing();
    return &row;
}

void Graph::step(Node &n)
{
    if (m_stopRequested)
        m_globals.setRunStatus(GlobalParameters::Failed);
    if (n.finished || failed())
        return;
    if (guarded(n.action, m_globals, [&] { return n.action->runRoutine(); }))
        finish(n);
    if (m_stopRequested)
        m_globals.setRunStatus(GlobalParameters::Failed);
}

void Graph::finish(Node &n)
{
    n.finished = true;
    if (!failed() && !n.action->m_errorFlag) {
        for (size_t pin = 0; pin < n.out.size(); ++pin) {
            const OneRow &row = *n.action->getOutputRowForOutputPin(int(pin));
            if (row.nCol() == 0)
                continue;
            for (Link *l : n.out[pin])
                if (!l->carriedRow)
                    l->declared = row.schema();
        }
    }
    if (n.initialised && !n.closed) {
        n.closed = true;
        guarded(n.action, m_globals, [&] { return n.action->close(); });
        if (!failed())
            countRowIn(n, 0, nullptr);
    }
}

void Graph::closeAll()
{
    for (auto &n : m_nodes) {
        n->finished = true;
        if (n->initialised && !n->closed) {
            n->closed = true;
            guarded(n->action, m_globals, [&] { return n->action->close(); });
        }
    }
}

bool Graph::run()
{
    m_timer.start();
    m_globals.setRunStatus(GlobalParameters::Running);
    const runstop::ThreadScope scope(&m_globals);
    for (auto &n : m_nodes) {
        prepareCounts(*n);
        n->finished = n->closed = n->initialised = false;
        n->rowsRead.store(0);
    }
    m_pipelined = m_threads != 1 && m_nodes.size() > 1;
    if (m_pipelined)
        runPipelined();
    else
        runOnOneThread();
    const bool ok = !failed();
    m_seconds = m_timer.elapsed() / 1000.0;
    if (progress)
        progress(rowsRead(), m_seconds);
    if (ok)
        m_globals.setRunStatus(GlobalParameters::Idle);
    m_pipelined = false;
    return ok;
}

void Graph::runOnOneThread()
{
    for (auto &n : m_nodes) {
        n->action->m_errorFlag = false;
        n->action->m_warningFlag = false;
        n->action->setRunRoutine();
        n->initialised = true;
        if (guarded(n->action, m_globals, [&] { return n->action->init(); })) {
            m_globals.setRunStatus(GlobalParameters::Failed);
            break;
        }
    }

    // The actions that no other action reads from pull the graph, one step
    // each in turn, so that rows fanned out to two of them do not pile up.
    std::vector<Node *> drivers;
    for (auto &n : m_nodes) {
        bool read = false;
        for (const auto &pin : n->out)
            read = read || !pin.empty();
        if (!read)
            drivers.push_back(n.get());
    }
    bool active = !failed();
    while (active && !failed()) {
        active = false;
        for (Node *d : drivers) {
            if (d->finished)
                continue;
            step(*d);
            active = true;
            if (failed())
                break;
        }
    }
    // Writers finish their files in close: a failure there fails the run.
    closeAll();
    for (auto &l : m_links) {
        l->releaseHeld();
        l->carriedRow = false;
        l->declared.reset();
        l->count = 0;
        l->head = 0;
        l->freeRows.clear();
        for (auto &q : l->pool)
            l->freeRows.push_back(q.get());
    }
}

void Graph::runPipelined()
{
    // The C library reads the time zone under a lock of its own, which the
    // thread checker cannot see: read once here, before the actions'
    // threads, a zone named in TZ is only compared later.
    tzset();
    for (auto &l : m_links)
        l->queue->reset();
    for (auto &n : m_nodes) {
        n->action->m_errorFlag = false;
        n->action->m_warningFlag = false;
        int readers = 0;
        for (const auto &pin : n->out)
            readers += int(pin.size());
        n->openReaders.store(readers);
        n->tookRow = n->toldEnd = false;
        n->waitsOn.store(nullptr);
    }
    m_initTurn = 0;
    m_nodesDone = 0;
    for (size_t i = 0; i < m_nodes.size(); ++i)
        m_nodes[i]->thread = std::thread(&Graph::runNode, this, std::ref(*m_nodes[i]), i);

    // This thread watches for a stop asked from a signal handler, which
    // cannot wake anyone, and for a failure to pass on to waiting actions.
    const auto step = std::chrono::milliseconds(100);
    bool woken = false;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_runMutex);
            if (m_runDone.wait_for(lock, step, [this] { return m_nodesDone == m_nodes.size(); }))
                break;
        }
        if (m_stopRequested)
            m_globals.setRunStatus(GlobalParameters::Failed);
        if (failed() && !woken) {
            wakeAllQueues();
            woken = true;
        }
    }
    for (auto &n : m_nodes)
        n->thread.join();
}

// After a failure elsewhere, an action still takes the rows that were
// handed to it before, as it would have on one thread, where each row is
// taken as soon as it is handed on; then it stops. A stop asked for by the
// user drops them.
bool Graph::drainAfterFailure(Node &n)
{
    bool rowsLeft = false;
    for (Link *l : n.in) {
        if (!l)
            continue;
        while (!l->queue->waitForEnd())
            if (m_stopRequested)
                return false;
        rowsLeft = rowsLeft || l->queue->hasRows();
    }
    if (rowsLeft)
        return true;
    // On one thread, the action that pulled the row that failed is told at
    // once that its input ended; here it is given that one more call.
    if (n.tookRow && !n.toldEnd) {
        n.toldEnd = true;
        return true;
    }
    return false;
}

void Graph::wakeAllQueues()
{
    for (auto &l : m_links)
        l->queue->wake();
}

// One action's whole run on its own thread: init (in the graph's order, one
// after the other, as on one thread), the run routine until it finishes,
// then close. The thread lives until every action has closed, so that
// children that die with the thread that started them outlive every action
// that may use them.
void Graph::runNode(Node &n, size_t index)
{
    const runstop::ThreadScope scope(&m_globals);
    {
        std::unique_lock<std::mutex> lock(m_runMutex);
        m_runDone.wait(lock, [&] { return m_initTurn == index; });
    }
    if (!failed()) {
        n.action->setRunRoutine();
        n.initialised = true;
        if (guarded(n.action, m_globals, [&] { return n.action->init(); }))
            m_globals.setRunStatus(GlobalParameters::Failed);
    }
    {
        std::unique_lock<std::mutex> lock(m_runMutex);
        ++m_initTurn;
        m_runDone.notify_all();
        m_runDone.wait(lock, [&] { return m_initTurn == m_nodes.size(); });
    }

    bool normalEnd = false;
    const bool hasReaders = n.openReaders.load() > 0;
    while (n.initialised) {
        if (m_stopRequested) {
            m_globals.setRunStatus(GlobalParameters::Failed);
            break;
        }
        if (failed() && !drainAfterFailure(n))
            break;
        // Every action that read this one's rows has finished early.
        if (hasReaders && n.openReaders.load(std::memory_order_relaxed) == 0)
            break;
        if (guarded(n.action, m_globals, [&] { return n.action->runRoutine(); })) {
            normalEnd = !failed() && !n.action->m_errorFlag;
            break;
        }
    }
    n.finished = true;
    for (Link *l : n.in)
        if (l && l->queue->close())
            l->from->openReaders.fetch_sub(1);

    // The columns declared for pins that carried no row, taken before close.
    std::vector<std::shared_ptr<RowSchema>> declared(n.out.size());
    for (size_t pin = 0; pin < n.out.size(); ++pin) {
        const OneRow &row = *n.action->getOutputRowForOutputPin(int(pin));
        if (row.nCol() > 0)
            declared[pin] = row.schema();
    }
    if (n.initialised) {
        n.closed = true;
        guarded(n.action, m_globals, [&] { return n.action->close(); });
        if (!failed())
            countRowIn(n, 0, nullptr);
    }
    // A writer's rows count as ended only once its close has succeeded.
    normalEnd = normalEnd && !failed();
    for (size_t pin = 0; pin < n.out.size(); ++pin)
        for (Link *l : n.out[pin])
            l->queue->finish(normalEnd && !l->queue->carriedRow() ? declared[pin] : nullptr);
    if (failed())
        wakeAllQueues();

    // A child process that this action started for others (an engine that
    // several actions share) dies with the thread that started it: the
    // thread ends only with the run.
    std::unique_lock<std::mutex> lock(m_runMutex);
    ++m_nodesDone;
    m_runDone.notify_all();
    m_runDone.wait(lock, [this] { return m_nodesDone == m_nodes.size(); });
}

bool Graph::loadFile(const QString &path, QString *error)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        if (error)
            *error = QStringLiteral("cannot open graph file '%1': %2").arg(path, f.errorString());
        return false;
    }
    const QByteArray text = f.readAll();
    QString why;
    if (!loadText(text, QFileInfo(path).absolutePath(), &why)) {
        if (error)
            *error = QStringLiteral("graph file '%1': %2").arg(path, why);
        return false;
    }
    return true;
}

namespace {

bool parsePinRef(const char *text, int *id, int *pin)
{
    const QString s = QString::fromUtf8(xmltoa(text));
    const qsizetype colon = s.indexOf(QLatin1Char(':'));
    bool okId = false;
    bool okPin = colon > 0;
    *id = s.left(colon).toInt(&okId);
    if (okPin)
        *pin = s.mid(colon + 1).toInt(&okPin);
    return okId && okPin;
}

} // namespace

bool Graph::loadText(const QByteArray &xml, const QString &graphDir, QString *error)
{
    m_globals.setGraphDir(graphDir);
    XMLResults res;
    XMLNode root = XMLNode::parseString(xml, "graph", &res);
    if (root.isEmpty()) {
        if (error)
            *error = res.line ? QStringLiteral("line %1, column %2: %3").arg(res.line).arg(res.column).arg(res.message)
                              : QStringLiteral("no <graph> element: %1").arg(res.message);
        return false;
    }
    if (const char *v = root.getAttribute("version")) {
        m_versionAttr = QString::fromUtf8(v);
        m_globals.setDocumentVersion(QByteArray(v).toDouble());
    }
    else
        m_globals.setDocumentVersion(4.0);

    struct PendingLink {
        int from, fromPin, to, toPin;
    };
    std::vector<PendingLink> links;
    for (int i = 0; i < root.nChildNode(); ++i) {
        const XMLNode child = root.getChildNode(i);
        const QString name = QString::fromUtf8(child.getName());
        if (name == QLatin1String("variable")) {
            const char *varName = child.getAttribute("name");
            if (!varName || !*varName) {
                if (error)
                    *error = QStringLiteral("element %1: <variable> without a name").arg(i + 1);
                return false;
            }
            setVariable(QString::fromUtf8(varName), QString::fromUtf8(xmltoa(child.getAttribute("value"))));
        } else if (name == QLatin1String("link")) {
            PendingLink l{};
            if (!parsePinRef(child.getAttribute("from"), &l.from, &l.fromPin) ||
                !parsePinRef(child.getAttribute("to"), &l.to, &l.toPin)) {
                if (error)
                    *error = QStringLiteral("element %1: a <link> needs from='id:pin' and to='id:pin'").arg(i + 1);
                return false;
            }
            links.push_back(l);
        } else {
            const int id = xmltoi(child.getAttribute("id"), 0);
            if (id <= 0 || action(id)) {
                if (error)
                    *error = QStringLiteral("element %1 <%2>: the id must be a unique number above 0").arg(i + 1).arg(name);
                return false;
            }
            ActionItem *a = m_registry ? m_registry->create(name, child, &m_globals) : nullptr;
            if (!a) {
                if (error)
                    *error = QStringLiteral("element %1: unknown action '%2'").arg(i + 1).arg(name);
                return false;
            }
            addAction(a, id);
        }
    }
    for (const PendingLink &l : links) {
        if (!link(l.from, l.fromPin, l.to, l.toPin, error))
            return false;
    }
    return true;
}

QString Graph::saveText()
{
    QString text;
    QTextStream out(&text);
    if (m_versionAttr.isNull())
        out << "<graph>\n";
    else
        out << "<graph version='" << ToXMLStringTool::toXML(m_versionAttr) << "'>\n";
    for (const auto &v : m_variables)
        out << "<variable name='" << ToXMLStringTool::toXML(v.first) << "' value='"
            << ToXMLStringTool::toXML(v.second) << "'/>\n";
    for (ActionItem *a : m_order)
        a->saveParameters(out);
    for (const auto &l : m_links)
        out << "<link from='" << l->from->action->id() << ':' << l->fromPin << "' to='" << l->to->action->id()
            << ':' << l->toPin << "'/>\n";
    out << "</graph>\n";
    out.flush();
    return text;
}
