// tessaril-run: runs a graph file, or converts one file into another
// through a two-action graph chosen from the file suffixes.

#include "tessaril/action_item.h"
#include "tessaril/action_registry.h"
#include "tessaril/child_processes.h"
#include "tessaril/file_replacement.h"
#include "tessaril/graph.h"
#include "tessaril/main_ui.h"
#include "tessaril/xml_node.h"

#include "action_keys.h"
#include "convert_values.h"
#include "input_progress.h"
#include "qvd/qvd_copy.h"
#include "run_checks.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QRegularExpression>
#include <QSet>
#include <QTextStream>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <semaphore.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char usage[] = "Usage:\n"
                     "  tessaril-run GRAPH.xml [--set NAME=VALUE]...\n"
                     "      Runs the graph file. --set gives a graph variable (%NAME% in parameters).\n"
                     "  tessaril-run convert [--reader KEY=VALUE]... [--writer KEY=VALUE]... IN OUT\n"
                     "      Reads IN and writes OUT with the actions chosen from their suffixes.\n"
                     "      IN:  .csv and .csv.gz (readCSV); .qvx, .qvx.gz, .qvx.Z, .zip, NAME.zip@MEMBER,\n"
                     "           .rar, NAME.rar@MEMBER and hdfs:/PATH (readQVX); .qvd (readQVD); .hyper (ReadHyper)\n"
                     "      OUT: .csv (writeCSV), .qvx (writeQVX), .qvd (writeQVD), .hyper (WriteHyper), .tde (writeTDE);\n"
                     "           '-' writes CSV to standard output\n"
                     "      (A .tde file fails: the TDE format cannot be written in this build.)\n"
                     "      A .qvd file is read in process (readQVD); given readQVX's keys, qvd2qvx converts it into a pipe.\n"
                     "      --reader and --writer set a parameter of the reader or the writer by its XML\n"
                     "      key; column lists (keys that start with a capital letter) take comma-separated\n"
                     "      names. 'tessaril-run convert --help' lists every key. --writer=KEY=VALUE is\n"
                     "      --writer KEY=VALUE (and likewise --reader, --set, --threads).\n"
                     "      --reader encoding=Latin-1 (Windows-1252, UTF-16, UTF-16LE, UTF-16BE) reads a CSV\n"
                     "      file of another encoding than UTF-8.\n"
                     "  tessaril-run keys [ACTION]\n"
                     "      Lists the keys of ACTION (named in any letter case; of every action when none\n"
                     "      is named), with their types and defaults.\n"
                     "  --threads N, with any of these: 2 or more, the default, runs each action on a thread\n"
                     "      of its own; 1 runs every action on one thread, the log lines in a fixed order.\n"
                     "  tessaril-run --version\n"
                     "\n"
                     "Examples, from the project's folder:\n"
                     "  tessaril-run examples/sales.xml --set OUT=/tmp/tessaril-example\n"
                     "  tessaril-run convert examples/sales.csv -\n"
                     "  tessaril-run convert --writer tableName=Sales --writer Date=OrderDate --writer "
                     "dateFormat=yyyy-MM-dd examples/sales.csv /tmp/sales.qvx\n"
                     "  tessaril-run convert /tmp/sales.qvx -\n"
                     "  tessaril-run convert --reader sortedOn=OrderDate --writer split=1 --writer splitVar=OrderDate "
                     "examples/sales.csv /tmp/by_date.qvx\n"
                     "  tessaril-run keys writeQVX\n"
                     "\n"
                     "Log lines go to standard error. Exit code: 0 done, 1 the run failed, 2 bad arguments or\n"
                     "a bad graph file, 130, 143 or 129 interrupted (SIGINT, SIGTERM, SIGHUP).\n";

const char convertUsage[] = "Usage: tessaril-run convert [--reader KEY=VALUE]... [--writer KEY=VALUE]... IN OUT\n"
                            "(tessaril-run --help says which suffixes pick which action.)\n"
                            "\n";

Graph *runningGraph = nullptr;
volatile sig_atomic_t caughtSignal = 0;
sem_t signalled; // posted by every signal, for the watchdog

void onSignal(int sig)
{
    if (!caughtSignal) {
        caughtSignal = sig;
        if (runningGraph)
            runningGraph->requestStop();
    }
    sem_post(&signalled);
}

// The stop request ends every wait that the host knows of (reads on pipes
// and FIFOs among them); an action blocked anywhere else (opening a FIFO
// that nothing reads) would keep the run from ending. After the first
// signal the run has a second to end on its own, and a second signal ends
// it at once: then the temporary outputs are removed and the process ends.
std::mutex watchdogMutex;
bool runEnded = false;

