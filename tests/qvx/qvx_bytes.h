// A second, deliberately plain reading of QVX files for the tests: the
// header through QXmlStreamReader, the records byte by byte as the format
// lays them out. It shares no code with the reader action, so a fault in
// the writers cannot be hidden by the same fault in the reader.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QXmlStreamReader>

#include <cstdint>
#include <cstring>
#include <vector>

// The strings keep the header's element text unchanged, and an absent element leaves its member
// empty or 0. An empty nulls therefore counts as a flagged field, since field() leaves out the
// null byte just for QVX_NULL_NEVER and for duals.
struct QvxFieldInfo {
    QString name, type, extent, nulls, codePage;
    int byteWidth = 0;
    int decimals = 0;
};

// ok turns true at the regular end of the data and nowhere else. After a fault, error tells why
// and rows keeps the records that were whole before it, so check ok before relying on the number
// of rows.
struct QvxDecoded {
    bool ok = false;
    QString error;
    QString tableName;
    bool separators = false;
    qint64 blockSize = 0;
    std::vector<QvxFieldInfo> fields;
    // Each value written out: "null", "u:<n>", "i:<n>", "f:<%.17g>",
    // "t:<text>", "bcd:<hex bytes>", or for a dual "dual0", "dual1:<n>",
    // "dual2:<%.17g>", "dual4:<text>", "dual5:<n>|<text>", "dual6:<%.17g>|<text>".
    std::vector<QStringList> rows;
};

