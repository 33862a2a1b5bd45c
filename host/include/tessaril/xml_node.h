// A small read-only XML tree: the form in which actions receive their
// parameters and in which the QVX reader sees a table header.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTextStream>

#include <memory>
#include <vector>

struct XMLResults {
    bool ok = true;
    qint64 line = 0;
    qint64 column = 0;
    QString message;
};

class XMLNode {
public:
    XMLNode() = default;

    static XMLNode emptyNode() { return XMLNode(); }

    // Elements nested deeper than this make a document fail to parse.
    static constexpr int maxDepth = 1000;

    // Parses a whole document and returns the first element named rootName
    // (the document's root when rootName is null). On failure the result is
    // empty and results, when given, says where and why.
    static XMLNode parseString(const QByteArray &utf8, const char *rootName = nullptr,
                               XMLResults *results = nullptr);

    bool isEmpty() const { return !d; }
    const char *getName() const;

    int nChildNode() const;
    int nChildNode(const char *name) const;
    XMLNode getChildNode(int i) const;
    XMLNode getChildNode(const char *name, int i = 0) const;

    // The element's own character data (CDATA included), or null when it has
    // none. Text runs made of white space only are not kept.
    const char *getText() const;

    // The attribute's value, or null when it is absent.
    const char *getAttribute(const char *name) const;
    int nAttribute() const;
    const char *getAttributeName(int i) const;
    const char *getAttributeValue(int i) const;

    struct Element;

private:
    explicit XMLNode(std::shared_ptr<const Element> root, const Element *e)
        : m_root(std::move(root)), d(e) {}
    std::shared_ptr<const Element> m_root; // keeps the whole tree alive
    const Element *d = nullptr;
};

// Readers of attribute values with the defaults the actions give.
const char *xmltoa(const char *t, const char *def = "");
int xmltoi(const char *t, int def = 0);
bool xmltob(const char *t, bool def = false);

// A list of names saved as child elements of a list element.
QStringList fromXMLSL(const XMLNode &listNode, const QStringList &def = QStringList());
void toXML(const QStringList &list, QTextStream &out);

struct ToXMLStringTool {
    // Escapes a text for an attribute value or element content.
    static QString toXML(const QString &text);
};
