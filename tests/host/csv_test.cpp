/*
 * Runs readCSV and writeCSV inside small graphs and compares the rows, column types, messages and
 * file bytes that come out with values worked out in the tests. For reading, CSV bytes go to a
 * file in a temporary folder, a graph parses them, and a sink linked behind keeps the rows as
 * texts, a missing cell showing as <null>. For writing, a source feeds writeCSV and the file is
 * read back as bytes. Column types appear as the codes 75 for integer, 70 for float and 83 for
 * text. The number formatting in cells::floatToText is also checked directly, against the standard
 * library's shortest text.
 */
#include "support/test_support.h"

#include "tessaril/action_registry.h"
#include "tessaril/graph.h"
#include "tessaril/row_buffer.h"
#include "tessaril/text_cell.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <bit>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstring>
#include <limits>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

namespace {

// Takes the rows of its input; asks the graph to stop, as an interrupt does,
// when it has seen the given number.
class Interrupter : public ActionItem {
public:
    // With a null graph this is a plain sink that takes all its rows, so the same chain of actions
    // serves both the interrupted and the uninterrupted cases.
    Interrupter(Graph *graph, int after) : ActionItem(XMLNode(), nullptr), m_graph(graph), m_after(after)
    {
        m_nbInputPins = 1;
    }
    const char *getClassName() const override { return "interrupter"; }
    QString getDescription() const override { return QString(); }
    void saveParameters(QTextStream &) override {}
    void setRunRoutine() override { installRunRoutine(&Interrupter::take); }
    ActionItem *createFromXML(const XMLNode &, GlobalParameters *) override { return nullptr; }

private:
    // The run routine takes one row per call: false asks to be called again, true says that the
    // input has ended.
    bool take()
    {
        if (!getNextRowFromInPin(0))
            return true;
        // The count goes up before the comparison, so an after of 2 stops the graph while the
        // second row is being taken. Testing for equality makes the request once, even if more
        // rows still arrive.
        if (++m_seen == m_after && m_graph)
            m_graph->requestStop();
        return false;
    }
    // Points back at the graph that this action is added to, and is not owned here.
    Graph *m_graph;
    int m_after;
    int m_seen = 0;
};

// Each call of read() or write() replaces graph, and the actions added to the earlier graph go
// with it. A test that needs rows from one read after starting another must copy them out of the
// sink first. Messages gather in ui across runs, errors at level 1 and warnings at level 2, so
// loops that count them clear ui.lines between rounds. As graph is declared after registry and
// dir, it is destroyed before both.
class Csv : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without
        // its folder.
        ASSERT_TRUE(dir.isValid());
        registry.addHostActions();
    }

    // Reads the CSV text with the given readCSV attributes into a sink.
    bool read(const QByteArray &csv, const QString &attrs, RowSink *sink)
    {
        // The input has the same name in each read, so a second read in a test overwrites the
        // first file. The graph finds it by its bare name because loadText is given the folder.
        writeFileBytes(dir.filePath(QStringLiteral("in.csv")), csv);
        graph = std::make_unique<Graph>(&registry);
        const QString xml = QStringLiteral("<graph><readCSV id='1' fileName='in.csv' %1/></graph>").arg(attrs);
        QString err;
        EXPECT_TRUE(graph->loadText(xml.toUtf8(), dir.path(), &err)) << err.toStdString();
        // The graph takes the sink over: callers create it with new, do not delete it, and may
        // look into it until the next read() or write() replaces the graph.
        graph->addAction(sink, 2);
        EXPECT_TRUE(graph->link(1, 0, 2, 0, &err));
        // A failed run is an ordinary result here and is left to the caller to judge, while a
        // graph that does not load or link is reported on the spot.
        return graph->run();
    }

    // Writes the source's rows with writeCSV to the file name given.
    bool write(ActionItem *src, const QString &fileName, const QString &attrs = QString())
    {
        // The writer has id 2 in the XML and the source is added as 1, so the link from 1 to 2
        // matches them. The graph stays after the call, which lets a test run the same actions a
        // second time.
        graph = std::make_unique<Graph>(&registry);
        QString err;
        const QString xml = QStringLiteral("<graph><writeCSV id='2' fileName='%1' %2/></graph>").arg(fileName, attrs);
        EXPECT_TRUE(graph->loadText(xml.toUtf8(), dir.path(), &err)) << err.toStdString();
        graph->addAction(src, 1);
        EXPECT_TRUE(graph->link(1, 0, 2, 0, &err));
        return graph->run();
    }

    // Every name in the folder, hidden ones too.
    QStringList entries() const
    {
        // Hidden and system entries are listed so that a temporary file left behind shows up even
        // if its name starts with a dot. Sorting by name gives the list a fixed order to compare
        // with.
        return QDir(dir.path())
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    }

    static RowSource *threeRows()
    {
        return new RowSource({QStringLiteral("n")}, {75},
                             {{Value::integer(1)}, {Value::integer(2)}, {Value::integer(3)}});
    }

    QTemporaryDir dir;
    ActionRegistry registry;
    std::unique_ptr<Graph> graph;
    RecordingUI ui;
};

} // namespace

TEST_F(Csv, MissingAndEmptyValuesAreToldApart)
{
    auto *sink = new RowSink;
    // An unquoted empty field is a missing value, and a quoted one is a text of no characters. In
    // the first record the second field is nothing between two commas and comes out as <null>,
    // while the third is a pair of quotes and comes out empty.
    ASSERT_TRUE(read("a,b,c\nx,,\"\"\n\"\",\"q\"\"uote\",\"multi\nline\"\n", QString(), sink));
    ASSERT_EQ(sink->rows.size(), 2u);
    EXPECT_EQ(sink->rows[0], (QStringList{QStringLiteral("x"), QStringLiteral("<null>"), QString()}));
    EXPECT_EQ(sink->rows[1], (QStringList{QString(), QStringLiteral("q\"uote"), QStringLiteral("multi\nline")}));
}

TEST_F(Csv, InfersIntegerOnlyForWholeNumbersThatSurviveAsUnsigned)
{
    auto *sink = new RowSink;
    // One column for each way a type is settled. Up to 2147483647 a column is integer; -1 and
    // 2147483648, one past that bound, make theirs float, as do 1.5 and 2e3. The leading zeros of
    // 007 would be lost in a number, so zip is text. One value that is no number makes mixed text,
    // and a column without any value is text too.
    ASSERT_TRUE(read("\xEF\xBB\xBFint,neg,big,frac,zip,mixed,none\r\n"
                     "0,-1,2147483648,1.5,007,1,\r\n"
                     "2147483647,3,1,2e3,12,x,\r\n",
                     QString(), sink));
    EXPECT_EQ(sink->names.first(), QStringLiteral("int")); // the BOM is skipped
    EXPECT_EQ(sink->metas, (std::vector<int>{75, 70, 70, 70, 83, 83, 83}));
    EXPECT_EQ(sink->rows[0][1], QStringLiteral("-1"));
    EXPECT_EQ(sink->rows[1][3], QStringLiteral("2000"));
    EXPECT_EQ(sink->rows[0][4], QStringLiteral("007"));
    EXPECT_EQ(sink->rows[0][6], QStringLiteral("<null>"));
}

TEST_F(Csv, DeclaredTypesHeaderlessFilesAndSortKeys)
{
    auto *sink = new RowSink;
    // Without a header the columns are named C1 and C2, and sortedOn refers to such a made-up
    // name. The first column holds only numbers, so code 83 for it shows that the declared type
    // wins over inference.
    ASSERT_TRUE(read("1;2\n3;4\n", QStringLiteral("delimiter=';' header='0' types='text,float' sortedOn='C1'"), sink));
    EXPECT_EQ(sink->names, (QStringList{QStringLiteral("C1"), QStringLiteral("C2")}));
    EXPECT_EQ(sink->metas, (std::vector<int>{83, 70}));
    ASSERT_EQ(sink->rows.size(), 2u);
    EXPECT_EQ(sink->rows[1], (QStringList{QStringLiteral("3"), QStringLiteral("4")}));
}

TEST_F(Csv, ARowWithTheWrongNumberOfFieldsFailsWithItsLine)
{
    auto *sink = new RowSink;
    EXPECT_FALSE(read("a,b\n1,2\n\"two\nlines\",3\n4\n", QString(), sink));
    ASSERT_EQ(ui.texts(1).size(), 1);
    EXPECT_TRUE(ui.texts(1)[0].contains(QStringLiteral("line 5 has 1 field, expected 2")))
        << ui.texts(1)[0].toStdString();
}

