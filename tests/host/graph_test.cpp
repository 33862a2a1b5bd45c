#include "support/test_support.h"

#include "tessaril/action_registry.h"
#include "tessaril/global_parameters.h"
#include "tessaril/graph.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

std::vector<std::vector<Value>> numberedRows(int n)
{
    std::vector<std::vector<Value>> rows;
    for (int i = 0; i < n; ++i)
        rows.push_back({Value::integer(quint32(i)), Value::text(QStringLiteral("row %1").arg(i))});
    return rows;
}

RowSource *twoColumnSource(int n)
{
    return new RowSource({QStringLiteral("n"), QStringLiteral("label")}, {75, 83}, numberedRows(n));
}

// Declares its columns on its output row and ends without a row.
class EmptyTableSource : public ActionItem {
public:
    EmptyTableSource() : ActionItem(XMLNode(), nullptr) {}
    const char *getClassName() const override { return "emptySource"; }
    QString getDescription() const override { return {}; }
    void saveParameters(QTextStream &) override {}
    void setRunRoutine() override { installRunRoutine(&EmptyTableSource::declare); }
    ActionItem *createFromXML(const XMLNode &, GlobalParameters *) override { return nullptr; }

private:
    bool declare()
    {
        OneRow *row = getOutputRowForOutputPin(0);
        row->setNumberOfColumns(3);
        row->setColName({QStringLiteral("n"), QStringLiteral("x"), QStringLiteral("label")});
        row->setMetaType(0, MetaInfo(MetaTypeInteger, -1));
        row->setMetaType(1, MetaInfo(MetaTypeFloat, -1));
        return true;
    }
};

// At the end of its input, keeps what the host says the columns were.
class ColumnsSink : public ActionItem {
public:
    ColumnsSink() : ActionItem(XMLNode(), nullptr) { m_nbInputPins = 1; }
    const char *getClassName() const override { return "columnsSink"; }
    QString getDescription() const override { return {}; }
    void saveParameters(QTextStream &) override {}
    void setRunRoutine() override { installRunRoutine(&ColumnsSink::take); }
    ActionItem *createFromXML(const XMLNode &, GlobalParameters *) override { return nullptr; }

    bool declared = false;
    QStringList names;
    QStringList values;
    int rows = 0;

private:
    bool take()
    {
        if (getNextRowFromInPin(0)) {
            ++rows;
            return false;
        }
        if (const OneRow *c = getColumnsOfInPin(0)) {
            declared = true;
            names = c->getColNamesDeep();
            for (int i = 0; i < c->nCol(); ++i)
                values << (c->col(i).isNull() ? QStringLiteral("<null>") : c->col(i));
        }
        return true;
    }
};

} // namespace

