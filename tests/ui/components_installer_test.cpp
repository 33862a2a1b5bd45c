// The components installer against a real HTTP server on 127.0.0.1, into a
// temporary application folder that holds copies of the programs: a clean
// install that ReadHyper then runs from, an update, and the downloads and
// archives that must install nothing.

#include "support/test_support.h"

#include "ui/components_installer.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

// These tests run the installer mode of tessaril-edit as a separate program and judge it by its
// exit code, its error output and the files it leaves. A python3 child serves a temporary srv
// folder, while the program under test is a copy in app/bin that installs beside itself, into
// app/tableau2 or app/Tableau. A test that builds its own archive must create it first, then write
// the digest of those bytes, then install. The cancel test instead drives the installer class
// inside the test process, since it has to act from the progress signal.
QString helperScript()
{
    return sourceDir() + QStringLiteral("/tests/ui/component_server.py");
}

// python3's http.server on a free port of 127.0.0.1, for the life of the
// object.
class ComponentServer {
public:
    // Starts the helper and learns the port it chose from the first line it prints. Nothing is
    // thrown on failure: the port stays 0 and ok() is false, so a test has to check ok() before it
    // uses address().
    explicit ComponentServer(const QString &root, bool slow = false)
    {
        QStringList args = {helperScript(), QStringLiteral("serve"), root};
        if (slow)
            args << QStringLiteral("slow");
        m_process.start(QStringLiteral("python3"), args);
        if (!m_process.waitForStarted(20000))
            return;
        QByteArray line;
        // The line can arrive in pieces, so output is collected until a newline is seen. Twenty
        // seconds without new output, or the end of the helper, breaks the loop as well.
        while (!line.contains('\n') && m_process.waitForReadyRead(20000))
            line += m_process.readAllStandardOutput();
        // Text that is not a number gives 0, which ok() reports as a failure; "40123\n" gives
        // 40123.
        m_port = line.trimmed().toInt();
    }
    ~ComponentServer()
    {
        // The helper serves until it is stopped. Waiting after the kill lets the child be reaped
        // before the QProcess member is destroyed.
        m_process.kill();
        m_process.waitForFinished();
    }
    QString address() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }
    bool ok() const { return m_port > 0; }

private:
    QProcess m_process;
    int m_port = 0;
};

// A relative entry name of exactly that many bytes, in folders whose names
// the file system takes.
QString entryNameOf(int bytes)
{
    // Needs more than 6 bytes, the length of "hyper/". The text is plain ASCII, so its size in
    // characters is also its size in bytes.
    QString name = QStringLiteral("hyper/");
    // A round adds 201 characters, and the loop stops with 1 to 201 left, so the file name is
    // never empty and no part exceeds 201. For 1024 bytes, 1018 remain after "hyper/"; five rounds
    // take 1005 of them and 13 letters f finish the name.
    while (bytes - name.size() > 201)
        name += QString(200, QLatin1Char('d')) + QLatin1Char('/');
    return name + QString(bytes - name.size(), QLatin1Char('f'));
}

struct Result {
    // Stays -1 when the program did not finish or crashed, which keeps those apart from the code 1
    // of a refused installation.
    int code = -1;
    QString err;
};

