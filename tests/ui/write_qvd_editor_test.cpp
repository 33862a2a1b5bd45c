// The writeQVD editor, driven with keys and clicks.

#include "editor_test_support.h"

#include "qvd/action_write_qvd.h"
#include "ui/interface_action_write_qvd.h"

#include "tessaril/global_parameters.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTextStream>

#include <gtest/gtest.h>

namespace {

// Runs the QVD editor on an action built from XML, and compares the action's saved form before and
// after to show that displaying it alters nothing. Edits are made through widgets found by object
// name and checked in action->params. The order of steps follows what is on screen: a tab has to
// be shown before its widgets are used, and the naming options appear after splitting is switched
// on.
class WriteQvdEditor : public EditorFixture<ActionWriteQVD, Interface_ActionWriteQVD> {
protected:
    WriteQvdEditor() : EditorFixture("writeQVD") {}
};

// Both formats are custom here (dft and dtft are 0), so the fields show stored text and the result
// does not depend on the machine's locale. DualIntString is left out on purpose of the comparison:
// its button has to show dots.
const char fullXml[] =
    "<writeQVD id='4' version='1.00' checkNameCollision='0' createDir='1' writeAllColumns='0' writeAllRows='0' "
    "testCol='Region' testValue='North' dft='0' dateFormat='dd/MM/yyyy' dtft='0' dateTimeFormat='yyyy-MM-dd hh:mm' "
    "refDate='20000101 00:00:00' elapsedDateUnit='3' elapsedDateTimeUnit='1' timeFormat='hh:mm' "
    "qlikDateFormat='dd.MM.yyyy' qlikTimeFormat='hh:mm' split='1' splitVar='Region' advancedNaming='1' "
    "filename='out/x.qvd' tableName='Sales'>"
    "<ToWrite><s>a</s><s>b</s></ToWrite><Date><s>OrderDate</s></Date><Time><s>t</s></Time>"
    "<DualDoubleString><s>price</s></DualDoubleString></writeQVD>";

// Gives the action's parameters as XML text, so two states can be compared in one check. The
// stream writes into xml, and the flush makes sure nothing is still held back when xml is
// returned.
QString saved(ActionWriteQVD &action)
{
    QString xml;
    QTextStream out(&xml);
    action.saveParameters(out);
    out.flush();
    return xml;
}

} // namespace

TEST_F(WriteQvdEditor, OpeningShowsEveryParameterAndSavingChangesNothing)
{
    auto action = makeAction(fullXml);
    // Taken before the editor exists, so that a change made by opening as well as one made by
    // committing would show up against it.
    const QString before = saved(*action);
    QtMessages messages;
    open(action.get());
    for (const QString &m : messages.texts)
        EXPECT_FALSE(m.contains(QLatin1String("No matching signal"))) << m.toStdString();
    EXPECT_EQ(ui.notices(), 0);

    struct Text {
        const char *widget;
        const char *shown;
    } texts[] = {
        {"leFilename", "out/x.qvd"},          {"leTableName", "Sales"},
        {"leEqualValue", "North"},            {"leDateFormat", "dd/MM/yyyy"},
        {"leDateTimeFormat", "yyyy-MM-dd hh:mm"}, {"leRefDate", "20000101 00:00:00"},
        {"leTimeFormat", "hh:mm"},            {"leQlikDateFormat", "dd.MM.yyyy"},
        {"leQlikTimeFormat", "hh:mm"},
    };
    for (const Text &t : texts)
        EXPECT_EQ(widget<QLineEdit>(t.widget)->text(), QString::fromUtf8(t.shown)) << t.widget;
    struct Button {
        const char *widget;
        const char *shown;
    } buttons[] = {
        {"pbColumnSelectionList", "a, b"}, {"pbDateColumn", "OrderDate"}, {"pbTimeColumn", "t"},
        {"pbDualDoubleString", "price"},   {"pbDualIntString", "..."},    {"pbTestVar", "Region"},
    };
    for (const Button &b : buttons)
        EXPECT_EQ(widget<QPushButton>(b.widget)->text(), QString::fromUtf8(b.shown)) << b.widget;
    // Units 3 and 1 in the XML are the entries "day" and "minute".
    EXPECT_EQ(widget<QComboBox>("cbETUnitDate")->currentText(), QStringLiteral("day"));
    EXPECT_EQ(widget<QComboBox>("cbETUnitDateTime")->currentText(), QStringLiteral("minute"));
    EXPECT_FALSE(widget<QCheckBox>("cbCheckNameCollision")->isChecked());
    EXPECT_TRUE(widget<QCheckBox>("cbCreateDir")->isChecked());
    EXPECT_TRUE(widget<QRadioButton>("rbProcessSelectedColumns")->isChecked());
    EXPECT_TRUE(widget<QRadioButton>("rbWriteSelectedRows")->isChecked());
    EXPECT_TRUE(widget<QRadioButton>("rbSplitOnVariable")->isChecked());
    EXPECT_EQ(widget<QPushButton>("pbSplitVariable")->text(), QStringLiteral("Region"));
    EXPECT_TRUE(widget<QCheckBox>("cbAdvancedNames")->isChecked());
    // What only a QVX file has is not offered.
    for (const char *qvxOnly : {"sbBlockSize", "cbUseBlock", "cbEmpty"})
        EXPECT_EQ(editor->findChild<QWidget *>(QString::fromLatin1(qvxOnly)), nullptr) << qvxOnly;

    editor->commitEdits();
    EXPECT_EQ(ui.notices(), 0);
    // The notice count alone would miss a value changed silently; comparing the full XML catches
    // that too.
    EXPECT_EQ(saved(*action), before);
    // And what was saved loads as the same action.
    auto again = makeAction(before.toUtf8().constData());
    EXPECT_EQ(saved(*again), before);
}

