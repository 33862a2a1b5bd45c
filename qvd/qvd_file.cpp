/*
 * Reads a QVD file: an XML header, a 0 byte, then binary symbol tables and an index table of
 * fixed-size records whose bit fields number the symbols. open has to succeed first, since it
 * finds where the binary part starts and checks the sizes and offsets that the other methods rely
 * on. Symbol tables are read through the position of the shared QFile, while records are read at
 * absolute positions without it. Failures return false with a message.
 */
#include "qvd_file.h"

#include "tessaril/xml_node.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

constexpr qint64 maxHeader = 64 << 20;
constexpr qint64 maxRecordSize = 1 << 16;

QByteArray text(const XMLNode &n, const char *name)
{
    return QByteArray(xmltoa(n.getChildNode(name).getText())).trimmed();
}

// False when the text is not a whole number that fits 64 bits, an empty text included; *out is
// then 0, which serves as the default for an optional element such as Bias.
bool number(const XMLNode &n, const char *name, qint64 *out)
{
    bool ok = false;
    *out = text(n, name).toLongLong(&ok);
    return ok;
}

} // namespace

// Appends to fields without clearing it, so an object is opened once. After a failure the members
// may be partly filled and are not to be used.
bool QvdFile::open(const QString &path, QString *error)
{
    m_file.setFileName(path);
    if (!m_file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot open it: %1").arg(m_file.errorString());
        return false;
    }
    const qint64 size = m_file.size();
    // The header is read in steps until its end tag, so that a large file
    // is not read whole to find it.
    static const QByteArray endTag("</QvdTableHeader>");
    QByteArray head;
    qsizetype end = -1;
    while (end < 0 && head.size() < std::min(size, maxHeader)) {
        // Starts the search 17 bytes, the tag's length, before the new data, so that a tag split
        // between two steps is found without scanning the whole header again.
        const qsizetype from = std::max<qsizetype>(0, head.size() - endTag.size());
        const QByteArray more = m_file.read(std::min<qint64>(64 << 10, std::min(size, maxHeader) - head.size()));
        if (more.isEmpty())
            break;
        head += more;
        end = head.indexOf(endTag, from);
    }
    // The 0 byte after the tag and its line break.
    if (end >= 0 && head.size() < end + 21)
        head += m_file.read(end + 21 - head.size());
    // The tag is 17 bytes long, so the 0 byte may stand at end + 17 to end + 20, which leaves room
    // for up to three bytes of line break. With CR LF it is at end + 19 and the data starts at end
    // + 20.
    const qsizetype zero = end < 0 ? -1 : head.indexOf('\0', end);
    if (end < 0 || zero < 0 || zero > end + 20) {
        *error = QStringLiteral("no QVD header found");
        return false;
    }
    m_dataStart = zero + 1;
    head.truncate(end + qsizetype(sizeof "</QvdTableHeader>") - 1);
    XMLResults res;
    const XMLNode root = XMLNode::parseString(head, "QvdTableHeader", &res);
    if (root.isEmpty()) {
        *error = QStringLiteral("its header does not parse (line %1: %2)").arg(res.line).arg(res.message);
        return false;
    }
    tableName = QString::fromUtf8(text(root, "TableName"));
    if (!number(root, "RecordByteSize", &recordSize) || !number(root, "NoOfRecords", &recordCount) ||
        !number(root, "Offset", &m_indexOffset) || !number(root, "Length", &m_indexLength)) {
        *error = QStringLiteral("its header lacks RecordByteSize, NoOfRecords, Offset or Length");
        return false;
    }
    // Offsets in the header count from the byte after the 0. A length is compared with what
    // remains after its offset, since the sum of two large header values could overflow.
    const qint64 data = size - m_dataStart;
    if (recordSize < 0 || recordSize > maxRecordSize || recordCount < 0 || m_indexOffset < 0 || m_indexLength < 0 ||
        m_indexOffset > data || m_indexLength > data - m_indexOffset) {
        *error = QStringLiteral("its index table (offset %1, length %2) lies outside the file").arg(m_indexOffset).arg(m_indexLength);
        return false;
    }
    // Every record is in the index table and nothing else is: a table that
    // holds more or fewer records than the header counts is damaged.
    if (recordSize > 0 ? recordCount != m_indexLength / recordSize || m_indexLength % recordSize != 0
                       : m_indexLength != 0) {
        *error = QStringLiteral("it is damaged: it claims %1 records of %2 bytes, but its index table has %3 bytes")
                     .arg(recordCount).arg(recordSize).arg(m_indexLength);
        return false;
    }
    const XMLNode list = root.getChildNode("Fields");
    const int n = list.nChildNode("QvdFieldHeader");
    for (int i = 0; i < n; ++i) {
        const XMLNode f = list.getChildNode("QvdFieldHeader", i);
        QvdField field;
        field.name = QString::fromUtf8(xmltoa(f.getChildNode("FieldName").getText()));
        if (!number(f, "BitOffset", &field.bitOffset) || !number(f, "BitWidth", &field.bitWidth) ||
            !number(f, "NoOfSymbols", &field.symbolCount) || !number(f, "Offset", &field.offset) ||
            !number(f, "Length", &field.length)) {
            *error = QStringLiteral("the header of field '%1' is incomplete").arg(field.name);
            return false;
        }
        number(f, "Bias", &field.bias);
        const XMLNode fmt = f.getChildNode("NumberFormat");
        field.formatType = text(fmt, "Type");
        field.format = QString::fromUtf8(xmltoa(fmt.getChildNode("Fmt").getText()));
        field.hasDetails = !fmt.getChildNode("nDec").isEmpty() && !fmt.getChildNode("UseThou").isEmpty();
        field.nDec = text(fmt, "nDec").toInt();
        field.useThou = text(fmt, "UseThou").toInt() != 0;
        field.dec = QString::fromUtf8(xmltoa(fmt.getChildNode("Dec").getText()));
        field.thou = QString::fromUtf8(xmltoa(fmt.getChildNode("Thou").getText()));
        const XMLNode tags = f.getChildNode("Tags");
        for (int t = 0; t < tags.nChildNode("String"); ++t)
            field.tags << QString::fromUtf8(xmltoa(tags.getChildNode("String", t).getText()));
        // recordSize * 8 is small, so the bounds are checked without a sum
        // that could overflow.
        if (field.bitWidth < 0 || field.bitWidth > 32 || field.bitOffset < 0 ||
            field.bitOffset > recordSize * 8 - field.bitWidth) {
            *error = QStringLiteral("field '%1' takes %2 bits from bit %3 of records of %4 bits")
                         .arg(field.name).arg(field.bitWidth).arg(field.bitOffset).arg(recordSize * 8);
            return false;
        }
        if (field.offset < 0 || field.length < 0 || field.offset > data || field.length > data - field.offset) {
            *error = QStringLiteral("the symbols of field '%1' (offset %2, length %3) lie outside the file")
                         .arg(field.name).arg(field.offset).arg(field.length);
            return false;
        }
        // Every symbol takes two bytes at least.
        if (field.symbolCount < 0 || field.symbolCount > field.length / 2) {
            *error = QStringLiteral("field '%1' claims %2 symbols in %3 bytes").arg(field.name).arg(field.symbolCount).arg(field.length);
            return false;
        }
        // With the bias within 2^32 either way and a bit field below 2^32, adding the two in
        // readRows cannot overflow 64 bits.
        if (field.bias < -(qint64(1) << 32) || field.bias > (qint64(1) << 32)) {
            *error = QStringLiteral("field '%1' has a bias of %2").arg(field.name).arg(field.bias);
            return false;
        }
        fields.push_back(field);
    }
    return true;
}

