// The writeTDE editor, driven with keys and clicks.

#include "editor_test_support.h"

#include "tde/action_write_tableau.h"
#include "ui/interface_action_write_tableau.h"

#include "tessaril/global_parameters.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

// Builds an action from an XML text, opens its editor as a real window and drives it, so that a
// test can compare what the widgets show, what action->params holds and how many notices ui has
// counted. Google Test makes a new fixture for each test, but the cases of a loop within one test
// share ui, dialogs and the editor slot. Such a loop has to reset a count or compare it with an
// earlier reading.
class WriteTableauEditor : public ::testing::Test {
protected:
    // The graph's folder is the temporary one, so a relative name has a known place: the dialog
    // test expects x.hyper to open as dir.path() + "/x.hyper".
    void SetUp() override { globals.setGraphDir(dir.path()); }

    std::unique_ptr<ActionWriteTableau> makeAction(const QString &xml)
    {
        // The action gets a pointer to the fixture's globals, so it works with the folder set in
        // SetUp(), and a test can read back what a choice stored there, such as dataDirWrite().
        return std::make_unique<ActionWriteTableau>(XMLNode::parseString(xml.toUtf8(), "writeTDE"), &globals);
    }

    // ASSERT_TRUE returns from the function it stands in, so this helper must return void, and a
    // failed check ends open() but not the test that called it.
    void open(ActionWriteTableau *action)
    {
        // The argument is evaluated first, so in a loop the new editor is built before reset()
        // deletes the one of the previous case. With no parent widget, the unique_ptr is the sole
        // owner.
        editor.reset(static_cast<Interface_ActionWriteTableau *>(action->createEditor(nullptr)));
        ASSERT_TRUE(editor);
        editor->show();
        editor->activateWindow();
        // Keyboard focus needs an active window. Without the wait, setFocus() and the key events
        // of type() would depend on how fast the window system is.
        ASSERT_TRUE(QTest::qWaitForWindowActive(editor.get()));
    }

    // Finds a child by its type and object name, so renaming a widget in the form breaks the tests
    // that ask for it. EXPECT_TRUE records the missing name but lets the test run on with the null
    // pointer.
    template <class W> W *widget(const char *name)
    {
        W *w = editor->findChild<W *>(QString::fromLatin1(name));
        EXPECT_TRUE(w) << name;
        return w;
    }

    static void click(QAbstractButton *button)
    {
        // A check box or radio button reacts on its indicator and label, not over the whole width
        // a layout may give it. A click in the centre, the default, could miss a short label, so
        // the click lands 8 pixels from the left edge.
        QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(8, button->height() / 2));
    }
    void showTab(int index) { editor->findChild<QTabWidget *>(QStringLiteral("tabWidget"))->setCurrentIndex(index); }
    // Replaces the field's text as a user would: the selected old text goes with the first key,
    // and the field then changes once per key, so "y.hyper" passes through seven texts. An empty
    // text sends no key and leaves the old one standing.
    void type(const char *name, const QString &text)
    {
        QLineEdit *field = widget<QLineEdit>(name);
        field->setFocus();
        field->selectAll();
        QTest::keyClicks(field, text);
    }

    // Members are destroyed in reverse order, so the editor goes before the dialogs, ui, globals
    // and folder it was opened with. Keep editor last.
    QTemporaryDir dir;
    GlobalParameters globals;
    EditorTestUI ui;
    FakeDialogs dialogs;
    std::unique_ptr<Interface_ActionWriteTableau> editor;
};

// The settings differ from the defaults that action_keys.cpp lists, for example engine 0 against
// 1, mode 1 against 0, dft 2 against 0 and elapsedTimeUnit 3 against 2. A widget that was not
// filled from its parameter would therefore show the wrong state.
const char fullXml[] = "<writeTDE id='6' version='2.08' engine='0' mode='1' checkNameCollision='0' "
                       "writeAllColumns='0' testCol='Region' testValue='North' writeAllRows='0' dft='2' "
                       "dateFormat='dd.MM.yyyy' elapsedTimeUnit='3' refDate='20000101 00:00:00' "
                       "filename='old.tde'><ToWrite><s>a</s><s>b</s></ToWrite><Spatial><s>geo</s></Spatial>"
                       "</writeTDE>";

} // namespace

