// tessaril-edit: shows the parameter editor of one action of a graph file in
// a window, and saves the graph; or, for scripts, takes a screenshot of the
// editor or saves the graph without a window.

#include "tessaril_edit_window.h"

#include "ui/components_installer.h"

#include "tessaril/action_item.h"
#include "tessaril/action_registry.h"
#include "tessaril/graph.h"
#include "tessaril/update_class_widget.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QRegularExpression>
#include <QWindow>

#include <cstdio>
#include <memory>

namespace {

// Printed to standard output for --help; wrong arguments get a short hint on standard error
// instead. The exit codes described here are the values that main and installComponents return, so
// a change to one side needs the same change to the other.
const char usage[] = "Usage:\n"
                     "  tessaril-edit GRAPH.xml ACTION_ID [--set NAME=VALUE]... [--web]\n"
                     "                [--screenshot FILE.png [--tab N]] [--save]\n"
                     "  tessaril-edit --install-components hyper|extract [--server URL]\n"
                     "\n"
                     "Shows the parameter editor of the action ACTION_ID of the graph file in a window.\n"
                     "Save (Ctrl+S) writes the graph file; closing asks before changes are lost.\n"
                     "  --set NAME=VALUE   a graph variable (%NAME% in parameters), not saved\n"
                     "  --web              as the host's web mode (the editors' download buttons)\n"
                     "  --screenshot FILE  shows the editor, writes the window as a PNG image and exits\n"
                     "  --tab N            with --screenshot: tab N (from 0) of the editor\n"
                     "  --save             saves the graph through the editor, without a window\n"
                     "\n"
                     "--install-components downloads and installs the Hyper or the Extract API\n"
                     "components beside this program's folder, as the editors' download links do;\n"
                     "--server overrides the download server of the setting \"downloadServer\".\n"
                     "It exits 0 when they were installed, 1 when not.\n"
                     "\n"
                     "Exit code: 0 done, 1 the file could not be written, 2 bad arguments, a bad graph\n"
                     "file, an unknown action id or an action without an editor.\n";

// Writes the message to standard error and gives back exit code 2, so that main can end with
// "return fail(...)". Code 1 is kept for an output file that could not be written and for an
// installation that did not succeed.
int fail(const QString &why)
{
    std::fprintf(stderr, "tessaril-edit: %s\n", why.toUtf8().constData());
    return 2;
}

// The same exit code as fail, but the message also points to --help, since here the command line
// itself is wrong.
int badArguments(const QString &why)
{
    std::fprintf(stderr, "tessaril-edit: %s\n(tessaril-edit --help explains the arguments)\n",
                 why.toUtf8().constData());
    return 2;
}

struct Options {
    QString graphFile;
    QString actionId;
    // Pairs of name and value in the order of the command line, repeated names included; main
    // passes them on in that order.
    QList<QPair<QString, QString>> sets;
    bool web = false;
    QString screenshot;
    // -1 means that no tab was asked for. parse lets only numbers from 0 through.
    int tab = -1;
    bool save = false;
};

// An empty text when the arguments are good, else why not.
QString parse(const QStringList &args, Options *o)
{
    static const QRegularExpression key(QStringLiteral("^[A-Za-z_][A-Za-z0-9_]*$"));
    QStringList positional;
    for (int i = 0; i < args.size(); ++i) {
        const QString &a = args[i];
        const bool hasValue = i + 1 < args.size();
        if (a == QLatin1String("--set")) {
            const QString kv = hasValue ? args[++i] : QString();
            // The first '=' splits the pair, so "A=b=c" gives the name A and the value "b=c", and
            // "A=" gives an empty value. "=x" has its '=' at 0 and a missing argument gives -1;
            // both are refused before the name is matched.
            const qsizetype eq = kv.indexOf(QLatin1Char('='));
            if (eq <= 0 || !key.match(kv.left(eq)).hasMatch())
                return QStringLiteral("--set needs NAME=VALUE");
            o->sets.append({kv.left(eq), kv.mid(eq + 1)});
        } else if (a == QLatin1String("--web")) {
            o->web = true;
        } else if (a == QLatin1String("--screenshot")) {
            if (!hasValue)
                return QStringLiteral("--screenshot needs a file name");
            o->screenshot = args[++i];
        } else if (a == QLatin1String("--tab")) {
            bool ok = false;
            // ok stays false when the number is missing or is not one, as in "--tab two"; "--tab
            // -1" does convert but fails the range test. All three end in the same message.
            o->tab = hasValue ? args[++i].toInt(&ok) : -1;
            if (!ok || o->tab < 0)
                return QStringLiteral("--tab needs a number from 0");
        } else if (a == QLatin1String("--save")) {
            o->save = true;
        } else if (a.startsWith(QLatin1String("--"))) {
            // Only two dashes make an option here. A word with a single dash, such as "-5", counts
            // as positional and can fail later as an unknown action id.
            return QStringLiteral("unknown option '%1'").arg(a);
        } else {
            positional << a;
        }
    }
    if (positional.size() != 2)
        return QStringLiteral("give a graph file and an action id");
    // These checks wait until every argument is read, so the order of the options on the command
    // line does not matter.
    if (o->tab >= 0 && o->screenshot.isEmpty())
        return QStringLiteral("--tab goes with --screenshot");
    if (o->save && !o->screenshot.isEmpty())
        return QStringLiteral("--save and --screenshot do not go together");
    o->graphFile = positional[0];
    o->actionId = positional[1];
    return QString();
}

// The window has been drawn on the screen, or a while has passed.
void waitUntilShown(QWidget &window)
{
    QElapsedTimer timer;
    timer.start();
    // The native window handle can be null until the window is shown, so it is tested before
    // isExposed. The loop gives up after 10 seconds, and the caller then goes on with the window
    // as it is.
    while (!(window.windowHandle() && window.windowHandle()->isExposed()) && timer.elapsed() < 10000)
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    // One more pass handles the events still queued, such as layout and painting, when the window
    // became exposed.
    QApplication::processEvents();
}

// The components installer without an editor: its messages go to the
// standard error.
int installComponents(int argc, char **argv, const QStringList &args)
{
    QString kindName;
    QString server;
    // Starts at 1 because args[0] is --install-components itself. A second component name, or
    // --server as the last word without a value, falls through to the error; of several --server
    // options the last one counts.
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--server") && i + 1 < args.size())
            server = args[++i];
        else if (kindName.isEmpty() && !args[i].startsWith(QLatin1Char('-')))
            kindName = args[i];
        else
            return badArguments(QStringLiteral("unexpected argument '%1'").arg(args[i]));
    }
    using Kind = editors::ComponentsInstaller::Kind;
    Kind kind;
    if (kindName == QLatin1String("hyper"))
        kind = Kind::Hyper;
    else if (kindName == QLatin1String("extract"))
        kind = Kind::Extract;
    else
        return badArguments(QStringLiteral("--install-components needs 'hyper' or 'extract'"));
    // A QCoreApplication is enough, so installing needs no display. It has to exist before
    // applicationDirPath is asked for below.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tessaril-edit"));
    if (server.isEmpty())
        server = editors::ComponentsInstaller::serverSetting();
    editors::ComponentsInstaller installer(kind, QCoreApplication::applicationDirPath(), server);
    installer.report = [](const QString &title, const QString &text) {
        std::fprintf(stderr, "%s: %s\n", title.toUtf8().constData(), text.toUtf8().constData());
    };
    return installer.run() ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    // The program's own name is left out, so args.first() is the first real argument. --help and
    // --install-components are recognized only in that place: "g.xml 3 --help" ends as an unknown
    // option.
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    if (!args.isEmpty() && (args.first() == QLatin1String("--help") || args.first() == QLatin1String("-h"))) {
        std::fputs(usage, stdout);
        return 0;
    }
    if (!args.isEmpty() && args.first() == QLatin1String("--install-components"))
        return installComponents(argc, argv, args);
    Options options;
    const QString why = parse(args, &options);
    if (!why.isEmpty())
        return badArguments(why);
    // Saving shows nothing, so it needs no display.
    if (options.save && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");

    // Qt picks its platform when this object is made, so the offscreen setting above has to come
    // first.
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("tessaril-edit"));

