// The ReadHyper editor against a real Hyper file of two schemas, made here
// by the runner through the real engine.

#include "editor_test_support.h"

#include "hyper/action_read_hyper.h"
#include "ui/interface_action_read_hyper.h"
#include "ui/k_plain_text_edit.h"

#include "tessaril/global_parameters.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace {

// The tests share one Hyper file, made once for the suite, while the action, editor, host and
// dialogs are new for each test. Stored file names are relative and resolve against the shared
// folder, which SetUp makes the graph folder. The tests act through keys, clicks and focus, then
// compare the action's parameters with the number of change notices the host counted.
class ReadHyperEditor : public EditorFixture<ActionReadHyper, Interface_ActionReadHyper> {
protected:
    ReadHyperEditor() : EditorFixture("ReadHyper") {}

    static void SetUpTestSuite()
    {
        files = new QTemporaryDir;
        const QString csv = files->filePath(QStringLiteral("sales.csv"));
        writeFileBytes(csv, "Region,Sales\nNorth,1\nSouth,2\n");
        const QString hyper = files->filePath(QStringLiteral("two.hyper"));
        // The second run adds a schema of its own to the same file.
        const QList<QStringList> runs{
            {QStringLiteral("convert"), QStringLiteral("--writer"), QStringLiteral("tableName=Sales"), csv, hyper},
            {QStringLiteral("convert"), QStringLiteral("--writer"), QStringLiteral("schema=Other"),
             QStringLiteral("--writer"), QStringLiteral("tableName=T2"), QStringLiteral("--writer"),
             QStringLiteral("mode=1"), csv, hyper},
        };
        // The order matters: the first run makes the file with table Sales, the second puts
        // Other.T2 beside it. A failure of either run stays in made, since a later success cannot
        // turn it back to true.
        for (const QStringList &args : runs) {
            QProcess p;
            p.start(distDir() + QStringLiteral("/bin/tessaril-run"), args);
            p.waitForFinished(120000);
            made = made && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
        }
    }
    static void TearDownTestSuite()
    {
        delete files;
        files = nullptr;
    }

    // Replaces the base SetUp, which would point the graph folder at the empty temporary one of
    // each test. A failed assertion here keeps the test body from running.
    void SetUp() override
    {
        ASSERT_TRUE(made) << "the Hyper file could not be made";
        globals.setGraphDir(files->path());
    }

    static QStringList items(const QComboBox *combo)
    {
        QStringList out;
        for (int i = 0; i < combo->count(); ++i)
            out << combo->itemText(i);
        return out;
    }

    // A press opens the list, which the user closes with Escape.
    static void openAndEscape(QComboBox *combo)
    {
        QTest::mouseClick(combo, Qt::LeftButton);
        // Qt opens no popup for a combo box without entries, so Escape is sent only when a list is
        // really showing.
        if (combo->view()->isVisible())
            QTest::keyClick(combo->view(), Qt::Key_Escape);
        QApplication::processEvents();
    }

    // Static because SetUpTestSuite runs before any fixture object exists; a pointer, so that the
    // folder can be removed when the suite ends.
    static QTemporaryDir *files;
    static bool made;
};

QTemporaryDir *ReadHyperEditor::files = nullptr;
bool ReadHyperEditor::made = true;

} // namespace

TEST_F(ReadHyperEditor, OpeningShowsTheStoredParametersAndChangesNothing)
{
    auto action = makeAction("<ReadHyper id='3' version='3.24' schemaName='Extract' tableName='Sales' "
                             "fileName='two.hyper' limit='10' millis='1' sql='SELECT 1'/>");
    // Must exist before the editor is opened: Qt reports a slot whose name matches no signal while
    // the widgets are being set up.
    QtMessages messages;
    open(action.get());
    for (const QString &m : messages.texts)
        EXPECT_FALSE(m.contains(QLatin1String("No matching signal"))) << m.toStdString();
    EXPECT_EQ(editor->windowTitle(), QStringLiteral("Interface_ActionReadHyper"));
    EXPECT_EQ(widget<QLineEdit>("leFilename")->text(), QStringLiteral("two.hyper"));
    // The file holds a second schema, Other, so a single entry shows that opening the editor fills
    // the list from the stored name and not from the file.
    EXPECT_EQ(items(widget<QComboBox>("cbSchemas")), QStringList{QStringLiteral("Extract")});
    EXPECT_EQ(items(widget<QComboBox>("cbTables")), QStringList{QStringLiteral("Sales")});
    EXPECT_EQ(widget<QSpinBox>("sbLimit")->value(), 10);
    EXPECT_EQ(widget<QSpinBox>("sbLimit")->maximum(), 999999999);
    EXPECT_TRUE(widget<QCheckBox>("cbExtractMillis")->isChecked());
    EXPECT_EQ(widget<KPlainTextEdit>("pteSQL")->toPlainText(), QStringLiteral("SELECT 1"));
    // This test program sits beside the Hyper components, as the host does.
    const QString download = widget<QLabel>("labelDownload")->text();
    EXPECT_TRUE(download.contains(QLatin1String("to download &amp; update the Additional Components")));
    EXPECT_TRUE(download.contains(QLatin1String("required to run the Read Hyper action.")));
    // Committing without an edit must not count as a change, or merely looking at an action would
    // mark the document modified.
    editor->commitEdits();
    EXPECT_EQ(ui.notices(), 0);
}

