// A graph's file form: loading and saving its XML.
#include "graph_internal.h"

#include "tessaril/action_item.h"
#include "tessaril/action_registry.h"
#include "tessaril/main_ui.h"
#include "tessaril/xml_node.h"

#include <QFile>
#include <QFileInfo>
#include <QTextStream>

// Reads a graph from XML and writes it back. loadFile hands the file's bytes and folder to
// loadText and puts the path in front of its error. loadText goes through the root's children in
// order, setting variables and creating actions as it meets them, and makes the links last.
// Nothing is cleared or rolled back, so a failed load leaves the graph partly filled. saveText
// writes variables, actions and links in an order that loadText can take.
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
    // "12:0" gives id 12 and pin 0. "12" and ":0" fail here, "1:2:3" fails because "2:3" is no
    // number, and a negative pin passes and is left for link to refuse.
    bool okPin = colon > 0;
    *id = s.left(colon).toInt(&okId);
    if (okPin)
        *pin = s.mid(colon + 1).toInt(&okPin);
    return okId && okPin;
}

} // namespace

bool Graph::loadText(const QByteArray &xml, const QString &graphDir, QString *error)
{
    // The folder and the version below are set before the loop, so they are in place when create
    // is handed the globals.
    m_globals.setGraphDir(graphDir);
    XMLResults res;
    XMLNode root = XMLNode::parseString(xml, "graph", &res);
    if (root.isEmpty()) {
        if (error)
            *error = res.line ? QStringLiteral("line %1, column %2: %3").arg(res.line).arg(res.column).arg(res.message)
                              : QStringLiteral("no <graph> element: %1").arg(res.message);
        return false;
    }
    // A version that is not a number counts as 0, yet its text is kept for saving. Without the
    // attribute the document counts as 4.0.
    if (const char *v = root.getAttribute("version")) {
        m_versionAttr = QString::fromUtf8(v);
        m_globals.setDocumentVersion(QByteArray(v).toDouble());
    }
    else
        m_globals.setDocumentVersion(4.0);

    struct PendingLink {
        int from, fromPin, to, toPin;
    };
    // Links wait here until all actions exist, so a link may stand above the actions it names.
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
            // Any element that is not a variable or link is taken as an action. Refusing ids of 0
            // or below and ids in use means that addAction never has to number a loaded action.
            const int id = xmltoi(child.getAttribute("id"), 0);
            if (id <= 0 || action(id)) {
                if (error)
                    *error = QStringLiteral("element %1 <%2>: the id must be a unique number above 0").arg(i + 1).arg(name);
                return false;
            }
            // Variables that stand above this element are already set in the globals at this
            // point; those below are not.
            ActionItem *a = m_registry ? m_registry->create(name, child, &m_globals) : nullptr;
            if (!a) {
                if (error)
                    *error = QStringLiteral("element %1: unknown action '%2'").arg(i + 1).arg(name);
                return false;
            }
            addAction(a, id);
        }
    }
    // The first link refused ends the load with link's own message, and the links made before it
    // stay.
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
    // Variables go out before the actions, so that a reload has set them when it creates the first
    // action.
    for (const auto &v : m_variables)
        out << "<variable name='" << ToXMLStringTool::toXML(v.first) << "' value='"
            << ToXMLStringTool::toXML(v.second) << "'/>\n";
    for (ActionItem *a : m_order)
        a->saveParameters(out);
    // Keeping the order of m_links gives each output pin its readers in the same order after a
    // reload.
    for (const auto &l : m_links)
        out << "<link from='" << l->from->action->id() << ':' << l->fromPin << "' to='" << l->to->action->id()
            << ':' << l->toPin << "'/>\n";
    out << "</graph>\n";
    out.flush();
    return text;
}
