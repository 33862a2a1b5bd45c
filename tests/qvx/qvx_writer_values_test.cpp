// Every QVX column writer with its missing and edge values, read back by
// the plain decoder of qvx_bytes.h, not by readQVX. The date paths run in
// UTC here and again under other time zones (see CMakeLists.txt).

#include "qvx/qvx_bytes.h"
#include "qvx/qvx_files.h"

#include "tessaril/graph.h"

#include "qvx/action_write_qvx.h"

#include <QTemporaryDir>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <limits>

namespace {

// Cells are compared as strings in the decoder's spelling, so a NaN cell can equal an expected
// NaN, which a comparison of doubles would not allow.
QString F(double v)
{
    return QStringLiteral("f:") + qvxbytes::number(v);
}
QString U(quint64 v)
{
    return QStringLiteral("u:") + QString::number(v);
}
QString T(const QString &t)
{
    return QStringLiteral("t:") + t;
}
// Has no prefix, so a text cell holding the word null, which is t:null, cannot pass for a missing
// one.
const QString Null = QStringLiteral("null");

struct Written {
    bool ok = false;
    QStringList errors;
    QvxDecoded file;
};

// source -> writeQVX with the given attributes and lists; the file decoded.
Written writeAndDecode(const QTemporaryDir &dir, int meta, const std::vector<Value> &values, const QString &inner)
{
    RecordingUI ui;
    Graph g;
    // The file name in the XML is relative, so the graph directory must be the temporary one for
    // the read at the end to find out.qvx.
    g.globals().setGraphDir(dir.path());
    std::vector<std::vector<Value>> rows;
    for (const Value &v : values)
        rows.push_back({v});
    // The start tag is left open here and inner has to close it. That lets one string carry
    // attributes before its > and column lists after it.
    const QByteArray xml = QStringLiteral("<writeQVX filename='out.qvx' %1</writeQVX>").arg(inner).toUtf8();
    XMLResults res;
    const XMLNode node = XMLNode::parseString(xml, "writeQVX", &res);
    // Not an ASSERT: the fatal macros do not compile in a function that returns a value.
    EXPECT_FALSE(node.isEmpty()) << xml.constData();
    g.addAction(new RowSource({QStringLiteral("c")}, {meta}, rows), 1);
    g.addAction(new ActionWriteQVX(node, nullptr), 2);
    g.link(1, 0, 2, 0, nullptr);
    Written w;
    w.ok = g.run();
    w.errors = ui.texts(1);
    // The file is read even after a failed run; the test checks ok first, so the run's own errors
    // are shown before any complaint about the bytes.
    w.file = decodeQvx(readFileBytes(dir.filePath(QStringLiteral("out.qvx"))));
    return w;
}

struct WriterCase {
    const char *what;
    const char *settings; // attributes, ">" and the lists
    // Type code of the source column. In the tables 83 goes with text values, 75 with integers and
    // 70 with floats, missing ones included.
    int meta;
    std::vector<Value> values;
    QStringList expected; // one decoded value per row
    const char *type;     // the field's Type
};

// Names the case, not its bytes, in the test's output.
void PrintTo(const WriterCase &c, std::ostream *os)
{
    *os << c.what;
}

const char *const real = "QVX_IEEE_REAL";
// Dual cells decode to a digit for their kind, then their parts: dual1 is an integer alone, dual2
// a float alone, dual4 a text alone, dual5 an integer with text, dual6 a float with text. dual0
// has no parts and is expected for both missing and empty text.
const char *const dual = "QVX_QV_DUAL";

Value txt(const char *s)
{
    return Value::text(QString::fromUtf8(s));
}
Value mi()
{
    return Value::missing(Value::MissingInt);
}
Value mf()
{
    return Value::missing(Value::MissingFloat);
}
Value mt()
{
    return Value::missing(Value::MissingText);
}

// Fixed to UTC, so the expected numbers stay the same when the test runs under another time zone.
qint64 msOf(int y, int mo, int d, int h = 0, int mi = 0, int s = 0)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s), QTimeZone::utc()).toMSecsSinceEpoch();
}
// Days from 1899-12-30 00:00 UTC.
double serialOf(qint64 ms)
{
    // The constant is 25569 days in milliseconds, the span from 1899-12-30 to 1970-01-01. So ms 0
    // gives 25569, and moments before 1899-12-30 give negative numbers.
    return double(ms + 2209161600000LL) / 86400000.0;
}
double serial(int y, int mo, int d, int h = 0, int mi = 0, int s = 0)
{
    return serialOf(msOf(y, mo, d, h, mi, s));
}