TEST_F(WriteQvdEditor, EditsAndBrowseStoreWhatTheUserDid)
{
    auto action = makeAction("<writeQVD id='1' filename='x.qvd'/>");
    open(action.get());

    ui.confirm = true;
    ui.answerList = {QStringLiteral("Shipped"), QStringLiteral("Paid")};
    QTest::mouseClick(widget<QPushButton>("pbDateTimeColumn"), Qt::LeftButton);
    EXPECT_EQ(action->params.common.dateTimeCols, ui.answerList);
    EXPECT_EQ(ui.modified, 1);

    QLineEdit *table = widget<QLineEdit>("leTableName");
    table->setFocus();
    // Typed without selecting first: the result is exactly "Orders" because the XML gave no table
    // name.
    QTest::keyClicks(table, QStringLiteral("Orders"));
    EXPECT_EQ(action->params.tableName, QStringLiteral("Orders"));

    // Needed before the isVisible checks below, since a widget on a page that is not shown counts
    // as invisible whatever its own state.
    showTab(1);
    QLineEdit *qlikDates = widget<QLineEdit>("leQlikDateFormat");
    qlikDates->setFocus();
    qlikDates->selectAll();
    QTest::keyClicks(qlikDates, QStringLiteral("dd/MM/yyyy"));
    EXPECT_EQ(action->params.qlikDateFormat, QStringLiteral("dd/MM/yyyy"));
    QTest::mouseClick(widget<QCheckBox>("cbCreateDir"), Qt::LeftButton);
    EXPECT_TRUE(action->params.common.createDir);
    // The naming options stay hidden until the output is split on a variable.
    EXPECT_FALSE(widget<QWidget>("widgetAN")->isVisible());
    QTest::mouseClick(widget<QRadioButton>("rbSplitOnVariable"), Qt::LeftButton);
    EXPECT_EQ(action->params.split, 1);
    EXPECT_TRUE(widget<QWidget>("widgetAN")->isVisible());
    ui.answerName = QStringLiteral("Region");
    QTest::mouseClick(widget<QPushButton>("pbSplitVariable"), Qt::LeftButton);
    EXPECT_EQ(action->params.splitVar, QStringLiteral("Region"));
    // Checking the box turns the plain name into an expression: x.qvd is parted at the dot and
    // SplitVal goes between "x" and ".qvd", so every split value gets a file name of its own.
    QTest::mouseClick(widget<QCheckBox>("cbAdvancedNames"), Qt::LeftButton);
    EXPECT_TRUE(action->params.advancedNaming);
    EXPECT_EQ(action->params.common.fileName, QStringLiteral("> \"x\"+SplitVal+\".qvd\""));
    // click() acts on the button itself and needs no position on the screen, unlike a simulated
    // mouse click.
    widget<QRadioButton>("rbOneFile")->click(); // below the fold of the scroll area
    EXPECT_EQ(action->params.split, 0);

    showTab(0);
    dialogs.reply = dir.path() + QStringLiteral("/y.qvd");
    QTest::mouseClick(widget<QPushButton>("pbBrowse"), Qt::LeftButton);
    EXPECT_EQ(dialogs.calls.back().caption, QStringLiteral("Choose QVD file for save..."));
    EXPECT_TRUE(dialogs.calls.back().filter.startsWith(QLatin1String("QVD Files (*.qvd)")));
    // The browsed file replaces the whole expression left by advanced naming, and is stored
    // relative to the test folder.
    EXPECT_EQ(action->params.common.fileName, QStringLiteral("y.qvd"));
}