QByteArray sha256(const QByteArray &bytes)
{
    // The digest is in lower case hex, the form that writeDigests() puts into the digest file.
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

void copyTree(const QString &from, const QString &to)
{
    // QFile::copy creates no folders, so the root of the copy must exist before the first file.
    // The function returns void because ASSERT_TRUE returns from the function it stands in.
    QDir().mkpath(to);
    // Folders are listed as well as files, so that they are created in the copy even when empty.
    QDirIterator it(from, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // The rest of the path keeps its leading slash: from "/d/bin", the file "/d/bin/x" becomes
        // "/x" and is appended to the target.
        const QString target = to + path.mid(from.size());
        if (it.fileInfo().isDir())
            QDir().mkpath(target);
        else
            ASSERT_TRUE(QFile::copy(path, target)) << path.toStdString();
    }
}

// Gives a test its own temporary folder with the application under app and the served files under
// srv. GoogleTest makes a new object per test, so no installation, archive or digest file is
// carried over from one test to the next.
class ComponentsInstall : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp.isValid());
        // The whole bin folder is copied, because the installer's target lies beside the folder
        // its program is in. Run from the distribution itself, it would change the distribution.
        // The digest file that came with the programs is the one in force until writeDigests()
        // replaces it.
        copyTree(distDir() + QStringLiteral("/bin"), bin());
        ASSERT_TRUE(QDir().mkpath(served()));
    }

    QString path(const QString &name) const { return tmp.path() + QLatin1Char('/') + name; }
    QString app() const { return path(QStringLiteral("app")); }
    QString bin() const { return app() + QStringLiteral("/bin"); }
    // The server gets the parent, srv, as its root, so the archives are found under Tableau in the
    // address.
    QString served() const { return path(QStringLiteral("srv/Tableau")); }
    QString hyperFolder() const { return app() + QStringLiteral("/tableau2"); }

    // Runs a program to its end and returns its exit code and error output; standard output is
    // dropped. The call blocks for up to five minutes.
    Result run(const QString &program, const QStringList &args)
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Both variables lead into the temporary folder, so that settings of the user running the
        // tests neither influence the program nor get changed by it.
        env.insert(QStringLiteral("HOME"), tmp.path());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), path(QStringLiteral(".config")));
        p.setProcessEnvironment(env);
        p.setWorkingDirectory(tmp.path());
        p.start(program, args);
        Result r;
        // This is also false when the program could not be started, so a missing binary gives code
        // -1 and the same text as a timeout.
        if (!p.waitForFinished(300000)) {
            p.kill();
            p.waitForFinished();
            r.err = QStringLiteral("did not finish");
            return r;
        }
        // The exit code means something only after a normal exit; a crash is turned into -1 so
        // that it can't pass for an orderly refusal.
        r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        r.err = QString::fromUtf8(p.readAllStandardError());
        return r;
    }
    // The kind is "hyper" for the components in tableau2 or "extract" for those in Tableau. The
    // server must already be running, and the digest file must fit the archive it serves.
    Result install(const char *kind, const QString &server)
    {
        return run(
            bin() + QStringLiteral("/tessaril-edit"),
            {QStringLiteral("--install-components"), QString::fromLatin1(kind), QStringLiteral("--server"), server});
    }
    // A zip of the helper's entries, served as the Hyper archive; the
    // installation's digest file names it.
    QByteArray serveZip(const QStringList &entries)
    {
        // An entry is written as name=text. The prefix "link:" makes it a link to the text after
        // the equals sign, and "zeros:" takes a number there for the size of the content. The
        // bytes are returned so that the caller can hash exactly what is served.
        const QString zip = served() + QStringLiteral("/TableauHyper.zip");
        // Without this, a helper that failed would leave the archive of an earlier call to be read
        // back below.
        QFile::remove(zip);
        QProcess p;
        p.start(QStringLiteral("python3"), QStringList{helperScript(), QStringLiteral("zip"), zip} + entries);
        // These are EXPECT checks because the ASSERT forms can't be used in a function that
        // returns a value.
        EXPECT_TRUE(p.waitForFinished(60000));
        EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
        return readFileBytes(zip);
    }
    void writeDigests(const QByteArray &hyperDigest)
    {
        // One line per archive: the hex digest, two spaces, the file name. Calling this replaces
        // the file copied in SetUp(), so from then on the archives of the distribution no longer
        // match it.
        writeFileBytes(bin() + QStringLiteral("/components.sha256"),
                       hyperDigest + "  TableauHyper.zip\n" + QByteArray(64, '0') + "  TableauServer_x64.zip\n");
    }
    // What is left of a download or an unpacking beside the target, under
    // the fixed names and the unique ones (NAME-XXXXXX).
    QStringList leftovers() const
    {
        // An empty list means that nothing was left. A hit carries its folder's name, for example
        // "app/tableau2.staging-Ab12Cd" or "tableau2/TableauHyper.zip.part", so a failed
        // comparison shows where it lies.
        QStringList found;
        for (const QString &name : {QStringLiteral("tableau2/TableauHyper.zip.part"),
                                    QStringLiteral("tableau2.staging"), QStringLiteral("tableau2.old")}) {
            const QFileInfo info(app() + QLatin1Char('/') + name);
            // Without System, Qt leaves broken links out of the list, and without Hidden it leaves
            // out dot files.
            const QDir::Filters all = QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot;
            for (const QString &entry :
                 info.dir().entryList({info.fileName(), info.fileName() + QStringLiteral("*")}, all))
                found << info.dir().dirName() + QLatin1Char('/') + entry;
        }
        return found;
    }

    // Removes the folder with all its content when the test's object is destroyed.
    QTemporaryDir tmp;
};

} // namespace

