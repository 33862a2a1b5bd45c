// The writeQVX editor, driven with keys and clicks.

#include "editor_test_support.h"

#include "qvx/action_write_qvx.h"
#include "ui/interface_action_write_qvx.h"
#include "ui/qlik_writer_editing.h"

#include "tessaril/global_parameters.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Runs the QVX editor on an action built from XML, and also checks the file name expressions
// behind advanced naming without going through the widgets. Edits travel from a widget to
// action->params and on to the counters in ui, while refreshDisplayOfProperties carries values the
// other way without counting as an edit. Graph variables used in a file name are set in globals
// before the name is expanded.
class WriteQvxEditor : public EditorFixture<ActionWriteQVX, interface_actionWriteQVX> {
protected:
    WriteQvxEditor() : EditorFixture("writeQVX") {}
};

// Some attributes are missing so that the display of unset values is covered: dtft='1' comes
// without a dateTimeFormat, there is no qlikTimeFormat, and DualDoubleString has no element.
const char fullXml[] =
    "<writeQVX id='4' version='2.69' checkNameCollision='0' createDir='1' writeAllColumns='0' writeAllRows='0' "
    "testCol='Region' testValue='North' dft='0' dateFormat='dd/MM/yyyy' dtft='1' refDate='20000101 00:00:00' "
    "elapsedDateUnit='3' elapsedDateTimeUnit='1' split='1' splitVar='Region' blockSize='64' useBlock='1' "
    "emptyFile='1' timeFormat='hh:mm' qlikDateFormat='DD.MM.YYYY' filename='out/x.qvx' tableName='Sales'>"
    "<ToWrite><s>a</s><s>b</s></ToWrite><Date><s>OrderDate</s></Date><Time><s>t</s></Time>"
    "<DualIntString><s>code</s></DualIntString></writeQVX>";

} // namespace

TEST_F(WriteQvxEditor, OpeningShowsEveryParameterAndChangesNothing)
{
    auto action = makeAction(fullXml);
    // Starts collecting before open, as the complaints about unmatched slots come while the editor
    // is built.
    QtMessages messages;
    open(action.get());
    for (const QString &m : messages.texts)
        EXPECT_FALSE(m.contains(QLatin1String("No matching signal"))) << m.toStdString();
    EXPECT_EQ(ui.notices(), 0);
    EXPECT_EQ(editor->objectName(), QStringLiteral("interface_actionWriteCSVClass"));
    EXPECT_EQ(editor->windowTitle(), QStringLiteral("interface_actionWriteCSV"));

    // The expected text is a QString because one entry comes from the machine's locale at run
    // time. leQlikTimeFormat has no value in the XML and shows HH:mm:ss.
    struct Text {
        const char *widget;
        QString shown;
    } texts[] = {
        {"leFilename", QStringLiteral("out/x.qvx")},
        {"leTableName", QStringLiteral("Sales")},
        {"leEqualValue", QStringLiteral("North")},
        {"leDateFormat", QStringLiteral("dd/MM/yyyy")},
        {"leRefDate", QStringLiteral("20000101 00:00:00")},
        {"leTimeFormat", QStringLiteral("hh:mm")},
        {"leQlikDateFormat", QStringLiteral("DD.MM.YYYY")},
        {"leQlikTimeFormat", QStringLiteral("HH:mm:ss")},
        {"leDateTimeFormat", QLocale::system().dateFormat(QLocale::ShortFormat)},
    };
    for (const Text &t : texts)
        EXPECT_EQ(widget<QLineEdit>(t.widget)->text(), t.shown) << t.widget;
    EXPECT_TRUE(widget<QLineEdit>("leDateTimeFormat")->isReadOnly()) << "a system format from the start";
    EXPECT_FALSE(widget<QLineEdit>("leDateFormat")->isReadOnly());

    // A list is shown joined by a comma and a space, an empty one as three dots. Single-column
    // buttons such as pbTestVar show the bare name.
    struct Button {
        const char *widget;
        QString shown;
    } buttons[] = {
        {"pbColumnSelectionList", QStringLiteral("a, b")},
        {"pbDateColumn", QStringLiteral("OrderDate")},
        {"pbTimeColumn", QStringLiteral("t")},
        {"pbDualIntString", QStringLiteral("code")},
        {"pbDualDoubleString", QStringLiteral("...")},
        {"pbTestVar", QStringLiteral("Region")},
        {"pbSplitVariable", QStringLiteral("Region")},
    };
    for (const Button &b : buttons) {
        EXPECT_EQ(widget<QPushButton>(b.widget)->text(), b.shown) << b.widget;
        // Compared as plain text, so even the two spaces after QPushButton have to match.
        EXPECT_EQ(widget<QPushButton>(b.widget)->styleSheet(),
                  QStringLiteral("QPushButton  { background-color: #FFFFFF; }"));
    }
    EXPECT_EQ(widget<QSpinBox>("sbBlockSize")->value(), 64);
    EXPECT_EQ(widget<QComboBox>("cbETUnitDate")->currentText(), QStringLiteral("day"));
    EXPECT_EQ(widget<QComboBox>("cbETUnitDateTime")->currentText(), QStringLiteral("minute"));
    EXPECT_TRUE(widget<QCheckBox>("cbUseBlock")->isChecked());
    EXPECT_TRUE(widget<QCheckBox>("cbEmpty")->isChecked());
    EXPECT_FALSE(widget<QCheckBox>("cbCheckNameCollision")->isChecked());
    EXPECT_TRUE(widget<QCheckBox>("cbCreateDir")->isChecked());
    EXPECT_TRUE(widget<QRadioButton>("rbProcessSelectedColumns")->isChecked());
    EXPECT_TRUE(widget<QRadioButton>("rbWriteSelectedRows")->isChecked());
    EXPECT_TRUE(widget<QRadioButton>("rbSplitOnVariable")->isChecked());
    // isVisible is false for anything on a tab that is not in front, so the page has to be shown
    // first. The check on wWeb uses isVisibleTo and asks about its state within the editor.
    showTab(1);
    EXPECT_TRUE(widget<QWidget>("widgetAN")->isVisible());
    EXPECT_FALSE(widget<QWidget>("wWeb")->isVisibleTo(editor.get()));

    editor->commitEdits();
    EXPECT_EQ(ui.notices(), 0);
    // The comparison treats a null and an empty string alike, so either would pass. What must not
    // be found here is the locale's format, which the field is displaying.
    EXPECT_EQ(action->params.common.dateTimeFormat, QString()) << "the shown system format is not stored";
}

