// The WriteHyper editor, driven with keys and clicks.

#include "editor_test_support.h"

#include "hyper/action_write_hyper.h"
#include "ui/interface_action_write_hyper.h"

#include "tessaril/global_parameters.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Runs the Hyper editor on an action built from XML. A test calls makeAction, hands the bare
// pointer to open while its own smart pointer keeps the ownership, and then works on widgets found
// by object name. Results are read back from action->params, from the counters and offers in ui,
// and from the file dialogs recorded in dialogs. Answers for pickers and dialogs have to be set
// before the click that asks for them.
class WriteHyperEditor : public EditorFixture<ActionWriteHyper, Interface_ActionWriteHyper> {
protected:
    // The name is the root element of the XML that the tests pass to makeAction.
    WriteHyperEditor() : EditorFixture("WriteHyper") {}
};

// The two formats take different paths: dft='2' selects a system format although a custom text is
// stored beside it, while dtft='0' uses its stored text. One opening thus covers a read-only and
// an editable field.
const char fullXml[] = "<WriteHyper id='5' version='2.22' mode='1' rowBuffSz='5000' schema='Sales' tableName='Orders' "
                       "checkNameCollision='0' writeAllColumns='0' testCol='Region' dft='2' dateFormat='dd.MM.yyyy' "
                       "dtft='0' dateTimeFormat='yyyy-MM-dd hh:mm' elapsedTimeUnit='3' filename='out.hyper'>"
                       "<ToWrite><s>a</s></ToWrite><Spatial><s>geo</s></Spatial></WriteHyper>";

} // namespace

TEST_F(WriteHyperEditor, OpeningShowsEveryParameterAndChangesNothing)
{
    auto action = makeAction(fullXml);
    // Has to exist before open, because Qt reports a slot whose name fits no widget signal while
    // the editor is being set up.
    QtMessages messages;
    open(action.get());
    for (const QString &m : messages.texts)
        EXPECT_FALSE(m.contains(QLatin1String("No matching signal"))) << m.toStdString();
    // Filling the widgets fires their change signals too, and the editor must not report these as
    // edits by the user.
    EXPECT_EQ(ui.notices(), 0);
    EXPECT_EQ(widget<QLineEdit>("leFilename")->text(), QStringLiteral("out.hyper"));
    EXPECT_EQ(widget<QLineEdit>("leTableName")->text(), QStringLiteral("Orders"));
    EXPECT_EQ(widget<QLineEdit>("leSchema")->text(), QStringLiteral("Sales"));
    EXPECT_TRUE(widget<QRadioButton>("rbUpdateHyper")->isChecked());
    EXPECT_EQ(widget<QSpinBox>("sbRowBuffer")->value(), 5000);
    EXPECT_FALSE(widget<QCheckBox>("cbCheckNameCollision")->isChecked());
    EXPECT_TRUE(widget<QRadioButton>("rbProcessSelectedColumns")->isChecked());
    EXPECT_EQ(widget<QPushButton>("pbColumnSelectionList")->text(), QStringLiteral("a"));
    EXPECT_EQ(widget<QPushButton>("pbSpatialColumn")->text(), QStringLiteral("geo"));
    EXPECT_EQ(widget<QPushButton>("pbTestVar")->text(), QStringLiteral("Region"));
    // Unit 3 in the XML is the entry "day".
    EXPECT_EQ(widget<QComboBox>("cbETUnitDate")->currentText(), QStringLiteral("day"));
    // Both format fields show their state from the start.
    EXPECT_EQ(widget<QLineEdit>("leDateFormat")->text(), QLocale::system().dateFormat(QLocale::LongFormat));
    // The field displays the system's format and not a stored one, so it must not accept typing.
    EXPECT_TRUE(widget<QLineEdit>("leDateFormat")->isReadOnly());
    EXPECT_EQ(widget<QLineEdit>("leDateTimeFormat")->text(), QStringLiteral("yyyy-MM-dd hh:mm"));
    EXPECT_FALSE(widget<QLineEdit>("leDateTimeFormat")->isReadOnly());
    EXPECT_EQ(widget<QLabel>("label_10")->text(),
              QStringLiteral("Formatting example: \"POINT(<lon> <lat>)\"  (where <lat> and <lon> are numbers)"));
    // The test program's folder has no Hyper components beside it.
    const QString download = widget<QLabel>("labelDownload")->text();
    // text() returns the label's source and not what is drawn, so the ampersand is matched in its
    // escaped form.
    EXPECT_TRUE(download.contains(QLatin1String("to download &amp; install the Additional Components")));
    EXPECT_TRUE(download.contains(QLatin1String("required to run the Write Hyper action.")));
    EXPECT_TRUE(download.contains(QLatin1String("<a href=\"download\">")));
    // isVisibleTo asks about the state below the editor, so the answer does not depend on whether
    // the editor itself is on screen.
    EXPECT_FALSE(widget<QWidget>("wWeb")->isVisibleTo(editor.get()));

    // At this moment leDateFormat holds the system's long format. Committing must not copy that
    // text into the parameters, or the stored dd.MM.yyyy would be lost just by opening and closing
    // the editor.
    editor->commitEdits();
    EXPECT_EQ(ui.notices(), 0);
    EXPECT_EQ(action->params.common.dateFormat, QStringLiteral("dd.MM.yyyy"));
}

