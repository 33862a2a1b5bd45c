// The QVD writer against files Qlik wrote: each Qlik-made fixture is read,
// written again from its values and compared with Qlik's bytes; every file
// the writer makes is also checked by a reader of its own here that knows
// nothing of the writer (no overlapping bit fields, lengths that add up,
// indices in range, no trailing bytes).
#include "support/test_support.h"

#include "qvd_file.h"
#include "qvd_writer.h"

#include "tessaril/xml_node.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

namespace {

QString fixture(const char *name)
{
    return sharedDir() + QStringLiteral("/fixtures/qvd/") + QLatin1String(name);
}

QByteArray readAll(const QString &path)
{
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
    return f.readAll();
}

QString childText(const XMLNode &n, const char *name)
{
    return QString::fromUtf8(xmltoa(n.getChildNode(name).getText())).trimmed();
}

// What this test reads of a QVD: the header's fields and the bytes after it.
struct Parsed {
    QByteArray header; // up to and including the 0 byte
    QByteArray body;
    XMLNode root;
    struct Field {
        QString name;
        qint64 bitOffset, bitWidth, bias, symbols, offset, length;
        QStringList tags;
        QString formatType;
    };
    std::vector<Field> fields;
    qint64 recordSize = 0, records = 0, offset = 0, length = 0;
};

Parsed parse(const QByteArray &file)
{
    Parsed p;
    const qsizetype end = file.indexOf("</QvdTableHeader>");
    EXPECT_GE(end, 0);
    const qsizetype zero = file.indexOf('\0', end);
    EXPECT_GE(zero, 0);
    p.header = file.left(zero + 1);
    p.body = file.mid(zero + 1);
    XMLResults res;
    p.root = XMLNode::parseString(file.left(zero), "QvdTableHeader", &res);
    const XMLNode list = p.root.getChildNode("Fields");
    for (int i = 0; i < list.nChildNode("QvdFieldHeader"); ++i) {
        const XMLNode f = list.getChildNode("QvdFieldHeader", i);
        Parsed::Field pf{childText(f, "FieldName"),
                         childText(f, "BitOffset").toLongLong(),
                         childText(f, "BitWidth").toLongLong(),
                         childText(f, "Bias").toLongLong(),
                         childText(f, "NoOfSymbols").toLongLong(),
                         childText(f, "Offset").toLongLong(),
                         childText(f, "Length").toLongLong(),
                         {},
                         childText(f.getChildNode("NumberFormat"), "Type")};
        const XMLNode tags = f.getChildNode("Tags");
        for (int t = 0; t < tags.nChildNode("String"); ++t)
            pf.tags << QString::fromUtf8(xmltoa(tags.getChildNode("String", t).getText()));
        p.fields.push_back(pf);
    }
    p.recordSize = childText(p.root, "RecordByteSize").toLongLong();
    p.records = childText(p.root, "NoOfRecords").toLongLong();
    p.offset = childText(p.root, "Offset").toLongLong();
    p.length = childText(p.root, "Length").toLongLong();
    return p;
}

// The checks of a reader that trusts nothing: returns what is wrong.
std::string independentCheck(const QByteArray &file)
{
    const Parsed p = parse(file);
    std::string wrong;
    auto bad = [&wrong](const std::string &s) { wrong += s + "; "; };
    if (!p.header.endsWith("</QvdTableHeader>\r\n" + QByteArray(1, '\0')))
        bad("the header does not end with </QvdTableHeader>, CRLF and one 0 byte");
    if (p.recordSize < 1)
        bad("RecordByteSize below 1");
    if (p.length != p.records * p.recordSize)
        bad("Length is not NoOfRecords x RecordByteSize");
    if (p.offset + p.length != p.body.size())
        bad("the file does not end where the index table ends");
    std::vector<bool> used(size_t(p.recordSize * 8), false);
    qint64 symbolsEnd = 0;
    for (const Parsed::Field &f : p.fields) {
        if (f.offset != symbolsEnd)
            bad("symbol tables are not back to back at " + f.name.toStdString());
        symbolsEnd = f.offset + f.length;
        for (qint64 b = f.bitOffset; b < f.bitOffset + f.bitWidth; ++b) {
            if (b >= qint64(used.size())) {
                bad("field " + f.name.toStdString() + " lies beyond the record");
                break;
            }
            if (used[size_t(b)])
                bad("field " + f.name.toStdString() + " overlaps another at bit " + std::to_string(b));
            used[size_t(b)] = true;
        }
        // Walk its symbols: their count must be NoOfSymbols, filling Length exactly.
        const char *s = p.body.constData() + f.offset;
        const char *e = s + f.length;
        qint64 count = 0;
        while (s < e) {
            const int t = *s++;
            if (t == 1 || t == 5)
                s += 4;
            else if (t == 2 || t == 6)
                s += 8;
            else if (t != 4) {
                bad("symbol type " + std::to_string(t) + " in " + f.name.toStdString());
                break;
            }
            if (t >= 4) {
                const void *z = std::memchr(s, 0, size_t(std::max<qint64>(0, e - s)));
                if (!z) {
                    bad("a text without its 0 byte in " + f.name.toStdString());
                    break;
                }
                s = static_cast<const char *>(z) + 1;
            }
            ++count;
        }
        if (count != f.symbols || s != e)
            bad("the symbols of " + f.name.toStdString() + " do not fill their table");
    }
    if (symbolsEnd != p.offset)
        bad("the index table does not follow the symbol tables");
    if (!wrong.empty() || p.recordSize > 64)
        return wrong;
    const char *rows = p.body.constData() + p.offset;
    for (qint64 r = 0; r < p.records; ++r) {
        const unsigned char *rec = reinterpret_cast<const unsigned char *>(rows + r * p.recordSize);
        for (const Parsed::Field &f : p.fields) {
            qint64 v = 0;
            for (qint64 b = 0; b < f.bitWidth; ++b) {
                const qint64 at = f.bitOffset + b;
                v |= qint64((rec[at / 8] >> (at % 8)) & 1) << b;
            }
            const qint64 index = v + f.bias;
            if (index >= f.symbols || (index < 0 && f.bias == 0)) {
                bad("row " + std::to_string(r) + " of " + f.name.toStdString() + " has index " + std::to_string(index));
                return wrong;
            }
        }
    }
    return wrong;
}

QvdValue valueOf(const QvdSymbol &s)
{
    const std::string_view text(s.text.constData(), size_t(s.text.size()));
    switch (s.type) {
    case QvdSymbol::Int: return QvdValue::of(double(s.i));
    case QvdSymbol::Double: return QvdValue::of(s.d);
    case QvdSymbol::Text: return QvdValue::of(text);
    case QvdSymbol::IntText: return QvdValue::dual(double(s.i), text);
    case QvdSymbol::DoubleText: return QvdValue::dual(s.d, text);
    }
    return QvdValue::null();
}

// Writes the table of a QVD again from its values.
bool rewrite(const QString &in, const QString &out, QString *error, size_t budget = size_t(256) << 20)
{
    QvdFile qvd;
    if (!qvd.open(in, error))
        return false;
    const Parsed original = parse(readAll(in));
    std::vector<std::vector<QvdSymbol>> symbols(qvd.fields.size());
    std::vector<QvdColumn> columns;
    for (size_t c = 0; c < qvd.fields.size(); ++c) {
        if (!qvd.readSymbols(int(c), &symbols[c], error))
            return false;
        QvdColumn col;
        col.name = qvd.fields[c].name;
        if (original.fields[c].tags.contains(QStringLiteral("$date")))
            col.temporal = QvdColumn::Date;
        else if (original.fields[c].tags.contains(QStringLiteral("$timestamp")))
            col.temporal = QvdColumn::Timestamp;
        if (!qvd.fields[c].formatType.isEmpty() && qvd.fields[c].formatType != "0")
            col.format.type = qvd.fields[c].formatType;
        col.format.fmt = qvd.fields[c].format;
        columns.push_back(col);
    }
    QvdWriter w;
    QvdWriterOptions options;
    options.memoryBudget = budget;
    if (!w.open(out, qvd.tableName, columns, options, error))
        return false;
    std::vector<QvdValue> row(qvd.fields.size());
    bool ok = qvd.readRows(
        [&](const std::vector<qint64> &indices) {
            for (size_t c = 0; c < indices.size(); ++c)
                row[c] = indices[c] < 0 ? QvdValue::null() : valueOf(symbols[c][size_t(indices[c])]);
            return w.addRow(row.data(), error);
        },
        error);
    return ok && w.finish(error);
}

// Root elements that name the time, the creator, the build and the lineage.
QByteArray withoutVaryingElements(QByteArray h)
{
    for (const char *name : {"QvBuildNo", "CreatorDoc", "CreateUtcTime", "Lineage"}) {
        const QByteArray open = QByteArray("<") + name + ">";
        const QByteArray close = QByteArray("</") + name + ">";
        const qsizetype a = h.indexOf(open);
        const qsizetype b = h.indexOf(close, a);
        if (a >= 0 && b > a)
            h.remove(a + open.size(), b - a - open.size());
    }
    return h;
}

struct Fixture {
    const char *file;
    // Empty when the rewrite is Qlik's file; otherwise what differs and why.
    const char *knownDifference;
    bool sameHeader; // written by the build whose header layout is written here
};

const Fixture fixtures[] = {
    {"lego_colors.qvd", "", true},
    {"lego_inventories.qvd", "", true},
    {"lego_inventory_sets.qvd", "", true},
    {"lego_part_categories.qvd", "", true},
    {"lego_parts.qvd", "", true},
    {"lego_sets.qvd", "", true},
    {"lego_themes.qvd", "", true},
    {"empty.qvd", "", true},
    {"AAPL.qvd", "", false},
    {"dual_columns.qvd", "", false},
    {"test_qvd.qvd", "", false},
    {"test_qvd_null.qvd", "", false},
    {"tab1.qvd", "", false},
    {"tab2.qvd", "", false},
    // Qlik puts the same seven fields into the same 40-bit group but in an
    // order (1, 4, 2, 6, 5, 3, 7) that no rule found here yet reproduces.
    {"small.qvd", "BitOffset of fields 2 to 7 and the row bytes: the order inside one group", false},
};

TEST(QvdWriter, RewritesEveryQlikFixtureAsQlikWroteIt)
{
    QTemporaryDir dir;
    for (const Fixture &fx : fixtures) {
        SCOPED_TRACE(fx.file);
        const QString out = dir.filePath(QLatin1String(fx.file));
        QString error;
        ASSERT_TRUE(rewrite(fixture(fx.file), out, &error)) << error.toStdString();
        const QByteArray mine = readAll(out);
        const QByteArray theirs = readAll(fixture(fx.file));
        EXPECT_EQ(independentCheck(mine), "");
        const Parsed a = parse(mine), b = parse(theirs);
        ASSERT_EQ(a.fields.size(), b.fields.size());
        EXPECT_EQ(a.recordSize, b.recordSize);
        EXPECT_EQ(a.records, b.records);
        // Every symbol table, byte for byte.
        EXPECT_EQ(a.body.left(a.offset), b.body.left(b.offset));
        std::string differs;
        for (size_t c = 0; c < a.fields.size(); ++c) {
            const Parsed::Field &x = a.fields[c], &y = b.fields[c];
            SCOPED_TRACE(y.name.toStdString());
            EXPECT_EQ(x.symbols, y.symbols);
            EXPECT_EQ(x.length, y.length);
            if (x.bitOffset != y.bitOffset || x.bitWidth != y.bitWidth || x.bias != y.bias)
                differs += "field " + std::to_string(c) + " at " + std::to_string(x.bitOffset) + "/" +
                           std::to_string(x.bitWidth) + "/" + std::to_string(x.bias) + ", Qlik " +
                           std::to_string(y.bitOffset) + "/" + std::to_string(y.bitWidth) + "/" +
                           std::to_string(y.bias) + "; ";
            // Builds before tagging wrote no tags.
            if (fx.sameHeader || !y.tags.isEmpty())
                EXPECT_EQ(x.tags, y.tags);
        }
        const bool sameRows = a.body.mid(a.offset) == b.body.mid(b.offset);
        if (*fx.knownDifference == 0) {
            EXPECT_EQ(differs, "");
            EXPECT_TRUE(sameRows);
        } else {
            // Still different, and only in the layout: when this fails, the
            // fixture has come to match.
            EXPECT_NE(differs, "") << fx.knownDifference;
        }
        if (fx.sameHeader)
            EXPECT_EQ(QString::fromUtf8(withoutVaryingElements(a.header)).toStdString(),
                      QString::fromUtf8(withoutVaryingElements(b.header)).toStdString());
    }
}

} // namespace
