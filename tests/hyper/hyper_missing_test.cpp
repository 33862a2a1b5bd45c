// Run from a folder that has no tableau2 beside it: the Hyper API is missing.
#include "support/test_support.h"

#include "hyper/action_read_hyper.h"
#include "hyper/hyper_api.h"

#include "tessaril/graph.h"

#include <gtest/gtest.h>

TEST(HyperMissing, TheInstallationMessageAndNoEngineCall)
{
    RecordingUI ui;
    Graph g;
    g.addAction(new ActionReadHyper(XMLNode::parseString("<ReadHyper fileName='/tmp/x.hyper'/>", "ReadHyper"), nullptr), 1);
    EXPECT_FALSE(g.run());
    // An ASSERT, because the next line indexes the list and must not run on an empty one.
    ASSERT_EQ(ui.texts(1).size(), 1);
    EXPECT_EQ(ui.texts(1)[0], QStringLiteral("\nERROR: Cannot load/find Tableau Hyper engine:\nI am searching for '") +
                                  HyperApi::libraryPath() +
                                  QStringLiteral("'.\nPlease install (or update) Additional Components to access Tableau "
                                                 "Hyper files first. This can be done in the Advanced Parameters tab.\n"));
    EXPECT_FALSE(HyperApi::instance().isLoaded());
    // A second try looks again, and fails the same way.
    EXPECT_FALSE(g.run());
    // The same RecordingUI serves both runs and keeps its texts, so one message a run adds up to
    // two.
    EXPECT_EQ(ui.texts(1).size(), 2);
}

#include "qvx/qvx_files.h"

// Two attempts, because a failed load must not silence the message the next time. Each readQvx
// call returns its own result, so the error is looked for in each one.
TEST(HdfsMissing, WithoutThePluginEveryAttemptLogsTheLoadingError)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        const ReadResult r = readQvx(QStringLiteral("fileName='hdfs:/user/x/t.qvx'"));
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(r.errors.contains(QStringLiteral("Error loading 'libOrvoHDFS.so'.\n"))) << r.errors.join('|').toStdString();
    }
}