namespace qvxbytes {

// 17 significant digits tell any two different doubles apart, so a value that is off by its last
// bit shows: 0.1 prints as 0.10000000000000001.
inline QString number(double v)
{
    return QString::asprintf("%.17g", v);
}

// Copies instead of casting the pointer because fields are packed without alignment. The caller
// has to make sure that sizeof(T) bytes remain.
template <class T>
T get(const char *p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Decodes one field at p (end e); moves p past it. False when cut.
inline bool field(const QvxFieldInfo &f, const char *&p, const char *e, QString *out)
{
    auto need = [&](qint64 n) { return e - p >= n; };
    // A dual is exempt whatever its null representation says: its own flag byte 0 already stands
    // for null, so a null byte is never looked for in front of it.
    if (f.nulls != QLatin1String("QVX_NULL_NEVER") && f.type != QLatin1String("QVX_QV_DUAL")) {
        if (!need(1))
            return false;
        // Any value other than 0 means null, and no data follows it: 01 07 in front of a one-byte
        // neighbour is a null and then 7.
        if (*p++ != 0) {
            *out = QStringLiteral("null");
            return true;
        }
    }
    const int w = f.byteWidth;
    // The search stops at e, so a text without its 0 byte returns false and leaves p where it was.
    // On success p ends up behind the 0 byte, ready for the next field.
    auto zeroText = [&](QString *t) {
        const char *z = static_cast<const char *>(std::memchr(p, 0, size_t(e - p)));
        if (!z)
            return false;
        *t = QString::fromUtf8(p, z - p);
        p = z + 1;
        return true;
    };
    if (f.type == QLatin1String("QVX_IEEE_REAL")) {
        if (!need(w))
            return false;
        *out = QStringLiteral("f:") + number(w == 4 ? double(get<float>(p)) : get<double>(p));
        p += w;
    } else if (f.type == QLatin1String("QVX_UNSIGNED_INTEGER") || f.type == QLatin1String("QVX_SIGNED_INTEGER")) {
        if (!need(w))
            return false;
        const bool s = f.type == QLatin1String("QVX_SIGNED_INTEGER");
        // Starts at 0 because narrow widths fill just the low bytes; the rest must be clear for
        // the unsigned value to be right.
        quint64 u = 0;
        std::memcpy(&u, p, size_t(w)); // little-endian on this machine
        if (s) {
            // Moves the value's sign bit to bit 63 and shifts back arithmetically to extend it.
            // For one byte FF the shift is 56 and the result is -1.
            const int shift = 64 - 8 * w;
            *out = QStringLiteral("i:") + QString::number(qint64(u << shift) >> shift);
        } else {
            *out = QStringLiteral("u:") + QString::number(u);
        }
        p += w;
    } else if (f.type == QLatin1String("QVX_TEXT")) {
        QString t;
        if (f.extent == QLatin1String("QVX_ZERO_TERMINATED")) {
            if (!zeroText(&t))
                return false;
        } else if (f.extent == QLatin1String("QVX_FIX")) {
            if (!need(w))
                return false;
            // Drops the 0 bytes that pad the text to its width: 61 62 00 00 becomes "ab".
            t = QString::fromUtf8(QByteArray(p, w).replace('\0', ""));
            p += w;
        } else {
            if (!need(w))
                return false;
            // For a counted text ByteWidth is the size of the count, not of the text. The count is
            // in bytes, and it is checked against the data's end before the text is read.
            quint64 n = 0;
            std::memcpy(&n, p, size_t(w));
            p += w;
            if (!need(qint64(n)))
                return false;
            t = QString::fromUtf8(p, qsizetype(n));
            p += n;
        }
        *out = QStringLiteral("t:") + t;
    } else if (f.type == QLatin1String("QVX_PACKED_BCD")) {
        // The digits stay uninterpreted, sign nibble included, so 12 3C gives "bcd:123c" and
        // decimals plays no part.
        if (!need(w))
            return false;
        *out = QStringLiteral("bcd:") + QString::fromLatin1(QByteArray(p, w).toHex());
        p += w;
    } else if (f.type == QLatin1String("QVX_QV_DUAL")) {
        if (!need(1))
            return false;
        const int flag = uchar(*p++);
        QString n, t;
        if (flag == 1 || flag == 5) {
            if (!need(4))
                return false;
            n = QString::number(get<int32_t>(p));
            p += 4;
        } else if (flag == 2 || flag == 6) {
            if (!need(8))
                return false;
            n = number(get<double>(p));
            p += 8;
        }
        // The text comes after the number in the record, so the number must be taken first. 05 07
        // 00 00 00 "seven" 00 gives "dual5:7|seven".
        if (flag >= 4 && !zeroText(&t))
            return false;
        *out = QStringLiteral("dual%1").arg(flag);
        if (flag == 1 || flag == 2)
            *out += QLatin1Char(':') + n;
        else if (flag == 4)
            *out += QLatin1Char(':') + t;
        else if (flag == 5 || flag == 6)
            *out += QLatin1Char(':') + n + QLatin1Char('|') + t;
    } else {
        // The length of an unknown type can't be told, so no later field could be found either.
        // decodeQvx reports it in the same way as a cut field.
        return false;
    }
    return true;
}

} // namespace qvxbytes

inline QvxDecoded decodeQvx(const QByteArray &bytes)
{
    QvxDecoded d;
    // XML text in UTF-8 holds no 0 byte, so the first one marks the end of the header and the data
    // part starts right behind it.
    const qsizetype zero = bytes.indexOf('\0');
    if (zero < 0) {
        d.error = QStringLiteral("no 0 byte after the header");
        return d;
    }
    QXmlStreamReader xml(bytes.left(zero));
    QvxFieldInfo *f = nullptr;
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        const QStringView n = xml.name();
        if (n == QLatin1String("QvxFieldHeader")) {
            d.fields.emplace_back();
            // Points into the vector, which may move its elements when it grows; it is set anew
            // after each insertion, and the old pointer is not used again.
            f = &d.fields.back();
            continue;
        }
        if (n == QLatin1String("FieldFormat")) {
            // A FieldFormat has a Type child of its own, such as DATE. Walking into it would
            // overwrite the field's type.
            xml.skipCurrentElement();
            continue;
        }
        // Containers are entered, not read: readElementText would consume them together with the
        // fields inside.
        if (n == QLatin1String("QvxTableHeader") || n == QLatin1String("Fields"))
            continue;
        const QString text = xml.readElementText(QXmlStreamReader::SkipChildElements);
        // Table elements count only ahead of the first field header, where qvxFile writes them;
        // from then on f is set and each text goes to a field.
        if (!f) {
            if (n == QLatin1String("TableName"))
                d.tableName = text;
            else if (n == QLatin1String("UsesSeparatorByte"))
                d.separators = text.startsWith(QLatin1Char('t'));
            else if (n == QLatin1String("BlockSize"))
                d.blockSize = text.toLongLong();
            continue;
        }
        if (n == QLatin1String("FieldName"))
            f->name = text;
        else if (n == QLatin1String("Type"))
            f->type = text;
        else if (n == QLatin1String("Extent"))
            f->extent = text;
        else if (n == QLatin1String("NullRepresentation"))
            f->nulls = text;
        else if (n == QLatin1String("CodePage"))
            f->codePage = text;
        else if (n == QLatin1String("ByteWidth"))
            f->byteWidth = text.toInt();
        else if (n == QLatin1String("FixPointDecimals"))
            f->decimals = text.toInt();
    }
    if (xml.hasError()) {
        d.error = QStringLiteral("header: ") + xml.errorString();
        return d;
    }
    const char *p = bytes.constData() + zero + 1;
    const char *const end = bytes.constData() + bytes.size();
    const char *blockStart = p;
    while (true) {
        if (d.separators) {
            if (p == end) {
                d.error = QStringLiteral("no end byte");
                return d;
            }
            if (*p == 0x1C)
                break;
            // A 0 where a separator belongs starts the padding. With blocks of 8 and records 1E 01
            // 1E 02, used is 4 and the next 4 bytes are skipped.
            if (*p == 0 && d.blockSize > 0) {
                // Padding up to the next block.
                const qint64 used = (p - blockStart) % d.blockSize;
                p += d.blockSize - used;
                continue;
            }
            if (*p != 0x1E) {
                d.error = QStringLiteral("no separator at record %1").arg(d.rows.size() + 1);
                return d;
            }
            ++p;
        } else if (p == end) {
            // Without separator bytes there is no end byte, so the file's end is the regular end,
            // provided it falls between two records.
            break;
        }
        QStringList row;
        for (const QvxFieldInfo &fi : d.fields) {
            QString v;
            if (!qvxbytes::field(fi, p, end, &v)) {
                d.error = QStringLiteral("record %1 is cut in field %2").arg(d.rows.size() + 1).arg(fi.name);
                return d;
            }
            row << v;
        }
        d.rows.push_back(row);
    }
    d.ok = true;
    return d;
}