TEST_F(WriteTableauEditor, OpeningShowsEveryParameterAndChangesNothing)
{
    auto action = makeAction(QString::fromLatin1(fullXml));
    // Has to exist before open(), because Qt reports a slot named on_widget_signal without a
    // matching widget while the form is being set up. Such a slot would otherwise just never run.
    QtMessages messages;
    open(action.get());
    for (const QString &m : messages.texts)
        EXPECT_FALSE(m.contains(QLatin1String("No matching signal"))) << m.toStdString();
    // Filling the widgets changes their texts and states, which emits the same signals as an edit.
    // None of that may reach the host as a change.
    EXPECT_EQ(ui.notices(), 0);
    EXPECT_EQ(editor->windowTitle(), QStringLiteral("Interface_ActionWriteTableau"));
    EXPECT_EQ(widget<QLineEdit>("leFilename")->text(), QStringLiteral("old.tde"));
    EXPECT_TRUE(widget<QRadioButton>("rbTDE")->isChecked());
    EXPECT_FALSE(widget<QRadioButton>("rbHyper")->isChecked());
    EXPECT_TRUE(widget<QRadioButton>("rbUpdateTDE")->isChecked());
    EXPECT_EQ(widget<QRadioButton>("rbNewTDE")->text(), QStringLiteral("Create new TDE file"));
    EXPECT_EQ(widget<QRadioButton>("rbUpdateTDE")->text(),
              QStringLiteral("Update TDE file (Create if it does not exist)"));
    // Mode 1 disables the group, yet its widgets still show the stored choice: selected columns,
    // with a and b in the list.
    EXPECT_FALSE(widget<QGroupBox>("groupBoxColumnSelection")->isEnabled());
    EXPECT_FALSE(widget<QCheckBox>("cbCheckNameCollision")->isChecked());
    EXPECT_TRUE(widget<QRadioButton>("rbProcessSelectedColumns")->isChecked());
    EXPECT_EQ(widget<QPushButton>("pbColumnSelectionList")->text(), QStringLiteral("a, b"));
    EXPECT_EQ(widget<QPushButton>("pbSpatialColumn")->text(), QStringLiteral("geo"));
    EXPECT_TRUE(widget<QRadioButton>("rbWriteSelectedRows")->isChecked());
    EXPECT_EQ(widget<QPushButton>("pbTestVar")->text(), QStringLiteral("Region"));
    EXPECT_EQ(widget<QLineEdit>("leEqualValue")->text(), QStringLiteral("North"));
    EXPECT_EQ(widget<QComboBox>("cbDateFormat")->currentIndex(), 2);
    // elapsedTimeUnit is 3, and the units count from 0: second, minute, hour, day.
    EXPECT_EQ(widget<QComboBox>("cbETUnitDate")->currentText(), QStringLiteral("day"));
    EXPECT_EQ(widget<QLineEdit>("leRefTime")->text(), QStringLiteral("20000101 00:00:00"));
    EXPECT_EQ(widget<QLabel>("label_2")->text(),
              QStringLiteral("Formatting example: \"POINT(<lon> <lat>)\"  (where <lat> and <lon> are numbers)"));
    EXPECT_EQ(widget<QPushButton>("pbDateColumn")->styleSheet(),
              QStringLiteral("QPushButton  { background-color: #FFFFFF; }"));
    // The test program's folder has no Extract API components beside it.
    const QString download = widget<QLabel>("labelDownload")->text();
    // text() returns the label's markup as written, so the entity and the line break are compared
    // in their raw form.
    EXPECT_TRUE(download.contains(QLatin1String("to download &amp; install the Additional Components<br/> required "
                                                "for creating Tableau (Hyper or TDE) files.")))
        << download.toStdString();
    EXPECT_TRUE(download.contains(QLatin1String("<a href=\"download\">")));

    // Committing without an edit must be silent too. It must also keep the loaded dateFormat
    // although dft is 2, a system format: the text is replaced when the user picks a format, not
    // when the action is opened and closed.
    editor->commitEdits();
    EXPECT_EQ(ui.notices(), 0);
    EXPECT_EQ(action->params.common.dateFormat, QStringLiteral("dd.MM.yyyy"));
}

