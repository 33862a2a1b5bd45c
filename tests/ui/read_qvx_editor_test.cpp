// The readQVX editor, driven with keys and clicks; dialogs and the user's
// settings are the test's own.

#include "editor_test_support.h"

#include "qvx/action_read_qvx.h"
#include "ui/interface_action_read_qvx.h"

#include "tessaril/global_parameters.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Drives the readQVX editor and checks the widgets, the stored parameters and the count of change
// notices after each step. An edit reaches the action when it is finished, by Return or by leaving
// the field, so the tests type first and then do one of these before they look. Dialogs answer
// with dialogs.reply, which must be set before the button is clicked. The converter path also
// lives in QSettings, which outlasts a single test; the suite therefore redirects the settings to
// a temporary folder, and SetUp clears the path each time.
class ReadQvxEditor : public EditorFixture<ActionReadQVX, Interface_ActionReadQVX> {
protected:
    ReadQvxEditor() : EditorFixture("readQVX") {}

    static void SetUpTestSuite()
    {
        // The user's own settings stay untouched.
        settingsDir = new QTemporaryDir;
        // Runs before the first test because setPath does not affect QSettings objects that
        // already exist.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir->path());
    }
    static void TearDownTestSuite()
    {
        // Deleting the QTemporaryDir also removes the folder and the settings in it, so this waits
        // until the last test of the suite is done.
        delete settingsDir;
        settingsDir = nullptr;
    }

    void SetUp() override
    {
        EditorFixture::SetUp();
        // The settings folder is shared by the whole suite: a converter path stored by one test
        // would otherwise turn up in the actions and dialogs of the next.
        Interface_ActionReadQVX::setConverterSetting(QString());
    }

    // Replaces the whole text key by key, as a user would. The edit is still open afterwards: the
    // caller ends it with Return or by moving the focus.
    void retype(QLineEdit *field, const QString &text)
    {
        field->setFocus();
        field->selectAll();
        QTest::keyClicks(field, text);
    }

    // Static because the suite's set-up and tear-down are static and run outside any one test.
    static QTemporaryDir *settingsDir;
};

QTemporaryDir *ReadQvxEditor::settingsDir = nullptr;

// Gives each of the four edited parameters a value that can be told from an empty or unfilled
// widget.
const char fullXml[] = "<readQVX id='2' version='2.08' fileName='t.qvx' bufferSize='4' "
                       "convertorPath='/opt/qvd2qvx' convertorOptions='1'/>";

} // namespace

TEST_F(ReadQvxEditor, OpeningChangesNothingAndEverySlotHasItsSignal)
{
    auto action = makeAction(fullXml);
    QtMessages messages;
    open(action.get());
    for (const QString &m : messages.texts)
        EXPECT_FALSE(m.contains(QLatin1String("No matching signal"))) << m.toStdString();
    EXPECT_EQ(ui.notices(), 0);
    EXPECT_EQ(widget<QLineEdit>("leFilename")->text(), QStringLiteral("t.qvx"));
    EXPECT_EQ(widget<QSpinBox>("sbBufferSize")->value(), 4);
    EXPECT_EQ(widget<QLineEdit>("leConvertor")->text(), QStringLiteral("/opt/qvd2qvx"));
    EXPECT_EQ(widget<QComboBox>("cmbConvertion")->currentIndex(), 1);
    EXPECT_EQ(editor->size(), QSize(744, 434));

    // Leaving the fields as they are, and committing, changes nothing.
    widget<QLineEdit>("leFilename")->setFocus();
    // Each move ends the edit in the field just left; the last one, back to the file name, is
    // there to make the spin box lose the focus too.
    widget<QLineEdit>("leConvertor")->setFocus();
    widget<QSpinBox>("sbBufferSize")->setFocus();
    widget<QLineEdit>("leFilename")->setFocus();
    editor->commitEdits();
    EXPECT_EQ(ui.notices(), 0);
    EXPECT_EQ(action->params.fileName, QStringLiteral("t.qvx"));
    EXPECT_EQ(action->params.bufferSize, 4);
    EXPECT_EQ(action->params.convertorOptions, 1);
}