TEST_F(Csv, ALateValueThatDoesNotFitTheInferredTypeFailsTheRun)
{
    QByteArray csv = "n\n";
    for (int i = 0; i < 1000; ++i)
        csv += QByteArray::number(i) + '\n';
    csv += "-5\n";
    auto *sink = new RowSink;
    EXPECT_FALSE(read(csv, QString(), sink));
    ASSERT_FALSE(ui.texts(1).isEmpty());
    EXPECT_TRUE(ui.texts(1)[0].contains(QStringLiteral("line 1002"))) << ui.texts(1)[0].toStdString();
}

// A column declared int takes only what an integer cell holds; the message
// says why and what to declare instead, for every kind of value it refuses.
TEST_F(Csv, AnIntegerColumnRefusesWhatItsCellsCannotHoldAndSaysWhatToUse)
{
    // The four ways to miss the range: below zero, one past 2147483647, a fraction, and digits
    // followed by letters, which must not be read as 12.
    for (const char *value : {"-5", "2147483648", "1.5", "12abc"}) {
        SCOPED_TRACE(value);
        auto *sink = new RowSink;
        EXPECT_FALSE(read(QByteArray("n\n") + value + "\n", QStringLiteral("types='int'"), sink));
        ASSERT_EQ(ui.texts(1).size(), 1);
        const QString text = ui.texts(1)[0];
        EXPECT_TRUE(text.contains(QStringLiteral("'%1' is not a whole number from 0 to 2147483647").arg(QLatin1String(value))))
            << text.toStdString();
        EXPECT_TRUE(text.contains(QStringLiteral("unsigned"))) << text.toStdString();
        EXPECT_TRUE(text.contains(QStringLiteral("'float'")) && text.contains(QStringLiteral("'text'"))) << text.toStdString();
        // The next round expects exactly one error again, so the messages of this one have to go.
        ui.lines.clear();
    }
    // Follows the advice of the message: the same -5 is accepted once the column is declared
    // float.
    auto *sink = new RowSink;
    EXPECT_TRUE(read("n\n-5\n", QStringLiteral("types='float'"), sink));
}

TEST_F(Csv, WritingQuotesWhatNeedsItAndKeepsMissingApartFromEmpty)
{
    // The cells cover each reason to quote: the delimiter, a quote, a line break and an empty
    // text. The three missing cells become bare empty fields, so the second record is a pair of
    // quotes and three commas. The integer 4000000000 is above what readCSV accepts in an integer
    // column, yet is written in full as an unsigned number, and 1e21 is written with an exponent.
    RowSource *src = new RowSource(
        {QStringLiteral("t"), QStringLiteral("i"), QStringLiteral("f"), QStringLiteral("with,comma")}, {83, 75, 70, 83},
        {{Value::text(QStringLiteral("plain")), Value::integer(4000000000u), Value::real(-0.25),
          Value::text(QStringLiteral("a,b"))},
         {Value::text(QString()), Value::missing(Value::MissingInt), Value::missing(Value::MissingFloat),
          Value::missing(Value::MissingText)},
         {Value::text(QStringLiteral("say \"hi\"")), Value::integer(0), Value::real(1e21),
          Value::text(QStringLiteral("l1\nl2"))}});
    Graph g(&registry);
    QString err;
    const QString out = dir.filePath(QStringLiteral("out.csv"));
    ASSERT_TRUE(g.loadText(QStringLiteral("<graph><writeCSV id='2' fileName='%1'/></graph>").arg(out).toUtf8(),
                           dir.path(), &err));
    g.addAction(src, 1);
    ASSERT_TRUE(g.link(1, 0, 2, 0, &err));
    ASSERT_TRUE(g.run());
    EXPECT_EQ(readFileBytes(out), QByteArray("t,i,f,\"with,comma\"\n"
                                             "plain,4000000000,-0.25,\"a,b\"\n"
                                             "\"\",,,\n"
                                             "\"say \"\"hi\"\"\",0,1e+21,\"l1\nl2\"\n"));
}

TEST_F(Csv, ACsvFileReadAndWrittenAgainIsUnchanged)
{
    // The bytes can only match because the example file already has the form that writeCSV gives:
    // quotes just where they are needed and numbers in the writer's own notation. An edit of that
    // file with needless quotes would fail here without any fault in the code.
    const QByteArray csv = readFileBytes(sourceDir() + QStringLiteral("/examples/sales.csv"));
    ASSERT_FALSE(csv.isEmpty());
    writeFileBytes(dir.filePath(QStringLiteral("in.csv")), csv);
    Graph g(&registry);
    QString err;
    ASSERT_TRUE(g.loadText("<graph><readCSV id='1' fileName='in.csv'/><writeCSV id='2' fileName='out.csv'/>"
                           "<link from='1:0' to='2:0'/></graph>",
                           dir.path(), &err));
    ASSERT_TRUE(g.run());
    EXPECT_EQ(readFileBytes(dir.filePath(QStringLiteral("out.csv"))), csv);
}

