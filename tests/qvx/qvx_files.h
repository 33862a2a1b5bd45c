// Building QVX files in tests, and reading them back through readQVX.
#pragma once

#include "support/test_support.h"

#include "qvx/action_read_qvx.h"


#include <QByteArray>
#include <QString>
#include <QStringList>

// The inner text of a QvxFieldHeader element, for the common cases.
inline QString field(const QString &name, const QString &type, const QString &more)
{
    return QStringLiteral("<FieldName>%1</FieldName><Type>%2</Type>%3").arg(name, type, more);
}

// A whole file: header (with a 0 byte) and the data part as given.
inline QByteArray qvxFile(const QStringList &fields, const QByteArray &data, bool separators = false,
                          qint64 blockSize = 0)
{
    QString h = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?><QvxTableHeader><TableName>t</TableName>");
    h += QStringLiteral("<UsesSeparatorByte>%1</UsesSeparatorByte>").arg(separators ? "true" : "false");
    h += QStringLiteral("<BlockSize>%1</BlockSize><Fields>").arg(blockSize);
    for (const QString &f : fields)
        h += QStringLiteral("<QvxFieldHeader>%1</QvxFieldHeader>").arg(f);
    h += QStringLiteral("</Fields></QvxTableHeader>");
    QByteArray bytes = h.toUtf8();
    bytes += '\0';
    bytes += data;
    return bytes;
}

template <class T>
QByteArray le(T v)
{
    return QByteArray(reinterpret_cast<const char *>(&v), sizeof v);
}

// Runs readQVX with the given attributes (fileName included) into a sink.
inline ReadResult readQvx(const QString &attributes, const QString &graphDir = QString())
{
    const QByteArray xml = QStringLiteral("<readQVX %1/>").arg(attributes).toUtf8();
    return runReader(new ActionReadQVX(XMLNode::parseString(xml, "readQVX"), nullptr), graphDir);
}

inline QString escapedName(const QString &path)
{
    return ToXMLStringTool::toXML(path);
}
