// qvd2qvx on QVD files built here and on the fixtures, checked against a
// plain reading of the QVD kept in this file (header through
// QXmlStreamReader, symbols and bit-packed rows by hand) and a plain
// decoding of the QVX (qvx_bytes.h): neither shares code with the program.

#include "support/program_run.h"
#include "support/test_support.h"

#include "qvd/qvd_file.h"
#include "qvx/qvx_bytes.h"

#include <QTemporaryDir>
#include <QXmlStreamReader>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

// --- building a QVD ----------------------------------------------------------

QByteArray intSymbol(int32_t v)
{
    // A symbol is a kind byte followed by its payload; kind 1 carries a 32-bit integer. The bytes
    // go in as the machine holds them, and readQvdPlainly copies them back the same way.
    return QByteArray(1, 1) + QByteArray(reinterpret_cast<const char *>(&v), 4);
}
QByteArray doubleSymbol(double v)
{
    return QByteArray(1, 2) + QByteArray(reinterpret_cast<const char *>(&v), 8);
}
QByteArray textSymbol(const QByteArray &t)
{
    // Text ends at its zero byte and has no length field, so t must not contain a zero byte
    // itself, or the symbols after it would be read from the wrong place.
    return QByteArray(1, 4) + t + QByteArray(1, 0);
}
QByteArray dualSymbol(double v, const QByteArray &t)
{
    // A dual holds both forms, first the eight bytes of the number, then the zero-terminated text.
    // The reader depends on that order.
    return QByteArray(1, 6) + QByteArray(reinterpret_cast<const char *>(&v), 8) + t + QByteArray(1, 0);
}

struct BuiltField {
    QString name;
    std::vector<QByteArray> symbols;
    // Bits each row spends on this field. 0 is allowed and fits a field with a single symbol,
    // whose number is then 0 in each row.
    int width;
    int bias; // -2 when the stored number 0 is NULL
};

// rows: the stored numbers (before the bias) of each field, packed side by
// side from bit 0 in field order.
QByteArray buildQvd(const std::vector<BuiltField> &fields, const std::vector<std::vector<quint64>> &rows)
{
    // data collects the symbol tables of all fields back to back, while offset counts the bits
    // already given out in a row.
    QByteArray data, headers;
    int offset = 0;
    for (const BuiltField &f : fields) {
        QByteArray table;
        for (const QByteArray &s : f.symbols)
            table += s;
        // The name goes in unescaped and before the later arguments are filled, so it must hold
        // neither XML markup nor a percent sign followed by a digit.
        headers += QStringLiteral("<QvdFieldHeader><FieldName>%1</FieldName><BitOffset>%2</BitOffset><BitWidth>%3</BitWidth>"
                                  "<Bias>%4</Bias><NumberFormat><Type>UNKNOWN</Type><Fmt></Fmt></NumberFormat>"
                                  "<NoOfSymbols>%5</NoOfSymbols><Offset>%6</Offset><Length>%7</Length></QvdFieldHeader>")
                       .arg(f.name)
                       .arg(offset)
                       .arg(f.width)
                       .arg(f.bias)
                       .arg(f.symbols.size())
                       .arg(data.size())
                       .arg(table.size())
                       .toUtf8();
        // Appended only after the header has taken data.size() as its Offset, so that Offset is
        // where this field's table begins.
        data += table;
        offset += f.width;
    }
    // Bits are rounded up to whole bytes: 62 bits give (62 + 7) / 8 = 8. A row of zero bits still
    // takes one byte, so records keep a size to step by.
    const int recordBytes = std::max(1, (offset + 7) / 8);
    QByteArray index;
    for (const auto &row : rows) {
        QByteArray record(recordBytes, 0);
        int shift = 0;
        // Bit b of a stored number lands at bit shift + b of the record, lowest bit first. With
        // widths 1 and 3, the numbers 1 and 5 give 1 | 5 << 1 = 11 in the first byte. Bits beyond
        // a field's width are dropped, so a number must fit its width.
        for (size_t k = 0; k < fields.size(); ++k) {
            for (int b = 0; b < fields[k].width; ++b)
                if (row[k] >> b & 1)
                    record[(shift + b) / 8] = char(record[(shift + b) / 8] | (1 << ((shift + b) % 8)));
            shift += fields[k].width;
        }
        index += record;
    }
    // The table's own Offset is the size of all symbol tables, since the rows follow them. Like
    // the field offsets, it counts from the byte after the zero that ends the header.
    const QByteArray header = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<QvdTableHeader>"
                                             "<TableName>t</TableName><Fields>%1</Fields><RecordByteSize>%2</RecordByteSize>"
                                             "<NoOfRecords>%3</NoOfRecords><Offset>%4</Offset><Length>%5</Length></QvdTableHeader>\r\n")
                                  .arg(QString::fromUtf8(headers))
                                  .arg(recordBytes)
                                  .arg(rows.size())
                                  .arg(data.size())
                                  .arg(index.size())
                                  .toUtf8();
    return header + QByteArray(1, 0) + data + index;
}

