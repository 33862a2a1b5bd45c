#include "tessaril/xml_node.h"

#include <gtest/gtest.h>

TEST(XmlNode, FindsTheNamedRootAndReadsAttributesTextAndChildren)
{
    const QByteArray xml = "<?xml version='1.0'?><outer><QvxTableHeader a='1' b='x &amp; y'>"
                           "<Fields><F>one</F><F> two </F></Fields><Empty>   </Empty></QvxTableHeader></outer>";
    XMLResults res;
    XMLNode root = XMLNode::parseString(xml, "QvxTableHeader", &res);
    ASSERT_FALSE(root.isEmpty());
    EXPECT_TRUE(res.ok);
    EXPECT_STREQ(root.getAttribute("b"), "x & y");
    EXPECT_EQ(root.getAttribute("missing"), nullptr);
    XMLNode fields = root.getChildNode("Fields");
    EXPECT_EQ(fields.nChildNode("F"), 2);
    EXPECT_STREQ(fields.getChildNode("F", 1).getText(), " two ");
    EXPECT_EQ(root.getChildNode("Empty").getText(), nullptr); // white space only is dropped
    EXPECT_TRUE(root.getChildNode("Nope").isEmpty());
    EXPECT_TRUE(fields.getChildNode("F", 2).isEmpty());
}

TEST(XmlNode, ReportsWhereTheDocumentIsBroken)
{
    XMLResults res;
    EXPECT_TRUE(XMLNode::parseString("<a><b></a>", "a", &res).isEmpty());
    EXPECT_FALSE(res.ok);
    EXPECT_EQ(res.line, 1);
    EXPECT_TRUE(XMLNode::parseString("<a/>", "QvxTableHeader", &res).isEmpty());
    EXPECT_FALSE(res.ok);
}

TEST(XmlNode, AttributeReadersTakeTheirDefaults)
{
    EXPECT_STREQ(xmltoa(nullptr, "d"), "d");
    EXPECT_EQ(xmltoi(nullptr, 7), 7);
    EXPECT_EQ(xmltoi("42", 7), 42);
    EXPECT_TRUE(xmltob(nullptr, true));
    EXPECT_FALSE(xmltob("0", true));
    EXPECT_TRUE(xmltob("1", false));
}

TEST(XmlNode, EscapedTextsAndListsSurviveASaveAndALoad)
{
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
    EXPECT_EQ(list[1], QString());
    EXPECT_EQ(list[2], QStringLiteral("plain"));
    EXPECT_EQ(fromXMLSL(XMLNode(), {QStringLiteral("d")}), QStringList{QStringLiteral("d")});
}
