/*
 * Builds small graphs by hand, runs them and checks that rows, column declarations, failures and
 * stops travel along the links as expected. The sources, pass-through and sinks defined here
 * follow one protocol: a run routine is called again until it returns true or the run is stopped,
 * takes rows with getNextRowFromInPin and hands one on with setRowReadyForOutput. A test adds
 * actions under numeric ids, links their pins, calls run() and then reads the counters the actions
 * kept. The Scheduler tests do this once with one thread and once pipelined. The remaining tests
 * cover refused links, the expansion of names, and graph files.
 */
#include "support/test_support.h"

#include "tessaril/action_registry.h"
#include "tessaril/global_parameters.h"
#include "tessaril/graph.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>

namespace {

// Row i holds the number i and the text "row i", the same content that CountingSource emits, so 2
// gives (0, "row 0") and (1, "row 1").
std::vector<std::vector<Value>> numberedRows(int n)
{
    std::vector<std::vector<Value>> rows;
    for (int i = 0; i < n; ++i)
        rows.push_back({Value::integer(quint32(i)), Value::text(QStringLiteral("row %1").arg(i))});
    return rows;
}

// The type codes 75 and 83 are the ones the fan-out test expects to find again in its sink.
RowSource *twoColumnSource(int n)
{
    return new RowSource({QStringLiteral("n"), QStringLiteral("label")}, {75, 83}, numberedRows(n));
}

// What the scheduler tests' own actions share.
class TestAction : public ActionItem {
public:
    // There is no XML and no parameter object behind these actions; tests set them up through
    // constructor arguments and public fields.
    TestAction() : ActionItem(XMLNode(), nullptr) {}
    const char *getClassName() const override { return "testAction"; }
    QString getDescription() const override { return {}; }
    void saveParameters(QTextStream &) override {}
    ActionItem *createFromXML(const XMLNode &, GlobalParameters *) override { return nullptr; }
    bool close() override
    {
        ++closeCount;
        return false;
    }
    // Expected to be 1 after a run, or 0 for an action whose init was never reached.
    int closeCount = 0;

protected:
    // Reports a failure in three places: the log, the run status of the whole graph and this
    // action's own error flag. It returns true so that init can pass the result straight on, where
    // true means failure.
    bool fail(const QString &why)
    {
        MainUI::instance()->addLog(1, why);
        globals()->setRunStatus(GlobalParameters::Failed);
        m_errorFlag = true;
        return true;
    }
};

// Declares its columns on its output row and ends without a row.
class EmptyTableSource : public TestAction {
public:
    // The routine returns true on its first call, so it runs a single time.
    void setRunRoutine() override { installRunRoutine(&EmptyTableSource::declare); }

private:
    bool declare()
    {
        OneRow *row = getOutputRowForOutputPin(0);
        // The columns must exist before they are named and typed, as both steps address them by
        // position.
        row->setNumberOfColumns(3);
        row->setColName({QStringLiteral("n"), QStringLiteral("x"), QStringLiteral("label")});
        row->setMetaType(0, MetaInfo(MetaTypeInteger, -1));
        row->setMetaType(1, MetaInfo(MetaTypeFloat, -1));
        // setRowReadyForOutput is never called, so the columns set on the row are all that the
        // next action can learn.
        return true;
    }
};

// At the end of its input, keeps what the host says the columns were.
class ColumnsSink : public TestAction {
public:
    // The pin count has to be set before linking, because Graph::link refuses an input pin the
    // action does not have.
    ColumnsSink() { m_nbInputPins = 1; }
    void setRunRoutine() override { installRunRoutine(&ColumnsSink::take); }

