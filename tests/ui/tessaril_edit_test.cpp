// tessaril-edit as a user and scripts meet it: saving through the editor,
// exit codes, screenshots under a real X server, and an edit typed into the
// real window.

#include "support/test_support.h"

#include <QDir>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>

#include <cstring>

#include <gtest/gtest.h>

namespace {

// Starts the built tessaril-edit as a separate process and judges it by its exit code, its
// messages, the files it leaves and the pixels it draws. run() turns a finished process into a
// Result, whose code stays -1 after a crash or a timeout and so matches neither the 0 nor the 2
// that the tests expect. Each test works on copies in its own temporary folder, which also serves
// as the home folder. Tests that need real keys or an X window start an XServer first, and it has
// to outlive the programs shown on it.
struct Result {
    int code = -1;
    QString out, err;
};

QProcessEnvironment baseEnvironment(const QString &home)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The user's settings are not the test's.
    env.insert(QStringLiteral("HOME"), home);
    // Set as well as HOME because an inherited XDG_CONFIG_HOME would take precedence over the new
    // home folder.
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home);
    return env;
}

// Blocks until the program ends, for at most two minutes, so it suits only programs that end by
// themselves.
Result run(const QString &program, const QStringList &args, const QProcessEnvironment &env, const QString &cwd = {})
{
    QProcess p;
    p.setProcessEnvironment(env);
    if (!cwd.isEmpty())
        p.setWorkingDirectory(cwd);
    p.start(program, args);
    Result r;
    if (!p.waitForFinished(120000)) {
        p.kill();
        // The second wait collects the killed process; a QProcess should not be destroyed while
        // its program still runs.
        p.waitForFinished();
        r.err = QStringLiteral("did not finish");
        return r;
    }
    // The exit code means something only after a normal exit.
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

QString editProgram()
{
    return distDir() + QStringLiteral("/bin/tessaril-edit");
}

QStringList actionIds(const QByteArray &graph)
{
    QStringList ids;
    // Matches elements whose first attribute is a numeric id in single quotes: "<readQVX id='2'"
    // gives 2. Names beginning with link, variable or graph are passed over.
    static const QRegularExpression element(QStringLiteral("<(?!link|variable|graph)\\w+ id='(\\d+)'"));
    for (const auto &m : element.globalMatch(QString::fromUtf8(graph)))
        ids << m.captured(1);
    return ids;
}

// A real X server on a free display, for the life of the test.
class XServer {
public:
    // With -displayfd 1 the server picks a free display itself and writes its number to standard
    // output, so tests running side by side do not collide. If anything fails, the display stays
    // empty, and the caller has to check for that.
    XServer()
    {
        m_server.start(QStringLiteral("Xvfb"),
                       {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                        QStringLiteral("0"), QStringLiteral("1280x1024x24"), QStringLiteral("-nolisten"),
                        QStringLiteral("tcp")});
        if (!m_server.waitForStarted(20000))
            return;
        QByteArray number;
        // The number may arrive in pieces; the line end shows that it is complete.
        while (!number.contains('\n') && m_server.waitForReadyRead(20000))
            number += m_server.readAllStandardOutput();
        if (number.trimmed().isEmpty())
            return;
        // A server that writes 99 is reached as ":99".
        m_display = QStringLiteral(":") + QString::fromLatin1(number.trimmed());
    }
    // Asks the server to stop and gives it ten seconds to tidy up before killing it.
    ~XServer()
    {
        m_server.terminate();
        if (!m_server.waitForFinished(10000)) {
            m_server.kill();
            m_server.waitForFinished();
        }
    }
    const QString &display() const { return m_display; }

private:
    QProcess m_server;
    QString m_display;
};

class TessarilEdit : public ::testing::Test {
protected:
    QString path(const QString &name) const { return dir.path() + QLatin1Char('/') + name; }
    // Qt's offscreen platform draws without any X server, which is enough where no real keys are
    // needed.
    QProcessEnvironment offscreen() const
    {
        QProcessEnvironment env = baseEnvironment(dir.path());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        return env;
    }
    // Names the platform as well as the display, so an inherited choice of another platform cannot
    // take over.
    QProcessEnvironment onDisplay(const QString &display) const
    {
        QProcessEnvironment env = baseEnvironment(dir.path());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("DISPLAY"), display);
        return env;
    }

    // New for each test and removed with it, together with any settings the program wrote there.
    QTemporaryDir dir;
};

} // namespace

