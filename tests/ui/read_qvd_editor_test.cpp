// The readQVD editor, driven with keys and clicks.

#include "editor_test_support.h"

#include "qvd/action_read_qvd.h"
#include "ui/interface_action_read_qvd.h"

#include "tessaril/global_parameters.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QTextCursor>
#include <QTextStream>

#include <gtest/gtest.h>

namespace {

// Drives the readQVD editor over an action parsed from a short XML string and holds three things
// against each other: what the widgets show, what action->params stores and what saving writes.
// Both tests open the editor, check the display and the absence of changes, and only then edit.
// That order matters because ui.modified is a running count, so a check for 0 has to come before
// the first edit.
class ReadQvdEditor : public EditorFixture<ActionReadQVD, Interface_ActionReadQVD> {
protected:
    ReadQvdEditor() : EditorFixture("readQVD") {}
};

QString saved(ActionReadQVD &action)
{
    QString xml;
    QTextStream out(&xml);
    action.saveParameters(out);
    // QTextStream buffers its output; without the flush the string could be returned short.
    out.flush();
    return xml;
}

} // namespace

TEST_F(ReadQvdEditor, OpeningShowsEveryParameterAndEditsStoreWhatTheUserDid)
{
    auto action = makeAction("<readQVD id='3' version='1.00' fileName='in/x.qvd' keepDuals='1' limit='25'>"
                             "<ToRead><s>b</s><s>a</s></ToRead></readQVD>");
    // Taken before open(), so that a change made by filling the widgets would show as well as one
    // made by committing.
    const QString before = saved(*action);
    // Has to exist before open(): Qt prints this warning while it connects slots by name, and a
    // slot left without its signal would never run.
    QtMessages messages;
    open(action.get());
    for (const QString &m : messages.texts)
        EXPECT_FALSE(m.contains(QLatin1String("No matching signal"))) << m.toStdString();
    EXPECT_EQ(widget<QLineEdit>("leFilename")->text(), QStringLiteral("in/x.qvd"));
    EXPECT_TRUE(widget<QCheckBox>("cbKeepDuals")->isChecked());
    EXPECT_EQ(widget<QSpinBox>("sbLimit")->value(), 25);
    EXPECT_EQ(widget<QPlainTextEdit>("teColumns")->toPlainText(), QStringLiteral("b\na"));
    editor->commitEdits();
    EXPECT_EQ(ui.modified, 0);
    EXPECT_EQ(saved(*action), before);

    QTest::mouseClick(widget<QCheckBox>("cbKeepDuals"), Qt::LeftButton);
    EXPECT_FALSE(action->params.keepDuals);
    QPlainTextEdit *columns = widget<QPlainTextEdit>("teColumns");
    // The text becomes b, a, a padded c and empty lines; the stored list keeps the typed order and
    // is not sorted.
    columns->moveCursor(QTextCursor::End);
    columns->insertPlainText(QStringLiteral("\n  c  \n\n")); // blanks and empty lines are dropped
    EXPECT_EQ(action->params.toRead, QStringList({QStringLiteral("b"), QStringLiteral("a"), QStringLiteral("c")}));
    QSpinBox *limit = widget<QSpinBox>("sbLimit");
    limit->setFocus();
    // With the old 25 selected, the typed 7 replaces it instead of joining its digits.
    limit->selectAll();
    QTest::keyClicks(limit, QStringLiteral("7"));
    editor->commitEdits();
    EXPECT_EQ(action->params.limit, 7);
    QLineEdit *file = widget<QLineEdit>("leFilename");
    file->setFocus();
    file->selectAll();
    QTest::keyClicks(file, QStringLiteral("  y.qvd "));
    editor->commitEdits();
    EXPECT_EQ(action->params.fileName, QStringLiteral("y.qvd"));

    // The chosen file lies directly in the test's folder, so the stored name loses that folder and
    // z.qvd is left.
    dialogs.reply = dir.path() + QStringLiteral("/z.qvd");
    QTest::mouseClick(widget<QPushButton>("pbBrowse"), Qt::LeftButton);
    EXPECT_EQ(dialogs.calls.back().caption, QStringLiteral("Open QVD file for read..."));
    EXPECT_EQ(action->params.fileName, QStringLiteral("z.qvd"));
    // One for each edit above: check box, columns, limit, typed name and browsed name. The lower
    // bound leaves room for an edit that reports more than once.
    EXPECT_GE(ui.modified, 5);
}

// How duals and dates are read: shown as stored, saved only when the user
// chose other than the default.
TEST_F(ReadQvdEditor, DualsAndIsoDatesAreShownAndSavedOnlyWhenNotDefault)
{
    auto action = makeAction("<readQVD id='3' version='1.00' fileName='x.qvd' duals='2' isoDates='1'/>");
    open(action.get());
    QComboBox *duals = widget<QComboBox>("cmbDuals");
    QCheckBox *iso = widget<QCheckBox>("cbIsoDates");
    EXPECT_EQ(duals->count(), 4);
    EXPECT_EQ(duals->currentIndex(), 2);
    EXPECT_TRUE(iso->isChecked());
    EXPECT_EQ(ui.modified, 0);

    choose(duals, 0);
    click(iso);
    EXPECT_EQ(action->params.duals, 0);
    EXPECT_FALSE(action->params.isoDates);
    // The search is case-sensitive, so an attribute keepDuals= would not be taken for duals=.
    EXPECT_FALSE(savedXml(*action).contains(QLatin1String("duals="))) << savedXml(*action).toStdString();
    EXPECT_FALSE(savedXml(*action).contains(QLatin1String("isoDates="))) << savedXml(*action).toStdString();

    choose(duals, 3);
    click(iso);
    EXPECT_TRUE(savedXml(*action).contains(QLatin1String(" duals='3'"))) << savedXml(*action).toStdString();
    EXPECT_TRUE(savedXml(*action).contains(QLatin1String(" isoDates='1'"))) << savedXml(*action).toStdString();
    // Two choices in the combo and two clicks on the check box make at least four.
    EXPECT_GE(ui.modified, 4);
}