// offset counts from the start of the binary part, as the header's offsets do. The seek moves the
// file's shared position, so two calls must not overlap.
bool QvdFile::readAt(qint64 offset, qint64 size, QByteArray *out, QString *error)
{
    if (!m_file.seek(m_dataStart + offset)) {
        *error = QStringLiteral("cannot seek: %1").arg(m_file.errorString());
        return false;
    }
    *out = m_file.read(size);
    if (out->size() != size) {
        *error = QStringLiteral("it is shorter than its header says");
        return false;
    }
    return true;
}

bool QvdFile::readSymbolTable(int index, QByteArray *table, QString *error)
{
    const QvdField &f = fields[size_t(index)];
    return readAt(f.offset, f.length, table, error);
}

// Walks the table with one cursor, p, since symbols vary in length. Each is a type byte, a 4-byte
// integer for types 1 and 5 or an 8-byte double for 2 and 6, then for 4, 5 and 6 a text ended by a
// 0 byte. A type 5 symbol of 7 and "07" takes 1 + 4 + 2 + 1 = 8 bytes. Bytes after the last
// counted symbol are ignored.
bool QvdFile::scanSymbols(int index, const QByteArray &table, const std::function<bool(const QvdSymbolView &)> &visit,
                          QString *error) const
{
    const QvdField &f = fields[size_t(index)];
    const char *p = table.constData();
    const char *end = p + table.size();
    qint64 k = 0;
    auto fail = [&](const char *why) {
        *error = QStringLiteral("symbol %1 of field '%2' %3").arg(k + 1).arg(f.name, QLatin1String(why));
        return false;
    };
    for (; k < f.symbolCount; ++k) {
        if (p >= end)
            return fail("runs past the end of its table");
        QvdSymbolView s;
        const auto type = static_cast<unsigned char>(*p++);
        if (type != 1 && type != 2 && type != 4 && type != 5 && type != 6)
            return fail("has an unknown type");
        s.type = QvdSymbol::Type(type);
        if (type == 1 || type == 5) {
            if (end - p < 4)
                return fail("runs past the end of its table");
            std::memcpy(&s.i, p, 4);
            p += 4;
        } else if (type == 2 || type == 6) {
            if (end - p < 8)
                return fail("runs past the end of its table");
            std::memcpy(&s.d, p, 8);
            p += 8;
        }
        if (type >= 4) {
            const char *zero = static_cast<const char *>(std::memchr(p, 0, size_t(end - p)));
            if (!zero)
                return fail("runs past the end of its table");
            // The view points into table and leaves out the 0 byte; a visitor that keeps the text
            // beyond the table's life has to copy it, as readSymbols does.
            s.text = p;
            s.textSize = size_t(zero - p);
            p = zero + 1;
        }
        // A visitor that returns false has seen enough: the scan ends as a success, with error
        // untouched.
        if (!visit(s))
            return true;
    }
    return true;
}

