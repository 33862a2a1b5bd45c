/*
 * Checks what readQVX makes of QVX files: cell texts, column metas, warnings and error messages.
 * Files built here join field headers from field() and the small helpers below with raw record
 * bytes in qvxFile(); put() stores them in the fixture's temporary folder and read() runs the
 * action on them into a sink. Ready-made files are compared with JSON lines, with decodeQvx's
 * separate reading or with rows written out in the test. Texts and messages are compared exactly
 * in nearly all places, so a change in number formatting or in an error's wording shows up here.
 */
#include "qvx/qvx_files.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTimeZone>

#include "qvx/qvx_bytes.h"

#include <gtest/gtest.h>

#include <zlib.h>

namespace {

// With this the value starts at once, with no byte in front of it. Leaving the element out is not
// the same: the reader then expects a flag byte, as the case "no null element means a flag" shows.
const QString NN = QStringLiteral("<NullRepresentation>QVX_NULL_NEVER</NullRepresentation>");
// One byte precedes the value: 0 means that the value follows, anything else means null and that
// the value's bytes are left out.
const QString NSD = QStringLiteral("<NullRepresentation>QVX_NULL_FLAG_SUPPRESS_DATA</NullRepresentation>");

// The meaning depends on the field: the size of a number or a packed decimal, the whole length of
// a fixed text in bytes, or the size of the count in front of a counted text.
QString width(int w)
{
    return QStringLiteral("<ByteWidth>%1</ByteWidth>").arg(w);
}
// The number of digits behind the decimal point of a stored integer: with 2, 1234 reads as 12.34.
// Negative counts multiply instead: with -2, 1234 reads as 123400.
QString decimals(int d)
{
    return QStringLiteral("<FixPointDecimals>%1</FixPointDecimals>").arg(d);
}
// Code page 65001 is UTF-8 and 1200 is little-endian UTF-16. A counted or fixed text needs width()
// as well; a zero terminated one has no use for it.
QString text(const char *extent, const char *codePage = "65001")
{
    return QStringLiteral("<Extent>%1</Extent><CodePage>%2</CodePage>").arg(QLatin1String(extent), QLatin1String(codePage));
}
// Gives the code units in the machine's byte order, which matches code page 1200 on a
// little-endian machine. No terminator is added, so cases that need one append two 0 bytes
// themselves.
QByteArray utf16(const QString &s)
{
    return QByteArray(reinterpret_cast<const char *>(s.utf16()), s.size() * 2);
}

// Each test gets a fresh temporary folder, so file names such as case0.qvx may return in several
// tests without one reading another's file.
class QvxRead : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    QString put(const QString &name, const QByteArray &bytes)
    {
        const QString path = dir.filePath(name);
        writeFileBytes(path, bytes);
        return path;
    }
    // more holds further attributes of the readQVX element, written as in a graph, for example
    // isoDates='1'. It is not escaped, unlike the path.
    ReadResult read(const QString &path, const QString &more = QString())
    {
        return readQvx(QStringLiteral("fileName='%1' %2").arg(escapedName(path), more));
    }
    QTemporaryDir dir;
};

// The JSON lines beside a fixture, one object per record.
std::vector<QJsonObject> jsonLines(const QString &path)
{
    // Blank lines are skipped, but a line that does not parse still adds an empty object. The
    // number of records then stays right and the comparison of values fails at that record.
    std::vector<QJsonObject> out;
    for (const QByteArray &line : readFileBytes(path).split('\n'))
        if (!line.trimmed().isEmpty())
            out.push_back(QJsonDocument::fromJson(line).object());
    return out;
}

} // namespace

TEST_F(QvxRead, QliksOwnFileDecodesToItsValues)
{
    const QString base = sharedDir() + QStringLiteral("/fixtures/qvx/CurrencyExchangeRate.qvx");
    const ReadResult r = read(base);
    ASSERT_TRUE(r.ok) << r.errors.join('\n').toStdString();
    const auto expected = jsonLines(base + QStringLiteral(".json"));
    // Must stop the test on a mismatch, because the loop below indexes both lists with the same i.
    ASSERT_EQ(r.rows.size(), expected.size());
    EXPECT_EQ(r.names, (QStringList{QStringLiteral("LocalCurrency"), QStringLiteral("Exchange Rate")}));
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(r.rows[i][0], expected[i][QStringLiteral("LocalCurrency")].toString());
        // Each rate is a dual whose text is the number written out: the
        // cell is that text alone, a plain number.
        bool isNumber = false;
        EXPECT_EQ(r.rows[i][1].toDouble(&isNumber), expected[i][QStringLiteral("Exchange Rate")].toDouble())
            << r.rows[i][1].toStdString();
        EXPECT_TRUE(isNumber) << r.rows[i][1].toStdString();
    }
}