// Uses the archives of the distribution and the digest file copied with the programs, so it also
// checks that those two belong together. The steps build on each other: install, use, damage,
// install again, then the second kind into the same application folder.
TEST_F(ComponentsInstall, ACleanInstallThatReadHyperRunsFromAndAnUpdateOverIt)
{
    const QString archives = distDir() + QStringLiteral("/server/Tableau");
    for (const QString &name : {QStringLiteral("TableauHyper.zip"), QStringLiteral("TableauServer_x64.zip")})
        ASSERT_TRUE(QFile::copy(archives + QLatin1Char('/') + name, served() + QLatin1Char('/') + name));
    ComponentServer server(path(QStringLiteral("srv")));
    ASSERT_TRUE(server.ok());

    Result r = install("hyper", server.address());
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(QLatin1String("Success!\nTableau Read Hyper Components are installed.")))
        << r.err.toStdString();
    // Unpacking must restore the execute permission, since hyperd is a program that has to be
    // started.
    EXPECT_TRUE(QFileInfo(hyperFolder() + QStringLiteral("/hyper/hyperd")).isExecutable());
    // Compares with the unpacked copy in the distribution, byte for byte.
    EXPECT_EQ(readFileBytes(hyperFolder() + QStringLiteral("/libtableauhyperapi.so")),
              readFileBytes(distDir() + QStringLiteral("/tableau2/libtableauhyperapi.so")));
    // After a success the downloaded archive is removed too, not only its partial form.
    EXPECT_FALSE(QFileInfo::exists(hyperFolder() + QStringLiteral("/TableauHyper.zip")));
    EXPECT_EQ(leftovers(), QStringList());

    // The programs of this folder write and read Hyper files through it.
    const QString csv = sourceDir() + QStringLiteral("/examples/sales.csv");
    // The first conversion writes a Hyper file and the second reads it back, so both directions
    // need the library just installed.
    r = run(bin() + QStringLiteral("/tessaril-run"), {QStringLiteral("convert"), csv, path(QStringLiteral("s.hyper"))});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    r = run(bin() + QStringLiteral("/tessaril-run"),
            {QStringLiteral("convert"), path(QStringLiteral("s.hyper")), path(QStringLiteral("s.csv"))});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    // Only the number of lines is compared, not the values in them.
    EXPECT_EQ(readFileBytes(path(QStringLiteral("s.csv"))).count('\n'), readFileBytes(csv).count('\n'));

    // An update replaces what is there.
    writeFileBytes(hyperFolder() + QStringLiteral("/libtableauhyperapi.so"), "stale");
    // If the installer skipped a folder that is already filled, the text "stale" would still be in
    // the library.
    r = install("hyper", server.address());
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_EQ(readFileBytes(hyperFolder() + QStringLiteral("/libtableauhyperapi.so")),
              readFileBytes(distDir() + QStringLiteral("/tableau2/libtableauhyperapi.so")));
    EXPECT_TRUE(QFileInfo(hyperFolder() + QStringLiteral("/hyper/hyperd")).isExecutable());
    EXPECT_EQ(leftovers(), QStringList());

    // The other kind has its own archive and its own folder, app/Tableau, and reports success in
    // other words.
    r = install("extract", server.address());
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(QLatin1String("SUCCESS: Tableau Components are now installed...")))
        << r.err.toStdString();
    for (const char *name : {"/Tableau/hyper/libTableauCommon.so", "/Tableau/hyper/libTableauHyperExtract.so",
                             "/Tableau/tde/libTableauCommon.so", "/Tableau/tde/libTableauExtract.so"})
        EXPECT_TRUE(QFileInfo::exists(app() + QString::fromLatin1(name))) << name;
    EXPECT_FALSE(QFileInfo::exists(app() + QStringLiteral("/Tableau/tableau.zip")));
}

