// writeQVX's records encoded on several threads give the file, the
// warnings and the counts of the one-thread encoder, byte for byte and
// word for word, over every column kind and option, at batch edges on odd
// rows, whether the rows' cells are copied for the threads or handed on
// by their pointers with the owner that keeps them; and the plain text
// writer's ASCII runs give the UTF-8 of the general encoder.

#include "support/test_support.h"

#include "tessaril/graph.h"

#include "host/src/read_csv.h"
#include "qvx/action_write_qvx.h"
#include "qvx/qvx_column_writer.h"
#include "qvx/qvx_record_pipeline.h"
#include "tessaril/action_registry.h"
#include "tessaril/text_cell.h"

#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>

#include <sched.h>
#include <sys/resource.h>

namespace {

struct WriterRun {
    bool ok = false;
    std::vector<std::pair<int, QString>> lines; // every log line, in order
    std::map<QString, QByteArray> files;        // by name, the creation time blanked
    int diskPrompts = 0;
    qint64 threaded = 0;
    int liveOwners = 0; // owners of the source's cells still alive after the run
    int ownersMade = 0;
};

using Rows = std::vector<std::vector<Value>>;

struct Table {
    QStringList names;
    std::vector<int> metas;
    Rows rows;
    QStringList sortKeys;
};

// How many owners of cells are alive, and how many there were.
struct OwnerCount {
    std::atomic<int> live{0};
    std::atomic<int> made{0};
};

// Hands the table's rows on with an owner of their cells, as a reader
// whose cells stay where they are: the cells of each group of rows are in
// a block of the group's. A block's release writes over it before freeing
// it, so that a cell read after its owner was let go shows in the file.
class OwnedSource : public ActionItem {
public:
    OwnedSource(const Table &t, size_t perOwner, std::shared_ptr<OwnerCount> count)
        : ActionItem(XMLNode(), nullptr), m_table(t), m_perOwner(perOwner), m_count(std::move(count))
    {
    }
    const char *getClassName() const override { return "ownedSource"; }
    QString getDescription() const override { return {}; }
    void saveParameters(QTextStream &) override {}
    void setRunRoutine() override { installRunRoutine(&OwnedSource::emitRow); }
    bool init() override
    {
        m_next = 0;
        return false;
    }
    bool close() override
    {
        getOutputRowForOutputPin(0)->setCellOwner(nullptr);
        m_block.reset();
        return false;
    }
    ActionItem *createFromXML(const XMLNode &, GlobalParameters *) override { return nullptr; }

private:
    bool emitRow()
    {
        if (m_next >= m_table.rows.size())
            return true;
        OneRow *row = getOutputRowForOutputPin(0);
        if (m_next == 0) {
            row->setNumberOfColumns(int(m_table.names.size()));
            row->setColName(m_table.names);
            for (size_t i = 0; i < m_table.metas.size(); ++i)
                row->setMetaType(int(i), MetaInfo(m_table.metas[i], -1));
            row->setSortInfos(m_table.sortKeys);
        }
        if (m_next % m_perOwner == 0)
            startBlock(m_next);
        char **cells = row->getAllColForWrite();
        const std::vector<Value> &values = m_table.rows[m_next];
        const size_t *at = &m_starts[(m_next % m_perOwner) * values.size()];
        for (size_t c = 0; c < values.size(); ++c)
            cells[c] = values[c].kind == Value::MissingInt || values[c].kind == Value::MissingFloat
                           ? cells::missingNumberCell()
                       : values[c].kind == Value::MissingText ? cells::missingTextCell()
                                                              : &(*m_bytes)[at[c]];
        if (row->cellOwner() != m_block)
            row->setCellOwner(m_block);
        ++m_next;
        setRowReadyForOutput(0);
        return false;
    }