TEST_F(QvxRead, AnotherWritersFilesDecodeToTheirValues)
{
    for (const char *name : {"etl_120rows.qvx", "etl_single.qvx"}) {
        SCOPED_TRACE(name);
        const QString base = sharedDir() + QStringLiteral("/fixtures/qvx/") + QLatin1String(name);
        const ReadResult r = read(base);
        EXPECT_TRUE(r.ok) << r.errors.join('\n').toStdString();
        const auto expected = jsonLines(base + QStringLiteral(".json"));
        // A second reading that shares no code with the action. It settles the values that the
        // JSON can't hold and confirms the number of records.
        const QvxDecoded plain = decodeQvx(readFileBytes(base));
        ASSERT_TRUE(plain.ok) << plain.error.toStdString();
        // Both sizes are asserted before the loop, as each record is looked up by index in all
        // three lists.
        ASSERT_EQ(r.rows.size(), expected.size());
        ASSERT_EQ(plain.rows.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            for (int c = 0; c < r.names.size(); ++c) {
                // Looked up by column name, so the order of the keys in the JSON does not matter.
                // The plain reading is indexed by position instead, which relies on the reader
                // keeping the header's order of fields.
                const QJsonValue v = expected[i][r.names[c]];
                const QString got = r.rows[i][c];
                if (v.isObject()) {
                    // A 64-bit integer that the JSON writer could not
                    // represent: the file's own bytes say what it is.
                    const QString bytes = plain.rows[i][c];
                    // The plain reading writes signed integers as "i:" and the digits; mid(2)
                    // below cuts that prefix off.
                    ASSERT_TRUE(bytes.startsWith(QLatin1String("i:"))) << bytes.toStdString();
                    // Compared as doubles because the reader delivers 64-bit integers as floating
                    // point: above 2^53 neighbouring integers round to the same double, and
                    // comparing the digits would fail although the cell is as good as it can be.
                    EXPECT_EQ(got.toDouble(), double(bytes.mid(2).toLongLong())) << "row " << i << " " << got.toStdString();
                    continue;
                }
                // A name that is missing from the JSON gives an undefined value, not a null one,
                // so it does not pass as a null cell but ends in the text comparison below.
                if (v.isNull()) {
                    EXPECT_EQ(got, QStringLiteral("<null>")) << name << " row " << i << " " << r.names[c].toStdString();
                } else if (v.isDouble()) {
                    // Allows a few units in the last place, since the number went through decimal
                    // text on both sides.
                    EXPECT_DOUBLE_EQ(got.toDouble(), v.toDouble()) << name << " row " << i << " " << r.names[c].toStdString();
                } else if (v.toString().endsWith(QLatin1String("Z")) && v.toString().contains(QLatin1Char('T'))) {
                    // The JSON was made in Central European time: the file
                    // holds local times.
                    const QTimeZone zone("Europe/Paris");
                    ASSERT_TRUE(zone.isValid());
                    // The Z marks UTC, and the zone's rules add one or two hours by date:
                    // 2023-05-01T10:00:00.000Z has to appear as 2023-05-01 12:00:00. The
                    // milliseconds are dropped, as the expected cell text ends with the seconds.
                    QDateTime t = QDateTime::fromString(v.toString(), Qt::ISODateWithMs).toTimeZone(zone);
                    EXPECT_EQ(got, t.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"))) << name << " row " << i;
                } else {
                    EXPECT_EQ(got, v.toString()) << name << " row " << i << " " << r.names[c].toStdString();
                }
            }
        }
        // Money columns have 4 decimals of a packed or scaled integer.
        EXPECT_EQ(r.metas[size_t(r.names.indexOf(QStringLiteral("ItemNumber")))], 70);
    }
}

// One record and what has to come out of it. metas and values have one entry per field, in the
// fields' order. In the cases below 83 goes with texts, packed decimals and duals, 75 with
// unsigned integers of up to 4 bytes without decimals, and 70 with the other numbers.
struct FieldCase {
    const char *what;
    QStringList fields;
    QByteArray record;
    std::vector<int> metas;
    QStringList values;
};

// Each case a file of one record: reports every case that fails.
#define expectDecoded(cases)                                                                                             \
    do {                                                                                                               \
        int n_ = 0;                                                                                                    \
        for (const FieldCase &c : cases) {                                                                             \
            SCOPED_TRACE(c.what);                                                                                      \
            const ReadResult r = read(put(QStringLiteral("case%1.qvx").arg(n_++), qvxFile(c.fields, c.record)));       \
            EXPECT_TRUE(r.ok) << r.errors.join('\n').toStdString();                                                    \
            EXPECT_EQ(r.metas, c.metas);                                                                               \
            EXPECT_EQ(r.rows, std::vector<QStringList>{c.values});                                                     \
        }                                                                                                              \
    } while (0)

// Covers the field types with plain values. One integer value is special: FF FF FF FF in an
// unsigned field of 4 bytes is null even though the field says it has no nulls, while 65535 in 2
// bytes stays a value. Scaled integers move to the floating point meta: 1234 with 2 decimals is
// 12.34 with meta 70, where an unscaled one has 75.
TEST_F(QvxRead, EveryFieldKindDecodes)
{
    // The dual cases fix when number and text merge. If the whole text parses to exactly the
    // stored number, the cell is the text alone: 1.5 with "1.50" gives "1.50". Otherwise both
    // appear with a space between them: 0.1 + 0.2 is not the double 0.3, so with the text "0.3"
    // the cell is "0.3 0.3", the first being the number in its short form. "12abc" merely starts
    // with its number and gives "12 12abc", and an empty text still leaves the space, as in "4 ".
    const FieldCase cases[] = {
        {"double", {field("a", "QVX_IEEE_REAL", NN + width(8))}, le(1.5), {70}, {"1.5"}},
        {"float behind a flag", {field("a", "QVX_IEEE_REAL", NSD + width(4))}, QByteArray(1, 0) + le(0.25f), {70}, {"0.25"}},
        {"null flag", {field("a", "QVX_IEEE_REAL", NSD + width(8))}, QByteArray(1, 1), {70}, {"<null>"}},
        {"no null element means a flag", {field("a", "QVX_IEEE_REAL", width(8))}, QByteArray(1, 0) + le(-2.0), {70}, {"-2"}},
        {"u8", {field("a", "QVX_UNSIGNED_INTEGER", NN + width(1))}, QByteArray(1, char(255)), {75}, {"255"}},
        {"u16", {field("a", "QVX_UNSIGNED_INTEGER", NN + width(2))}, le(uint16_t(65535)), {75}, {"65535"}},
        {"u32 all ones is missing", {field("a", "QVX_UNSIGNED_INTEGER", NN + width(4))}, le(0xFFFFFFFFu), {75}, {"<null>"}},
        {"u32 with 2 decimals", {field("a", "QVX_UNSIGNED_INTEGER", NN + width(4) + decimals(2))}, le(1234u), {70}, {"12.34"}},
        {"u64", {field("a", "QVX_UNSIGNED_INTEGER", NN + width(8))}, le(uint64_t(1) << 63), {70}, {"9223372036854775808"}},
        {"s8", {field("a", "QVX_SIGNED_INTEGER", NN + width(1))}, QByteArray(1, char(0xFF)), {70}, {"-1"}},
        {"s32", {field("a", "QVX_SIGNED_INTEGER", NN + width(4))}, le(uint32_t(0xFFFFFFFE)), {70}, {"-2"}},
        {"s64 with 4 decimals", {field("a", "QVX_SIGNED_INTEGER", NN + width(8) + decimals(4))}, le(int64_t(-5)), {70}, {"-0.0005"}},
        {"s16 with -2 decimals", {field("a", "QVX_SIGNED_INTEGER", NN + width(2) + decimals(-2))}, le(int16_t(1234)), {70}, {"123400"}},
        {"counted, 1-byte count", {field("a", "QVX_TEXT", NN + text("QVX_COUNTED") + width(1))}, QByteArray("\x03" "abc"), {83}, {"abc"}},
        {"counted, 4-byte count", {field("a", "QVX_TEXT", NN + text("QVX_COUNTED") + width(4))}, le(6u) + "h\xC3\xA9llo", {83}, {"h\u00E9llo"}},
        {"fixed, zero padded", {field("a", "QVX_TEXT", NN + text("QVX_FIX") + width(6))}, QByteArray("ab\0\0\0\0", 6), {83}, {"ab"}},
        {"zero terminated", {field("a", "QVX_TEXT", NSD + text("QVX_ZERO_TERMINATED"))}, QByteArray("\0xyz\0", 5), {83}, {"xyz"}},
        {"empty text", {field("a", "QVX_TEXT", NSD + text("QVX_ZERO_TERMINATED"))}, QByteArray("\0\0", 2), {83}, {""}},
        {"utf-16 counted", {field("a", "QVX_TEXT", NN + text("QVX_COUNTED", "1200") + width(2))}, le(uint16_t(4)) + utf16(QStringLiteral("h\u00E9")), {83}, {"h\u00E9"}},
        {"utf-16 fixed", {field("a", "QVX_TEXT", NN + text("QVX_FIX", "1200") + width(8))}, utf16(QStringLiteral("ok")) + QByteArray(4, 0), {83}, {"ok"}},
        {"utf-16 zero terminated", {field("a", "QVX_TEXT", NN + text("QVX_ZERO_TERMINATED", "1200"))}, utf16(QStringLiteral("\u03A9")) + QByteArray(2, 0), {83}, {"\u03A9"}},
        {"null text takes one byte", {field("a", "QVX_TEXT", NSD + text("QVX_ZERO_TERMINATED")), field("b", "QVX_TEXT", NSD + text("QVX_ZERO_TERMINATED"))}, QByteArray("\x01\0b\0", 4), {83, 83}, {"<null>", "b"}},
        {"bcd zero filled", {field("a", "QVX_PACKED_BCD", NN + width(4))}, QByteArray("\x00\x00\x12\x3C", 4), {83}, {"123"}},
        {"bcd with 2 decimals", {field("a", "QVX_PACKED_BCD", NN + width(4) + decimals(2))}, QByteArray("\x00\x00\x12\x3C", 4), {83}, {"1.23"}},
        {"bcd negative", {field("a", "QVX_PACKED_BCD", NN + width(3) + decimals(2))}, QByteArray("\x12\x34\x5D", 3), {83}, {"-123.45"}},
        {"bcd -2 decimals", {field("a", "QVX_PACKED_BCD", NN + width(3) + decimals(-2))}, QByteArray("\x12\x34\x5C", 3), {83}, {"1234500"}},
        {"bcd last nibble a digit", {field("a", "QVX_PACKED_BCD", NN + width(2) + decimals(3))}, QByteArray("\x00\x12", 2), {83}, {"0.012"}},
        {"bcd zero", {field("a", "QVX_PACKED_BCD", NN + width(2) + decimals(2))}, QByteArray("\x00\x0D", 2), {83}, {"0.00"}},
        {"dual int and text", {field("a", "QVX_QV_DUAL", NN)}, QByteArray(1, 5) + le(int32_t(7)) + QByteArray("seven\0", 6), {83}, {"7 seven"}},
        {"dual double and text", {field("a", "QVX_QV_DUAL", NN)}, QByteArray(1, 6) + le(1.5) + QByteArray("x\0", 2), {83}, {"1.5 x"}},
        // A text that is the number written out stands for the value.
        {"dual whose text is its integer", {field("a", "QVX_QV_DUAL", NN)}, QByteArray(1, 6) + le(19104.0) + QByteArray("19104\0", 6), {83}, {"19104"}},
        {"dual whose text is its double", {field("a", "QVX_QV_DUAL", NN)}, QByteArray(1, 6) + le(-73.913447) + QByteArray("-73.913447\0", 11), {83}, {"-73.913447"}},
        {"dual int whose text is it", {field("a", "QVX_QV_DUAL", NN)}, QByteArray(1, 5) + le(int32_t(-3)) + QByteArray("-3\0", 3), {83}, {"-3"}},
        {"dual text in another form of the number", {field("a", "QVX_QV_DUAL", NN)}, QByteArray(1, 6) + le(1.5) + QByteArray("1.50\0", 5), {83}, {"1.50"}},
        {"dual text near but not the number", {field("a", "QVX_QV_DUAL", NN)}, QByteArray(1, 6) + le(0.1 + 0.2) + QByteArray("0.3\0", 4), {83}, {"0.3 0.3"}},
        {"dual text that only starts with the number", {field("a", "QVX_QV_DUAL", NN)}, QByteArray(1, 6) + le(12.0) + QByteArray("12abc\0", 6), {83}, {"12 12abc"}},
        {"dual with an empty text", {field("a", "QVX_QV_DUAL", NN)}, QByteArray(1, 5) + le(int32_t(4)) + QByteArray("\0", 1), {83}, {"4 "}},
        {"dual double", {field("a", "QVX_QV_DUAL", NN)}, QByteArray(1, 2) + le(0.1), {83}, {"0.1"}},
        {"dual int", {field("a", "QVX_QV_DUAL", NN)}, QByteArray(1, 1) + le(int32_t(-42)), {83}, {"-42"}},
        {"dual text", {field("a", "QVX_QV_DUAL", NN)}, QByteArray("\x04only\0", 6), {83}, {"only"}},
        {"dual null", {field("a", "QVX_QV_DUAL", NN)}, QByteArray(1, 0), {83}, {"<null>"}},
    };
    expectDecoded(cases);
}

// Many cases add a one-byte field b behind the field under test. It shows how many bytes the first
// field consumed: in 01 07 the null takes just its flag byte, so b must be 7. If the reader
// skipped the width of a null value or stopped short of a padded one, b would be wrong or the
// record cut.
TEST_F(QvxRead, EveryDecoderAtItsEdges)
{
    const QString flag = NSD;
    // Worked values: the packed bytes 12 34 5D hold the digits 12345 and the sign D, which with 2
    // decimals is -123.45; 12 3D with 5 decimals needs zeros in front and gives -0.00123. All 64
    // bits set print as 18446744073709551616, one more than stored, because the value passes
    // through a double. In UTF-16, U+0100 is stored as 00 01 and "a" plus its terminator as 61 00
    // 00 00, so the end must be sought in whole two-byte units, not at the first 0 byte or the
    // first pair of zeros.
    const FieldCase cases[] = {
        // Any flag byte other than 0 is a null, for every kind of field.
        {"flagged u8 null", {field("a", "QVX_UNSIGNED_INTEGER", flag + width(1)), field("b", "QVX_UNSIGNED_INTEGER", NN + width(1))},
         QByteArray("\x01\x07", 2), {75, 75}, {"<null>", "7"}},
        {"flag byte 0xFF", {field("a", "QVX_SIGNED_INTEGER", flag + width(2)), field("b", "QVX_UNSIGNED_INTEGER", NN + width(1))},
         QByteArray("\xFF\x07", 2), {70, 75}, {"<null>", "7"}},
        {"flagged u32 with decimals null", {field("a", "QVX_UNSIGNED_INTEGER", flag + width(4) + decimals(2))}, QByteArray(1, 2), {70}, {"<null>"}},
        {"flagged u64 null", {field("a", "QVX_UNSIGNED_INTEGER", flag + width(8))}, QByteArray(1, 1), {70}, {"<null>"}},
        {"flagged float null", {field("a", "QVX_IEEE_REAL", flag + width(4)), field("b", "QVX_UNSIGNED_INTEGER", NN + width(1))},
         QByteArray("\x01\x09", 2), {70, 75}, {"<null>", "9"}},
        {"flagged bcd null", {field("a", "QVX_PACKED_BCD", flag + width(3)), field("b", "QVX_UNSIGNED_INTEGER", NN + width(1))},
         QByteArray("\x01\x05", 2), {83, 75}, {"<null>", "5"}},
        {"flagged bcd value", {field("a", "QVX_PACKED_BCD", flag + width(2))}, QByteArray("\x00\x12\x3C", 3), {83}, {"123"}},
        {"flagged counted text null", {field("a", "QVX_TEXT", flag + text("QVX_COUNTED") + width(2)), field("b", "QVX_UNSIGNED_INTEGER", NN + width(1))},
         QByteArray("\x01\x04", 2), {83, 75}, {"<null>", "4"}},
        {"flagged fixed text null", {field("a", "QVX_TEXT", flag + text("QVX_FIX") + width(3)), field("b", "QVX_UNSIGNED_INTEGER", NN + width(1))},
         QByteArray("\x01\x04", 2), {83, 75}, {"<null>", "4"}},
        {"flagged utf-16 null", {field("a", "QVX_TEXT", flag + text("QVX_ZERO_TERMINATED", "1200")), field("b", "QVX_UNSIGNED_INTEGER", NN + width(1))},
         QByteArray("\x01\x04", 2), {83, 75}, {"<null>", "4"}},
        // Widths and their limits.
        {"u32 one below all bits", {field("a", "QVX_UNSIGNED_INTEGER", NN + width(4))}, le(0xFFFFFFFEu), {75}, {"4294967294"}},
        {"u32 zero", {field("a", "QVX_UNSIGNED_INTEGER", NN + width(4))}, le(0u), {75}, {"0"}},
        {"u16 with 1 decimal", {field("a", "QVX_UNSIGNED_INTEGER", NN + width(2) + decimals(1))}, le(uint16_t(65535)), {70}, {"6553.5"}},
        {"u8 with -3 decimals", {field("a", "QVX_UNSIGNED_INTEGER", NN + width(1) + decimals(-3))}, QByteArray(1, char(200)), {70}, {"200000"}},
        {"u64 all bits", {field("a", "QVX_UNSIGNED_INTEGER", NN + width(8))}, le(~uint64_t(0)), {70}, {"18446744073709551616"}},
        {"u64 with decimals", {field("a", "QVX_UNSIGNED_INTEGER", NN + width(8) + decimals(2))}, le(uint64_t(1234)), {70}, {"12.34"}},
        {"s8 lowest", {field("a", "QVX_SIGNED_INTEGER", NN + width(1))}, QByteArray(1, char(0x80)), {70}, {"-128"}},
        {"s8 highest", {field("a", "QVX_SIGNED_INTEGER", NN + width(1))}, QByteArray(1, char(0x7F)), {70}, {"127"}},
        {"s16 lowest", {field("a", "QVX_SIGNED_INTEGER", NN + width(2))}, le(int16_t(-32768)), {70}, {"-32768"}},
        {"s32 lowest", {field("a", "QVX_SIGNED_INTEGER", NN + width(4))}, le(int32_t(INT32_MIN)), {70}, {"-2147483648"}},
        {"s32 with 3 decimals", {field("a", "QVX_SIGNED_INTEGER", NN + width(4) + decimals(3))}, le(int32_t(-1500)), {70}, {"-1.5"}},
        {"s64 lowest", {field("a", "QVX_SIGNED_INTEGER", NN + width(8))}, le(int64_t(INT64_MIN)), {70}, {"-9223372036854775808"}},
        {"s64 minus one", {field("a", "QVX_SIGNED_INTEGER", NN + width(8))}, le(int64_t(-1)), {70}, {"-1"}},
        {"float widened", {field("a", "QVX_IEEE_REAL", NN + width(4))}, le(-1.5f), {70}, {"-1.5"}},
        {"double smallest", {field("a", "QVX_IEEE_REAL", NN + width(8))}, le(-4.9e-324), {70}, {"-5e-324"}},
        // Packed decimals: each sign nibble, digits that stop at a 0 byte.
        {"bcd sign B is negative", {field("a", "QVX_PACKED_BCD", NN + width(3) + decimals(2))}, QByteArray("\x12\x34\x5B", 3), {83}, {"-123.45"}},
        {"bcd sign D is negative", {field("a", "QVX_PACKED_BCD", NN + width(3) + decimals(2))}, QByteArray("\x12\x34\x5D", 3), {83}, {"-123.45"}},
        {"bcd sign A is positive", {field("a", "QVX_PACKED_BCD", NN + width(3) + decimals(2))}, QByteArray("\x12\x34\x5A", 3), {83}, {"123.45"}},
        {"bcd sign C is positive", {field("a", "QVX_PACKED_BCD", NN + width(3) + decimals(2))}, QByteArray("\x12\x34\x5C", 3), {83}, {"123.45"}},
        {"bcd sign E is positive", {field("a", "QVX_PACKED_BCD", NN + width(3) + decimals(2))}, QByteArray("\x12\x34\x5E", 3), {83}, {"123.45"}},
        {"bcd sign F is positive", {field("a", "QVX_PACKED_BCD", NN + width(3) + decimals(2))}, QByteArray("\x12\x34\x5F", 3), {83}, {"123.45"}},
        {"bcd negative with leading zero bytes", {field("a", "QVX_PACKED_BCD", NN + width(4))}, QByteArray("\x00\x00\x00\x7B", 4), {83}, {"-7"}},
        {"bcd decimals equal to the digits", {field("a", "QVX_PACKED_BCD", NN + width(2) + decimals(-3))}, QByteArray("\x12\x3C", 2), {83}, {"123000"}},
        {"bcd more decimals than digits", {field("a", "QVX_PACKED_BCD", NN + width(2) + decimals(5))}, QByteArray("\x12\x3D", 2), {83}, {"-0.00123"}},
        {"bcd one decimal fewer than digits", {field("a", "QVX_PACKED_BCD", NN + width(2) + decimals(2))}, QByteArray("\x12\x3C", 2), {83}, {"1.23"}},
        {"bcd the width is consumed", {field("a", "QVX_PACKED_BCD", NN + width(4)), field("b", "QVX_UNSIGNED_INTEGER", NN + width(1))},
         QByteArray("\x00\x00\x00\x1C\x05", 5), {83, 75}, {"1", "5"}},
        // Texts at the edges of their lengths.
        {"counted, 255 bytes", {field("a", "QVX_TEXT", NN + text("QVX_COUNTED") + width(1))}, QByteArray(1, char(255)) + QByteArray(255, 'q'), {83}, {QString(255, QLatin1Char('q'))}},
        {"counted, 2-byte count", {field("a", "QVX_TEXT", NN + text("QVX_COUNTED") + width(2)), field("b", "QVX_UNSIGNED_INTEGER", NN + width(1))},
         le(uint16_t(300)) + QByteArray(300, 'r') + QByteArray(1, 6), {83, 75}, {QString(300, QLatin1Char('r')), "6"}},
        {"counted, empty", {field("a", "QVX_TEXT", NN + text("QVX_COUNTED") + width(1)), field("b", "QVX_UNSIGNED_INTEGER", NN + width(1))},
         QByteArray("\x00\x03", 2), {83, 75}, {"", "3"}},
        {"fixed, full width", {field("a", "QVX_TEXT", NN + text("QVX_FIX") + width(3)), field("b", "QVX_UNSIGNED_INTEGER", NN + width(1))},
         QByteArray("abc\x02", 4), {83, 75}, {"abc", "2"}},
        {"utf-16 fixed, full width", {field("a", "QVX_TEXT", NN + text("QVX_FIX", "1200") + width(4)), field("b", "QVX_UNSIGNED_INTEGER", NN + width(1))},
         utf16(QStringLiteral("\u00E9z")) + QByteArray(1, 2), {83, 75}, {"\u00E9z", "2"}},
        {"utf-16 counted, odd bytes after", {field("a", "QVX_TEXT", NN + text("QVX_COUNTED", "1200") + width(1)), field("b", "QVX_UNSIGNED_INTEGER", NN + width(1))},
         QByteArray(1, 4) + utf16(QStringLiteral("ab")) + QByteArray(1, 9), {83, 75}, {"ab", "9"}},
        {"utf-16 zero terminated, a unit with a zero byte", {field("a", "QVX_TEXT", NN + text("QVX_ZERO_TERMINATED", "1200")), field("b", "QVX_UNSIGNED_INTEGER", NN + width(1))},
         utf16(QStringLiteral("\u0100\u4E00a")) + QByteArray("\0\0\x03", 3), {83, 75}, {"\u0100\u4E00a", "3"}},
        {"utf-16 fixed, only zeros", {field("a", "QVX_TEXT", NN + text("QVX_FIX", "1200") + width(4)), field("b", "QVX_UNSIGNED_INTEGER", NN + width(1))},
         QByteArray("\0\0\0\0\x02", 5), {83, 75}, {"", "2"}},
        {"utf-16 dual, a unit with a zero byte", {field("a", "QVX_QV_DUAL", NN + QStringLiteral("<CodePage>1200</CodePage>")), field("b", "QVX_UNSIGNED_INTEGER", NN + width(1))},
         QByteArray(1, 4) + utf16(QStringLiteral("\u0100z")) + QByteArray("\0\0\x03", 3), {83, 75}, {"\u0100z", "3"}},
        // Duals at the limits of their numbers.
        {"dual int lowest", {field("a", "QVX_QV_DUAL", NN)}, QByteArray(1, 1) + le(int32_t(INT32_MIN)), {83}, {"-2147483648"}},
        {"dual double exact", {field("a", "QVX_QV_DUAL", NN)}, QByteArray(1, 2) + le(0.1 + 0.2), {83}, {"0.3"}},
        {"dual int, empty text, next field", {field("a", "QVX_QV_DUAL", NN), field("b", "QVX_UNSIGNED_INTEGER", NN + width(1))},
         QByteArray(1, 5) + le(int32_t(0)) + QByteArray("\0\x08", 2), {83, 75}, {"0 ", "8"}},
        {"dual null, next field", {field("a", "QVX_QV_DUAL", NN), field("b", "QVX_UNSIGNED_INTEGER", NN + width(1))},
         QByteArray("\x00\x08", 2), {83, 75}, {"<null>", "8"}},
    };
    // The macro writes its files through the fixture's put() and read(), so it works inside a
    // QvxRead test alone, and it needs an array of FieldCase.
    expectDecoded(cases);
}

TEST_F(QvxRead, Utf16DualsAreReadWithAWarning)
{
    // Flag 5, the integer 3, then the text in UTF-16 with a two-byte terminator. The cell is built
    // as for UTF-8, number, space and text; the warning names the column but the run still
    // succeeds.
    const QString path = put(QStringLiteral("d.qvx"), qvxFile({field("d", "QVX_QV_DUAL", NN + QStringLiteral("<CodePage>1200</CodePage>"))},
                                                              QByteArray(1, 5) + le(int32_t(3)) + utf16(QStringLiteral("tr\u00E8s")) + QByteArray(2, 0)));
    const ReadResult r = read(path);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.rows[0][0], QStringLiteral("3 tr\u00E8s"));
    EXPECT_EQ(r.warnings, QStringList{QStringLiteral("Warning: experimental feature to read column 'd'")});

    // The rule that a text equal to its number stands alone has to hold after decoding too: 2.25
    // with the UTF-16 text "2.25" gives one "2.25", not two.
    const QString same = put(QStringLiteral("same.qvx"), qvxFile({field("d", "QVX_QV_DUAL", NN + QStringLiteral("<CodePage>1200</CodePage>"))},
                                                                 QByteArray(1, 6) + le(2.25) + utf16(QStringLiteral("2.25")) + QByteArray(2, 0)));
    const ReadResult s = read(same);
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(s.rows[0][0], QStringLiteral("2.25"));
}

