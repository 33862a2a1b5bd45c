// What the fuzz targets share: a log that says nothing, a Qt application
// object, and a file in memory-backed storage for code that reads files.
#pragma once

#include "tessaril/action_item.h"
#include "tessaril/main_ui.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QString>

#include <cstdint>
#include <unistd.h>

class SilentUI : public MainUI {
public:
    void addLog(int, const QString &) override {}
    bool displayOutOfDiskSpace(const QString &, qint64, bool) override { return true; }
};

inline void fuzzSetUp()
{
    static int argc = 1;
    static char name[] = "fuzz";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    static SilentUI ui;
    MainUI::setInstance(&ui);
}

// A file of this process holding the input, with the given suffix.
inline QString inputFile(const uint8_t *data, size_t size, const char *suffix)
{
    const char *shm = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    const QString path = QStringLiteral("%1/tessaril-fuzz-%2%3").arg(QLatin1String(shm)).arg(::getpid()).arg(QLatin1String(suffix));
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(reinterpret_cast<const char *>(data), qint64(size));
    return path;
}

// A sink that takes every row and drops it, so that the source runs.
class DropSink : public ActionItem {
public:
    DropSink() : ActionItem(XMLNode(), nullptr) { m_nbInputPins = 1; }
    const char *getClassName() const override { return "drop"; }
    QString getDescription() const override { return {}; }
    void saveParameters(QTextStream &) override {}
    void setRunRoutine() override { installRunRoutine(&DropSink::take); }
    ActionItem *createFromXML(const XMLNode &, GlobalParameters *) override { return nullptr; }
    long rows = 0;

private:
    bool take()
    {
        OneRow *r = getNextRowFromInPin(0);
        if (!r)
            return true;
        // Every cell is read, as a writer would.
        for (int i = 0; i < r->nCol(); ++i)
            r->col(i);
        ++rows;
        return false;
    }
};