    // Stays false when the host has no columns to give at the end, as after a table with rows.
    bool declared = false;
    QStringList names;
    QStringList values;
    int rows = 0;

private:
    bool take()
    {
        // A null pointer marks the end of the input; until then one row is counted per call.
        if (getNextRowFromInPin(0)) {
            ++rows;
            return false;
        }
        if (const OneRow *c = getColumnsOfInPin(0)) {
            declared = true;
            names = c->getColNamesDeep();
            // A missing cell is recorded as a visible word, since a null QString and an empty one
            // would compare equal in the test.
            for (int i = 0; i < c->nCol(); ++i)
                values << (c->col(i).isNull() ? QStringLiteral("<null>") : c->col(i));
        }
        return true;
    }
};

// Emits numbered rows (an integer and a text) until told to stop, from one
// buffer that it fills again for every row, as readers do.
class CountingSource : public TestAction {
public:
    // A negative count, the default, means no end: the source then runs until the graph stops it.
    explicit CountingSource(qint64 rows = -1) : m_rows(rows) {}
    void setRunRoutine() override { installRunRoutine(&CountingSource::emitRow); }
    // Counts the rows handed on and is at the same time the number of the next row.
    qint64 emitted = 0;

private:
    bool emitRow()
    {
        // Tested before a row is built, so a count of 0 gives no row at all.
        if (m_rows >= 0 && emitted == m_rows)
            return true;
        OneRow *row = getOutputRowForOutputPin(0);
        // The columns are set up on the first call only; later calls find them on the row and just
        // replace the cells.
        if (row->nCol() == 0) {
            row->setNumberOfColumns(2);
            row->setColName({QStringLiteral("n"), QStringLiteral("label")});
            row->setMetaType(0, MetaInfo(MetaTypeInteger, -1));
        }
        const quint32 n = quint32(emitted);
        // The buffer holds the number in bytes 0 to 3, the text's length prefix in byte 4 and its
        // UTF-16 characters from byte 5 on. Copying with memcpy avoids any demand on alignment,
        // which the odd offset 5 would not meet.
        std::memcpy(m_buffer, &n, 4);
        const QString label = QStringLiteral("row %1").arg(n);
        // The prefix is 128 plus the length plus 1: "row 7" has 5 characters and gets 134. The
        // extra 1 keeps an empty text (129) apart from a missing one (128).
        m_buffer[4] = char(128 + label.size() + 1);
        std::memcpy(m_buffer + 5, label.constData(), size_t(label.size()) * 2);
        // The cells are pointers into m_buffer, not copies. The next call overwrites them, so a
        // row that is still waiting or held by a reader stays right only if the host keeps its
        // content.
        row->getAllColForWrite()[0] = m_buffer;
        row->getAllColForWrite()[1] = m_buffer + 4;
        ++emitted;
        setRowReadyForOutput(0);
        return false;
    }
    qint64 m_rows;
    // The longest label is "row " with 10 digits, 14 characters or 28 bytes, so at most 5 + 28 =
    // 33 bytes are used.
    char m_buffer[64] = {};
};

// Takes the first row of pin 0, then every row of pin 1, then the rest of
// pin 0 (as writeQVX does with its column types), checking each row's
// number; asks for a stop or fails when told to.
class TwoPinReader : public TestAction {
public:
    TwoPinReader() { m_nbInputPins = 2; }
    void setRunRoutine() override { installRunRoutine(&TwoPinReader::take); }
    // Rows seen on each pin, which is also the number the next row of that pin must carry.
    qint64 rows[2] = {0, 0};
    // Once false it stays false, so a single misplaced row is still visible after the run.
    bool inOrder = true;

private:
    // Expects the rows of a pin to be numbered from 0 without gaps: the third row must hold 2 and
    // "row 2". The count goes up after the comparison for that reason.
    bool check(const OneRow *row, int pin)
    {
        quint32 n;
        std::memcpy(&n, row->cell(0), 4);
        inOrder = inOrder && n == quint32(rows[pin]) && row->col(1) == QStringLiteral("row %1").arg(n);
        ++rows[pin];
        return true;
    }
    // Does all its reading in one call, pulling rows in loops of its own instead of returning
    // after each. If pin 0 is empty it ends without touching pin 1.
    bool take()
    {
        const OneRow *first = getNextRowFromInPin(0);
        if (!first)
            return true;
        check(first, 0);
        while (const OneRow *r = getNextRowFromInPin(1))
            check(r, 1);
        // The first row of pin 0 is still this action's to read.
        inOrder = inOrder && first->col(1) == QStringLiteral("row 0");
        // The pointer to the first row is not used again once the next row of pin 0 has been asked
        // for.
        while (const OneRow *r = getNextRowFromInPin(0))
            check(r, 0);
        return true;
    }
};

// Reads its input and passes every row on.
class PassOn : public TestAction {
public:
    PassOn() { m_nbInputPins = 1; }
    void setRunRoutine() override { installRunRoutine(&PassOn::take); }

private:
    bool take()
    {
        const OneRow *in = getNextRowFromInPin(0);
        if (!in)
            return true;
        // copyFrom brings the column names and types along with the cells, so this action declares
        // none itself. It has to come before the row is marked ready.
        getOutputRowForOutputPin(0)->copyFrom(*in);
        setRowReadyForOutput(0);
        return false;
    }
};

// A sink that counts its rows, and can stop the run after some (as an
// interrupt does), fail in init, or fail in close.
class CountingSink : public TestAction {
public:
    CountingSink() { m_nbInputPins = 1; }
    void setRunRoutine() override { installRunRoutine(&CountingSink::take); }
    // Returns true for failure. The call is counted first, so that a failing init shows up in
    // initCount too.
    bool init() override
    {
        ++initCount;
        return failInit ? fail(QStringLiteral("init failed")) : false;
    }
    bool close() override
    {
        // Counted before the failure is raised, so closeCount is right in both cases. The result
        // of fail is dropped: the failure travels through the run status and the error flag, while
        // close still returns false.
        TestAction::close();
        if (failClose)
            fail(QStringLiteral("close failed"));
        return false;
    }
    // A stop needs both this pointer and a positive stopAfter; with the defaults the sink never
    // asks for one.
    Graph *stopGraphAfter = nullptr;
    qint64 stopAfter = 0;
    bool failInit = false;
    bool failClose = false;
    int initCount = 0;
    // Counts calls of the routine, including the one that finds the input at its end, so 0 proves
    // that the action never ran.
    int runs = 0;
    qint64 rows = 0;

private:
    bool take()
    {
        ++runs;
        if (!getNextRowFromInPin(0))
            return true;
        // The comparison is for equality, so the stop is requested once even if more rows arrive
        // afterwards.
        if (++rows == stopAfter && stopGraphAfter)
            stopGraphAfter->requestStop();
        return false;
    }
};

// Runs the graph; a graph that does not finish within a minute is stopped
// and reported, so that a deadlock fails the test instead of hanging it.
bool runOrReport(Graph &g, bool *finished)
{
    // The run gets a thread of its own so that this one can wait with a time limit.
    auto run = std::async(std::launch::async, [&g] { return g.run(); });
    *finished = run.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
    if (!*finished)
        g.requestStop();
    // Waits for run() to return even after a stop, so the thread never outlives the graph it holds
    // by reference. The result is that of run(); whether it came in time is told by finished.
    return run.get();
}

// The parameter is the thread count passed to setThreads. A test that builds its own Graph must
// pass it on itself, or it would run the same way twice. The log recorder is declared before the
// graph, so it is built first and destroyed last.
class Scheduler : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override { g.setThreads(GetParam()); }
    RecordingUI ui;
    Graph g;
};

} // namespace