TEST_F(QvxRead, TextsOfMoreThan64KiBAndFieldsSplitByBufferRefills)
{
    // Records of varying size over several 1 MiB buffers: many fields are
    // cut by the end of a buffer.
    QByteArray data;
    // A record takes 15 bytes plus a text of 0 to 36, about 33 on average, so the rows come to
    // nearly 2 MB. The changing length moves the place within a record at which a buffer ends.
    const int rows = 60000;
    for (int i = 0; i < rows; ++i) {
        // Length and letter both follow from i, so the check below can rebuild the text of any row
        // without keeping a copy.
        const QByteArray s = QByteArray(i % 37, char('a' + i % 26));
        data += '\x1E';
        data += le(uint32_t(i));
        data += le(uint16_t(s.size())) + s;
        data += le(double(i) / 4);
    }
    // More than the 65535 bytes that a 2-byte count can express, so the long.qvx file below uses a
    // count of 4 bytes.
    const QByteArray big(70000, 'z');
    // The last record has an empty text and a number of 0, and is the "+ 1" in the expected number
    // of rows. The end byte after it is required, as the file is written with separators.
    data += '\x1E' + le(uint32_t(rows)) + le(uint16_t(0)) + le(0.0);
    data += '\x1C';
    const QString path = put(QStringLiteral("many.qvx"),
                             qvxFile({field("i", "QVX_UNSIGNED_INTEGER", NN + width(4)),
                                      field("s", "QVX_TEXT", NN + text("QVX_COUNTED") + width(2)),
                                      field("d", "QVX_IEEE_REAL", NN + width(8))},
                                     data, true));
    const ReadResult r = read(path);
    ASSERT_TRUE(r.ok) << r.errors.join('\n').toStdString();
    ASSERT_EQ(r.rows.size(), size_t(rows) + 1);
    // 997 has no factor in common with 37 or 26, so the sampled rows run through different text
    // lengths and letters rather than repeating a few.
    for (int i = 0; i < rows; i += 997) {
        EXPECT_EQ(r.rows[size_t(i)][0], QString::number(i));
        EXPECT_EQ(r.rows[size_t(i)][1], QString(i % 37, QChar('a' + i % 26)));
        EXPECT_EQ(r.rows[size_t(i)][2].toDouble(), double(i) / 4);
    }

    const QString longText = put(QStringLiteral("long.qvx"), qvxFile({field("s", "QVX_TEXT", NN + text("QVX_COUNTED") + width(4))},
                                                                     le(uint32_t(big.size())) + big));
    const ReadResult l = read(longText);
    ASSERT_TRUE(l.ok) << l.errors.join('\n').toStdString();
    EXPECT_EQ(l.rows[0][0].size(), 70000);
}