// Here picking a system format overwrites the stored custom text: dd/MM/yyyy is gone after the
// first key press, and going back to the user's own format starts from the system text.
TEST_F(WriteQvxEditor, ASystemDateFormatReplacesTheStoredTextAndShowsReadOnly)
{
    auto action = makeAction("<writeQVX id='1' filename='x.qvx' dateFormat='dd/MM/yyyy'/>");
    open(action.get());
    QComboBox *combo = widget<QComboBox>("cbDateFormat");
    QLineEdit *field = widget<QLineEdit>("leDateFormat");
    combo->setFocus();
    QTest::keyClick(combo, Qt::Key_Down); // "System Date Format (short)"
    // Read from the locale and not written out, so the test holds on machines with other regional
    // settings.
    const QString system = QLocale::system().dateFormat(QLocale::ShortFormat);
    EXPECT_EQ(action->params.common.dft, 1);
    EXPECT_EQ(field->text(), system);
    EXPECT_TRUE(field->isReadOnly());
    EXPECT_EQ(action->params.common.dateFormat, system);
    // A lower bound, because one key press changes both the format number and the format text.
    EXPECT_GE(ui.modified, 1);

    QTest::keyClick(combo, Qt::Key_Up); // "User-Specified format:"
    EXPECT_EQ(action->params.common.dft, 0);
    // The text stays and just the lock is lifted, which lets the user adapt the system format.
    EXPECT_EQ(field->text(), system);
    EXPECT_FALSE(field->isReadOnly());
    field->setFocus();
    field->selectAll();
    // Stored while typing, with no commit needed. The selection makes the new text replace the
    // system format instead of being added to it.
    QTest::keyClicks(field, QStringLiteral("yyyyMMdd"));
    EXPECT_EQ(action->params.common.dateFormat, QStringLiteral("yyyyMMdd"));
}