class QvxWriterValues : public ::testing::TestWithParam<WriterCase> {};

TEST_P(QvxWriterValues, EachValueIsEncodedAsTheFormatSays)
{
    const WriterCase &c = GetParam();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const Written w = writeAndDecode(dir, c.meta, c.values, QString::fromUtf8(c.settings));
    ASSERT_TRUE(w.ok) << w.errors.join('\n').toStdString();
    ASSERT_TRUE(w.file.ok) << w.file.error.toStdString();
    ASSERT_EQ(w.file.fields.size(), 1u);
    EXPECT_EQ(w.file.fields[0].type, QLatin1String(c.type));
    // Fatal, because the loop below indexes the rows by the length of the expected list.
    ASSERT_EQ(w.file.rows.size(), size_t(c.expected.size()));
    for (qsizetype i = 0; i < c.expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(w.file.rows[size_t(i)][0], c.expected[i]);
    }
}

const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

// An empty text stays empty and only a missing one is null; a NUL inside a text is dropped, so a,
// NUL, b comes back as ab. The last text sits on the edges of the UTF-8 lengths: U+007F takes one
// byte, U+0080 and U+07FF two, U+0800 and U+FFFF three, U+10000 four. The largest integer here
// that survives is 4294967293; 0xFFFFFFFE and 0xFFFFFFFF come back as null. In the float column
// NaN and infinity are ordinary values, not missing ones.
const WriterCase plainCases[] = {
    {"text", ">", 83, {txt("abc"), txt(""), mt(), Value::text(QStringLiteral("a") + QChar(0) + QStringLiteral("b")),
                       txt("h\u00E9 \u20AC \U0001F600"), txt("\u007F\u0080\u07FF\u0800\uFFFF\U00010000")},
     {T("abc"), T(""), Null, T("ab"), T("h\u00E9 \u20AC \U0001F600"), T("\u007F\u0080\u07FF\u0800\uFFFF\U00010000")}, "QVX_TEXT"},
    {"integer", ">", 75, {Value::integer(0), Value::integer(1), Value::integer(2147483648u), Value::integer(4294967293u),
                          Value::integer(0xFFFFFFFEu), Value::integer(0xFFFFFFFFu), mi()},
     {U(0), U(1), U(2147483648u), U(4294967293u), Null, Null, Null}, "QVX_UNSIGNED_INTEGER"},
    {"float", ">", 70, {Value::real(-0.1), Value::real(0.0), Value::real(-0.0), Value::real(1e308), Value::real(-inf),
                        Value::real(nan), Value::real(4.9e-324), mf()},
     {F(-0.1), F(0), F(-0.0), F(1e308), F(-inf), F(nan), F(4.9e-324), Null}, real},
    // Numeric cells in a dual set are written as plain numbers.
    {"integer in a dual set", "><DualIntString><s>c</s></DualIntString>", 75, {Value::integer(7), mi()}, {U(7), Null},
     "QVX_UNSIGNED_INTEGER"},
    {"float in a dual set", "><DualDoubleString><s>c</s></DualDoubleString>", 70, {Value::real(2.5), mf()}, {F(2.5), Null}, real},
};

