/*
 * Checks the XML layer from single nodes up to the loaders built on it. The first tests parse
 * small documents and read attributes, texts and lists back, including the answers for absent
 * parts. The later ones build documents nested far too deeply and expect a message, first from the
 * parser and then from a graph file and a QVX reader.
 */
#include "support/test_support.h"

#include "qvx/action_read_qvx.h"
#include "tessaril/action_registry.h"
#include "tessaril/graph.h"
#include "tessaril/xml_node.h"

#include <gtest/gtest.h>

TEST(XmlNode, FindsTheNamedRootAndReadsAttributesTextAndChildren)
{
    // The wanted element sits inside another one, so parseString has to find it by name below the
    // top.
    const QByteArray xml = "<?xml version='1.0'?><outer><QvxTableHeader a='1' b='x &amp; y'>"
                           "<Fields><F>one</F><F> two </F></Fields><Empty>   </Empty></QvxTableHeader></outer>";
    XMLResults res;
    XMLNode root = XMLNode::parseString(xml, "QvxTableHeader", &res);
    ASSERT_FALSE(root.isEmpty());
    EXPECT_TRUE(res.ok);
    EXPECT_STREQ(root.getAttribute("b"), "x & y");
    // A missing attribute gives a null pointer, while a missing child gives an empty node that can
    // still be queried.
    EXPECT_EQ(root.getAttribute("missing"), nullptr);
    XMLNode fields = root.getChildNode("Fields");
    EXPECT_EQ(fields.nChildNode("F"), 2);
    EXPECT_STREQ(fields.getChildNode("F", 1).getText(), " two ");
    EXPECT_EQ(root.getChildNode("Empty").getText(), nullptr); // white space only is dropped
    EXPECT_TRUE(root.getChildNode("Nope").isEmpty());
    // Positions start at 0, so 2 is one past the last of two children.
    EXPECT_TRUE(fields.getChildNode("F", 2).isEmpty());
}

TEST(XmlNode, ReportsWhereTheDocumentIsBroken)
{
    XMLResults res;
    EXPECT_TRUE(XMLNode::parseString("<a><b></a>", "a", &res).isEmpty());
    EXPECT_FALSE(res.ok);
    EXPECT_EQ(res.line, 1);
    // A well-formed document without the wanted root counts as a failure too.
    EXPECT_TRUE(XMLNode::parseString("<a/>", "QvxTableHeader", &res).isEmpty());
    EXPECT_FALSE(res.ok);
}

TEST(XmlNode, AttributeReadersTakeTheirDefaults)
{
    EXPECT_STREQ(xmltoa(nullptr, "d"), "d");
    EXPECT_EQ(xmltoi(nullptr, 7), 7);
    EXPECT_EQ(xmltoi("42", 7), 42);
    EXPECT_TRUE(xmltob(nullptr, true));
    // A value that is present wins over the default, even when it means false.
    EXPECT_FALSE(xmltob("0", true));
    EXPECT_TRUE(xmltob("1", false));
}

TEST(XmlNode, EscapedTextsAndListsSurviveASaveAndALoad)
{
    // XML parsers turn a raw tab or line break in an attribute into a space, so these must be
    // written as character references to survive.
    const QString tricky = QStringLiteral("a<b>&'\"\tline1\nline2\r ü");
    QString text;
    QTextStream out(&text);
    out << "<e v='" << ToXMLStringTool::toXML(tricky) << "'><L>";
    toXML({tricky, QString(), QStringLiteral("plain")}, out);
    out << "</L></e>";
    out.flush();
    XMLNode e = XMLNode::parseString(text.toUtf8(), "e");
    ASSERT_FALSE(e.isEmpty());
    EXPECT_EQ(QString::fromUtf8(e.getAttribute("v")), tricky);
    const QStringList list = fromXMLSL(e.getChildNode("L"));
    ASSERT_EQ(list.size(), 3);
    EXPECT_EQ(list[0], tricky);
    // An empty entry keeps its place in the list, or the third text would move up.
    EXPECT_EQ(list[1], QString());
    EXPECT_EQ(list[2], QStringLiteral("plain"));
    EXPECT_EQ(fromXMLSL(XMLNode(), {QStringLiteral("d")}), QStringList{QStringLiteral("d")});
}

namespace {

// The root counts as one level, so depth 3 with root graph gives <graph><a><a></a></a></graph>.
// The depth must be at least 1.
QByteArray nested(const QByteArray &root, int depth)
{
    return '<' + root + '>' + QByteArray("<a>").repeated(depth - 1) + QByteArray("</a>").repeated(depth - 1) + "</" +
           root + '>';
}

} // namespace

TEST(XmlNode, ADocumentNestedTooDeeplyFailsWithAMessageInsteadOfRunningOutOfStack)
{
    // The roots of a QVX header, a QVD header and a graph file.
    for (const char *root : {"QvxTableHeader", "QvdTableHeader", "graph"}) {
        SCOPED_TRACE(root);
        XMLResults res;
        EXPECT_TRUE(XMLNode::parseString(nested(root, 300000), root, &res).isEmpty());
        EXPECT_FALSE(res.ok);
        EXPECT_EQ(res.message, QStringLiteral("elements are nested deeper than 1000 levels"));
        EXPECT_EQ(res.line, 1);

        // The limit itself is still allowed; only a deeper document fails.
        XMLNode e = XMLNode::parseString(nested(root, XMLNode::maxDepth), root, &res);
        ASSERT_FALSE(e.isEmpty());
        EXPECT_TRUE(res.ok);
        int depth = 1;
        // Each level has a single child, so the walk ends at the innermost element with the number
        // of levels.
        for (; e.nChildNode() == 1; ++depth)
            e = e.getChildNode(0);
        EXPECT_EQ(depth, XMLNode::maxDepth);
    }
}

TEST(XmlNode, AGraphFileAndAQvxFileNestedTooDeeplyFailTheirLoad)
{
    ActionRegistry registry;
    registry.addHostActions();
    Graph g(&registry);
    QString err;
    EXPECT_FALSE(g.loadText(nested("graph", 300000), QString(), &err));
    EXPECT_TRUE(err.contains(QStringLiteral("nested deeper than 1000 levels"))) << err.toStdString();

    const QString file = sourceDir() + QStringLiteral("/tests/data/xml/deep_header.qvx.gz");
    const ReadResult r = runReader(new ActionReadQVX(
        XMLNode::parseString(QStringLiteral("<readQVX fileName='%1'/>").arg(file).toUtf8(), "readQVX"), nullptr));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.errors, QStringList{QStringLiteral("Cannot open file '%1': corrupted header.").arg(file)});
    // The reason follows the message.
    ASSERT_EQ(r.infos.size(), 1);
    // The line number in the middle of the message is left open.
    EXPECT_TRUE(r.infos[0].startsWith(QStringLiteral("its header does not parse: line ")) &&
                r.infos[0].endsWith(QStringLiteral(": elements are nested deeper than 1000 levels")))
        << r.infos[0].toStdString();
}