// GoogleTest needs a distinct name for each value, and everything but 1 is called Pipelined here,
// so a third value would need a name of its own.
INSTANTIATE_TEST_SUITE_P(Threads, Scheduler, ::testing::Values(1, 0), [](const ::testing::TestParamInfo<int> &info) {
    return info.param == 1 ? std::string("OneThread") : std::string("Pipelined");
});

TEST_P(Scheduler, AnEmptyTableHandsItsColumnsDownEveryLinkOfThePin)
{
    g.addAction(new EmptyTableSource, 1);
    auto *a = new ColumnsSink;
    auto *b = new ColumnsSink;
    g.addAction(a, 2);
    g.addAction(b, 3);
    // The arguments are source id, output pin, target id and input pin: output pin 0 of action 1
    // feeds input pin 0 of action 2.
    ASSERT_TRUE(g.link(1, 0, 2, 0, nullptr));
    ASSERT_TRUE(g.link(1, 0, 3, 0, nullptr));
    ASSERT_TRUE(g.run());
    for (const ColumnsSink *s : {a, b}) {
        EXPECT_TRUE(s->declared);
        EXPECT_EQ(s->rows, 0);
        EXPECT_EQ(s->names, (QStringList{QStringLiteral("n"), QStringLiteral("x"), QStringLiteral("label")}));
        // Every cell reads as missing in its own type.
        EXPECT_EQ(s->values,
                  (QStringList{QStringLiteral("<null>"), QStringLiteral("<null>"), QStringLiteral("<null>")}));
    }
}