// A number alone is a dual of the number only, a text without a number one
// of the text only: neither gets an empty part beside it.
const WriterCase dualCases[] = {
    {"dual integer", "><DualIntString><s>c</s></DualIntString>", 83,
     {txt("12 January"), txt("12"), txt("abc"), mt(), txt(""), txt("-7.9 x"), txt("2147483647 max"), txt("-2147483648 min"),
      txt("2147483648 over"), txt("-2147483649 under"), txt("12  two"), txt("1e3x"), txt("5\u00E9")},
     {"dual5:12|January", "dual1:12", "dual4:abc", "dual0", "dual0", "dual5:-7|x", "dual5:2147483647|max",
      "dual5:-2147483648|min", "dual5:-2147483648|over", "dual5:-2147483648|under", "dual5:12| two", "dual5:1000|x",
      "dual5:5|\u00E9"},
     dual},
    {"dual double", "><DualDoubleString><s>c</s></DualDoubleString>", 83,
     {txt("2.5 kg"), txt("-0.5"), txt("x"), mt(), txt("1e3x"), txt(" 7 a"), txt("0.1"), txt("1e100 x"), txt("2E-005y")},
     {"dual6:2.5|kg", "dual2:-0.5", "dual4:x", "dual0", "dual6:1000|x", "dual6:7|a", QStringLiteral("dual2:") + qvxbytes::number(0.1),
      "dual6:1e+100|x", "dual6:2.0000000000000002e-05|y"},
     dual},
};

// A cell is read by the column's format and written as days since 1899-12-30, so noon on
// 2024-01-31 is 45322.5. Cells that do not fit the format, such as 30 February or the integer 7
// for yyyyMMdd, become null. The 02:30 cells fall in hours that daylight saving skips or repeats
// in some zones, and must still give the plain UTC number. Times are whole seconds over 86400:
// 12:30:15.500 is 45015 / 86400, its half second dropped.
const WriterCase dateCases[] = {
    {"date-time text", " dateTimeFormat='yyyy-MM-dd hh:mm:ss'><DateTime><s>c</s></DateTime>", 83,
     {txt("2024-01-31 12:00:00"), txt("1899-12-30 00:00:00"), txt("1899-12-29 18:00:00"), txt("2024-03-31 02:30:00"),
      txt("2024-10-27 02:30:00"), txt("2024-03-10 02:30:00"), txt("2024-02-30 00:00:00"), txt(""), mt()},
     {F(45322.5), F(0), F(-0.25), F(serial(2024, 3, 31, 2, 30)), F(serial(2024, 10, 27, 2, 30)), F(serial(2024, 3, 10, 2, 30)),
      Null, Null, Null},
     real},
    {"date-time text, a slow format", " dateTimeFormat='d MMM yyyy, h:mm AP'><DateTime><s>c</s></DateTime>", 83,
     {txt("31 Jan 2024, 1:15 PM"), txt("31 Jan 2024")},
     {F(serial(2024, 1, 31, 13, 15)), Null}, real},
    {"date text", " dateFormat='yyyy-MM-dd'><Date><s>c</s></Date>", 83,
     {txt("2024-01-31"), txt("1899-12-30"), txt("1899-12-29"), txt("1900-03-01"), txt("31/01/2024"), txt(""), mt()},
     {F(45322), F(0), F(-1), F(61), Null, Null, Null}, real},
    // A whole day toward zero: noon before 1899-12-30 is day 0, not -1.
    {"date text with a time", " dateFormat='yyyy-MM-dd hh:mm'><Date><s>c</s></Date>", 83,
     {txt("2024-01-31 23:59"), txt("1899-12-29 12:00"), txt("1899-12-28 12:00")}, {F(45322), F(0), F(-1)}, real},
    {"time text", " timeFormat='hh:mm:ss.zzz'><Time><s>c</s></Time>", 83,
     {txt("12:30:15.500"), txt("00:00:00.000"), txt("23:59:59.999"), txt("24:00:00.000"), txt(""), mt()},
     {F(45015 / 86400.0), F(0), F(86399 / 86400.0), Null, Null, Null}, real},
    {"date-time of an integer", " dateTimeFormat='yyyyMMdd'><DateTime><s>c</s></DateTime>", 75,
     {Value::integer(20240131), Value::integer(7), mi()}, {F(45322), Null, Null}, real},
    {"date of an integer", " dateFormat='yyyyMMdd'><Date><s>c</s></Date>", 75,
     {Value::integer(20240131), Value::integer(18991230), Value::integer(0xFFFFFFFEu), mi()}, {F(45322), F(0), Null, Null}, real},
    {"time of an integer", " timeFormat='hhmmss'><Time><s>c</s></Time>", 75,
     {Value::integer(123015), Value::integer(995959), mi()}, {F(45015 / 86400.0), Null, Null}, real},
    {"date-time of a float", " dateTimeFormat='yyyyMMddhhmm'><DateTime><s>c</s></DateTime>", 70,
     {Value::real(202401311200.0), Value::real(0.5), mf()}, {F(45322.5), Null, Null}, real},
    {"date of a float", " dateFormat='yyyyMMdd'><Date><s>c</s></Date>", 70,
     {Value::real(20240131), Value::real(nan), mf()}, {F(45322), Null, Null}, real},
    {"time of a float", " timeFormat='hhmm'><Time><s>c</s></Time>", 70, {Value::real(1230), mf()}, {F(45000 / 86400.0), Null}, real},
};