TEST_F(Csv, AFailedRunLeavesTheEarlierFileAsItWasAndNoTemporaryFile)
{
    struct Case {
        const char *name;
        bool earlier;
        // The number of rows handed out before the source fails; 0 fails before the first row and
        // -1 lets the source run to its end.
        int failAt;
        bool interrupted; // as by Ctrl-C, once writeCSV has handed on two rows
    };
    const Case cases[] = {
        {"no earlier file, fails before the first row", false, 0, false},
        {"no earlier file, fails after two rows", false, 2, false},
        {"earlier file, fails before the first row", true, 0, false},
        {"earlier file, fails after two rows", true, 2, false},
        {"no earlier file, interrupted after two rows", false, -1, true},
        {"earlier file, interrupted after two rows", true, -1, true},
    };
    const QString out = dir.filePath(QStringLiteral("out.csv"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one folder, so whatever the case before left must go before this one
        // sets up its own start.
        QFile::remove(out);
        if (c.earlier)
            writeFileBytes(out, "earlier\n");
        RowSource *src = threeRows();
        src->failAt = c.failAt;
        graph = std::make_unique<Graph>(&registry);
        // On threads of their own, the writer may have finished its file
        // before the action behind it sees the rows that stop the run.
        if (c.interrupted)
            graph->setThreads(1);
        QString err;
        ASSERT_TRUE(graph->loadText("<graph><writeCSV id='2' fileName='out.csv'/></graph>", dir.path(), &err));
        graph->addAction(src, 1);
        // Stands behind writeCSV, so it counts rows that the writer has already handed on. With a
        // limit of 2 out of three rows, the stop comes while the writer still has a row to take.
        graph->addAction(new Interrupter(c.interrupted ? graph.get() : nullptr, 2), 3);
        ASSERT_TRUE(graph->link(1, 0, 2, 0, &err));
        ASSERT_TRUE(graph->link(2, 0, 3, 0, &err));
        EXPECT_FALSE(graph->run());
        // Looks at the whole folder rather than at out.csv alone: either nothing is there, or just
        // the earlier file, with no temporary file beside it.
        EXPECT_EQ(entries(), c.earlier ? QStringList{QStringLiteral("out.csv")} : QStringList());
        if (c.earlier) {
            EXPECT_EQ(readFileBytes(out), QByteArray("earlier\n"));
        }
    }
}

namespace {

// Sets an environment variable while it lives.
class EnvSetting {
public:
    // The old state is taken in the initializers, before the body changes the variable. Whether it
    // was set is kept apart from its value, as an unset variable and an empty one both read as an
    // empty array. The environment belongs to the whole process, so a setting is made before the
    // graph's threads start.
    EnvSetting(const char *name, const QByteArray &value)
        : m_name(name), m_had(qEnvironmentVariableIsSet(name)), m_old(qgetenv(name))
    {
        // A null value removes the variable, so that the action falls back on its default even if
        // the caller's environment had set one.
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    }
    ~EnvSetting()
    {
        // Puts back the state found at construction. Two settings of one variable therefore have
        // to end in the reverse order of their start, as block scopes do by themselves.
        if (m_had)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }
    // A copy would restore the variable a second time, possibly after a later change.
    EnvSetting(const EnvSetting &) = delete;
    EnvSetting &operator=(const EnvSetting &) = delete;

private:
    // Only the pointer is kept, so the name has to outlive the object; the callers pass string
    // literals.
    const char *m_name;
    bool m_had;
    QByteArray m_old;
};

// How writeCSV formats its rows: on its own thread, or on that many
// threads with batches of that many rows (null: the default).
struct Formatting {
    const char *name;
    QByteArray threads;
    QByteArray batchRows;
};

const Formatting oneThread = {"one thread", "1", QByteArray()};
// Tests pick entries by position: 0 for batches of one row, 1 for batches of four, 3 for batches
// of 2000 and 4 for the default size. Add new entries at the end, or adjust those indexes.
const Formatting severalThreads[] = {
    {"3 threads, batches of 1 row", "3", "1"},
    {"3 threads, batches of 4 rows", "3", "4"},
    {"8 threads, batches of 64 rows", "8", "64"},
    {"4 threads, batches of 2000 rows", "4", "2000"},
    {"2 threads, batches as by default", "2", QByteArray()},
};

// Rows of many buffers' worth: an integer, a text that needs quotes now and
// then, a quarter that is missing now and then; and the CSV they make.
RowSource *manyRows(int count, QByteArray *csv)
{
    // The expected CSV is put together here without any of writeCSV's code. Row 0 has its label
    // quoted with the inner quotes doubled, as has each seventh row after it. Row 5 is the first
    // with a missing share and gives a line that ends in a comma.
    std::vector<std::vector<Value>> rows;
    *csv = "n,label,share\n";
    for (int i = 0; i < count; ++i) {
        const QString label =
            i % 7 ? QStringLiteral("row %1 of the table").arg(i) : QStringLiteral("row %1, \"quoted\"").arg(i);
        const bool missing = i % 16 == 5;
        rows.push_back({Value::integer(quint32(i)), Value::text(label),
                        missing ? Value::missing(Value::MissingFloat) : Value::real(i * 0.25)});
        // Fixed notation without a precision gives the shortest digits that read back as the same
        // double, such as 0.25 for row 1. The largest share in use, 49999.75, is far shorter than
        // this array.
        char share[64];
        const auto end = std::to_chars(share, share + sizeof share, i * 0.25, std::chars_format::fixed).ptr;
        *csv += QByteArray::number(i) + ',' +
                (i % 7 ? label.toUtf8() : '"' + label.toUtf8().replace('"', "\"\"") + '"') + ',' +
                (missing ? QByteArray() : QByteArray(share, int(end - share))) + '\n';
    }
    return new RowSource({QStringLiteral("n"), QStringLiteral("label"), QStringLiteral("share")}, {75, 83, 70}, rows);
}

} // namespace

// A large file is written a buffer at a time while the next one fills: the
// bytes arrive whole and in order, and a run that fails once buffers (and
// batches on the formatting threads) are on their way leaves the earlier
// file.
TEST_F(Csv, ALargeFileIsWrittenWholeWhileItsRowsAreFormatted)
{
    struct Case {
        const char *name;
        int failAt;
    } cases[] = {{"whole", -1}, {"fails after 150000 rows", 150000}};
    const QString out = dir.filePath(QStringLiteral("out.csv"));
    for (const Formatting &f : {oneThread, severalThreads[4]}) {
        SCOPED_TRACE(f.name);
        EnvSetting threads("TESSARIL_CSV_WRITE_THREADS", f.threads);
        EnvSetting batch("TESSARIL_CSV_WRITE_BATCH_ROWS", f.batchRows);
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            writeFileBytes(out, "earlier\n");
            QByteArray expected;
            RowSource *src = manyRows(200000, &expected);
            // Makes sure that the table is over 6 MiB, so that the test goes on covering a file of
            // many buffers if manyRows is changed.
            ASSERT_GT(expected.size(), 6 << 20);
            // Three quarters of the rows pass before the source fails, so that output is under way
            // by then.
            src->failAt = c.failAt;
            EXPECT_EQ(write(src, QStringLiteral("out.csv")), c.failAt < 0);
            const QByteArray got = readFileBytes(out);
            if (c.failAt < 0) {
                EXPECT_EQ(got.size(), expected.size());
                // Compared inside EXPECT_TRUE so that a mismatch does not print both
                // multi-megabyte arrays; the sizes checked just before give the first hint.
                EXPECT_TRUE(got == expected);
            } else {
                EXPECT_EQ(got, QByteArray("earlier\n"));
            }
            EXPECT_EQ(entries(), QStringList{QStringLiteral("out.csv")});
        }
    }

    // Into a FIFO read a few bytes at a time, each write waits long on its
    // reader, and the rows go on into the other buffer meanwhile.
    const QString fifo = dir.filePath(QStringLiteral("pipe.csv"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    QByteArray expected;
    // The settings of the loop above have ended with their scopes, so this part runs with the
    // thread count and batch size of the environment that the tests were started in.
    RowSource *src = manyRows(200000, &expected);
    // Opening a FIFO for writing waits until someone has it open for reading, so the reader has to
    // exist before the write starts. It takes 64 bytes at a time.
    FifoReader reader(fifo, 64);
    const bool written = write(src, QStringLiteral("pipe.csv"));
    // Collects what was received before anything is checked, so that the reader is finished
    // whatever the outcome of the write.
    const QByteArray received = reader.finish();
    EXPECT_TRUE(written);
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected);
}

namespace {

// Rows in phases, each with a schema of its own: a table whose columns
// change as it goes.
class PhasedSource : public ActionItem {
public:
    // Every row needs one value for each entry of metas, in the same order, since the values are
    // put straight into the row's cells.
    struct Phase {
        QStringList names;
        std::vector<int> metas;
        std::vector<std::vector<Value>> rows;
    };
    explicit PhasedSource(std::vector<Phase> phases) : ActionItem(XMLNode(), nullptr), m_phases(std::move(phases))
    {
        m_nbInputPins = 0;
    }
    const char *getClassName() const override { return "phasedSource"; }
    QString getDescription() const override { return QString(); }
    void saveParameters(QTextStream &) override {}
    void setRunRoutine() override { installRunRoutine(&PhasedSource::emitRow); }
    // Goes back to the first phase, so that running the same graph again gives all the rows again.
    // The phases are read by index and not used up, which is what makes a second run possible.
    bool init() override
    {
        ActionItem::init();
        m_phase = 0;
        m_next = 0;
        m_started = false;
        return false;
    }
    ActionItem *createFromXML(const XMLNode &, GlobalParameters *) override { return nullptr; }

private:
    // Each call hands on one row or reports the end. The loop passes over phases with no rows
    // left, declaring the schema of each as it is reached, so a single call may go through several
    // empty phases. It stops at a phase that has a row to give, or past the last one.
    bool emitRow()
    {
        OneRow *row = getOutputRowForOutputPin(0);
        // A phase's schema goes on the row as it starts, so that one
        // without rows still declares its columns.
        while (m_phase < m_phases.size()) {
            const Phase &p = m_phases[m_phase];
            if (!m_started) {
                auto schema = std::make_shared<RowSchema>();
                schema->names = p.names;
                for (const int m : p.metas)
                    schema->metas.emplace_back(m, -1);
                row->setSchema(schema);
                m_started = true;
            }
            if (m_next < p.rows.size())
                break;
            ++m_phase;
            m_next = 0;
            // False while another phase follows, so that the next turn of the loop declares its
            // schema.
            m_started = m_phase >= m_phases.size();
        }
        // Checked after the loop, so a last phase without rows has put its schema on the output
        // row before the end is reported. That is how a table of a header alone is made.
        if (m_phase >= m_phases.size())
            return true;
        // The arena is used afresh for each row, which relies on the row before no longer needing
        // its cells there by the time this routine is called again.
        m_arena.reset();
        putValues(row->getAllColForWrite(), m_phases[m_phase].rows[m_next++], m_arena);
        setRowReadyForOutput(0);
        return false;
    }

    std::vector<Phase> m_phases;
    size_t m_phase = 0;
    size_t m_next = 0;
    bool m_started = false; // the phase's schema is on the row
    RowBuffer m_arena{1 << 16};
};

// Rows of every kind of cell: integers, doubles of every sort (not a
// number, infinities, subnormals, negative zero), texts that need quotes
// for any delimiter, empty and missing cells, at places that vary with r.
std::vector<std::vector<Value>> mixedRows(int count)
{
    const double doubles[] = {0.1,
                              -0.0,
                              std::numeric_limits<double>::quiet_NaN(),
                              std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity(),
                              5e-324,
                              2.2250738585072009e-308,
                              -1e-310,
                              1.0 / 3,
                              1e21,
                              9007199254740993.0,
                              -123456.789,
                              1.7976931348623157e308};
    const QString texts[] = {QString(),
                             QStringLiteral("plain"),
                             QStringLiteral("a,b"),
                             QStringLiteral("a;b"),
                             QStringLiteral("tab\there"),
                             QStringLiteral("say \"hi\""),
                             QStringLiteral("l1\nl2"),
                             QStringLiteral("cr\r"),
                             QStringLiteral("\u00a7 and \u00e7"),
                             QStringLiteral("\u00e9\u20ac\U0001F600"),
                             QStringLiteral("a rather longer text of plain characters only")};
    std::vector<std::vector<Value>> rows;
    // A fixed start value and a generator that wraps around at 64 bits give the same rows on every
    // call. The cases rely on that, as they call this function separately and compare files byte
    // for byte.
    uint64_t state = 0x2545F4914F6CDD1Dull;
    for (int r = 0; r < count; ++r) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        double random;
        std::memcpy(&random, &state, 8);
        // Every third row takes the raw generator bits as a double, whatever they mean, NaN
        // included. The other rows walk through the table; its 13 entries share no factor with 3,
        // so given enough rows each entry gets its turn.
        const double d = r % 3 ? doubles[size_t(r) % std::size(doubles)] : random;
        const QString &t = texts[size_t(r) % std::size(texts)];
        // The moduli 13, 11 and 7 differ, so missing cells fall in changing combinations. Row 4,
        // for example, has a missing integer, negative infinity, the text with a tab, that text
        // with 4 added, and 1. The last two columns are filled in every row.
        rows.push_back({r % 13 == 4 ? Value::missing(Value::MissingInt) : Value::integer(quint32(state >> 32)),
                        r % 11 == 6 ? Value::missing(Value::MissingFloat) : Value::real(d),
                        r % 7 == 3 ? Value::missing(Value::MissingText) : Value::text(t),
                        Value::text(t + QString::number(r)), Value::real(double(r) * 0.25)});
    }
    return rows;
}

// The five names and types follow the order of the values in mixedRows. The name with a comma
// shows whether the header is quoted by the same rule as the cells: it needs quotes between commas
// but none between semicolons or tabs.
PhasedSource::Phase mixedPhase(int count)
{
    return {
        {QStringLiteral("i"), QStringLiteral("f"), QStringLiteral("t"), QStringLiteral("u, v"), QStringLiteral("q")},
        {75, 70, 83, 83, 70},
        mixedRows(count)};
}

} // namespace

