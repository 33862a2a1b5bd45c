// Hyper actions on the pipelined host: each on a thread of its own, the
// API loaded and the engines started and stopped by whichever comes first.

#include "hyper/hyper_test_env.h"

#include "hyper/action_read_hyper.h"
#include "hyper/action_write_hyper.h"

#include "tessaril/graph.h"

namespace {

ActionWriteHyper *writerOf(const QString &file)
{
    const QByteArray xml = QStringLiteral("<WriteHyper filename='%1'><Spatial><s>geo</s></Spatial></WriteHyper>")
                               .arg(ToXMLStringTool::toXML(file))
                               .toUtf8();
    return new ActionWriteHyper(XMLNode::parseString(xml, "WriteHyper"), nullptr);
}

} // namespace

TEST(HyperOnThreads, TwoWritersAndTwoReadersRunAtOnce)
{
    ASSERT_TRUE(QFileInfo(hyperdPath()).isExecutable()) << "the Hyper engine is not installed at " << hyperdPath().toStdString();
    QTemporaryDir dir;
    const QString a = dir.filePath(QStringLiteral("a.hyper"));
    const QString b = dir.filePath(QStringLiteral("b.hyper"));
    std::vector<std::vector<Value>> rows;
    for (int i = 0; i < 3000; ++i)
        rows.push_back({Value::integer(quint32(i)), Value::text(QStringLiteral("POINT(%1 2)").arg(i % 90))});

    // A source fanned out to two writers, both with a geography column.
    {
        RecordingUI ui;
        Graph g;
        g.setThreads(0);
        g.addAction(new RowSource({QStringLiteral("n"), QStringLiteral("geo")}, {75, 83}, rows), 1);
        g.addAction(writerOf(a), 2);
        g.addAction(writerOf(b), 3);
        ASSERT_TRUE(g.link(1, 0, 2, 0, nullptr));
        ASSERT_TRUE(g.link(1, 0, 3, 0, nullptr));
        ASSERT_TRUE(g.run()) << ui.texts(1).join('\n').toStdString();
    }

    // Two readers, each into a sink of its own, in one graph.
    RecordingUI ui;
    Graph g;
    g.setThreads(0);
    auto reader = [](const QString &file) {
        const QByteArray xml = QStringLiteral("<ReadHyper fileName='%1' sql='SELECT n, CAST(geo AS text) FROM \"Extract\".\"Extract\" ORDER BY n'/>")
                                   .arg(ToXMLStringTool::toXML(file))
                                   .toUtf8();
        return new ActionReadHyper(XMLNode::parseString(xml, "ReadHyper"), nullptr);
    };
    auto *sinkA = new RowSink;
    auto *sinkB = new RowSink;
    g.addAction(reader(a), 1);
    g.addAction(reader(b), 2);
    g.addAction(sinkA, 3);
    g.addAction(sinkB, 4);
    ASSERT_TRUE(g.link(1, 0, 3, 0, nullptr));
    ASSERT_TRUE(g.link(2, 0, 4, 0, nullptr));
    ASSERT_TRUE(g.run()) << ui.texts(1).join('\n').toStdString();
    for (RowSink *sink : {sinkA, sinkB}) {
        ASSERT_EQ(sink->rows.size(), rows.size());
        EXPECT_EQ(sink->rows[2999], (QStringList{QStringLiteral("2999"), QStringLiteral("POINT(29.0000000 2.0000000)")}));
    }
}
