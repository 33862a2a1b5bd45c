#include "qvx/qvx_files.h"
#include "support/program_run.h"

#include "tessaril/graph.h"

#include "qvx/action_write_qvx.h"
#include "qvx/qvx_column_writer.h"

#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>

namespace {

// Copies of what one run left behind, taken before the graph and the message recorder are
// destroyed.
struct WriteResult {
    bool ok = false;
    QStringList errors;
    QStringList warnings;
    // Rows that came out of the writer's output pin. They can be fewer than the input rows, for
    // instance when the action ends early.
    std::vector<QStringList> passedOn;
};

class QvxWrite : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    // Runs source -> writeQVX (with the attributes and child lists given as
    // XML) -> sink; types, when given, feeds pin 1.
    WriteResult write(RowSource *source, const QString &inner, RowSource *types = nullptr,
                      const std::function<void(Graph &)> &before = {})
    {
        // Must exist for the whole run, since the errors and warnings are read from it afterwards.
        RecordingUI ui;
        WriteResult r;
        Graph g;
        // The tests give relative file names; with this folder set they end up in the temporary
        // one, where readBack() looks for them.
        g.globals().setGraphDir(dir.path());
        // The start tag is left open here, so inner must close it: it holds the attributes, a ">"
        // and then any child lists. That is why the callers' strings end in a loose ">" or have
        // one in the middle.
        const QByteArray xml = QStringLiteral("<writeQVX %1</writeQVX>").arg(inner).toUtf8();
        XMLResults res;
        const XMLNode node = XMLNode::parseString(xml, "writeQVX", &res);
        // A slip in a test's XML shows up here with the parser's message instead of as a puzzling
        // result of the run.
        EXPECT_FALSE(node.isEmpty()) << res.message.toStdString() << xml.constData();
        g.addAction(source, 1);
        g.addAction(new ActionWriteQVX(node, nullptr), 2);
        auto *sink = new RowSink;
        g.addAction(sink, 3);
        // The arguments are action and pin of the giving side, then of the taking side: 1 is the
        // source, 2 the writer, 3 the sink.
        g.link(1, 0, 2, 0, nullptr);
        g.link(2, 0, 3, 0, nullptr);
        // Pin 1 of the writer is linked only when a type table is given, so the other tests run
        // with that pin open.
        if (types) {
            g.addAction(types, 4);
            g.link(4, 0, 2, 1, nullptr);
        }
        // Runs when all links are made but before the run starts, which lets a test set a progress
        // callback on the graph.
        if (before)
            before(g);
        r.ok = g.run();
        // Level 1 holds the errors and level 2 the warnings, each in the order in which they were
        // given.
        r.errors = ui.texts(1);
        r.warnings = ui.texts(2);
        r.passedOn = sink->rows;
        return r;
    }

    // Uses the reader's default settings, so a file that needs special ones would fail here.
    ReadResult readBack(const QString &name) { return readQvx(QStringLiteral("fileName='%1'").arg(escapedName(dir.filePath(name)))); }

    QTemporaryDir dir;
};

// Each value becomes a row of one cell. The sort keys are what the source says about its order;
// nothing here sorts the values.
RowSource *oneColumn(const QString &name, int meta, std::vector<Value> values, QStringList sortKeys = {})
{
    std::vector<std::vector<Value>> rows;
    for (auto &v : values)
        rows.push_back({v});
    return new RowSource({name}, {meta}, rows, sortKeys);
}

// Builds the table for pin 1: a column name and the code of the type it is to be written as.
RowSource *typeTable(const std::vector<std::pair<QString, QString>> &rows)
{
    std::vector<std::vector<Value>> values;
    for (const auto &r : rows)
        values.push_back({Value::text(r.first), Value::text(r.second)});
    return new RowSource({QStringLiteral("column"), QStringLiteral("code")}, {83, 83}, values);
}

// One value in a column named "c", with the lists and attributes that choose how it is written.
struct KindCase {
    const char *what;
    const char *lists;  // child lists
    const char *attrs;  // further attributes
    int meta;
    Value value;
    // Compared as a number when it parses as one and the column reads back with meta 70, otherwise
    // as text.
    const char *readBack; // as readQVX gives it back
};

} // namespace