    // The order of these locals matters, as they are destroyed in reverse: first the window with
    // its editor, then restore clears the MainUI instance, and only then do the host, the graph
    // and the registry go. The editor thus still finds its host while it is being deleted, and no
    // pointer to a dead host remains.
    ActionRegistry registry;
    Graph graph(&registry);
    EditorHostUI host(&graph);
    host.setWebOn(options.web);
    MainUI::setInstance(&host);
    struct Restore {
        ~Restore() { MainUI::setInstance(nullptr); }
    } restore;

    // The registry is filled before the graph file is loaded. A problem with a plugin is only a
    // warning and does not stop the program; it reaches standard error alone, because no window
    // listens to the host yet.
    registry.addHostActions();
    for (const QString &problem :
         registry.loadPlugins(QCoreApplication::applicationDirPath() + QStringLiteral("/plugins")))
        host.addLog(2, problem);
    QString error;
    if (!graph.loadFile(options.graphFile, &error))
        return fail(error);
    // Variables given here help to expand names; they are not the graph's.
    for (const auto &kv : options.sets)
        graph.globals().setVariable(kv.first, kv.second);

    // Text that is not a whole number, such as "3a", gives the same message as a number that no
    // action has.
    bool idOk = false;
    const int id = options.actionId.toInt(&idOk);
    ActionItem *action = idOk ? graph.action(id) : nullptr;
    if (!action)
        return fail(QStringLiteral("no action with the id '%1' in '%2'").arg(options.actionId, options.graphFile));

    EditorWindow window(&graph, action, options.graphFile, &host);
    if (!window.editor())
        return fail(QStringLiteral("the action '%1' (id %2) has no editor")
                        .arg(QString::fromUtf8(action->getClassName()))
                        .arg(id));

    // The window is built but never shown. A failure has already been logged to standard error by
    // save, so only the exit code is left to give.
    if (options.save) {
        if (!window.save())
            return 1;
        return 0;
    }
    if (!options.screenshot.isEmpty()) {
        if (options.tab >= 0 && !window.showTab(options.tab))
            return fail(QStringLiteral("the editor of '%1' has no tab %2")
                            .arg(QString::fromUtf8(action->getClassName()))
                            .arg(options.tab));
        window.show();
        waitUntilShown(window);
        // grab renders the widgets themselves instead of copying the screen, so other windows on
        // top do not show up in the picture.
        const QImage image = window.grab().toImage();
        // The format is named, so the file is a PNG whatever its suffix says.
        if (!image.save(options.screenshot, "PNG")) {
            std::fprintf(stderr, "tessaril-edit: cannot write '%s'\n", options.screenshot.toUtf8().constData());
            return 1;
        }
        // The size is in pixels of the image: a window 800 wide on a display scaled by 2 is
        // reported as 1600.
        std::printf("%s: %dx%d\n", options.screenshot.toUtf8().constData(), image.width(), image.height());
        return 0;
    }
    window.show();
    return app.exec();
}
