/*
 * Finds the column names that reach an input pin by running a private copy of the graph. The copy
 * is built from the saved text and holds only what lies upstream of the pin, with PassOn in place
 * of the actions of families 2 and 3. A NameProbe linked where the asking action would be notes
 * the names of the first row. An empty list stands for every failure, and also for an input
 * without rows.
 */
#include "tessaril/column_probe.h"

#include "tessaril/action_item.h"
#include "tessaril/action_registry.h"
#include "tessaril/graph.h"
#include "tessaril/one_row.h"
#include "tessaril/xml_node.h"

#include <QMap>
#include <QSet>

namespace {

// Takes the first row of its input, keeps its column names, and finishes.
class NameProbe : public ActionItem {
public:
    NameProbe() : ActionItem(XMLNode::emptyNode(), nullptr) { m_nbInputPins = 1; }

    const char *getClassName() const override { return "columnNameProbe"; }
    QString getDescription() const override { return QString(); }
    void saveParameters(QTextStream &) override {}
    void setRunRoutine() override { installRunRoutine(&NameProbe::take); }
    ActionItem *createFromXML(const XMLNode &, GlobalParameters *) override { return new NameProbe; }

    QStringList names;

private:
    bool take()
    {
        // Without a first row the names stay empty, even if the input has declared columns.
        if (const OneRow *row = getNextRowFromInPin(0))
            names = row->getColNamesDeep();
        return true;
    }
};

// Stands in for a writer: its rows go on as they came, nothing is written.
class PassOn : public ActionItem {
public:
    PassOn(int inputPins, int outputPins) : ActionItem(XMLNode::emptyNode(), nullptr)
    {
        m_nbInputPins = inputPins;
        m_nbOutputPins = outputPins;
    }

    const char *getClassName() const override { return "passOn"; }
    QString getDescription() const override { return QString(); }
    void saveParameters(QTextStream &) override {}
    void setRunRoutine() override { installRunRoutine(&PassOn::pass); }
    ActionItem *createFromXML(const XMLNode &, GlobalParameters *) override { return new PassOn(1, 1); }

private:
    bool pass()
    {
        const OneRow *row = getNextRowFromInPin(0);
        if (!row)
            return true;
        // Only pin 0 is passed on, whatever the pin counts. The cells are not copied, just their
        // pointers. Returning false below asks for another call; true ends the action.
        getOutputRowForOutputPin(0)->copyFrom(*row);
        setRowReadyForOutput(0);
        return false;
    }
};

struct PinLink {
    int from = 0, fromPin = 0, to = 0, toPin = 0;
};

bool readPin(const char *text, int *id, int *pin)
{
    // "12:0" gives id 12 and pin 0. A missing attribute becomes an empty text, which has no colon
    // and so fails. Both outputs are written even on failure, so the result must be checked.
    const QString s = QString::fromUtf8(xmltoa(text));
    const qsizetype colon = s.indexOf(QLatin1Char(':'));
    bool okId = false, okPin = false;
    *id = s.left(colon).toInt(&okId);
    *pin = s.mid(colon + 1).toInt(&okPin);
    return colon > 0 && okId && okPin;
}

} // namespace

QStringList probeInputColumnNames(Graph &graph, const ActionItem *action, int pin)
{
    const ActionRegistry *registry = graph.registry();
    if (!registry || !action)
        return {};

    // The saved form is the graph as the user sees it now, edits included.
    const XMLNode root = XMLNode::parseString(graph.saveText().toUtf8(), "graph");
    QMap<int, XMLNode> elements;
    std::vector<PinLink> links;
    for (int i = 0; i < root.nChildNode(); ++i) {
        const XMLNode child = root.getChildNode(i);
        const QByteArray name = child.getName();
        // Variables are taken from the live globals further down.
        if (name == "variable")
            continue;
        if (name == "link") {
            PinLink l;
            if (readPin(child.getAttribute("from"), &l.from, &l.fromPin) &&
                readPin(child.getAttribute("to"), &l.to, &l.toPin))
                links.push_back(l);
            continue;
        }
        elements.insert(xmltoi(child.getAttribute("id"), 0), child);
    }

    const PinLink *into = nullptr;
    // Points into links, which must not grow after this. If several links enter the pin, the last
    // one counts.
    for (const PinLink &l : links)
        if (l.to == action->id() && l.toPin == pin)
            into = &l;
    if (!into)
        return {};

    // Walks the links backwards. With links 1 to 2 and 2 to 3, asking for action 3 starts from 2
    // and adds 1; action 3 itself stays out. An id is queued only when it is new to the set, so a
    // loop in the graph ends too.
    QSet<int> upstream{into->from};
    for (QList<int> todo{into->from}; !todo.isEmpty();) {
        const int id = todo.takeLast();
        for (const PinLink &l : links)
            if (l.to == id && !upstream.contains(l.from)) {
                upstream.insert(l.from);
                todo << l.from;
            }
    }

    // A graph of its own, so the run leaves the user's actions alone. It gets the same folder,
    // document version and variables, so that file names and texts expand as they do in the
    // original.
    Graph copy(registry);
    GlobalParameters &g = copy.globals();
    g.setGraphDir(graph.globals().graphDir());
    g.setDocumentVersion(graph.globals().documentVersion());
    const auto &variables = graph.globals().variables();
    for (auto it = variables.begin(); it != variables.end(); ++it)
        g.setVariable(it.key(), it.value());

    int nextId = 1;
    for (const ActionItem *original : graph.actions()) {
        // Counted before the upstream test, so the probe's id is above that of every action in the
        // graph: ids 3 and 7 give 8.
        nextId = std::max(nextId, original->id() + 1);
        if (!upstream.contains(original->id()))
            continue;
        ActionItem *a = nullptr;
        if (original->family() == 2 || original->family() == 3)
            a = new PassOn(original->numberOfInputPins(), original->numberOfOutputPins());
        else
            a = registry->create(QString::fromUtf8(original->getClassName()), elements.value(original->id()), &g);
        // The class is not in the registry. Without this action the upstream part would be
        // incomplete, so the search gives up.
        if (!a)
            return {};
        copy.addAction(a, original->id());
    }
    // Links that lead out of the upstream part are dropped; one that cannot be made again ends the
    // search.
    for (const PinLink &l : links)
        if (upstream.contains(l.from) && upstream.contains(l.to) &&
            !copy.link(l.from, l.fromPin, l.to, l.toPin, nullptr))
            return {};
    auto *probe = new NameProbe;
    copy.addAction(probe, nextId);
    // The probe hangs on the very output pin that feeds the pin asked about.
    if (!copy.link(into->from, into->fromPin, nextId, 0, nullptr))
        return {};
    copy.run();
    return probe->names;
}