TEST_F(QvxWrite, EveryColumnKindReadsBackAsItsArithmeticSays)
{
    const KindCase cases[] = {
        {"date text", "<Date><s>c</s></Date>", "dateFormat='yyyy-MM-dd'", 83, Value::text(QStringLiteral("2024-01-31")), "45322"},
        {"date-time text", "<DateTime><s>c</s></DateTime>", "dateTimeFormat='yyyy-MM-dd hh:mm'", 83, Value::text(QStringLiteral("2024-01-31 12:00")), "45322.5"},
        {"date of an integer", "<Date><s>c</s></Date>", "dateFormat='yyyyMMdd'", 75, Value::integer(20240131), "45322"},
        {"date-time of an integer with a date format", "<DateTime><s>c</s></DateTime>", "dateTimeFormat='yyyy-MM-dd'", 75, Value::integer(20240131), "<null>"},
        {"date of a float", "<Date><s>c</s></Date>", "dateFormat='yyyyMMdd'", 70, Value::real(20240131), "45322"},
        {"a date that does not parse", "<Date><s>c</s></Date>", "dateFormat='yyyy-MM-dd'", 83, Value::text(QStringLiteral("31/01/2024")), "<null>"},
        {"an empty date text", "<Date><s>c</s></Date>", "dateFormat='yyyy-MM-dd'", 83, Value::text(QString()), "<null>"},
        {"time text drops milliseconds", "<Time><s>c</s></Time>", "timeFormat='hh:mm:ss.zzz'", 83, Value::text(QStringLiteral("12:30:15.500")), "0.5210069444444444"},
        {"elapsed date of a float", "<DateET><s>c</s></DateET>", "refDate='20240101 00:00:00'", 70, Value::real(30.9), "45322"},
        {"elapsed date truncates toward zero", "<DateET><s>c</s></DateET>", "refDate='18991230 00:00:00'", 70, Value::real(-0.5), "0"},
        {"elapsed date-time in days", "<DateTimeET><s>c</s></DateTimeET>", "refDateTime='20200101 00:00:00' elapsedDateTimeUnit='3'", 83, Value::text(QStringLiteral("1.5")), "43832.5"},
        {"elapsed date-time from 1970", "<DateTimeET><s>c</s></DateTimeET>", "elapsedDateTimeUnit='3'", 75, Value::integer(1), "25570"},
        {"elapsed text that is no number", "<DateTimeET><s>c</s></DateTimeET>", "", 83, Value::text(QStringLiteral("soon")), "<null>"},
        {"elapsed unit out of range", "<DateET><s>c</s></DateET>", "elapsedDateUnit='9'", 75, Value::integer(1), "<null>"},
        {"elapsed time", "<TimeET><s>c</s></TimeET>", "", 75, Value::integer(43200), "0.5"},
        {"dual integer and text", "<DualIntString><s>c</s></DualIntString>", "", 83, Value::text(QStringLiteral("12 January")), "12 January"},
        // A number alone is a dual of the number alone, not of the number and
        // an empty text; a text without a number keeps its text.
        {"dual integer, number only", "<DualIntString><s>c</s></DualIntString>", "", 83, Value::text(QStringLiteral("12")), "12"},
        {"dual double, number only", "<DualDoubleString><s>c</s></DualDoubleString>", "", 83, Value::text(QStringLiteral("0.5")), "0.5"},
        {"dual that is no number", "<DualIntString><s>c</s></DualIntString>", "", 83, Value::text(QStringLiteral("abc")), "abc"},
        {"dual of an empty text", "<DualDoubleString><s>c</s></DualDoubleString>", "", 83, Value::text(QString()), "<null>"},
        {"dual double and text", "<DualDoubleString><s>c</s></DualDoubleString>", "", 83, Value::text(QStringLiteral("2.5 kg")), "2.5 kg"},
        {"plain text loses U+0000", "", "", 83, Value::text(QStringLiteral("a") + QChar(0) + QStringLiteral("b\u00E9\U0001F600")), "ab\u00E9\U0001F600"},
        {"plain text, empty", "", "", 83, Value::text(QStringLiteral("")), ""},
        {"plain text, missing", "", "", 83, Value::missing(Value::MissingText), "<null>"},
        {"plain integer", "", "", 75, Value::integer(4000000000u), "4000000000"},
        {"plain integer, missing", "", "", 75, Value::missing(Value::MissingInt), "<null>"},
        {"plain float", "", "", 70, Value::real(-0.1), "-0.1"},
        {"plain float, missing", "", "", 70, Value::missing(Value::MissingFloat), "<null>"},
    };
    int n = 0;
    for (const KindCase &c : cases) {
        SCOPED_TRACE(c.what);
        const QString name = QStringLiteral("k%1.qvx").arg(n++);
        const WriteResult w = write(oneColumn(QStringLiteral("c"), c.meta, {c.value}),
                                    QStringLiteral("filename='%1' %2>%3").arg(name, QLatin1String(c.attrs), QLatin1String(c.lists)));
        EXPECT_TRUE(w.ok) << w.errors.join('\n').toStdString();
        const ReadResult r = readBack(name);
        EXPECT_TRUE(r.ok) << r.errors.join('\n').toStdString();
        EXPECT_EQ(r.rows.size(), 1u);
        if (r.rows.size() != 1 || r.metas.empty())
            continue;
        const QString got = r.rows[0][0];
        bool isNumber = false;
        const double expected = QString::fromUtf8(c.readBack).toDouble(&isNumber);
        if (isNumber && r.metas[0] == 70)
            EXPECT_NEAR(got.toDouble(), expected, 1e-12) << c.what << ": " << got.toStdString();
        else
            EXPECT_EQ(got, QString::fromUtf8(c.readBack)) << c.what;
    }
}

TEST_F(QvxWrite, TheHeaderIsExactlyAsSpecifiedForEachTail)
{
    RowSource *src = new RowSource(
        {QStringLiteral("t<&>"), QStringLiteral("i"), QStringLiteral("f"), QStringLiteral("dt"), QStringLiteral("d"),
         QStringLiteral("tm"), QStringLiteral("dual")},
        {83, 75, 70, 83, 83, 83, 83},
        {{Value::text(QStringLiteral("x")), Value::integer(1), Value::real(2), Value::text(QString()), Value::text(QString()),
          Value::text(QString()), Value::text(QStringLiteral("3 x"))}});
    const WriteResult w = write(src, QStringLiteral("filename='h.qvx' tableName='A&amp;B&lt;C' qlikTimeFormat='hh&lt;mm'>"
                                                    "<DateTime><s>dt</s></DateTime><Time><s>tm</s></Time><Date><s>d</s></Date>"
                                                    "<DualIntString><s>dual</s></DualIntString>"));
    ASSERT_TRUE(w.ok) << w.errors.join('\n').toStdString();
    QByteArray bytes = readFileBytes(dir.filePath(QStringLiteral("h.qvx")));
    const qsizetype zero = bytes.indexOf('\0');
    ASSERT_GT(zero, 0);
    QByteArray header = bytes.left(zero);
    const QByteArray stamp = header.mid(header.indexOf("<CreateUtcTime>"), 50);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^<CreateUtcTime>\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d</CreateUtcTime>$"))
                    .match(QString::fromUtf8(stamp))
                    .hasMatch())
        << stamp.constData();
    header.replace(stamp, "<CreateUtcTime/>");
    const QByteArray real = "<Type>QVX_IEEE_REAL</Type><Extent>QVX_FIX</Extent><NullRepresentation>QVX_NULL_FLAG_SUPPRESS_DATA"
                            "</NullRepresentation><ByteWidth>8</ByteWidth>";
    const QByteArray expected =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><QvxTableHeader><MajorVersion>1</MajorVersion>"
        "<MinorVersion>0</MinorVersion><CreateUtcTime/><TableName>A&amp;B&lt;C</TableName>"
        "<UsesSeparatorByte>true</UsesSeparatorByte><BlockSize>0</BlockSize><Fields>"
        "<QvxFieldHeader><FieldName>t&lt;&amp;&gt;</FieldName><Type>QVX_TEXT</Type><Extent>QVX_ZERO_TERMINATED</Extent>"
        "<NullRepresentation>QVX_NULL_FLAG_SUPPRESS_DATA</NullRepresentation><CodePage>65001</CodePage></QvxFieldHeader>"
        "<QvxFieldHeader><FieldName>i</FieldName><Type>QVX_UNSIGNED_INTEGER</Type><Extent>QVX_FIX</Extent>"
        "<NullRepresentation>QVX_NULL_FLAG_SUPPRESS_DATA</NullRepresentation><ByteWidth>4</ByteWidth></QvxFieldHeader>"
        "<QvxFieldHeader><FieldName>f</FieldName>" + real + "</QvxFieldHeader>"
        "<QvxFieldHeader><FieldName>dt</FieldName>" + real + "<FieldFormat><Fmt>yyyy-MM-dd hh&lt;mm</Fmt><Type>DATE</Type></FieldFormat></QvxFieldHeader>"
        "<QvxFieldHeader><FieldName>d</FieldName>" + real + "<FieldFormat><Fmt>yyyy-MM-dd</Fmt><Type>DATE</Type></FieldFormat></QvxFieldHeader>"
        "<QvxFieldHeader><FieldName>tm</FieldName>" + real + "<FieldFormat><Fmt>hh&lt;mm</Fmt><Type>TIME</Type></FieldFormat></QvxFieldHeader>"
        "<QvxFieldHeader><FieldName>dual</FieldName><Type>QVX_QV_DUAL</Type><Extent>QVX_QV_SPECIAL</Extent>"
        "<NullRepresentation>QVX_NULL_NEVER</NullRepresentation><LittleEndian>false</LittleEndian><CodePage>65001</CodePage>"
        "<ByteWidth>0</ByteWidth><FixPointDecimals>0</FixPointDecimals></QvxFieldHeader>"
        "</Fields></QvxTableHeader>";
    EXPECT_EQ(header, expected);
    // One record, then the end byte.
    const QByteArray data = bytes.mid(zero + 1);
    EXPECT_EQ(data.front(), '\x1E');
    EXPECT_EQ(data.back(), '\x1C');
    EXPECT_EQ(data, QByteArray("\x1E\0x\0\0", 5) + le(uint32_t(1)) + QByteArray(1, 0) + le(2.0) +
                        QByteArray("\x01\x01\x01\x05", 4) + le(int32_t(3)) + QByteArray("x\0\x1C", 3));
}

