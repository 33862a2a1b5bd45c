// The host's editor side: the column names of an input pin taken from the
// graph, the column chooser, and tessaril-edit's window (Save, close).

#include "editor_test_support.h"

#include "tessaril_edit_window.h"

#include "tessaril/action_registry.h"
#include "tessaril/column_probe.h"
#include "tessaril/graph.h"
#include "tessaril/update_class_widget.h"

#include <QDialogButtonBox>
#include <QFileInfo>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QSettings>
#include <QTemporaryDir>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// These tests drive the editing side of the host without a user: graphs are loaded from XML in a
// temporary folder, windows and dialogs get simulated keys and clicks, and the result is read from
// the saved file or from a run of tessaril-run on it. Questions that would open a modal dialog go
// through replaceable functions, the host's chooser and the window's askToSave, which the tests
// fill in. The current MainUI is shared by the whole process, so a test that installs its own host
// puts the recording one back before that host is destroyed.
class EditorHost : public ::testing::Test {
protected:
    void SetUp() override
    {
        registry.addHostActions();
        // loadPlugin() returns an error text, so the empty string means success. Without the
        // plugin the graphs below would name actions that the registry doesn't have.
        ASSERT_EQ(registry.loadPlugin(QStringLiteral(TESSARIL_PLUGIN_PATH)), QString());
    }

    QString path(const QString &name) const { return dir.path() + QLatin1Char('/') + name; }

    // Writes the text to g.xml first and loads it from there, so the file on disk equals the given
    // bytes until something saves. File names inside the graph are relative and are meant for this
    // same folder.
    std::unique_ptr<Graph> load(const QByteArray &xml)
    {
        writeFileBytes(path(QStringLiteral("g.xml")), xml);
        // The graph is given a pointer to the fixture's registry, which therefore has to outlive
        // it; a graph held in the test body does go first.
        auto graph = std::make_unique<Graph>(&registry);
        QString error;
        // EXPECT and not ASSERT, because the function returns a value; the graph is handed back
        // even when loading failed.
        EXPECT_TRUE(graph->loadFile(path(QStringLiteral("g.xml")), &error)) << error.toStdString();
        return graph;
    }

    // Types a new table name and picks the date column (through the host's
    // chooser) in the editor of action 2, then saves the graph; returns
    // whether the window counted that as a change.
    bool renameTableAndPickDateColumn(Graph *graph, EditorHostUI *host, const QString &table)
    {
        EditorWindow window(graph, graph->action(2), path(QStringLiteral("g.xml")), host);
        window.show();
        // Keys and focus work reliably only once the window is on the screen.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
        auto *edit = window.editor()->findChild<QLineEdit *>(QStringLiteral("leTableName"));
        edit->setFocus();
        // The typed text then replaces the old name instead of being added to it.
        edit->selectAll();
        QTest::keyClicks(edit, table);
        // The click reaches the host's chooser, so the caller must have set that function first;
        // the real dialog would wait for a user.
        QTest::mouseClick(window.editor()->findChild<QPushButton *>(QStringLiteral("pbDateColumn")), Qt::LeftButton);
        // Read before saving, because a successful save clears the mark.
        const bool modified = window.isWindowModified();
        EXPECT_TRUE(window.save());
        return modified;
    }

    QTemporaryDir dir;
    ActionRegistry registry;
    // Collects messages by level; the tests read level 1 to see whether a problem was reported.
    RecordingUI log;
};

} // namespace

