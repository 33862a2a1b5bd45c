/*
 * Turns the XML header of a QVX file into a QvxTableHeader. parseQvxHeader parses the text, then
 * fills one QvxFieldHeader per field element, in document order, with small helpers mapping
 * element texts to enum values. An unknown type or extent does not fail the parse: it becomes
 * Unsupported or Other and its raw text is kept, which leaves the decision to the caller.
 */
#include "qvx_format.h"

#include "tessaril/xml_node.h"

namespace {

// An absent child is expected to give an empty text, which the callers read as 0 for a number and
// as false for a flag.
QByteArray childText(const XMLNode &n, const char *name)
{
    return QByteArray(xmltoa(n.getChildNode(name).getText()));
}

QvxType typeOf(const QByteArray &t)
{
    if (t == "QVX_IEEE_REAL")
        return QvxType::IeeeReal;
    if (t == "QVX_UNSIGNED_INTEGER")
        return QvxType::UnsignedInteger;
    if (t == "QVX_SIGNED_INTEGER")
        return QvxType::SignedInteger;
    if (t == "QVX_TEXT")
        return QvxType::Text;
    if (t == "QVX_PACKED_BCD")
        return QvxType::PackedBcd;
    if (t == "QVX_QV_DUAL")
        return QvxType::QvDual;
    return QvxType::Unsupported;
}

// Told apart by two characters: the tenth (N: never, Z: zero length), else
// the fifteenth (W: with undefined data); anything else suppresses data.
QvxNull nullOf(const QByteArray &t, bool present)
{
    if (!present)
        return QvxNull::FlagSuppressData;
    if (t.size() > 9 && t[9] == 'N')
        return QvxNull::Never;
    if (t.size() > 9 && t[9] == 'Z')
        return QvxNull::ZeroLength;
    // In QVX_NULL_FLAG_WITH_UNDEFINED_DATA index 9 is F and index 14 is W; in
    // QVX_NULL_FLAG_SUPPRESS_DATA index 14 is S. The size tests keep a shorter text from being
    // read past its end.
    if (t.size() > 14 && t[14] == 'W')
        return QvxNull::FlagWithUndefinedData;
    return QvxNull::FlagSuppressData;
}

QvxExtent extentOf(const QByteArray &t)
{
    if (t == "QVX_COUNTED")
        return QvxExtent::Counted;
    if (t == "QVX_FIX")
        return QvxExtent::Fix;
    if (t == "QVX_ZERO_TERMINATED")
        return QvxExtent::ZeroTerminated;
    return QvxExtent::Other;
}

} // namespace

// header is changed only once the XML has parsed. A table without field elements still returns
// true, with an empty fields list, so the caller has to check for that.
bool parseQvxHeader(const QByteArray &text, const QString &fileName, QvxTableHeader *header, QString *error,
                    QString *reason)
{
    XMLResults results;
    const XMLNode root = XMLNode::parseString(text, "QvxTableHeader", &results);
    if (root.isEmpty()) {
        *error = QStringLiteral("Cannot open file '%1': corrupted header.").arg(fileName);
        if (reason)
            *reason = results.line > 0 ? QStringLiteral("its header does not parse: line %1, column %2: %3")
                                             .arg(results.line)
                                             .arg(results.column)
                                             .arg(results.message)
                                       : QStringLiteral("its header does not parse: %1").arg(results.message);
        return false;
    }
    header->usesSeparatorByte = childText(root, "UsesSeparatorByte").startsWith('t');
    header->blockSize = childText(root, "BlockSize").trimmed().toLongLong();
    header->fields.clear();
    const XMLNode fields = root.getChildNode("Fields");
    const int n = fields.nChildNode("QvxFieldHeader");
    header->fields.reserve(size_t(n));
    for (int i = 0; i < n; ++i) {
        const XMLNode f = fields.getChildNode("QvxFieldHeader", i);
        QvxFieldHeader h;
        h.name = QString::fromUtf8(xmltoa(f.getChildNode("FieldName").getText()));
        const XMLNode type = f.getChildNode("Type");
        // The placeholder matches no type name, so a field without a Type becomes Unsupported and
        // a message still has something to show.
        h.typeText = type.isEmpty() ? QByteArray("missing_var_type") : childText(f, "Type");
        h.type = typeOf(h.typeText);
        h.byteWidth = childText(f, "ByteWidth").trimmed().toInt();
        const XMLNode nullRep = f.getChildNode("NullRepresentation");
        h.nullRepresentation = nullOf(childText(f, "NullRepresentation"), !nullRep.isEmpty());
        // The cut to 16 bits gives a negative count written as unsigned its sign back: 65534
        // becomes -2.
        h.fixPointDecimals = int(qint16(childText(f, "FixPointDecimals").trimmed().toInt()));
        if (!f.getChildNode("CodePage").isEmpty())
            h.codePage = childText(f, "CodePage").trimmed();
        if (!f.getChildNode("Extent").isEmpty()) {
            h.extentText = childText(f, "Extent");
            h.extent = extentOf(h.extentText);
        } else {
            // The enum keeps its default, Counted, so just the text has to be set.
            h.extentText = "QVX_COUNTED";
        }
        h.bigEndian = childText(f, "BigEndian").startsWith('t');
        const XMLNode format = f.getChildNode("FieldFormat");
        if (!format.isEmpty()) {
            // The type is trimmed and put in capitals for comparison; the pattern stays as
            // written, because spaces may be part of it.
            h.formatType = childText(format, "Type").trimmed().toUpper();
            h.formatPattern = QString::fromUtf8(childText(format, "Fmt"));
        }
        header->fields.push_back(std::move(h));
    }
    return true;
}
