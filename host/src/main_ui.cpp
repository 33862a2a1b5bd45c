#include "tessaril/child_processes.h"
#include "tessaril/main_ui.h"

#include <QTextStream>

#include <cstdio>
#include <unistd.h>

namespace {
ConsoleUI defaultUi;
MainUI *currentUi = &defaultUi;
} // namespace

MainUI *MainUI::instance()
{
    return currentUi;
}

void MainUI::setInstance(MainUI *ui)
{
    currentUi = ui ? ui : &defaultUi;
}

ChildProcesses *MainUI::getJobHandle()
{
    return &ChildProcesses::instance();
}

void MainUI::propertiesChanged(UpdateClassWidget *editor)
{
    Q_UNUSED(editor);
    documentWasModified();
}

QStringList MainUI::selectColumn(QWidget *parent, Graph *graph, const QStringList &current, int pin,
                                 ActionItem *action, bool *ok, MetaInfo *pinMeta)
{
    Q_UNUSED(parent);
    Q_UNUSED(graph);
    Q_UNUSED(pin);
    Q_UNUSED(action);
    Q_UNUSED(pinMeta);
    if (ok)
        *ok = false;
    return current;
}

QString MainUI::selectColumn(QWidget *parent, Graph *graph, const QString &current, int pin, ActionItem *action,
                             bool *ok, MetaInfo *pinMeta)
{
    Q_UNUSED(parent);
    Q_UNUSED(graph);
    Q_UNUSED(pin);
    Q_UNUSED(action);
    Q_UNUSED(pinMeta);
    if (ok)
        *ok = false;
    return current;
}

void MainUI::copyForWeb(const QString &file)
{
    addLog(3, QStringLiteral("'%1' is offered for download").arg(file));
}

namespace {

// Many messages start with their level word already ("ERROR writing ...",
// "Warning: ..."); the log does not say it twice.
bool startsWithLevelWord(const QString &text, const char *word)
{
    const QLatin1String w(word);
    return text.startsWith(w, Qt::CaseInsensitive) && (text.size() == w.size() || !text.at(w.size()).isLetter());
}

} // namespace

void ConsoleUI::addLog(int level, const QString &text)
{
    const char *word = level == 1 ? "ERROR" : level == 2 ? "WARNING" : "INFO";
    if (level == 1)
        ++m_errors;
    else if (level == 2)
        ++m_warnings;
    // Some messages carry line breaks around them; the log has one line each.
    QString line = text;
    while (line.startsWith(QLatin1Char('\n')))
        line.remove(0, 1);
    while (line.endsWith(QLatin1Char('\n')))
        line.chop(1);
    const QByteArray bytes = line.toUtf8();
    // Actions log from threads of their own, and the progress line is
    // written between: each line goes out whole.
    flockfile(stderr);
    if (isatty(STDERR_FILENO))
        std::fputs("\r\033[K", stderr);
    if (startsWithLevelWord(line, word))
        std::fprintf(stderr, "%s\n", bytes.constData());
    else
        std::fprintf(stderr, "%s: %s\n", word, bytes.constData());
    std::fflush(stderr);
    funlockfile(stderr);
}

bool ConsoleUI::displayOutOfDiskSpace(const QString &file, qint64 bytes, bool canSkip)
{
    Q_UNUSED(canSkip);
    // Two writers that run out of space together ask one after the other.
    std::lock_guard<std::mutex> prompt(m_promptLock);
    const QByteArray name = file.toUtf8();
    std::fprintf(stderr, "Out of disk space writing '%s' (%lld bytes still to write).\n", name.constData(),
                 static_cast<long long>(bytes));
    if (!isatty(STDIN_FILENO))
        return true;
    std::fputs("Free some space and press Enter to try again, or type q to give up: ", stderr);
    std::fflush(stderr);
    char answer[64];
    if (!std::fgets(answer, sizeof answer, stdin))
        return true;
    return answer[0] == 'q' || answer[0] == 'Q';
}