// Looks at the size of a file written in blocks, then at a file that is to hold a header and no
// rows.
TEST_F(QvxWrite, BlocksAndTheEmptyFile)
{
    std::vector<Value> values;
    // A record is a separator, a flag and 8 bytes, so 150000 of them are 1500000 bytes: more than
    // one block of 1048576 and less than two.
    for (int i = 0; i < 150000; ++i)
        values.push_back(Value::real(i));
    WriteResult w = write(oneColumn(QStringLiteral("v"), 70, values), QStringLiteral("filename='b.qvx' useBlock='1'>"));
    ASSERT_TRUE(w.ok);
    const QByteArray bytes = readFileBytes(dir.filePath(QStringLiteral("b.qvx")));
    const qsizetype dataStart = bytes.indexOf('\0') + 1;
    EXPECT_TRUE(bytes.left(dataStart).contains("<BlockSize>1048576</BlockSize>"));
    // The last block is padded to its full size as well, so the data part is a whole number of
    // blocks, here 2097152 bytes.
    EXPECT_EQ((bytes.size() - dataStart) % 1048576, 0);
    EXPECT_EQ((bytes.size() - dataStart) / 1048576, 2); // 1.5 MB of records and the end byte
    ReadResult r = readBack(QStringLiteral("b.qvx"));
    ASSERT_TRUE(r.ok) << r.errors.join('\n').toStdString();
    ASSERT_EQ(r.rows.size(), 150000u);
    // The last row lies in the second block, so it is found only if the padding at the end of the
    // first was skipped.
    EXPECT_EQ(r.rows[149999][0], QStringLiteral("149999"));

    w = write(oneColumn(QStringLiteral("v"), 70, {Value::real(1), Value::real(2)}), QStringLiteral("filename='e.qvx' emptyFile='1'>"));
    ASSERT_TRUE(w.ok);
    EXPECT_TRUE(w.passedOn.empty()); // the action ends at the first row
    const QByteArray empty = readFileBytes(dir.filePath(QStringLiteral("e.qvx")));
    // The 26 characters that close the header, its zero byte and the end byte: the 2 input rows
    // leave no trace in the data.
    EXPECT_TRUE(empty.endsWith(QByteArray("</Fields></QvxTableHeader>\0\x1C", 28)));
    r = readBack(QStringLiteral("e.qvx"));
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.rows.empty());
}

// Covers the choice of rows by a test value and of columns by a list, and the messages for names
// that do not exist.
TEST_F(QvxWrite, RowAndColumnSelection)
{
    RowSource *src = new RowSource({QStringLiteral("k"), QStringLiteral("a"), QStringLiteral("b")}, {83, 75, 75},
                                   {{Value::text(QStringLiteral("no")), Value::integer(1), Value::integer(2)},
                                    {Value::text(QStringLiteral("yes")), Value::integer(3), Value::integer(4)},
                                    {Value::text(QStringLiteral("no")), Value::integer(5), Value::integer(6)},
                                    {Value::text(QStringLiteral("yes")), Value::integer(7), Value::integer(8)}});
    // Column b is listed twice and must be written twice, in the order of the list. The check for
    // colliding names is switched off here, since b would collide with itself.
    const WriteResult w = write(src, QStringLiteral("filename='sel.qvx' checkNameCollision='0' writeAllRows='0' testCol='k' testValue='yes' "
                                                    "writeAllColumns='0'><ToWrite><s>b</s><s>a</s><s>b</s></ToWrite>"));
    ASSERT_TRUE(w.ok) << w.errors.join('\n').toStdString();
    EXPECT_EQ(w.passedOn.size(), 3u); // the first row, before the first match, is not passed on
    const ReadResult r = readBack(QStringLiteral("sel.qvx"));
    EXPECT_EQ(r.names, (QStringList{QStringLiteral("b"), QStringLiteral("a"), QStringLiteral("b")}));
    // Rows 2 and 4 have k = "yes". The column k itself is not in the list and so is not in the
    // file.
    EXPECT_EQ(r.rows, (std::vector<QStringList>{{QStringLiteral("4"), QStringLiteral("3"), QStringLiteral("4")},
                                                {QStringLiteral("8"), QStringLiteral("7"), QStringLiteral("8")}}));

    const WriteResult bad = write(oneColumn(QStringLiteral("a"), 75, {Value::integer(1)}),
                                  QStringLiteral("filename='x.qvx' writeAllColumns='0'><ToWrite><s>nope</s><s>a</s><s>gone</s></ToWrite>"));
    EXPECT_FALSE(bad.ok);
    // Both unknown columns are reported in one run, in the order of the list, instead of stopping
    // at the first.
    EXPECT_EQ(bad.errors, (QStringList{QStringLiteral("ERROR writing to QVX file: cannot find column 'nope' to write"),
                                       QStringLiteral("ERROR writing to QVX file: cannot find column 'gone' to write")}));
    // A run refused for its settings must not leave a file, not even an empty one.
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("x.qvx"))));
    const WriteResult noTest = write(oneColumn(QStringLiteral("a"), 75, {Value::integer(1)}),
                                     QStringLiteral("filename='x.qvx' writeAllRows='0' testCol='zz'>"));
    EXPECT_EQ(noTest.errors, QStringList{QStringLiteral("ERROR writing to QVX file: cannot find column 'zz' to test")});
    // Names that differ only in case count as the same by default, and the run fails before a file
    // is made.
    const WriteResult collide = write(new RowSource({QStringLiteral("Name"), QStringLiteral("NAME")}, {75, 75},
                                                    {{Value::integer(1), Value::integer(2)}}),
                                      QStringLiteral("filename='c.qvx'>"));
    EXPECT_FALSE(collide.ok);
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("c.qvx"))));
}