TEST_P(Scheduler, WriteCsvWritesTheHeaderOfAnEmptyTableAndPassesItsColumnsOn)
{
    QTemporaryDir dir;
    ActionRegistry registry;
    registry.addHostActions();
    // A graph of its own, because writeCSV is created from XML and needs a registry that knows it.
    Graph csv(&registry);
    csv.setThreads(GetParam());
    QString err;
    // The temporary folder is given as the graph's folder, so the relative name out.csv ends up
    // inside it. The loaded action has id 2, which leaves 1 and 3 for the source and the sink.
    ASSERT_TRUE(csv.loadText("<graph><writeCSV id='2' fileName='out.csv'/></graph>", dir.path(), &err))
        << err.toStdString();
    csv.addAction(new EmptyTableSource, 1);
    auto *sink = new ColumnsSink;
    csv.addAction(sink, 3);
    ASSERT_TRUE(csv.link(1, 0, 2, 0, &err)) << err.toStdString();
    ASSERT_TRUE(csv.link(2, 0, 3, 0, &err)) << err.toStdString();
    ASSERT_TRUE(csv.run());
    EXPECT_EQ(readFileBytes(dir.filePath(QStringLiteral("out.csv"))), QByteArray("n,x,label\n"));
    EXPECT_TRUE(sink->declared);
    EXPECT_EQ(sink->names, (QStringList{QStringLiteral("n"), QStringLiteral("x"), QStringLiteral("label")}));
}

// The counterpart of the empty table: the rows themselves carry the columns, so nothing is
// declared at the end.
TEST_P(Scheduler, ATableWithRowsDeclaresNoColumnsAtItsEnd)
{
    g.addAction(twoColumnSource(3), 1);
    auto *sink = new ColumnsSink;
    g.addAction(sink, 2);
    ASSERT_TRUE(g.link(1, 0, 2, 0, nullptr));
    ASSERT_TRUE(g.run());
    EXPECT_EQ(sink->rows, 3);
    EXPECT_FALSE(sink->declared);
}

TEST_P(Scheduler, FansOneOutputPinOutToTwoActionsAndEndsTheirInput)
{
    auto *src = twoColumnSource(5000);
    auto *a = new RowSink;
    auto *b = new RowSink;
    g.addAction(src, 1);
    g.addAction(a, 2);
    g.addAction(b, 3);
    QString err;
    ASSERT_TRUE(g.link(1, 0, 2, 0, &err)) << err.toStdString();
    ASSERT_TRUE(g.link(1, 0, 3, 0, &err)) << err.toStdString();
    ASSERT_TRUE(g.run());
    ASSERT_EQ(a->rows.size(), 5000u);
    ASSERT_EQ(b->rows.size(), 5000u);
    // The source fills the same storage again for every row: each row must
    // still be the one it handed on.
    for (int i = 0; i < 5000; ++i) {
        const QStringList expected{QString::number(i), QStringLiteral("row %1").arg(i)};
        ASSERT_EQ(a->rows[size_t(i)], expected);
        ASSERT_EQ(b->rows[size_t(i)], expected);
    }
    EXPECT_EQ(a->names, (QStringList{QStringLiteral("n"), QStringLiteral("label")}));
    EXPECT_EQ(a->metas, (std::vector<int>{75, 83}));
    EXPECT_EQ(src->closeCount, 1);
    EXPECT_EQ(a->closeCount, 1);
    EXPECT_EQ(b->closeCount, 1);
    EXPECT_EQ(g.stats(src).rowsOut, 5000);
    EXPECT_EQ(g.stats(a).rowsIn, 5000);
}

TEST_P(Scheduler, AFailingActionStopsTheRunAndEveryActionIsClosedOnce)
{
    auto *src = twoColumnSource(3000);
    // The source fails after handing on rows 0 to 1399, so 1600 of its 3000 rows are never made.
    src->failAt = 1400;
    auto *a = new RowSink;
    auto *b = new RowSink;
    g.addAction(src, 1);
    g.addAction(a, 2);
    g.addAction(b, 3);
    ASSERT_TRUE(g.link(1, 0, 2, 0, nullptr));
    ASSERT_TRUE(g.link(1, 0, 3, 0, nullptr));
    EXPECT_FALSE(g.run());
    EXPECT_EQ(g.globals().runStatus(), GlobalParameters::Failed);
    // The rows handed on before the failure reach the readers, as they
    // would one by one.
    EXPECT_EQ(a->rows.size(), 1400u);
    EXPECT_EQ(b->rows.size(), 1400u);
    EXPECT_EQ(src->closeCount, 1);
    EXPECT_EQ(a->closeCount, 1);
    EXPECT_EQ(b->closeCount, 1);
    EXPECT_TRUE(ui.has(1, QStringLiteral("source failed")));
}