void watchForAStuckStop()
{
    while (sem_wait(&signalled) != 0) {
    }
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 1;
    while (sem_timedwait(&signalled, &deadline) != 0 && errno == EINTR) {
    }
    std::lock_guard<std::mutex> lock(watchdogMutex);
    if (runEnded)
        return;
    ChildProcesses::instance().killAll();
    removeTemporaryFiles();
    std::fputs("ERROR: interrupted; an action did not stop\n", stderr);
    ::_exit(128 + int(caughtSignal));
}

int badArguments(const QString &why)
{
    std::fprintf(stderr, "tessaril-run: %s\n(tessaril-run --help explains the arguments)\n", why.toUtf8().constData());
    return 2;
}

bool endsWithCI(const QString &s, const char *suffix)
{
    return s.endsWith(QLatin1String(suffix), Qt::CaseInsensitive);
}

struct Choice {
    const char *className;
    const char *fileKey;
};

bool chooseReader(const QString &in, Choice *c)
{
    // The suffix before .gz picks the reader: a.csv.gz is a compressed CSV.
    if (endsWithCI(in, ".csv") || endsWithCI(in, ".csv.gz") || in == QLatin1String("-"))
        *c = {"readCSV", "fileName"};
    else if (endsWithCI(in, ".hyper"))
        *c = {"ReadHyper", "fileName"};
    else if (endsWithCI(in, ".qvx") || endsWithCI(in, ".qvd") || endsWithCI(in, ".gz") ||
             in.endsWith(QLatin1String(".Z")) || endsWithCI(in, ".zip") || endsWithCI(in, ".rar") ||
             in.contains(QLatin1String(".zip@"), Qt::CaseInsensitive) ||
             in.contains(QLatin1String(".xlsx@"), Qt::CaseInsensitive) ||
             in.contains(QLatin1String(".rar@"), Qt::CaseInsensitive) ||
             in.startsWith(QLatin1String("hdfs:"), Qt::CaseInsensitive))
        *c = {"readQVX", "fileName"};
    else
        return false;
    return true;
}

bool chooseWriter(const QString &out, Choice *c)
{
    if (out == QLatin1String("-") || endsWithCI(out, ".csv"))
        *c = {"writeCSV", "fileName"};
    else if (endsWithCI(out, ".qvx"))
        *c = {"writeQVX", "filename"};
    else if (endsWithCI(out, ".qvd"))
        *c = {"writeQVD", "filename"};
    else if (endsWithCI(out, ".hyper"))
        *c = {"WriteHyper", "filename"};
    else if (endsWithCI(out, ".tde"))
        *c = {"writeTDE", "filename"};
    else
        return false;
    return true;
}

QString escape(const QString &s)
{
    return ToXMLStringTool::toXML(s);
}

// One action element: attributes, then the column lists as child elements.
QString actionElement(const Choice &c, int id, const QString &file, const QList<QPair<QString, QString>> &settings)
{
    QString attrs = QStringLiteral(" id='%1' %2='%3'").arg(id).arg(QLatin1String(c.fileKey), escape(file));
    QString lists;
    for (const auto &kv : settings) {
        if (kv.first.at(0).isUpper()) {
            lists += QStringLiteral("<%1>").arg(kv.first);
            for (const QString &name : kv.second.split(QLatin1Char(','), Qt::SkipEmptyParts))
                lists += QStringLiteral("<s>%1</s>").arg(escape(name.trimmed()));
            lists += QStringLiteral("</%1>").arg(kv.first);
        } else {
            attrs += QStringLiteral(" %1='%2'").arg(kv.first, escape(kv.second));
        }
    }
    return QStringLiteral("<%1%2>%3</%1>\n").arg(QLatin1String(c.className), attrs, lists);
}

bool splitSetting(const QString &arg, QPair<QString, QString> *kv)
{
    const qsizetype eq = arg.indexOf(QLatin1Char('='));
    if (eq <= 0)
        return false;
    kv->first = arg.left(eq);
    kv->second = arg.mid(eq + 1);
    static const QRegularExpression key(QStringLiteral("^[A-Za-z_][A-Za-z0-9_]*$"));
    return key.match(kv->first).hasMatch();
}

QString rows(qint64 n, const char *what)
{
    return QStringLiteral("%1 %2 %3").arg(n).arg(QLatin1String(n == 1 ? "row" : "rows"), QLatin1String(what));
}