// --- reading a QVD plainly ---------------------------------------------------

struct PlainSymbol {
    // number and text are separate flags because a dual sets both; value and chars mean something
    // only when their flag is set.
    bool number = false;
    double value = 0;
    bool text = false;
    QByteArray chars;
};

struct PlainField {
    QString name;
    // offset counts from the start of the data after the header, not from the start of the file.
    qint64 bitOffset = 0, bitWidth = 0, bias = 0, count = 0, offset = 0;
    std::vector<PlainSymbol> symbols;
};

struct PlainQvd {
    bool ok = false;
    std::vector<PlainField> fields;
    std::vector<std::vector<qint64>> rows; // symbol numbers, -1 for NULL
};

// ok tells that the header's end tag and the zero byte after it were found. Counts, offsets and
// widths are then used as the header gives them, so the bytes must really hold what it promises.
PlainQvd readQvdPlainly(const QByteArray &bytes)
{
    PlainQvd q;
    const qsizetype end = bytes.indexOf("</QvdTableHeader>");
    const qsizetype zero = bytes.indexOf('\0', end);
    if (end < 0 || zero < 0)
        return q;
    const qsizetype dataStart = zero + 1;
    // 17 is the length of the closing tag, so the XML reader gets the header up to and including
    // that tag and no binary data.
    QXmlStreamReader xml(bytes.left(end + 17));
    // The field whose header is being read, or null outside one. It points into q.fields, which
    // may move when it grows, so it is set anew after each emplace_back.
    PlainField *f = nullptr;
    qint64 recordSize = 0, records = 0, indexOffset = 0;
    while (!xml.atEnd()) {
        const QXmlStreamReader::TokenType token = xml.readNext();
        // Offset occurs both in a field header and in the table header. Clearing f here is what
        // sends the later one to indexOffset instead of the last field.
        if (token == QXmlStreamReader::EndElement && xml.name() == QLatin1String("QvdFieldHeader"))
            f = nullptr;
        if (token != QXmlStreamReader::StartElement)
            continue;
        const QStringView n = xml.name();
        if (n == QLatin1String("QvdFieldHeader")) {
            q.fields.emplace_back();
            f = &q.fields.back();
            continue;
        }
        // These two are only entered. Reading their text with SkipChildElements would swallow the
        // fields inside them.
        if (n == QLatin1String("Fields") || n == QLatin1String("QvdTableHeader"))
            continue;
        if (n == QLatin1String("NumberFormat") || n == QLatin1String("Tags") || n == QLatin1String("Lineage")) {
            xml.skipCurrentElement();
            continue;
        }
        if (n == QLatin1String("Comment") || n == QLatin1String("Tag")) {
            xml.skipCurrentElement();
            continue;
        }
        // This also consumes the element's end tag. Elements that no branch below knows are read
        // and dropped.
        const QString t = xml.readElementText(QXmlStreamReader::SkipChildElements);
        if (f && n == QLatin1String("FieldName"))
            f->name = t;
        else if (f && n == QLatin1String("BitOffset"))
            f->bitOffset = t.toLongLong();
        else if (f && n == QLatin1String("BitWidth"))
            f->bitWidth = t.toLongLong();
        else if (f && n == QLatin1String("Bias"))
            f->bias = t.toLongLong();
        else if (f && n == QLatin1String("NoOfSymbols"))
            f->count = t.toLongLong();
        else if (f && n == QLatin1String("Offset"))
            f->offset = t.toLongLong();
        else if (n == QLatin1String("RecordByteSize"))
            recordSize = t.toLongLong();
        else if (n == QLatin1String("NoOfRecords"))
            records = t.toLongLong();
        else if (n == QLatin1String("Offset"))
            indexOffset = t.toLongLong();
    }
    // Symbols vary in length, so a table can only be walked from its start, and a symbol's number
    // is its position in that walk.
    for (PlainField &pf : q.fields) {
        const char *p = bytes.constData() + dataStart + pf.offset;
        for (qint64 k = 0; k < pf.count; ++k) {
            PlainSymbol s;
            const int kind = uchar(*p++);
            // Kinds 1 and 5 carry an integer, 2 and 6 a double; 4, 5 and 6 end with text. Kind 5
            // thus passes through both this branch and the text step below. memcpy is used because
            // a number may start at any address.
            if (kind == 1 || kind == 5) {
                int32_t v;
                std::memcpy(&v, p, 4);
                p += 4;
                s.number = true;
                s.value = v;
            } else if (kind == 2 || kind == 6) {
                std::memcpy(&s.value, p, 8);
                p += 8;
                s.number = true;
            }
            if (kind >= 4) {
                const qsizetype len = qsizetype(std::strlen(p));
                s.text = true;
                s.chars = QByteArray(p, len);
                p += len + 1;
            }
            pf.symbols.push_back(s);
        }
    }
    const uchar *index = reinterpret_cast<const uchar *>(bytes.constData() + dataStart + indexOffset);
    for (qint64 r = 0; r < records; ++r) {
        std::vector<qint64> row;
        for (const PlainField &pf : q.fields) {
            quint64 v = 0;
            // Reverses the packing in buildQvd. The bit is widened to 64 bits before it is
            // shifted, as b may exceed 31. With a width of 0 the loop does not run and v stays 0.
            for (qint64 b = 0; b < pf.bitWidth; ++b) {
                const qint64 bit = pf.bitOffset + b;
                v |= quint64(index[r * recordSize + bit / 8] >> (bit % 8) & 1) << b;
            }
            // With bias -2, stored 0 becomes -2 and is recorded as -1 for NULL, while stored 2
            // becomes 0, the first symbol.
            const qint64 i = qint64(v) + pf.bias;
            row.push_back(i < 0 ? -1 : i);
        }
        q.rows.push_back(row);
    }
    q.ok = true;
    return q;
}