TEST_P(Scheduler, AFailedInitStopsTheRunBeforeAnyRowAndClosesWhatWasInitialised)
{
    // The source is endless, so this test would not end if the run went ahead in spite of the
    // failed init.
    auto *src = new CountingSource;
    auto *failing = new CountingSink;
    failing->failInit = true;
    auto *after = new CountingSink;
    g.addAction(src, 1);
    g.addAction(failing, 2);
    g.addAction(after, 3);
    ASSERT_TRUE(g.link(1, 0, 2, 0, nullptr));
    EXPECT_FALSE(g.run());
    EXPECT_EQ(src->emitted, 0);
    EXPECT_EQ(failing->runs, 0);
    EXPECT_EQ(src->closeCount, 1);
    // The action whose init failed is closed as well; the one after it was neither initialised nor
    // closed.
    EXPECT_EQ(failing->closeCount, 1);
    EXPECT_EQ(after->initCount, 0);
    EXPECT_EQ(after->closeCount, 0);
}

TEST_P(Scheduler, AWriterThatFailsInCloseFailsTheRun)
{
    g.addAction(new CountingSource(10000), 1);
    auto *sink = new CountingSink;
    sink->failClose = true;
    g.addAction(sink, 2);
    ASSERT_TRUE(g.link(1, 0, 2, 0, nullptr));
    EXPECT_FALSE(g.run());
    // Every row arrived, so the failed run comes from close alone.
    EXPECT_EQ(sink->rows, 10000);
    EXPECT_TRUE(ui.has(1, QStringLiteral("close failed")));
}

TEST_P(Scheduler, AnActionThatFinishesEarlyStopsItsSource)
{
    // The count is far above the 3 rows the sink takes, so a source that was not stopped shows in
    // emitted.
    auto *src = new CountingSource(10'000'000);
    auto *a = new RowSink;
    a->stopAfter = 3;
    g.addAction(src, 1);
    g.addAction(a, 2);
    ASSERT_TRUE(g.link(1, 0, 2, 0, nullptr));
    bool finished = false;
    // Finishing early is a success, unlike a requested stop.
    EXPECT_TRUE(runOrReport(g, &finished));
    ASSERT_TRUE(finished) << "the source was not stopped";
    EXPECT_EQ(a->rows.size(), 3u);
    EXPECT_LT(src->emitted, 10'000'000);
    EXPECT_EQ(src->closeCount, 1);
    EXPECT_EQ(a->closeCount, 1);
}

TEST_P(Scheduler, AStopEndsTheRunAsAFailureAndClosesEveryActionOnce)
{
    auto *src = new CountingSource; // endless
    auto *pass = new PassOn;
    auto *sink = new CountingSink;
    sink->stopGraphAfter = &g;
    sink->stopAfter = 5000;
    g.addAction(src, 1);
    g.addAction(pass, 2);
    g.addAction(sink, 3);
    ASSERT_TRUE(g.link(1, 0, 2, 0, nullptr));
    ASSERT_TRUE(g.link(2, 0, 3, 0, nullptr));
    bool finished = false;
    EXPECT_FALSE(runOrReport(g, &finished));
    EXPECT_TRUE(finished);
    // More than 5000 rows are allowed, since rows may still reach the sink before the stop takes
    // effect.
    EXPECT_GE(sink->rows, 5000);
    EXPECT_EQ(src->closeCount, 1);
    EXPECT_EQ(pass->closeCount, 1);
    EXPECT_EQ(sink->closeCount, 1);
}