TEST(Scheduler, AnEmptyTableHandsItsColumnsDownEveryLinkOfThePin)
{
    Graph g;
    g.addAction(new EmptyTableSource, 1);
    auto *a = new ColumnsSink;
    auto *b = new ColumnsSink;
    g.addAction(a, 2);
    g.addAction(b, 3);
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

TEST(Scheduler, WriteCsvWritesTheHeaderOfAnEmptyTableAndPassesItsColumnsOn)
{
    QTemporaryDir dir;
    ActionRegistry registry;
    registry.addHostActions();
    Graph g(&registry);
    QString err;
    ASSERT_TRUE(g.loadText("<graph><writeCSV id='2' fileName='out.csv'/></graph>", dir.path(), &err))
        << err.toStdString();
    g.addAction(new EmptyTableSource, 1);
    auto *sink = new ColumnsSink;
    g.addAction(sink, 3);
    ASSERT_TRUE(g.link(1, 0, 2, 0, &err)) << err.toStdString();
    ASSERT_TRUE(g.link(2, 0, 3, 0, &err)) << err.toStdString();
    ASSERT_TRUE(g.run());
    EXPECT_EQ(readFileBytes(dir.filePath(QStringLiteral("out.csv"))), QByteArray("n,x,label\n"));
    EXPECT_TRUE(sink->declared);
    EXPECT_EQ(sink->names, (QStringList{QStringLiteral("n"), QStringLiteral("x"), QStringLiteral("label")}));
}

TEST(Scheduler, ATableWithRowsDeclaresNoColumnsAtItsEnd)
{
    Graph g;
    g.addAction(twoColumnSource(3), 1);
    auto *sink = new ColumnsSink;
    g.addAction(sink, 2);
    ASSERT_TRUE(g.link(1, 0, 2, 0, nullptr));
    ASSERT_TRUE(g.run());
    EXPECT_EQ(sink->rows, 3);
    EXPECT_FALSE(sink->declared);
}

TEST(Scheduler, FansOneOutputPinOutToTwoActionsAndEndsTheirInput)
{
    RecordingUI ui;
    Graph g;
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
    EXPECT_EQ(a->rows[4999], (QStringList{QStringLiteral("4999"), QStringLiteral("row 4999")}));
    EXPECT_EQ(b->rows[0], (QStringList{QStringLiteral("0"), QStringLiteral("row 0")}));
    EXPECT_EQ(a->names, (QStringList{QStringLiteral("n"), QStringLiteral("label")}));
    EXPECT_EQ(a->metas, (std::vector<int>{75, 83}));
    EXPECT_EQ(src->closeCount, 1);
    EXPECT_EQ(a->closeCount, 1);
    EXPECT_EQ(b->closeCount, 1);
    EXPECT_EQ(g.stats(src).rowsOut, 5000);
    EXPECT_EQ(g.stats(a).rowsIn, 5000);
}

TEST(Scheduler, AFailingActionStopsTheRunAndEveryActionIsClosedOnce)
{
    RecordingUI ui;
    Graph g;
    auto *src = twoColumnSource(100);
    src->failAt = 10;
    auto *a = new RowSink;
    auto *b = new RowSink;
    g.addAction(src, 1);
    g.addAction(a, 2);
    g.addAction(b, 3);
    ASSERT_TRUE(g.link(1, 0, 2, 0, nullptr));
    ASSERT_TRUE(g.link(1, 0, 3, 0, nullptr));
    EXPECT_FALSE(g.run());
    EXPECT_EQ(g.globals().runStatus(), GlobalParameters::Failed);
    EXPECT_LE(a->rows.size(), 10u);
    EXPECT_EQ(src->closeCount, 1);
    EXPECT_EQ(a->closeCount, 1);
    EXPECT_EQ(b->closeCount, 1);
    EXPECT_TRUE(ui.has(1, QStringLiteral("source failed")));
}

TEST(Scheduler, AnActionThatFinishesEarlyLeavesItsSourceClosedToo)
{
    Graph g;
    auto *src = twoColumnSource(100);
    auto *a = new RowSink;
    a->stopAfter = 3;
    g.addAction(src, 1);
    g.addAction(a, 2);
    ASSERT_TRUE(g.link(1, 0, 2, 0, nullptr));
    EXPECT_TRUE(g.run());
    EXPECT_EQ(a->rows.size(), 3u);
    EXPECT_EQ(src->closeCount, 1);
    EXPECT_EQ(a->closeCount, 1);
}

TEST(Scheduler, RefusesLinksThatCannotWork)
{
    Graph g;
    g.addAction(new RowSink, 1);
    g.addAction(new RowSink, 2);
    g.addAction(twoColumnSource(1), 3);
    QString err;
    EXPECT_TRUE(g.link(1, 0, 2, 0, &err));
    EXPECT_FALSE(g.link(2, 0, 1, 0, &err)); // the pin is taken, and a cycle besides
    EXPECT_FALSE(g.link(3, 0, 2, 0, &err));
    EXPECT_TRUE(err.contains(QStringLiteral("already linked")));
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
    EXPECT_EQ(a->expandString(QStringLiteral("%DIR%/x_%YEAR%.qvx %UNKNOWN%")), QStringLiteral("/out/x_2024.qvx %UNKNOWN%"));
    EXPECT_EQ(a->expandFile(QStringLiteral("in/t.qvx")), QStringLiteral("/data/graphs/in/t.qvx"));
    EXPECT_EQ(a->expandFile(QStringLiteral("%DIR%/t.qvx")), QStringLiteral("/out/t.qvx"));
    EXPECT_EQ(a->expandFile(QStringLiteral("hdfs:/user/x/t.qvx")), QStringLiteral("hdfs:/user/x/t.qvx"));
    EXPECT_EQ(a->expandFile(QStringLiteral("-")), QStringLiteral("-"));
    EXPECT_EQ(a->expandOutputFile(QStringLiteral(">DIR+\"/sales_\"+SplitVal+\".qvx\""), QStringLiteral("Paris")),
              QStringLiteral("/out/sales_Paris.qvx"));
    EXPECT_EQ(a->expandOutputFile(QStringLiteral("part_%SplitVal%.qvx"), QStringLiteral("Oslo")),
              QStringLiteral("/data/graphs/part_Oslo.qvx"));
    EXPECT_EQ(g.globals().contractFile(QStringLiteral("/data/graphs/in/t.qvx")), QStringLiteral("in/t.qvx"));
    EXPECT_EQ(g.globals().contractFile(QStringLiteral("/elsewhere/t.qvx")), QStringLiteral("/elsewhere/t.qvx"));
}

class GraphFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        registry.addHostActions();
        const QString why = registry.loadPlugin(QStringLiteral(TESSARIL_PLUGIN_PATH));
        ASSERT_TRUE(why.isEmpty()) << why.toStdString();
    }
    ActionRegistry registry;
};

TEST_F(GraphFile, LoadingAndSavingGivesTheSameText)
{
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
        EXPECT_TRUE(err.contains(QLatin1String(c.expected))) << c.xml << " -> " << err.toStdString();
    }
}