// In this editor a system format is display only: the custom text stays in the parameters and
// comes back when the user returns to entry 0.
TEST_F(WriteHyperEditor, ASystemDateFormatShowsReadOnlyAndKeepsTheCustomText)
{
    auto action = makeAction("<WriteHyper id='1' filename='x.hyper' dateTimeFormat='yyyy-MM-dd hh:mm'/>");
    open(action.get());
    QComboBox *combo = widget<QComboBox>("cbDateTimeFormat");
    QLineEdit *field = widget<QLineEdit>("leDateTimeFormat");
    combo->setFocus();
    // The XML gives no dtft and the combo starts at 0, so five presses end at 5, passing through
    // each entry between.
    for (int i = 0; i < 5; ++i)
        QTest::keyClick(combo, Qt::Key_Down); // "System Date-Time Format (short)"
    EXPECT_EQ(action->params.common.dtft, 5);
    EXPECT_EQ(field->text(), QLocale::system().dateTimeFormat(QLocale::ShortFormat));
    EXPECT_TRUE(field->isReadOnly());
    EXPECT_EQ(action->params.common.dateTimeFormat, QStringLiteral("yyyy-MM-dd hh:mm"));
    // A commit while the system text is displayed must leave the custom text alone as well.
    editor->commitEdits();
    EXPECT_EQ(action->params.common.dateTimeFormat, QStringLiteral("yyyy-MM-dd hh:mm"));

    // Changing the index from code emits the same signal as a key press, so it counts as an edit.
    // With the five presses before it that makes the 6 checked below.
    combo->setCurrentIndex(0);
    EXPECT_EQ(field->text(), QStringLiteral("yyyy-MM-dd hh:mm"));
    EXPECT_FALSE(field->isReadOnly());
    EXPECT_EQ(ui.modified, 6);
}

TEST_F(WriteHyperEditor, RadiosSpinBoxUnitsAndTextsStoreAndNotify)
{
    auto action = makeAction("<WriteHyper id='1' filename='x.hyper'/>");
    open(action.get());
    // A click switches one radio on and its partner off, yet the host must hear of one edit and
    // not two.
    click(widget<QRadioButton>("rbUpdateHyper"));
    EXPECT_EQ(action->params.mode, 1);
    EXPECT_EQ(ui.modified, 1);
    click(widget<QRadioButton>("rbNewHyper"));
    EXPECT_EQ(action->params.mode, 0);
    EXPECT_EQ(ui.modified, 2);

    QLineEdit *table = widget<QLineEdit>("leTableName");
    table->setFocus();
    table->selectAll();
    // One letter is typed because text is stored as it changes: a longer word would raise the
    // count by more than one. selectAll makes the letter replace whatever the field held.
    QTest::keyClicks(table, QStringLiteral("T"));
    EXPECT_EQ(action->params.tableName, QStringLiteral("T"));
    EXPECT_EQ(ui.modified, 3);
    table->setText(QStringLiteral("T"));
    EXPECT_EQ(ui.modified, 3) << "the same text again";

    // These two tell the host through the editor's own notice.
    QComboBox *unit = widget<QComboBox>("cbETUnitDateTime");
    unit->setFocus();
    // One press reaches 3, so an action without this attribute starts at unit 2.
    QTest::keyClick(unit, Qt::Key_Down);
    EXPECT_EQ(action->params.common.elapsedDateTimeUnit, 3);
    QLineEdit *ref = widget<QLineEdit>("leRefDateTime");
    ref->setFocus();
    QTest::keyClicks(ref, QStringLiteral("2"));
    EXPECT_EQ(action->params.common.refDateTime, QStringLiteral("2"));
    // One key for the unit and one for the reference date make two. These go to a counter of their
    // own, which is why modified is still 3.
    EXPECT_EQ(ui.propertiesNotices, 2);
    EXPECT_EQ(ui.modified, 3);

    // The next widgets are on the second tab, and a widget on a hidden page cannot take the focus.
    showTab(1);
    QSpinBox *buffer = widget<QSpinBox>("sbRowBuffer");
    EXPECT_EQ(buffer->minimum(), 10);
    EXPECT_EQ(buffer->maximum(), 1000000);
    buffer->setFocus();
    buffer->selectAll();
    // Typing passes through 25 and 250 before 2500, so the test looks at the final value and not
    // at the number of edits.
    QTest::keyClicks(buffer, QStringLiteral("2500"));
    EXPECT_EQ(action->params.rowBuffSz, 2500);
    buffer->selectAll();
    // Six nines still fit below the maximum, a seventh would not, and the box refuses such a key.
    // The check is on the limit, since what matters is that no larger value reaches the action.
    QTest::keyClicks(buffer, QStringLiteral("99999999"));
    EXPECT_LE(action->params.rowBuffSz, 1000000);

    click(widget<QCheckBox>("cbCreateDir"));
    EXPECT_TRUE(action->params.common.createDir);
    click(widget<QRadioButton>("rbWriteSelectedRows"));
    EXPECT_FALSE(action->params.common.writeAllRows);
}