// Checks the conversion in two stages: the expression text itself, then the file it leads to for
// the split value North. The second stage shows that the quoting and the variable terms can really
// be evaluated.
TEST_F(WriteQvxEditor, AdvancedNamesAreExpressionsThatPutTheSplitValueBeforeTheSuffix)
{
    globals.setVariable(QStringLiteral("OUT"), dir.path() + QStringLiteral("/exports"));
    // Names in this list become terms of the expression. NOPE is not in it, so its percent signs
    // stay inside the quoted text.
    const QStringList known{QStringLiteral("OUT")};
    // Worked through for the graph variable: %OUT%/data.qvx becomes OUT, "/data", SplitVal and
    // ".qvx" joined by plus signs, and with North this gives the exports folder followed by
    // /dataNorth.qvx. A quote in a name is doubled inside the expression and single again in the
    // result. The suffix starts at the last dot of the file's own name, so in /t/v1.2/data the dot
    // of the folder does not count and an empty suffix is appended. A name that already begins
    // with the greater-than sign is returned unchanged.
    struct Case {
        const char *name;
        QString fileName;
        QString expression;
        QString writtenFor_North; // relative to the graph's folder when not absolute
    } cases[] = {
        {"plain name", QStringLiteral("/data/out/data.qvx"), QStringLiteral("> \"/data/out/data\"+SplitVal+\".qvx\""),
         QStringLiteral("/data/out/dataNorth.qvx")},
        {"graph variable", QStringLiteral("%OUT%/data.qvx"), QStringLiteral("> OUT+\"/data\"+SplitVal+\".qvx\""),
         dir.path() + QStringLiteral("/exports/dataNorth.qvx")},
        {"unknown variable stays text", QStringLiteral("%NOPE%/d.qvx"),
         QStringLiteral("> \"%NOPE%/d\"+SplitVal+\".qvx\""), dir.path() + QStringLiteral("/%NOPE%/dNorth.qvx")},
        {"a quote in the name", QStringLiteral("/t/say \"hi\".qvx"),
         QStringLiteral("> \"/t/say \"\"hi\"\"\"+SplitVal+\".qvx\""), QStringLiteral("/t/say \"hi\"North.qvx")},
        {"no suffix", QStringLiteral("/t/data"), QStringLiteral("> \"/t/data\"+SplitVal+\"\""),
         QStringLiteral("/t/dataNorth")},
        {"a dot in a folder only", QStringLiteral("/t/v1.2/data"), QStringLiteral("> \"/t/v1.2/data\"+SplitVal+\"\""),
         QStringLiteral("/t/v1.2/dataNorth")},
        {"already an expression", QStringLiteral("> \"a\"+SplitVal"), QStringLiteral("> \"a\"+SplitVal"),
         QStringLiteral("aNorth")},
    };
    // One action serves all the cases, because the name to expand is passed in and is not the
    // x.qvx it was built with.
    auto action = makeAction("<writeQVX id='1' filename='x.qvx'/>");
    for (const Case &c : cases) {
        // Adds the case's name to a failure, which would otherwise point at the same line for all
        // of them.
        SCOPED_TRACE(c.name);
        const QString expression = editors::advancedFileName(c.fileName, known);
        EXPECT_EQ(expression, c.expression);
        // Absolute expectations are compared as they stand, and so is aNorth, which is expected
        // without a folder in front.
        EXPECT_EQ(action->expandOutputFile(expression, QStringLiteral("North")),
                  QFileInfo(c.writtenFor_North).isAbsolute() || c.writtenFor_North == QLatin1String("aNorth")
                      ? c.writtenFor_North
                      : dir.path() + QLatin1Char('/') + c.writtenFor_North);
    }
}

TEST_F(WriteQvxEditor, CheckingAdvancedNamingRewritesTheFileNameOnce)
{
    globals.setVariable(QStringLiteral("OUT"), QStringLiteral("exports"));
    // Splitting is already on in the XML, so the box is on view and can be clicked as soon as its
    // tab is shown.
    auto action = makeAction("<writeQVX id='1' filename='%OUT%/data.qvx' split='1' splitVar='Region'/>");
    open(action.get());
    showTab(1);
    QCheckBox *box = widget<QCheckBox>("cbAdvancedNames");
    // OUT is a known graph variable, so it becomes a term of its own and is not replaced by its
    // value. A later change of the variable still takes effect.
    const QString rewritten = QStringLiteral("> OUT+\"/data\"+SplitVal+\".qvx\"");
    click(box);
    EXPECT_TRUE(action->params.advancedNaming);
    EXPECT_EQ(action->params.common.fileName, rewritten);
    // The box is on another tab than the file name, so the name field has to be brought up to date
    // along with the parameter.
    EXPECT_EQ(widget<QLineEdit>("leFilename")->text(), rewritten);
    click(box); // off: the name stays
    EXPECT_FALSE(action->params.advancedNaming);
    // Without the test for an existing expression this click would wrap the name a second time and
    // put SplitVal in twice.
    click(box); // on again: already an expression
    EXPECT_TRUE(action->params.advancedNaming);
    EXPECT_EQ(action->params.common.fileName, rewritten);
    // At least one notice for each of the three clicks. The first also rewrites the file name, so
    // the exact number is left open.
    EXPECT_GE(ui.modified, 3);
}