// A write that fails is told, whether it is that of the only buffer, at
// the end, or of one written while later rows were formatted, on one thread
// or on several.
TEST_F(Csv, AFullDiskFailsTheRunWhereverTheWriteFails)
{
    for (const Formatting &f : {oneThread, severalThreads[1]}) {
        SCOPED_TRACE(f.name);
        EnvSetting threads("TESSARIL_CSV_WRITE_THREADS", f.threads);
        EnvSetting batch("TESSARIL_CSV_WRITE_BATCH_ROWS", f.batchRows);
        // Three rows stay in the only buffer until the end, so just the last write can fail. With
        // 200000 rows a write fails while there are still rows to format, and the error has to
        // find its way back from there.
        for (const int count : {3, 200000}) {
            SCOPED_TRACE(count);
            ui.lines.clear();
            QByteArray expected;
            EXPECT_FALSE(write(manyRows(count, &expected), QStringLiteral("/dev/full")));
            // On Linux every write to /dev/full fails with ENOSPC, so the message must carry the
            // system's own text for that error.
            EXPECT_TRUE(ui.has(1, QStringLiteral("Cannot write CSV file '/dev/full': %1")
                                      .arg(QString::fromLocal8Bit(std::strerror(ENOSPC)))))
                << ui.texts(1).join(QLatin1Char('\n')).toStdString();
        }
    }
}

// A file that cannot grow past a size fails its run midway, while batches
// are on the formatting threads: the run says why, the threads end, and
// the earlier file stays without a temporary file beside it.
TEST_F(Csv, AWriteThatFailsMidwayLeavesTheEarlierFileWhileThreadsFormat)
{
    const QString out = dir.filePath(QStringLiteral("out.csv"));
    QByteArray expected;
    for (const Formatting &f : {oneThread, severalThreads[0], severalThreads[3], severalThreads[4]}) {
        SCOPED_TRACE(f.name);
        EnvSetting threads("TESSARIL_CSV_WRITE_THREADS", f.threads);
        EnvSetting batch("TESSARIL_CSV_WRITE_BATCH_ROWS", f.batchRows);
        writeFileBytes(out, "earlier\n");
        ui.lines.clear();
        RowSource *src = manyRows(60000, &expected);
        // The file would be more than 1.5 MiB and the limit set below is 1 MiB, so writing stops
        // partway and not on the first bytes.
        ASSERT_GT(expected.size(), 3 << 19);
        // Past the limit, write() fails with EFBIG, as SIGXFSZ is ignored.
        rlimit before{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
        rlimit limit = before;
        // Only the soft limit is lowered. The hard one stays, so that the old limit can be put
        // back without special rights.
        limit.rlim_cur = 1 << 20;
        // By default this signal ends the process, which would take the whole test program with
        // it.
        const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
        // The result is kept and checked later, because the limit covers the whole process: it is
        // lifted again before anything else might write a file.
        const bool written = write(src, out);
        ::setrlimit(RLIMIT_FSIZE, &before);
        std::signal(SIGXFSZ, oldHandler);
        EXPECT_FALSE(written);
        EXPECT_TRUE(ui.has(
            1, QStringLiteral("Cannot write CSV file '%1': %2").arg(out, QString::fromLocal8Bit(std::strerror(EFBIG)))))
            << ui.texts(1).join(QLatin1Char('\n')).toStdString();
        EXPECT_EQ(readFileBytes(out), QByteArray("earlier\n"));
        EXPECT_EQ(entries(), QStringList{QStringLiteral("out.csv")});
    }
}

// Rows formatted on several threads give the bytes that formatting on one
// gives, in order, whatever the batches' size: across schema changes, cells
// larger than the output buffer, and for every delimiter.
TEST_F(Csv, RowsFormattedOnSeveralThreadsGiveTheBytesOfOneThread)
{
    // Each repeat is six bytes in UTF-8, or seven once its quote is doubled, so the cell takes
    // about 2.1 million bytes in the file. The last row of withHuge has a cell of twice that.
    const QString huge = QStringLiteral("a\"\u00e9,\n").repeated(300000);
    std::vector<std::vector<Value>> withHuge = mixedRows(40);
    // Placed among ordinary rows, so that the cells before and after it must still come out in
    // their places.
    withHuge.insert(withHuge.begin() + 17, {Value::integer(1), Value::real(2), Value::text(huge),
                                            Value::text(QStringLiteral("after")), Value::real(3)});
    withHuge.push_back(
        {Value::integer(1), Value::real(2), Value::text(QString()), Value::text(huge + huge), Value::real(3)});
    const PhasedSource::Phase texts = {{QStringLiteral("a"), QStringLiteral("b")},
                                       {83, 75},
                                       {{Value::text(QStringLiteral("x\"y")), Value::integer(7)},
                                        {Value::text(QString()), Value::missing(Value::MissingInt)},
                                        {Value::missing(Value::MissingText), Value::integer(0)}}};
    // Three rows without any cells, the smallest schema a table can have.
    const PhasedSource::Phase noColumns = {{}, {}, {{}, {}, {}}};
    struct Case {
        const char *name;
        std::vector<PhasedSource::Phase> phases;
        QString delimiter;
        QByteArray starts; // what the file starts with: all of it when there are no rows
    };
    // Only the start of the first header is spelled out; all that follows is judged by comparing
    // thread settings with one another. The delimiter outside ASCII is expected as the single byte
    // 0xA7, written in octal because a hexadecimal escape would swallow the letter f after it.
    const Case cases[] = {
        {"a mixed table", {mixedPhase(3000)}, QStringLiteral(","), "i,f,t,\"u, v\",q\n"},
        {"semicolons", {mixedPhase(700)}, QStringLiteral(";"), "i;f;t;u, v;q\n"},
        {"tabs", {mixedPhase(700)}, QStringLiteral("tab"), "i\tf\tt\tu, v\tq\n"},
        {"a delimiter outside ASCII", {mixedPhase(700)}, QStringLiteral("\u00a7"), "i\247f\247t"},
        {"the header only", {{mixedPhase(0)}}, QStringLiteral(","), "i,f,t,\"u, v\",q\n"},
        {"fewer rows than a batch", {mixedPhase(2)}, QStringLiteral(","), "i,f,t,\"u, v\",q\n"},
        {"cells larger than the buffer",
         {{mixedPhase(0).names, mixedPhase(0).metas, withHuge}},
         QStringLiteral(","),
         "i,f,t,\"u, v\",q\n"},
        {"schema changes",
         {mixedPhase(300), texts, mixedPhase(5), noColumns, texts, mixedPhase(200)},
         QStringLiteral(","),
         "i,f,t,\"u, v\",q\n"},
    };
    const QString attrs = QStringLiteral("delimiter='%1'");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Gives the file's bytes for one setting after checking that a second run of the same
        // graph repeats them. Both environment settings last until the lambda returns, so the
        // second run works under them as well.
        auto run = [&](const Formatting &f) {
            EnvSetting threads("TESSARIL_CSV_WRITE_THREADS", f.threads);
            EnvSetting batch("TESSARIL_CSV_WRITE_BATCH_ROWS", f.batchRows);
            EXPECT_TRUE(write(new PhasedSource(c.phases), QStringLiteral("out.csv"), attrs.arg(c.delimiter)));
            const QByteArray first = readFileBytes(dir.filePath(QStringLiteral("out.csv")));
            // The same actions run again start afresh.
            QFile::remove(dir.filePath(QStringLiteral("out.csv")));
            // Starts from PhasedSource::init(), which takes the source back to its first phase.
            // The file was removed just before, so the bytes read next can only come from this
            // run.
            EXPECT_TRUE(graph->run());
            EXPECT_TRUE(readFileBytes(dir.filePath(QStringLiteral("out.csv"))) == first) << "run again";
            return first;
        };
        const QByteArray one = run(oneThread);
        ASSERT_TRUE(one.startsWith(c.starts)) << one.left(80).toStdString();
        size_t rows = 0;
        for (const PhasedSource::Phase &p : c.phases)
            rows += p.rows.size();
        // Without rows the expected start has to be the whole file, so anything written after the
        // header would show.
        if (rows == 0) {
            EXPECT_EQ(one, c.starts);
        }
        for (const Formatting &f : severalThreads) {
            SCOPED_TRACE(f.name);
            const QByteArray got = run(f);
            EXPECT_EQ(got.size(), one.size());
            EXPECT_TRUE(got == one);
        }
    }
}