// Kept as one named constant because TheDataPartsStructure recognises it by its address and then
// fills in the row number as well as the file name.
const char *const truncated = "Cannot open file '%1': Structure Error: the data ends after row %2 without its end "
                              "byte; the file is truncated.";

// rows counts the rows that reach the sink, also in a run that fails: records in front of the
// fault are delivered. error is null where no error may be reported.
struct StructureCase {
    const char *what;
    QByteArray data;
    bool separators;
    qint64 blockSize;
    bool ok;
    size_t rows;
    const char *error; // %1 = the file name
};

TEST_F(QvxRead, TheDataPartsStructure)
{
    // With this field a record is a single byte, or two with its separator, which keeps the byte
    // strings below easy to count.
    const QStringList one{field("a", "QVX_UNSIGNED_INTEGER", NN + width(1))};
    // In the padded case the blocks are 8 bytes: two records fill 4, four zeros complete the
    // block, and the third record starts at offset 8. Cut after 11 bytes, the same data gives its
    // 3 rows and then the truncation error, since no 1C was seen. In the case without a separator
    // the message says row 1, the number of rows read so far, although the fault lies at the
    // second record.
    const StructureCase cases[] = {
        {"ends at 0x1C, whatever follows", QByteArray("\x1E\x01\x1E\x02\x1C\x1E\x03", 7), true, 0, true, 2, nullptr},
        {"ends with the file, before its end byte", QByteArray("\x1E\x01\x1E\x02", 4), true, 0, false, 2, truncated},
        {"separators but no data at all", QByteArray(), true, 0, false, 0, truncated},
        {"no separator where a record starts", QByteArray("\x1E\x01\x07\x02", 4), true, 0, false, 1,
         "Cannot open file '%1': Structure Error: No record separator byte on row 1."},
        {"records without separators", QByteArray("\x01\x02", 2), false, 0, true, 2, nullptr},
        {"no record at all", QByteArray(), false, 0, true, 0, nullptr},
        {"blocks padded with zeros", QByteArray("\x1E\x01\x1E\x02\0\0\0\0\x1E\x03\x1C\0\0\0\0\0", 16), true, 8, true, 3, nullptr},
        {"blocks cut in their padding", QByteArray("\x1E\x01\x1E\x02\0\0\0\0\x1E\x03\0", 11), true, 8, false, 3, truncated},
        {"a token block size of 1", QByteArray("\x1E\x01\x1E\x02\x1C", 5), true, 1, true, 2, nullptr},
        {"no separators, block size 1", QByteArray("\x01\x02\x03", 3), false, 1, true, 3, nullptr},
    };
    int n = 0;
    for (const StructureCase &c : cases) {
        const QString path = put(QStringLiteral("s%1.qvx").arg(n++), qvxFile(one, c.data, c.separators, c.blockSize));
        const ReadResult r = read(path);
        EXPECT_EQ(r.ok, c.ok) << c.what;
        EXPECT_EQ(r.rows.size(), c.rows) << c.what;
        // Compares pointers, not texts. A case that spelled the same message out as its own
        // literal might not match and would then miss its row number.
        if (c.error == truncated)
            EXPECT_EQ(r.errors, QStringList{QString::fromUtf8(c.error).arg(path).arg(c.rows)}) << c.what;
        else if (c.error)
            EXPECT_EQ(r.errors, QStringList{QString::fromUtf8(c.error).arg(path)}) << c.what;
        else
            EXPECT_TRUE(r.errors.isEmpty()) << c.what << r.errors.join('\n').toStdString();
    }

    // A field of 8 bytes is needed so that the file can end inside a value. The second record has
    // its first field, 6, and one byte of the double; the first record must still arrive, and the
    // message counts the cut one as row 2.
    const QStringList two{field("a", "QVX_UNSIGNED_INTEGER", NN + width(1)), field("b", "QVX_IEEE_REAL", NN + width(8))};
    const QString cut = put(QStringLiteral("cut.qvx"), qvxFile(two, QByteArray("\x1E\x05", 2) + le(1.0) + QByteArray("\x1E\x06\x01", 3), true));
    const ReadResult r = read(cut);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.rows.size(), 1u);
    EXPECT_EQ(r.errors, QStringList{QStringLiteral("Cannot open file '%1': Structure Error: Column on row 2 is truncated.").arg(cut)});
}