// Every case starts from the same old installation and must end with it: exit code 1, the expected
// message, both old files intact and nothing left over. The cases differ in the archive, in the
// digest written for it and in whether unpacking by hand may still be suggested.
TEST_F(ComponentsInstall, DownloadsAndArchivesThatInstallNothing)
{
    // The absolute entry points into the temporary folder, so even if it were unpacked it would
    // land where the test can find it and where it is cleaned up.
    const QString outside = path(QStringLiteral("abs.txt"));
    // The smallest archive that counts as holding the components. Most cases add one bad entry to
    // it, so the refusal can only come from that entry.
    const QStringList good = {QStringLiteral("libtableauhyperapi.so=new library"),
                              QStringLiteral("hyper/hyperd=NEWENGINE")};
    struct Case {
        const char *name;
        QStringList entries; // empty: nothing served
        // Match writes the digest of the served bytes and Mismatch that of other bytes. Damaged
        // changes the archive before it is hashed, so the integrity check passes and the fault
        // must be found while unpacking.
        enum { Match, Mismatch, Damaged } digest;
        const char *message;
        // When set, the output may not contain the words "unzip manually", and the archive may not
        // remain in the target folder.
        bool refused = false; // an archive never to unpack, by hand either
    };
    const Case cases[] = {
        {"a digest that does not match", good, Case::Mismatch, "failed its integrity check"},
        {"an HTTP 404", {}, Case::Match, "Nothing could be downloaded from:", true},
        {"a ../ entry", good + QStringList{QStringLiteral("../evil.txt=x")}, Case::Match, "outside the folder", true},
        {"an absolute path", good + QStringList{outside + QStringLiteral("=x")}, Case::Match, "outside the folder",
         true},
        {"a backslash", good + QStringList{QStringLiteral("hyper\\..\\..\\evil.txt=x")}, Case::Match,
         "outside the folder", true},
        {"a link",
         {QStringLiteral("libtableauhyperapi.so=new library"), QStringLiteral("link:hyper/hyperd=/bin/sh")},
         Case::Match,
         "is a link",
         true},
        {"a damaged entry", good, Case::Damaged, "is damaged"},
        {"no components in it", {QStringLiteral("readme.txt=nothing")}, Case::Match, "does not hold the components"},
        // Read into a buffer of 1024 bytes, such a name was cut and installed
        // under the cut name.
        {"an entry name of 1024 bytes", good + QStringList{entryNameOf(1024) + QStringLiteral("=x")}, Case::Match,
         "an entry name of 1024 bytes is too long", true},
        {"an entry that unpacks to far more than the archive",
         good + QStringList{QStringLiteral("zeros:hyper/filler=120000000")}, Case::Match, "would unpack to more than",
         true},
    };
    // One server does for all cases: the file below its root is exchanged between the
    // installations.
    ComponentServer server(path(QStringLiteral("srv")));
    ASSERT_TRUE(server.ok());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // An installation that must stay as it is.
        QDir(hyperFolder()).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(hyperFolder() + QStringLiteral("/hyper")));
        writeFileBytes(hyperFolder() + QStringLiteral("/libtableauhyperapi.so"), "old library");
        writeFileBytes(hyperFolder() + QStringLiteral("/hyper/hyperd"), "old engine");
        // Needed for the 404 case, which serves nothing; the archive of the case before would
        // otherwise still be there.
        QFile::remove(served() + QStringLiteral("/TableauHyper.zip"));
        QByteArray zip;
        if (!c.entries.isEmpty())
            zip = serveZip(c.entries);
        if (c.digest == Case::Damaged) {
            // Stored entries: the engine's bytes are in the archive as they are.
            const qsizetype at = zip.indexOf("NEWENGINE");
            // A position of -1 would mean that the text is not stored as it is, and the next line
            // would then write outside the array.
            ASSERT_GT(at, 0);
            // One changed byte keeps the size but breaks the checksum that a zip holds for the
            // entry: "NEWENGINE" becomes "XEWENGINE".
            zip[at] = 'X';
            writeFileBytes(served() + QStringLiteral("/TableauHyper.zip"), zip);
        }
        // Has to come after the damage, so that the digest fits the bytes actually served. The
        // mismatching digest is a well formed one of other data, so the comparison fails and not
        // the reading of the file.
        writeDigests(c.digest == Case::Mismatch ? sha256("another archive") : sha256(zip));

        const Result r = install("hyper", server.address());
        EXPECT_EQ(r.code, 1);
        EXPECT_TRUE(r.err.contains(QLatin1String(c.message))) << r.err.toStdString();
        // A mix of old and new files would be as wrong as a full replacement, so both files are
        // checked.
        EXPECT_EQ(readFileBytes(hyperFolder() + QStringLiteral("/libtableauhyperapi.so")), "old library");
        EXPECT_EQ(readFileBytes(hyperFolder() + QStringLiteral("/hyper/hyperd")), "old engine");
        EXPECT_EQ(leftovers(), QStringList());
        // One step up from tableau2 is app, and two steps up is the temporary folder; both are
        // searched for the escaped file.
        EXPECT_FALSE(QFileInfo::exists(app() + QStringLiteral("/evil.txt")));
        EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("evil.txt"))));
        EXPECT_FALSE(QFileInfo::exists(outside));
        if (c.refused) {
            EXPECT_FALSE(r.err.contains(QLatin1String("unzip manually"))) << r.err.toStdString();
            EXPECT_FALSE(QFileInfo::exists(hyperFolder() + QStringLiteral("/TableauHyper.zip")));
        }
        if (c.digest == Case::Mismatch) {
            // Never the "unzip manually" advice for a file that failed its check.
            EXPECT_FALSE(r.err.contains(QLatin1String("unzip manually"))) << r.err.toStdString();
            EXPECT_FALSE(QFileInfo::exists(hyperFolder() + QStringLiteral("/TableauHyper.zip")));
        }
    }
}

