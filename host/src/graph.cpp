// The graph model: actions, their links and the variables.
#include "graph_internal.h"

#include "tessaril/action_item.h"
#include "tessaril/action_registry.h"

// Builds the graph that the schedulers run: it owns the actions, gives each a node with its pins,
// joins nodes by links that carry a row queue, and keeps the variables both in a list and in the
// globals. Actions must be added before they are linked, since link finds both ends by id and
// checks pins against the sizes addAction took. A link that would close a cycle is taken back, so
// the links kept never form one.
Graph::Graph(const ActionRegistry *registry) : m_registry(registry) {}

Graph::~Graph()
{
    // Closing comes before the first delete, so an action's close may still use the others.
    // Actions never initialised, or closed by the run, are not closed again.
    closeAll();
    for (ActionItem *a : m_order)
        delete a;
}

void Graph::setVariable(const QString &name, const QString &value)
{
    // A name set again keeps its place in the list, so saveText writes it once, with the latest
    // value.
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
    // A given id must not be in use: action() would find only the first holder.
    if (id > 0)
        action->setId(id);
    if (action->id() <= 0) {
        // With ids 2 and 7 present the new one gets 8; in an empty graph it gets 1.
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
    // node() casts this pointer straight back, so the node must stay at its address.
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
    // Queues into one action share its waitsOn, which names the input it waits for.
    l->queue = std::make_unique<LinkQueue>(&t.waitsOn, &m_globals);
    l->from = &f;
    l->fromPin = fromPin;
    l->to = &t;
    l->toPin = toPin;
    f.out[size_t(fromPin)].push_back(l.get());
    t.in[size_t(toPin)] = l.get();
    m_links.push_back(std::move(l));
    if (hasCycle()) {
        // The link is the last entry in each list, and the raw pointers go before the link they
        // point to is freed.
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
    // Two links between the same nodes count twice here and are taken off twice below.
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
    // Nodes on a cycle never drop to zero: with 1 to 2 and 2 to 1, nothing is ready, and 0 seen
    // differs from 2.
    return seen != m_nodes.size();
}