struct Converted {
    int code = -1;
    QString err;
    QvxDecoded qvx;
};

Converted convert(const QString &qvd, const QStringList &more = {})
{
    // Swaps the last letter, so w0.qvd gives w0.qvx in the same directory. The directory must
    // therefore be writable and the input must not already end in x.
    const QString out = qvd.left(qvd.size() - 1) + QLatin1Char('x');
    ProgramOptions options;
    options.timeoutMs = 120000;
    const ProgramResult p = runProgram(distDir() + QStringLiteral("/bin/qvd2qvx"), more + QStringList{qvd, QStringLiteral("-o"), out}, options);
    // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
    EXPECT_TRUE(p.finished) << p.error.toStdString();
    Converted c;
    c.code = p.exitCode;
    c.err = QString::fromLocal8Bit(p.err);
    c.qvx = decodeQvx(readFileBytes(out));
    return c;
}

// Whether a decoded QVX value stands for the symbol.
bool sameAs(const QString &got, const PlainSymbol *s)
{
    // A null pointer stands for a NULL in the row and matches nothing but the decoded null.
    if (!s)
        return got == QLatin1String("null");
    // Numbers must match exactly. A dual passes here on its number alone, without its text being
    // compared; a symbol with text only cannot pass.
    if (got.startsWith(QLatin1String("u:")) || got.startsWith(QLatin1String("f:")))
        return s->number && got.mid(2).toDouble() == s->value;
    if (got.startsWith(QLatin1String("t:"))) {
        // A symbol's own text takes precedence over its number: a dual of 7 and "seven" must come
        // out as t:seven, and t:7 fails.
        if (s->text)
            return got.mid(2) == QString::fromUtf8(s->chars);
        bool ok = false;
        // A plain number in a text column is compared by value, since its spelling is not fixed
        // here. The relative tolerance lets digits be lost in printing: for 1000000 it is
        // 0.000001.
        const double v = got.mid(2).toDouble(&ok);
        return ok && (v == s->value || std::fabs(v - s->value) <= 1e-12 * std::fabs(s->value));
    }
    return false;
}