TEST_F(ReadQvxEditor, AFileNameIsStoredAndShownWithoutTheBlanksAroundIt)
{
    auto action = makeAction(fullXml);
    open(action.get());
    QLineEdit *name = widget<QLineEdit>("leFilename");
    retype(name, QStringLiteral("  sales 2024.qvx  "));
    QTest::keyClick(name, Qt::Key_Return);
    EXPECT_EQ(action->params.fileName, QStringLiteral("sales 2024.qvx"));
    EXPECT_EQ(name->text(), QStringLiteral("sales 2024.qvx"));
    EXPECT_EQ(ui.propertiesNotices, 1);
    // Storing a name also sets the folder last read from. A bare file name lies in the graph's own
    // folder, so that is the result here.
    EXPECT_EQ(globals.dataDirRead(), QDir::cleanPath(dir.path()));

    // The same name again, with or without blanks, is no change.
    retype(name, QStringLiteral("sales 2024.qvx "));
    QTest::keyClick(name, Qt::Key_Return);
    widget<QSpinBox>("sbBufferSize")->setFocus();
    EXPECT_EQ(name->text(), QStringLiteral("sales 2024.qvx"));
    // Return and the loss of focus both ended an edit, yet the total is still the 1 from the first
    // name: the trimmed text is what gets compared.
    EXPECT_EQ(ui.notices(), 1);
}

TEST_F(ReadQvxEditor, TheBufferSizeStaysFrom1To999)
{
    struct Case {
        const char *typed;
        int stored;
    } cases[] = {{"12", 12}, {"999", 999}, {"5000", 500}, {"0", 7}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.typed);
        auto action = makeAction("<readQVX id='1' fileName='t.qvx' bufferSize='7'/>");
        // The ui object serves all four cases, so its count starts again for each of them.
        ui.modified = 0;
        open(action.get());
        QSpinBox *size = widget<QSpinBox>("sbBufferSize");
        size->setFocus();
        // The 7 is selected first, so the digits typed are the whole new value and not an addition
        // to it.
        size->selectAll();
        QTest::keyClicks(size, QString::fromLatin1(c.typed));
        widget<QLineEdit>("leFilename")->setFocus(); // leaving the field ends the edit
        EXPECT_EQ(size->value(), action->params.bufferSize);
        EXPECT_GE(action->params.bufferSize, 1);
        EXPECT_LE(action->params.bufferSize, 999);
        // "5000" stops at "500", and "0" is refused: the size stays 7.
        EXPECT_EQ(action->params.bufferSize, c.stored);
        // A new size is reported once, not at each key: "999" passes through 9 and 99 and still
        // counts 1. The refused "0" counts nothing.
        EXPECT_EQ(ui.modified, action->params.bufferSize != 7 ? 1 : 0);
    }
}

TEST_F(ReadQvxEditor, TheConversionChoiceIsTheStoredMode)
{
    auto action = makeAction("<readQVX id='1' fileName='t.qvx'/>");
    open(action.get());
    QComboBox *mode = widget<QComboBox>("cmbConvertion");
    ASSERT_EQ(mode->count(), 3);
    // The position in the list is the number saved as convertorOptions, so reordering the entries
    // would change the meaning of stored graphs.
    EXPECT_EQ(mode->itemText(0), QStringLiteral("Do nothing"));
    EXPECT_EQ(mode->itemText(1), QStringLiteral("If the QVX file is missing, run QVD2QVX"));
    EXPECT_EQ(mode->itemText(2), QStringLiteral("Always run QVD2QVX before reading the QVX file"));
    mode->setFocus();
    QTest::keyClick(mode, Qt::Key_Down);
    QTest::keyClick(mode, Qt::Key_Down);
    EXPECT_EQ(action->params.convertorOptions, 2);
    // Each key moves one entry, from 0 to 1 and from 1 to 2, and each move is a change of its own.
    EXPECT_EQ(ui.modified, 2);
    QTest::keyClick(mode, Qt::Key_Down); // already the last entry
    EXPECT_EQ(ui.modified, 2);
    QTest::keyClick(mode, Qt::Key_Up);
    EXPECT_EQ(action->params.convertorOptions, 1);
    EXPECT_EQ(ui.modified, 3);
}