TEST_F(QvxWrite, SplitFilesSortedAndUnsortedAndTheirNames)
{
    auto cities = [] {
        return new RowSource({QStringLiteral("city"), QStringLiteral("n")}, {83, 75},
                             {{Value::text(QStringLiteral("Oslo")), Value::integer(1)},
                              {Value::text(QStringLiteral("Paris")), Value::integer(2)},
                              {Value::missing(Value::MissingText), Value::integer(3)},
                              {Value::text(QStringLiteral("Oslo")), Value::integer(4)},
                              {Value::text(QStringLiteral("a/b\\c\td")), Value::integer(5)}});
    };
    WriteResult w = write(cities(), QStringLiteral("filename='out.d/data.qvx' createDir='1' split='1' splitVar='city'>"));
    ASSERT_TRUE(w.ok) << w.errors.join('\n').toStdString();
    EXPECT_EQ(w.passedOn.size(), 5u); // rows without a split value are passed on too
    ASSERT_EQ(w.warnings.size(), 3);
    EXPECT_TRUE(w.warnings[0].contains(QStringLiteral("not sorted")));
    // ... but not written, which is said.
    EXPECT_EQ(w.warnings[1], QStringLiteral("WARNING writing to QVX file: row 3 has no value in the split column 'city': "
                                            "rows without a split value are not written"));
    EXPECT_EQ(w.warnings[2], QStringLiteral("WARNING writing to QVX file: 1 row had no value in the split column 'city' "
                                            "and was not written"));
    EXPECT_EQ(readBack(QStringLiteral("out.d/dataOslo.qvx")).rows,
              (std::vector<QStringList>{{QStringLiteral("Oslo"), QStringLiteral("1")}, {QStringLiteral("Oslo"), QStringLiteral("4")}}));
    EXPECT_EQ(readBack(QStringLiteral("out.d/dataParis.qvx")).rows.size(), 1u);
    // A split value never reaches outside the chosen folder.
    EXPECT_EQ(readBack(QStringLiteral("out.d/dataa_b_c_d.qvx")).rows.size(), 1u);
    EXPECT_EQ(QDir(dir.filePath(QStringLiteral("out.d"))).entryList(QDir::Files).size(), 3);

    w = write(cities(), QStringLiteral("filename='out.d/plain' split='1' splitVar='city'>"));
    ASSERT_TRUE(w.ok);
    EXPECT_TRUE(QFile::exists(dir.filePath(QStringLiteral("out.d/plainParis"))));

    w = write(cities(), QStringLiteral("filename='&gt;&quot;adv_&quot;+SplitVal+&quot;.qvx&quot;' advancedNaming='1' split='1' "
                                       "splitVar='city' tableName='&gt;&quot;T_&quot;+SplitVal'>"));
    ASSERT_TRUE(w.ok) << w.errors.join('\n').toStdString();
    EXPECT_TRUE(QFile::exists(dir.filePath(QStringLiteral("adv_Oslo.qvx"))));
    EXPECT_TRUE(readFileBytes(dir.filePath(QStringLiteral("adv_Oslo.qvx"))).contains("<TableName>T_Oslo</TableName>"));

    // Sorted on the split column: one file at a time.
    auto sorted = [](std::vector<const char *> keys) {
        std::vector<std::vector<Value>> rows;
        int i = 0;
        for (const char *k : keys)
            rows.push_back({Value::text(QString::fromUtf8(k)), Value::integer(quint32(i++))});
        return new RowSource({QStringLiteral("city"), QStringLiteral("n")}, {83, 75}, rows, {QStringLiteral("city")});
    };
    w = write(sorted({"A", "A", "B", "C"}), QStringLiteral("filename='s.qvx' split='1' splitVar='city'>"));
    ASSERT_TRUE(w.ok);
    EXPECT_TRUE(w.warnings.isEmpty());
    EXPECT_EQ(readBack(QStringLiteral("sA.qvx")).rows.size(), 2u);
    EXPECT_EQ(readBack(QStringLiteral("sC.qvx")).rows.size(), 1u);

    // A value that comes back would truncate its file: the run fails, and
    // like any failed run it leaves the files that were there as they were.
    writeFileBytes(dir.filePath(QStringLiteral("rX.qvx")), "earlier");
    w = write(sorted({"X", "X", "Y", "X"}), QStringLiteral("filename='r.qvx' split='1' splitVar='city'>"));
    EXPECT_FALSE(w.ok);
    EXPECT_EQ(w.errors, QStringList{QStringLiteral("ERROR writing to QVX file: the table is not sorted on the split "
                                                   "column 'city': the value 'X' comes back after other values")});
    EXPECT_EQ(readFileBytes(dir.filePath(QStringLiteral("rX.qvx"))), QByteArray("earlier"));
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("rY.qvx"))));

    w = write(cities(), QStringLiteral("filename='z.qvx' split='1' splitVar='nope'>"));
    EXPECT_EQ(w.errors, QStringList{QStringLiteral("\nERROR writing to QVX file: cannot find column 'nope' for split\n")});
}