TEST_F(QvxRead, ARecordLargerThanTheBufferGrowsIt)
{
    // Writers may make records as large as their own buffer.
    const QByteArray big(5 << 20, 'x');
    // The second, tiny record shows that the reader goes on at the right byte after it has handled
    // the large one. Without separators nothing else would reveal a wrong position.
    const QString path = put(QStringLiteral("big.qvx"), qvxFile({field("s", "QVX_TEXT", NN + text("QVX_COUNTED") + width(4))},
                                                                le(uint32_t(big.size())) + big + le(uint32_t(1)) + "y"));
    // Once with the default buffer and once with a size given; the result may not depend on it.
    for (const char *more : {"", "bufferSize='3'"}) {
        const ReadResult r = read(path, QLatin1String(more));
        ASSERT_TRUE(r.ok) << r.errors.join('\n').toStdString();
        ASSERT_EQ(r.rows.size(), 2u);
        EXPECT_EQ(r.rows[0][0].size(), big.size());
        EXPECT_EQ(r.rows[1][0], QStringLiteral("y"));
    }
    // A count that runs past the end of the file is a cut file, whatever
    // the buffer's size.
    const QString cut = put(QStringLiteral("cut.qvx"), qvxFile({field("s", "QVX_TEXT", NN + text("QVX_COUNTED") + width(4))},
                                                                le(uint32_t(0x7FFFFFFF)) + big));
    // The count claims 2147483647 bytes where 5 MiB follow. It has to end in the message for a cut
    // column, not in an attempt to hold that much.
    EXPECT_EQ(read(cut).errors, QStringList{QStringLiteral("Cannot open file '%1': Structure Error: Column on row 1 is truncated.").arg(cut)});
}