TEST_F(ReadQvxEditor, AConverterPathBecomesThatOfEveryReaderMadeLaterWithoutOne)
{
    auto action = makeAction("<readQVX id='1' fileName='t.qvx'/>");
    open(action.get());
    QLineEdit *path = widget<QLineEdit>("leConvertor");
    retype(path, QStringLiteral("/opt/qlik/qvd2qvx"));
    QTest::keyClick(path, Qt::Key_Return);
    EXPECT_EQ(action->params.convertorPath, QStringLiteral("/opt/qlik/qvd2qvx"));
    EXPECT_EQ(ui.modified, 1);
    // Leaving the field ends the edit a second time after Return, with the same text.
    widget<QLineEdit>("leFilename")->setFocus();
    EXPECT_EQ(ui.modified, 1) << "the same path again is no change";

    // No editor is opened for this action: the path is taken from the setting when the action is
    // made from XML without the attribute.
    EXPECT_EQ(makeAction("<readQVX id='3' fileName='u.qvx'/>")->params.convertorPath,
              QStringLiteral("/opt/qlik/qvd2qvx"));
    // A path given in the XML wins over the setting.
    EXPECT_EQ(makeAction("<readQVX id='4' fileName='u.qvx' convertorPath='/own/path'/>")->params.convertorPath,
              QStringLiteral("/own/path"));
}

TEST_F(ReadQvxEditor, CancelledDialogsChangeNothing)
{
    auto action = makeAction(fullXml);
    open(action.get());
    // An empty reply is what a cancelled dialog gives back.
    dialogs.reply.clear();
    QTest::mouseClick(widget<QPushButton>("pbBrowse"), Qt::LeftButton);
    QTest::mouseClick(widget<QPushButton>("pbBrowseConvertor"), Qt::LeftButton);
    // Shows that both buttons did open a dialog; otherwise buttons connected to nothing would pass
    // the checks below.
    ASSERT_EQ(dialogs.calls.size(), 2u);
    EXPECT_EQ(ui.notices(), 0);
    EXPECT_EQ(action->params.fileName, QStringLiteral("t.qvx"));
    EXPECT_EQ(action->params.convertorPath, QStringLiteral("/opt/qvd2qvx"));
    EXPECT_EQ(widget<QLineEdit>("leFilename")->text(), QStringLiteral("t.qvx"));
    // Opening an action that has its own path does not copy that path to the setting either.
    EXPECT_EQ(Interface_ActionReadQVX::converterSetting(), QString());
}

TEST_F(ReadQvxEditor, BrowsingStoresTheChosenFileRelativeToTheGraph)
{
    auto action = makeAction("<readQVX id='1' fileName='' convertorPath=''/>");
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("in")));
    // Differs from the graph's folder on purpose, so that the start folder and the base of the
    // stored name can be told apart.
    globals.setDataDirRead(dir.path() + QStringLiteral("/in"));
    open(action.get());
    dialogs.reply = dir.path() + QStringLiteral("/in/sales.qvx");
    QTest::mouseClick(widget<QPushButton>("pbBrowse"), Qt::LeftButton);
    // Stops the test here if no dialog was opened, before the first call is indexed.
    ASSERT_EQ(dialogs.calls.size(), 1u);
    // Used only up to the next click: that adds another call, which may move the stored ones and
    // leave this reference dangling.
    const FakeDialogs::Call &call = dialogs.calls[0];
    EXPECT_EQ(call.kind, QStringLiteral("openHdfs"));
    EXPECT_EQ(call.caption, QStringLiteral("Open QVX file for read..."));
    EXPECT_EQ(call.start, dir.path() + QStringLiteral("/in")) << "no name yet: the folder last read from";
    // Files without a dot, such as qvd2qvx itself, are not hidden.
    EXPECT_TRUE(call.filter.endsWith(QLatin1String("All files (*)")));
    // Relative to the graph's folder and not to the folder last read from, which would have given
    // just sales.qvx.
    EXPECT_EQ(action->params.fileName, QStringLiteral("in/sales.qvx"));
    EXPECT_EQ(widget<QLineEdit>("leFilename")->text(), QStringLiteral("in/sales.qvx"));
    EXPECT_EQ(ui.propertiesNotices, 1);

    // The next dialog starts at the stored file.
    dialogs.reply.clear();
    QTest::mouseClick(widget<QPushButton>("pbBrowse"), Qt::LeftButton);
    // The stored name is relative, but the dialog gets it joined to the graph's folder again. The
    // first call is still in the list, hence back().
    EXPECT_EQ(dialogs.calls.back().start, dir.path() + QStringLiteral("/in/sales.qvx"));
}

