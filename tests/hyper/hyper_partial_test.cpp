// Run beside a Hyper API library that lacks one of the entry points the
// plug-in calls.
#include "support/test_support.h"

#include "hyper/action_read_hyper.h"
#include "hyper/hyper_api.h"

#include "tessaril/graph.h"

#include <gtest/gtest.h>

// Here the library is found but one symbol is not, so a run logs two errors: the general
// installation message first, then the one that names the entry point. The order matters, as the
// checks go by index.
TEST(HyperPartial, ALibraryWithoutAnEntryPointIsNotLoadedAndTheMessageNamesIt)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        // The UI and the graph are new in each attempt, so the count is 2 both times instead of
        // growing to 4.
        RecordingUI ui;
        Graph g;
        g.addAction(
            new ActionReadHyper(XMLNode::parseString("<ReadHyper fileName='/tmp/x.hyper'/>", "ReadHyper"), nullptr), 1);
        EXPECT_FALSE(g.run());
        EXPECT_FALSE(HyperApi::instance().isLoaded());
        const QStringList errors = ui.texts(1);
        ASSERT_EQ(errors.size(), 2) << errors.join('|').toStdString();
        EXPECT_TRUE(errors[0].startsWith(
            QStringLiteral("\nERROR: Cannot load/find Tableau Hyper engine:\nI am searching for '") +
            HyperApi::libraryPath()));
        EXPECT_EQ(errors[1], QStringLiteral("ERROR: the library '%1' has no entry point 'hyper_inserter_buffer_flush'")
                                 .arg(HyperApi::libraryPath()));
    }
}