// The first record, with an empty text, must come through before the second one fails. The limit
// in the message is 268435454 characters, and the text has 268435455, so the case sits exactly one
// above it.
TEST_F(QvxRead, ATextLongerThanACellCanHoldFailsTheRun)
{
    // 2^28 - 1 characters, one more than a cell's prefix can count,
    // gzip-compressed so that the test file stays small.
    const uint32_t length = (1u << 28) - 1;
    // Holds everything up to the long text: header, the whole first record, and the number and
    // count of the second. The text itself is then written in pieces, so it never has to exist in
    // the test's memory as a whole.
    const QByteArray head = qvxFile({field("n", "QVX_UNSIGNED_INTEGER", NN + width(1)),
                                     field("s", "QVX_TEXT", NN + text("QVX_COUNTED") + width(4))},
                                    QByteArray("\x01", 1) + le(uint32_t(0)) + QByteArray("\x02", 1) + le(length));
    const QString path = dir.filePath(QStringLiteral("long.qvx.gz"));
    // Level 1 is the fastest compression, and a text of one repeated letter becomes small with it
    // all the same.
    gzFile gz = gzopen(path.toLocal8Bit().constData(), "wb1");
    ASSERT_NE(gz, nullptr);
    ASSERT_EQ(gzwrite(gz, head.constData(), unsigned(head.size())), int(head.size()));
    const QByteArray chunk(1 << 20, 'a');
    // Writes 255 full pieces of 1 MiB and a last one of 1048575 bytes, which is why the size is
    // the smaller of what is left and the piece.
    for (uint32_t left = length; left > 0;) {
        const unsigned n = unsigned(std::min<uint32_t>(left, uint32_t(chunk.size())));
        ASSERT_EQ(gzwrite(gz, chunk.constData(), n), int(n));
        left -= n;
    }
    // Closing writes out what zlib still holds and the end of the gzip stream, so it has to come
    // before the file is read.
    ASSERT_EQ(gzclose(gz), Z_OK);

    const ReadResult r = read(path);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.rows.size(), 1u);
    EXPECT_EQ(r.errors, QStringList{QStringLiteral("Cannot open file '%1': Structure Error: the text of column 's' on row 2 "
                                                   "is longer than a cell can hold (268435454 characters).")
                                        .arg(path)});
}

TEST_F(QvxRead, ABlockSizeSmallerThanARecordReadsAsNoBlocks)
{
    // Records of 13 bytes in a file that claims blocks of 4: the file is
    // not blocked at all.
    const QStringList fields{field("a", "QVX_UNSIGNED_INTEGER", NN + width(4)), field("b", "QVX_IEEE_REAL", NN + width(8))};
    // Taken at its word, a block size of 4 would put block ends inside each 13-byte record (1
    // separator, 4 integer, 8 double). All 1000 rows must come out as if no block size were given.
    QByteArray data;
    for (int i = 0; i < 1000; ++i)
        data += '\x1E' + le(uint32_t(i)) + le(i / 2.0);
    data += '\x1C';
    const ReadResult r = read(put(QStringLiteral("token.qvx"), qvxFile(fields, data, true, 4)));
    ASSERT_TRUE(r.ok) << r.errors.join('\n').toStdString();
    ASSERT_EQ(r.rows.size(), 1000u);
    EXPECT_EQ(r.rows[999], (QStringList{QStringLiteral("999"), QStringLiteral("499.5")}));

    // Real blocks of 40 bytes (three records and padding) over several
    // buffers, which hold no whole number of blocks.
    QByteArray blocked;
    // 90000 blocks of 40 bytes are 3.6 MB. A 1 MiB buffer holds 26214 of them and 16 bytes more,
    // so buffers end at changing places in a block and the reader has to keep count of the block's
    // start across refills.
    const int blocks = 90000;
    for (int b = 0; b < blocks; ++b) {
        QByteArray block;
        // Three records take 39 bytes, which leaves one 0 byte of padding in a block.
        for (int k = 0; k < 3; ++k)
            block += '\x1E' + le(uint32_t(b * 3 + k)) + le(double(b));
        // The end byte takes the last block's 40th byte, so that block has no padding.
        if (b == blocks - 1)
            block += '\x1C';
        blocked += block + QByteArray(40 - block.size(), 0);
    }
    const ReadResult s = read(put(QStringLiteral("blocked.qvx"), qvxFile(fields, blocked, true, 40)));
    ASSERT_TRUE(s.ok) << s.errors.join('\n').toStdString();
    ASSERT_EQ(s.rows.size(), size_t(blocks) * 3);
    // The integer is the row's index and the double is its block's number: row 4099 lies in block
    // 1366. A step that 3 does not divide visits all three places within a block.
    for (size_t i = 0; i < s.rows.size(); i += 4099)
        EXPECT_EQ(s.rows[i], (QStringList{QString::number(i), QString::number(i / 3)}));
}

TEST_F(QvxRead, AHeaderWithoutFieldsAndSeparatorsGivesNoRows)
{
    // A record without fields is 0 bytes long, so reading records until the data ends would never
    // advance. The reader has to stop at once, without rows and without an error.
    const QString path = put(QStringLiteral("nofields.qvx"), qvxFile({}, QByteArray("some bytes")));
    const ReadResult r = read(path);
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.rows.empty());
    // With separators, a record of no field is no row either.
    const QString sep = put(QStringLiteral("nofields_sep.qvx"), qvxFile({}, QByteArray("\x1E\x1E\x1C"), true));
    const ReadResult s = read(sep);
    EXPECT_TRUE(s.ok);
    EXPECT_TRUE(s.rows.empty());
}