TEST_F(ReadHyperEditor, TheListsComeFromTheFileAndKeepTheStoredNames)
{
    auto action = makeAction("<ReadHyper id='3' schemaName='Extract' tableName='Sales' fileName='two.hyper'/>");
    open(action.get());
    QComboBox *schemas = widget<QComboBox>("cbSchemas");
    QComboBox *tables = widget<QComboBox>("cbTables");

    openAndEscape(schemas);
    // Both schemas of the file, beside the engine's own.
    const QStringList listed = items(schemas);
    // Checked by membership, not equality, because the engine's own schemas are listed too.
    EXPECT_TRUE(listed.contains(QStringLiteral("Extract"))) << listed.join(QLatin1Char(' ')).toStdString();
    EXPECT_TRUE(listed.contains(QStringLiteral("Other"))) << listed.join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(schemas->currentText(), QStringLiteral("Extract"));
    EXPECT_EQ(action->params.schemaName, QStringLiteral("Extract"));
    EXPECT_EQ(action->params.tableName, QStringLiteral("Sales"));
    EXPECT_EQ(ui.notices(), 0) << "an opened and closed list chooses nothing";

    // The user picks the other schema: the tables listed before are gone,
    // the stored table name stays until another is chosen.
    schemas->setFocus();
    const int other = int(items(schemas).indexOf(QStringLiteral("Other")));
    // Steps to a neighbour first, so that one key press lands on Other. With Other at 2, the index
    // is set to 1 and Down reaches 2; at 0, it is set to 1 and Up reaches 0. The single notice
    // expected below covers both steps, so the move made by code must tell nothing.
    schemas->setCurrentIndex(other == 0 ? 1 : other - 1);
    QTest::keyClick(schemas, other == 0 ? Qt::Key_Up : Qt::Key_Down);
    EXPECT_EQ(action->params.schemaName, QStringLiteral("Other"));
    EXPECT_EQ(action->params.tableName, QStringLiteral("Sales"));
    EXPECT_EQ(tables->count(), 0);
    EXPECT_EQ(ui.propertiesNotices, 1);

    openAndEscape(tables);
    // Sales belongs to Extract, so its absence shows that the tables are read for the chosen
    // schema.
    EXPECT_EQ(items(tables), QStringList{QStringLiteral("T2")});
    EXPECT_EQ(tables->currentIndex(), -1) << "the stored name is not a table of this schema";
    EXPECT_EQ(tables->placeholderText(), QStringLiteral("Sales"));
    tables->setFocus();
    // With no current entry, Down goes from -1 to 0, the first table.
    QTest::keyClick(tables, Qt::Key_Down);
    EXPECT_EQ(action->params.tableName, QStringLiteral("T2"));
    EXPECT_EQ(ui.propertiesNotices, 2);

    // Another file: both lists are emptied, the names kept, the change told.
    QLineEdit *name = widget<QLineEdit>("leFilename");
    name->setFocus();
    name->selectAll();
    QTest::keyClicks(name, QStringLiteral("other.hyper"));
    EXPECT_EQ(action->params.fileName, QStringLiteral("other.hyper"));
    EXPECT_EQ(schemas->count(), 0);
    EXPECT_EQ(tables->count(), 0);
    EXPECT_EQ(action->params.schemaName, QStringLiteral("Other"));
    EXPECT_EQ(action->params.tableName, QStringLiteral("T2"));
    // Each typed character changes the name, so the exact number of notices is left open.
    EXPECT_GT(ui.propertiesNotices, 2);
}

TEST_F(ReadHyperEditor, AnUnreadableFileGivesEmptyListsAndNoFailedRun)
{
    writeFileBytes(files->filePath(QStringLiteral("broken.hyper")), "not a Hyper file");
    for (const char *file : {"missing.hyper", "broken.hyper"}) {
        SCOPED_TRACE(file);
        auto action = makeAction("<ReadHyper id='3' schemaName='Extract' tableName='Sales'/>");
        // Set before the editor opens, so the editor starts with this name. One file does not
        // exist, the other exists but has the wrong content.
        action->params.fileName = QString::fromLatin1(file);
        open(action.get());
        QComboBox *schemas = widget<QComboBox>("cbSchemas");
        openAndEscape(schemas);
        EXPECT_EQ(schemas->count(), 0);
        EXPECT_EQ(schemas->placeholderText(), QStringLiteral("Extract"));
        openAndEscape(widget<QComboBox>("cbTables"));
        EXPECT_EQ(widget<QComboBox>("cbTables")->count(), 0);
        EXPECT_EQ(action->params.schemaName, QStringLiteral("Extract"));
        EXPECT_EQ(action->params.tableName, QStringLiteral("Sales"));
        // Filling a list is not a run: a failure there must leave the action's error flag and the
        // run status alone.
        EXPECT_FALSE(action->m_errorFlag);
        EXPECT_NE(globals.runStatus(), GlobalParameters::Failed);
        EXPECT_EQ(ui.notices(), 0);
    }
    // The host is shared by both passes, so this asks for at least one message between them, not
    // one for each file.
    EXPECT_FALSE(ui.texts(1).isEmpty()) << "why the list is empty is in the log";
}