// Types can come from a table on pin 1 instead of the child lists. The test covers two usable
// codes and three tables that must be refused.
TEST_F(QvxWrite, TheColumnTypeTableOnPinOne)
{
    auto src = [] {
        return new RowSource({QStringLiteral("d"), QStringLiteral("n")}, {83, 75},
                             {{Value::text(QStringLiteral("2024-01-31")), Value::integer(7)}});
    };
    // "D" makes d a date although no Date list is given. "dIs" asks for a dual, which the integer
    // column n cannot be, so a warning follows and n is written as the plain integer 7.
    WriteResult w = write(src(), QStringLiteral("filename='p.qvx' dateFormat='yyyy-MM-dd'>"),
                          typeTable({{QStringLiteral("d"), QStringLiteral("D")}, {QStringLiteral("n"), QStringLiteral("dIs")}}));
    ASSERT_TRUE(w.ok) << w.errors.join('\n').toStdString();
    EXPECT_EQ(w.warnings, QStringList{QStringLiteral("Warning:Column 'n' cannot be saved as Dual")});
    EXPECT_EQ(readBack(QStringLiteral("p.qvx")).rows, (std::vector<QStringList>{{QStringLiteral("45322"), QStringLiteral("7")}}));

    w = write(src(), QStringLiteral("filename='q.qvx'>"), typeTable({{QStringLiteral("d"), QStringLiteral("xx")}}));
    EXPECT_FALSE(w.ok);
    ASSERT_EQ(w.errors.size(), 1);
    // Only the start is compared, as the rest of the message goes on about what the column must
    // contain.
    EXPECT_TRUE(w.errors[0].startsWith(QStringLiteral("ERROR writing to QVX file: The second column on pin 1 must contain")));
    w = write(src(), QStringLiteral("filename='q.qvx'>"), typeTable({{QStringLiteral("zz"), QStringLiteral("d")}}));
    EXPECT_EQ(w.errors, QStringList{QStringLiteral("ERROR writing to QVX file: the column 'zz' given on pin 1 is not found in the metadata from pin 0.")});
    w = write(src(), QStringLiteral("filename='q.qvx'>"), new RowSource({QStringLiteral("only")}, {83}, {{Value::text(QStringLiteral("d"))}}));
    EXPECT_EQ(w.errors, QStringList{QStringLiteral("ERROR writing to QVX file: table on input pin 1 must have 2 columns")});
    // One check for the three refused tables, which all ask for the same file name.
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("q.qvx"))));
}

// Goes through the ways in which output can fail: a full buffer, which is recovered from, then a
// record that cannot fit, a full disk, a folder that cannot be made and a block size out of range.
TEST_F(QvxWrite, BufferOverflowRetryAndDiskFull)
{
    // A record that fits only after the buffer is flushed.
    const QString big(300000, QLatin1Char('x')); // 300 kB of UTF-8 a record
    std::vector<Value> values;
    // A record is 300004 bytes with its separator, flag and closing zero. Three take 900012 of the
    // 1048576 bytes of a 1 MiB buffer and the fourth does not fit, so it must be encoded again
    // after a flush.
    for (int i = 0; i < 7; ++i)
        values.push_back(Value::text(big + QString::number(i)));
    WriteResult w = write(oneColumn(QStringLiteral("t"), 83, values), QStringLiteral("filename='retry.qvx'>"));
    ASSERT_TRUE(w.ok) << w.errors.join('\n').toStdString();
    const ReadResult r = readBack(QStringLiteral("retry.qvx"));
    ASSERT_EQ(r.rows.size(), 7u);
    // The digit at the end of the text shows that the last record is complete and in its place.
    EXPECT_EQ(r.rows[6][0], big + QStringLiteral("6"));

    // A record larger than the buffer.
    w = write(oneColumn(QStringLiteral("t"), 83, {Value::text(QString(1100000, QLatin1Char('y')))}),
              QStringLiteral("filename='over.qvx'>"));
    // Flushing does not help here, since 1100000 bytes exceed even an empty buffer, so the run has
    // to fail.
    EXPECT_FALSE(w.ok);
    EXPECT_EQ(w.errors, QStringList{QStringLiteral("ERROR writing to QVX file '%1': output buffer too small")
                                        .arg(dir.filePath(QStringLiteral("over.qvx")))});

    // The disk fills: the user is asked, gives up, and the run fails.
    {
        // Built by hand because write() does not return the number of prompts. On Linux, writing
        // to /dev/full fails as on a full disk.
        RecordingUI ui;
        Graph g;
        g.addAction(oneColumn(QStringLiteral("v"), 70, {Value::real(1)}), 1);
        g.addAction(new ActionWriteQVX(XMLNode::parseString("<writeQVX filename='/dev/full'/>", "writeQVX"), nullptr), 2);
        g.link(1, 0, 2, 0, nullptr);
        EXPECT_FALSE(g.run());
        // At least one prompt, as how often the question is repeated does not matter here.
        EXPECT_GE(ui.diskPrompts, 1);
        EXPECT_EQ(ui.texts(1), QStringList{QStringLiteral("ERROR: cannot write to QVX file '/dev/full'")});
    }

    // A plain file stands where a folder is needed, so createDir cannot make the path and the file
    // cannot be opened.
    writeFileBytes(dir.filePath(QStringLiteral("afile")), "x");
    w = write(oneColumn(QStringLiteral("v"), 70, {Value::real(1)}), QStringLiteral("filename='afile/sub/x.qvx' createDir='1'>"));
    EXPECT_EQ(w.errors, QStringList{QStringLiteral("ERROR: cannot open QVX file '%1' for write").arg(dir.filePath(QStringLiteral("afile/sub/x.qvx")))});

    // 2048 MiB are 2^31 bytes, one more than a signed 32-bit integer can hold; 2047 MiB still fit.
    w = write(oneColumn(QStringLiteral("v"), 70, {Value::real(1)}), QStringLiteral("filename='huge.qvx' blockSize='2048'>"));
    EXPECT_FALSE(w.ok);
    EXPECT_EQ(w.errors, QStringList{QStringLiteral("ERROR writing to QVX file: the block size of 2048 MiB cannot be used; it must be from 1 to 2047 MiB")});
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("huge.qvx"))));
}

TEST_F(QvxWrite, AnEmptyInputWritesNoFile)
{
    const WriteResult w = write(oneColumn(QStringLiteral("v"), 70, {}), QStringLiteral("filename='none.qvx'>"));
    EXPECT_TRUE(w.ok);
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("none.qvx"))));
    // ... and says so, and which key writes one.
    EXPECT_EQ(w.warnings, QStringList{QStringLiteral("WARNING writing to QVX file '%1': its input has no rows, so no file "
                                                     "was written (emptyTable='1' writes one with the columns and no row)")
                                          .arg(dir.filePath(QStringLiteral("none.qvx")))});
}

