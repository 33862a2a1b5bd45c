// writeQVX's records encoded on several threads give the file, the
// warnings and the counts of the one-thread encoder, byte for byte and
// word for word, over every column kind and option, at batch edges on odd
// rows; and the plain text writer's ASCII runs give the UTF-8 of the
// general encoder.

#include "support/test_support.h"

#include "tessaril/graph.h"

#include "qvx/action_write_qvx.h"
#include "qvx/qvx_column_writer.h"

#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <map>

#include <sched.h>
#include <sys/resource.h>

namespace {

struct WriterRun {
    bool ok = false;
    std::vector<std::pair<int, QString>> lines; // every log line, in order
    std::map<QString, QByteArray> files;        // by name, the creation time blanked
    int diskPrompts = 0;
    qint64 threaded = 0;
};

using Rows = std::vector<std::vector<Value>>;

struct Table {
    QStringList names;
    std::vector<int> metas;
    Rows rows;
    QStringList sortKeys;
};

// fileLimit: the largest file the process may write (RLIMIT_FSIZE), to
// have the disk fill in the middle of a file; 0 none.
WriterRun runWriter(const QTemporaryDir &dir, const Table &t, const QString &inner, rlim_t fileLimit = 0)
{
    for (const QString &name : QDir(dir.path()).entryList(QDir::Files | QDir::Hidden))
        QFile::remove(dir.filePath(name));
    WriterRun r;
    {
        RecordingUI ui;
        Graph g;
        g.globals().setGraphDir(dir.path());
        const QByteArray xml = QStringLiteral("<writeQVX %1</writeQVX>").arg(inner).toUtf8();
        XMLResults res;
        const XMLNode node = XMLNode::parseString(xml, "writeQVX", &res);
        EXPECT_FALSE(node.isEmpty()) << xml.constData();
        g.addAction(new RowSource(t.names, t.metas, t.rows, t.sortKeys), 1);
        auto *writer = new ActionWriteQVX(node, nullptr);
        g.addAction(writer, 2);
        g.link(1, 0, 2, 0, nullptr);
        rlimit before{};
        if (fileLimit) {
            // A write past the limit then fails with EFBIG, as on a full disk.
            std::signal(SIGXFSZ, SIG_IGN);
            getrlimit(RLIMIT_FSIZE, &before);
            rlimit limit = before;
            limit.rlim_cur = fileLimit;
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        r.ok = g.run();
        if (fileLimit)
            setrlimit(RLIMIT_FSIZE, &before);
        r.threaded = writer->threadedRecords();
        for (const RecordingUI::Line &l : ui.lines)
            r.lines.emplace_back(l.level, l.text);
        r.diskPrompts = ui.diskPrompts;
    }
    static const QRegularExpression created(QStringLiteral("<CreateUtcTime>[^<]*</CreateUtcTime>"));
    for (const QString &name : QDir(dir.path()).entryList(QDir::Files | QDir::Hidden)) {
        QByteArray bytes = readFileBytes(dir.filePath(name));
        const qsizetype header = bytes.indexOf('\0');
        QString head = QString::fromUtf8(bytes.left(header));
        head.replace(created, QStringLiteral("<CreateUtcTime/>"));
        r.files[name] = head.toUtf8() + bytes.mid(header);
    }
    return r;
}

// A value of every kind that the writers treat apart, in turn: missing
// cells, dates that do not read, texts with U+0000, non-ASCII and ASCII runs
// of every length, duals with and without a number.
Table mixedTable(int n)
{
    Table t;
    t.names =
        QStringList{"id", "amount", "name", "day", "at", "t", "dint", "ela", "dfl", "dis", "dds", "k", "num", "secs"};
    t.metas = {75, 70, 83, 83, 83, 83, 75, 83, 70, 83, 83, 83, 75, 75};
    for (int i = 0; i < n; ++i) {
        std::vector<Value> row;
        row.push_back(i % 11 == 4 ? Value::missing(Value::MissingInt) : Value::integer(quint32(i * 7919)));
        row.push_back(i % 13 == 5 ? Value::missing(Value::MissingFloat) : Value::real(i * 0.25 - 3));
        QString name = QString(i % 23, QLatin1Char('a' + i % 26));
        if (i % 17 == 3)
            name.insert(i % 9 <= name.size() ? i % 9 : 0, QStringLiteral("\u00E9\u20AC\U0001F600"));
        if (i % 29 == 7)
            name.insert(name.size() / 2, QChar(0));
        row.push_back(i % 31 == 6   ? Value::missing(Value::MissingText)
                      : i % 37 == 8 ? Value::text(QString())
                                    : Value::text(name));
        const QString day = QStringLiteral("2024-%1-%2")
                                .arg(i % 12 + 1, 2, 10, QLatin1Char('0'))
                                .arg(i % 28 + 1, 2, 10, QLatin1Char('0'));
        row.push_back(i % 19 == 2  ? Value::missing(Value::MissingText)
                      : i % 5 == 3 ? Value::text(QStringLiteral("31/01/%1").arg(i))
                                   : Value::text(day));
        row.push_back(Value::text(i % 7 == 1 ? QStringLiteral("soon")
                                             : day + QStringLiteral(" 03:%1:05").arg(i % 60, 2, 10, QLatin1Char('0'))));
        row.push_back(Value::text(i % 9 == 4 ? QStringLiteral("25:61:00")
                                             : QStringLiteral("12:%1:15").arg(i % 60, 2, 10, QLatin1Char('0'))));
        row.push_back(Value::integer(i % 8 == 6 ? 20241399u : quint32(20240101 + i % 28)));
        row.push_back(Value::text(i % 6 == 2 ? QStringLiteral("later") : QString::number(i * 1.5)));
        row.push_back(i % 10 == 9 ? Value::missing(Value::MissingFloat) : Value::real(i * 0.5));
        static const char *const dis[] = {"12 January", "abc", "12", "", "-7.5e2 m", "3x"};
        row.push_back(i % 14 == 0 ? Value::missing(Value::MissingText) : Value::text(QLatin1String(dis[i % 6])));
        static const char *const dds[] = {"2.5 kg", "0.5", "x", "1e400 big", "nan", " 4 "};
        row.push_back(Value::text(QLatin1String(dds[i % 6])));
        row.push_back(Value::text(QLatin1String(i % 3 == 1 ? "no" : "yes")));
        row.push_back(Value::integer(quint32(i)));
        row.push_back(Value::integer(quint32(i * 613)));
        t.rows.push_back(std::move(row));
    }
    return t;
}

const char *const everyKind =
    "dateFormat='yyyy-MM-dd' dateTimeFormat='yyyy-MM-dd hh:mm:ss' timeFormat='hh:mm:ss' "
    "refDate='20240101 00:00:00' elapsedDateTimeUnit='3'>"
    "<Date><s>day</s><s>dint</s></Date><DateTime><s>at</s></DateTime><Time><s>t</s></Time>"
    "<DateTimeET><s>ela</s></DateTimeET><DateET><s>dfl</s></DateET><TimeET><s>secs</s></TimeET>"
    "<DualIntString><s>dis</s><s>num</s></DualIntString><DualDoubleString><s>dds</s></DualDoubleString>";

// Texts of hundreds of kB: records that fill the buffer within a batch,
// and that an encoder starts again with more room (three bytes of UTF-8 for
// two of a cell), after a date that does not read.
Table longTexts(int n)
{
    Table t;
    t.names = QStringList{"id", "day", "text"};
    t.metas = {75, 83, 83};
    for (int i = 0; i < n; ++i)
        t.rows.push_back(
            {Value::integer(quint32(i)),
             Value::text(i % 4 == 1 ? QStringLiteral("bad") : QStringLiteral("2024-02-0%1").arg(i % 9 + 1)),
             Value::text(QString(150000 + 37000 * (i % 5), i % 3 ? QChar(u'a' + i % 26) : QChar(u'\u20AC')))});
    return t;
}

// Records that fill a block of 1 MiB to its last 5 bytes, then a 5-byte
// record whose text holds U+0000: the room asked, one byte more than it
// takes, does not fit, and the record goes to the next block.
Table zeroAtTheBlockEnd()
{
    Table t;
    t.names = QStringList{QStringLiteral("c")};
    t.metas = {83};
    const int record = 3; // the separator, the flag and the 0 after the text
    for (int i = 0; i < 9; ++i)
        t.rows.push_back({Value::text(QString(100000, QLatin1Char('x')))});
    t.rows.push_back({Value::text(QString(1048576 - 5 - 9 * (100000 + record) - record, QLatin1Char('y')))});
    t.rows.push_back({Value::text(QStringLiteral("a") + QChar(0) + QStringLiteral("b"))});
    for (int i = 0; i < 20; ++i)
        t.rows.push_back({Value::text(QStringLiteral("w%1").arg(i))});
    return t;
}

struct ThreadCase {
    const char *what;
    Table table;
    QString settings;
    bool threaded; // the threads take part
    bool fails = false;
    rlim_t fileLimit = 0;
};

void PrintTo(const ThreadCase &c, std::ostream *os)
{
    *os << c.what;
}

std::vector<ThreadCase> threadCases()
{
    std::vector<ThreadCase> cases;
    const QString kinds = QLatin1String(everyKind);
    cases.push_back({"every column kind", mixedTable(211), QStringLiteral("filename='o.qvx' ") + kinds, true});
    cases.push_back({"every column kind in blocks", mixedTable(211),
                     QStringLiteral("filename='o.qvx' useBlock='1' ") + kinds, true});
    cases.push_back({"long records across the buffer", longTexts(23),
                     QStringLiteral("filename='o.qvx' dateFormat='yyyy-MM-dd'><Date><s>day</s></Date>"), true});
    cases.push_back({"long records across blocks", longTexts(23),
                     QStringLiteral("filename='o.qvx' useBlock='1' dateFormat='yyyy-MM-dd'><Date><s>day</s></Date>"),
                     true});
    cases.push_back(
        {"rows and columns chosen", mixedTable(97),
         QStringLiteral(
             "filename='o.qvx' checkNameCollision='0' writeAllRows='0' testCol='k' testValue='yes' writeAllColumns='0' "
             "dateFormat='yyyy-MM-dd'><ToWrite><s>day</s><s>id</s><s>name</s><s>day</s>"
             "</ToWrite><Date><s>day</s></Date>"),
         true});
    cases.push_back({"U+0000 at a block's end, plain text", zeroAtTheBlockEnd(),
                     QStringLiteral("filename='o.qvx' useBlock='1'>"), true});
    cases.push_back({"U+0000 at a block's end, a dual", zeroAtTheBlockEnd(),
                     QStringLiteral("filename='o.qvx' useBlock='1'><DualIntString><s>c</s></DualIntString>"), true});
    Table over = mixedTable(60);
    over.rows[41][2] = Value::text(QString(1100000, QLatin1Char('y')));
    cases.push_back({"a record longer than the buffer", over, QStringLiteral("filename='o.qvx' ") + kinds, true, true});
    cases.push_back(
        {"the disk fills", mixedTable(30000), QStringLiteral("filename='o.qvx' ") + kinds, true, true, 1500000});
    cases.push_back({"the disk fills, in blocks", mixedTable(30000),
                     QStringLiteral("filename='o.qvx' useBlock='1' ") + kinds, true, true, 1500000});
    cases.push_back({"an empty file", mixedTable(50), QStringLiteral("filename='o.qvx' emptyFile='1'>"), false});
    Table none = mixedTable(0);
    cases.push_back({"an empty table", none, QStringLiteral("filename='o.qvx' emptyTable='1' ") + kinds, false});
    Table sorted = mixedTable(80);
    std::stable_sort(sorted.rows.begin(), sorted.rows.end(),
                     [](const std::vector<Value> &a, const std::vector<Value> &b) { return a[11].s < b[11].s; });
    sorted.sortKeys = QStringList{QStringLiteral("k")};
    cases.push_back(
        {"split files, sorted", sorted, QStringLiteral("filename='o.qvx' split='1' splitVar='k' ") + kinds, false});
    cases.push_back({"split files, not sorted", mixedTable(80),
                     QStringLiteral("filename='o.qvx' split='1' splitVar='k' ") + kinds, false});
    return cases;
}

class QvxWriteThreads : public ::testing::TestWithParam<ThreadCase> {
protected:
    QTemporaryDir dir;
};

TEST_P(QvxWriteThreads, GiveTheOneThreadFileWarningsAndCounts)
{
    const ThreadCase &c = GetParam();
    WriterRun one;
    {
        ScopedEnv threads("TESSARIL_QVX_THREADS", "1");
        ScopedEnv batch("TESSARIL_QVX_BATCH_ROWS", "3");
        one = runWriter(dir, c.table, c.settings, c.fileLimit);
    }
    EXPECT_EQ(one.threaded, 0);
    EXPECT_EQ(one.ok, !c.fails);
    ASSERT_FALSE(one.lines.empty() && one.files.empty());
    for (const int rows : {1, 2, 3, 7, 64}) {
        SCOPED_TRACE("batches of " + std::to_string(rows) + " rows");
        ScopedEnv threads("TESSARIL_QVX_THREADS", "4");
        ScopedEnv batch("TESSARIL_QVX_BATCH_ROWS", QByteArray::number(rows));
        const WriterRun many = runWriter(dir, c.table, c.settings, c.fileLimit);
        EXPECT_EQ(many.ok, one.ok);
        EXPECT_EQ(many.lines, one.lines);
        EXPECT_EQ(many.diskPrompts, one.diskPrompts);
        ASSERT_EQ(many.files.size(), one.files.size());
        for (const auto &[name, bytes] : one.files) {
            SCOPED_TRACE(name.toStdString());
            ASSERT_TRUE(many.files.count(name));
            EXPECT_TRUE(many.files.at(name) == bytes) << "the files differ";
        }
        // The first batch is written on the action's thread, and a last
        // part batch alone does not start the threads.
        if (!c.threaded)
            EXPECT_EQ(many.threaded, 0);
        else if (c.table.rows.size() >= 4 * size_t(rows))
            EXPECT_GT(many.threaded, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, QvxWriteThreads, ::testing::ValuesIn(threadCases()));

TEST(QvxWriteThreadsSmall, ATableOfOneBatchStaysOnOneThread)
{
    QTemporaryDir dir;
    Table t;
    t.names = QStringList{QStringLiteral("n"), QStringLiteral("s")};
    t.metas = {75, 83};
    for (int i = 0; i < 300; ++i)
        t.rows.push_back({Value::integer(quint32(i)), Value::text(QString::number(i * 31))});
    ScopedEnv threads("TESSARIL_QVX_THREADS", "4");
    const WriterRun small = runWriter(dir, t, QStringLiteral("filename='o.qvx'>"));
    EXPECT_TRUE(small.ok);
    EXPECT_EQ(small.threaded, 0);
    ScopedEnv batch("TESSARIL_QVX_BATCH_ROWS", "100");
    const WriterRun large = runWriter(dir, t, QStringLiteral("filename='o.qvx'>"));
    EXPECT_TRUE(large.ok);
    EXPECT_EQ(large.threaded, 200); // the first batch is written by the action's thread
    EXPECT_TRUE(large.files == small.files);
}

// By default, only a table with a column read as text (here a date) is
// worth the threads: numbers and plain texts stay on the action's thread.
TEST(QvxWriteThreadsSmall, OnlyColumnsReadAsTextTakeTheThreadsByDefault)
{
    QTemporaryDir dir;
    Table t;
    t.names = QStringList{QStringLiteral("n"), QStringLiteral("s")};
    t.metas = {75, 83};
    for (int i = 0; i < 300; ++i)
        t.rows.push_back({Value::integer(quint32(i)), Value::text(QStringLiteral("2024-03-%1").arg(i % 28 + 1))});
    ScopedEnv batch("TESSARIL_QVX_BATCH_ROWS", "50");
    const WriterRun plain = runWriter(dir, t, QStringLiteral("filename='o.qvx'>"));
    EXPECT_TRUE(plain.ok);
    EXPECT_EQ(plain.threaded, 0);
    const WriterRun dates =
        runWriter(dir, t, QStringLiteral("filename='o.qvx' dateFormat='yyyy-M-d'><Date><s>s</s></Date>"));
    EXPECT_TRUE(dates.ok);
    cpu_set_t cores;
    ASSERT_EQ(sched_getaffinity(0, sizeof cores, &cores), 0);
    if (CPU_COUNT(&cores) > 1)
        EXPECT_EQ(dates.threaded, 250);
    else
        EXPECT_EQ(dates.threaded, 0); // one core: one thread
}

// The plain text writer copies ASCII eight units at a time: texts that put
// every other kind of unit before, inside and after such a run, at every
// offset, read back as the general encoder writes them.
TEST(QvxPlainText, AsciiRunsAndEveryOtherUnitGiveTheGeneralUtf8)
{
    const std::vector<char16_t> others = {0, 0x7F, 0x80, 0xE9, 0x7FF, 0x800, 0x20AC, 0xFFFF, 0xD83D, 0xDE00, 0xD800};
    std::vector<std::u16string> texts;
    for (int length = 0; length <= 33; ++length) {
        std::u16string ascii;
        for (int i = 0; i < length; ++i)
            ascii += char16_t(u'!' + (i * 7) % 94);
        texts.push_back(ascii);
        for (char16_t u : others)
            for (int at : {0, 1, 7, 8, 9, 15, 16, length})
                if (at <= length) {
                    std::u16string t = ascii;
                    t.insert(size_t(at), 1, u);
                    texts.push_back(t);
                }
    }
    texts.push_back(std::u16string(1000, u'q') + u"\U0001F600" + std::u16string(9, u'r'));
    texts.push_back(u"\xD83D\xDE00" + std::u16string(8, u'z')); // a pair, then a run

    Table t;
    t.names = QStringList{QStringLiteral("c")};
    t.metas = {83};
    QByteArray expected;
    for (const std::u16string &text : texts) {
        t.rows.push_back({Value::text(QString::fromUtf16(text.data(), qsizetype(text.size())))});
        std::vector<char> out(text.size() * 3 + 1);
        const int n = toUtf8Bytes(text.data(), int(text.size()), out.data());
        expected += '\x1E';
        expected += '\0';
        expected += QByteArray(out.data(), n);
        expected += '\0';
    }
    expected += '\x1C';
    QTemporaryDir dir;
    ScopedEnv threads("TESSARIL_QVX_THREADS", "1");
    const WriterRun r = runWriter(dir, t, QStringLiteral("filename='p.qvx'>"));
    ASSERT_TRUE(r.ok);
    const QByteArray bytes = r.files.at(QStringLiteral("p.qvx"));
    const QByteArray records = bytes.mid(bytes.indexOf('\0') + 1);
    ASSERT_EQ(records.size(), expected.size());
    EXPECT_TRUE(records == expected);
}

} // namespace