TEST_F(QvxRead, RejectedHeadersSayWhy)
{
    // Each entry is the inner text of one field header. The numbers in parentheses behind some
    // messages belong to the expected text; for the null types they change with the
    // representation, type, extent or code page, so they tell which check refused the header. The
    // last entry has no Type at all, which the reader reports under a name of its own.
    struct Case {
        QString field;
        const char *message; // %1 file, %2 column
    } cases[] = {
        {field("c", "QVX_IEEE_REAL", NN + width(2)), "Cannot open file '%1': Unsupported ByteWidth for QVX_IEEE_REAL column '%2'"},
        {field("c", "QVX_IEEE_REAL", QStringLiteral("<NullRepresentation>QVX_NULL_ZERO_LENGTH</NullRepresentation>") + width(8)), "Cannot open file '%1': Unsupported null type for QVX_IEEE_REAL column '%2'(1)"},
        {field("c", "QVX_IEEE_REAL", QStringLiteral("<NullRepresentation>QVX_NULL_FLAG_WITH_UNDEFINED_DATA</NullRepresentation>") + width(4)), "Cannot open file '%1': Unsupported null type for QVX_IEEE_REAL column '%2'(2)"},
        {field("c", "QVX_SIGNED_INTEGER", NN + width(3)), "Cannot open file '%1': Unsupported ByteWidth for QVX_UNSIGNED_INTEGER column '%2'"},
        {field("c", "QVX_SIGNED_INTEGER", QStringLiteral("<NullRepresentation>QVX_NULL_ZERO_LENGTH</NullRepresentation>") + width(4)), "Cannot open file '%1': Unsupported null type for QVX_SIGNED_INTEGER column '%2'(1)"},
        {field("c", "QVX_UNSIGNED_INTEGER", QStringLiteral("<NullRepresentation>QVX_NULL_ZERO_LENGTH</NullRepresentation>") + width(4)), "Cannot open file '%1': Unsupported null type for QVX_UNSIGNED_INTEGER column '%2'(1)"},
        {field("c", "QVX_TEXT", NN + text("QVX_COUNTED", "1252") + width(1)), "Cannot open file '%1': Unsupported code page '1252' for QVX_TEXT column '%2'(2)"},
        {field("c", "QVX_TEXT", NN + text("QVX_OTHER") + width(1)), "Cannot open file '%1': Unsupported method 'QVX_OTHER' to define length of QVX_TEXT column '%2' (1)"},
        {field("c", "QVX_TEXT", NN + text("QVX_OTHER", "1200") + width(1)), "Cannot open file '%1': Unsupported method 'QVX_OTHER' to define length of QVX_TEXT column '%2'(2)"},
        {field("c", "QVX_TEXT", QStringLiteral("<NullRepresentation>QVX_NULL_ZERO_LENGTH</NullRepresentation>") + text("QVX_FIX") + width(1)), "Cannot open file '%1': Unsupported null type for QVX_TEXT column '%2'(2)"},
        {field("c", "QVX_TEXT", QStringLiteral("<NullRepresentation>QVX_NULL_ZERO_LENGTH</NullRepresentation>") + text("QVX_ZERO_TERMINATED", "1200")), "Cannot open file '%1': Unsupported null type for QVX_TEXT column '%2'(6)"},
        {field("c", "QVX_PACKED_BCD", QStringLiteral("<NullRepresentation>QVX_NULL_ZERO_LENGTH</NullRepresentation>") + width(4)), "Cannot open file '%1': Unsupported null type for QVX_PACKED_BCD column '%2'(6)"},
        {field("c", "QVX_QV_DUAL", NN + QStringLiteral("<CodePage>1252</CodePage>")), "Cannot open file '%1': Unsupported code page '1252' for QVX_QV_DUAL column '%2'"},
        {field("c", "QVX_BLOB", NN), "Cannot open file '%1': Unsupported column type 'QVX_BLOB' for column '%2'"},
        {QStringLiteral("<FieldName>c</FieldName>"), "Cannot open file '%1': Unsupported column type 'missing_var_type' for column '%2'"},
    };
    int n = 0;
    for (const Case &c : cases) {
        // One byte of data is enough, because the header must be refused before any record is
        // read; the check for empty rows confirms it.
        const QString path = put(QStringLiteral("h%1.qvx").arg(n++), qvxFile({c.field}, QByteArray("\x01", 1)));
        const ReadResult r = read(path);
        EXPECT_FALSE(r.ok) << c.message;
        // Both values are filled in by a single call, so a percent sign and digit in the path
        // could not be taken for the place of the column name.
        EXPECT_EQ(r.errors, QStringList{QString::fromUtf8(c.message).arg(path, QStringLiteral("c"))});
        EXPECT_TRUE(r.rows.empty());
    }

    // The 24 bytes are the two opening tags. The 0 byte ends the header properly, so what is
    // refused is the unclosed XML.
    const QString broken = put(QStringLiteral("broken.qvx"), QByteArray("<QvxTableHeader><Fields>", 24) + QByteArray(1, 0));
    EXPECT_EQ(read(broken).errors, QStringList{QStringLiteral("Cannot open file '%1': corrupted header.").arg(broken)});
    // This is whole XML, but no 0 byte ends it, which is a different message from that for broken
    // XML.
    const QString noZero = put(QStringLiteral("nozero.qvx"), QByteArray("<QvxTableHeader/>"));
    EXPECT_EQ(read(noZero).errors, QStringList{QStringLiteral("Cannot open file '%1': no file header found (1)").arg(noZero)});
    const QString missing = dir.filePath(QStringLiteral("missing.qvx"));
    EXPECT_EQ(read(missing).errors, QStringList{QStringLiteral("Cannot open file '%1'.").arg(missing)});
    // Without a name the action stops before it tries to open anything, so the message holds no
    // path. The call goes straight to readQvx() because read() would supply a file name.
    EXPECT_EQ(readQvx(QStringLiteral("fileName=''")).errors, QStringList{QStringLiteral("No filename?")});
}

TEST_F(QvxRead, AWrongDualFlagFailsTheRun)
{
    // The flag byte alone suffices: 7 is not a known kind of dual, and the length of what would
    // follow can't be told, so the run must fail at the flag and not go on to a number or text.
    const QString path = put(QStringLiteral("flag.qvx"), qvxFile({field("a", "QVX_QV_DUAL", NN)}, QByteArray("\x07", 1)));
    const ReadResult r = read(path);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.errors, QStringList{QStringLiteral("Structure Error: invalid 'QvxQvSpecialFlag' (7) for column 1 (1).")});
}

// Reads files kept beside the tests instead of bytes built here. Rows are compared even for files
// that fail: cut_before_end.qvx delivers its three rows and then reports the missing end byte,
// whereas huge_count.qvx is cut within its first record and gives none.
TEST_F(QvxRead, DamagedAndOddFilesOfTheDataFolder)
{
    struct Case {
        const char *file;
        bool ok;
        std::vector<QStringList> rows;
        const char *error; // %1 the file name
    } cases[] = {
        {"cut_before_end.qvx", false, {{"0", "0"}, {"1", "0.25"}, {"2", "0.5"}},
         "Cannot open file '%1': Structure Error: the data ends after row 3 without its end byte; the file is truncated."},
        {"token_block_size.qvx", true, {{"0", "0"}, {"1", "0.25"}, {"2", "0.5"}}, nullptr},
        {"no_fields.qvx", true, {}, nullptr},
        {"dual_texts.qvx", true, {{"19104"}, {"-73.913447"}, {"7 seven"}, {"12 12abc"}}, nullptr},
        {"huge_count.qvx", false, {}, "Cannot open file '%1': Structure Error: Column on row 1 is truncated."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        const QString path = sourceDir() + QStringLiteral("/tests/data/qvx/") + QLatin1String(c.file);
        const ReadResult r = read(path);
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.rows, c.rows);
        // A null error means that the list of errors must be empty, which catches a run that
        // succeeds but still logs one.
        EXPECT_EQ(r.errors, c.error ? QStringList{QString::fromUtf8(c.error).arg(path)} : QStringList());
    }
}

// Duals behind a null flag come with a null byte before the dual's flag or
// (one family of writers) without it; the same records read alike either
// way, with or without separator bytes, although the first records read in
// both layouts and only later ones settle which it is.
TEST_F(QvxRead, DualsWithAndWithoutANullByteReadAlike)
{
    // The rows mix the kinds of dual on purpose: nulls, an integer, doubles with and without a
    // text, and texts alone. "0.5975462962962963 14:20:28" is a time stored as a fraction of a
    // day, 51628 of 86400 seconds.
    const std::vector<QStringList> rows = {
        {"null and int", "<null>", "42"},
        {"int and null", "-7", "<null>"},
        {"double and text", "0.08 8.00%", "45047 2023-05-01"},
        {"double", "2.5", "none"},
        {"text only", "n/a", "0.5975462962962963 14:20:28"},
    };
    // All three files have to give the one list above, so the layout and the missing separators
    // may leave no trace in the cells.
    for (const char *file : {"duals_null_byte.qvx", "duals_no_null_byte.qvx", "duals_no_null_byte_no_separators.qvx"}) {
        SCOPED_TRACE(file);
        const ReadResult r = read(sourceDir() + QStringLiteral("/tests/data/qvx/") + QLatin1String(file));
        EXPECT_TRUE(r.ok) << r.errors.join('\n').toStdString();
        EXPECT_EQ(r.names, (QStringList{"name", "amount", "day"}));
        EXPECT_EQ(r.rows, rows);
    }
}

// The layout is settled per file: a file in which no record tells the two
// apart is read with the null byte, as the format describes it; a file
// that fits neither fails at its first wrong field.
TEST_F(QvxRead, TheDualLayoutIsSettledPerFile)
{
    // The flag representation is what raises the question, since a byte in front of the dual may
    // be its null flag or already the dual's own flag.
    const QString dual = field("d", "QVX_QV_DUAL", NSD);
    // In "without the null byte", 1E 04 "a" 00 1E 00 1C, reading 04 as a null byte would make the
    // record end there and leave "a" where a separator belongs. Taken as the dual's flag it is a
    // text, and the 00 of the second record is a null. In "nulls only", a flag 01 without the null
    // byte would need 4 bytes of integer, and these would run past the end of the data.
    struct Case {
        const char *what;
        QByteArray data;
        bool ok;
        std::vector<QStringList> rows;
    } cases[] = {
        // 00 01 2A000000 reads as a value 42 with the null byte, and as a
        // null then a record of flag 0x2A without it: both layouts fit the
        // bytes 00 01 ... only with the null byte.
        {"only the null byte fits", QByteArray("\x1e\x00\x01\x2a\x00\x00\x00\x1e\x01\x1c", 10), true, {{"42"}, {"<null>"}}},
        {"nulls only", QByteArray("\x1e\x01\x1e\x01\x1c", 5), true, {{"<null>"}, {"<null>"}}},
        {"without the null byte", QByteArray("\x1e\x04" "a\0" "\x1e\x00\x1c", 7), true, {{"a"}, {"<null>"}}},
        // A flag 9 fits neither layout: the usual one reads it as a null
        // and then reports the fault that follows.
        {"neither", QByteArray("\x1e\x09\x09\x1c", 4), false, {{"<null>"}}},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QString path = put(QStringLiteral("layout%1.qvx").arg(n++), qvxFile({dual}, c.data, true));
        const ReadResult r = read(path);
        // For the file that fits neither layout the run fails, yet the null read before the fault
        // is still delivered and is compared below.
        EXPECT_EQ(r.ok, c.ok) << r.errors.join('\n').toStdString();
        EXPECT_EQ(r.rows, c.rows);
    }
    // A dual shown as a date, without the null byte, read as its ISO text.
    const QString dated = field("d", "QVX_QV_DUAL", NSD + QStringLiteral("<FieldFormat><Type>DATE</Type><Fmt>DD/MM/YYYY</Fmt></FieldFormat>"));
    // Flag 6, the day number 45047, its text, and then a record with flag 0 for null. With
    // isoDates the cell comes from the number, so the day and month order of the text plays no
    // part. Reading the first 06 as a null byte would turn this value into a null, so the layout
    // has to be settled before the date is formed.
    const QString path = put(QStringLiteral("dated.qvx"),
                             qvxFile({dated}, QByteArray("\x1e\x06", 2) + le(45047.0) + QByteArray("01/05/2023\0\x1e\x00\x1c", 14), true));
    const ReadResult r = read(path, QStringLiteral("isoDates='1'"));
    EXPECT_TRUE(r.ok) << r.errors.join('\n').toStdString();
    EXPECT_EQ(r.rows, (std::vector<QStringList>{{"2023-05-01"}, {"<null>"}}));
}

