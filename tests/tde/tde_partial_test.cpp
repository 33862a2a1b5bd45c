// Run beside Tableau folders whose libraries are incomplete: a TDE engine
// without one entry point, a common library without TAB_TYPE_Spatial.
#include "support/test_support.h"

#include "tde/action_write_tableau.h"

#include "tessaril/graph.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <gtest/gtest.h>

TEST(TdePartial, ALibraryWithoutEveryEntryPointOrConstantIsNotLoaded)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("out.hyper"));
    const QString base = QFileInfo(QCoreApplication::applicationDirPath()).absoluteFilePath();
    for (const char *lib : {"/../Tableau/tde/libTableauCommon.so", "/../Tableau/tde/libTableauExtract.so",
                            "/../Tableau/hyper/libTableauCommon.so"})
        ASSERT_TRUE(QFileInfo::exists(base + QLatin1String(lib))) << "the test's layout lacks " << lib;
    RecordingUI ui;
    WriterGraph g(
        new RowSource({QStringLiteral("c")}, {83}, {{Value::text(QStringLiteral("x"))}}),
        new ActionWriteTableau(
            XMLNode::parseString(QStringLiteral("<writeTDE engine='0' filename='%1'/>").arg(file).toUtf8(), "writeTDE"),
            nullptr));
    EXPECT_FALSE(g.run());
    // Both files are there: the failure is the libraries', told once.
    ASSERT_EQ(ui.texts(1).size(), 1) << ui.texts(1).join('\n').toStdString();
    EXPECT_TRUE(ui.texts(1)[0].startsWith(QStringLiteral("ERROR: Cannot load/find Tableau engine DLL's.")));
    EXPECT_FALSE(TableauExtractApi::tde().isLoaded());
    EXPECT_FALSE(TableauExtractApi::hyper().isLoaded());
    EXPECT_FALSE(QFileInfo::exists(file));
}