// Follows links upstream from a pin to the CSV header, directly and through a writer in between.
// Asking must have no side effects, so the output files, the graph's text and the messages are
// checked as well.
TEST_F(EditorHost, TheNamesOfAnInputAreThoseOfTheCsvHeaderUpstream)
{
    // The last header is quoted because of its space; the names are expected without the quotes.
    writeFileBytes(path(QStringLiteral("in.csv")),
                   "Region,Sales,\"Order Date\"\nNorth,10,2024-01-02\nSouth,20,2024-01-03\n");
    auto graph = load("<graph>\n"
                      "<readCSV id='1' version='1.00' fileName='in.csv'/>\n"
                      "<writeQVX id='2' version='2.69' filename='mid.qvx'/>\n"
                      "<writeCSV id='3' version='1.00' fileName='out.csv'/>\n"
                      "<link from='1:0' to='2:0'/>\n"
                      "<link from='2:0' to='3:0'/>\n"
                      "</graph>\n");
    // Taken before the first question, for the comparison at the end of the test.
    const QByteArray before = graph->saveText().toUtf8();
    const QStringList expected{QStringLiteral("Region"), QStringLiteral("Sales"), QStringLiteral("Order Date")};
    EXPECT_EQ(probeInputColumnNames(*graph, graph->action(2), 0), expected);
    // Through the writer in between, which passes its rows on.
    EXPECT_EQ(probeInputColumnNames(*graph, graph->action(3), 0), expected);
    EXPECT_EQ(probeInputColumnNames(*graph, graph->action(2), 1), QStringList()) << "a pin without a link";
    EXPECT_EQ(probeInputColumnNames(*graph, graph->action(1), 0), QStringList()) << "a reader has no input";
    // Writers are never run by asking, and the graph is as it was.
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("mid.qvx"))));
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("out.csv"))));
    EXPECT_EQ(graph->saveText().toUtf8(), before);
    EXPECT_TRUE(log.texts(1).isEmpty()) << log.texts(1).join(QLatin1Char('\n')).toStdString();
}

// Two ways to get no names: a source that exists but is empty, and one that can't be opened. Both
// give an empty list, not a failure the caller has to handle.
TEST_F(EditorHost, AnInputWithoutRowsOrWithAFailingSourceGivesNoNames)
{
    writeFileBytes(path(QStringLiteral("empty.csv")), "");
    auto graph = load("<graph>\n"
                      "<readCSV id='1' version='1.00' fileName='empty.csv'/>\n"
                      "<readCSV id='2' version='1.00' fileName='missing.csv'/>\n"
                      "<writeCSV id='3' version='1.00' fileName='a.csv'/>\n"
                      "<writeCSV id='4' version='1.00' fileName='b.csv'/>\n"
                      "<link from='1:0' to='3:0'/>\n"
                      "<link from='2:0' to='4:0'/>\n"
                      "</graph>\n");
    EXPECT_EQ(probeInputColumnNames(*graph, graph->action(3), 0), QStringList());
    EXPECT_EQ(probeInputColumnNames(*graph, graph->action(4), 0), QStringList());
    EXPECT_FALSE(log.texts(1).isEmpty()) << "the missing file is reported";
    // Reading the missing file failed, but that failure must stay with the probe and not mark the
    // graph as having run.
    EXPECT_EQ(graph->globals().runStatus(), GlobalParameters::Idle) << "the graph's own run state is untouched";
}