TEST_F(WriteQvxEditor, TheAdvancedNamingChoiceIsShownOnlyWhenSplitting)
{
    auto action = makeAction("<writeQVX id='1' filename='x.qvx'/>");
    open(action.get());
    // The tab comes first, or isVisible would be false for a reason that has nothing to do with
    // splitting.
    showTab(1);
    QWidget *an = widget<QWidget>("widgetAN");
    EXPECT_FALSE(an->isVisible());
    click(widget<QRadioButton>("rbSplitOnVariable"));
    EXPECT_EQ(action->params.split, 1);
    EXPECT_TRUE(an->isVisible());
    // The click turned one radio on and the other off, but it is one edit.
    EXPECT_EQ(ui.modified, 1);
    // A radio button that is already on does not toggle when clicked, so the host must not be told
    // of a change.
    click(widget<QRadioButton>("rbSplitOnVariable")); // no change
    EXPECT_EQ(ui.modified, 1);
    click(widget<QRadioButton>("rbOneFile"));
    EXPECT_EQ(action->params.split, 0);
    EXPECT_FALSE(an->isVisible());
    EXPECT_EQ(ui.modified, 2);
}

TEST_F(WriteQvxEditor, InWebModeTheDownloadButtonOffersTheExpandedFile)
{
    ui.web = true;
    globals.setVariable(QStringLiteral("OUT"), QStringLiteral("exports"));
    auto action = makeAction("<writeQVX id='1' filename='%OUT%/x.qvx'/>");
    open(action.get());
    QPushButton *download = widget<QPushButton>("pbDownload");
    EXPECT_TRUE(download->isVisible());
    EXPECT_EQ(download->text(), QStringLiteral(" Download Destination File "));
    QTest::mouseClick(download, Qt::LeftButton);
    // Two steps lead to this path: %OUT% is replaced by exports, and the relative exports/x.qvx is
    // then placed below the test folder.
    EXPECT_EQ(ui.offeredForWeb, QStringList{dir.path() + QStringLiteral("/exports/x.qvx")});
    EXPECT_EQ(ui.notices(), 0);
}

