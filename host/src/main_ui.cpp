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

// The line as the log shows it: the level word once, in capitals and with a
// colon ("ERROR Cannot ..." and "Warning: ..." become "ERROR: Cannot ..." and
// "WARNING: ..."), and the lines of a message of several below its first,
// where its text starts. A message that goes on with a small letter after
// its level word ("ERROR writing ...") reads as it is.
QByteArray logLine(const char *word, const QString &text)
{
    const qsizetype w = qsizetype(qstrlen(word));
    QString body = text;
    QString head = QLatin1String(word) + QStringLiteral(": ");
    if (startsWithLevelWord(text, word)) {
        qsizetype i = w;
        const bool colon = i < text.size() && text.at(i) == QLatin1Char(':');
        if (colon)
            ++i;
        while (i < text.size() && text.at(i) == QLatin1Char(' '))
            ++i;
        if (colon || i == text.size() || !text.at(i).isLower())
            body = text.mid(i);
        else
            head.clear();
    }
    const QString indent(head.isEmpty() ? 0 : head.size(), QLatin1Char(' '));
    body.replace(QLatin1Char('\n'), QLatin1Char('\n') + indent);
    return (head + body).toUtf8();
}

// The error that this thread logged last, when nothing came after it: the
// plug-in gives the reason of a failure on the line after, at level 3, and
// the log shows it under the error, as part of it.
thread_local const ConsoleUI *errorJustLogged = nullptr;

} // namespace

void ConsoleUI::endMessage()
{
    errorJustLogged = nullptr;
}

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
    const bool reason = level == 3 && errorJustLogged == this;
    errorJustLogged = level == 1 ? this : nullptr;
    const QString under(qsizetype(qstrlen("ERROR: ")), QLatin1Char(' '));
    const QByteArray bytes = reason ? (under + QString(line).replace(QLatin1Char('\n'), QLatin1Char('\n') + under)).toUtf8()
                                    : logLine(word, line);
    // Actions log from threads of their own, and the progress line is
    // written between: each line goes out whole.
    flockfile(stderr);
    if (isatty(STDERR_FILENO))
        std::fputs("\r\033[K", stderr);
    std::fprintf(stderr, "%s\n", bytes.constData());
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