// One source feeds both pins of an action that reads all of its second pin
// while it holds the first row of its first: the rows for the first pin
// wait, however many they are.
TEST_P(Scheduler, AnActionFedTwiceByOneSourceReadsAllOfOnePinFirst)
{
    struct Case {
        const char *name;
        bool throughAnotherAction;
    } cases[] = {{"straight", false}, {"through another action", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Graph diamond;
        diamond.setThreads(GetParam());
        // The reader drains all 200,000 rows of pin 1 while the other 199,999 rows of pin 0 wait.
        // A fixed limit on waiting rows below that would leave the source and the reader waiting
        // for each other.
        const qint64 n = 200'000;
        diamond.addAction(new CountingSource(n), 1);
        auto *reader = new TwoPinReader;
        diamond.addAction(reader, 2);
        if (c.throughAnotherAction) {
            diamond.addAction(new PassOn, 3);
            ASSERT_TRUE(diamond.link(1, 0, 3, 0, nullptr));
            ASSERT_TRUE(diamond.link(3, 0, 2, 0, nullptr));
        } else {
            ASSERT_TRUE(diamond.link(1, 0, 2, 0, nullptr));
        }
        ASSERT_TRUE(diamond.link(1, 0, 2, 1, nullptr));
        bool finished = false;
        EXPECT_TRUE(runOrReport(diamond, &finished));
        ASSERT_TRUE(finished) << "the run was stuck";
        EXPECT_EQ(reader->rows[0], n);
        EXPECT_EQ(reader->rows[1], n);
        EXPECT_TRUE(reader->inOrder);
    }
}

TEST_P(Scheduler, TwoSourcesFeedOneActionAndEveryRowArrivesInOrder)
{
    // The counts differ so that rows delivered to the wrong pin would show.
    g.addAction(new CountingSource(50'000), 1);
    g.addAction(new CountingSource(70'000), 2);
    auto *reader = new TwoPinReader;
    g.addAction(reader, 3);
    ASSERT_TRUE(g.link(1, 0, 3, 0, nullptr));
    ASSERT_TRUE(g.link(2, 0, 3, 1, nullptr));
    bool finished = false;
    EXPECT_TRUE(runOrReport(g, &finished));
    ASSERT_TRUE(finished);
    EXPECT_EQ(reader->rows[0], 50'000);
    EXPECT_EQ(reader->rows[1], 70'000);
    EXPECT_TRUE(reader->inOrder);
}

TEST(Links, RefusesLinksThatCannotWork)
{
    Graph g;
    g.addAction(new RowSink, 1);
    g.addAction(new RowSink, 2);
    g.addAction(twoColumnSource(1), 3);
    QString err;
    EXPECT_TRUE(g.link(1, 0, 2, 0, &err));
    EXPECT_FALSE(g.link(2, 0, 1, 0, &err)); // the pin is taken, and a cycle besides
    // Input pin 0 of action 2 was taken by the first link, and an input pin accepts only one.
    EXPECT_FALSE(g.link(3, 0, 2, 0, &err));
    EXPECT_TRUE(err.contains(QStringLiteral("already linked")));
    // Pins are numbered from 0, so an action with a single input has no pin 1.
    EXPECT_FALSE(g.link(3, 0, 1, 1, &err));
    EXPECT_TRUE(err.contains(QStringLiteral("no input pin 1")));
    EXPECT_FALSE(g.link(9, 0, 1, 0, &err));
}

TEST(Variables, FileNamesVariablesAndExpressions)
{
    Graph g;
    g.globals().setGraphDir(QStringLiteral("/data/graphs"));
    g.setVariable(QStringLiteral("DIR"), QStringLiteral("/out"));
    g.setVariable(QStringLiteral("YEAR"), QStringLiteral("2024"));
    auto *a = new RowSink;
    g.addAction(a, 1);
    // An unknown variable stays in the text as written, percent signs included, and is no error.
    EXPECT_EQ(a->expandString(QStringLiteral("%DIR%/x_%YEAR%.qvx %UNKNOWN%")), QStringLiteral("/out/x_2024.qvx %UNKNOWN%"));
    EXPECT_EQ(a->expandFile(QStringLiteral("in/t.qvx")), QStringLiteral("/data/graphs/in/t.qvx"));
    EXPECT_EQ(a->expandFile(QStringLiteral("%DIR%/t.qvx")), QStringLiteral("/out/t.qvx"));
    // A name with a scheme and the lone dash are not relative files, so the graph's folder is not
    // put in front.
    EXPECT_EQ(a->expandFile(QStringLiteral("hdfs:/user/x/t.qvx")), QStringLiteral("hdfs:/user/x/t.qvx"));
    EXPECT_EQ(a->expandFile(QStringLiteral("-")), QStringLiteral("-"));
    // A leading > makes the rest an expression: "/out", "/sales_", the split value "Paris" and
    // ".qvx" are joined. Without it, as in the next case, only %SplitVal% is replaced and the
    // relative name is placed in the graph's folder.
    EXPECT_EQ(a->expandOutputFile(QStringLiteral(">DIR+\"/sales_\"+SplitVal+\".qvx\""), QStringLiteral("Paris")),
              QStringLiteral("/out/sales_Paris.qvx"));
    EXPECT_EQ(a->expandOutputFile(QStringLiteral("part_%SplitVal%.qvx"), QStringLiteral("Oslo")),
              QStringLiteral("/data/graphs/part_Oslo.qvx"));
    // The reverse of expandFile: the graph's folder is cut off, and a path outside it stays whole.
    EXPECT_EQ(g.globals().contractFile(QStringLiteral("/data/graphs/in/t.qvx")), QStringLiteral("in/t.qvx"));
    EXPECT_EQ(g.globals().contractFile(QStringLiteral("/elsewhere/t.qvx")), QStringLiteral("/elsewhere/t.qvx"));
}

class GraphFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        registry.addHostActions();
        // An empty result means that the plugin was loaded; otherwise it is the reason.
        const QString why = registry.loadPlugin(QStringLiteral(TESSARIL_PLUGIN_PATH));
        ASSERT_TRUE(why.isEmpty()) << why.toStdString();
    }
    ActionRegistry registry;
};

TEST_F(GraphFile, LoadingAndSavingGivesTheSameText)
{
    // The comparison is exact, so this text has to match saveText in quotes, attribute order and
    // line breaks. %OUT% must come back unexpanded and &amp; escaped again.
    const QByteArray text =
        "<graph>\n"
        "<variable name='OUT' value='/tmp/o &amp; p'/>\n"
        "<readCSV id='1' version='1.00' fileName='in.csv' delimiter=';' sortedOn='a'/>\n"
        "<readQVX id='2' version='2.08' fileName='t.qvx' bufferSize='4' convertorPath='/opt/qvd2qvx' convertorOptions='1'/>\n"
        "<ReadHyper id='3' version='3.24' tableName='T' fileName='h.hyper' limit='10' millis='1'/>\n"
        "<writeQVX id='4' version='2.69' split='1' splitVar='Region' filename='%OUT%/x.qvx' tableName='Sales'>\n"
        "  <Date><s>OrderDate</s></Date>\n"
        "</writeQVX>\n"
        "<WriteHyper id='5' version='2.22' filename='out.hyper' rowBuffSz='5000'>\n"
        "  <Spatial><s>geo</s></Spatial>\n"
        "</WriteHyper>\n"
        "<writeTDE id='6' version='2.08' mode='1' filename='old.tde'>\n"
        "  <ToWrite><s>a</s><s>b</s></ToWrite></writeTDE>\n"
        "<writeCSV id='7' version='1.00' fileName='-'/>\n"
        "<link from='1:0' to='4:0'/>\n"
        "<link from='2:0' to='5:0'/>\n"
        "<link from='3:0' to='7:0'/>\n"
        "</graph>\n";
    Graph g(&registry);
    QString err;
    ASSERT_TRUE(g.loadText(text, QStringLiteral("/data"), &err)) << err.toStdString();
    EXPECT_EQ(g.saveText().toUtf8(), text);
    Graph again(&registry);
    ASSERT_TRUE(again.loadText(g.saveText().toUtf8(), QStringLiteral("/data"), &err));
    EXPECT_EQ(again.saveText(), g.saveText());
}

TEST_F(GraphFile, BadGraphFilesSayWhatIsWrongAndWhere)
{
    struct Case {
        const char *xml;
        const char *expected;
    } cases[] = {
        {"<graph><nosuchaction id='1'/></graph>", "unknown action 'nosuchaction'"},
        {"<graph><readCSV id='1' fileName='a'/><readCSV id='1' fileName='b'/></graph>", "unique number"},
        {"<graph><readCSV id='1' fileName='a'/><link from='1:0' to='2:0'/></graph>", "no action with id 2"},
        {"<graph><link from='1' to='2:0'/></graph>", "from='id:pin'"},
        {"<graph><readCSV id='1'", "line 1"},
        {"<notagraph/>", "no <graph> element"},
    };
    for (const Case &c : cases) {
        Graph g(&registry);
        QString err;
        EXPECT_FALSE(g.loadText(c.xml, QStringLiteral("/data"), &err)) << c.xml;
        // Only a part of the message is compared, so its other words may change freely.
        EXPECT_TRUE(err.contains(QLatin1String(c.expected))) << c.xml << " -> " << err.toStdString();
    }
}
