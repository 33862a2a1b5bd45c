// tessaril-run: runs a graph file, or converts one file into another
// through a two-action graph chosen from the file suffixes.

#include "tessaril/action_item.h"
#include "tessaril/action_registry.h"
#include "tessaril/child_processes.h"
#include "tessaril/graph.h"
#include "tessaril/main_ui.h"
#include "tessaril/xml_node.h"

#include "input_progress.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTextStream>

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {

const char usage[] =
    "Usage:\n"
    "  tessaril-run GRAPH.xml [--set NAME=VALUE]...\n"
    "      Runs the graph file. --set gives a graph variable (%NAME% in parameters).\n"
    "  tessaril-run convert [--reader KEY=VALUE]... [--writer KEY=VALUE]... IN OUT\n"
    "      Reads IN and writes OUT with the actions chosen from their suffixes:\n"
    "      .csv (readCSV, writeCSV), .qvx .qvd .gz .Z .zip .rar and NAME.zip@MEMBER (readQVX),\n"
    "      .qvx (writeQVX), .hyper (ReadHyper, WriteHyper), .tde (writeTDE); OUT '-' is CSV\n"
    "      on standard output. --reader and --writer set any parameter of either action by\n"
    "      its XML key; keys that start with a capital letter are column lists, given as\n"
    "      comma-separated names.\n"
    "\n"
    "Examples:\n"
    "  tessaril-run examples/sales.xml --set OUT=/tmp/sales_copy.csv\n"
    "  tessaril-run convert sales.csv -\n"
    "  tessaril-run convert --writer tableName=Sales --writer Date=OrderDate sales.csv sales.qvx\n"
    "  tessaril-run convert --writer split=1 --writer splitVar=Region sales.csv by_region.qvx\n"
    "\n"
    "Log lines go to standard error. Exit code: 0 done, 1 the run failed, 2 bad arguments or\n"
    "a bad graph file.\n";

Graph *runningGraph = nullptr;
volatile sig_atomic_t caughtSignal = 0;

void onSignal(int sig)
{
    caughtSignal = sig;
    if (runningGraph)
        runningGraph->requestStop();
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
    if (endsWithCI(in, ".csv") || in == QLatin1String("-"))
        *c = {"readCSV", "fileName"};
    else if (endsWithCI(in, ".hyper"))
        *c = {"ReadHyper", "fileName"};
    else if (endsWithCI(in, ".qvx") || endsWithCI(in, ".qvd") || endsWithCI(in, ".gz") || in.endsWith(QLatin1String(".Z")) ||
             endsWithCI(in, ".zip") || endsWithCI(in, ".rar") || in.contains(QLatin1String(".zip@"), Qt::CaseInsensitive) ||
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
        parts << rows(s.rowsOut, "out");
        MainUI::instance()->addLog(
            3, QStringLiteral("%1 #%2: %3").arg(QString::fromUtf8(a->getClassName())).arg(a->id()).arg(parts.join(QStringLiteral(", "))));
    }
    const QString seconds = QString::number(graph.seconds(), 'f', 3);
    if (interrupted)
        MainUI::instance()->addLog(1, QStringLiteral("interrupted after %1 s").arg(seconds));
    else if (ok)
        MainUI::instance()->addLog(3, QStringLiteral("done in %1 s").arg(seconds));
    else
        MainUI::instance()->addLog(1, QStringLiteral("the run failed after %1 s").arg(seconds));
}

// The local files that the graph's sources read, as far as their saved
// parameters name them.
QStringList inputFiles(Graph &graph)
{
    QStringList files;
    for (ActionItem *a : graph.actions()) {
        if (a->numberOfInputPins() != 0)
            continue;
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
            continue;
        QString file = a->expandFile(QString::fromUtf8(name));
        if (file.startsWith(QLatin1String("hdfs:"), Qt::CaseInsensitive))
            continue;
        // NAME.zip@MEMBER reads NAME.zip.
        const qsizetype at = file.lastIndexOf(QLatin1Char('@'));
        if (at > 0 && !QFileInfo::exists(file))
            file.truncate(at);
        files << file;
    }
    return files;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.isEmpty())
        return badArguments(QStringLiteral("no graph file given"));
    if (args.first() == QLatin1String("--help") || args.first() == QLatin1String("-h")) {
        std::fputs(usage, stdout);
        return 0;
    }

    ConsoleUI ui;
    MainUI::setInstance(&ui);
    ActionRegistry registry;
    registry.addHostActions();
    for (const QString &problem : registry.loadPlugins(QCoreApplication::applicationDirPath() + QStringLiteral("/plugins")))
        ui.addLog(2, problem);

    Graph graph(&registry);
    QString error;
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
        // A QVD file is converted first, every time.
        if (endsWithCI(files[0], ".qvd")) {
            bool given = false;
            for (const auto &kv : readerSettings)
                given = given || kv.first == QLatin1String("convertorOptions");
            if (!given)
                readerSettings.prepend({QStringLiteral("convertorOptions"), QStringLiteral("2")});
        }
        // A .tde file is the TDE engine's: the Hyper engine never writes one.
        if (endsWithCI(files[1], ".tde")) {
            bool given = false;
            for (const auto &kv : writerSettings)
                given = given || kv.first == QLatin1String("engine");
            if (!given)
                writerSettings.prepend({QStringLiteral("engine"), QStringLiteral("0")});
        }
        const QString xml = QStringLiteral("<graph>\n") + actionElement(reader, 1, files[0], readerSettings) +
                            actionElement(writer, 2, files[1], writerSettings) +
                            QStringLiteral("<link from='1:0' to='2:0'/>\n</graph>\n");
        if (!graph.loadText(xml.toUtf8(), QDir::currentPath(), &error))
            return badArguments(error);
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
    }

    InputProgress inputs;
    for (const QString &file : inputFiles(graph))
        inputs.addFile(file);
    if (isatty(STDERR_FILENO)) {
        graph.progress = [&inputs](qint64 rows, double seconds) {
            std::fprintf(stderr, "\r%s\033[K", inputs.line(rows, seconds).toUtf8().constData());
            std::fflush(stderr);
        };
    }
    runningGraph = &graph;
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    const bool ok = graph.run();
    runningGraph = nullptr;
    if (isatty(STDERR_FILENO))
        std::fputs("\r\033[K", stderr);
    printSummary(graph, ok, caughtSignal != 0);
    ChildProcesses::instance().killAll();
    if (caughtSignal)
        return 128 + int(caughtSignal);
    return ok ? 0 : 1;
}