TEST_F(Csv, ASuccessfulRunReplacesTheFileBehindALinkAndKeepsItsMode)
{
    const QString real = dir.filePath(QStringLiteral("real.csv"));
    writeFileBytes(real, "earlier\n");
    // A mode unlike the 0644 that a new file gets here, so that a file put in place without
    // carrying the mode over would be noticed.
    ASSERT_EQ(::chmod(QFile::encodeName(real).constData(), 0640), 0);
    ASSERT_TRUE(QFile::link(real, dir.filePath(QStringLiteral("out.csv"))));
    ASSERT_TRUE(write(threeRows(), QStringLiteral("out.csv")));
    // Both names and nothing else: the link is still there and no temporary file remains.
    EXPECT_EQ(entries(), (QStringList{QStringLiteral("out.csv"), QStringLiteral("real.csv")}));
    EXPECT_TRUE(QFileInfo(dir.filePath(QStringLiteral("out.csv"))).isSymLink());
    EXPECT_EQ(readFileBytes(real), QByteArray("n\n1\n2\n3\n"));
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(real).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // A new file gets the usual mode, not the private one of a temporary file.
    const mode_t mask = ::umask(022);
    ASSERT_TRUE(write(threeRows(), QStringLiteral("new.csv")));
    ::umask(mask);
    ASSERT_EQ(::stat(QFile::encodeName(dir.filePath(QStringLiteral("new.csv"))).constData(), &st), 0);
    // The usual 0666 without the bits of mask 022 gives 0644. The mask is set for the test so that
    // the result does not hang on the user's own.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(Csv, BytesThatAreNotUtf8BecomeReplacementCharactersWithAWarningPerColumn)
{
    // Each value as QString::fromUtf8 decodes it: one U+FFFD per bad byte.
    const QByteArray bad[] = {"x\xFFy",           "\xC3(",   "\xE2\x82", "\xC0\x80", "\xED\xA0\x80",
                              "\xF4\x90\x80\x80", "\x80\x80"};
    // Valid sequences of two, three and four bytes, which must come through whole beside a field
    // that is repaired.
    const QByteArray good = "h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80";
    QByteArray csv = "a,b\n" + good + ',' + bad[0] + '\n';
    for (const QByteArray &b : bad)
        csv += b + ',' + good + '\n';
    csv += "1,\xFE\n";
    auto *sink = new RowSink;
    ASSERT_TRUE(read(csv, QString(), sink));
    // The first row has its bad value in column b, the next seven have theirs in column a, and the
    // last one is in b again. That makes nine rows with one bad value each.
    ASSERT_EQ(sink->rows.size(), std::size(bad) + 2);
    EXPECT_EQ(sink->rows[0][0], QString::fromUtf8(good));
    EXPECT_EQ(sink->rows[0][1], QString::fromUtf8(bad[0]));
    for (size_t i = 0; i < std::size(bad); ++i) {
        SCOPED_TRACE(bad[i].toHex().toStdString());
        EXPECT_EQ(sink->rows[i + 1][0], QString::fromUtf8(bad[i]));
        EXPECT_TRUE(sink->rows[i + 1][0].contains(QChar(0xFFFD)));
    }
    // Each column is reported once, at its first bad value, so b comes before a. The closing count
    // is of values, not bytes: 1 + 7 + 1 = 9, although several of them hold more than one bad
    // byte.
    EXPECT_EQ(ui.texts(2),
              (QStringList{
                  QStringLiteral("CSV file '%1': column 'b' holds bytes that are not UTF-8, first on row 1; "
                                 "each such byte is read as U+FFFD")
                      .arg(dir.filePath(QStringLiteral("in.csv"))),
                  QStringLiteral("CSV file '%1': column 'a' holds bytes that are not UTF-8, first on row 2; "
                                 "each such byte is read as U+FFFD")
                      .arg(dir.filePath(QStringLiteral("in.csv"))),
                  QStringLiteral("CSV file '%1': 9 values held bytes that are not UTF-8; the encoding key reads "
                                 "another encoding, such as encoding=Latin-1")
                      .arg(dir.filePath(QStringLiteral("in.csv"))),
              }));
}

TEST_F(Csv, AColumnOfIntegersThatADoubleCannotHoldIsReadAsText)
{
    auto *sink = new RowSink;
    // A double holds every whole number up to 2^53, which is 9007199254740992. One more, of either
    // sign, would be rounded, so big and neg become text while exact stays float. The long value
    // in frac has a fraction and so does not count as an integer; it is rounded like any other
    // decimal.
    ASSERT_TRUE(read("big,exact,neg,frac\n"
                     "9007199254740993,9007199254740992,-9007199254740993,1.5\n"
                     "12,4,5,18446744073709551617.5\n",
                     QString(), sink));
    EXPECT_EQ(sink->metas, (std::vector<int>{83, 70, 83, 70}));
    ASSERT_EQ(sink->rows.size(), 2u);
    EXPECT_EQ(sink->rows[0][0], QStringLiteral("9007199254740993"));
    EXPECT_EQ(sink->rows[0][1], QStringLiteral("9007199254740992"));
    EXPECT_EQ(sink->rows[0][2], QStringLiteral("-9007199254740993"));
    // The type belongs to the column, so the small 12 is a text as well.
    EXPECT_EQ(sink->rows[1][0], QStringLiteral("12"));
}

TEST_F(Csv, ALateIntegerThatADoubleCannotHoldFailsAnInferredFloatColumn)
{
    QByteArray csv = "n\n";
    for (int i = 0; i < 1000; ++i)
        csv += "0.5\n";
    csv += "12345678901234567891\n";
    auto *sink = new RowSink;
    EXPECT_FALSE(read(csv, QString(), sink));
    ASSERT_EQ(ui.texts(1).size(), 1);
    EXPECT_TRUE(ui.texts(1)[0].contains(QStringLiteral("line 1002, column 'n': the integer '12345678901234567891' "
                                                       "does not fit a double exactly")))
        << ui.texts(1)[0].toStdString();

    // Declared as float, the column takes the nearest double as asked.
    auto *declared = new RowSink;
    ASSERT_TRUE(read("n\n9007199254740993\n", QStringLiteral("types='float'"), declared));
    // 2^53 + 1 lies halfway between two doubles and goes to the even one, 2^53.
    EXPECT_EQ(declared->rows[0][0], QStringLiteral("9007199254740992"));
}

TEST_F(Csv, ADelimiterOutsideLatin1IsRefused)
{
    struct Case {
        const char *name;
        const char *graph;
    };
    // In the second graph readCSV keeps its default delimiter, so the failure can only come from
    // writeCSV. The euro sign is U+20AC, above the 0xFF where Latin-1 ends.
    const Case cases[] = {
        {"readCSV", "<graph><readCSV id='1' fileName='in.csv' delimiter='\xE2\x82\xAC'/></graph>"},
        {"writeCSV", "<graph><readCSV id='1' fileName='in.csv'/><writeCSV id='2' fileName='out.csv' "
                     "delimiter='\xE2\x82\xAC'/><link from='1:0' to='2:0'/></graph>"},
    };
    writeFileBytes(dir.filePath(QStringLiteral("in.csv")), "a,b\n1,2\n");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ui.lines.clear();
        Graph g(&registry);
        QString err;
        ASSERT_TRUE(g.loadText(c.graph, dir.path(), &err)) << err.toStdString();
        // The graph loads without complaint; the delimiter is refused when it is run.
        EXPECT_FALSE(g.run());
        EXPECT_EQ(
            ui.texts(1),
            QStringList{
                QStringLiteral("%1: the delimiter '\u20AC' is not a Latin-1 character").arg(QLatin1String(c.name))});
        EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("out.csv"))));
    }
}

