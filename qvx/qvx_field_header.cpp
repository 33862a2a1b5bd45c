/*
 * Builds the XML text that describes one column in the header of a written QVX file.
 * qvxFieldHeader opens the element with the column name, passed through qvxXmlEscape, appends a
 * tail picked by the column kind, and ends with an optional FieldFormat. The tail states how the
 * column's bytes are laid out, so it has to agree with what the column's writer puts in a record.
 */
#include "qvx_field_header.h"

QByteArray qvxXmlEscape(const QString &text)
{
    QString s;
    s.reserve(text.size() + 8);
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = text[i].unicode();
        // The continue statements act on the for loop: a character handled here skips the tests
        // below, which would otherwise turn CR, tab and line feed into U+FFFD as controls below
        // 0x20.
        switch (c) {
        case '&':
            s += QLatin1String("&amp;");
            continue;
        case '<':
            s += QLatin1String("&lt;");
            continue;
        // "]]>" may not stand in a text, and a reader would take a lone
        // CR for a line feed.
        case '>':
            s += QLatin1String("&gt;");
            continue;
        case '\r':
            s += QLatin1String("&#13;");
            continue;
        case '\t':
        case '\n':
            s += QChar(c);
            continue;
        default:
            break;
        }
        // What XML cannot hold at all, not even as a reference, becomes
        // U+FFFD, so that the header stays readable.
        const bool pair = QChar::isHighSurrogate(c) && i + 1 < n && QChar::isLowSurrogate(text[i + 1].unicode());
        // Both halves are copied and ++i steps over the second: U+1F600 arrives as D83D DE00 and
        // leaves whole, while a half without its partner falls to the replacement.
        if (pair) {
            s += text[i];
            s += text[++i];
        } else if (c < 0x20 || c == 0xFFFE || c == 0xFFFF || QChar::isSurrogate(c)) {
            s += QChar(QChar::ReplacementCharacter);
        } else {
            s += QChar(c);
        }
    }
    return s.toUtf8();
}

QByteArray qvxFieldHeader(const QString &name, QvxColumnKind kind, int meta, const QByteArray &fmt, const char *fmtType)
{
    static const char real[] = "</FieldName><Type>QVX_IEEE_REAL</Type><Extent>QVX_FIX</Extent><NullRepresentation>"
                               "QVX_NULL_FLAG_SUPPRESS_DATA</NullRepresentation><ByteWidth>8</ByteWidth>";
    // FieldName is left open here; each tail below begins by closing it.
    QByteArray xml = "<QvxFieldHeader><FieldName>" + qvxXmlEscape(name);
    switch (kind) {
    case QvxColumnKind::DateTime:
    case QvxColumnKind::DateTimeET:
    case QvxColumnKind::Date:
    case QvxColumnKind::DateET:
        xml += real;
        // A fmtType from the caller wins over the default, so a DateTime column can be given
        // TIMESTAMP.
        fmtType = fmtType ? fmtType : "DATE";
        break;
    case QvxColumnKind::Time:
    case QvxColumnKind::TimeET:
        xml += real;
        fmtType = fmtType ? fmtType : "TIME";
        break;
    case QvxColumnKind::DualIntString:
    case QvxColumnKind::DualDoubleString:
        xml += "</FieldName><Type>QVX_QV_DUAL</Type><Extent>QVX_QV_SPECIAL</Extent><NullRepresentation>QVX_NULL_NEVER"
               "</NullRepresentation><LittleEndian>false</LittleEndian><CodePage>65001</CodePage><ByteWidth>0"
               "</ByteWidth><FixPointDecimals>0</FixPointDecimals>";
        break;
    case QvxColumnKind::Plain:
        if (meta == 75)
            xml += "</FieldName><Type>QVX_UNSIGNED_INTEGER</Type><Extent>QVX_FIX</Extent><NullRepresentation>"
                   "QVX_NULL_FLAG_SUPPRESS_DATA</NullRepresentation><ByteWidth>4</ByteWidth>";
        else if (meta == 70)
            xml += real;
        else
            xml += "</FieldName><Type>QVX_TEXT</Type><Extent>QVX_ZERO_TERMINATED</Extent><NullRepresentation>"
                   "QVX_NULL_FLAG_SUPPRESS_DATA</NullRepresentation><CodePage>65001</CodePage>";
        break;
    }
    // Duals and plain columns get a format only with fmtType; without it fmt is dropped.
    if (fmtType)
        xml += "<FieldFormat><Fmt>" + fmt + "</Fmt><Type>" + fmtType + "</Type></FieldFormat>";
    xml += "</QvxFieldHeader>";
    return xml;
}