namespace {

// The curl programs that this process started and that still run.
QList<pid_t> curlChildren()
{
    QList<pid_t> pids;
    // Processes appear in /proc as folders named by their number. Names such as "self" fail the
    // conversion and are skipped.
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool ok = false;
        const pid_t pid = entry.toInt(&ok);
        if (!ok)
            continue;
        const QByteArray stat = readFileBytes(QStringLiteral("/proc/%1/stat").arg(pid));
        // The line has the form "812 (curl) S 800 ...". A program name may itself contain spaces
        // and parentheses, so only the last closing one marks its end.
        const qsizetype close = stat.lastIndexOf(')');
        if (close < 0 || !stat.contains("(curl)"))
            continue;
        // Skipping the parenthesis and the space leaves "S 800 ...": field 0 is the state, field 1
        // the parent's number. Comparing the parent keeps out any curl that something else on the
        // machine started.
        const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
        if (fields.size() > 1 && fields[1].toInt() == getpid())
            pids << pid;
    }
    return pids;
}

} // namespace

// The installer runs in this process, so its curl is a direct child that curlChildren() can find,
// and cancel() can be called in the middle of run().
TEST_F(ComponentsInstall, ACancelEndsASlowDownloadAndRemovesThePartialFile)
{
    ComponentServer server(path(QStringLiteral("srv")), true);
    ASSERT_TRUE(server.ok());
    editors::ComponentsInstaller installer(editors::ComponentsInstaller::Kind::Hyper, bin(), server.address());
    QStringList reports;
    installer.report = [&](const QString &, const QString &text) { reports << text; };
    QList<pid_t> downloading;
    // Starts as true so that the test fails if the handler below was never called.
    bool secondRan = true;
    QStringList secondReports;
    QObject::connect(&installer, &editors::ComponentsInstaller::progress, [&](qint64 received) {
        // Waits for the first bytes, so that the download is really under way, and acts once. If
        // no curl was found the list stays empty and the next report tries again.
        if (received == 0 || !downloading.isEmpty())
            return;
        downloading = curlChildren();
        // One installer at a time: another one does nothing meanwhile.
        editors::ComponentsInstaller second(editors::ComponentsInstaller::Kind::Hyper, bin(), server.address());
        second.report = [&](const QString &, const QString &text) { secondReports << text; };
        // The first run() is still on the stack here. The second must return false without
        // reporting anything or touching the first one's files.
        secondRan = second.run();
        // The cancel comes from inside the progress handler, so run() has to cope with it while it
        // is handling received data.
        installer.cancel();
    });
    EXPECT_FALSE(installer.run());
    ASSERT_EQ(downloading.size(), 1);
    EXPECT_FALSE(secondRan);
    EXPECT_EQ(secondReports, QStringList());
    // Signal 0 sends nothing and only asks whether the process exists. An ended child that was not
    // yet waited for still exists, so this also demands that curl was reaped.
    EXPECT_NE(::kill(downloading[0], 0), 0) << "curl still runs";
    EXPECT_FALSE(QFileInfo::exists(hyperFolder() + QStringLiteral("/TableauHyper.zip.part")));
    EXPECT_FALSE(QFileInfo::exists(hyperFolder() + QStringLiteral("/TableauHyper.zip")));
    EXPECT_EQ(leftovers(), QStringList());
    // A cancel gives exactly one message; a download error reported on top of it would fail here.
    ASSERT_EQ(reports.size(), 1);
    EXPECT_TRUE(reports[0].contains(QLatin1String("cancelled"))) << reports[0].toStdString();
    // This state belongs to the class, not to the object, so it must be cleared even after a
    // cancelled run.
    EXPECT_FALSE(editors::ComponentsInstaller::running());
}