TEST_F(Csv, FieldsThatStraddleTheReadBufferEndReadAsAnywhereElse)
{
    // Quoted line breaks, doubled quotes, CRLF, missing and empty values,
    // and a last record with a field too few, so that the line it names is
    // checked too.
    const QByteArray tricky = "\"q\"\"x\r\ny\",\"\"\r\n"
                              "z,\r\n"
                              ",\"a\"\"\"\"b\"\n"
                              "\"\",\"\n\"\r\n"
                              "\"\xC3\xA9\",\xE2\x82\xAC\n"
                              "last\r\n";
    auto *referenceSink = new RowSink;
    // Reads the tricky records near the start of a small file, where no buffer edge comes near,
    // and takes that result as the measure for the loop below. This read fails on purpose, on the
    // last record, so that its line number can be compared too.
    EXPECT_FALSE(read("t,u\npad,1\n" + tricky, QString(), referenceSink));
    const std::vector<QStringList> reference = referenceSink->rows; // the sink goes with its graph
    const QStringList referenceErrors = ui.texts(1);
    ASSERT_EQ(referenceErrors.size(), 1);
    EXPECT_TRUE(referenceErrors[0].contains(QStringLiteral("line 10 has 1 field,")))
        << referenceErrors[0].toStdString();
    ASSERT_EQ(reference.size(), 6u);
    EXPECT_EQ(reference[1], (QStringList{QStringLiteral("q\"x\r\ny"), QString()}));
    EXPECT_EQ(reference[3], (QStringList{QStringLiteral("<null>"), QStringLiteral("a\"\"b")}));

    // Has to match the size of the reader's buffer. If the two differ the test still passes, but
    // no field lies across the edge any more.
    constexpr int bufferEnd = 1 << 20;
    // Moves the buffer's end through the tricky bytes one at a time, from just before the first to
    // just after the last, so that it splits each quote pair, CRLF and character once.
    for (int k = 0; k <= tricky.size(); ++k) {
        SCOPED_TRACE(k);
        ui.lines.clear();
        // The pad row ends k bytes before the buffer's end.
        const QByteArray head = "t,u\n";
        // The head has 4 bytes and the end of the pad row 3, so the bytes before the tricky part
        // add up to bufferEnd - k. For k = 0 that is 4 + 1048569 + 3 = 1048576.
        const QByteArray pad = QByteArray(bufferEnd - k - int(head.size()) - 3, 'p') + ",1\n";
        auto *sink = new RowSink;
        EXPECT_FALSE(read(head + pad + tricky, QString(), sink));
        EXPECT_EQ(ui.texts(1), referenceErrors);
        ASSERT_EQ(sink->rows.size(), reference.size());
        // Row 0 is the pad row, whose long text differs from the reference by design.
        for (size_t r = 1; r < reference.size(); ++r)
            EXPECT_EQ(sink->rows[r], reference[r]) << "row " << r;
    }
}

TEST_F(Csv, AFieldLargerThanTheReadBufferIsReadWhole)
{
    // Five bytes repeated 600000 times make a field of 3 million bytes, several times a buffer of
    // 1 MiB. Each doubled quote becomes one, so 2.4 million characters are expected. The row after
    // it shows that the reader finds its place again.
    const QByteArray big = QByteArray("ab\"\"\n").repeated(600000);
    auto *sink = new RowSink;
    ASSERT_TRUE(read("n,t\n1,\"" + big + "\"\r\n2,x\n", QString(), sink));
    ASSERT_EQ(sink->rows.size(), 2u);
    EXPECT_EQ(sink->rows[0][1], QString::fromLatin1(QByteArray("ab\"\n").repeated(600000)));
    EXPECT_EQ(sink->rows[1], (QStringList{QStringLiteral("2"), QStringLiteral("x")}));
}

TEST_F(Csv, ATextLongerThanACellCanHoldFailsTheRun)
{
    // One character more than a cell's prefix can count, gzip-compressed so
    // that the file stays small; a cut text would read as a shorter one.
    const QString path = dir.filePath(QStringLiteral("long.csv.gz"));
    gzFile gz = gzopen(path.toLocal8Bit().constData(), "wb1");
    ASSERT_NE(gz, nullptr);
    const QByteArray head = "n,s\n1,a\n2,";
    ASSERT_EQ(gzwrite(gz, head.constData(), unsigned(head.size())), int(head.size()));
    const QByteArray chunk(1 << 20, 'a');
    // One character over the limit makes 268435455 bytes, written as 255 full chunks and a last
    // one of 1048575. Taking the smaller of the two sizes keeps the unsigned count from wrapping
    // below zero.
    for (uint32_t left = cells::maxTextUnits + 1; left > 0;) {
        const unsigned n = unsigned(std::min<uint32_t>(left, uint32_t(chunk.size())));
        ASSERT_EQ(gzwrite(gz, chunk.constData(), n), int(n));
        left -= n;
    }
    ASSERT_EQ(gzwrite(gz, "\n", 1), 1);
    // Closing writes out what zlib still holds, so it has to happen before the graph opens the
    // file.
    ASSERT_EQ(gzclose(gz), Z_OK);

    auto *sink = new RowSink;
    graph = std::make_unique<Graph>(&registry);
    QString err;
    ASSERT_TRUE(graph->loadText("<graph><readCSV id='1' fileName='long.csv.gz'/></graph>", dir.path(), &err))
        << err.toStdString();
    graph->addAction(sink, 2);
    ASSERT_TRUE(graph->link(1, 0, 2, 0, &err));
    EXPECT_FALSE(graph->run());
    // The good row before the long text has arrived; the long one is not passed on in a shortened
    // form.
    EXPECT_EQ(sink->rows.size(), 1u);
    EXPECT_EQ(ui.texts(1), QStringList{QStringLiteral("CSV file '%1': line 3, column 's': the text on row 2 is longer "
                                                      "than a cell can hold (268435454 characters)")
                                           .arg(path)});
}

TEST_F(Csv, EveryValueWrittenReadsBackTheSame)
{
    std::vector<double> doubles = {0.0,
                                   -0.0,
                                   1e-7,
                                   9.999999999999999e-8,
                                   1e21,
                                   9.999999999999999e20,
                                   0.1,
                                   1.0 / 3,
                                   -2.5e-300,
                                   5e-324,
                                   1.7976931348623157e308,
                                   -123456.789,
                                   2147483648.0,
                                   1.0,
                                   -42.0,
                                   1e15,
                                   9007199254740991.0,
                                   9007199254740992.0,
                                   -9007199254740994.0,
                                   1e20};
    uint64_t state = 0x9E3779B97F4A7C15ull;
    while (doubles.size() < 400) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        double d;
        std::memcpy(&d, &state, 8);
        // Only finite numbers go through the round trip; the loop draws on until there are 400
        // values.
        if (std::isfinite(d))
            doubles.push_back(d);
    }
    const QString texts[] = {QString(),
                             QStringLiteral("plain"),
                             QStringLiteral("a,b"),
                             QStringLiteral("q\"q\"\""),
                             QStringLiteral("l1\nl2"),
                             QStringLiteral("cr\r"),
                             QStringLiteral("\u00e9\u20ac\U0001F600"),
                             QStringLiteral(" lead and trail "),
                             QStringLiteral("\"")};
    std::vector<std::vector<Value>> rows;
    // The integers are multiples of 5368709 and reach 2142114891 at the last index, 399, so they
    // spread over nearly the whole range that an integer column of readCSV takes.
    for (size_t i = 0; i < doubles.size(); ++i) {
        const QString &t = texts[i % std::size(texts)];
        rows.push_back({Value::real(doubles[i]), Value::integer(quint32(i * 5368709u % 2147483648u)), Value::text(t),
                        i % 7 == 3 ? Value::missing(Value::MissingText) : Value::text(t + QString::number(i))});
    }
    // Missing cells in three columns beside an empty text in the fourth, which must stay apart
    // after the round trip.
    rows.push_back({Value::missing(Value::MissingFloat), Value::missing(Value::MissingInt),
                    Value::missing(Value::MissingText), Value::text(QString())});
    // A text whose field is larger than the writer's buffer and the reader's.
    rows.push_back({Value::real(1), Value::integer(1), Value::text(QStringLiteral("a\"\u00e9,\n").repeated(400000)),
                    Value::text(QStringLiteral("after"))});
    auto *source = new RowSource({QStringLiteral("f"), QStringLiteral("i"), QStringLiteral("t"), QStringLiteral("u")},
                                 {70, 75, 83, 83}, rows);
    ASSERT_TRUE(write(source, QStringLiteral("in.csv")));

    // The texts the host gives for the source's cells, read back through readCSV.
    auto *expected = new RowSource({QStringLiteral("f"), QStringLiteral("i"), QStringLiteral("t"), QStringLiteral("u")},
                                   {70, 75, 83, 83}, rows);
    // The two actions are made here and not loaded from XML, so this graph needs no registry. A
    // second source with the same rows is used because the first went to the graph that wrote the
    // file.
    Graph g;
    auto *direct = new RowSink;
    g.addAction(expected, 1);
    g.addAction(direct, 2);
    ASSERT_TRUE(g.link(1, 0, 2, 0, nullptr));
    ASSERT_TRUE(g.run());

    auto *back = new RowSink;
    graph = std::make_unique<Graph>(&registry);
    QString err;
    // The types are declared so that the check is on the values alone, whatever inference would
    // make of the columns.
    ASSERT_TRUE(graph->loadText("<graph><readCSV id='1' fileName='in.csv' types='float,int,text,text'/></graph>",
                                dir.path(), &err));
    graph->addAction(back, 2);
    ASSERT_TRUE(graph->link(1, 0, 2, 0, &err));
    ASSERT_TRUE(graph->run());
    ASSERT_EQ(back->rows.size(), direct->rows.size());
    for (size_t r = 0; r < direct->rows.size(); ++r)
        EXPECT_EQ(back->rows[r], direct->rows[r]) << "row " << r;
}