// A cell counts units from a reference moment: 0 is seconds, 1 minutes, 2 hours, 3 days, 4 weeks;
// units 5 and 9 give null. Without a reference the count starts at 1970-01-01, so one day is
// 25570. Dates are summed first, then cut to a whole day toward zero: 45292 + 30.9 gives 45322,
// 45292 - 0.5 gives 45291. Elapsed times have no reference, just seconds over 86400, and may be
// negative or longer than a day. Unlike in a plain integer column, 0xFFFFFFFE is a real count
// here.
const WriterCase elapsedCases[] = {
    {"elapsed date-time, text in days", " refDateTime='20200101 00:00:00' elapsedDateTimeUnit='3'><DateTimeET><s>c</s></DateTimeET>", 83,
     {txt("1.5"), txt("-1"), txt("soon"), txt("inf"), txt("nan"), txt(""), mt()},
     {F(43832.5), F(43830), Null, Null, Null, Null, Null}, real},
    {"elapsed date-time, each unit", " refDateTime='20240131 00:00:00' elapsedDateTimeUnit='0'><DateTimeET><s>c</s></DateTimeET>", 75,
     {Value::integer(43200), Value::integer(0xFFFFFFFEu), mi()},
     {F(45322.5), F(serialOf(msOf(2024, 1, 31) + 4294967294000LL)), Null}, real},
    {"elapsed date-time in minutes", " refDateTime='20240131 00:00:00' elapsedDateTimeUnit='1'><DateTimeET><s>c</s></DateTimeET>", 70,
     {Value::real(90), Value::real(-0.5), mf()}, {F(serial(2024, 1, 31, 1, 30)), F(serial(2024, 1, 30, 23, 59, 30)), Null}, real},
    {"elapsed date-time in hours", " refDateTime='20240131 00:00:00' elapsedDateTimeUnit='2'><DateTimeET><s>c</s></DateTimeET>", 75,
     {Value::integer(36)}, {F(45323.5)}, real},
    {"elapsed date-time in weeks", " refDateTime='20240131 00:00:00' elapsedDateTimeUnit='4'><DateTimeET><s>c</s></DateTimeET>", 75,
     {Value::integer(2)}, {F(45336)}, real},
    {"elapsed date-time from 1970", " elapsedDateTimeUnit='3'><DateTimeET><s>c</s></DateTimeET>", 75, {Value::integer(1)}, {F(25570)}, real},
    {"elapsed date-time, unit out of range", " elapsedDateTimeUnit='5'><DateTimeET><s>c</s></DateTimeET>", 75, {Value::integer(1)}, {Null}, real},
    {"elapsed date of a float", " refDate='20240101 00:00:00' elapsedDateUnit='3'><DateET><s>c</s></DateET>", 70,
     {Value::real(30.9), Value::real(-0.5), Value::real(inf), mf()}, {F(45322), F(45291), Null, Null}, real},
    {"elapsed date toward zero", " refDate='18991230 00:00:00' elapsedDateUnit='3'><DateET><s>c</s></DateET>", 70,
     {Value::real(-0.5), Value::real(-1.5)}, {F(0), F(-1)}, real},
    {"elapsed date of a text", " refDate='20240101 12:00:00' elapsedDateUnit='2'><DateET><s>c</s></DateET>", 83,
     {txt("12"), txt("11.9"), txt("1,5"), mt()}, {F(45293), F(45292), Null, Null}, real},
    {"elapsed date of an integer", " refDate='20240101 00:00:00' elapsedDateUnit='3'><DateET><s>c</s></DateET>", 75,
     {Value::integer(30), mi()}, {F(45322), Null}, real},
    {"elapsed date, unit out of range", " elapsedDateUnit='9'><DateET><s>c</s></DateET>", 75, {Value::integer(1)}, {Null}, real},
    {"elapsed time", "><TimeET><s>c</s></TimeET>", 75,
     {Value::integer(43200), Value::integer(0), Value::integer(0xFFFFFFFEu), mi()},
     {F(0.5), F(0), F(4294967294.0 / 86400.0), Null}, real},
    {"elapsed time of a float", "><TimeET><s>c</s></TimeET>", 70,
     {Value::real(-1.5), Value::real(nan), mf()}, {F(-1.5 / 86400.0), Null, Null}, real},
    {"elapsed time of a text", "><TimeET><s>c</s></TimeET>", 83, {txt("86400"), txt("x"), mt()}, {F(1), Null, Null}, real},
};

