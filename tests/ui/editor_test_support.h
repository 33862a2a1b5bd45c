// What the editor tests share: a host that counts change notices and answers
// the column chooser, dialogs that answer as told, and a catcher of Qt's
// warnings.
#pragma once

#include "support/test_support.h"

#include "ui/dialogs.h"

#include <QStringList>
#include <QUrl>

#include <functional>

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