// Each test gets its own fixture object and so its own temporary directory, which is removed with
// its files when the test ends.
class QvdValues : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    QString put(const QString &name, const QByteArray &bytes)
    {
        writeFileBytes(dir.filePath(name), bytes);
        return dir.filePath(name);
    }
    QTemporaryDir dir;
};

} // namespace

// Each case becomes a one-field QVD with one row per symbol. One unfit symbol changes the type of
// the whole column: beside -1 the 3 becomes f:3, and beside "seven" the 8 becomes t:8. A dual
// whose text merely spells its number does not force text.
TEST_F(QvdValues, AColumnIsAnIntegerOnlyWhenEverySymbolIsAWholeNumberUpTo4294967293)
{
    struct Case {
        const char *what;
        std::vector<QByteArray> symbols;
        const char *type;
        QStringList values; // one per symbol, in order
    } cases[] = {
        {"the largest whole number", {doubleSymbol(0), doubleSymbol(4294967293.0)}, "QVX_UNSIGNED_INTEGER", {"u:0", "u:4294967293"}},
        {"one past it", {doubleSymbol(0), doubleSymbol(4294967294.0)}, "QVX_IEEE_REAL", {"f:0", "f:4294967294"}},
        {"all bits set", {doubleSymbol(4294967295.0)}, "QVX_IEEE_REAL", {"f:4294967295"}},
        {"integers", {intSymbol(0), intSymbol(2147483647), intSymbol(1)}, "QVX_UNSIGNED_INTEGER", {"u:0", "u:2147483647", "u:1"}},
        {"a negative integer", {intSymbol(3), intSymbol(-1)}, "QVX_IEEE_REAL", {"f:3", "f:-1"}},
        {"a fraction", {doubleSymbol(2), doubleSymbol(0.5)}, "QVX_IEEE_REAL", {"f:2", "f:0.5"}},
        {"minus zero", {doubleSymbol(-0.0)}, "QVX_UNSIGNED_INTEGER", {"u:0"}},
        {"a text", {intSymbol(1), textSymbol("a")}, "QVX_TEXT", {"t:1", "t:a"}},
        {"a dual whose text is its number", {dualSymbol(7, "7"), intSymbol(8)}, "QVX_UNSIGNED_INTEGER", {"u:7", "u:8"}},
        {"a dual with another text", {dualSymbol(7, "seven"), intSymbol(8)}, "QVX_TEXT", {"t:seven", "t:8"}},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::vector<quint64>> rows;
        for (size_t i = 0; i < c.symbols.size(); ++i)
            rows.push_back({quint64(i)});
        // Enough bits for up to four symbols. A case with five would need a third bit, as symbol 4
        // would lose its only set bit and be read as 0.
        const int width = c.symbols.size() > 2 ? 2 : c.symbols.size() > 1 ? 1 : 0;
        // The counter gives each case its own file, so a result left by an earlier case cannot be
        // taken for this one's.
        const QString qvd = put(QStringLiteral("w%1.qvd").arg(n++), buildQvd({{QStringLiteral("v"), c.symbols, width, 0}}, rows));
        const Converted r = convert(qvd);
        EXPECT_EQ(r.code, 0) << r.err.toStdString();
        ASSERT_TRUE(r.qvx.ok) << r.qvx.error.toStdString();
        ASSERT_EQ(r.qvx.fields.size(), 1u);
        EXPECT_EQ(r.qvx.fields[0].type, QLatin1String(c.type));
        std::vector<QStringList> expected;
        for (const QString &v : c.values)
            expected.push_back({v});
        EXPECT_EQ(r.qvx.rows, expected);
    }
}