TEST_F(EditorHost, TheChooserOffersTheInputsNamesAndKeepsATypedOne)
{
    writeFileBytes(path(QStringLiteral("in.csv")), "a,b,c\n1,2,3\n");
    auto graph = load("<graph>\n"
                      "<readCSV id='1' version='1.00' fileName='in.csv'/>\n"
                      "<writeCSV id='2' version='1.00' fileName='out.csv'/>\n"
                      "<link from='1:0' to='2:0'/>\n"
                      "</graph>\n");
    EditorHostUI host(graph.get());
    QStringList offered;
    // Stands in for running the dialog modally: it builds the real dialog, operates its widgets
    // and returns true as if it had been confirmed. It serves both forms of selectColumn(), told
    // apart by the several flag.
    host.chooser = [&](QWidget *, const QStringList &names, bool several, QStringList *chosen) {
        offered = names;
        ColumnChooserDialog dialog(names, *chosen, several);
        // With several choices the current one, "gone", is not among a, b and c and is added as a
        // fourth row. In the single call the current choice "a" is already one of the three.
        EXPECT_EQ(dialog.list()->count(), several ? 4 : 3);
        if (several) {
            // Row 2 is "c". "gone" is not touched here, yet it is expected in the result, so the
            // current choice has to start out checked.
            dialog.list()->item(2)->setCheckState(Qt::Checked);
            dialog.otherName()->setText(QStringLiteral("typed"));
            // The button moves the typed text into the list as a chosen name, which is where
            // "typed" in the result comes from.
            QTest::mouseClick(dialog.findChild<QPushButton *>(QStringLiteral("addOther")), Qt::LeftButton);
        } else {
            // Row 1 is "b", different from the current "a", so the result shows that the selection
            // was really taken over.
            dialog.list()->setCurrentRow(1);
        }
        *chosen = dialog.chosen();
        return true;
    };
    bool ok = false;
    const QStringList list =
        host.selectColumn(nullptr, graph.get(), QStringList{QStringLiteral("gone")}, 0, graph->action(2), &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(offered, (QStringList{"a", "b", "c"}));
    EXPECT_EQ(list, (QStringList{"c", "gone", "typed"}));
    const QString one = host.selectColumn(nullptr, graph.get(), QStringLiteral("a"), 0, graph->action(2), &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(one, QStringLiteral("b"));

    // Cancelled: the current choice comes back, not confirmed.
    host.chooser = [](QWidget *, const QStringList &, bool, QStringList *) { return false; };
    // ok is still true from the call before, so finding it false below proves that a cancel sets
    // it.
    EXPECT_EQ(host.selectColumn(nullptr, graph.get(), QStringLiteral("a"), 0, graph->action(2), &ok),
              QStringLiteral("a"));
    EXPECT_FALSE(ok);
}

// With no names to offer, the text field is the only way to choose. The name is typed with spaces
// around it and expected without them.
TEST_F(EditorHost, ASingleChoiceDialogTakesATypedNameForAnInputWithoutNames)
{
    ColumnChooserDialog dialog({}, {}, false);
    dialog.show();
    EXPECT_EQ(dialog.list()->count(), 0);
    QTest::keyClicks(dialog.otherName(), QStringLiteral(" Region "));
    // The dialog was shown, not executed, so the click only sets its result and nothing blocks.
    QTest::mouseClick(dialog.findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok), Qt::LeftButton);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(dialog.chosen(), QStringList{QStringLiteral("Region")});
}

// Follows one change through the window: edit, a close that is cancelled, save, and a close
// without a question. The file is compared at each stage.
TEST_F(EditorHost, SaveWritesOnlyTheChangedAttributeAndClosingAsksFirst)
{
    const QByteArray original = readFileBytes(sourceDir() + QStringLiteral("/tests/data/graph/all_actions.xml"));
    auto graph = load(original);
    EditorHostUI host(graph.get());
    MainUI::setInstance(&host);
    {
        // The inner block destroys the window while its host is still installed and alive.
        EditorWindow window(graph.get(), graph->action(2), path(QStringLiteral("g.xml")), &host);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        EXPECT_FALSE(window.isWindowModified());
        EXPECT_TRUE(window.windowTitle().startsWith(QLatin1String("readQVX #2 - g.xml")));

        auto *size = window.editor()->findChild<QSpinBox *>(QStringLiteral("sbBufferSize"));
        ASSERT_TRUE(size);
        size->setFocus();
        size->selectAll();
        QTest::keyClicks(size, QStringLiteral("16"));
        // Return commits the number in the spin box, so the window knows of the change before
        // anything else happens.
        QTest::keyClick(size, Qt::Key_Return);
        EXPECT_TRUE(window.isWindowModified());

        int asked = 0;
        // Answers in place of the message box and counts the questions. Cancel must keep the
        // window open, so close() returns false.
        window.askToSave = [&] {
            ++asked;
            return int(QMessageBox::Cancel);
        };
        EXPECT_FALSE(window.close());
        EXPECT_EQ(asked, 1);
        EXPECT_EQ(readFileBytes(path(QStringLiteral("g.xml"))), original) << "nothing written before Save";

        QTest::keySequence(&window, QKeySequence::Save);
        EXPECT_FALSE(window.isWindowModified());
        QByteArray expected = original;
        expected.replace("bufferSize='4'", "bufferSize='16'");
        // Comparing all the bytes shows that spacing, attribute order and the other actions come
        // through a save unchanged, with only 4 turned into 16.
        EXPECT_EQ(readFileBytes(path(QStringLiteral("g.xml"))), expected);
        EXPECT_TRUE(window.close()) << "nothing left to ask about";
        // Still 1, so the second close did not ask.
        EXPECT_EQ(asked, 1);
    }
    MainUI::setInstance(&log);
}

// The counterpart of the Save test: the change is real and the question is asked, but the answer
// Discard must let the window close and leave the file alone.
TEST_F(EditorHost, DiscardingClosesWithoutWriting)
{
    const QByteArray original = readFileBytes(sourceDir() + QStringLiteral("/tests/data/graph/all_actions.xml"));
    auto graph = load(original);
    EditorHostUI host(graph.get());
    MainUI::setInstance(&host);
    {
        EditorWindow window(graph.get(), graph->action(2), path(QStringLiteral("g.xml")), &host);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        auto *name = window.editor()->findChild<QLineEdit *>(QStringLiteral("leFilename"));
        name->setFocus();
        name->selectAll();
        // No Return follows, so the text is still uncommitted when the window is closed.
        QTest::keyClicks(name, QStringLiteral("other.qvx"));
        // Closing commits the typed name first, so the question comes.
        int asked = 0;
        window.askToSave = [&] {
            ++asked;
            return int(QMessageBox::Discard);
        };
        EXPECT_TRUE(window.close());
        EXPECT_EQ(asked, 1);
    }
    // Compared with the bytes that load() wrote, so any write on the way would show.
    EXPECT_EQ(readFileBytes(path(QStringLiteral("g.xml"))), original);
    MainUI::setInstance(&log);
}

// Goes the whole way from the editor to the data: the change is made by key and click, saved to
// g.xml, and then run by a separate program that knows nothing but that file.
TEST_F(EditorHost, AWriteQvxEditSavedAndRunGivesAFileWithTheChange)
{
    writeFileBytes(path(QStringLiteral("sales.csv")),
                   readFileBytes(sourceDir() + QStringLiteral("/examples/sales.csv")));
    auto graph = load("<graph>\n"
                      "<readCSV id='1' version='1.00' fileName='sales.csv'/>\n"
                      "<writeQVX id='2' version='2.69' dateFormat='yyyy-MM-dd' filename='out.qvx' tableName='Sales'/>\n"
                      "<link from='1:0' to='2:0'/>\n"
                      "</graph>\n");
    EditorHostUI host(graph.get());
    MainUI::setInstance(&host);
    QStringList offered;
    // Confirms OrderDate without a dialog and notes the offered names, so the test can check later
    // that they came from the CSV file.
    host.chooser = [&](QWidget *, const QStringList &names, bool several, QStringList *chosen) {
        offered = names;
        EXPECT_TRUE(several);
        *chosen = {QStringLiteral("OrderDate")};
        return true;
    };
    EXPECT_TRUE(renameTableAndPickDateColumn(graph.get(), &host, QStringLiteral("Orders")));
    // The host is local to this test, so the shared pointer must not keep its address.
    MainUI::setInstance(&log);
    EXPECT_TRUE(offered.contains(QStringLiteral("OrderDate"))) << "the chooser offered the CSV file's names";

    QProcess run;
    run.start(distDir() + QStringLiteral("/bin/tessaril-run"), {path(QStringLiteral("g.xml"))});
    ASSERT_TRUE(run.waitForFinished(60000));
    ASSERT_EQ(run.exitCode(), 0) << run.readAllStandardError().toStdString();
    const QByteArray qvx = readFileBytes(path(QStringLiteral("out.qvx")));
    // A QVX file starts with an XML header that a zero byte separates from the binary rows; only
    // the header is searched.
    const QByteArray header = qvx.left(qvx.indexOf('\0'));
    EXPECT_TRUE(header.contains("<TableName>Orders</TableName>")) << header.toStdString();
    const qsizetype field = header.indexOf("<FieldName>OrderDate</FieldName>");
    ASSERT_GE(field, 0);
    // Cut down to the header of this one field, so that a DATE type on some other column can't
    // satisfy the check.
    const QByteArray orderDate = header.mid(field, header.indexOf("</QvxFieldHeader>", field) - field);
    EXPECT_TRUE(orderDate.contains("<Type>DATE</Type>")) << orderDate.toStdString();
}

// Has the same course as the QVX test, but a Hyper file can't be searched as text, so the result
// is checked by a query on it.
TEST_F(EditorHost, AWriteHyperEditSavedAndRunGivesATableWithTheChange)
{
    writeFileBytes(path(QStringLiteral("sales.csv")),
                   readFileBytes(sourceDir() + QStringLiteral("/examples/sales.csv")));
    auto graph = load("<graph>\n"
                      "<readCSV id='1' version='1.00' fileName='sales.csv'/>\n"
                      "<WriteHyper id='2' version='2.22' dateFormat='yyyy-MM-dd' filename='out.hyper'/>\n"
                      "<link from='1:0' to='2:0'/>\n"
                      "</graph>\n");
    EditorHostUI host(graph.get());
    MainUI::setInstance(&host);
    host.chooser = [&](QWidget *, const QStringList &names, bool, QStringList *chosen) {
        // Returning false counts as a cancel. The column would then not become a date, and the
        // query at the end would show it.
        if (!names.contains(QStringLiteral("OrderDate")))
            return false;
        *chosen = {QStringLiteral("OrderDate")};
        return true;
    };
    renameTableAndPickDateColumn(graph.get(), &host, QStringLiteral("Orders"));
    MainUI::setInstance(&log);

    auto runner = [&](const QStringList &args, QByteArray *out) {
        QProcess p;
        // Keeps any relative output of the program in the temporary folder.
        p.setWorkingDirectory(dir.path());
        p.start(distDir() + QStringLiteral("/bin/tessaril-run"), args);
        EXPECT_TRUE(p.waitForFinished(120000));
        *out = p.readAllStandardOutput() + p.readAllStandardError();
        return p.exitCode();
    };
    QByteArray output;
    // Creates out.hyper, which the query below reads.
    ASSERT_EQ(runner({path(QStringLiteral("g.xml"))}, &output), 0) << output.toStdString();
    // Only a DATE column has a next day; the table is under its new name.
    ASSERT_EQ(
        runner({QStringLiteral("convert"), QStringLiteral("--reader"),
                QStringLiteral("sql=SELECT \"OrderDate\" + 1 AS next FROM \"Extract\".\"Orders\" ORDER BY 1 LIMIT 1"),
                path(QStringLiteral("out.hyper")), QStringLiteral("-")},
               &output),
        0)
        << output.toStdString();
    // The first line is the column's name from the query, the second its smallest value: a date in
    // 2024 if adding one day worked.
    EXPECT_TRUE(output.startsWith("next\n2024")) << output.toStdString();
}

// Ctrl+S while a field is still being edited: the window's shortcut comes
// before the field loses its focus, so each editor must commit it first.
TEST_F(EditorHost, SavingWithTheKeyStoresTheFieldStillBeingEdited)
{
    // readQVX keeps its converter path in the user's settings too: these
    // stay untouched.
    static QTemporaryDir settings;
    // This path applies to the whole process and stays set after the test, which is why the folder
    // behind it is static and not a local of the test.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings.path());
    const QByteArray original = readFileBytes(sourceDir() + QStringLiteral("/tests/data/graph/all_actions.xml"));
    struct Case {
        const char *name;
        // The id of the action in all_actions.xml whose editor is opened.
        int action;
        const char *widget;
        const char *typed;
        // The attribute as it must appear in the saved file, quotes included, so that 9 can't be
        // mistaken for the start of 90.
        const char *saved;
    } cases[] = {
        {"readQVX converter path", 2, "leConvertor", "/usr/local/bin/q2", "convertorPath='/usr/local/bin/q2'"},
        {"readQVX file name", 2, "leFilename", "typed.qvx", "fileName='typed.qvx'"},
        {"readQVX buffer size", 2, "sbBufferSize", "77", "bufferSize='77'"},
        {"ReadHyper query", 3, "pteSQL", "SELECT 1", "sql='SELECT 1'"},
        {"ReadHyper limit", 3, "sbLimit", "42", "limit='42'"},
        {"writeQVX table name", 4, "leTableName", "Typed", "tableName='Typed'"},
        {"writeQVX block size", 4, "sbBlockSize", "9", "blockSize='9'"},
        {"WriteHyper rows per commit", 5, "sbRowBuffer", "700", "rowBuffSz='700'"},
        {"WriteHyper table", 5, "leTableName", "Typed", "tableName='Typed'"},
        {"writeTDE file name", 6, "leFilename", "typed.tde", "filename='typed.tde'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Loading writes the original back to g.xml, so an attribute saved by the case before
        // can't make this one pass.
        auto graph = load(original);
        EditorHostUI host(graph.get());
        MainUI::setInstance(&host);
        {
            EditorWindow window(graph.get(), graph->action(c.action), path(QStringLiteral("g.xml")), &host);
            window.show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
            // Looked up as a plain QWidget because the fields are of different classes; the
            // pointer is checked before use.
            auto *field = window.editor()->findChild<QWidget *>(QLatin1String(c.widget));
            ASSERT_TRUE(field);
            // The field's tab is shown, so that the field can take the focus.
            for (QWidget *w = field->parentWidget(); w; w = w->parentWidget())
                if (auto *tabs = qobject_cast<QTabWidget *>(w))
                    for (int i = 0; i < tabs->count(); ++i)
                        if (tabs->widget(i)->isAncestorOf(field))
                            tabs->setCurrentIndex(i);
            field->setFocus();
            // Lets the tab change and the focus events take effect before typing starts.
            QApplication::processEvents();
            // The three classes have no common base that offers selectAll(), so the right one is
            // found by casting.
            if (auto *spin = qobject_cast<QAbstractSpinBox *>(field))
                spin->selectAll();
            else if (auto *line = qobject_cast<QLineEdit *>(field))
                line->selectAll();
            else if (auto *text = qobject_cast<QPlainTextEdit *>(field))
                text->selectAll();
            QTest::keyClicks(field, QLatin1String(c.typed));
            // The point of the test rests on this: a field that had already lost the focus would
            // have been committed by that, not by the save.
            ASSERT_TRUE(field->hasFocus());
            // Sent to the window and not to the field, with no Return or change of focus in
            // between.
            QTest::keySequence(&window, QKeySequence::Save);
            EXPECT_TRUE(readFileBytes(path(QStringLiteral("g.xml"))).contains(c.saved))
                << readFileBytes(path(QStringLiteral("g.xml"))).toStdString();
            // Should the window be closed with something unsaved, this answers instead of a
            // message box that would wait for a user.
            window.askToSave = [] { return int(QMessageBox::Discard); };
        }
        // Done in every round, because the host of the round ends with it.
        MainUI::setInstance(&log);
    }
}
