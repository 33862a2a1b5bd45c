// The editors' shared widgets and rules, driven as a user would.

#include "editor_test_support.h"

#include "ui/editor_support.h"
#include "ui/k_plain_text_edit.h"
#include "ui/zoom_plain_text_edit.h"

#include "tessaril/host_helpers.h"

#include <QComboBox>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <gtest/gtest.h>

namespace {

// Checks the widgets and helper functions shared by the editors, each on its own and without an
// action or a form. Most tests run a table of cases with a new widget for each, so that no size,
// text or read-only state carries over. The wheel tests go through turnWheel, which sends one
// event to the middle of a widget and returns after it has been handled, so the result can be read
// at once. Its callers pass the viewport, the part of a scroll area that receives the wheel.
void turnWheel(QWidget *w, int delta, Qt::KeyboardModifiers modifiers)
{
    const QPointF at(w->width() / 2.0, w->height() / 2.0);
    QWheelEvent event(at, w->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, modifiers, Qt::NoScrollPhase,
                      false);
    QApplication::sendEvent(w, &event);
}

// One turn of the wheel by 120 changes the size by 2 points, and a result of 8 or less becomes 10:
// from 10 down gives 8 and so 10, from 12 down gives 10, from 6 up gives 8 and so 10, from 10 up
// gives 12.
struct ZoomCase {
    const char *name;
    int startPoints;
    int delta; // > 0: away from the user
    int expectedPoints;
};

} // namespace

TEST(ZoomPlainTextEdit, CtrlWheelChangesTheTextSizeButNeverTo8OrLess)
{
    const ZoomCase cases[] = {
        {"towards the user from 10 stays at 10", 10, -120, 10},
        {"towards the user from 12 gives 10", 12, -120, 10},
        {"away from the user below 8 gives 10", 6, 120, 10},
        {"away from the user from 10 gives 12", 10, 120, 12},
    };
    for (const ZoomCase &c : cases) {
        SCOPED_TRACE(c.name);
        ZoomPlainTextEdit edit;
        edit.resize(300, 200);
        QFont font = edit.document()->defaultFont();
        font.setPointSize(c.startPoints);
        edit.document()->setDefaultFont(font);
        edit.show();
        turnWheel(edit.viewport(), c.delta, Qt::ControlModifier);
        EXPECT_EQ(edit.document()->defaultFont().pointSize(), c.expectedPoints);
    }
}

