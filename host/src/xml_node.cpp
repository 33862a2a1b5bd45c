/*
 * Parses XML text into a tree of elements and hands out small handles onto it, with helpers that
 * convert attribute texts, escape text and store string lists. The parser builds the tree under an
 * unnamed document element, then searches it for the wanted root. Handles are made from the shared
 * document and a raw element pointer, and child handles pass the document on. The character
 * pointers they return lie inside the tree, so they must not outlive it. An empty handle answers
 * with null, 0 or another empty handle, so lookups can be chained without checks.
 */
#include "tessaril/xml_node.h"

#include <QXmlStreamReader>

#include <cstdlib>
#include <cstring>

struct XMLNode::Element {
    QByteArray name;
    std::vector<std::pair<QByteArray, QByteArray>> attributes;
    QByteArray text;
    bool hasText = false;
    std::vector<std::unique_ptr<Element>> children;

    // Frees the subtree from a list of its own: a destructor that recursed
    // would need stack in proportion to the depth.
    ~Element()
    {
        std::vector<std::unique_ptr<Element>> todo = std::move(children);
        while (!todo.empty()) {
            std::unique_ptr<Element> e = std::move(todo.back());
            todo.pop_back();
            // The children are moved out before e goes out of scope, so its own destructor finds
            // an empty list and the nesting of destructors stays one deep.
            for (auto &c : e->children)
                todo.push_back(std::move(c));
            e->children.clear();
        }
    }
};

namespace {

const char *listItemTag = "s";

} // namespace

XMLNode XMLNode::parseString(const QByteArray &utf8, const char *rootName, XMLResults *results)
{
    QXmlStreamReader reader(utf8);
    auto document = std::make_shared<Element>();
    // Holds the open elements, innermost last, with the document at the bottom. The raw pointers
    // stay valid while the child lists grow, as each element is a heap object of its own.
    std::vector<Element *> stack{document.get()};

    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement: {
            // The documents read here (parameters, graphs, table headers)
            // are a few levels deep; a deeper one is damaged or hostile.
            if (stack.size() > size_t(maxDepth)) {
                reader.raiseError(QStringLiteral("elements are nested deeper than %1 levels").arg(maxDepth));
                break;
            }
            auto e = std::make_unique<Element>();
            // Elements keep their local name but attributes their qualified one: <a:b c:d='1'/> is
            // found as b with the attribute c:d.
            e->name = reader.name().toUtf8();
            const auto attrs = reader.attributes();
            e->attributes.reserve(attrs.size());
            for (const auto &a : attrs)
                e->attributes.emplace_back(a.qualifiedName().toUtf8(), a.value().toUtf8());
            Element *raw = e.get();
            stack.back()->children.push_back(std::move(e));
            stack.push_back(raw);
            break;
        }
        case QXmlStreamReader::EndElement:
            stack.pop_back();
            break;
        case QXmlStreamReader::Characters:
            // White space between elements is dropped, and so is an element's text of nothing
            // else, for which getText gives null. Pieces around children are joined: <a>x<b/>y</a>
            // has the text xy.
            if (stack.size() > 1 && !reader.isWhitespace()) {
                stack.back()->text += reader.text().toUtf8();
                stack.back()->hasText = true;
            }
            break;
        default:
            break;
        }
    }
    if (reader.hasError()) {
        if (results) {
            results->ok = false;
            results->line = reader.lineNumber();
            results->column = reader.columnNumber();
            results->message = reader.errorString();
        }
        return XMLNode();
    }

    // Depth-first search for the wanted element, as the document may hold it
    // below other elements.
    std::vector<const Element *> todo;
    // Pushed in reverse so that the first child is popped first; the search thus meets elements in
    // document order and returns the earliest match.
    for (auto it = document->children.rbegin(); it != document->children.rend(); ++it)
        todo.push_back(it->get());
    while (!todo.empty()) {
        const Element *e = todo.back();
        todo.pop_back();
        if (!rootName || e->name == rootName) {
            if (results)
                *results = XMLResults();
            return XMLNode(document, e);
        }
        for (auto it = e->children.rbegin(); it != e->children.rend(); ++it)
            todo.push_back(it->get());
    }
    if (results) {
        results->ok = false;
        results->message = rootName ? QStringLiteral("element '%1' not found").arg(QString::fromUtf8(rootName))
                                    : QStringLiteral("no element found");
    }
    return XMLNode();
}