TEST(CsvText, WholeDoublesGetTheShortestTextThatReadsBack)
{
    std::vector<double> values = {
        1,    -1,          42, 1e15, 123456789012345.0, 9007199254740991.0, -9007199254740991.0, 9007199254740992.0,
        1e20, 4294967296.0};
    uint64_t state = 12345;
    for (int i = 0; i < 2000; ++i) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // Shifting by at least 11 leaves no more than 53 bits, which a double holds exactly. The
        // larger shifts, up to 50, give numbers down to 14 bits, so many lengths are covered.
        values.push_back(double(int64_t(state >> (11 + i % 40))) * (i % 2 ? -1 : 1));
    }
    for (double d : values) {
        SCOPED_TRACE(d);
        char fast[cells::floatTextRoom];
        // floatToText returns the end of what it wrote, so the length is the distance from the
        // start of the array.
        const std::string got(fast, size_t(cells::floatToText(fast, d) - fast));
        char general[400];
        const auto r = std::to_chars(general, general + sizeof general, d, std::chars_format::fixed);
        EXPECT_EQ(got, std::string(general, size_t(r.ptr - general)));
        double back = 0;
        std::from_chars(got.data(), got.data() + got.size(), back);
        EXPECT_EQ(back, d);
    }
}

TEST_F(Csv, TextsAreQuotedWhenTheirBytesNeedItWhereverTheyFall)
{
    // Each odd piece at every place of texts long and short enough to end in
    // any part of a run of plain characters; the delimiter 0xA7 is also the
    // last byte of the UTF-8 of U+00E7.
    const QString odd[] = {QString(),
                           QStringLiteral(","),
                           QStringLiteral(";"),
                           QStringLiteral("\t"),
                           QStringLiteral("\""),
                           QStringLiteral("\n"),
                           QStringLiteral("\r"),
                           QStringLiteral("\u00a7"),
                           QStringLiteral("\u00e7"),
                           QStringLiteral("\u00e9"),
                           QStringLiteral("\u20ac"),
                           QStringLiteral("\U0001F600"),
                           QString(QChar(0xD800)),
                           QString(QChar(0xDC00)),
                           QStringLiteral("\u00e9x\u20ac"),
                           QStringLiteral("\u00e7\u00e7,")};
    for (const QString &delimiter :
         {QStringLiteral(","), QStringLiteral(";"), QStringLiteral("tab"), QStringLiteral("\u00a7")}) {
        SCOPED_TRACE(delimiter.toStdString());
        // Repeats the rule for the key: the word tab means the tab character, and any other value
        // is taken as one Latin-1 byte.
        const char delim = delimiter == QLatin1String("tab") ? '\t' : char(delimiter.at(0).unicode());
        std::vector<std::vector<Value>> rows;
        QByteArray expected = "t\n";
        // Lengths on both sides of 4, 8, 16 and 32, so that the odd piece falls inside, at the
        // edge of and after runs of those sizes.
        for (int length : {0, 1, 3, 4, 7, 8, 9, 15, 16, 17, 23, 33}) {
            const QString plain = QStringLiteral("abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGH").left(length);
            for (const QString &piece : odd) {
                // An empty piece gives the same text at every place, so its step is large enough
                // to end the loop after one round.
                for (int at = 0; at <= length; at += piece.isEmpty() ? length + 1 : 1) {
                    const QString text = plain.left(at) + piece + plain.mid(at);
                    rows.push_back({Value::text(text)});
                    const QByteArray bytes = text.toUtf8();
                    // The delimiter is looked for among the UTF-8 bytes, not the characters. With
                    // 0xA7 as delimiter the text U+00E7, bytes C3 A7, therefore needs quotes
                    // although it does not hold that character.
                    if (bytes.isEmpty() || bytes.contains(delim) || bytes.contains('"') || bytes.contains('\n') ||
                        bytes.contains('\r'))
                        expected += '"' + QByteArray(bytes).replace('"', "\"\"") + '"';
                    else
                        expected += bytes;
                    expected += '\n';
                }
            }
        }
        const QString attrs = QStringLiteral("delimiter='%1'").arg(delimiter);
        ASSERT_TRUE(write(new RowSource({QStringLiteral("t")}, {83}, rows), QStringLiteral("out.csv"), attrs));
        const QByteArray got = readFileBytes(dir.filePath(QStringLiteral("out.csv")));
        ASSERT_EQ(got.size(), expected.size());
        const QList<QByteArray> gotLines = got.split('\n');
        const QList<QByteArray> expectedLines = expected.split('\n');
        // Compared line by line so that a failure names the place. The split is at each line feed,
        // inside quotes too, so these are lines of the file and not records.
        for (qsizetype i = 0; i < expectedLines.size(); ++i)
            EXPECT_EQ(gotLines.value(i).toStdString(), expectedLines[i].toStdString()) << "line " << i;
    }
}

namespace {


} // namespace

TEST(CsvText, EveryDoubleGetsTheTextOfTheGeneralShortestSearch)
{
    std::vector<double> values;
    // Adds the value and the given number of nearest doubles on either side of it. For the largest
    // double the steps upward reach infinity, so that goes through the comparison as well.
    auto addWithNeighbours = [&values](double d, int steps) {
        values.push_back(d);
        double up = d;
        double down = d;
        for (int i = 0; i < steps; ++i) {
            up = std::nextafter(up, HUGE_VAL);
            down = std::nextafter(down, -HUGE_VAL);
            values.push_back(up);
            values.push_back(down);
        }
    };
    // The bounds of plain notation, the powers of ten around them and
    // between, and the integers from 2^50 to 2^53 where the digits stop
    // fitting, on both sides and scaled down to decimals.
    addWithNeighbours(0, 3);
    addWithNeighbours(1e-7, 3);
    addWithNeighbours(1e21, 3);
    for (int e = -20; e <= 25; ++e)
        addWithNeighbours(std::pow(10.0, e), 4);
    for (int e = 49; e <= 54; ++e) {
        for (int k = 0; k <= 16; ++k) {
            addWithNeighbours(std::ldexp(1.0, e) / std::pow(10.0, k), 3);
            addWithNeighbours((std::ldexp(1.0, e) - 1) / std::pow(10.0, k), 3);
        }
    }
    for (double d :
         {0.1, 0.2, 0.3, 0.7, 1.1, 2.675, 1.005, 0.015625, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308})
        addWithNeighbours(d, 2);

    // The fixed start value makes every run test the same numbers, so a failure can be repeated.
    uint64_t state = 987654321;
    auto next = [&state] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return state;
    };
    for (int i = 0; i < 200000; ++i) {
        // Any bit pattern but a NaN's.
        uint64_t bits = next();
        double d;
        std::memcpy(&d, &bits, 8);
        if (std::isfinite(d))
            values.push_back(d);
        // A decimal of up to 15 places and up to 17 digits, as a parser
        // reads it.
        const int places = int(next() >> 60) % 16;
        const int digits = 1 + int((next() >> 32) % 17);
        const uint64_t m = (next() >> 8) % uint64_t(std::pow(10.0, digits));
        // The parser rounds the decimal to the nearest double: 12345 with 3 places is read from
        // 12345e-3 and gives the double closest to 12.345. Dividing by a power of ten instead
        // could round twice.
        const std::string text = std::to_string(m) + "e-" + std::to_string(places);
        double parsed = 0;
        std::from_chars(text.data(), text.data() + text.size(), parsed);
        values.push_back(i % 2 ? -parsed : parsed);
        // The same digits with up to 30 zeros after them.
        const std::string large = std::to_string(m) + "e" + std::to_string(int(next() >> 59));
        std::from_chars(large.data(), large.data() + large.size(), parsed);
        values.push_back(i % 2 ? parsed : -parsed);
        // Steps of a quarter, thousandths, sevenths and 10^17.
        values.push_back(double(i) * 0.25);
        values.push_back(1e-3 * double(i % 9973));
        values.push_back(double(i) / 7.0);
        values.push_back(double(i) * 1e17);
    }

    int failures = 0;
    for (double d : values) {
        char out[cells::floatTextRoom];
        const std::string got(out, size_t(cells::floatToText(out, d) - out));
        const std::string want = libraryShortestText(d);
        if (got != want) {
            // The bits are printed because neighbouring doubles can look the same in a shorter
            // decimal form.
            ADD_FAILURE() << "bits " << std::hex << std::bit_cast<uint64_t>(d) << ": " << got << " instead of " << want;
            // There are over a million values, so a general mistake would flood the log; twenty
            // examples are enough.
            if (++failures == 20)
                break;
        }
    }
}