// The other side of the limit in the table of refused archives, where a name one byte longer is
// rejected.
TEST_F(ComponentsInstall, AnEntryNameOf1023BytesIsInstalledWhole)
{
    const QString name = entryNameOf(1023);
    // Guards the helper: 6 characters for "hyper/", five folders of 201 and 12 letters make 1023.
    ASSERT_EQ(name.size(), 1023);
    const QByteArray zip = serveZip({QStringLiteral("libtableauhyperapi.so=new library"),
                                     QStringLiteral("hyper/hyperd=NEWENGINE"), name + QStringLiteral("=long")});
    writeDigests(sha256(zip));
    ComponentServer server(path(QStringLiteral("srv")));
    ASSERT_TRUE(server.ok());
    const Result r = install("hyper", server.address());
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    // Reads by the full name, so an entry stored under a shortened one would not be found.
    EXPECT_EQ(readFileBytes(hyperFolder() + QLatin1Char('/') + name), "long");
}

// Covers the fixed names of the staging, old and partial files as well as names with a random
// ending. The installation must succeed in spite of them, and the folders behind the links must
// keep their one file unchanged.
TEST_F(ComponentsInstall, LinksAndLeftoversBesideTheTargetAreNeverFollowed)
{
    // Folders of the user's that links of the installer's names point to.
    const QStringList others = {path(QStringLiteral("mine1")), path(QStringLiteral("mine2")),
                                path(QStringLiteral("mine3")), path(QStringLiteral("mine4"))};
    for (const QString &other : others) {
        ASSERT_TRUE(QDir().mkpath(other));
        writeFileBytes(other + QStringLiteral("/keep.txt"), "keep");
    }
    ASSERT_TRUE(QDir().mkpath(hyperFolder()));
    ASSERT_TRUE(QFile::link(others[0], app() + QStringLiteral("/tableau2.staging")));
    ASSERT_TRUE(QFile::link(others[1], app() + QStringLiteral("/tableau2.old")));
    // Under a name such as a killed installer leaves: removed as a link.
    ASSERT_TRUE(QFile::link(others[2], app() + QStringLiteral("/tableau2.staging-Ab12Cd")));
    // This link leads to a file, not a folder: a download that opened the fixed name for writing
    // would overwrite keep.txt through it.
    ASSERT_TRUE(
        QFile::link(others[3] + QStringLiteral("/keep.txt"), hyperFolder() + QStringLiteral("/TableauHyper.zip.part")));
    // A real leftover folder of a killed installer goes.
    ASSERT_TRUE(QDir().mkpath(app() + QStringLiteral("/tableau2.old-Zz98Yx/hyper")));

    const QByteArray zip =
        serveZip({QStringLiteral("libtableauhyperapi.so=new library"), QStringLiteral("hyper/hyperd=NEWENGINE")});
    writeDigests(sha256(zip));
    ComponentServer server(path(QStringLiteral("srv")));
    ASSERT_TRUE(server.ok());
    const Result r = install("hyper", server.address());
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_EQ(readFileBytes(hyperFolder() + QStringLiteral("/libtableauhyperapi.so")), "new library");
    // If the staging link had been used and then renamed into place, the target itself would now
    // be a link into the user's folder.
    EXPECT_FALSE(QFileInfo(hyperFolder()).isSymLink());
    for (const QString &other : others) {
        SCOPED_TRACE(other.toStdString());
        // The exact list shows both kinds of harm: files unpacked into the folder and files
        // deleted from it.
        EXPECT_EQ(QDir(other).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                  QStringList{QStringLiteral("keep.txt")});
        EXPECT_EQ(readFileBytes(other + QStringLiteral("/keep.txt")), "keep");
    }
    // Asks about the link itself; exists() would follow it and answer for the folder behind it.
    EXPECT_FALSE(QFileInfo(app() + QStringLiteral("/tableau2.staging-Ab12Cd")).isSymLink());
    EXPECT_FALSE(QFileInfo::exists(app() + QStringLiteral("/tableau2.old-Zz98Yx")));
}

