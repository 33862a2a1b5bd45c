// Reading and writing action parameters as attributes and child lists.
#pragma once

#include "tessaril/xml_node.h"

#include <QString>
#include <QStringList>
#include <QTextStream>

namespace params {

// The default stands in for an absent attribute only: one that is present but empty gives an empty
// string.
inline QString text(const XMLNode &node, const char *key, const QString &def = QString())
{
    const char *v = node.getAttribute(key);
    return v ? QString::fromUtf8(v) : def;
}
inline int integer(const XMLNode &node, const char *key, int def)
{
    return xmltoi(node.getAttribute(key), def);
}
inline bool boolean(const XMLNode &node, const char *key, bool def)
{
    return xmltob(node.getAttribute(key), def);
}
inline QStringList list(const XMLNode &node, const char *tag)
{
    return fromXMLSL(node.getChildNode(tag));
}

// " key='escaped value'"
inline void put(QTextStream &out, const char *key, const QString &value)
{
    out << ' ' << key << "='" << ToXMLStringTool::toXML(value) << '\'';
}
// Numbers hold no characters that need escaping, so they go out as they are.
inline void put(QTextStream &out, const char *key, qint64 value)
{
    out << ' ' << key << "='" << value << '\'';
}
// Leaving out a value equal to def keeps the XML short, but the reader must then pass the same
// default. With the default def an empty value is left out, since Qt compares null and empty
// strings as equal.
inline void putIfNot(QTextStream &out, const char *key, const QString &value, const QString &def = QString())
{
    if (value != def)
        put(out, key, value);
}
inline void putIfNot(QTextStream &out, const char *key, qint64 value, qint64 def)
{
    if (value != def)
        put(out, key, value);
}
// Flags are written as 1 or 0: value false with def true gives key='0'.
inline void putFlag(QTextStream &out, const char *key, bool value, bool def)
{
    if (value != def)
        out << ' ' << key << "='" << (value ? '1' : '0') << '\'';
}
// "\n  <Tag>names</Tag>" when the list is not empty.
inline void putList(QTextStream &out, const char *tag, const QStringList &names)
{
    if (names.isEmpty())
        return;
    out << "\n  <" << tag << '>';
    toXML(names, out);
    out << "</" << tag << '>';
}

} // namespace params
