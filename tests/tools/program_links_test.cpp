// What the programs and the plug-in file link and export: the runner and
// the converter load no widget, Gui or X11 library, and the plug-in file
// shows the host only its entry points.

#include "support/program_run.h"
#include "support/test_support.h"

#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// The libraries the dynamic loader maps for a file, by name.
QStringList linkedLibraries(const QString &file)
{
    const ProgramResult r = runProgram(QStringLiteral("ldd"), {file});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    QStringList names;
    for (const QByteArray &line : r.out.split('\n')) {
        const QByteArray name = line.trimmed().split(' ').value(0);
        if (!name.isEmpty())
            names << QString::fromUtf8(name);
    }
    return names;
}

bool linksAny(const QStringList &libraries, const QStringList &prefixes)
{
    for (const QString &library : libraries)
        for (const QString &prefix : prefixes)
            if (library.startsWith(prefix))
                return true;
    return false;
}

const QStringList graphical = {QStringLiteral("libQt6Widgets"),  QStringLiteral("libQt6Gui"),
                               QStringLiteral("libTessarilGui"), QStringLiteral("libX11"),
                               QStringLiteral("libxcb"),         QStringLiteral("libEGL"),
                               QStringLiteral("libGL")};

// What a file's dynamic section says: the libraries it needs and the
// folders named for finding them.
struct DynamicSection {
    QStringList needed;
    QStringList runpath;
};

DynamicSection dynamicSection(const QString &file)
{
    const ProgramResult r = runProgram(QStringLiteral("readelf"), {QStringLiteral("-d"), file});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    DynamicSection d;
    for (const QByteArray &line : r.out.split('\n')) {
        const qsizetype open = line.indexOf('['), close = line.lastIndexOf(']');
        if (open < 0 || close < open)
            continue;
        const QString value = QString::fromUtf8(line.mid(open + 1, close - open - 1));
        if (line.contains("(NEEDED)"))
            d.needed << value;
        else if (line.contains("(RUNPATH)") || line.contains("(RPATH)"))
            d.runpath << value.split(QLatin1Char(':'), Qt::SkipEmptyParts);
    }
    return d;
}

} // namespace

TEST(ProgramLinks, TheRunnerAndTheConverterLinkNothingGraphical)
{
    for (const char *program : {"tessaril-run", "qvd2qvx"}) {
        SCOPED_TRACE(program);
        const QStringList libraries = linkedLibraries(distDir() + QStringLiteral("/bin/") + QLatin1String(program));
        ASSERT_TRUE(linksAny(libraries, {QStringLiteral("libQt6Core")})) << libraries.join(' ').toStdString();
        EXPECT_FALSE(linksAny(libraries, graphical)) << libraries.join(' ').toStdString();
    }
    // The editors' host does link them: the check above sees what it looks for.
    const QStringList editHost = linkedLibraries(distDir() + QStringLiteral("/bin/tessaril-edit"));
    EXPECT_TRUE(linksAny(editHost, {QStringLiteral("libQt6Widgets")})) << editHost.join(' ').toStdString();
}

// The loader looks for every library a program needs in each folder its
// path names before it looks in the system's: a folder that holds none of
// them only costs each start a search.
TEST(ProgramLinks, TheProgramsSearchOnlyFoldersThatHoldTheirLibraries)
{
    const QString bin = distDir() + QStringLiteral("/bin");
    for (const char *program : {"tessaril-run", "qvd2qvx"}) {
        SCOPED_TRACE(program);
        const DynamicSection d = dynamicSection(bin + QLatin1Char('/') + QLatin1String(program));
        ASSERT_FALSE(d.runpath.isEmpty());
        for (QString folder : d.runpath) {
            SCOPED_TRACE(folder.toStdString());
            folder.replace(QLatin1String("$ORIGIN"), bin);
            bool holdsOne = false;
            for (const QString &library : d.needed)
                holdsOne = holdsOne || QFileInfo::exists(folder + QLatin1Char('/') + library);
            EXPECT_TRUE(holdsOne) << d.needed.join(' ').toStdString();
        }
    }
}

// Each library costs every start its loading: the converter needs Qt Core,
// the host's core and the C and C++ runtimes (and a sanitizer's, in a
// build that has one), nothing more.
TEST(ProgramLinks, TheConverterNeedsOnlyQtCoreTheHostCoreAndTheRuntimes)
{
    const QStringList needed = dynamicSection(distDir() + QStringLiteral("/bin/qvd2qvx")).needed;
    const QStringList allowed = {QStringLiteral("libQt6Core.so.6"), QStringLiteral("libTessarilCore.so"),
                                 QStringLiteral("libc.so.6"),       QStringLiteral("libm.so.6"),
                                 QStringLiteral("libgcc_s.so.1"),   QStringLiteral("libstdc++.so.6")};
    const QStringList sanitizers = {QStringLiteral("libasan."), QStringLiteral("libubsan."), QStringLiteral("libtsan."),
                                    QStringLiteral("liblsan.")};
    EXPECT_TRUE(needed.contains(QStringLiteral("libQt6Core.so.6"))) << needed.join(' ').toStdString();
    for (const QString &library : needed)
        if (!linksAny({library}, sanitizers))
            EXPECT_TRUE(allowed.contains(library)) << library.toStdString();
}

TEST(ProgramLinks, ThePluginFileExportsOnlyItsEntryPoints)
{
    const ProgramResult r = runProgram(QStringLiteral("nm"), {QStringLiteral("-D"), QStringLiteral("--defined-only"),
                                                              QStringLiteral(TESSARIL_PLUGIN_PATH)});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    QStringList exported;
    for (const QByteArray &line : r.out.split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        // Text and data symbols; the linker's own markers are absolute (A) or
        // uninitialised data (B) and name no code of the plug-in.
        if (fields.size() == 3 &&
            (fields[1] == "T" || fields[1] == "D" || fields[1] == "W" || fields[1] == "V" || fields[1] == "R"))
            exported << QString::fromUtf8(fields[2]);
    }
    exported.sort();
    EXPECT_EQ(exported,
              QStringList({QStringLiteral("qt_plugin_instance"), QStringLiteral("qt_plugin_query_verification_data")}))
        << r.out.toStdString();
}

TEST(ProgramLinks, TheRunnerLoadsThePluginWithoutADisplay)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ProgramOptions noDisplay;
    noDisplay.workingDirectory = dir.path();
    noDisplay.environment = {QStringLiteral("DISPLAY="), QStringLiteral("WAYLAND_DISPLAY="),
                             QStringLiteral("QT_QPA_PLATFORM=")};
    const QString runner = distDir() + QStringLiteral("/bin/tessaril-run");
    ProgramResult r = runProgram(
        runner,
        {QStringLiteral("convert"), sourceDir() + QStringLiteral("/examples/sales.csv"), QStringLiteral("sales.qvx")},
        noDisplay);
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    r = runProgram(runner, {QStringLiteral("convert"), QStringLiteral("sales.qvx"), QStringLiteral("-")}, noDisplay);
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(r.out, readFileBytes(sourceDir() + QStringLiteral("/examples/sales.csv")));
}