// One line per action: what came in (or was read), what a writer wrote,
// what went on.
void printSummary(Graph &graph, bool ok, bool interrupted)
{
    for (ActionItem *a : graph.actions()) {
        const auto &s = graph.stats(a);
        QStringList parts{rows(s.rowsIn, s.source ? "read" : "in")};
        if (s.writer)
            parts << rows(s.rowsWritten, "written");
        if (s.missingValues > 0)
            parts << QStringLiteral("%1 %2 written as missing")
                         .arg(s.missingValues)
                         .arg(QLatin1String(s.missingValues == 1 ? "value" : "values"));
        parts << rows(s.rowsOut, "out");
        MainUI::instance()->addLog(3, QStringLiteral("%1 #%2: %3")
                                          .arg(QString::fromUtf8(a->getClassName()))
                                          .arg(a->id())
                                          .arg(parts.join(QStringLiteral(", "))));
    }
    const QString seconds = QString::number(graph.seconds(), 'f', 3);
    if (interrupted)
        MainUI::instance()->addLog(1, QStringLiteral("interrupted after %1 s").arg(seconds));
    else if (ok)
        MainUI::instance()->addLog(3, QStringLiteral("done in %1 s").arg(seconds));
    else
        MainUI::instance()->addLog(1, QStringLiteral("the run failed after %1 s").arg(seconds));
}

// The file named by an action's saved file parameter, expanded; empty when
// it has none.
QString actionFile(ActionItem *a)
{
    QString saved;
    {
        QTextStream out(&saved);
        a->saveParameters(out);
    }
    const XMLNode node = XMLNode::parseString(saved.toUtf8());
    const char *name = node.getAttribute("fileName");
    if (!name)
        name = node.getAttribute("filename");
    if (!name || !*name)
        return QString();
    return a->expandFile(QString::fromUtf8(name));
}

// The local files that the graph's sources read, as far as their saved
// parameters name them.
QStringList inputFiles(Graph &graph)
{
    QStringList files;
    for (ActionItem *a : graph.actions()) {
        if (a->numberOfInputPins() != 0)
            continue;
        QString file = actionFile(a);
        if (file.isEmpty() || file == QLatin1String("-") ||
            file.startsWith(QLatin1String("hdfs:"), Qt::CaseInsensitive))
            continue;
        // NAME.zip@MEMBER reads NAME.zip.
        const qsizetype at = file.lastIndexOf(QLatin1Char('@'));
        if (at > 0 && !QFileInfo::exists(file))
            file.truncate(at);
        files << file;
    }
    return files;
}

// --reader and --writer settings against the action's keys: an unknown key
// or a value of another type is refused, naming the action's keys.
bool checkSettings(const Choice &c, const QList<QPair<QString, QString>> &settings, QString *why)
{
    const std::vector<ActionKey> keys = actionKeys(QLatin1String(c.className));
    if (keys.empty())
        return true;
    for (const auto &kv : settings) {
        if (kv.first == QLatin1String(c.fileKey)) {
            *why = QStringLiteral("the file of %1 is given as IN or OUT, not by the key '%2'")
                       .arg(QLatin1String(c.className), kv.first);
            return false;
        }
        const ActionKey *found = nullptr;
        QStringList names;
        for (const ActionKey &k : keys) {
            if (kv.first == QLatin1String(k.key))
                found = &k;
            if (qstrcmp(k.key, c.fileKey) != 0)
                names << QLatin1String(k.key);
        }
        const QString listed =
            QStringLiteral("; its keys are %1.\n'tessaril-run keys %2' gives their types and defaults")
                .arg(names.join(QStringLiteral(", ")), QLatin1String(c.className));
        if (!found) {
            const QString near = nearestName(kv.first, names);
            *why = QStringLiteral("%1 has no key '%2' (given as %2=%3)")
                       .arg(QLatin1String(c.className), kv.first, kv.second) +
                   (near.isEmpty() ? listed
                                   : QStringLiteral("; did you mean '%1'? Its keys are").arg(near) +
                                         listed.mid(int(qstrlen("; its keys are"))));
            return false;
        }
        if (!valueFits(*found, kv.second)) {
            *why = QStringLiteral("the key '%1' of %2 takes %3, not '%4' (given as %1=%4)")
                       .arg(kv.first, QLatin1String(c.className), whatKeyTakes(*found), kv.second) +
                   listed;
            return false;
        }
    }
    return true;
}

void printKeys(const QString &className, FILE *to)
{
    std::fprintf(to, "%s:\n", className.toUtf8().constData());
    for (const ActionKey &k : actionKeys(className)) {
        const QByteArray def = *k.defaultValue ? QByteArray("'") + k.defaultValue + "'" : QByteArray("empty");
        std::fprintf(to, "  %-20s %-13s %-12s %s\n", k.key, typeName(k.type), def.constData(), k.about);
    }
}