// Calls the helpers directly, without a graph or a file.
TEST(QvxColumnWriters, NumberPrefixAndUtf8)
{
    // The prefix is the run of characters that may belong to a number, not a valid number: "+"
    // counts 1 and "7e" counts 2. Leading blanks are included, so three blanks give 3. The words
    // nan and null count when they are whole, in either case, but "nu" gives 0.
    struct Case {
        const char16_t *text;
        int prefix;
    } cases[] = {{u"", 0}, {u"   ", 3}, {u"12 January", 2}, {u"-1.5e+003x", 9}, {u"1e0005", 6}, {u"+", 1},
                 {u"abc", 0}, {u"nan!", 3}, {u"NULLx", 4}, {u"nu", 0}, {u".5 kg", 2}, {u"7e", 2}};
    for (const Case &c : cases) {
        const int len = int(std::char_traits<char16_t>::length(c.text));
        EXPECT_EQ(numberPrefixLength(c.text, len, u'.'), c.prefix) << QString::fromUtf16(c.text).toStdString();
    }
    // One unit of each kind: ASCII, zero, two units that need 2 and 3 bytes, a surrogate pair that
    // makes 4, and a high surrogate on its own that is written as 3 bytes. With the zero dropped
    // and "z" at the end, 14 bytes come out.
    const char16_t units[] = {u'a', 0, 0xE9, 0x20AC, 0xD83D, 0xDE00, 0xD800, u'z'};
    char out[32];
    const int n = toUtf8Bytes(units, 8, out);
    EXPECT_EQ(QByteArray(out, n), QByteArray("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xED\xA0\x80z"));
    // A zero follows the text but is not part of the returned length, so the output needs room for
    // one byte more than n.
    EXPECT_EQ(out[n], 0);
    // The length function counts 15 for the same units, because it does not leave out the zero.
    EXPECT_EQ(utf8Length(units, 8), n + 1); // the code unit 0 counts one
}

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the address sanitizer with this macro, while Clang answers through __has_feature.
// That test is nested, as a preprocessor without __has_feature could not parse it in the same
// condition.
#define QVX_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QVX_TEST_ASAN 1
#endif
#endif
#ifndef QVX_TEST_ASAN
// Defined as 0 instead of left undefined, so the last test can use it in a plain #if.
#define QVX_TEST_ASAN 0
#endif

namespace {

// Gives the values 0 to n - 1 as reals.
std::vector<Value> numbers(int n)
{
    std::vector<Value> values;
    for (int i = 0; i < n; ++i)
        values.push_back(Value::real(i));
    return values;
}

// The names in a folder, hidden ones too (a temporary file is hidden).
QStringList entries(const QString &path)
{
    // Sorted by name, so the result can be compared with a list written in that order.
    return QDir(path).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}

} // namespace

// Each case puts earlier files in place, breaks the run half-way and expects the folder to be
// exactly as before.
TEST_F(QvxWrite, AFailedOrInterruptedRunLeavesTheEarlierFileAsItWas)
{
    struct Case {
        const char *what;
        const char *attributes;
        // Rows before this index are delivered first, so the writer has already produced output
        // when the failure comes.
        int failAt;       // the source fails before this row; -1 never
        bool interrupt;   // the run is stopped as by Ctrl-C
        QStringList files; // that the run would make
    } cases[] = {
        {"the input fails", "filename='t.qvx'", 30000, false, {"t.qvx"}},
        {"the run is interrupted", "filename='t.qvx'", -1, true, {"t.qvx"}},
        {"the input fails, blocks", "filename='t.qvx' useBlock='1'", 30000, false, {"t.qvx"}},
        {"split files, the input fails", "filename='s.qvx' split='1' splitVar='k'", 30000, false, {"sa.qvx", "sb.qvx"}},
        {"sorted split files, interrupted", "filename='s.qvx' split='1' splitVar='k'", -1, true, {"sa.qvx", "sb.qvx"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A folder for each case, so a file left by one cannot be blamed on the next.
        QTemporaryDir out;
        ASSERT_TRUE(out.isValid());
        for (const QString &f : c.files)
            writeFileBytes(out.filePath(f), "the earlier file");
        // Rows "a" then "b", sorted on k for the sorted case.
        std::vector<std::vector<Value>> rows;
        // "a" ends at row 20000 and the break comes at about 30000, so with split files the one
        // for "a" has all its rows and the one for "b" is under way. Neither may replace its
        // earlier file.
        for (int i = 0; i < 60000; ++i)
            rows.push_back({Value::text(i < 20000 ? QStringLiteral("a") : QStringLiteral("b")), Value::real(i)});
        // Only the interrupted cases declare the order, so both ways of splitting are covered.
        auto *source = new RowSource({QStringLiteral("k"), QStringLiteral("v")}, {83, 70}, rows,
                                     c.interrupt ? QStringList{QStringLiteral("k")} : QStringList{});
        source->failAt = c.failAt;
        // The short names in the table are replaced by full paths in the folder of the case,
        // escaped for use in XML.
        const QString inner = QStringLiteral("%1>").arg(QLatin1String(c.attributes)).replace(QLatin1String("'t.qvx'"),
                                                                                      "'" + escapedName(out.filePath(QStringLiteral("t.qvx"))) + "'")
                                  .replace(QLatin1String("'s.qvx'"), "'" + escapedName(out.filePath(QStringLiteral("s.qvx"))) + "'");
        const WriteResult w = write(source, inner, nullptr, [&](Graph &g) {
            // The callback refers to g, which is alive for as long as the run that calls it. It
            // asks for a stop once 30000 rows are reached.
            if (c.interrupt)
                g.progress = [&g](qint64 n, double) {
                    if (n >= 30000)
                        g.requestStop();
                };
        });
        EXPECT_FALSE(w.ok);
        for (const QString &f : c.files)
            EXPECT_EQ(readFileBytes(out.filePath(f)), QByteArray("the earlier file")) << f.toStdString();
        // Hidden files are listed too, so a forgotten temporary file would make the lists differ.
        EXPECT_EQ(entries(out.path()), c.files); // no temporary file is left
    }
}

// Writing through a link must change the file it points to and leave both the link and the
// permissions as they are.
TEST_F(QvxWrite, ASuccessfulRunReplacesTheFileKeepingItsModeAndLinks)
{
    const QString target = dir.filePath(QStringLiteral("kept.qvx"));
    writeFileBytes(target, "the earlier file");
    // 0640 differs from what a usual umask gives a new file, so a file made anew without its mode
    // copied would be noticed.
    ASSERT_EQ(::chmod(QFile::encodeName(target).constData(), 0640), 0);
    ASSERT_TRUE(QFile::link(target, dir.filePath(QStringLiteral("link.qvx"))));
    WriteResult w = write(oneColumn(QStringLiteral("v"), 70, numbers(3)), QStringLiteral("filename='link.qvx'>"));
    ASSERT_TRUE(w.ok) << w.errors.join('\n').toStdString();
    EXPECT_TRUE(QFileInfo(dir.filePath(QStringLiteral("link.qvx"))).isSymLink());
    // The rows are read through the real name, which proves that the target was written and not
    // just something in place of the link.
    EXPECT_EQ(readBack(QStringLiteral("kept.qvx")).rows.size(), 3u);
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(target).constData(), &st), 0);
    // st_mode also holds the file type; 0777 keeps the permission bits.
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // A new file gets 0666 less the umask, as any new file.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    w = write(oneColumn(QStringLiteral("v"), 70, numbers(3)), QStringLiteral("filename='new.qvx'>"));
    ASSERT_TRUE(w.ok);
    ASSERT_EQ(::stat(QFile::encodeName(dir.filePath(QStringLiteral("new.qvx"))).constData(), &st), 0);
    // With a umask of 022 this is 0644. A temporary file is often made as 0600, and that mode must
    // not stay on the result.
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
    EXPECT_EQ(entries(dir.path()), (QStringList{QStringLiteral("kept.qvx"), QStringLiteral("link.qvx"), QStringLiteral("new.qvx")}));
}