namespace {

// Puts the two bytes of each code unit in the order asked for by arithmetic, so the result does
// not depend on the machine. U+20AC becomes AC 20 in little-endian order and 20 AC in the other; a
// surrogate pair is two units, each ordered by itself.
QByteArray utf16(const QString &text, bool littleEndian, bool mark)
{
    QByteArray b;
    if (mark)
        b += littleEndian ? QByteArray("\xFF\xFE", 2) : QByteArray("\xFE\xFF", 2);
    for (QChar c : text) {
        const char lo = char(c.unicode() & 0xFF), hi = char(c.unicode() >> 8);
        b.append(littleEndian ? lo : hi);
        b.append(littleEndian ? hi : lo);
    }
    return b;
}

} // namespace

TEST_F(Csv, ReadsTheEncodingThatTheKeyOrAByteOrderMarkGives)
{
    // Quotes, doubled quotes and a line break inside a field, a character
    // outside the basic plane: the scan must see them after decoding.
    const QString text = QStringLiteral("name,note\nM\u00fcller,\"\u20ac \"\"x\"\"\n\U0001D11E\"\n");
    const QStringList unicodeRow{QStringLiteral("M\u00fcller"), QStringLiteral("\u20ac \"x\"\n\U0001D11E")};
    // The mark decides over the key: in the last case UTF-16 is read in spite of
    // encoding='Latin-1', at the price of one warning. Byte 0x80 tells the two single-byte
    // encodings apart, as it is U+0080 in Latin-1 and the euro sign in Windows-1252, where the
    // unassigned 0x81 passes through as U+0081.
    struct Case {
        const char *name;
        QByteArray bytes;
        QString encoding;
        QStringList row;
        int warnings;
    } cases[] = {
        {"Latin-1", "name,note\nM\xFCller,\xA9\x80\n", QStringLiteral("Latin-1"),
         {QStringLiteral("M\u00fcller"), QStringLiteral("\u00a9\u0080")}, 0},
        {"ISO-8859-1, any case", "name,note\nM\xFCller,x\n", QStringLiteral("iso-8859-1"),
         {QStringLiteral("M\u00fcller"), QStringLiteral("x")}, 0},
        {"Windows-1252", "name,note\nM\xFCller,\x80\x93x\x94\x81\x9F\n", QStringLiteral("Windows-1252"),
         {QStringLiteral("M\u00fcller"), QStringLiteral("\u20ac\u201cx\u201d\u0081\u0178")}, 0},
        {"UTF-16LE by its mark", utf16(text, true, true), QString(), unicodeRow, 0},
        {"UTF-16BE by its mark", utf16(text, false, true), QString(), unicodeRow, 0},
        {"UTF-16 without a mark is little-endian", utf16(text, true, false), QStringLiteral("UTF-16"), unicodeRow, 0},
        {"UTF-16 names either order", utf16(text, false, true), QStringLiteral("utf-16"), unicodeRow, 0},
        {"UTF-16BE without a mark", utf16(text, false, false), QStringLiteral("UTF-16BE"), unicodeRow, 0},
        {"UTF-8 with a mark", "\xEF\xBB\xBF" + text.toUtf8(), QStringLiteral("UTF-8"), unicodeRow, 0},
        {"a mark that the key contradicts", utf16(text, true, true), QStringLiteral("Latin-1"), unicodeRow, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ui.lines.clear();
        auto *sink = new RowSink;
        // A null encoding leaves the attribute out altogether, so that only the mark can tell what
        // the bytes are.
        const QString attrs = c.encoding.isNull() ? QString() : QStringLiteral("encoding='%1'").arg(c.encoding);
        ASSERT_TRUE(read(c.bytes, attrs, sink)) << ui.texts(1).join(QLatin1Char('\n')).toStdString();
        EXPECT_EQ(sink->names, (QStringList{QStringLiteral("name"), QStringLiteral("note")}));
        ASSERT_EQ(sink->rows.size(), 1u);
        EXPECT_EQ(sink->rows[0], c.row);
        EXPECT_EQ(ui.texts(2).size(), c.warnings) << ui.texts(2).join(QLatin1Char('\n')).toStdString();
    }
}

TEST_F(Csv, DecodesCharactersThatStraddleTheReadsOfALargeFile)
{
    // Rows of odd byte lengths, so that the reads end inside a character and
    // inside a surrogate pair somewhere in the file.
    QString text = QStringLiteral("a,b\n");
    const QString row = QStringLiteral("\U0001D11E\u00e9x,\u20ac\n");
    // With 14 bytes a row the UTF-16 files come to about 2.8 million bytes, and with 6 bytes a row
    // the Windows-1252 one to 1.2 million, so each is longer than 1 MiB.
    const int rows = 200000;
    for (int i = 0; i < rows; ++i)
        text += row;
    struct Case {
        const char *name;
        QByteArray bytes;
        QString encoding;
        QStringList row;
    } cases[] = {
        {"UTF-16LE", utf16(text, true, true), QString(), {QStringLiteral("\U0001D11E\u00e9x"), QStringLiteral("\u20ac")}},
        {"UTF-16BE", utf16(text, false, false), QStringLiteral("UTF-16BE"),
         {QStringLiteral("\U0001D11E\u00e9x"), QStringLiteral("\u20ac")}},
        {"Windows-1252", QByteArray("a,b\n") + QByteArray("\xE9xy,\x80\n").repeated(rows), QStringLiteral("cp1252"),
         {QStringLiteral("\u00e9xy"), QStringLiteral("\u20ac")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto *sink = new RowSink;
        ASSERT_TRUE(read(c.bytes, c.encoding.isNull() ? QString() : QStringLiteral("encoding='%1'").arg(c.encoding),
                         sink));
        ASSERT_EQ(sink->rows.size(), size_t(rows));
        size_t same = 0;
        // Counts the equal rows and checks once, so that a decoding fault gives one message and
        // not up to 200000.
        for (const QStringList &r : sink->rows)
            same += r == c.row;
        EXPECT_EQ(same, size_t(rows));
    }
}

TEST_F(Csv, BrokenUtf16AndAnUnknownEncodingAreToldOf)
{
    auto *sink = new RowSink;
    // A lone low surrogate, a high one before a letter, a high one and an odd
    // byte at the end.
    const QByteArray bytes = QByteArray("a\0,\0b\0\n\0\x00\xDC\x00\xD8y\0,\0\x00\xD8x", 19);
    // The text has zero bytes inside, so its length of 19 is given explicitly. Each broken part
    // becomes one U+FFFD: the low surrogate DC00 and the high one D800 before the y, then D800 at
    // the end and the single byte left over. The y itself is kept.
    ASSERT_TRUE(read(bytes, QStringLiteral("encoding='UTF-16LE'"), sink));
    ASSERT_EQ(sink->rows.size(), 1u);
    EXPECT_EQ(sink->rows[0], (QStringList{QStringLiteral("\ufffd\ufffdy"), QStringLiteral("\ufffd\ufffd")}));

    auto *other = new RowSink;
    // The name of the encoding is checked when the graph runs, since read() expects the loading to
    // succeed. The comparison with the full list also shows that the broken UTF-16 above gave no
    // error.
    EXPECT_FALSE(read("a\n1\n", QStringLiteral("encoding='EBCDIC'"), other));
    EXPECT_EQ(ui.texts(1), (QStringList{QStringLiteral("readCSV: unknown encoding 'EBCDIC' (UTF-8, Latin-1, "
                                                       "Windows-1252, UTF-16, UTF-16LE or UTF-16BE)")}));
}