TEST_F(WriteHyperEditor, PickersAndTheFileDialog)
{
    auto action = makeAction("<WriteHyper id='1' filename='x.hyper'/>");
    open(action.get());
    // Stands for a cancelled picker: the list stays empty, the button keeps its dots and no edit
    // is counted, as the total of 1 after the confirmed pick shows.
    ui.confirm = false;
    QTest::mouseClick(widget<QPushButton>("pbSpatialColumn"), Qt::LeftButton);
    EXPECT_TRUE(action->params.spatialCols.isEmpty());
    EXPECT_EQ(widget<QPushButton>("pbSpatialColumn")->text(), QStringLiteral("..."));
    ui.confirm = true;
    ui.answerList = {QStringLiteral("geo")};
    QTest::mouseClick(widget<QPushButton>("pbSpatialColumn"), Qt::LeftButton);
    EXPECT_EQ(action->params.spatialCols, QStringList{QStringLiteral("geo")});
    EXPECT_EQ(widget<QPushButton>("pbSpatialColumn")->text(), QStringLiteral("geo"));
    EXPECT_EQ(ui.modified, 1);

    // An empty reply is a cancelled dialog, which must leave both the file name and the edit count
    // as they were.
    dialogs.reply.clear();
    QTest::mouseClick(widget<QPushButton>("pbBrowse"), Qt::LeftButton);
    // Asserted and not just expected, because the next lines index calls[0].
    ASSERT_EQ(dialogs.calls.size(), 1u);
    EXPECT_EQ(dialogs.calls[0].kind, QStringLiteral("save"));
    EXPECT_EQ(dialogs.calls[0].caption, QStringLiteral("Choose Hyper file for save..."));
    // The relative name is joined to the test folder, so the dialog opens on the file the action
    // would write.
    EXPECT_EQ(dialogs.calls[0].start, dir.path() + QStringLiteral("/x.hyper"));
    EXPECT_EQ(dialogs.calls[0].filter, QStringLiteral("Hyper Files (*.hyper);; All files (*)"));
    EXPECT_EQ(action->params.common.fileName, QStringLiteral("x.hyper"));
    EXPECT_EQ(ui.modified, 1);
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("out")));
    dialogs.reply = dir.path() + QStringLiteral("/out/y.hyper");
    QTest::mouseClick(widget<QPushButton>("pbBrowse"), Qt::LeftButton);
    // The dialog returned a full path, but a file below the test folder is stored relative to it:
    // the folder is cut off and out/y.hyper remains.
    EXPECT_EQ(action->params.common.fileName, QStringLiteral("out/y.hyper"));
    // Browsing also moves the global write folder to where the chosen file lies.
    EXPECT_EQ(globals.dataDirWrite(), dir.path() + QStringLiteral("/out"));
    EXPECT_EQ(ui.modified, 2);
}

TEST_F(WriteHyperEditor, InWebModeTheDownloadButtonOffersTheExpandedFile)
{
    // Set before open, so that the editor is already in web mode when it comes up.
    ui.web = true;
    auto action = makeAction("<WriteHyper id='1' filename='x.hyper'/>");
    open(action.get());
    QPushButton *download = widget<QPushButton>("pbDownload");
    EXPECT_TRUE(download->isVisible());
    QTest::mouseClick(download, Qt::LeftButton);
    // The stored name is relative, and the host is offered the full path. Offering a file changes
    // no parameter, so no notice follows.
    EXPECT_EQ(ui.offeredForWeb, QStringList{dir.path() + QStringLiteral("/x.hyper")});
    EXPECT_EQ(ui.notices(), 0);
}

// An empty input's table: shown as stored, saved only when checked.
TEST_F(WriteHyperEditor, EmptyTableIsShownAndSavedOnlyWhenChecked)
{
    auto action = makeAction("<WriteHyper id='2' version='2.22' filename='x.hyper' emptyTable='1'/>");
    open(action.get());
    showTab(1);
    QCheckBox *empty = widget<QCheckBox>("cbEmptyTable");
    EXPECT_TRUE(empty->isChecked());
    EXPECT_EQ(ui.notices(), 0);
    click(empty);
    EXPECT_FALSE(action->params.emptyTable);
    // Unchecked means that the attribute is left out altogether, not written as '0'.
    EXPECT_FALSE(savedXml(*action).contains(QLatin1String("emptyTable="))) << savedXml(*action).toStdString();
    click(empty);
    // The leading space ties the match to the start of the attribute's name, so a longer name with
    // the same ending would not pass.
    EXPECT_TRUE(savedXml(*action).contains(QLatin1String(" emptyTable='1'"))) << savedXml(*action).toStdString();
    EXPECT_EQ(ui.notices(), 2);
}