// Missing cells are missing values without a word: only values that do not
// read as dates warn.
TEST(QvxWriterMissingCells, AreWrittenAsMissingWithoutAWarningOnEveryDatePath)
{
    const char *const lists[] = {"DateTime", "Date", "Time", "DateTimeET", "DateET", "TimeET"};
    const std::pair<int, Value> cells[] = {{83, mt()}, {75, mi()}, {70, mf()}};
    for (const char *list : lists)
        for (const auto &cell : cells) {
            SCOPED_TRACE(std::string(list) + " " + std::to_string(cell.first));
            // A new directory for each pair, so a run that writes nothing cannot pass on the m.qvx
            // of the pair before it.
            QTemporaryDir dir;
            ASSERT_TRUE(dir.isValid());
            RecordingUI ui;
            Graph g;
            g.globals().setGraphDir(dir.path());
            // arg() fills both places of %1, the opening and the closing tag of the list. No
            // format, reference or unit is set, so the defaults apply.
            const QByteArray xml = QStringLiteral("<writeQVX filename='m.qvx'><%1><s>c</s></%1></writeQVX>").arg(QLatin1String(list)).toUtf8();
            g.addAction(new RowSource({QStringLiteral("c")}, {cell.first}, {{cell.second}, {cell.second}}), 1);
            g.addAction(new ActionWriteQVX(XMLNode::parseString(xml, "writeQVX"), nullptr), 2);
            g.link(1, 0, 2, 0, nullptr);
            EXPECT_TRUE(g.run()) << ui.texts(1).join('\n').toStdString();
            EXPECT_EQ(ui.texts(2), QStringList());
            const QvxDecoded d = decodeQvx(readFileBytes(dir.filePath(QStringLiteral("m.qvx"))));
            EXPECT_TRUE(d.ok) << d.error.toStdString();
            // Comparing the whole table also checks that both rows were written, with one field
            // each.
            EXPECT_EQ(d.rows, (std::vector<QStringList>{{Null}, {Null}}));
        }
}

// GoogleTest takes only letters, digits and underscores in a parameter name, so "date text"
// becomes date_text. Names must stay unique within a table after this change; two that differ only
// in punctuation would clash.
std::string caseName(const ::testing::TestParamInfo<WriterCase> &info)
{
    std::string s;
    // The cast matters: isalnum is undefined for a negative char, which a byte above 127 can be.
    for (const char *p = info.param.what; *p; ++p)
        s += std::isalnum(uchar(*p)) ? *p : '_';
    return s;
}

INSTANTIATE_TEST_SUITE_P(Plain, QvxWriterValues, ::testing::ValuesIn(plainCases), caseName);
// The number is taken from the front of the text and one space after it is dropped, so "12  two"
// keeps one space in its text part. An integer dual cuts the fraction: "-7.9 x" holds -7.
// 2147483647 is kept, while one more, or one less than -2147483648, comes back as -2147483648.
INSTANTIATE_TEST_SUITE_P(Duals, QvxWriterValues, ::testing::ValuesIn(dualCases), caseName);
INSTANTIATE_TEST_SUITE_P(Dates, QvxWriterValues, ::testing::ValuesIn(dateCases), caseName);
INSTANTIATE_TEST_SUITE_P(Elapsed, QvxWriterValues, ::testing::ValuesIn(elapsedCases), caseName);

} // namespace