const char *XMLNode::getName() const
{
    return d ? d->name.constData() : nullptr;
}

int XMLNode::nChildNode() const
{
    return d ? int(d->children.size()) : 0;
}

int XMLNode::nChildNode(const char *name) const
{
    if (!d)
        return 0;
    int n = 0;
    for (const auto &c : d->children)
        n += c->name == name;
    return n;
}

XMLNode XMLNode::getChildNode(int i) const
{
    if (!d || i < 0 || i >= int(d->children.size()))
        return XMLNode();
    return XMLNode(m_root, d->children[size_t(i)].get());
}

XMLNode XMLNode::getChildNode(const char *name, int i) const
{
    if (!d)
        return XMLNode();
    for (const auto &c : d->children) {
        // The index is counted down only on a matching name: with children a, b, a and i = 1, the
        // first a makes it 0, b leaves it alone and the second a is returned.
        if (c->name == name && i-- == 0)
            return XMLNode(m_root, c.get());
    }
    return XMLNode();
}

const char *XMLNode::getText() const
{
    return d && d->hasText ? d->text.constData() : nullptr;
}

const char *XMLNode::getAttribute(const char *name) const
{
    if (!d)
        return nullptr;
    // Null means that the attribute is absent; one that is present but empty gives an empty
    // string, so xmltoa applies its default only to the former.
    for (const auto &a : d->attributes) {
        if (a.first == name)
            return a.second.constData();
    }
    return nullptr;
}

int XMLNode::nAttribute() const
{
    return d ? int(d->attributes.size()) : 0;
}

const char *XMLNode::getAttributeName(int i) const
{
    return d && i >= 0 && i < nAttribute() ? d->attributes[size_t(i)].first.constData() : nullptr;
}

const char *XMLNode::getAttributeValue(int i) const
{
    return d && i >= 0 && i < nAttribute() ? d->attributes[size_t(i)].second.constData() : nullptr;
}

const char *xmltoa(const char *t, const char *def)
{
    return t ? t : def;
}

int xmltoi(const char *t, int def)
{
    // The default stands for null or empty text only: text without leading digits gives 0, and
    // "12px" gives 12.
    if (!t || !*t)
        return def;
    return int(std::strtol(t, nullptr, 10));
}

bool xmltob(const char *t, bool def)
{
    if (!t || !*t)
        return def;
    // Only the first character counts, so "no" and "01" are false and "10" is true. Empty text
    // must be ruled out before, as strchr also finds the terminator.
    return !std::strchr("0fFnN", *t);
}

QStringList fromXMLSL(const XMLNode &listNode, const QStringList &def)
{
    // An absent list gives the default, while a list that is there without items gives an empty
    // one. An item without text still adds an entry.
    if (listNode.isEmpty())
        return def;
    QStringList out;
    const int n = listNode.nChildNode(listItemTag);
    for (int i = 0; i < n; ++i)
        out << QString::fromUtf8(xmltoa(listNode.getChildNode(listItemTag, i).getText()));
    return out;
}

void toXML(const QStringList &list, QTextStream &out)
{
    for (const QString &s : list)
        out << '<' << listItemTag << '>' << ToXMLStringTool::toXML(s) << "</" << listItemTag << '>';
}

QString ToXMLStringTool::toXML(const QString &text)
{
    QString out;
    out.reserve(text.size() + 8);
    for (QChar c : text) {
        switch (c.unicode()) {
        case '&': out += QLatin1String("&amp;"); break;
        case '<': out += QLatin1String("&lt;"); break;
        case '>': out += QLatin1String("&gt;"); break;
        case '\'': out += QLatin1String("&apos;"); break;
        case '"': out += QLatin1String("&quot;"); break;
        // Attribute values are normalised by parsers: keep line breaks and
        // tabs as references so that they survive a save and a load.
        case '\n': out += QLatin1String("&#10;"); break;
        case '\r': out += QLatin1String("&#13;"); break;
        case '\t': out += QLatin1String("&#9;"); break;
        default: out += c;
        }
    }
    return out;
}
