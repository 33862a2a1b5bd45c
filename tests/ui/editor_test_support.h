// What the editor tests share: a host that counts change notices and answers
// the column chooser, dialogs that answer as told, a catcher of Qt's
// warnings, and the fixture that opens an action's editor.
#pragma once

#include "support/test_support.h"

#include "ui/dialogs.h"

#include "tessaril/global_parameters.h"

#include <QAbstractButton>
#include <QStringList>
#include <QComboBox>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextStream>
#include <QUrl>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

class EditorTestUI : public RecordingUI {
public:
    void documentWasModified() override { ++modified; }
    void propertiesChanged(UpdateClassWidget *) override { ++propertiesNotices; }
    Graph *editedGraph() override { return graph; }
    QStringList selectColumn(QWidget *, Graph *g, const QStringList &current, int pin, ActionItem *, bool *ok,
                             MetaInfo *) override
    {
        chooserGraph = g;
        chooserPin = pin;
        offeredList = current;
        *ok = confirm;
        return confirm ? answerList : current;
    }
    QString selectColumn(QWidget *, Graph *g, const QString &current, int pin, ActionItem *, bool *ok,
                         MetaInfo *) override
    {
        chooserGraph = g;
        chooserPin = pin;
        offeredName = current;
        *ok = confirm;
        return confirm ? answerName : current;
    }
    bool isWebOn() override { return web; }
    void copyForWeb(const QString &file) override { offeredForWeb << file; }
    int notices() const { return modified + propertiesNotices; }

    bool web = false;
    QStringList offeredForWeb;

    int modified = 0;
    int propertiesNotices = 0;
    Graph *graph = nullptr;
    bool confirm = false;
    QStringList answerList;
    QString answerName;
    QStringList offeredList;
    QString offeredName;
    Graph *chooserGraph = nullptr;
    int chooserPin = -1;
};

class FakeDialogs : public EditorDialogs {
public:
    FakeDialogs() { EditorDialogs::setInstance(this); }
    ~FakeDialogs() override { EditorDialogs::setInstance(nullptr); }

    struct Call {
        QString kind, caption, start, filter;
    };
    QString answer(const char *kind, const QString &caption, const QString &start, const QString &filter)
    {
        calls.push_back({QString::fromLatin1(kind), caption, start, filter});
        return reply;
    }
    QString getOpenFileName(QWidget *, const QString &c, const QString &s, const QString &f) override
    {
        return answer("open", c, s, f);
    }
    QString getOpenFileNameWithHdfs(QWidget *, const QString &c, const QString &s, const QString &f) override
    {
        return answer("openHdfs", c, s, f);
    }
    QString getSaveFileName(QWidget *, const QString &c, const QString &s, const QString &f) override
    {
        return answer("save", c, s, f);
    }
    bool openUrl(const QUrl &url) override
    {
        urls << url;
        return true;
    }

    QString reply; // empty: the user cancelled
    std::vector<Call> calls;
    QList<QUrl> urls;
};

// Collects what Qt reports while it lives.
class QtMessages {
public:
    QtMessages();
    ~QtMessages();
    QStringList texts;
};

// An editor test: the action read from XML whose root element is the tag
// given, with globals whose graph folder is a temporary one, and its editor
// opened on the host and dialogs above.
template <class Action, class Editor> class EditorFixture : public ::testing::Test {
protected:
    explicit EditorFixture(const char *tag) : m_tag(tag) {}

    void SetUp() override { globals.setGraphDir(dir.path()); }

    std::unique_ptr<Action> makeAction(const char *xml)
    {
        return std::make_unique<Action>(XMLNode::parseString(xml, m_tag), &globals);
    }

    // The editor in a window of its own, shown and active, so that keys
    // and focus changes reach it as they reach a user's.
    void open(Action *action)
    {
        editor.reset(static_cast<Editor *>(action->createEditor(nullptr)));
        ASSERT_TRUE(editor);
        editor->show();
        editor->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(editor.get()));
    }

    template <class W> W *widget(const char *name)
    {
        W *w = editor->template findChild<W *>(QString::fromLatin1(name));
        EXPECT_TRUE(w) << name;
        return w;
    }

    // Radio buttons and check boxes take a click on their mark or text only.
    static void click(QAbstractButton *button)
    {
        QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(8, button->height() / 2));
    }

    // What the action saves: a key at its default is left out.
    static QString savedXml(Action &action)
    {
        QString xml;
        QTextStream out(&xml);
        action.saveParameters(out);
        out.flush();
        return xml;
    }

    // Chooses an entry of a combo box with the keyboard, as a user would.
    static void choose(QComboBox *combo, int index)
    {
        combo->setFocus();
        while (combo->currentIndex() < index)
            QTest::keyClick(combo, Qt::Key_Down);
        while (combo->currentIndex() > index)
            QTest::keyClick(combo, Qt::Key_Up);
    }

    void showTab(int index)
    {
        editor->template findChild<QTabWidget *>(QStringLiteral("tabWidget"))->setCurrentIndex(index);
    }

    QTemporaryDir dir;
    GlobalParameters globals;
    EditorTestUI ui;
    FakeDialogs dialogs;
    std::unique_ptr<Editor> editor;

private:
    const char *m_tag;
};