TEST_F(WriteTableauEditor, TheFormatSwitchRenamesTheSuffixAndNotifies)
{
    // One click on one format button, with the engine and file name before and after it. The
    // suffix is compared without regard to case, an old format's suffix is replaced, another one
    // is kept and extended, and the folder part stays: out/x.TDE becomes out/x.hyper.
    struct Case {
        const char *name;
        int engine;         // before
        const char *button; // clicked
        const char *file;
        const char *expected;
        int expectedEngine;
    };
    // The last two cases click the button that is already checked. Nothing toggles, so even a name
    // with the other format's suffix stays as it is.
    const Case cases[] = {
        {"tde in capitals to hyper", 0, "rbHyper", "out/x.TDE", "out/x.hyper", 1},
        {"another suffix keeps it", 0, "rbHyper", "x.csv", "x.csv.hyper", 1},
        {"an empty name stays empty", 0, "rbHyper", "", "", 1},
        {"already the new suffix", 0, "rbHyper", "a.Hyper", "a.Hyper", 1},
        {"hyper to tde", 1, "rbTDE", "sales.HYPER", "sales.tde", 0},
        {"no suffix to tde", 1, "rbTDE", "sales", "sales.tde", 0},
        {"the current format", 1, "rbHyper", "same.tde", "same.tde", 1},
        {"the current format tde", 0, "rbTDE", "same.hyper", "same.hyper", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Reset before the editor opens, so in the cases without a change of format the expected 0
        // covers opening as well as the click.
        ui.modified = 0;
        auto action = makeAction(QStringLiteral("<writeTDE id='1' engine='%1' mode='1' filename='%2'/>")
                                     .arg(c.engine)
                                     .arg(QString::fromLatin1(c.file)));
        open(action.get());
        click(widget<QRadioButton>(c.button));
        EXPECT_EQ(action->params.engine, c.expectedEngine);
        EXPECT_EQ(action->params.common.fileName, QString::fromLatin1(c.expected));
        EXPECT_EQ(widget<QLineEdit>("leFilename")->text(), QString::fromLatin1(c.expected));
        // A change of format is a change of the graph, also when the name stays.
        if (c.engine != c.expectedEngine)
            EXPECT_GE(ui.modified, 1);
        else
            EXPECT_EQ(ui.modified, 0);
        // The mode keeps its choice; its texts follow the format.
        EXPECT_TRUE(widget<QRadioButton>("rbUpdateTDE")->isChecked());
        EXPECT_EQ(action->params.mode, 1);
        // The mode buttons name the format in capitals, and both texts have to be rewritten when
        // the engine changes.
        const QString kind = c.expectedEngine == 1 ? QStringLiteral("HYPER") : QStringLiteral("TDE");
        EXPECT_EQ(widget<QRadioButton>("rbNewTDE")->text(), QStringLiteral("Create new %1 file").arg(kind));
        EXPECT_EQ(widget<QRadioButton>("rbUpdateTDE")->text(),
                  QStringLiteral("Update %1 file (Create if it does not exist)").arg(kind));
        EXPECT_EQ(widget<QRadioButton>("rbHyper")->isChecked(), c.expectedEngine == 1);
        EXPECT_EQ(widget<QRadioButton>("rbTDE")->isChecked(), c.expectedEngine == 0);
    }
}

TEST_F(WriteTableauEditor, ColumnSelectionOnlyInCreateMode)
{
    // The XML leaves out engine and mode, so the editor starts in the default create mode, where
    // the group is enabled.
    auto action = makeAction(QStringLiteral("<writeTDE id='1' writeAllColumns='0' filename='x.hyper'/>"));
    open(action.get());
    QGroupBox *group = widget<QGroupBox>("groupBoxColumnSelection");
    EXPECT_TRUE(group->isEnabled());
    click(widget<QRadioButton>("rbUpdateTDE"));
    EXPECT_EQ(action->params.mode, 1);
    EXPECT_FALSE(group->isEnabled());
    EXPECT_TRUE(widget<QRadioButton>("rbProcessSelectedColumns")->isChecked()) << "the settings stay";
    click(widget<QRadioButton>("rbNewTDE"));
    EXPECT_EQ(action->params.mode, 0);
    EXPECT_TRUE(group->isEnabled());
    // Exactly one notice per click. Switching a pair of radio buttons toggles both of them, so a
    // handler that reported both would give 4 here.
    EXPECT_EQ(ui.modified, 2);
}

TEST_F(WriteTableauEditor, EveryChangeNotifies)
{
    auto action = makeAction(QStringLiteral("<writeTDE id='1' filename='x.hyper'/>"));
    open(action.get());
    // A reference, not a copy, so the stored checks read the values the editor has just written.
    ActionWriteTableau::Params &p = action->params;
    // edit performs one change through the widgets, and stored tells whether it reached the
    // parameters.
    struct Change {
        const char *name;
        std::function<void()> edit;
        std::function<bool()> stored;
    };
    // The entries run in this order on one editor and build on each other: "all columns" is a
    // change because "selected columns" came before it, and the same holds for the rows. The combo
    // boxes are set to 4 and 0, both different from the default 2, since setting the current index
    // again would emit nothing. The format comes last because it also renames the file.
    const std::vector<Change> changes = {
        {"file name", [&] { type("leFilename", QStringLiteral("y.hyper")); },
         [&] { return p.common.fileName == QStringLiteral("y.hyper"); }},
        {"name collision", [&] { click(widget<QCheckBox>("cbCheckNameCollision")); },
         [&] { return !p.common.checkNameCollision; }},
        {"create folder", [&] { click(widget<QCheckBox>("cbCreateDir")); }, [&] { return p.common.createDir; }},
        {"selected columns", [&] { click(widget<QRadioButton>("rbProcessSelectedColumns")); },
         [&] { return !p.common.writeAllColumns; }},
        {"all columns", [&] { click(widget<QRadioButton>("rbProcessAllColumns")); },
         [&] { return p.common.writeAllColumns; }},
        {"selected rows", [&] { click(widget<QRadioButton>("rbWriteSelectedRows")); },
         [&] { return !p.common.writeAllRows; }},
        {"all rows", [&] { click(widget<QRadioButton>("rbWriteAllRows")); }, [&] { return p.common.writeAllRows; }},
        {"test value", [&] { type("leEqualValue", QStringLiteral("v")); },
         [&] { return p.common.testValue == QStringLiteral("v"); }},
        {"reference date", [&] { type("leRefTime", QStringLiteral("1")); },
         [&] { return p.common.refDate == QStringLiteral("1"); }},
        {"reference date-time", [&] { type("leRefDateTime", QStringLiteral("2")); },
         [&] { return p.common.refDateTime == QStringLiteral("2"); }},
        {"date format text", [&] { type("leDateFormat", QStringLiteral("yy")); },
         [&] { return p.common.dateFormat == QStringLiteral("yy"); }},
        {"date unit", [&] { widget<QComboBox>("cbETUnitDate")->setCurrentIndex(4); },
         [&] { return p.common.elapsedDateUnit == 4; }},
        {"date-time unit", [&] { widget<QComboBox>("cbETUnitDateTime")->setCurrentIndex(0); },
         [&] { return p.common.elapsedDateTimeUnit == 0; }},
        {"format", [&] { click(widget<QRadioButton>("rbTDE")); }, [&] { return p.engine == 0; }},
    };
    for (const Change &c : changes) {
        SCOPED_TRACE(c.name);
        // Brings both tabs to the front once and leaves tab 1 showing, so each edit starts from
        // the same page whatever the previous one did.
        showTab(0);
        showTab(1);
        // Read after the tab switches, so the comparison below counts what the edit itself caused.
        // Typing may notify once per key, hence "more than before" and not an exact number.
        const int before = ui.notices();
        c.edit();
        EXPECT_TRUE(c.stored());
        EXPECT_GT(ui.notices(), before);
    }
    // The same text again is no change.
    const int before = ui.notices();
    // The stored name is used because the format change has turned y.hyper into y.tde. setText()
    // with an equal text emits no textChanged.
    widget<QLineEdit>("leFilename")->setText(p.common.fileName);
    widget<QLineEdit>("leEqualValue")->setText(QStringLiteral("v"));
    EXPECT_EQ(ui.notices(), before);
}

TEST_F(WriteTableauEditor, ASystemDateFormatReplacesTheCustomText)
{
    auto action = makeAction(QStringLiteral("<writeTDE id='1' filename='x.hyper' dateFormat='dd.MM.yyyy'/>"));
    open(action.get());
    QComboBox *combo = widget<QComboBox>("cbDateFormat");
    combo->setFocus();
    // A key press is a choice by the user, which also emits the combo box's activated signal;
    // setCurrentIndex() would not. With no dft in the XML the box starts at 0, the custom text,
    // and moves to 1.
    QTest::keyClick(combo, Qt::Key_Down); // "System Date Format (short)"
    EXPECT_EQ(action->params.common.dft, 1);
    // Taken from the machine's own locale, so the test does not depend on the regional settings it
    // runs under.
    const QString system = QLocale::system().dateFormat(QLocale::ShortFormat);
    EXPECT_EQ(widget<QLineEdit>("leDateFormat")->text(), system);
    // The text now belongs to the system format, so it is shown but cannot be typed over. The
    // stored dateFormat follows it and loses dd.MM.yyyy.
    EXPECT_TRUE(widget<QLineEdit>("leDateFormat")->isReadOnly());
    EXPECT_EQ(action->params.common.dateFormat, system);
    EXPECT_GE(ui.modified, 1);
}

TEST_F(WriteTableauEditor, TheFileDialogFollowsTheFormat)
{
    auto action = makeAction(QStringLiteral("<writeTDE id='1' filename='x.hyper'/>"));
    open(action.get());
    // With no file name in the reply, the dialog counts as cancelled: the call is recorded, but no
    // notice may follow.
    dialogs.reply.clear();
    QTest::mouseClick(widget<QPushButton>("pbBrowse"), Qt::LeftButton);
    // Stops the test if the dialog was not opened, since calls[0] would then read past the end.
    ASSERT_EQ(dialogs.calls.size(), 1u);
    EXPECT_EQ(dialogs.calls[0].kind, QStringLiteral("save"));
    EXPECT_EQ(dialogs.calls[0].caption, QStringLiteral("Choose Hyper file for save..."));
    EXPECT_EQ(dialogs.calls[0].start, dir.path() + QStringLiteral("/x.hyper"));
    EXPECT_EQ(dialogs.calls[0].filter, QStringLiteral("Tableau Hyper Data Files (*.hyper);; All files (*)"));
    EXPECT_EQ(ui.notices(), 0);

    click(widget<QRadioButton>("rbTDE"));
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("out")));
    dialogs.reply = dir.path() + QStringLiteral("/out/y.tde");
    QTest::mouseClick(widget<QPushButton>("pbBrowse"), Qt::LeftButton);
    ASSERT_EQ(dialogs.calls.size(), 2u);
    EXPECT_EQ(dialogs.calls[1].caption, QStringLiteral("Choose TDE file for save..."));
    // The format click has already renamed x.hyper to x.tde, and the dialog starts from the new
    // name.
    EXPECT_EQ(dialogs.calls[1].start, dir.path() + QStringLiteral("/x.tde"));
    EXPECT_EQ(dialogs.calls[1].filter, QStringLiteral("Tableau Data Extract Files (*.tde);; All files (*)"));
    // The dialog returns an absolute path, but a file below the graph's folder is stored relative
    // to it. The chosen folder itself is remembered in absolute form.
    EXPECT_EQ(action->params.common.fileName, QStringLiteral("out/y.tde"));
    EXPECT_EQ(globals.dataDirWrite(), dir.path() + QStringLiteral("/out"));

    // The host's refresh shows the stored name without a notice.
    action->params.common.fileName = QStringLiteral("z.tde");
    const int before = ui.notices();
    editor->refreshDisplayOfProperties();
    EXPECT_EQ(widget<QLineEdit>("leFilename")->text(), QStringLiteral("z.tde"));
    EXPECT_EQ(ui.notices(), before);
}