// The lock is tested from both sides: while it is held the installation must give up without
// changing anything, and once it is released the same command must succeed.
TEST_F(ComponentsInstall, AnInstallerOfAnotherProcessHoldsTheFolder)
{
    ASSERT_TRUE(QDir().mkpath(hyperFolder() + QStringLiteral("/hyper")));
    writeFileBytes(hyperFolder() + QStringLiteral("/libtableauhyperapi.so"), "old library");
    const QByteArray zip =
        serveZip({QStringLiteral("libtableauhyperapi.so=new library"), QStringLiteral("hyper/hyperd=NEWENGINE")});
    writeDigests(sha256(zip));
    ComponentServer server(path(QStringLiteral("srv")));
    ASSERT_TRUE(server.ok());

    // This process stands for the other installer: it holds the lock that
    // an installer takes beside the target folder.
    const QByteArray lockFile = QFile::encodeName(app() + QStringLiteral("/tableau2.lock"));
    // With O_CLOEXEC the programs started below don't inherit the descriptor. An flock lock lasts
    // until all copies of its descriptor are closed, so an inherited one could outlive the close()
    // in this test.
    const int fd = ::open(lockFile.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // LOCK_NB makes a lock that is already taken fail the test at once instead of blocking it.
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    Result r = install("hyper", server.address());
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.contains(QLatin1String("another installation into"))) << r.err.toStdString();
    EXPECT_EQ(readFileBytes(hyperFolder() + QStringLiteral("/libtableauhyperapi.so")), "old library");
    EXPECT_EQ(leftovers(), QStringList());

    ::close(fd);
    // Closing the descriptor released the lock but left the file, so this also shows that the mere
    // presence of tableau2.lock blocks nothing.
    r = install("hyper", server.address());
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_EQ(readFileBytes(hyperFolder() + QStringLiteral("/libtableauhyperapi.so")), "new library");
}