TEST_F(WriteQvxEditor, PickersTextsSpinBoxAndBrowseStoreWhatTheUserDid)
{
    auto action = makeAction("<writeQVX id='1' filename='x.qvx'/>");
    open(action.get());

    // A cancelled picker must leave the list, the button's text and all the counters untouched.
    ui.confirm = false;
    QTest::mouseClick(widget<QPushButton>("pbDateTimeColumn"), Qt::LeftButton);
    EXPECT_TRUE(action->params.common.dateTimeCols.isEmpty());
    EXPECT_EQ(widget<QPushButton>("pbDateTimeColumn")->text(), QStringLiteral("..."));
    EXPECT_EQ(ui.notices(), 0);
    ui.confirm = true;
    ui.answerList = {QStringLiteral("Shipped"), QStringLiteral("Paid")};
    QTest::mouseClick(widget<QPushButton>("pbDateTimeColumn"), Qt::LeftButton);
    // The columns keep the order of the answer, and the button shows them in that order.
    EXPECT_EQ(action->params.common.dateTimeCols, ui.answerList);
    EXPECT_EQ(widget<QPushButton>("pbDateTimeColumn")->text(), QStringLiteral("Shipped, Paid"));
    EXPECT_EQ(ui.modified, 1);

    // The same split column again is no change.
    showTab(1);
    ui.answerName = QString();
    QTest::mouseClick(widget<QPushButton>("pbSplitVariable"), Qt::LeftButton);
    EXPECT_EQ(ui.modified, 1);
    // This name is new to the action, so the count goes up, where the pick before it left the
    // count at 1.
    ui.answerName = QStringLiteral("Region");
    QTest::mouseClick(widget<QPushButton>("pbSplitVariable"), Qt::LeftButton);
    EXPECT_EQ(action->params.splitVar, QStringLiteral("Region"));
    EXPECT_EQ(ui.modified, 2);

    QSpinBox *block = widget<QSpinBox>("sbBlockSize");
    EXPECT_EQ(block->minimum(), 1);
    EXPECT_EQ(block->maximum(), 999999999);
    block->setFocus();
    block->selectAll();
    // Typing passes through 1, itself a valid size, before it reaches 12. The number of edits is
    // therefore not checked here.
    QTest::keyClicks(block, QStringLiteral("12"));
    EXPECT_EQ(action->params.blockSize, 12);

    showTab(0);
    QLineEdit *table = widget<QLineEdit>("leTableName");
    table->setFocus();
    QTest::keyClicks(table, QStringLiteral("Orders"));
    EXPECT_EQ(action->params.tableName, QStringLiteral("Orders"));
    // Read afresh because the typing above raised the count by a number this test does not fix.
    const int before = ui.modified;
    table->setText(QStringLiteral("Orders")); // the same text
    EXPECT_EQ(ui.modified, before);

    // The empty reply cancels the dialog, and the old name has to survive it.
    dialogs.reply.clear();
    QTest::mouseClick(widget<QPushButton>("pbBrowse"), Qt::LeftButton);
    EXPECT_EQ(action->params.common.fileName, QStringLiteral("x.qvx"));
    // back() is the latest call, so these checks describe the dialog that was just cancelled.
    EXPECT_EQ(dialogs.calls.back().kind, QStringLiteral("save"));
    EXPECT_EQ(dialogs.calls.back().caption, QStringLiteral("Choose QVX file for save..."));
    EXPECT_EQ(dialogs.calls.back().start, dir.path() + QStringLiteral("/x.qvx"));
    EXPECT_TRUE(dialogs.calls.back().filter.endsWith(QLatin1String("All files (*)")));
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("out")));
    dialogs.reply = dir.path() + QStringLiteral("/out/y.qvx");
    QTest::mouseClick(widget<QPushButton>("pbBrowse"), Qt::LeftButton);
    // The full path from the dialog is shortened to the part below the test folder, and the folder
    // of the file becomes the global write folder.
    EXPECT_EQ(action->params.common.fileName, QStringLiteral("out/y.qvx"));
    EXPECT_EQ(globals.dataDirWrite(), dir.path() + QStringLiteral("/out"));

    // The host changed the name: the field follows, and that is no edit.
    action->params.common.fileName = QStringLiteral("z.qvx");
    const int now = ui.modified;
    // The refresh sets the field from the parameters, which makes the field signal a change. The
    // editor must not pass that on as an edit, or a host that refreshes would mark its own graph
    // as modified.
    editor->refreshDisplayOfProperties();
    EXPECT_EQ(widget<QLineEdit>("leFilename")->text(), QStringLiteral("z.qvx"));
    EXPECT_EQ(ui.modified, now);
}

// An empty input's file: shown as stored, saved only when checked.
TEST_F(WriteQvxEditor, EmptyTableIsShownAndSavedOnlyWhenChecked)
{
    // Sets emptyTable alone. emptyFile is a separate parameter with its own box, cbEmpty, so that
    // one must stay unchecked.
    auto action = makeAction("<writeQVX id='4' version='2.69' filename='x.qvx' emptyTable='1'/>");
    open(action.get());
    showTab(1);
    QCheckBox *empty = widget<QCheckBox>("cbEmptyTable");
    EXPECT_TRUE(empty->isChecked());
    EXPECT_FALSE(widget<QCheckBox>("cbEmpty")->isChecked());
    EXPECT_EQ(ui.notices(), 0);
    click(empty);
    EXPECT_FALSE(action->params.emptyTable);
    // When it is off, the attribute is missing from the saved XML and does not appear as '0'.
    EXPECT_FALSE(savedXml(*action).contains(QLatin1String("emptyTable="))) << savedXml(*action).toStdString();
    click(empty);
    EXPECT_TRUE(savedXml(*action).contains(QLatin1String(" emptyTable='1'"))) << savedXml(*action).toStdString();
    // Two clicks on one box must not spill over to the other parameter.
    EXPECT_FALSE(action->params.emptyFile);
    EXPECT_EQ(ui.notices(), 2);
}