int listKeys(const QStringList &given)
{
    const QStringList all = describedActions();
    // Action names are matched without regard to letter case: writeqvx is writeQVX.
    QStringList names;
    for (const QString &n : given) {
        const qsizetype i = all.indexOf(QRegularExpression(
            QStringLiteral("^%1$").arg(QRegularExpression::escape(n)), QRegularExpression::CaseInsensitiveOption));
        if (i < 0) {
            const QString near = nearestName(n, all);
            return badArguments(QStringLiteral("no action '%1' takes keys here%2; the actions are %3")
                                    .arg(n,
                                         near.isEmpty() ? QString() : QStringLiteral(" (did you mean '%1'?)").arg(near),
                                         all.join(QStringLiteral(", "))));
        }
        names << all[i];
    }
    std::fputs("KEY                  TYPE          DEFAULT      MEANING\n", stdout);
    bool first = true;
    for (const QString &n : names.isEmpty() ? all : names) {
        if (!first)
            std::fputc('\n', stdout);
        first = false;
        printKeys(n, stdout);
    }
    return 0;
}

bool sameFile(const QString &a, const QString &b)
{
    struct stat sa, sb;
    return ::stat(QFile::encodeName(a).constData(), &sa) == 0 && ::stat(QFile::encodeName(b).constData(), &sb) == 0 &&
           sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// A writer whose file is one of the run's inputs would destroy it before
// (or while) it is read.
QString inputAsOutput(Graph &graph, const QStringList &moreInputs)
{
    QStringList inputs = inputFiles(graph) + moreInputs;
    for (ActionItem *a : graph.actions()) {
        if (a->numberOfInputPins() == 0)
            continue;
        const QString out = actionFile(a);
        if (out.isEmpty() || out == QLatin1String("-"))
            continue;
        for (const QString &in : inputs)
            if (sameFile(in, out))
                return QStringLiteral("the output '%1' of %2 #%3 is the input '%4' of this run; write to another file")
                    .arg(out, QString::fromUtf8(a->getClassName()))
                    .arg(a->id())
                    .arg(in);
    }
    return QString();
}

// Warnings about a graph that loads but cannot do what it seems to: a
// writer that nothing feeds, a --set variable the graph does not use.
void warnAboutGraph(Graph &graph, const QList<QPair<QString, QString>> &sets)
{
    const QString text = graph.saveText();
    const XMLNode root = XMLNode::parseString(text.toUtf8());
    QSet<QString> fed;
    QStringList values; // every parameter value of every action
    for (int i = 0; i < root.nChildNode(); ++i) {
        const XMLNode child = root.getChildNode(i);
        if (qstrcmp(child.getName(), "link") == 0)
            fed.insert(QString::fromUtf8(xmltoa(child.getAttribute("to"))));
        else if (qstrcmp(child.getName(), "variable") != 0)
            for (int k = 0; k < child.nAttribute(); ++k)
                values << QString::fromUtf8(xmltoa(child.getAttributeValue(k)));
    }
    for (ActionItem *a : graph.actions()) {
        if (a->numberOfInputPins() > 0 && !fed.contains(QStringLiteral("%1:0").arg(a->id())))
            MainUI::instance()->addLog(2, QStringLiteral("%1 #%2: nothing feeds its input, so it gets no rows")
                                              .arg(QString::fromUtf8(a->getClassName()))
                                              .arg(a->id()));
    }
    for (const auto &kv : sets) {
        const QRegularExpression word(QStringLiteral("\\b%1\\b").arg(QRegularExpression::escape(kv.first)));
        bool used = false;
        for (const QString &v : values) {
            // An expression (a text that starts with '>') names variables bare.
            used = used || v.contains(QLatin1Char('%') + kv.first + QLatin1Char('%')) ||
                   (v.startsWith(QLatin1Char('>')) && word.match(v).hasMatch());
        }
        if (!used)
            MainUI::instance()->addLog(
                2, QStringLiteral("--set %1: the graph does not use the variable '%1'").arg(kv.first));
    }
}

// Removes the temporary folders (prefix + "<pid>-XXXXXX") that runners
// killed with no chance to clean up left behind: only folders of this user
// whose runner has ended and that no one holds locked, and in them only
// what a runner puts there (no folder below).
void removeStaleRunFolders(const QString &prefix)
{
    const QFileInfo where(prefix);
    const QByteArray start = QFile::encodeName(where.fileName());
    DIR *dir = ::opendir(QFile::encodeName(where.path()).constData());
    if (!dir)
        return;
    const int dfd = ::dirfd(dir);
    while (const dirent *e = ::readdir(dir)) {
        const char *name = e->d_name;
        if (std::strncmp(name, start.constData(), size_t(start.size())) != 0)
            continue;
        char *rest = nullptr;
        const long pid = std::strtol(name + start.size(), &rest, 10);
        if (pid <= 0 || rest == name + start.size() || *rest != '-' || pid == long(::getpid()) ||
            ::kill(pid_t(pid), 0) == 0 || errno == EPERM)
            continue;
        const int fd = ::openat(dfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat st;
        if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            const int listed = ::dup(fd);
            if (DIR *inside = listed >= 0 ? ::fdopendir(listed) : nullptr) {
                while (const dirent *f = ::readdir(inside))
                    if (f->d_type != DT_DIR)
                        (void)::unlinkat(fd, f->d_name, 0);
                ::closedir(inside);
            } else if (listed >= 0) {
                ::close(listed);
            }
            (void)::unlinkat(dfd, name, AT_REMOVEDIR);
        }
        ::close(fd);
    }
    ::closedir(dir);
}

// A QVD file read while qvd2qvx converts it: the converter writes the QVX
// into a pipe, and the reader reads it through a link in a temporary folder
// of its own, so that converting and reading take the time of the slower
// one. The runner holds the pipe's reading end for the whole run: the
// converter's output waits there even when the converter has ended before
// the reader opens the link, and an opened pipe, unlike a FIFO, never waits
// for a writer. A cut stream cannot pass for a whole one: the converter ends
// its records with an end byte, without which the reader fails the run, and
// the reader checks the converter's exit code before its table ends.
struct QvdStream {
    QString qvd;
    QString link;                          // the name the reader opens
    std::unique_ptr<QTemporaryDir> folder; // removed when the run ends, however it ends
    int folderLock = -1;                   // held while the run lasts; kill -9 lets it go
    int readEnd = -1;
    int writeEnd = -1;
    int errorEnd = -1;  // the converter's standard error, read by the runner
    QByteArray said;    // what the converter wrote there
    qint64 pid = -1;

    ~QvdStream()
    {
        for (int fd : {readEnd, writeEnd, errorEnd, folderLock})
            if (fd >= 0)
                ::close(fd);
    }

    // Takes what the converter wrote to its standard error so far, so that
    // it never waits on a full pipe.
    void readErrors()
    {
        char buf[4096];
        ssize_t n;
        while (errorEnd >= 0 && (n = ::read(errorEnd, buf, sizeof buf)) > 0)
            said.append(buf, n);
    }

    // The folder, the pipe and the link; false with a message.
    bool prepare(const QString &file, QString *error)
    {
        qvd = file;
        // The runner's pid in the name lets a later run tell what a killed
        // one left.
        const QString prefix = QDir::tempPath() + QStringLiteral("/tessaril-run-");
        removeStaleRunFolders(prefix);
        folder = std::make_unique<QTemporaryDir>(prefix + QString::number(QCoreApplication::applicationPid()) +
                                                 QStringLiteral("-XXXXXX"));
        if (!folder->isValid()) {
            *error = QStringLiteral("cannot make a temporary folder: %1").arg(folder->errorString());
            return false;
        }
        folderLock = ::open(QFile::encodeName(folder->path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folderLock >= 0)
            (void)::flock(folderLock, LOCK_EX | LOCK_NB);
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            *error = QStringLiteral("cannot make a pipe: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
        readEnd = ends[0];
        writeEnd = ends[1];
        // A larger pipe lets the converter run ahead of the reader.
        ::fcntl(writeEnd, F_SETPIPE_SZ, 1 << 20);
        link = folder->filePath(QFileInfo(file).completeBaseName() + QStringLiteral(".qvx"));
        const QByteArray target = "/proc/self/fd/" + QByteArray::number(readEnd);
        if (::symlink(target.constData(), QFile::encodeName(link).constData()) != 0) {
            *error = QStringLiteral("cannot make a link in '%1': %2")
                         .arg(folder->path(), QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
        return true;
    }

    // Starts the converter into the pipe; false when it cannot run.
    bool start()
    {
        MainUI::instance()->addLog(3, QStringLiteral("converting '%1' with qvd2qvx while it is read").arg(qvd));
        // Its messages become the reason of the runner's own, so that the
        // log keeps one form.
        int errors[2] = {-1, -1};
        if (::pipe2(errors, O_CLOEXEC | O_NONBLOCK) == 0)
            errorEnd = errors[0];
        QString why;
        pid = ChildProcesses::instance().start(QCoreApplication::applicationDirPath() + QStringLiteral("/qvd2qvx"),
                                               // Duals keep both parts, so that a date
                                               // with its text reads as the date it is.
                                               {QStringLiteral("--keep-duals"), qvd, QStringLiteral("-o"),
                                                QStringLiteral("-")},
                                               &why, writeEnd, errors[1]);
        if (errors[1] >= 0)
            ::close(errors[1]);
        // The converter holds the only writing end, so that the reader sees
        // the end of the data when the converter ends.
        ::close(writeEnd);
        writeEnd = -1;
        if (pid < 0) {
            MainUI::instance()->addLog(1, QStringLiteral("cannot run qvd2qvx: %1").arg(why));
            return false;
        }
        return true;
    }

    // Waits for the converter once the run has ended: a run that failed or
    // was stopped ends it first. False when the converter failed on its own.
    bool finish(bool runOk)
    {
        if (pid < 0)
            return true;
        ChildProcesses &jobs = ChildProcesses::instance();
        int code = -1;
        bool ended = false;
        if (runOk) {
            while (!(ended = jobs.waitFor(pid, 100, &code)) && !caughtSignal)
                readErrors();
        } else {
            // After a failed run the converter is given a second to end on
            // its own (its failure may be why the run failed); one that still
            // writes is stopped.
            for (int i = 0; i < 10 && !(ended = jobs.waitFor(pid, 100, &code)); ++i)
                readErrors();
        }
        readErrors();
        const qint64 converter = pid;
        pid = -1;
        if (!ended) {
            jobs.kill(converter);
            return true;
        }
        // After an interrupt the converter ends by the same signal: the run
        // says that it was interrupted.
        if (code != 0 && !caughtSignal) {
            MainUI::instance()->addLog(
                1, QStringLiteral("qvd2qvx could not convert '%1' (exit code %2)").arg(qvd).arg(code));
            // "qvd2qvx: FILE: why": the message above names both.
            QString reason = QString::fromUtf8(said).trimmed();
            const QString prefix = QStringLiteral("qvd2qvx: %1: ").arg(qvd);
            if (reason.startsWith(prefix))
                reason.remove(0, prefix.size());
            if (!reason.isEmpty())
                MainUI::instance()->addLog(3, reason);
            return false;
        }
        // Anything it said while it did its work is a warning.
        for (const QByteArray &line : said.trimmed().split('\n'))
            if (!line.isEmpty())
                MainUI::instance()->addLog(2, QString::fromUtf8(line));
        return true;
    }
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList args;
    // --writer=K=V is --writer K=V, as most programs take it.
    for (const QString &a : app.arguments().mid(1)) {
        const qsizetype eq = a.indexOf(QLatin1Char('='));
        const QString option = a.left(eq);
        if (eq > 2 && a.startsWith(QLatin1String("--")) &&
            (option == QLatin1String("--reader") || option == QLatin1String("--writer") ||
             option == QLatin1String("--set") || option == QLatin1String("--threads")))
            args << option << a.mid(eq + 1);
        else
            args << a;
    }
    // --threads applies to both forms of the command.
    int threads = 0;
    for (int i = 0; i < args.size(); ++i) {
        if (args[i] != QLatin1String("--threads"))
            continue;
        bool ok = false;
        threads = i + 1 < args.size() ? args[i + 1].toInt(&ok) : 0;
        if (!ok || threads < 1)
            return badArguments(QStringLiteral("--threads needs a number of 1 or more"));
        args.remove(i, 2);
        --i;
    }
    if (args.isEmpty())
        return badArguments(QStringLiteral("no graph file given"));
    if (args.first() == QLatin1String("--help") || args.first() == QLatin1String("-h")) {
        std::fputs(usage, stdout);
        return 0;
    }
    if (args.first() == QLatin1String("--version")) {
        std::printf("tessaril-run %s (Qt %s)\n", TESSARIL_VERSION, qVersion());
        return 0;
    }
    if (args.first() == QLatin1String("keys"))
        return listKeys(args.mid(1));
    if (args.first() == QLatin1String("convert") &&
        (args.contains(QLatin1String("--help")) || args.contains(QLatin1String("-h")))) {
        std::fputs(convertUsage, stdout);
        return listKeys({});
    }

    ConsoleUI ui;
    MainUI::setInstance(&ui);
    ActionRegistry registry;
    registry.addHostActions();
    for (const QString &problem :
         registry.loadPlugins(QCoreApplication::applicationDirPath() + QStringLiteral("/plugins")))
        ui.addLog(2, problem);

    // Without SA_RESTART, so that a call the signal reaches returns instead
    // of waiting on; the run's stop event ends the waits on pipes and FIFOs
    // on every thread, and the watchdog any other.
    sem_init(&signalled, 0, 0);
    std::thread(watchForAStuckStop).detach();
    struct sigaction stop = {};
    stop.sa_handler = onSignal;
    sigemptyset(&stop.sa_mask);
    // A closed terminal (SIGHUP) stops the run as an interrupt does.
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaction(sig, &stop, nullptr);

    InputProgress inputs;
    Graph graph(&registry);
    graph.setThreads(threads); // 0, unless given: each action on a thread of its own
    QString error;
    QStringList moreInputs; // inputs that the graph does not name itself
    QvdStream qvdStream;
    if (args.first() == QLatin1String("convert")) {
        QList<QPair<QString, QString>> readerSettings, writerSettings;
        QStringList files;
        for (int i = 1; i < args.size(); ++i) {
            const QString &a = args[i];
            if (a == QLatin1String("--reader") || a == QLatin1String("--writer")) {
                QPair<QString, QString> kv;
                if (i + 1 >= args.size() || !splitSetting(args[i + 1], &kv))
                    return badArguments(QStringLiteral("%1 needs KEY=VALUE").arg(a));
                (a == QLatin1String("--reader") ? readerSettings : writerSettings) << kv;
                ++i;
            } else if (a.startsWith(QLatin1String("--")) && a != QLatin1String("-")) {
                return badArguments(QStringLiteral("unknown option '%1'").arg(a));
            } else {
                files << a;
            }
        }
        if (files.size() != 2)
            return badArguments(QStringLiteral("convert needs IN and OUT"));
        Choice reader, writer;
        if (!chooseReader(files[0], &reader))
            return badArguments(QStringLiteral("no reader for '%1' (its suffix is not known)").arg(files[0]));
        if (!chooseWriter(files[1], &writer))
            return badArguments(QStringLiteral("no writer for '%1' (its suffix is not known)").arg(files[1]));
        for (const Choice &c : {reader, writer})
            if (!registry.prototype(QString::fromUtf8(c.className)))
                return badArguments(QStringLiteral("the action '%1' is not installed").arg(QLatin1String(c.className)));
        // A QVD is read in process by readQVD, unless the reader is given
        // readQVX's own keys (its converter, its buffer).
        if (endsWithCI(files[0], ".qvd")) {
            bool qvxKeys = false;
            for (const auto &kv : readerSettings)
                qvxKeys = qvxKeys || kv.first.startsWith(QLatin1String("convertor")) ||
                          kv.first == QLatin1String("bufferSize");
            if (!qvxKeys)
                reader = {"readQVD", "fileName"};
        }
        for (const Choice &c : {reader})
            if (!registry.prototype(QString::fromUtf8(c.className)))
                return badArguments(QStringLiteral("the action '%1' is not installed").arg(QLatin1String(c.className)));
        if (!checkSettings(reader, readerSettings, &error) || !checkSettings(writer, writerSettings, &error))
            return badArguments(error);
        if (qstrcmp(reader.className, "ReadHyper") == 0 &&
            !chooseHyperTable(registry, files[0], &readerSettings, &error))
            return badArguments(error);
        if (files[0] != QLatin1String("-") && files[1] != QLatin1String("-") && sameFile(files[0], files[1]))
            return badArguments(
                QStringLiteral("'%1' is both the input and the output; write to another file").arg(files[1]));

        // QVD to QVD goes through the QVD library alone, so that duals,
        // number formats, tags and the symbol order stay as they were.
        if (endsWithCI(files[0], ".qvd") && endsWithCI(files[1], ".qvd") && readerSettings.isEmpty() &&
            writerSettings.isEmpty()) {
            int64_t rows = 0;
            QElapsedTimer timer;
            timer.start();
            if (!qvdCopy(files[0], files[1], &error, &rows)) {
                std::fprintf(stderr, "ERROR: %s\n", error.toUtf8().constData());
                return 1;
            }
            std::fprintf(stderr, "INFO: copied %lld rows from '%s' to '%s' in %.3f s\n", static_cast<long long>(rows),
                         files[0].toUtf8().constData(), files[1].toUtf8().constData(), timer.nsecsElapsed() / 1e9);
            return 0;
        }

        addValueSettings(registry, files[0], QLatin1String(reader.className), QLatin1String(writer.className), &readerSettings,
                         &writerSettings);

        // A QVD file is converted first, every time, into a folder of the
        // runner's own, so that the source's folder may be read-only and a
        // QVX file beside it stays as it is. Given converter settings keep
        // the reader's own way.
        QString in = files[0];
        bool ownConverter = false;
        for (const auto &kv : readerSettings)
            ownConverter = ownConverter || kv.first.startsWith(QLatin1String("convertor"));
        if (endsWithCI(in, ".qvd") && !ownConverter && QLatin1String(reader.className) == QLatin1String("readQVX")) {
            // Said here, about the file given: the reader would only name the
            // link that it could not open.
            QFile qvd(in);
            if (!qvd.open(QIODevice::ReadOnly)) {
                ui.addLog(1, QStringLiteral("Cannot open QVD file '%1': %2").arg(in, qvd.errorString()));
                return 1;
            }
            qvd.close();
            inputs.setRowTotal(qvdRecordCount(in));
            QString why;
            if (!qvdStream.prepare(in, &why))
                return badArguments(why);
            moreInputs << in;
            in = qvdStream.link;
        }
        // A .tde file is the TDE engine's: the Hyper engine never writes one.
        if (endsWithCI(files[1], ".tde")) {
            bool given = false;
            for (const auto &kv : writerSettings)
                given = given || kv.first == QLatin1String("engine");
            if (!given)
                writerSettings.prepend({QStringLiteral("engine"), QStringLiteral("0")});
        }
        const QString xml = QStringLiteral("<graph>\n") + actionElement(reader, 1, in, readerSettings) +
                            actionElement(writer, 2, files[1], writerSettings) +
                            QStringLiteral("<link from='1:0' to='2:0'/>\n</graph>\n");
        if (!graph.loadText(xml.toUtf8(), QDir::currentPath(), &error))
            return badArguments(error);
        // Asking for the input's columns reads its first rows: only a file
        // can be read again (not standard input, a pipe or the QVD's pipe).
        if (qvdStream.qvd.isEmpty() && QFileInfo(files[0]).isFile())
            warnAboutMissingColumns(graph, graph.action(2), writerSettings);
        warnAboutUndefinedVariables(graph);
    } else {
        QList<QPair<QString, QString>> sets;
        QString file;
        for (int i = 0; i < args.size(); ++i) {
            if (args[i] == QLatin1String("--set")) {
                QPair<QString, QString> kv;
                if (i + 1 >= args.size() || !splitSetting(args[i + 1], &kv))
                    return badArguments(QStringLiteral("--set needs NAME=VALUE"));
                sets << kv;
                ++i;
            } else if (file.isEmpty() && !args[i].startsWith(QLatin1String("--"))) {
                file = args[i];
            } else {
                return badArguments(QStringLiteral("unexpected argument '%1'").arg(args[i]));
            }
        }
        if (file.isEmpty())
            return badArguments(QStringLiteral("no graph file given"));
        if (!graph.loadFile(file, &error)) {
            std::fprintf(stderr, "tessaril-run: %s\n", error.toUtf8().constData());
            return 2;
        }
        for (const auto &kv : sets)
            graph.setVariable(kv.first, kv.second);
        warnAboutGraph(graph, sets);
        QFile text(file);
        if (text.open(QIODevice::ReadOnly))
            warnAboutGraphKeys(text.readAll());
        warnAboutUndefinedVariables(graph);
    }
    const QString conflict = inputAsOutput(graph, moreInputs);
    if (!conflict.isEmpty())
        return badArguments(conflict);

    for (const QString &file : inputFiles(graph))
        inputs.addFile(file);
    if (isatty(STDERR_FILENO)) {
        graph.progress = [&inputs](qint64 rows, double seconds) {
            std::fprintf(stderr, "\r%s\033[K", inputs.line(rows, seconds).toUtf8().constData());
            std::fflush(stderr);
        };
    }
    bool ok = false;
    if (!caughtSignal && (qvdStream.qvd.isEmpty() || qvdStream.start())) {
        runningGraph = &graph;
        ok = graph.run();
        runningGraph = nullptr;
    }
    ok = qvdStream.finish(ok) && ok;
    // The Extract API layer here has the Hyper engine only, and the writer
    // says only that the engine could not start or write the file.
    for (ActionItem *a : graph.actions()) {
        if (ok || caughtSignal || !a->m_errorFlag || qstrcmp(a->getClassName(), "writeTDE") != 0)
            continue;
        const QString out = actionFile(a);
        if (!endsWithCI(out, ".tde"))
            continue;
        ui.addLog(1, QStringLiteral("'%1': the TDE format cannot be written here (this build's Tableau Extract API "
                                    "has no TDE engine); write a Hyper file instead, such as '%2'")
                         .arg(out, out.left(out.size() - 4) + QStringLiteral(".hyper")));
    }
    if (isatty(STDERR_FILENO))
        std::fputs("\r\033[K", stderr);
    ui.endMessage(); // the summary is no error's reason
    printSummary(graph, ok, caughtSignal != 0);
    {
        std::lock_guard<std::mutex> lock(watchdogMutex);
        runEnded = true;
    }
    ChildProcesses::instance().killAll();
    if (caughtSignal)
        return 128 + int(caughtSignal);
    return ok ? 0 : 1;
}