    void startBlock(size_t first)
    {
        auto bytes = std::make_unique<std::string>();
        m_starts.clear();
        for (size_t r = first; r < std::min(first + m_perOwner, m_table.rows.size()); ++r) {
            for (const Value &v : m_table.rows[r]) {
                m_starts.push_back(bytes->size());
                if (v.kind == Value::Int) {
                    bytes->append(reinterpret_cast<const char *>(&v.i), 4);
                } else if (v.kind == Value::Float) {
                    bytes->append(reinterpret_cast<const char *>(&v.f), 8);
                } else if (v.kind == Value::Text) {
                    char prefix[8];
                    const char *start = cells::writePrefixBefore(prefix + 8, uint32_t(v.s.size()) + 1);
                    bytes->append(start, size_t(prefix + 8 - start));
                    bytes->append(reinterpret_cast<const char *>(v.s.constData()), size_t(v.s.size()) * 2);
                }
            }
        }
        m_bytes = bytes.get();
        ++m_count->live;
        ++m_count->made;
        m_block = std::shared_ptr<const void>(bytes.release(), [count = m_count](std::string *b) {
            std::fill(b->begin(), b->end(), '\x55');
            delete b;
            --count->live;
        });
    }

    const Table &m_table;
    const size_t m_perOwner;
    const std::shared_ptr<OwnerCount> m_count;
    size_t m_next = 0;
    std::vector<size_t> m_starts; // of each cell of the block's rows
    std::string *m_bytes = nullptr;
    std::shared_ptr<const void> m_block;
};

enum class Cells { Copied, Owned };

// Runs a graph of the source that addSource puts in as action 1, and a
// writeQVX with the attributes and lists of inner, in dir, which it empties
// first. fileLimit: the largest file the process may write (RLIMIT_FSIZE),
// to have the disk fill in the middle of a file; 0 none.
WriterRun runGraph(const QTemporaryDir &dir, const std::function<void(Graph &)> &addSource, const QString &inner,
                   rlim_t fileLimit = 0, const std::shared_ptr<OwnerCount> &owners = std::make_shared<OwnerCount>())
{
    for (const QString &name : QDir(dir.path()).entryList(QDir::Files | QDir::Hidden))
        QFile::remove(dir.filePath(name));
    WriterRun r;
    {
        RecordingUI ui;
        ActionRegistry registry;
        registry.addHostActions();
        Graph g(&registry);
        addSource(g);
        g.globals().setGraphDir(dir.path());
        const QByteArray xml = QStringLiteral("<writeQVX %1</writeQVX>").arg(inner).toUtf8();
        XMLResults res;
        const XMLNode node = XMLNode::parseString(xml, "writeQVX", &res);
        EXPECT_FALSE(node.isEmpty()) << xml.constData();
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
        r.liveOwners = owners->live.load();
        r.ownersMade = owners->made.load();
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

// The table's rows, their cells copied by the link or, with Owned, handed
// on with owners of 5 rows each.
WriterRun runWriter(const QTemporaryDir &dir, const Table &t, const QString &inner, rlim_t fileLimit = 0,
                    Cells source = Cells::Copied)
{
    const auto owners = std::make_shared<OwnerCount>();
    return runGraph(
        dir,
        [&](Graph &g) {
            if (source == Cells::Owned)
                g.addAction(new OwnedSource(t, 5, owners), 1);
            else
                g.addAction(new RowSource(t.names, t.metas, t.rows, t.sortKeys), 1);
        },
        inner, fileLimit, owners);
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
    for (const int rows : {1, 2, 3, 7, 64})
        for (const Cells source : {Cells::Copied, Cells::Owned}) {
            SCOPED_TRACE("batches of " + std::to_string(rows) + " rows" +
                         (source == Cells::Owned ? ", cells with owners" : ", cells copied"));
            ScopedEnv threads("TESSARIL_QVX_THREADS", "4");
            ScopedEnv batch("TESSARIL_QVX_BATCH_ROWS", QByteArray::number(rows));
            const WriterRun many = runWriter(dir, c.table, c.settings, c.fileLimit, source);
            // However the run ended, the writer holds no owner after it.
            EXPECT_EQ(many.liveOwners, 0);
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

// By default, a table of numbers and plain texts whose cells the writer
// would have to copy stays on the action's thread; a table with a column
// read as text (here a date), or whose rows' cells have an owner, takes the
// threads, and writes what the action's thread writes.
TEST(QvxWriteThreadsSmall, ColumnsReadAsTextOrCellsWithAnOwnerTakeTheThreadsByDefault)
{
    QTemporaryDir dir;
    Table t;
    t.names = QStringList{QStringLiteral("n"), QStringLiteral("s")};
    t.metas = {75, 83};
    for (int i = 0; i < 300; ++i)
        t.rows.push_back({Value::integer(quint32(i)), Value::text(QStringLiteral("2024-03-%1").arg(i % 28 + 1))});
    const QString plain = QStringLiteral("filename='o.qvx'>");
    const QString dates = QStringLiteral("filename='o.qvx' dateFormat='yyyy-M-d'><Date><s>s</s></Date>");
    struct Case {
        const char *what;
        QString settings;
        Cells source;
        bool threads; // when the process may run on several cores
    };
    const Case cases[] = {
        {"plain, cells copied", plain, Cells::Copied, false},
        {"plain, cells with an owner", plain, Cells::Owned, true},
        {"dates, cells copied", dates, Cells::Copied, true},
        {"dates, cells with an owner", dates, Cells::Owned, true},
    };
    cpu_set_t cores;
    ASSERT_EQ(sched_getaffinity(0, sizeof cores, &cores), 0);
    ScopedEnv batch("TESSARIL_QVX_BATCH_ROWS", "50");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        WriterRun one;
        {
            ScopedEnv threads("TESSARIL_QVX_THREADS", "1");
            one = runWriter(dir, t, c.settings);
        }
        ASSERT_TRUE(one.ok);
        const WriterRun r = runWriter(dir, t, c.settings, 0, c.source);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.lines, one.lines);
        EXPECT_TRUE(r.files == one.files) << "the files differ";
        EXPECT_EQ(r.liveOwners, 0);
        if (c.threads && CPU_COUNT(&cores) > 1)
            EXPECT_EQ(r.threaded, 250); // the first batch is written by the action's thread
        else
            EXPECT_EQ(r.threaded, 0); // one core: one thread
    }
}

// readCSV's rows, parsed in ranges on several threads, reach the encoders'
// threads by their cells' pointers and the owners of the ranges that hold
// them: the files are those of the one-thread reader and writer, byte for
// byte, with ranges small enough that batches of records refer to many of
// them, over numbers, texts with quotes, delimiters and line breaks,
// missing values and columns that turn from numbers into texts.
std::string csvOf(int rows, unsigned seed, bool mixedTypes)
{
    std::mt19937 rng(seed);
    const char *texts[] = {
        "plain", "\"with, comma\"",          "\"line\nbreak\"", "\"crlf\r\ninside\"", "\"say \"\"hi\"\"\"", "\"\"",
        "",      "K\xC3\xA4se \xE2\x82\xAC", "2024-02-29",      "31/01/2024"};
    std::string s = "n,x,t,d,u\n";
    for (int i = 0; i < rows; ++i) {
        // A number column with a missing value now and then, and with
        // mixedTypes a text among the numbers late in the file.
        s += i % 17 == 5 ? std::string() : std::to_string(i * 7919);
        s += ',';
        s += mixedTypes && i == rows - 3 ? std::string("n/a")
             : i % 13 == 2               ? std::string()
                                         : std::to_string(i) + '.' + std::to_string(rng() % 1000);
        s += ',';
        s += texts[rng() % std::size(texts)];
        s += ',';
        s += i % 11 == 4 ? std::string() : "2024-0" + std::to_string(i % 9 + 1) + "-1" + std::to_string(i % 10);
        s += ',';
        s += std::string(rng() % 40, char('a' + i % 26));
        s += '\n';
    }
    return s;
}

TEST(QvxWriteThreadsCsv, RowsOfRangesGiveTheOneThreadFile)
{
    struct Case {
        const char *what;
        std::string csv;
        QString read;  // readCSV's attributes
        QString write; // writeQVX's
        bool fails = false;
    };
    const QString dates = QStringLiteral("filename='o.qvx' dateFormat='yyyy-MM-dd'><Date><s>d</s></Date>");
    const Case cases[] = {
        {"numbers and plain texts", csvOf(4000, 1, false), QString(), QStringLiteral("filename='o.qvx'>")},
        {"numbers, plain texts, a date column", csvOf(4000, 2, false), QString(), dates},
        {"types declared", csvOf(3000, 5, false), QStringLiteral("types='int,text,text,text,text'"),
         QStringLiteral("filename='o.qvx'>")},
        {"every column a text", csvOf(3000, 6, true), QStringLiteral("types='text,text,text,text,text'"), dates},
        {"a text late in a number column", csvOf(3000, 3, true), QString(), QStringLiteral("filename='o.qvx'>"), true},
        {"in blocks, some columns", csvOf(3000, 4, false), QString(),
         QStringLiteral("filename='o.qvx' useBlock='1' checkNameCollision='0' writeAllColumns='0'>"
                        "<ToWrite><s>u</s><s>t</s><s>n</s></ToWrite>")},
    };
    QTemporaryDir in;
    QTemporaryDir out;
    cpu_set_t cores;
    ASSERT_EQ(sched_getaffinity(0, sizeof cores, &cores), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QString path = in.filePath(QStringLiteral("in.csv"));
        writeFileBytes(path, QByteArray::fromStdString(c.csv));
        auto source = [&](Graph &g) {
            QString err;
            const QString xml =
                QStringLiteral("<graph><readCSV id='1' fileName='%1' %2/></graph>").arg(path.toHtmlEscaped(), c.read);
            EXPECT_TRUE(g.loadText(xml.toUtf8(), in.path(), &err)) << err.toStdString();
        };
        WriterRun one;
        {
            ScopedEnv csv("TESSARIL_CSV_THREADS", "1");
            ScopedEnv threads("TESSARIL_QVX_THREADS", "1");
            one = runGraph(out, source, c.write);
        }
        ASSERT_EQ(one.ok, !c.fails);
        // A failed run leaves no file.
        ASSERT_EQ(one.files.size(), c.fails ? 0u : 1u);
        struct Threads {
            const char *encoders; // TESSARIL_QVX_THREADS, or the default
            const char *batchRows;
            int graphThreads;
        };
        const Threads runs[] = {
            {nullptr, "500", 0}, {nullptr, "7", 0}, {"3", "64", 0}, {"4", "1", 1}, {nullptr, "100", 1}};
        for (const Threads &t : runs) {
            SCOPED_TRACE(std::string("encoders ") + (t.encoders ? t.encoders : "by default") + ", batches of " +
                         (t.batchRows ? t.batchRows : "the default") + " rows, graph threads " +
                         std::to_string(t.graphThreads));
            ScopedEnv csv("TESSARIL_CSV_THREADS", "4");
            ScopedEnv range("TESSARIL_CSV_RANGE_BYTES", "1500");
            std::unique_ptr<ScopedEnv> encoders;
            if (t.encoders)
                encoders = std::make_unique<ScopedEnv>("TESSARIL_QVX_THREADS", QByteArray(t.encoders));
            std::unique_ptr<ScopedEnv> batch;
            if (t.batchRows)
                batch = std::make_unique<ScopedEnv>("TESSARIL_QVX_BATCH_ROWS", QByteArray(t.batchRows));
            const int64_t before = ActionReadCSV::rangeReads();
            const WriterRun many = runGraph(
                out,
                [&](Graph &g) {
                    source(g);
                    g.setThreads(t.graphThreads);
                },
                c.write);
            EXPECT_EQ(ActionReadCSV::rangeReads(), before + 1) << "the file was not read in ranges";
            EXPECT_EQ(many.ok, one.ok);
            EXPECT_EQ(many.lines, one.lines);
            ASSERT_EQ(many.files.size(), one.files.size());
            if (c.fails)
                continue;
            EXPECT_TRUE(many.files.begin()->second == one.files.begin()->second) << "the files differ";
            if (t.encoders || CPU_COUNT(&cores) > 1)
                EXPECT_GT(many.threaded, 0);
        }
    }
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