TEST_F(TessarilEdit, SavingThroughEachEditorLeavesEveryExampleGraphAsItWas)
{
    QStringList graphs;
    for (const QString &folder : {QStringLiteral("/examples"), QStringLiteral("/tests/data/graph")})
        for (const QFileInfo &f : QDir(sourceDir() + folder).entryInfoList({QStringLiteral("*.xml")}, QDir::Files))
            graphs << f.absoluteFilePath();
    ASSERT_FALSE(graphs.isEmpty());
    int edited = 0;
    for (const QString &graph : graphs) {
        const QByteArray original = readFileBytes(graph);
        for (const QString &id : actionIds(original)) {
            SCOPED_TRACE((QFileInfo(graph).fileName() + QStringLiteral(" #") + id).toStdString());
            const QString copy = path(QStringLiteral("copy.xml"));
            // Each action starts from the untouched bytes, so a difference can be blamed on that
            // action's editor alone.
            writeFileBytes(copy, original);
            const Result r = run(editProgram(), {copy, id, QStringLiteral("--save")}, offscreen());
            // An action without an editor is accepted, but only with this message; other failures
            // also exit with 2 and must not slip through.
            if (r.code == 2) {
                EXPECT_TRUE(r.err.contains(QLatin1String("has no editor"))) << r.err.toStdString();
            } else {
                EXPECT_EQ(r.code, 0) << r.err.toStdString();
                ++edited;
            }
            // Compared byte for byte, so a change in spacing, quotes or attribute order counts
            // too.
            EXPECT_EQ(readFileBytes(copy), original);
        }
    }
    // Without this the test would pass even if every action were turned away as having no editor.
    EXPECT_GE(edited, 2) << "the readQVX actions of the example and of the fixture";
}

TEST_F(TessarilEdit, BadArgumentsGraphsAndActionsExitWith2)
{
    const QString graph = path(QStringLiteral("g.xml"));
    writeFileBytes(graph, readFileBytes(sourceDir() + QStringLiteral("/tests/data/graph/all_actions.xml")));
    // Ends in the middle of a tag, so the parser has to fail.
    writeFileBytes(path(QStringLiteral("broken.xml")), "<graph><readQVX id='1'");
    struct Case {
        const char *name;
        QStringList args;
        // Only a part of the message, the one that names the cause, so the wording around it may
        // change.
        const char *message;
    } cases[] = {
        {"no arguments", {}, "give a graph file and an action id"},
        {"unknown option", {graph, QStringLiteral("2"), QStringLiteral("--bogus")}, "unknown option"},
        {"--tab without --screenshot",
         {graph, QStringLiteral("2"), QStringLiteral("--tab"), QStringLiteral("1")},
         "--tab"},
        {"--set without a value", {graph, QStringLiteral("2"), QStringLiteral("--set")}, "NAME=VALUE"},
        {"missing graph file",
         {path(QStringLiteral("none.xml")), QStringLiteral("1"), QStringLiteral("--save")},
         "cannot open"},
        {"malformed graph file",
         {path(QStringLiteral("broken.xml")), QStringLiteral("1"), QStringLiteral("--save")},
         "broken.xml"},
        {"unknown id", {graph, QStringLiteral("42"), QStringLiteral("--save")}, "no action with the id '42'"},
        {"action without an editor",
         {graph, QStringLiteral("7"), QStringLiteral("--save")},
         "'writeCSV' (id 7) has no editor"},
        {"no such tab",
         {graph, QStringLiteral("2"), QStringLiteral("--screenshot"), path(QStringLiteral("x.png")),
          QStringLiteral("--tab"), QStringLiteral("5")},
         "has no tab 5"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = run(editProgram(), c.args, offscreen());
        EXPECT_EQ(r.code, 2);
        EXPECT_TRUE(r.err.contains(QLatin1String(c.message))) << r.err.toStdString();
    }
    // The request for tab 5 named this file; the refusal has to come before any picture is
    // written.
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("x.png"))));
}