TEST_F(QvdValues, BitPackedRowsOfEveryWidthGiveTheirSymbols)
{
    // Fields of 1 to 17 bits side by side, so that values cross byte
    // boundaries at every offset; one field with a NULL (bias -2).
    std::vector<BuiltField> fields;
    // The widths add up to 60 bits, and the nullable field brings a row to 62, or 8 bytes. The
    // 17-bit field covers bits 39 to 55 and so touches three bytes.
    const int widths[] = {1, 3, 7, 8, 2, 13, 5, 17, 4};
    for (int w : widths) {
        BuiltField f{QStringLiteral("w%1").arg(w), {}, w, 0};
        // A narrow field gets a symbol for each number it can store; the 13- and 17-bit ones stop
        // at 300, which keeps the tables small.
        const int count = std::min(1 << w, 300);
        for (int s = 0; s < count; ++s)
            f.symbols.push_back(intSymbol(s * 3 + w));
        fields.push_back(f);
    }
    // Two bits with bias -2: stored 0 is NULL, 2 is x and 3 is y.
    fields.push_back({QStringLiteral("nullable"), {textSymbol("x"), textSymbol("y")}, 2, -2});
    std::vector<std::vector<quint64>> rows;
    // A fixed start makes the rows the same on each run. It must not be 0, because the shifts and
    // xors below would then yield 0 forever.
    quint64 x = 88172645463325252ull;
    for (int r = 0; r < 500; ++r) {
        std::vector<quint64> row;
        for (const BuiltField &f : fields) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            // The bias takes up two stored numbers, so the nullable field draws from 0 to 3.
            // Folding 1 into 0 then makes about half of its values NULL.
            const quint64 range = f.bias ? f.symbols.size() + 2 : f.symbols.size();
            quint64 v = x % range;
            if (f.bias && v == 1)
                v = 0; // only 0 stands for NULL
            // The first row takes each field's highest stored number, such as 299 in the 13-bit
            // field, so the last symbol is reached whatever the generator yields.
            row.push_back(r == 0 ? range - 1 : v);
        }
        rows.push_back(row);
    }
    const QByteArray bytes = buildQvd(fields, rows);
    const QString qvd = put(QStringLiteral("packed.qvd"), bytes);

    // The project's own row reader gives the numbers that were packed.
    QvdFile file;
    QString error;
    ASSERT_TRUE(file.open(qvd, &error)) << error.toStdString();
    std::vector<std::vector<qint64>> got;
    ASSERT_TRUE(file.readRows([&](const std::vector<qint64> &i) { got.push_back(i); return true; }, &error)) << error.toStdString();
    // Must stop the test on a difference, since the loop below indexes got by the packed rows.
    ASSERT_EQ(got.size(), rows.size());
    for (size_t r = 0; r < rows.size(); ++r) {
        SCOPED_TRACE("row " + std::to_string(r));
        std::vector<qint64> expected;
        // Worked out from the packed numbers themselves, not from readQvdPlainly: a stored 3 with
        // bias -2 is expected as 1, a stored 0 as -1.
        for (size_t k = 0; k < fields.size(); ++k)
            expected.push_back(fields[k].bias && rows[r][k] == 0 ? -1 : qint64(rows[r][k]) + fields[k].bias);
        EXPECT_EQ(got[r], expected);
    }

    // And the converter writes each row's symbols.
    const PlainQvd plain = readQvdPlainly(bytes);
    ASSERT_TRUE(plain.ok);
    const Converted c = convert(qvd);
    ASSERT_EQ(c.code, 0) << c.err.toStdString();
    ASSERT_TRUE(c.qvx.ok) << c.qvx.error.toStdString();
    ASSERT_EQ(c.qvx.rows.size(), rows.size());
    // Caps the output when much goes wrong. The limit is tested per row and a begun row is
    // finished, so with ten fields up to 19 failures can be reported.
    int mismatches = 0;
    for (size_t r = 0; r < rows.size() && mismatches < 10; ++r)
        for (size_t k = 0; k < fields.size(); ++k) {
            const qint64 i = plain.rows[r][k];
            const PlainSymbol *s = i < 0 ? nullptr : &plain.fields[k].symbols[size_t(i)];
            if (!sameAs(c.qvx.rows[r][int(k)], s)) {
                ADD_FAILURE() << "row " << r << " field " << k << ": " << c.qvx.rows[r][int(k)].toStdString();
                ++mismatches;
            }
        }
}