// Two different split values that lead to one file name would mix or overwrite their rows, so the
// run must fail and name both values and the file.
TEST_F(QvxWrite, SplitValuesThatShareAFileFailTheRun)
{
    // Takes UTF-16 so that the cases can hold characters outside ASCII. sorted sets the declared
    // order without touching the rows.
    auto cities = [](std::vector<const char16_t *> names, bool sorted = false) {
        std::vector<std::vector<Value>> rows;
        int i = 0;
        for (const char16_t *n : names)
            rows.push_back({Value::text(QString::fromUtf16(n)), Value::integer(quint32(i++))});
        return new RowSource({QStringLiteral("city"), QStringLiteral("n")}, {83, 75}, rows,
                             sorted ? QStringList{QStringLiteral("city")} : QStringList{});
    };
    // first and second are the split values in the order in which they appear, as the message
    // gives them.
    struct Case {
        const char *what;
        const char *attributes;
        std::vector<const char16_t *> values;
        bool sorted;
        const char *first;
        const char *second;
        const char *file;
    } cases[] = {
        {"a name without the split value", "filename='&gt;&quot;same.qvx&quot;' advancedNaming='1'", {u"Oslo", u"Oslo", u"Paris"}, false, "Oslo", "Paris", "same.qvx"},
        {"the same, sorted", "filename='&gt;&quot;same.qvx&quot;' advancedNaming='1'", {u"Oslo", u"Oslo", u"Paris"}, true, "Oslo", "Paris", "same.qvx"},
        {"values made alike for a file name", "filename='c.qvx'", {u"a/b", u"a_b"}, false, "a/b", "a_b", "ca_b.qvx"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Oslo twice is no collision, as both rows belong to one file; the error comes with Paris.
        // In the last case "a/b" becomes "a_b", the same as the other value.
        const WriteResult w = write(cities(c.values, c.sorted), QStringLiteral("%1 split='1' splitVar='city'>").arg(QLatin1String(c.attributes)));
        EXPECT_FALSE(w.ok);
        EXPECT_EQ(w.errors, QStringList{QStringLiteral("ERROR writing to QVX file: the split values '%1' and '%2' both give the file '%3'")
                                            .arg(QLatin1String(c.first), QLatin1String(c.second), dir.filePath(QLatin1String(c.file)))});
        EXPECT_FALSE(QFile::exists(dir.filePath(QLatin1String(c.file))));
    }

    // Format characters become "_" like control characters; an empty value
    // has a file of its own.
    const WriteResult w = write(cities({u"ab\u202Ecd", u"x\u200By", u"t\U000E0041", u"", u""}),
                                QStringLiteral("filename='f.qvx' split='1' splitVar='city'>"));
    ASSERT_TRUE(w.ok) << w.errors.join('\n').toStdString();
    // U+E0041 takes two UTF-16 units but becomes a single "_", so the name is ft_.qvx.
    EXPECT_EQ(entries(dir.path()), (QStringList{QStringLiteral("f.qvx"), QStringLiteral("fab_cd.qvx"), QStringLiteral("ft_.qvx"),
                                                QStringLiteral("fx_y.qvx")}));
    // The two empty values share f.qvx, the name without any addition. An empty value is written,
    // while a missing one is left out.
    EXPECT_EQ(readBack(QStringLiteral("f.qvx")).rows.size(), 2u);
}

TEST_F(QvxWrite, DatesThatDoNotReadWarnOncePerColumnWithACount)
{
    const QString big(300000, QLatin1Char('x')); // a record flushed and encoded again now and then
    std::vector<std::vector<Value>> rows = {
        {Value::text(QStringLiteral("2024-01-31")), Value::integer(20240131), Value::text(QStringLiteral("1")), Value::text(big)},
        {Value::text(QStringLiteral("31/01/2024")), Value::integer(20240131), Value::text(QStringLiteral("abc")), Value::text(big)},
        {Value::text(QString()), Value::missing(Value::MissingInt), Value::missing(Value::MissingText), Value::text(big)},
        {Value::missing(Value::MissingText), Value::integer(7), Value::text(QStringLiteral("2")), Value::text(big)},
    };
    for (int i = 0; i < 6; ++i)
        rows.push_back({Value::text(QStringLiteral("2024-02-30")), Value::integer(20240131), Value::text(QStringLiteral("x")), Value::text(big)});
    auto *src = new RowSource({QStringLiteral("d"), QStringLiteral("i"), QStringLiteral("e"), QStringLiteral("t")}, {83, 75, 83, 83}, rows);
    const WriteResult w = write(src, QStringLiteral("filename='d.qvx' dateFormat='yyyy-MM-dd' dateTimeFormat='yyyyMMdd'>"
                                                    "<Date><s>d</s></Date><DateTime><s>i</s></DateTime><DateET><s>e</s></DateET>"));
    ASSERT_TRUE(w.ok) << w.errors.join('\n').toStdString();
    const QString file = dir.filePath(QStringLiteral("d.qvx"));
    EXPECT_EQ(w.warnings,
              (QStringList{QStringLiteral("WARNING writing to QVX file '%1': the value '31/01/2024' of column 'd' on row 2 cannot be read as a date with the format 'yyyy-MM-dd' (set by dateFormat); it is written as missing").arg(file),
                           QStringLiteral("WARNING writing to QVX file '%1': the value 'abc' of column 'e' on row 2 cannot be read as a number of elapsed units; it is written as missing").arg(file),
                           QStringLiteral("WARNING writing to QVX file '%1': the value '7' of column 'i' on row 4 cannot be read as a date and time with the format 'yyyyMMdd' (set by dateTimeFormat); it is written as missing").arg(file),
                           QStringLiteral("WARNING writing to QVX file: 7 values of column 'd' could not be read as dates or times and were written as missing"),
                           QStringLiteral("WARNING writing to QVX file: 1 values of column 'i' could not be read as dates or times and were written as missing"),
                           QStringLiteral("WARNING writing to QVX file: 7 values of column 'e' could not be read as dates or times and were written as missing")}));
    const ReadResult r = readBack(QStringLiteral("d.qvx"));
    ASSERT_EQ(r.rows.size(), 10u);
    EXPECT_EQ(r.rows[0][0], QStringLiteral("45322"));
    EXPECT_EQ(r.rows[1][0], QStringLiteral("<null>"));
}

// A format that matches no value of a column: the first value names the
// format in use and its key, and the count says that none was read.
TEST_F(QvxWrite, AFormatThatReadsNoValueIsNamedWithItsKey)
{
    struct Case {
        const char *inner;
        const char *first; // the reading in the first message
    } cases[] = {
        {"filename='n.qvx'><Date><s>d</s></Date>", " as a date with the format '' (set by dateFormat)"},
        {"filename='n.qvx' dateFormat='dd/MM/yyyy'><Date><s>d</s></Date>", " as a date with the format 'dd/MM/yyyy' (set by dateFormat)"},
        {"filename='n.qvx' dtft='7'><DateTime><s>d</s></DateTime>", " as a date and time with the format '' (set by dtft)"},
        {"filename='n.qvx' timeFormat='hh:mm'><Time><s>d</s></Time>", " as a time with the format 'hh:mm' (set by timeFormat)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.inner);
        auto *src = oneColumn(QStringLiteral("d"), 83, {Value::text(QStringLiteral("2024-01-31")), Value::text(QStringLiteral("2024-02-01"))});
        const WriteResult w = write(src, QLatin1String(c.inner));
        ASSERT_TRUE(w.ok) << w.errors.join('\n').toStdString();
        EXPECT_EQ(w.warnings,
                  (QStringList{QStringLiteral("WARNING writing to QVX file '%1': the value '2024-01-31' of column 'd' on row 1 cannot be read%2; it is written as missing")
                                   .arg(dir.filePath(QStringLiteral("n.qvx")), QLatin1String(c.first)),
                               QStringLiteral("WARNING writing to QVX file: none of the 2 values of column 'd' could be read%1: all were written as missing")
                                   .arg(QLatin1String(c.first))}));
    }
}

// The writer's buffer can be set far above the reader's, so the reader must cope with the larger
// records without being told.
TEST_F(QvxWrite, EveryFileWrittenReadsBackWithTheReadersDefaults)
{
    // Records as large as the writer's buffer allows, above the reader's
    // default of 1 MiB.
    const QString big(20 << 20, QLatin1Char('q'));
    // Once as a plain stream and once with blocks of 64 MiB, where the reader also has to skip the
    // padding.
    for (const char *blocks : {"useBlock='0'", "useBlock='1'"}) {
        SCOPED_TRACE(blocks);
        const WriteResult w = write(oneColumn(QStringLiteral("t"), 83, {Value::text(QStringLiteral("a")), Value::text(big), Value::text(QStringLiteral("z"))}),
                                    QStringLiteral("filename='b64.qvx' blockSize='64' %1>").arg(QLatin1String(blocks)));
        ASSERT_TRUE(w.ok) << w.errors.join('\n').toStdString();
        const ReadResult r = readBack(QStringLiteral("b64.qvx"));
        ASSERT_TRUE(r.ok) << r.errors.join('\n').toStdString();
        ASSERT_EQ(r.rows.size(), 3u);
        EXPECT_EQ(r.rows[1][0].size(), big.size());
        // The short record after the 20 MiB one shows that the position is still right.
        EXPECT_EQ(r.rows[2][0], QStringLiteral("z"));
    }
}

// Runs the installed program as a process of its own, because a memory limit would otherwise hit
// the test program too. The program must give an error and end normally.
TEST_F(QvxWrite, AnOutputBufferThatCannotBeHadFailsTheRun)
{
    writeFileBytes(dir.filePath(QStringLiteral("in.csv")), "a,b\n1,2\n");
    ProgramOptions options;
    options.workingDirectory = dir.path();
    options.timeoutMs = 60000;
    const QString run = distDir() + QStringLiteral("/bin/tessaril-run");
    // 2047 is the largest size that the writer accepts, so the run gets past the range check and
    // fails at the allocation of 2047 * 1048576 = 2146435072 bytes. Without the sanitizer, the
    // shell limits the address space to 1500000 KiB, about 1.5 billion bytes, and then replaces
    // itself with the program, so exit code and signal are the program's own.
    const QStringList args{QStringLiteral("convert"), QStringLiteral("--writer"), QStringLiteral("blockSize=2047"),
                           QStringLiteral("in.csv"), QStringLiteral("out.qvx")};
#if QVX_TEST_ASAN
    // The sanitizer's allocator refuses what is over its limit.
    options.environment << QStringLiteral("ASAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=1024:detect_leaks=0");
    // allocator_may_return_null makes a request above the 1024 MB limit return null instead of
    // ending the process, so the program's own error handling is reached.
    const ProgramResult p = runProgram(run, args, options);
#else
    // Less address space than the 2 GiB buffer needs.
    const ProgramResult p = runProgram(
        QStringLiteral("/bin/sh"), QStringList{QStringLiteral("-c"), QStringLiteral("ulimit -v 1500000 && exec \"$0\" \"$@\""), run} + args,
        options);
#endif
    ASSERT_TRUE(p.finished) << p.error.toStdString();
    const QString err = QString::fromLocal8Bit(p.err);
    // A signal would mean that the program crashed or was killed instead of reporting the failure.
    EXPECT_EQ(p.signal, 0) << err.toStdString();
    EXPECT_EQ(p.exitCode, 1) << err.toStdString();
    EXPECT_TRUE(err.contains(QStringLiteral("ERROR writing to QVX file '%1': not enough memory for an output buffer of 2146435072 bytes")
                                 .arg(dir.filePath(QStringLiteral("out.qvx")))))
        << err.toStdString();
    // Neither out.qvx nor a temporary file may remain beside the input.
    EXPECT_EQ(entries(dir.path()), QStringList{QStringLiteral("in.csv")});
}