// The entries climb out at several depths, and names that merely contain dots are mixed in to show
// that the check looks at whole path parts and not at the text "..".
TEST_F(ComponentsInstall, EveryEntryThatClimbsOutOfTheFolderIsRefusedAtAnyDepth)
{
    struct Case {
        const char *entry;
        bool refused;
        // Null for the refused entries; it is read only in the branch for the accepted ones.
        const char *installed; // a file that must then be in the Hyper folder
    };
    // In the deepest entry five folders are entered and six left, which ends one level above the
    // target. "hyper/.." only returns to the target folder itself, and it must be refused all the
    // same.
    const Case cases[] = {
        {"../evil.txt", true, nullptr},
        {"./../evil.txt", true, nullptr},
        {"hyper/../../evil.txt", true, nullptr},
        {"hyper/sub/../../../evil.txt", true, nullptr},
        {"hyper/a/b/../../../../evil.txt", true, nullptr},
        {"hyper/a/b/c/d/../../../../../../evil.txt", true, nullptr},
        {"hyper/..", true, nullptr},
        // Dots that are part of a name stay inside.
        {"hyper/..notes", false, "hyper/..notes"},
        {"hyper/notes..", false, "hyper/notes.."},
        {"hyper/.../x", false, "hyper/.../x"},
    };
    ComponentServer server(path(QStringLiteral("srv")));
    ASSERT_TRUE(server.ok());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.entry);
        QDir(hyperFolder()).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(hyperFolder() + QStringLiteral("/hyper")));
        writeFileBytes(hyperFolder() + QStringLiteral("/libtableauhyperapi.so"), "old library");
        writeFileBytes(hyperFolder() + QStringLiteral("/hyper/hyperd"), "old engine");
        // The good entries come before the one under test, so a refusal has to undo or hold back
        // what was already unpacked.
        const QByteArray zip = serveZip({QStringLiteral("libtableauhyperapi.so=new library"),
                                         QStringLiteral("hyper/hyperd=NEWENGINE"),
                                         QString::fromLatin1(c.entry) + QStringLiteral("=x")});
        writeDigests(sha256(zip));

        const Result r = install("hyper", server.address());
        // Checked for accepted entries too: neither outcome may leave a file outside or anything
        // in staging.
        EXPECT_FALSE(QFileInfo::exists(app() + QStringLiteral("/evil.txt")));
        EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("evil.txt"))));
        EXPECT_EQ(leftovers(), QStringList());
        if (c.refused) {
            EXPECT_EQ(r.code, 1);
            EXPECT_TRUE(r.err.contains(QLatin1String("outside the folder"))) << r.err.toStdString();
            EXPECT_EQ(readFileBytes(hyperFolder() + QStringLiteral("/libtableauhyperapi.so")), "old library");
            EXPECT_EQ(readFileBytes(hyperFolder() + QStringLiteral("/hyper/hyperd")), "old engine");
        } else {
            EXPECT_EQ(r.code, 0) << r.err.toStdString();
            EXPECT_EQ(readFileBytes(hyperFolder() + QStringLiteral("/hyper/hyperd")), "NEWENGINE");
            // The dots must survive in the name: the file is looked up under exactly the name
            // given in the entry.
            EXPECT_EQ(readFileBytes(hyperFolder() + QLatin1Char('/') + QLatin1String(c.installed)), "x");
        }
    }
}