TEST_F(QvdValues, EveryFixtureConvertsToTheSymbolsOfItsRows)
{
    // A failed ASSERT in this loop leaves the whole test, so the fixtures after that one are not
    // tried.
    for (const char *name : {"small", "test_qvd", "tab1", "tab2", "test_qvd_null", "dual_columns", "lego_themes", "AAPL"}) {
        SCOPED_TRACE(name);
        const QString source = sharedDir() + QStringLiteral("/fixtures/qvd/") + QLatin1String(name) + QStringLiteral(".qvd");
        // Works on a copy because convert writes its output beside the input, and the shared
        // fixtures directory should gain no files.
        const QString qvd = put(QLatin1String(name) + QStringLiteral(".qvd"), readFileBytes(source));
        const PlainQvd plain = readQvdPlainly(readFileBytes(source));
        ASSERT_TRUE(plain.ok);
        ASSERT_FALSE(plain.fields.empty());
        const Converted c = convert(qvd);
        EXPECT_EQ(c.code, 0) << c.err.toStdString();
        ASSERT_TRUE(c.qvx.ok) << c.qvx.error.toStdString();
        ASSERT_EQ(c.qvx.fields.size(), plain.fields.size());
        // Compared by position, so the converter must keep the fields in the order of the QVD
        // header.
        for (size_t k = 0; k < plain.fields.size(); ++k)
            EXPECT_EQ(c.qvx.fields[k].name, plain.fields[k].name);
        ASSERT_EQ(c.qvx.rows.size(), plain.rows.size());
        int mismatches = 0;
        for (size_t r = 0; r < plain.rows.size() && mismatches < 10; ++r)
            for (size_t k = 0; k < plain.fields.size(); ++k) {
                const qint64 i = plain.rows[r][k];
                const PlainSymbol *s = i < 0 ? nullptr : &plain.fields[k].symbols[size_t(i)];
                if (!sameAs(c.qvx.rows[r][int(k)], s)) {
                    // The message shows a dual's text rather than its number. std::to_string
                    // prints six decimals, so two numbers that look equal here may still differ
                    // further down.
                    ADD_FAILURE() << "row " << r << " field " << plain.fields[k].name.toStdString() << ": "
                                  << c.qvx.rows[r][int(k)].toStdString() << " for "
                                  << (s ? (s->text ? s->chars.toStdString() : std::to_string(s->value)) : "NULL");
                    ++mismatches;
                }
            }
    }
}