TEST_F(WriteTableauEditor, AStateThatCannotRunAndAGreyedSelectionSayWhy)
{
    // The first two rows pair a name with the other engine, one of them with a suffix in capitals;
    // the last two pair matching ones.
    struct Case {
        const char *name;
        int engine;
        int mode;
        const char *file;
        const char *problem; // empty: none shown
    } cases[] = {
        {"a .tde file as Hyper", 1, 0, "old.TDE", "the Hyper engine writes .hyper files only"},
        {"a .hyper file as TDE", 0, 0, "x.hyper", "the output format is \"TDE file\""},
        {"a .hyper file as Hyper", 1, 1, "x.hyper", ""},
        {"a .tde file as TDE", 0, 1, "x.tde", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto action = makeAction(QStringLiteral("<writeTDE id='1' engine='%1' mode='%2' filename='%3'/>")
                                     .arg(c.engine)
                                     .arg(c.mode)
                                     .arg(QLatin1String(c.file)));
        open(action.get());
        QLabel *problem = widget<QLabel>("lblFormatState");
        // isHidden() reports whether the label itself was hidden, whereas isVisible() would also
        // be false when a parent or its tab is not showing.
        EXPECT_EQ(problem->isHidden(), !*c.problem);
        EXPECT_TRUE(problem->text().contains(QLatin1String(c.problem))) << problem->text().toStdString();
        // The column selection is greyed in update mode, and says why.
        EXPECT_EQ(widget<QGroupBox>("groupBoxColumnSelection")->isEnabled(), c.mode == 0);
        EXPECT_EQ(widget<QLabel>("lblColumnSelectionMode")->isHidden(), c.mode == 0);
    }

    // The state follows the name typed, the format and the mode chosen.
    auto action = makeAction(QStringLiteral("<writeTDE id='1' filename='x.hyper'/>"));
    open(action.get());
    QLabel *problem = widget<QLabel>("lblFormatState");
    EXPECT_TRUE(problem->isHidden());
    // The engine is still Hyper, so x.tde brings the message up. Clicking rbTDE then makes name
    // and format agree, and the message goes without a further edit of the name.
    widget<QLineEdit>("leFilename")->setText(QStringLiteral("x.tde"));
    EXPECT_FALSE(problem->isHidden());
    click(widget<QRadioButton>("rbTDE"));
    EXPECT_TRUE(problem->isHidden());
    click(widget<QRadioButton>("rbUpdateTDE"));
    EXPECT_FALSE(widget<QLabel>("lblColumnSelectionMode")->isHidden());
    click(widget<QRadioButton>("rbNewTDE"));
    EXPECT_TRUE(widget<QLabel>("lblColumnSelectionMode")->isHidden());
}