TEST(ZoomPlainTextEdit, TheWheelWithoutCtrlAloneScrollsAndKeepsTheSize)
{
    QStringList lines;
    // Far more lines than fit in a height of 200; without a scroll range the position could not
    // change in any case.
    for (int i = 0; i < 400; ++i)
        lines << QStringLiteral("line %1").arg(i);
    struct Case {
        const char *name;
        // Ctrl together with Shift still scrolls: only Ctrl by itself turns the wheel into a zoom.
        Qt::KeyboardModifiers modifiers;
        bool scrolls;
    } cases[] = {
        {"no modifier", Qt::NoModifier, true},
        {"Ctrl and Shift", Qt::ControlModifier | Qt::ShiftModifier, true},
        {"Ctrl alone", Qt::ControlModifier, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ZoomPlainTextEdit edit;
        edit.resize(300, 200);
        edit.setPlainText(lines.join(QLatin1Char('\n')));
        QFont font = edit.document()->defaultFont();
        font.setPointSize(12);
        edit.document()->setDefaultFont(font);
        edit.show();
        // Lets the shown widget finish its layout, so that the scroll bar has its range before the
        // position is read.
        QApplication::processEvents();
        const int before = edit.verticalScrollBar()->value();
        turnWheel(edit.viewport(), -120, c.modifiers);
        // A negative delta is a turn towards the user, which moves down the text and raises the
        // scroll bar's value.
        EXPECT_EQ(edit.verticalScrollBar()->value() > before, c.scrolls);
        // With Ctrl alone the size does change, which the test above covers.
        if (c.modifiers != Qt::ControlModifier) {
            EXPECT_EQ(edit.document()->defaultFont().pointSize(), 12);
        }
    }
}

TEST(KPlainTextEdit, SaysOnceAtEachLossOfFocusAndPutsTheCursorBack)
{
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    auto *edit = new KPlainTextEdit(&window);
    auto *other = new QLineEdit(&window);
    layout->addWidget(edit);
    layout->addWidget(other);
    window.show();
    window.activateWindow();
    // Qt gives the keyboard focus to a widget only in the active window; without this wait no
    // focus would be lost or gained below.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    QSignalSpy finished(edit, &KPlainTextEdit::editingFinished);

    edit->setFocus();
    QTest::keyClicks(edit, QStringLiteral("SELECT 1"));
    QTextCursor cursor = edit->textCursor();
    // Between the L and the second E of SELECT, away from both ends, so a cursor put back to the
    // start or the end would be noticed.
    cursor.setPosition(3);
    edit->setTextCursor(cursor);
    other->setFocus();
    EXPECT_EQ(finished.count(), 1);

    // Nothing changed this time: it still says so.
    edit->setFocus();
    EXPECT_EQ(edit->textCursor().position(), 3);
    other->setFocus();
    EXPECT_EQ(finished.count(), 2);

    // A selection made meanwhile is dropped when the user comes back.
    edit->selectAll();
    edit->setFocus();
    EXPECT_FALSE(edit->textCursor().hasSelection());
    EXPECT_EQ(edit->textCursor().position(), 3);
    // If the selection had survived, this key would replace the whole text instead of going in at
    // position 3.
    QTest::keyClick(edit, Qt::Key_X);
    EXPECT_EQ(edit->toPlainText(), QStringLiteral("SELxECT 1"));
}

TEST(ColumnListText, ShowsWholeNamesWithinTheLimit)
{
    struct Case {
        const char *name;
        QStringList list;
        int limit;
        // Separators and dots count towards the limit. "abcd, efgh" is exactly 10 and stays whole;
        // all three places would take 21, so the last gives way to dots and the result is 20. When
        // even the first name does not fit, it is cut: 7 letters and 3 dots make 10.
        QString expected;
    } cases[] = {
        {"empty list", {}, 50, QStringLiteral("...")},
        {"fits", {"a", "b"}, 50, QStringLiteral("a, b")},
        {"exactly the limit", {"abcd", "efgh"}, 10, QStringLiteral("abcd, efgh")},
        {"too long", {"Region", "Country", "City"}, 20, QStringLiteral("Region, Country, ...")},
        {"first name alone too long", {"AVeryLongColumnName", "b"}, 10, QStringLiteral("AVeryLo...")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString text = stringFromStringList(c.list, c.limit);
        EXPECT_EQ(text, c.expected);
        // The dots alone take 3 characters, so a smaller limit could not be met.
        EXPECT_LE(text.size(), std::max(c.limit, 3));
    }
}

TEST(DateFormatField, CustomTextIsEditableAndSystemFormatsAreReadOnly)
{
    // The expected texts come from the machine's own locale, so the test does not depend on its
    // language or region.
    const QLocale l = QLocale::system();
    struct Case {
        int code;
        QString shown;
        bool readOnly;
    } cases[] = {
        {0, QStringLiteral("dd/MM/yyyy"), false},         {1, l.dateFormat(QLocale::ShortFormat), true},
        {2, l.dateFormat(QLocale::LongFormat), true},     {3, l.timeFormat(QLocale::ShortFormat), true},
        {4, l.timeFormat(QLocale::LongFormat), true},     {5, l.dateTimeFormat(QLocale::ShortFormat), true},
        {6, l.dateTimeFormat(QLocale::LongFormat), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        QLineEdit field(QStringLiteral("before"));
        // Starts as the opposite of what is expected, so the function has to set the flag itself
        // in both directions.
        field.setReadOnly(!c.readOnly);
        editors::setDateFormatField(&field, c.code, QStringLiteral("dd/MM/yyyy"));
        EXPECT_EQ(field.text(), c.shown);
        EXPECT_EQ(field.isReadOnly(), c.readOnly);
    }
    // The codes just outside 0 to 6 leave the text as it was, and the field stays editable.
    for (int code : {-1, 7}) {
        SCOPED_TRACE(code);
        QLineEdit field(QStringLiteral("before"));
        editors::setDateFormatField(&field, code, QStringLiteral("dd/MM/yyyy"));
        EXPECT_EQ(field.text(), QStringLiteral("before"));
        EXPECT_FALSE(field.isReadOnly());
    }
}

TEST(Combos, CarryTheFormatCodesAndUnitsInOrder)
{
    QComboBox formats, units;
    editors::fillDateFormatCombo(&formats);
    editors::fillElapsedUnitCombo(&units);
    // The index of an entry is its format code: entry 0 is the custom format, and 1 to 6 are the
    // system ones.
    ASSERT_EQ(formats.count(), 7);
    EXPECT_EQ(formats.itemText(0), QStringLiteral("User-Specified format:"));
    EXPECT_EQ(formats.itemText(6), QStringLiteral("System Date-Time Format (long)"));
    ASSERT_EQ(units.count(), 5);
    EXPECT_EQ(units.itemText(0), QStringLiteral("second"));
    EXPECT_EQ(units.itemText(4), QStringLiteral("week"));
}

TEST(ChangeRules, NothingIsStoredWhileFillingOrWhenUnchanged)
{
    int stored = 3;
    // The result tells whether the value was written. The first argument says that the editor is
    // filling its widgets, and then even a different value is left out.
    EXPECT_FALSE(editors::storeIfChanged(true, stored, 5)) << "while filling";
    EXPECT_FALSE(editors::storeIfChanged(false, stored, 3)) << "same value";
    EXPECT_TRUE(editors::storeIfChanged(false, stored, 5));
    EXPECT_EQ(stored, 5);
    // QComboBox reports -1 when nothing is selected; that is no choice and must not replace the
    // stored index.
    EXPECT_FALSE(editors::storeIndex(false, stored, -1)) << "an emptied combo";
    EXPECT_EQ(stored, 5);
}

TEST(ColumnPickers, CancelChangesNothingAndConfirmStoresAndShows)
{
    EditorTestUI ui;
    QPushButton button(QStringLiteral("Region"));
    QStringList list{QStringLiteral("Region")};
    QString one = QStringLiteral("Region");

    ui.confirm = false;
    // The answers differ from the present values, so a picker that ignored the cancel would be
    // caught.
    ui.answerList = {QStringLiteral("City")};
    ui.answerName = QStringLiteral("City");
    EXPECT_FALSE(editors::pickColumns(&button, nullptr, &button, list));
    EXPECT_FALSE(editors::pickColumn(&button, nullptr, &button, one));
    EXPECT_EQ(list, QStringList{QStringLiteral("Region")});
    EXPECT_EQ(one, QStringLiteral("Region"));
    EXPECT_EQ(button.text(), QStringLiteral("Region"));
    // The chooser starts from the present list, even when it is cancelled afterwards.
    EXPECT_EQ(ui.offeredList, QStringList{QStringLiteral("Region")});
    EXPECT_EQ(ui.chooserPin, 0);

    ui.confirm = true;
    ui.answerList = {QStringLiteral("City"), QStringLiteral("Country")};
    EXPECT_TRUE(editors::pickColumns(&button, nullptr, &button, list));
    EXPECT_EQ(list, ui.answerList);
    EXPECT_EQ(button.text(), QStringLiteral("City, Country"));
    // answerName is still City from the cancelled round; only the confirmation has changed.
    EXPECT_TRUE(editors::pickColumn(&button, nullptr, &button, one));
    EXPECT_EQ(one, QStringLiteral("City"));
    EXPECT_EQ(button.text(), QStringLiteral("City"));
}