// Numbers and counts of a field marked BigEndian are loaded most
// significant byte first; its texts are read as in any other file.
TEST_F(QvxRead, BigEndianFieldsAreRead)
{
    // The values are chosen so that a wrong byte order can't go unnoticed: 513 is stored as 02 01
    // and would read as 258 the other way round, and 1099511627779 is 2^40 + 3, with bits at both
    // ends.
    const ReadResult r = read(sourceDir() + QStringLiteral("/tests/data/qvx/big_endian.qvx"));
    ASSERT_TRUE(r.ok) << r.errors.join('\n').toStdString();
    EXPECT_EQ(r.names, (QStringList{"r8", "r4", "u2", "s4", "u8", "item_name", "dual"}));
    // Byte order has no effect on the column types: the values come with the same metas as
    // little-endian fields of the same kinds.
    EXPECT_EQ(r.metas, (std::vector<int>{70, 70, 75, 70, 70, 83, 83}));
    // The second row has a null beside an empty text, which must stay distinct, and 65535 in a
    // 2-byte field, which is a value and not a null.
    EXPECT_EQ(r.rows, (std::vector<QStringList>{
                          {"1234.5", "0.25", "513", "-1234.56", "1099511627779", QStringLiteral("Zürich"), "258 two five eight"},
                          {"<null>", "-2", "65535", "0.01", "1", "", "-0.125 minus an eighth"},
                      }));
}

// The duals key: the number and the text as one text (the default), the
// text alone, or the number alone in a float column; in both layouts.
TEST_F(QvxRead, TheDualsKeyReadsTheTextOrTheNumber)
{
    // duals is the attribute's value; metas and rows belong to it and must be the same for both
    // files. With 2 the dual columns change from meta 83 to 70, and a text that has no number,
    // such as "n/a" or "none", becomes null because a number column can't hold it. A dual without
    // a text gives its number in either mode, as "42" and "2.5" show.
    struct Case {
        int duals;
        std::vector<int> metas;
        std::vector<QStringList> rows;
    } cases[] = {
        {1, {83, 83, 83},
         {{"null and int", "<null>", "42"},
          {"int and null", "-7", "<null>"},
          {"double and text", "8.00%", "2023-05-01"},
          {"double", "2.5", "none"},
          {"text only", "n/a", "14:20:28"}}},
        {2, {83, 70, 70},
         {{"null and int", "<null>", "42"},
          {"int and null", "-7", "<null>"},
          {"double and text", "0.08", "45047"},
          {"double", "2.5", "<null>"},
          {"text only", "<null>", "0.5975462962962963"}}},
    };
    for (const Case &c : cases) {
        for (const char *file : {"duals_null_byte.qvx", "duals_no_null_byte.qvx"}) {
            // Names both the file and the mode, since the two loops run the same checks four
            // times.
            SCOPED_TRACE(std::string(file) + " duals=" + std::to_string(c.duals));
            const ReadResult r = read(sourceDir() + QStringLiteral("/tests/data/qvx/") + QLatin1String(file),
                                      QStringLiteral("duals='%1'").arg(c.duals));
            EXPECT_TRUE(r.ok) << r.errors.join('\n').toStdString();
            EXPECT_EQ(r.metas, c.metas);
            EXPECT_EQ(r.rows, c.rows);
        }
    }
    // A text without a number is a number when it is one, wholly.
    const QString path = put(QStringLiteral("texts.qvx"), qvxFile({field("d", "QVX_QV_DUAL", NN)},
                                                                  QByteArray("\x04" "12.5\0" "\x04" "12 apples\0", 17)));
    // "12 apples" becomes null and not 12: a text that merely begins with a number does not count
    // as one.
    EXPECT_EQ(read(path, QStringLiteral("duals='2'")).rows, (std::vector<QStringList>{{"12.5"}, {"<null>"}}));
    EXPECT_EQ(read(path, QStringLiteral("duals='1'")).rows, (std::vector<QStringList>{{"12.5"}, {"12 apples"}}));
    // A value outside 0 to 3 must fail the run with a message that lists the choices, not fall
    // back to the default.
    const ReadResult wrong = read(path, QStringLiteral("duals='4'"));
    EXPECT_FALSE(wrong.ok);
    EXPECT_EQ(wrong.errors, QStringList{QStringLiteral("readQVX: duals='4' is not one of 0 (number and text), 1 (the "
                                                       "text), 2 (the number) and 3 (by the field's format)")});
}

// Fields whose format shows a date, a time or a timestamp give the ISO
// texts of their numbers with isoDates; duals=3 reads the duals of number
// formats as numbers and the others as texts.
TEST_F(QvxRead, FieldFormatsChooseHowValuesAreRead)
{
    // The same file is read with three sets of attributes. Without any, date fields keep their
    // numbers: 45047.597546296296 is a day number and the fraction of the day, which isoDates
    // turns into "2023-05-01 14:20:28.000", and the column's meta from 70 into 83. A time of 0
    // becomes "00:00:00.000" and is no null. In the last column isoDates wins over duals='1',
    // which alone would give the text 01/05/2023. duals='3' changes the fourth column to meta 70,
    // while the fifth, "7 seven", keeps its text.
    struct Case {
        const char *attributes;
        std::vector<int> metas;
        std::vector<QStringList> rows;
    } cases[] = {
        {"", {75, 70, 70, 83, 83, 83},
         {{"45047", "45047.597546296296", "0.5975462962962963", "0.08 8.00%", "n/a", "45047 01/05/2023"},
          {"<null>", "<null>", "0", "2.5", "7 seven", "<null>"}}},
        {"isoDates='1' duals='3'", {83, 83, 83, 70, 83, 83},
         {{"2023-05-01", "2023-05-01 14:20:28.000", "14:20:28.000", "0.08", "n/a", "2023-05-01"},
          {"<null>", "<null>", "00:00:00.000", "2.5", "seven", "<null>"}}},
        {"isoDates='1' duals='1'", {83, 83, 83, 83, 83, 83},
         {{"2023-05-01", "2023-05-01 14:20:28.000", "14:20:28.000", "8.00%", "n/a", "2023-05-01"},
          {"<null>", "<null>", "00:00:00.000", "2.5", "seven", "<null>"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.attributes);
        // The attributes are the one thing that differs between the runs, so a difference in rows
        // or metas comes from them and not from the file.
        const ReadResult r = read(sourceDir() + QStringLiteral("/tests/data/qvx/field_formats.qvx"),
                                  QLatin1String(c.attributes));
        EXPECT_TRUE(r.ok) << r.errors.join('\n').toStdString();
        EXPECT_EQ(r.metas, c.metas);
        EXPECT_EQ(r.rows, c.rows);
    }
}