TEST_F(TessarilEdit, ScreenshotsOfEachTabUnderARealXServer)
{
    XServer x;
    ASSERT_FALSE(x.display().isEmpty()) << "Xvfb did not start";
    const QString graph = path(QStringLiteral("g.xml"));
    writeFileBytes(graph, readFileBytes(sourceDir() + QStringLiteral("/tests/data/graph/all_actions.xml")));
    QList<QImage> tabs;
    for (int tab : {0, 1}) {
        SCOPED_TRACE(tab);
        const QString png = path(QStringLiteral("tab%1.png").arg(tab));
        const Result r = run(editProgram(),
                             {graph, QStringLiteral("2"), QStringLiteral("--screenshot"), png, QStringLiteral("--tab"),
                              QString::number(tab)},
                             onDisplay(x.display()));
        ASSERT_EQ(r.code, 0) << r.err.toStdString();
        // The program prints the size of the picture: ": 800x600" would give 800 and 600, to be
        // compared with the file itself.
        const QRegularExpressionMatch size = QRegularExpression(QStringLiteral(": (\\d+)x(\\d+)")).match(r.out);
        ASSERT_TRUE(size.hasMatch()) << r.out.toStdString();
        QImage image(png);
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(image.width(), size.captured(1).toInt());
        EXPECT_EQ(image.height(), size.captured(2).toInt());
        // The window holds the editor's form whole.
        EXPECT_GE(image.width(), 744);
        EXPECT_GE(image.height(), 434);
        // Every third pixel of every third row is enough to tell a drawn form from an empty
        // window.
        QSet<QRgb> colours;
        for (int y = 0; y < image.height(); y += 3)
            for (int x2 = 0; x2 < image.width(); x2 += 3)
                colours.insert(image.pixel(x2, y));
        EXPECT_GT(colours.size(), 20) << "text and widgets, not one flat colour";
        tabs << image;
    }
    // Both pictures are needed for the comparison by index that follows.
    ASSERT_EQ(tabs.size(), 2);
    EXPECT_NE(tabs[0], tabs[1]) << "each tab shows its own widgets";
    // Taking a screenshot must not write to the graph.
    EXPECT_EQ(readFileBytes(graph), readFileBytes(sourceDir() + QStringLiteral("/tests/data/graph/all_actions.xml")));
}