TEST_F(ReadQvxEditor, TheConverterDialogLooksForQvd2qvxAndStoresTheChoice)
{
    auto action = makeAction("<readQVX id='1' fileName='t.qvx' convertorPath=''/>");
    open(action.get());
    dialogs.reply = QStringLiteral("/opt/tools/qvd2qvx");
    QTest::mouseClick(widget<QPushButton>("pbBrowseConvertor"), Qt::LeftButton);
    ASSERT_EQ(dialogs.calls.size(), 1u);
    EXPECT_EQ(dialogs.calls[0].kind, QStringLiteral("open"));
    // Neither the action nor the setting has a path yet, so the search starts beside the running
    // program.
    EXPECT_EQ(dialogs.calls[0].start, QCoreApplication::applicationDirPath() + QStringLiteral("/qvd2qvx"));
    EXPECT_TRUE(dialogs.calls[0].filter.contains(QLatin1String("(qvd2qvx)")));
    EXPECT_TRUE(dialogs.calls[0].filter.endsWith(QLatin1String("All files (*)")));
    // Unlike the data file's name, the converter's path is stored as chosen, in full.
    EXPECT_EQ(action->params.convertorPath, QStringLiteral("/opt/tools/qvd2qvx"));
    EXPECT_EQ(widget<QLineEdit>("leConvertor")->text(), QStringLiteral("/opt/tools/qvd2qvx"));
    EXPECT_EQ(Interface_ActionReadQVX::converterSetting(), QStringLiteral("/opt/tools/qvd2qvx"));
    EXPECT_EQ(ui.modified, 1);

    // With no path of its own, the dialog starts at the user's setting.
    auto second = makeAction("<readQVX id='2' fileName='t.qvx' convertorPath=''/>");
    // The setting now holds a path that a new action may take over as its own. Clearing it here
    // leaves the setting as the only source for the dialog's start.
    second->params.convertorPath.clear();
    open(second.get());
    dialogs.reply.clear();
    QTest::mouseClick(widget<QPushButton>("pbBrowseConvertor"), Qt::LeftButton);
    EXPECT_EQ(dialogs.calls.back().start, QStringLiteral("/opt/tools/qvd2qvx"));
}

TEST_F(ReadQvxEditor, TheDownloadLinkOpensTheConvertersPage)
{
    auto action = makeAction(fullXml);
    open(action.get());
    QLabel *label = widget<QLabel>("labelDownload");
    // The link's target is only "#", so the page opened below has to come from the editor's own
    // handler.
    EXPECT_TRUE(label->text().contains(QLatin1String("<a href=\"#\">here</a>")));
    // The label reports the link as a click on it would.
    ASSERT_TRUE(QMetaObject::invokeMethod(label, "linkActivated", Q_ARG(QString, QStringLiteral("#"))));
    ASSERT_EQ(dialogs.urls.size(), 1);
    EXPECT_EQ(dialogs.urls[0].path(), QStringLiteral("/qvd2qvx/"));
    // Following the link is not an edit, so no notice is sent.
    EXPECT_EQ(ui.notices(), 0);
}

// How duals and dates are read: shown as stored, saved only when the user
// chose other than the default.
TEST_F(ReadQvxEditor, DualsAndIsoDatesAreShownAndSavedOnlyWhenNotDefault)
{
    auto action = makeAction("<readQVX id='1' version='1.00' fileName='x.qvx' duals='1' isoDates='1'/>");
    open(action.get());
    QComboBox *duals = widget<QComboBox>("cmbDuals");
    QCheckBox *iso = widget<QCheckBox>("cbIsoDates");
    EXPECT_EQ(duals->count(), 4);
    EXPECT_EQ(duals->currentIndex(), 1);
    EXPECT_TRUE(iso->isChecked());
    // Filling the combo and the check box from the action must not count as a change by the user.
    EXPECT_EQ(ui.modified, 0);

    choose(duals, 0);
    click(iso);
    EXPECT_EQ(action->params.duals, 0);
    EXPECT_FALSE(action->params.isoDates);
    EXPECT_FALSE(savedXml(*action).contains(QLatin1String("duals="))) << savedXml(*action).toStdString();
    EXPECT_FALSE(savedXml(*action).contains(QLatin1String("isoDates="))) << savedXml(*action).toStdString();

    choose(duals, 2);
    click(iso);
    // The leading space ties the match to the start of an attribute name.
    EXPECT_TRUE(savedXml(*action).contains(QLatin1String(" duals='2'"))) << savedXml(*action).toStdString();
    EXPECT_TRUE(savedXml(*action).contains(QLatin1String(" isoDates='1'"))) << savedXml(*action).toStdString();
    EXPECT_GE(ui.modified, 4);
}