bool QvdFile::readSymbols(int index, std::vector<QvdSymbol> *symbols, QString *error)
{
    QByteArray table;
    if (!readSymbolTable(index, &table, error))
        return false;
    symbols->clear();
    symbols->reserve(size_t(fields[size_t(index)].symbolCount));
    return scanSymbols(
        index, table,
        [symbols](const QvdSymbolView &v) {
            QvdSymbol s;
            s.type = v.type;
            s.i = v.i;
            s.d = v.d;
            if (v.hasText())
                s.text = QByteArray(v.text, qsizetype(v.textSize));
            symbols->push_back(std::move(s));
            return true;
        },
        error);
}

// Reads through the descriptor at absolute positions and changes no member, so several threads can
// fetch different ranges at once, as QvdConverter does. The caller keeps first + count within
// recordCount and gives out room for count * recordSize bytes.
bool QvdFile::readRecords(qint64 first, qint64 count, char *out, QString *error) const
{
    const int fd = m_file.handle();
    size_t left = size_t(count * recordSize);
    off_t at = off_t(m_dataStart + m_indexOffset + first * recordSize);
    while (left > 0) {
        // pread may return fewer bytes than asked, so the loop goes on from where it stopped; an
        // interrupted call is repeated.
        const ssize_t n = ::pread(fd, out, left, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *error = QStringLiteral("cannot read its index table: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
        if (n == 0) {
            *error = QStringLiteral("its index table ends after %1 of %2 records")
                         .arg(first + (count - qint64(left) / std::max<qint64>(recordSize, 1)))
                         .arg(recordCount);
            return false;
        }
        out += n;
        at += n;
        left -= size_t(n);
    }
    return true;
}

// Hands row one symbol number per field, -1 for NULL, in a vector that is reused, so a callback
// that keeps the numbers has to copy them. Returning false from it ends the reading with the
// result true.
bool QvdFile::readRows(const std::function<bool(const std::vector<qint64> &)> &row, QString *error)
{
    const size_t n = fields.size();
    std::vector<qint64> indices(n);
    // About 1 MiB of records at a time, such as 104857 of 10 bytes. Records of 0 bytes need no
    // reading and form a single chunk.
    const qint64 perChunk = recordSize > 0 ? std::max<qint64>(1, (1 << 20) / recordSize) : recordCount;
    // Eight bytes more, so that a bit field at a record's end is read with
    // one 8-byte load.
    std::vector<char> chunk(size_t(std::max<qint64>(perChunk, 1) * recordSize) + 8, 0);
    for (qint64 r = 0; r < recordCount;) {
        const qint64 take = std::min(perChunk, recordCount - r);
        if (recordSize > 0 && !readRecords(r, take, chunk.data(), error))
            return false;
        for (qint64 k = 0; k < take; ++k, ++r) {
            const char *record = chunk.data() + k * recordSize;
            for (size_t c = 0; c < n; ++c) {
                const QvdField &f = fields[c];
                // Records are little-endian bit fields.
                uint64_t bits;
                // A field of 5 bits at bit 13 is loaded from byte 1, shifted right by 5 and masked
                // with 31. At most 7 + 32 bits are needed, so one 8-byte load covers a field.
                std::memcpy(&bits, record + f.bitOffset / 8, 8);
                bits = (bits >> (f.bitOffset % 8)) & ((uint64_t(1) << f.bitWidth) - 1);
                // With a bias of -2, a stored 0 gives -2, a NULL, and a stored 5 gives symbol 3. A
                // field of width 0 takes no bits and has its bias as its number in every record.
                const qint64 index = qint64(bits) + f.bias;
                if (index >= f.symbolCount) {
                    *error = QStringLiteral("record %1: the symbol number %2 of field '%3' is beyond its %4 symbols")
                                 .arg(r + 1)
                                 .arg(index)
                                 .arg(f.name)
                                 .arg(f.symbolCount);
                    return false;
                }
                indices[c] = index < 0 ? -1 : index;
            }
            if (!row(indices))
                return true;
        }
    }
    return true;
}
