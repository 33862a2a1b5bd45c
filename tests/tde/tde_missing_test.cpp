// Run from a folder whose ../Tableau holds the Hyper engine folder only.
#include "support/test_support.h"

#include "tde/action_write_tableau.h"

#include "tessaril/graph.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <gtest/gtest.h>

// The run asks for engine='1', whose library is there, and must still fail because the tde library
// is absent.
TEST(TdeMissing, BothRecordsAreRequiredAndTheMessageNamesBothPaths)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("out.hyper"));
    // A file with known bytes stands at the output path first, so the check at the loop's end can
    // show that a failed run neither empties nor removes it.
    writeFileBytes(file, QByteArray("kept"));
    const QString base = QFileInfo(QCoreApplication::applicationDirPath()).absoluteFilePath();
    const QString tde = base + QStringLiteral("/../Tableau/tde/libTableauCommon.so");
    const QString hyper = base + QStringLiteral("/../Tableau/hyper/libTableauCommon.so");
    ASSERT_TRUE(QFileInfo::exists(hyper)) << "the test's layout lacks " << hyper.toStdString();
    // The messages expected below hold only while this library is absent, so a wrong layout stops
    // the test here.
    ASSERT_FALSE(QFileInfo::exists(tde));
    // The second pass shows that a failed load is told again in full within the same process, with
    // both messages, and not only the first time.
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        RecordingUI ui;
        Graph g;
        auto *source = new RowSource({QStringLiteral("c")}, {83}, {{Value::text(QStringLiteral("x"))}});
        g.addAction(source, 1);
        g.addAction(new ActionWriteTableau(
                        XMLNode::parseString(QStringLiteral("<writeTDE engine='1' filename='%1'/>").arg(file).toUtf8(),
                                             "writeTDE"),
                        nullptr),
                    2);
        g.link(1, 0, 2, 0, nullptr);
        EXPECT_FALSE(g.run());
        EXPECT_EQ(
            ui.texts(1),
            (QStringList{QStringLiteral("ERROR: cannot find file '") + tde + QLatin1Char('\''),
                         QStringLiteral("ERROR: Cannot load/find Tableau engine DLL's.\nI am searching for '") + tde +
                             QStringLiteral("'\n...and for: '") + hyper +
                             QStringLiteral("'\nPlease install (or update) Additional Components to create Tableau "
                                            "Hyper/TDE files first.")}));
        // Checked in both passes, so a second attempt cannot harm the file either.
        EXPECT_EQ(readFileBytes(file), QByteArray("kept"));
    }
    // The Hyper record loaded, and stays so; it is not used alone.
    EXPECT_TRUE(TableauExtractApi::hyper().isLoaded());
    EXPECT_FALSE(TableauExtractApi::tde().isLoaded());
}