TEST_F(ReadHyperEditor, LimitQueryMillisecondsAndBrowse)
{
    auto action = makeAction("<ReadHyper id='3' fileName='two.hyper'/>");
    open(action.get());
    QSpinBox *limit = widget<QSpinBox>("sbLimit");
    limit->setFocus();
    limit->selectAll();
    // The selected text is replaced by the first digit, so the value becomes 2 and then 25, each
    // step with its own notice.
    QTest::keyClicks(limit, QStringLiteral("25"));
    EXPECT_EQ(action->params.limit, 25u);
    const int afterLimit = ui.propertiesNotices;
    EXPECT_EQ(afterLimit, 2); // "2", then "25"

    auto *sql = widget<KPlainTextEdit>("pteSQL");
    sql->setFocus();
    sql->selectAll();
    QTest::keyClicks(sql, QStringLiteral("SELECT 2"));
    EXPECT_NE(action->params.sql, QStringLiteral("SELECT 2")) << "stored when the user leaves the field";
    // Moving the focus is what triggers the store, which is why the window has to be active.
    limit->setFocus(); // leaving the query stores it
    EXPECT_EQ(action->params.sql, QStringLiteral("SELECT 2"));
    EXPECT_EQ(ui.propertiesNotices, afterLimit + 1);
    sql->setFocus();
    limit->setFocus();
    // Entering and leaving the query without typing adds no notice.
    EXPECT_EQ(ui.propertiesNotices, afterLimit + 1) << "left unchanged";

    QTest::mouseClick(widget<QCheckBox>("cbExtractMillis"), Qt::LeftButton, {}, QPoint(8, 8));
    EXPECT_TRUE(action->params.millis);

    // An empty reply stands for a cancelled dialog, after which the file name must be unchanged.
    dialogs.reply.clear();
    QTest::mouseClick(widget<QPushButton>("pbBrowse"), Qt::LeftButton);
    ASSERT_EQ(dialogs.calls.size(), 1u);
    EXPECT_EQ(dialogs.calls[0].kind, QStringLiteral("open"));
    EXPECT_EQ(dialogs.calls[0].caption, QStringLiteral("Choose Hyper file to read..."));
    // The stored name is relative, but the dialog starts from the full path in the graph folder.
    EXPECT_EQ(dialogs.calls[0].start, files->filePath(QStringLiteral("two.hyper")));
    EXPECT_EQ(dialogs.calls[0].filter, QStringLiteral("Hyper Files (*.hyper);; All files (*)"));
    EXPECT_EQ(action->params.fileName, QStringLiteral("two.hyper"));
    dialogs.reply = files->filePath(QStringLiteral("sub/x.hyper"));
    QTest::mouseClick(widget<QPushButton>("pbBrowse"), Qt::LeftButton);
    // A file chosen below the graph folder is stored relative to it. The file need not exist, as
    // the fake dialog only hands back the text.
    EXPECT_EQ(action->params.fileName, QStringLiteral("sub/x.hyper"));
}

// ISO dates: shown as stored, saved only when checked.
TEST_F(ReadHyperEditor, IsoDatesAreShownAndSavedOnlyWhenChecked)
{
    auto action = makeAction("<ReadHyper id='3' version='3.24' fileName='x.hyper' isoDates='1'/>");
    open(action.get());
    // The check box sits on the second tab, which has to be showing before the box can be clicked.
    showTab(1);
    QCheckBox *iso = widget<QCheckBox>("cbIsoDates");
    EXPECT_TRUE(iso->isChecked());
    EXPECT_EQ(ui.notices(), 0);
    click(iso);
    EXPECT_FALSE(action->params.isoDates);
    EXPECT_FALSE(savedXml(*action).contains(QLatin1String("isoDates="))) << savedXml(*action).toStdString();
    click(iso);
    EXPECT_TRUE(savedXml(*action).contains(QLatin1String(" isoDates='1'"))) << savedXml(*action).toStdString();
    // One notice for each of the two clicks; saving in between adds none.
    EXPECT_EQ(ui.notices(), 2);
}
