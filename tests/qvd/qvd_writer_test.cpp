// The QVD writer against files Qlik wrote: each Qlik-made fixture is read,
// written again from its values and compared with Qlik's bytes; every file
// the writer makes is also checked by a reader of its own here that knows
// nothing of the writer (no overlapping bit fields, lengths that add up,
// indices in range, no trailing bytes).
#include "support/program_run.h"
#include "support/test_support.h"

#include "qvd/qvd_copy.h"
#include "qvd/qvd_file.h"
#include "qvd/qvd_writer.h"

#include "tessaril/xml_node.h"

#include <QDir>
#include <QtEndian>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstring>
#include <csignal>
#include <map>
#include <set>
#include <string>
#include <sys/resource.h>

namespace {

// Name alone is set; the temporal kind and the format keep the defaults of QvdColumn, so a test
// that wants dates or a number format has to set them itself.
QvdColumn column(const QString &name)
{
    QvdColumn c;
    c.name = name;
    return c;
}

QString fixture(const char *name)
{
    return sharedDir() + QStringLiteral("/fixtures/qvd/") + QLatin1String(name);
}

QByteArray readAll(const QString &path)
{
    // A file that cannot be opened is recorded as a test failure, but the function goes on and
    // returns an empty array, so the caller's later checks fail as well.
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
    // bitOffset and bitWidth are bits inside one record; offset and length are bytes inside body.
    // Bits read from a record plus bias give the symbol index. The order of the members matters:
    // parse() fills them by position, so a new member must be added in both places.
    struct Field {
        QString name;
        qint64 bitOffset, bitWidth, bias, symbols, offset, length;
        QStringList tags;
        QString formatType;
    };
    std::vector<Field> fields;
    // Here offset and length describe the index table: it starts at body[offset] and holds records
    // x recordSize bytes. The symbol tables lie in front of it.
    qint64 recordSize = 0, records = 0, offset = 0, length = 0;
};

Parsed parse(const QByteArray &file)
{
    Parsed p;
    // The 0 byte is searched for only after the closing tag, because that byte ends the header and
    // the offsets in the header count from the byte behind it.
    const qsizetype end = file.indexOf("</QvdTableHeader>");
    // ASSERT_* needs a function that returns void. These checks therefore only record the failure,
    // and parsing goes on with whatever was found.
    EXPECT_GE(end, 0);
    const qsizetype zero = file.indexOf('\0', end);
    EXPECT_GE(zero, 0);
    // The header keeps its 0 byte so that independentCheck() can test for it; the XML parser below
    // gets the text without it.
    p.header = file.left(zero + 1);
    p.body = file.mid(zero + 1);
    XMLResults res;
    p.root = XMLNode::parseString(file.left(zero), "QvdTableHeader", &res);
    const XMLNode list = p.root.getChildNode("Fields");
    for (int i = 0; i < list.nChildNode("QvdFieldHeader"); ++i) {
        const XMLNode f = list.getChildNode("QvdFieldHeader", i);
        // The values go in by member order. The empty braces leave the tags empty until the loop
        // below fills them. Numbers pass through toLongLong(), which gives 0 for a text that is no
        // number, so a broken count shows up later as a sum that does not fit.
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
    // Each finding is appended with "; " and the checks go on, so one call reports several faults
    // of a layout together. An empty string means that nothing was found.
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
    // One flag for each bit of a record, shared by all fields: a record of 5 bytes has 40 flags. A
    // field claims its bits in the loop below, and a bit claimed before is an overlap.
    std::vector<bool> used(size_t(p.recordSize * 8), false);
    // The place where the next symbol table has to start. It begins at 0 and moves to the end of
    // each field's table, so both a gap and an overlap show, in header order. After the last field
    // it must equal the start of the index table.
    qint64 symbolsEnd = 0;
    for (const Parsed::Field &f : p.fields) {
        if (f.offset != symbolsEnd)
            bad("symbol tables are not back to back at " + f.name.toStdString());
        symbolsEnd = f.offset + f.length;
        // A field of width 0 claims no bit and may therefore carry any offset. The loop stops at
        // the first bit past the record, since used[] has no flag for it.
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
        // The walk is bounded by the Length the header gives, not by the number of symbols, so
        // that the two can be checked against each other afterwards.
        const char *e = s + f.length;
        qint64 count = 0;
        // Each value once: a number (whatever its text), or a text alone.
        std::set<std::string> seen;
        bool repeated = false;
        while (s < e) {
            // The type byte decides what follows: 1 is a 4-byte integer, 2 an 8-byte double, 4 a
            // text ending in a 0 byte, 5 an integer and then a text, 6 a double and then a text.
            const int t = *s++;
            auto number = [&seen](double v) {
                // Seventeen significant digits tell different doubles apart, and integers are
                // widened first, so the integer 8 and the double 8.0 both become "n8" and count as
                // the same value. The "n" keeps the number 7 apart from the text "7", which is
                // entered as "t7".
                const QByteArray bits = QByteArray::number(v, 'g', 17);
                return !seen.insert("n" + bits.toStdString()).second;
            };
            // The number starts right behind the type byte and so at any address, which is why it
            // is read unaligned. The pointer is moved past it only in the next chain of tests.
            if (t == 1 || t == 5)
                repeated |= number(double(qFromUnaligned<int32_t>(s)));
            else if (t == 2 || t == 6)
                repeated |= number(qFromUnaligned<double>(s));
            if (t == 1 || t == 5)
                s += 4;
            else if (t == 2 || t == 6)
                s += 8;
            else if (t != 4) {
                // The size of an unknown symbol cannot be told, so there is no way to find the
                // next one and the walk ends here.
                bad("symbol type " + std::to_string(t) + " in " + f.name.toStdString());
                break;
            }
            if (t >= 4) {
                // A number cut off by the end of the table leaves s beyond e. The max() turns that
                // negative length into 0; as a size_t it would become a huge one and memchr would
                // run far out of the table.
                const void *z = std::memchr(s, 0, size_t(std::max<qint64>(0, e - s)));
                if (!z) {
                    bad("a text without its 0 byte in " + f.name.toStdString());
                    break;
                }
                // Only a text without a number is entered as a text. In a dual the number already
                // stands for the value, so two duals may share a text.
                if (t == 4)
                    repeated |= !seen.insert("t" + std::string(s, static_cast<const char *>(z))).second;
                s = static_cast<const char *>(z) + 1;
            }
            ++count;
        }
        if (repeated)
            bad("a value of " + f.name.toStdString() + " is in its symbol table twice");
        // Both must hold: a text "a" (type byte, letter, 0 byte) takes 3 bytes and an integer 5,
        // so a table of these two needs NoOfSymbols 2 and Length 8.
        if (count != f.symbols || s != e)
            bad("the symbols of " + f.name.toStdString() + " do not fill their table");
    }
    if (symbolsEnd != p.offset)
        bad("the index table does not follow the symbol tables");
    // The rows are read only when the layout was found sound, because the loops below index
    // straight into the body by it. Records wider than 64 bytes end here too: for them the layout
    // and the symbols are checked, not the index of each row.
    if (!wrong.empty() || p.recordSize > 64)
        return wrong;
    const char *rows = p.body.constData() + p.offset;
    for (qint64 r = 0; r < p.records; ++r) {
        const unsigned char *rec = reinterpret_cast<const unsigned char *>(rows + r * p.recordSize);
        for (const Parsed::Field &f : p.fields) {
            qint64 v = 0;
            for (qint64 b = 0; b < f.bitWidth; ++b) {
                // Bits count from the low end, both within a byte and within the index. A field at
                // bit 7 of width 3 takes bit 7 of byte 0 as its lowest bit, then bits 0 and 1 of
                // byte 1.
                const qint64 at = f.bitOffset + b;
                v |= qint64((rec[at / 8] >> (at % 8)) & 1) << b;
            }
            // With a bias of -2 a stored 0 gives -2, which is a null, and a stored 2 gives symbol
            // 0. A negative index is accepted only where the field has a bias; with bias 0 there
            // is no way to store a null.
            const qint64 index = v + f.bias;
            if (index >= f.symbols || (index < 0 && f.bias == 0)) {
                bad("row " + std::to_string(r) + " of " + f.name.toStdString() + " has index " + std::to_string(index));
                // The first bad index ends the check; a wrong layout would otherwise add a message
                // for nearly every row.
                return wrong;
            }
        }
    }
    return wrong;
}

// Writes the table of a QVD again from its values.
bool rewrite(const QString &in, const QString &out, QString *error, size_t budget = size_t(256) << 20)
{
    QvdFile qvd;
    if (!qvd.open(in, error))
        return false;
    // The tags come from this test's own parser and the rest from the project's reader. Both list
    // the fields in header order, so the same c names the same field in each.
    const Parsed original = parse(readAll(in));
    std::vector<std::vector<QvdSymbol>> symbols(qvd.fields.size());
    std::vector<QvdColumn> columns;
    for (size_t c = 0; c < qvd.fields.size(); ++c) {
        if (!qvd.readSymbols(int(c), &symbols[c], error))
            return false;
        QvdColumn col;
        col.name = qvd.fields[c].name;
        // $date has to be asked for first: a date field carries $timestamp as well, so the other
        // order would turn each date into a timestamp.
        if (original.fields[c].tags.contains(QStringLiteral("$date")))
            col.temporal = QvdColumn::Date;
        else if (original.fields[c].tags.contains(QStringLiteral("$timestamp")))
            col.temporal = QvdColumn::Timestamp;
        // An empty type or "0" is not passed on, so the column keeps the default format type of
        // QvdColumn. The format text is handed over in either case.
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
    // One row buffer serves the whole file. Each call of the lambda overwrites all of its cells,
    // nulls included, so nothing of the row before remains.
    std::vector<QvdValue> row(qvd.fields.size());
    bool ok = qvd.readRows(
        [&](const std::vector<qint64> &indices) {
            for (size_t c = 0; c < indices.size(); ++c)
                row[c] = indices[c] < 0 ? QvdValue::null() : qvdValueOf(symbols[c][size_t(indices[c])]);
            return w.addRow(row.data(), error);
        },
        error);
    // finish() is called only after each row was read and taken; a failed read or a refused row
    // returns false with the message already in error.
    return ok && w.finish(error);
}

// Root elements that name the time, the creator, the build and the lineage.
QByteArray withoutVaryingElements(QByteArray h)
{
    // Only the content between the tags goes, so "<Lineage>x</Lineage>" becomes
    // "<Lineage></Lineage>". The comparison of headers still notices when one side lacks the
    // element or has it in another place.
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
    // Qlik (an older build, 50504) puts the same seven fields into the same
    // 40-bit group but in an order (1, 4, 2, 6, 5, 3, 7) that no rule found
    // here yet reproduces: it follows no order of field number, need or
    // symbol count, nor a search for a group in any of them.
    {"small.qvd", "BitOffset of fields 2 to 7 and the row bytes: the order inside one group", false},
};

// The rewrite goes through values, not bytes: the reader gives symbols and rows, the writer has to
// find the symbol order, bit widths, bit offsets and biases again by itself. Equal bytes therefore
// show that its layout rules agree with those behind the fixture.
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
        // This one must end the test at once, because the loop below uses the same index for both
        // lists of fields.
        ASSERT_EQ(a.fields.size(), b.fields.size());
        EXPECT_EQ(a.recordSize, b.recordSize);
        EXPECT_EQ(a.records, b.records);
        // Every symbol table, byte for byte.
        EXPECT_EQ(a.body.left(a.offset), b.body.left(b.offset));
        // Layout differences are collected instead of failing one by one, since a fixture with a
        // known difference is expected to have some. An entry reads offset/width/bias, ours first
        // and Qlik's after it.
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
        // The row bytes follow from the bit layout, so they are compared only for the fixtures
        // whose layout has to match.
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


// A value as the project's reader gives it back, for comparing.
std::string show(const QvdValue &v)
{
    // The letter tells numbers, texts and duals apart, so the number 7 and the text "7" never
    // compare equal. std::to_string() prints six decimals: 5 becomes "n:5.000000", and numbers
    // that differ only further down would look the same.
    switch (v.kind) {
    case QvdValue::Null: return "null";
    case QvdValue::Number: return "n:" + std::to_string(v.number);
    case QvdValue::Text: return "t:" + std::string(v.text);
    case QvdValue::Dual: return "d:" + std::to_string(v.number) + "/" + std::string(v.text);
    }
    return "?";
}

// Gives the same text as the overload for QvdValue, which is what makes written and read values
// comparable. Integers are widened to double first; printed as an integer, 5 would be "5" and not
// match "5.000000". How a number is stored, as an integer or as a double, is therefore not
// compared here.
std::string show(const QvdSymbol &s)
{
    const std::string text(s.text.constData(), size_t(s.text.size()));
    switch (s.type) {
    case QvdSymbol::Int: return "n:" + std::to_string(double(s.i));
    case QvdSymbol::Double: return "n:" + std::to_string(s.d);
    case QvdSymbol::Text: return "t:" + text;
    case QvdSymbol::IntText: return "d:" + std::to_string(double(s.i)) + "/" + text;
    case QvdSymbol::DoubleText: return "d:" + std::to_string(s.d) + "/" + text;
    }
    return "?";
}

// Every row as the project's reader reads it back.
std::vector<std::vector<std::string>> readBack(const QString &path)
{
    // The symbols of all fields are loaded first, because a row consists only of indices into
    // them. An index below 0 is a null and must not be used to look up a symbol.
    QvdFile qvd;
    QString error;
    std::vector<std::vector<std::string>> rows;
    EXPECT_TRUE(qvd.open(path, &error)) << error.toStdString();
    std::vector<std::vector<QvdSymbol>> symbols(qvd.fields.size());
    for (size_t c = 0; c < qvd.fields.size(); ++c)
        EXPECT_TRUE(qvd.readSymbols(int(c), &symbols[c], &error)) << error.toStdString();
    EXPECT_TRUE(qvd.readRows(
        [&](const std::vector<qint64> &indices) {
            std::vector<std::string> row;
            for (size_t c = 0; c < indices.size(); ++c)
                row.push_back(indices[c] < 0 ? "null" : show(symbols[c][size_t(indices[c])]));
            rows.push_back(row);
            // Returning true asks the reader for the next row; nothing in this lambda ends the
            // reading early.
            return true;
        },
        &error))
        << error.toStdString();
    return rows;
}

// One case for the test below. When expected is empty, each row must read back as written;
// otherwise it needs one entry for each row, since it is indexed by row number.
struct Table {
    const char *what;
    std::vector<QString> names;
    std::vector<std::vector<QvdValue>> rows;
    // What reading back gives where it is not the value written (shared duals).
    std::vector<std::vector<std::string>> expected;
    // 256 MiB, far more than the small tables need. A case that is to spill to disk sets a small
    // budget instead.
    size_t budget = size_t(256) << 20;
};

// The column names are given first, then rows with one value for each name. The writer takes a row
// as a bare pointer, so a row that is too short would be read past its end.
std::vector<Table> tables()
{
    std::vector<Table> t;
    t.push_back({"an empty table", {"a", "b"}, {}, {}});
    t.push_back({"a field of nulls only", {"id", "none"},
                 {{QvdValue::of(1), QvdValue::null()}, {QvdValue::of(2), QvdValue::null()}}, {}});
    t.push_back({"one value with nulls", {"v"},
                 {{QvdValue::of("x")}, {QvdValue::null()}, {QvdValue::of("x")}, {QvdValue::null()}}, {}});
    // An integer symbol has 4 bytes, so 2147483647 and -2147483648 are the last that fit. Their
    // neighbours 2147483648 and -2147483649 must come back unchanged too instead of wrapping
    // round.
    t.push_back({"int32 limits", {"n"},
                 {{QvdValue::of(2147483647.0)}, {QvdValue::of(-2147483648.0)}, {QvdValue::of(2147483648.0)},
                  {QvdValue::of(-2147483649.0)}, {QvdValue::of(0.5)}, {QvdValue::of(0)}},
                 {}});
    t.push_back({"texts with non-ASCII letters", {"name"},
                 {{QvdValue::of("Fëanorian")}, {QvdValue::of("Santa’s Workshop")}, {QvdValue::of("日本")}}, {}});
    // The number decides which symbol a value gets, and the first text stays: 1 written as "1"
    // reads back as "01", and the plain 2.5 comes back as the dual with the text "2,5".
    t.push_back({"duals that share a number but not a text", {"d"},
                 {{QvdValue::dual(1, "01")}, {QvdValue::dual(1, "1")}, {QvdValue::dual(2.5, "2,5")},
                  {QvdValue::of(2.5)}},
                 {{"d:1.000000/01"}, {"d:1.000000/01"}, {"d:2.500000/2,5"}, {"d:2.500000/2,5"}}});
    // Ids are found by arithmetic while they run; values that break the run
    // are found by the index, and so are the run's own values after it.
    t.push_back({"a run of integers, then values that break it", {"id"},
                 {{QvdValue::of(5)}, {QvdValue::of(6)}, {QvdValue::of(7)}, {QvdValue::of(6)}, {QvdValue::dual(8, "eight")},
                  {QvdValue::of(8)}, {QvdValue::of(4)}, {QvdValue::of(5)}, {QvdValue::of(7.5)}, {QvdValue::of("7")},
                  {QvdValue::of(9)}, {QvdValue::of(-0.0)}, {QvdValue::of(0)}},
                 {{"n:5.000000"}, {"n:6.000000"}, {"n:7.000000"}, {"n:6.000000"}, {"d:8.000000/eight"},
                  {"d:8.000000/eight"}, {"n:4.000000"}, {"n:5.000000"}, {"n:7.500000"}, {"t:7"}, {"n:9.000000"},
                  {"n:0.000000"}, {"n:0.000000"}}});
    // Here the integers start behind a text, so a number and its place in the symbol table differ:
    // 0 is not the first symbol although it is the first number.
    t.push_back({"a text before the numbers", {"v"},
                 {{QvdValue::of("a")}, {QvdValue::of(0)}, {QvdValue::of(1)}, {QvdValue::of(0)}, {QvdValue::of("a")}},
                 {}});
    Table wide{"100 columns", {}, {}, {}};
    for (int c = 0; c < 100; ++c)
        wide.names.push_back(QStringLiteral("c%1").arg(c));
    // The values below are made from string views of these texts, so static keeps the strings
    // alive after the function returns. All of them are added before the first view is taken; a
    // vector that grew later could move them.
    static std::vector<std::string> texts;
    for (int r = 0; r < 50; ++r)
        texts.push_back("text " + std::to_string(r));
    for (int r = 0; r < 50; ++r) {
        std::vector<QvdValue> row;
        // Odd columns hold numbers and even ones texts, with a number of distinct values that
        // grows with c: column 0 has one text, column 1 the numbers 0 and 1, column 98 all 50
        // texts. The fields thus need many different bit widths. Columns 3, 10, 17 and so on also
        // have a null in every fifth row.
        for (int c = 0; c < 100; ++c)
            row.push_back(c % 7 == 3 && r % 5 == 0 ? QvdValue::null()
                          : c % 2 ? QvdValue::of(double(r % (c + 1)))
                                  : QvdValue::of(std::string_view(texts[size_t(r % (c / 2 + 1))])));
        wide.rows.push_back(row);
    }
    t.push_back(wide);
    // 5000 rows of 3 indices at 4 bytes make 60000 bytes against a budget of 4096, so the row
    // indices have to leave memory several times before the end.
    Table many{"more rows than the in-memory budget", {"id", "group", "v"}, {}, {}, 4096};
    for (int r = 0; r < 5000; ++r)
        many.rows.push_back({QvdValue::of(r), QvdValue::of(std::string_view(texts[size_t(r % 50)])),
                             r % 11 ? QvdValue::of(r * 0.25) : QvdValue::null()});
    t.push_back(many);
    // Enough distinct numbers and texts that the symbol indices grow past
    // the sizes that come from the kernel in huge pages; every third row
    // repeats an earlier row's values, so that lookups find as well as add.
    Table distinct{"many distinct numbers and texts", {"amount", "name"}, {}, {}};
    static std::vector<std::string> names;
    const int distinctRows = 150000;
    names.reserve(size_t(distinctRows));
    // 7919 shares no factor with 150000, so the remainders run through every number once, in
    // scattered order: 0, 7919, 15838 and on. The largest product, 149999 * 7919, is about 1.19
    // billion and still fits an int.
    for (int r = 0; r < distinctRows; ++r)
        names.push_back("name " + std::to_string(r * 7919 % distinctRows));
    for (int r = 0; r < distinctRows; ++r) {
        // Row 5 takes k = 1 and with it the number and name of row 1. The other rows use their own
        // number.
        const int k = r % 3 == 2 ? r / 3 : r;
        // Quarters are exact in binary, so different k give different doubles and the six decimals
        // of show() are enough to compare them. Every fourth value is whole: k = 0 gives -1000 and
        // k = 4 gives -999.
        distinct.rows.push_back({QvdValue::of(k * 0.25 - 1000), QvdValue::of(std::string_view(names[size_t(k)]))});
    }
    t.push_back(distinct);
    return t;
}

// Each table is checked in two ways: independentCheck() looks at the structure of the bytes, and
// readBack() compares the values through the project's reader. The first alone would miss a wrong
// but valid index, the second alone a mistake that reader and writer share.
TEST(QvdWriter, EveryWrittenFileReadsBackAndPassesTheIndependentCheck)
{
    QTemporaryDir dir;
    for (const Table &t : tables()) {
        SCOPED_TRACE(t.what);
        const QString out = dir.filePath(QStringLiteral("t.qvd"));
        std::vector<QvdColumn> columns;
        for (const QString &n : t.names)
            columns.push_back(column(n));
        QvdWriter w;
        QvdWriterOptions options;
        options.memoryBudget = t.budget;
        QString error;
        ASSERT_TRUE(w.open(out, QStringLiteral("T"), columns, options, &error));
        for (const auto &row : t.rows)
            ASSERT_TRUE(w.addRow(row.data(), &error)) << error.toStdString();
        // Only the table with the 4096-byte budget may spill. The largest of the others has 150000
        // rows of 2 indices, 1.2 million bytes, well inside 256 MiB.
        EXPECT_EQ(w.spilled(), t.budget < 65536);
        // The budget may be exceeded by one row at most: the table that spills has 3 columns, each
        // with an index of 4 bytes.
        if (w.spilled())
            EXPECT_LE(w.indexBytesInMemory(), t.budget + 3 * 4);
        ASSERT_TRUE(w.finish(&error)) << error.toStdString();
        const QByteArray bytes = readAll(out);
        EXPECT_EQ(independentCheck(bytes), "");
        const auto back = readBack(out);
        // Must end the test when it fails, as the loop uses the same row number for both.
        ASSERT_EQ(back.size(), t.rows.size());
        for (size_t r = 0; r < t.rows.size(); ++r) {
            std::vector<std::string> want;
            for (const QvdValue &v : t.rows[r])
                want.push_back(show(v));
            if (!t.expected.empty())
                want = t.expected[r];
            ASSERT_EQ(back[r], want) << "row " << r;
        }
        const Parsed p = parse(bytes);
        // Even a table whose fields need no bits has records of at least one byte.
        EXPECT_GE(p.recordSize, 1);
        // The empty table and the field of nulls only, as Qlik lays them out.
        if (t.rows.empty())
            EXPECT_EQ(p.fields.back().bitWidth, 8);
        // A field without symbols in a table with rows holds nothing but nulls. The bias of -2 is
        // what lets a stored 0 be read as a null there.
        for (const Parsed::Field &f : p.fields)
            if (f.symbols == 0 && !t.rows.empty())
                EXPECT_EQ(f.bias, -2);
        QFile::remove(out);
    }
}

TEST(QvdWriter, RefusesATextWithANulByteAndLeavesTheTargetAsItWas)
{
    QTemporaryDir dir;
    const QString out = dir.filePath(QStringLiteral("keep.qvd"));
    {
        // The inner block closes the file, so "old" is on disk before the writer is opened on the
        // same path.
        QFile f(out);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("old");
    }
    QvdWriter w;
    QString error;
    ASSERT_TRUE(w.open(out, QStringLiteral("T"), {column(QStringLiteral("name"))}, {}, &error));
    const QvdValue ok = QvdValue::of("fine");
    ASSERT_TRUE(w.addRow(&ok, &error));
    // The length has to be given: a view made from the bare literal would end at the first 0 byte
    // and hold just "a".
    const QvdValue bad = QvdValue::of(std::string_view("a\0b", 3));
    EXPECT_FALSE(w.addRow(&bad, &error));
    // Rows are counted from 1 in messages, so the second call of addRow() is row 2.
    EXPECT_EQ(error.toStdString(), "column 'name', row 2: the text holds a NUL byte, which a QVD file cannot store");
    // finish() was not called, and the target still has its old content. The count below includes
    // hidden files, so a temporary file with a leading dot would be found as well.
    EXPECT_EQ(readAll(out), QByteArray("old"));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 1);
}

TEST(QvdWriter, AFolderThatDoesNotExistFailsWithAMessage)
{
    QTemporaryDir dir;
    QvdWriter w;
    QString error;
    const QString out = dir.filePath(QStringLiteral("no/such/t.qvd"));
    // Opening and adding a row succeed although the folder is not there; the failure is expected
    // from finish(), which is where the target gets written.
    ASSERT_TRUE(w.open(out, QStringLiteral("T"), {column(QStringLiteral("a"))}, {}, &error));
    const QvdValue v = QvdValue::of(1);
    ASSERT_TRUE(w.addRow(&v, &error));
    EXPECT_FALSE(w.finish(&error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_FALSE(QFile::exists(out));
}


// A row index holds the symbol number + 1 in 32 bits: the value past the
// limit is refused by name and row instead of wrapping round to null.
TEST(QvdWriter, AValuePastTheLimitOfSymbolsIsRefusedByColumnAndRow)
{
    struct Case {
        const char *what;
        std::vector<QvdValue> values; // the last one is the fourth distinct value
    };
    // A value seen before and a null do not count towards the limit, so each list has three
    // distinct values and then a fourth. In the last one dual(4, "x") is new although its text is
    // known, because the number tells duals apart.
    const Case cases[] = {
        {"texts", {QvdValue::of("a"), QvdValue::of("b"), QvdValue::of("a"), QvdValue::of("c"), QvdValue::of("d")}},
        {"a run of integers", {QvdValue::of(1), QvdValue::of(2), QvdValue::of(3), QvdValue::of(2), QvdValue::of(4)}},
        {"doubles", {QvdValue::of(0.5), QvdValue::of(1.5), QvdValue::null(), QvdValue::of(2.5), QvdValue::of(3.5)}},
        {"duals", {QvdValue::dual(1, "x"), QvdValue::dual(2.5, "y"), QvdValue::dual(3, "z"), QvdValue::dual(1, "x"),
                   QvdValue::dual(4, "x")}},
    };
    QTemporaryDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QString out = dir.filePath(QStringLiteral("t.qvd"));
        QvdWriter w;
        QvdWriterOptions options;
        // Lowers the limit from the billions to 3, so the refusal can be reached with a handful of
        // rows.
        options.symbolLimit = 3;
        QString error;
        ASSERT_TRUE(w.open(out, QStringLiteral("T"), {column(QStringLiteral("id")), column(QStringLiteral("v"))},
                           options, &error));
        for (size_t r = 0; r + 1 < c.values.size(); ++r) {
            // The first column has the same value in each row and never comes near the limit. The
            // message must therefore name 'v', which shows that symbols are counted for each field
            // separately.
            const QvdValue row[2] = {QvdValue::of(7), c.values[r]};
            ASSERT_TRUE(w.addRow(row, &error)) << error.toStdString();
        }
        const QvdValue last[2] = {QvdValue::of(7), c.values.back()};
        EXPECT_FALSE(w.addRow(last, &error));
        // The refused value is the last of the list and rows count from 1, so its row number
        // equals the length of the list: row 5 for each case here.
        EXPECT_EQ(error.toStdString(), "column 'v', row " + std::to_string(c.values.size()) +
                                           ": a field of a QVD file holds at most 3 distinct values");
        // The refused row leaves no trace, although its first cell was acceptable. The writer
        // stays usable, and finish() below writes the rows taken before it.
        EXPECT_EQ(w.rowCount(), int64_t(c.values.size() - 1));
        // The rows taken are written as they were given.
        ASSERT_TRUE(w.finish(&error)) << error.toStdString();
        EXPECT_EQ(independentCheck(readAll(out)), "");
        const auto back = readBack(out);
        ASSERT_EQ(back.size(), c.values.size() - 1);
        for (size_t r = 0; r < back.size(); ++r)
            EXPECT_EQ(back[r][1], show(c.values[r])) << "row " << r;
    }
}

// Fields of more than 2^31 symbols need 32 bits, and at an odd bit offset
// an index spans five bytes: records of hand-made layouts are checked bit by
// bit against an independent reading.
TEST(QvdWriter, WideFieldsPackIndicesAtAnyBitOffset)
{
    // A layout gives offset and width for each field in column order, which need not be the order
    // of the bits: in the second case field 0 lies behind field 1.
    struct Case {
        const char *what;
        std::vector<QvdBitField> layout;
        int recordSize;
        std::vector<bool> nullable;
        std::vector<std::vector<uint32_t>> rows; // cells: symbol + 1, 0 for null
    };
    // A nullable field stores the cell + 1, so this value becomes UINT32_MAX, the largest that 32
    // bits hold. One more would wrap round to 0, the mark of a null.
    const uint32_t top = UINT32_MAX - 1; // the last symbol a field may have, + 1
    // The cells reach the edge of their fields: 126 in the nullable field of 7 bits is stored as
    // 127, and 0x20000000 in the field of 29 bits as 0x1fffffff, all ones. A 32-bit index at bit 7
    // covers bits 7 to 38 and so touches bytes 0 to 4.
    const Case cases[] = {
        {"32 bits at bits 7 and 39",
         {{0, 7}, {7, 32}, {39, 32}, {71, 1}},
         9,
         {true, false, true, false},
         {{0, top, top - 1, 2}, {126, 1, 0, 1}, {1, 0x80000000u, 0x7ffffffeu, 2}, {5, 0x12345678u, 0xfedcba98u, 1}}},
        {"32 bits at bit 3, then 29",
         {{3, 32}, {0, 3}, {35, 29}},
         8,
         {false, true, false},
         {{top, 6, 0x20000000u}, {1, 0, 1}, {0xdeadbeefu, 1, 0x1cafebabu}}},
        {"no room for a field of one value",
         {{0, 0}, {0, 32}, {0, 0}},
         4,
         {false, true, false},
         {{1, top - 1, 1}, {1, 0, 1}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<QvdBitField> &layout = c.layout;
        const int recordSize = c.recordSize;
        // The packer takes the cells of all rows in one flat array, row after row, with one cell
        // for each field, also for fields of width 0.
        std::vector<uint32_t> cells;
        for (const auto &row : c.rows)
            cells.insert(cells.end(), row.begin(), row.end());
        // The buffer starts out with a pattern instead of zeros, so a packer that only ORs its
        // bits in, or leaves a byte unwritten, gives wrong values below.
        std::vector<char> out(c.rows.size() * size_t(recordSize), char(0x5a));
        QvdRecordPacker(layout, c.nullable, recordSize).pack(cells.data(), int64_t(c.rows.size()), out.data());
        for (size_t r = 0; r < c.rows.size(); ++r) {
            const unsigned char *rec = reinterpret_cast<const unsigned char *>(out.data()) + r * size_t(recordSize);
            for (size_t f = 0; f < layout.size(); ++f) {
                uint64_t got = 0;
                for (int b = 0; b < layout[f].bitWidth; ++b) {
                    const int at = layout[f].bitOffset + b;
                    got |= uint64_t((rec[at / 8] >> (at % 8)) & 1) << b;
                }
                const uint64_t cell = c.rows[r][f];
                // Symbol 0 arrives as cell 1: a nullable field stores 2 for it, undone by the bias
                // of -2, and any other field stores 0. A null is cell 0 and is stored as 0. A
                // field of width 0 reads as 0, which is right for its single symbol.
                const uint64_t want = c.nullable[f] ? (cell ? cell + 1 : 0) : cell - 1;
                EXPECT_EQ(got, want) << "row " << r << ", field " << f;
            }
        }
    }
}


struct RunResult {
    int code;
    QByteArray err;
};

// Runs the built command-line program in the given folder, so relative paths in args end up there.
// fileLimit caps the size in bytes of any file the program writes; without it no limit is set.
RunResult runner(const QStringList &args, const QString &folder, rlim_t fileLimit = RLIM_INFINITY)
{
    ProgramOptions options;
    options.workingDirectory = folder;
    options.timeoutMs = 120000;
    if (fileLimit != RLIM_INFINITY)
        options.inChild = [fileLimit] {
            ::signal(SIGXFSZ, SIG_IGN);
            // A write past the limit raises SIGXFSZ, which by default kills the process. With the
            // signal ignored, the write fails with an error instead, and the program gets the
            // chance to report it and exit with its own code.
            const rlimit limit{fileLimit, fileLimit};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        };
    const ProgramResult p = runProgram(distDir() + QStringLiteral("/bin/tessaril-run"), args, options);
    EXPECT_TRUE(p.finished) << p.error.toStdString();
    return {p.exitCode, p.err};
}

QByteArray csvOf(const QString &in, const QString &folder)
{
    const QString out = folder + QStringLiteral("/read_back.csv");
    // The same name is used for every call, so the old result is removed first; otherwise a failed
    // conversion could be compared by means of the output before it. The content is returned as a
    // copy, so a second call does not disturb the first.
    QFile::remove(out);
    const RunResult r = runner({QStringLiteral("convert"), in, out}, folder);
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    return readAll(out);
}

TEST(WriteQvd, ConvertWritesAQvdFromEveryInputKind)
{
    QTemporaryDir dir;
    const QString sales = sourceDir() + QStringLiteral("/examples/sales.csv");
    const QString qvx = sharedDir() + QStringLiteral("/fixtures/qvx/CurrencyExchangeRate.qvx");
    // The Hyper input is not a fixture but is made here from the CSV file. Its relative name lands
    // in the temporary folder, where the table of cases below picks it up.
    ASSERT_EQ(runner({QStringLiteral("convert"), sales, QStringLiteral("sales.hyper")}, dir.path()).code, 0);
    struct Case {
        const char *kind;
        QString in;
        qint64 rows;
    } cases[] = {
        {"CSV", sales, 6},
        {"QVX", qvx, 5},
        {"Hyper", dir.filePath(QStringLiteral("sales.hyper")), 6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind);
        const QString out = dir.filePath(QStringLiteral("out.qvd"));
        // With the output of the case before out of the way, the checks below can only see a file
        // written by this run.
        QFile::remove(out);
        const RunResult r = runner({QStringLiteral("convert"), c.in, out}, dir.path());
        ASSERT_EQ(r.code, 0) << r.err.toStdString();
        const QByteArray bytes = readAll(out);
        EXPECT_EQ(independentCheck(bytes), "");
        EXPECT_EQ(parse(bytes).records, c.rows);
        // Every value reads back as the input's own reading gives it.
        EXPECT_EQ(csvOf(out, dir.path()), csvOf(c.in, dir.path()));
    }
}

TEST(WriteQvd, DatesBecomeDualsOfTheirDayNumberAndText)
{
    QTemporaryDir dir;
    const QString out = dir.filePath(QStringLiteral("dates.qvd"));
    // OrderDate is named as a date column and dateFormat sets how its text looks. The checks below
    // follow both into the file: the day number becomes the number of the dual, the formatted date
    // its text.
    const RunResult r = runner({QStringLiteral("convert"), QStringLiteral("--writer"), QStringLiteral("Date=OrderDate"),
                          QStringLiteral("--writer"), QStringLiteral("dateFormat=yyyy-MM-dd"),
                          QStringLiteral("--writer"), QStringLiteral("tableName=Sales"),
                          sourceDir() + QStringLiteral("/examples/sales.csv"), out},
                         dir.path());
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    const QByteArray bytes = readAll(out);
    EXPECT_EQ(independentCheck(bytes), "");
    const Parsed p = parse(bytes);
    EXPECT_EQ(childText(p.root, "TableName"), QStringLiteral("Sales"));
    QvdFile qvd;
    QString error;
    ASSERT_TRUE(qvd.open(out, &error)) << error.toStdString();
    ASSERT_EQ(qvd.fields[1].name, QStringLiteral("OrderDate"));
    EXPECT_EQ(qvd.fields[1].formatType, QByteArray("DATE"));
    // The pattern is given as yyyy-MM-dd and stored in the capitals of Qlik's own notation.
    EXPECT_EQ(qvd.fields[1].format, QStringLiteral("YYYY-MM-DD"));
    // A date carries all four tags, in this order; rewrite() depends on $timestamp and $date
    // standing together.
    EXPECT_EQ(qvd.fields[1].tags,
              QStringList({QStringLiteral("$numeric"), QStringLiteral("$integer"), QStringLiteral("$timestamp"),
                           QStringLiteral("$date")}));
    std::vector<QvdSymbol> days;
    ASSERT_TRUE(qvd.readSymbols(1, &days, &error));
    ASSERT_EQ(days.size(), 5u); // 2024-02-01 twice
    // Day numbers count from 30 December 1899, so 31 January 2024 is 45322 and 5 February, five
    // days on, is 45327.
    EXPECT_EQ(show(days[0]), "d:45322.000000/2024-01-31");
    EXPECT_EQ(show(days[4]), "d:45327.000000/2024-02-05");
    EXPECT_EQ(qvd.fields[2].tags, QStringList({QStringLiteral("$ascii"), QStringLiteral("$text")}));
}

// Unlike the rewrite above, this goes through the command-line program. Tags and format types are
// compared for every fixture, so a source without tags must give a copy without tags.
TEST(WriteQvd, ConvertOfAQvdIntoAQvdKeepsEveryValue)
{
    QTemporaryDir dir;
    for (const Fixture &fx : fixtures) {
        SCOPED_TRACE(fx.file);
        const QString out = dir.filePath(QStringLiteral("copy.qvd"));
        const RunResult r = runner({QStringLiteral("convert"), fixture(fx.file), out}, dir.path());
        ASSERT_EQ(r.code, 0) << r.err.toStdString();
        const QByteArray mine = readAll(out);
        EXPECT_EQ(independentCheck(mine), "");
        const Parsed a = parse(mine), b = parse(readAll(fixture(fx.file)));
        ASSERT_EQ(a.fields.size(), b.fields.size());
        EXPECT_EQ(a.body.left(a.offset), b.body.left(b.offset)); // every symbol, in its order
        for (size_t c = 0; c < a.fields.size(); ++c) {
            EXPECT_EQ(a.fields[c].tags, b.fields[c].tags);
            EXPECT_EQ(a.fields[c].formatType, b.fields[c].formatType);
        }
        // Each row names the same symbols.
        EXPECT_EQ(readBack(out), readBack(fixture(fx.file)));
        // For the fixture with a known difference only the placing of the bits may differ; its
        // symbols and its rows, read back as values, were already compared above.
        if (*fx.knownDifference == 0)
            EXPECT_EQ(a.body, b.body);
    }
}

TEST(WriteQvd, AFailedRunLeavesTheOldFileAsItWas)
{
    QTemporaryDir dir;
    const QString sales = sourceDir() + QStringLiteral("/examples/sales.csv");
    struct Case {
        const char *what;
        QStringList args;
        // Stands in for a full disk: with 2048 bytes as the largest file size, writing fails
        // partway through the output.
        rlim_t fileLimit;
        // Only the fixed part of the message. For the full disk it stops at the opening quote,
        // because the path of a temporary folder follows.
        const char *message;
    } cases[] = {
        {"a test column that is not there",
         {QStringLiteral("--writer"), QStringLiteral("writeAllRows=0"), QStringLiteral("--writer"),
          QStringLiteral("testCol=nope")},
         RLIM_INFINITY,
         "ERROR writing to QVD file: cannot find column 'nope' to test"},
        {"a column to write that is not there",
         {QStringLiteral("--writer"), QStringLiteral("writeAllColumns=0"), QStringLiteral("--writer"),
          QStringLiteral("ToWrite=Region,nope")},
         RLIM_INFINITY,
         "ERROR writing to QVD file: cannot find column 'nope' to write"},
        {"a full disk", {}, 2048, "ERROR writing to QVD file: cannot write '"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QString out = dir.filePath(QStringLiteral("keep.qvd"));
        {
            // The target is written anew for each case, so a file damaged by one case cannot pass
            // for the result of the next.
            QFile f(out);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write("the old file");
        }
        const RunResult r = runner(QStringList{QStringLiteral("convert")} + c.args + QStringList{sales, out}, dir.path(),
                             c.fileLimit);
        EXPECT_EQ(r.code, 1) << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(c.message)) << r.err.toStdString();
        EXPECT_EQ(readAll(out), QByteArray("the old file"));
        // Nothing else is left in the folder.
        QStringList left = QDir(dir.path()).entryList(QDir::Files | QDir::Hidden);
        // Hidden files are listed too, so a partly written temporary file would fail this as well.
        EXPECT_EQ(left, QStringList({QStringLiteral("keep.qvd")}));
    }
}

TEST(WriteQvd, AFolderThatDoesNotExistFailsTheRunWithAMessage)
{
    QTemporaryDir dir;
    const RunResult r = runner({QStringLiteral("convert"), sourceDir() + QStringLiteral("/examples/sales.csv"),
                          QStringLiteral("no/such/folder/out.qvd")},
                         dir.path());
    EXPECT_EQ(r.code, 1);
    // The message is checked in two parts, since the name of the folder stands between them.
    EXPECT_TRUE(r.err.contains("ERROR writing to QVD file: the folder")) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("does not exist")) << r.err.toStdString();
    // With createDir the folder is made.
    const RunResult made = runner({QStringLiteral("convert"), QStringLiteral("--writer"), QStringLiteral("createDir=1"),
                             sourceDir() + QStringLiteral("/examples/sales.csv"), QStringLiteral("new/out.qvd")},
                            dir.path());
    EXPECT_EQ(made.code, 0) << made.err.toStdString();
    // The new folder is made inside the working directory of the run, so the relative output path
    // is looked up under the temporary folder.
    EXPECT_EQ(independentCheck(readAll(dir.filePath(QStringLiteral("new/out.qvd")))), "");
}


TEST(WriteQvd, SplitWritesOneFileAValueAndAFailureNamesNone)
{
    QTemporaryDir dir;
    const QString sales = sourceDir() + QStringLiteral("/examples/sales.csv");
    // The value of Region goes between the name and the extension of the output: by.qvd and North
    // give byNorth.qvd.
    const QStringList split{QStringLiteral("convert"), QStringLiteral("--writer"), QStringLiteral("split=1"),
                            QStringLiteral("--writer"), QStringLiteral("splitVar=Region")};
    const RunResult r = runner(split + QStringList{sales, QStringLiteral("by.qvd")}, dir.path());
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    struct Part {
        const char *file;
        std::vector<std::string> ids;
    } parts[] = {
        {"byNorth.qvd", {"n:1001.000000", "n:1003.000000"}},
        {"bySouth.qvd", {"n:1002.000000", "n:1006.000000"}},
        {"byEast.qvd", {"n:1004.000000"}},
        {"byWest.qvd", {"n:1005.000000"}},
    };
    for (const Part &p : parts) {
        SCOPED_TRACE(p.file);
        const QString file = dir.filePath(QLatin1String(p.file));
        EXPECT_EQ(independentCheck(readAll(file)), "");
        std::vector<std::string> ids;
        // The first column is the id of the sale. The lists check both that each row went to the
        // file of its region and that the rows kept their order.
        for (const auto &row : readBack(file))
            ids.push_back(row[0]);
        EXPECT_EQ(ids, p.ids);
    }
    // A run that fails on its last file (a folder has West's name) names
    // none of the files it wrote before: each stays as it was.
    for (const Part &p : parts) {
        QFile::remove(dir.filePath(QLatin1String(p.file)));
        if (std::string(p.file) == "byWest.qvd") {
            // A folder under the name of the output makes the file for West impossible to put in
            // place, while the other three could be written.
            ASSERT_TRUE(QDir(dir.path()).mkdir(QLatin1String(p.file)));
            continue;
        }
        QFile f(dir.filePath(QLatin1String(p.file)));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("old");
    }
    const RunResult failed = runner(split + QStringList{sales, QStringLiteral("by.qvd")}, dir.path());
    EXPECT_EQ(failed.code, 1) << failed.err.toStdString();
    EXPECT_TRUE(failed.err.contains("byWest.qvd' is a folder")) << failed.err.toStdString();
    // The three other targets held "old" before the run and must still hold it: outputs take their
    // final names only when the whole run has succeeded.
    for (const Part &p : parts)
        if (std::string(p.file) != "byWest.qvd")
            EXPECT_EQ(readAll(dir.filePath(QLatin1String(p.file))), QByteArray("old")) << p.file;
    // Only files are counted, so the folder for West is left out; the three old files remain and
    // no temporary one beside them.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 3);
}
} // namespace
