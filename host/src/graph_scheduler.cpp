// Running a graph: on one thread, each action pulling rows from the one
// before it, or each action on a thread of its own with link queues.
#include "graph_internal.h"

#include "tessaril/action_item.h"
#include "tessaril/main_ui.h"
#include "tessaril/run_stop.h"

#include "written_rows.h"

#include <chrono>
#include <condition_variable>
#include <ctime>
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

OneRow *Graph::nextRow(ActionItem *a, int pin)
{
    Node &n = node(a);
    if (pin < 0 || size_t(pin) >= n.in.size() || !n.in[size_t(pin)])
        return nullptr;
    Link *l = n.in[size_t(pin)];
    if (m_pipelined)
        return nextRowPiped(n, pin, *l->queue);
    // On one thread: the action upstream runs until it hands a row on or
    // finishes. Rows queued before a failure are still taken, as on threads.
    OneRow &row = n.inRows[size_t(pin)];
    for (;;) {
        switch (l->queue->next(row)) {
        case LinkQueue::Pull::Row:
            countRowIn(n, pin, &row);
            return &row;
        case LinkQueue::Pull::End:
            countRowIn(n, pin, nullptr);
            return nullptr;
        case LinkQueue::Pull::Empty:
            break;
        }
        if (l->from->finished || failed()) {
            countRowIn(n, pin, nullptr);
            return nullptr;
        }
        step(*l->from);
    }
}

// A source's rows are the rows read; every other action's rows were read
// once already, upstream.
inline void Graph::countRowOut(Node &n)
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

void Graph::rowReady(ActionItem *a, int pin)
{
    Node &n = node(a);
    if (pin < 0 || size_t(pin) >= n.out.size())
        return;
    // The row is there already, unless the action never asked for it.
    const OneRow &row =
        size_t(pin) < a->m_outRows.size() ? a->m_outRows[size_t(pin)] : *a->getOutputRowForOutputPin(pin);
    for (Link *l : n.out[size_t(pin)])
        l->queue->push(row);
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

qint64 Graph::rowsRead() const
{
    qint64 rows = 0;
    for (const auto &n : m_nodes)
        rows += n->rowsRead.load(std::memory_order_relaxed);
    return rows;
}

// Called on the action's own thread, as its other counts are; read once
// the run is over.
void Graph::countMissingValues(ActionItem *a, qint64 count)
{
    node(a).stats.missingValues += count;
}

const OneRow *Graph::declaredColumns(ActionItem *a, int pin)
{
    Node &n = node(a);
    if (pin < 0 || size_t(pin) >= n.in.size() || !n.in[size_t(pin)] || failed())
        return nullptr;
    const Link *l = n.in[size_t(pin)];
    const std::shared_ptr<RowSchema> declared = l->queue->declared();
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

// One thread: the end of an action ends its links, with the columns it
// declared when no row went down one, and drops what it did not read.
void Graph::finish(Node &n)
{
    n.finished = true;
    for (Link *l : n.in)
        if (l)
            l->queue->close();
    const bool normalEnd = !failed() && !n.action->m_errorFlag;
    for (size_t pin = 0; pin < n.out.size(); ++pin) {
        const OneRow &row = *n.action->getOutputRowForOutputPin(int(pin));
        const std::shared_ptr<RowSchema> declared = normalEnd && row.nCol() > 0 ? row.schema() : nullptr;
        for (Link *l : n.out[pin])
            l->queue->finish(l->queue->carriedRow() ? nullptr : declared);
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
    // Rows left in the links (a reader that stopped early, a failed run)
    // let go of their cells and of the owners that keep them, now rather
    // than at the next run.
    for (auto &l : m_links)
        l->queue->reset();
    // So do the rows the actions read last, which a reader that stopped
    // before the end of its input still holds.
    for (auto &n : m_nodes)
        for (OneRow &row : n->inRows)
            row.setCellOwner(nullptr);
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
    for (auto &l : m_links) {
        l->queue->reset();
        l->queue->setSameThread(true);
    }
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
}

void Graph::runPipelined()
{
    // The C library reads the time zone under a lock of its own, which the
    // thread checker cannot see: read once here, before the actions'
    // threads, a zone named in TZ is only compared later.
    tzset();
    for (auto &l : m_links) {
        l->queue->reset();
        l->queue->setSameThread(false);
    }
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