TEST_F(TessarilEdit, AnEditTypedIntoTheRealWindowIsSavedAsThatAttributeOnly)
{
    XServer x;
    ASSERT_FALSE(x.display().isEmpty()) << "Xvfb did not start";
    const QByteArray original = readFileBytes(sourceDir() + QStringLiteral("/tests/data/graph/all_actions.xml"));
    const QString graph = path(QStringLiteral("g.xml"));
    writeFileBytes(graph, original);
    const QProcessEnvironment env = onDisplay(x.display());

    // Not started through run(), which would wait for the end: the window has to stay open while
    // keys are sent. Being declared after the X server, it is also destroyed before it.
    QProcess editor;
    editor.setProcessEnvironment(env);
    editor.start(editProgram(), {graph, QStringLiteral("2")});
    ASSERT_TRUE(editor.waitForStarted(20000));
    auto xdotool = [&](const QStringList &args) { return run(QStringLiteral("xdotool"), args, env); };
    // With --sync, xdotool waits until a window with this title exists, so the start of the
    // program needs no fixed pause.
    const Result found = xdotool({QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--name"),
                                  QStringLiteral("^readQVX #2 - g\\.xml")});
    ASSERT_EQ(found.code, 0) << found.err.toStdString();
    // xdotool prints one window id per line, and the first match is used.
    const QString window = found.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts).value(0);
    auto title = [&] { return xdotool({QStringLiteral("getwindowname"), window}).out.trimmed(); };
    // The title follows the modified flag; wait for it to say so.
    auto waitForTitle = [&](bool modified) {
        // Each poll asks the X server for the title again, for up to 30 seconds; an asterisk in it
        // stands for unsaved changes.
        return waitUntil([&] { return title().contains(QLatin1Char('*')) == modified; }, 30000);
    };
    // The title must start without the asterisk, or the later wait for one would prove nothing.
    EXPECT_TRUE(waitForTitle(false)) << title().toStdString();

    // A click on the tool bar beside its button makes the window active (an
    // X server without a window manager gives keys to no window before),
    // and the cursor starts in the file name.
    ASSERT_EQ(xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), window, QStringLiteral("500"),
                       QStringLiteral("33"), QStringLiteral("click"), QStringLiteral("1")})
                  .code,
              0);
    // Selects the old name, so that the typed one replaces it.
    xdotool({QStringLiteral("key"), QStringLiteral("ctrl+a")});
    xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("30"), QStringLiteral("renamed.qvx")});
    // Ends the edit, which stores the name in the action and marks the graph as modified.
    xdotool({QStringLiteral("key"), QStringLiteral("Return")});
    EXPECT_TRUE(waitForTitle(true)) << title().toStdString();
    EXPECT_EQ(readFileBytes(graph), original) << "nothing is written before Save";

    xdotool({QStringLiteral("key"), QStringLiteral("ctrl+s")});
    // The asterisk goes away after saving, so the file is read only once this has been seen.
    EXPECT_TRUE(waitForTitle(false)) << title().toStdString();
    QByteArray expected = original;
    // The expected file is the original with this one attribute replaced; any other byte the
    // program touched would fail the comparison.
    expected.replace("fileName='t.qvx'", "fileName='renamed.qvx'");
    EXPECT_EQ(readFileBytes(graph), expected);

    // Nothing left to save: closing asks nothing and ends the program.
    xdotool({QStringLiteral("key"), QStringLiteral("ctrl+w")});
    if (!editor.waitForFinished(30000)) {
        // FAIL leaves the test at once, so the program has to be ended and collected before it.
        editor.kill();
        editor.waitForFinished();
        FAIL() << "the window did not close";
    }
    EXPECT_EQ(editor.exitCode(), 0);
}

TEST_F(TessarilEdit, WebModeShowsTheWritersDownloadButton)
{
    const QString graph = path(QStringLiteral("g.xml"));
    writeFileBytes(graph, readFileBytes(sourceDir() + QStringLiteral("/examples/sales_to_qvx.xml")));
    QList<QImage> shots;
    // The same graph and action are drawn twice and differ only in --web, so a difference in the
    // pictures comes from that option.
    for (bool web : {false, true}) {
        SCOPED_TRACE(web);
        const QString png = path(web ? QStringLiteral("web.png") : QStringLiteral("desktop.png"));
        QStringList args{graph, QStringLiteral("2"), QStringLiteral("--screenshot"), png};
        if (web)
            args << QStringLiteral("--web");
        const Result r = run(editProgram(), args, offscreen());
        ASSERT_EQ(r.code, 0) << r.err.toStdString();
        shots << QImage(png);
    }
    // The loop below uses the height and row length of the first picture for both, which is right
    // only if the sizes agree.
    ASSERT_EQ(shots[0].size(), shots[1].size());
    // The button takes a row of its own: the editor below it moves down.
    EXPECT_NE(shots[0], shots[1]);
    int differentRows = 0;
    // Counts the rows in which at least one byte differs.
    for (int y = 0; y < shots[0].height(); ++y)
        differentRows +=
            std::memcmp(shots[0].constScanLine(y), shots[1].constScanLine(y), size_t(shots[0].bytesPerLine())) != 0;
    // Moving the editor down changes many rows, while a small difference in one spot would touch
    // only a few.
    EXPECT_GT(differentRows, 20);
}
