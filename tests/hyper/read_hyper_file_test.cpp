// ReadHyper only reads its file: the bytes stay as they were, a file that
// cannot be written reads, and several reads of one file run at once.
#include "hyper/hyper_test_env.h"

#include "hyper/action_read_hyper.h"

#include <QDir>

#include <cerrno>
#include <cstring>
#include <vector>

#include <sys/mount.h>

namespace {

QString runProgramPath()
{
    return distDir() + QStringLiteral("/bin/tessaril-run");
}

// Waits for the program to end, for at most 120000 ms, which is two minutes. A test that needs
// several programs alive at once uses RunningProgram instead.
ProgramResult tessarilRun(const QStringList &arguments, const QStringList &environment = {})
{
    ProgramOptions options;
    options.environment = environment;
    options.timeoutMs = 120000;
    return runProgram(runProgramPath(), arguments, options);
}

// Joins what the program wrote to its error stream with the runner's own error text, so a failed
// check shows both a run that ended badly and one that never started.
QString said(const ProgramResult &p)
{
    return QString::fromUtf8(p.err) + p.error;
}

class ReadHyperFileTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so no test goes on without the engine
    // program or a usable folder.
    void SetUp() override
    {
        ASSERT_TRUE(QFileInfo(hyperdPath()).isExecutable()) << hyperdPath().toStdString();
        ASSERT_TRUE(dir.isValid());
    }
    QString path(const QString &name) const { return dir.filePath(name); }
    // A file of 3 rows in "Extract"."Extract" and a table whose name has a
    // double quote in it.
    QString makeFile(const QString &name)
    {
        // The file's full path doubles as the database name. CREATE DATABASE runs with no database
        // chosen, and the statements after it run inside the new file, each schema before its
        // table and each table before its rows. The checks are EXPECT because ASSERT needs a
        // function that returns void. In SQL a double quote inside a quoted name is written twice,
        // so the second schema is my "s" and its table is say "hi". The engine is a local,
        // destroyed before the caller gets the path.
        const QString file = path(name);
        SecondEngine engine;
        EXPECT_FALSE(engine.psql(QString(), QStringLiteral("CREATE DATABASE \"%1\"").arg(file)).startsWith("ERROR"));
        for (const QString &sql :
             {QStringLiteral("CREATE SCHEMA \"Extract\""),
              QStringLiteral("CREATE TABLE \"Extract\".\"Extract\"(n bigint, t text)"),
              QStringLiteral("INSERT INTO \"Extract\".\"Extract\" VALUES (1, 'a'), (2, 'b'), (3, 'c')"),
              QStringLiteral("CREATE SCHEMA \"my \"\"s\"\"\""),
              QStringLiteral("CREATE TABLE \"my \"\"s\"\"\".\"say \"\"hi\"\"\"(k bigint)"),
              QStringLiteral("INSERT INTO \"my \"\"s\"\"\".\"say \"\"hi\"\"\" VALUES (42)")})
            EXPECT_FALSE(engine.psql(file, sql).startsWith("ERROR")) << sql.toStdString();
        return file;
    }
    // Each test gets a fixture of its own, and so a new folder that goes away with it. File names
    // therefore can't clash between tests.
    QTemporaryDir dir;
};

// The file name is escaped here, but more goes into the tag as it stands: it must start with a
// space and already be valid XML attributes. Both are filled in by one arg call, so a percent sign
// and digit in the file name are not taken for a placeholder.
ReadResult readHyper(const QString &file, const QString &more = QString())
{
    const QByteArray xml =
        QStringLiteral("<ReadHyper fileName='%1'%2/>").arg(ToXMLStringTool::toXML(file), more).toUtf8();
    return runReader(new ActionReadHyper(XMLNode::parseString(xml, "ReadHyper"), nullptr));
}

} // namespace

TEST_F(ReadHyperFileTest, AReadLeavesEveryByteOfTheFileAsItWas)
{
    const QString good = makeFile(QStringLiteral("tail.hyper"));
    // Bytes past the last page: an attach for writing cuts them.
    QByteArray bytes = readFileBytes(good);
    bytes += QByteArray("12345678");
    writeFileBytes(good, bytes);
    const ReadResult r = readHyper(good);
    EXPECT_TRUE(r.ok) << r.errors.join('\n').toStdString();
    // No schema or table is named in the tag, so the three rows show that the defaults lead to
    // "Extract"."Extract"; the other table has one row.
    EXPECT_EQ(r.rows.size(), 3u);
    EXPECT_EQ(readFileBytes(good), bytes);

    // A damaged file fails to read and keeps its bytes too.
    const QString damaged = path(QStringLiteral("damaged.hyper"));
    QByteArray broken = readFileBytes(good);
    // Flips bits in every seventh byte from offset 4096 up to 40000 or the end of the file. XOR
    // with a value other than zero changes each byte it touches, and the first 4096 bytes stay
    // whole.
    for (int i = 4096; i < broken.size() && i < 40000; i += 7)
        broken[i] = char(broken[i] ^ 0x5A);
    writeFileBytes(damaged, broken);
    readHyper(damaged);
    EXPECT_EQ(readFileBytes(damaged), broken);
}

TEST_F(ReadHyperFileTest, AFileThatCannotBeWrittenReads)
{
    const QString file = makeFile(QStringLiteral("ro.hyper"));
    const QByteArray before = readFileBytes(file);
    // A read-only file system over the file's folder.
    QTemporaryDir mountDir;
    ASSERT_TRUE(mountDir.isValid());
    const QByteArray at = QFile::encodeName(mountDir.path());
    // Two calls are needed: Linux ignores the read-only flag when a bind mount is first made, and
    // takes it on the remount below. Permission bits would not do, since root may write in spite
    // of them.
    ASSERT_EQ(::mount(QFile::encodeName(dir.path()).constData(), at.constData(), nullptr, MS_BIND, nullptr), 0)
        << "this test makes a read-only mount and must run as root: " << std::strerror(errno);
    // Stands between the two mounts, so a failed remount is undone too. It is declared after
    // mountDir and so is destroyed first: the folder must be unmounted before QTemporaryDir
    // deletes it, or the deletion would reach through the mount into the fixture's files.
    struct Unmount {
        QByteArray at;
        ~Unmount() { ::umount2(at.constData(), MNT_DETACH); }
    } unmount{at};
    ASSERT_EQ(::mount(nullptr, at.constData(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
    const QString onReadOnly = mountDir.filePath(QStringLiteral("ro.hyper"));
    ASSERT_NE(::access(QFile::encodeName(onReadOnly).constData(), W_OK), 0);

    const ReadResult r = readHyper(onReadOnly);
    EXPECT_TRUE(r.ok) << r.errors.join('\n').toStdString();
    ASSERT_EQ(r.rows.size(), 3u);
    EXPECT_EQ(r.rows[2], QStringList({QStringLiteral("3"), QStringLiteral("c")}));
    EXPECT_EQ(readFileBytes(file), before);
}

TEST_F(ReadHyperFileTest, FourReadsOfOneFileAtOnceAllSucceed)
{
    const QString file = makeFile(QStringLiteral("shared.hyper"));
    const QByteArray before = readFileBytes(file);
    // All four processes are started before the first wait, so that their reads can overlap. Each
    // writes a CSV of its own, out0.csv to out3.csv.
    std::vector<RunningProgram> runs(4);
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(runs[size_t(i)].start(runProgramPath(),
                                          {QStringLiteral("convert"), file, path(QStringLiteral("out%1.csv").arg(i))}))
            << runs[size_t(i)].error().toStdString();
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(runs[size_t(i)].wait(), 0);
        EXPECT_EQ(readFileBytes(path(QStringLiteral("out%1.csv").arg(i))), QByteArray("n,t\n1,a\n2,b\n3,c\n"));
    }
    EXPECT_EQ(readFileBytes(file), before);
}

TEST_F(ReadHyperFileTest, AGraphWithTwoReadersOfOneFileRuns)
{
    const QString file = makeFile(QStringLiteral("twice.hyper"));
    const QString graph = path(QStringLiteral("twice.xml"));
    // Two separate chains, 1 to 3 and 2 to 4, share only the input file. The file names are
    // relative, and the outputs are looked for beside the graph.
    writeFileBytes(graph, QStringLiteral("<graph>\n"
                                         "<ReadHyper id='1' version='3.24' fileName='twice.hyper'/>\n"
                                         "<ReadHyper id='2' version='3.24' fileName='twice.hyper'/>\n"
                                         "<writeCSV id='3' version='1.00' fileName='one.csv'/>\n"
                                         "<writeCSV id='4' version='1.00' fileName='two.csv'/>\n"
                                         "<link from='1:0' to='3:0'/>\n"
                                         "<link from='2:0' to='4:0'/>\n"
                                         "</graph>\n")
                              .toUtf8());
    // Runs the graph once with the default thread count and once with a single thread.
    for (const QStringList &extra : {QStringList(), QStringList{QStringLiteral("--threads"), QStringLiteral("1")}}) {
        SCOPED_TRACE(extra.join(' ').toStdString());
        // Without this, the second round could pass on the files the first one left.
        QFile::remove(path(QStringLiteral("one.csv")));
        QFile::remove(path(QStringLiteral("two.csv")));
        const ProgramResult p = tessarilRun(QStringList{graph} + extra);
        EXPECT_EQ(p.exitCode, 0) << said(p).toStdString();
        for (const char *out : {"one.csv", "two.csv"})
            EXPECT_EQ(readFileBytes(path(QString::fromUtf8(out))), QByteArray("n,t\n1,a\n2,b\n3,c\n")) << out;
    }
}

TEST_F(ReadHyperFileTest, TheDefaultQueryReadsNamesWithDoubleQuotes)
{
    const QString file = makeFile(QStringLiteral("quotes.hyper"));
    // The names are given bare, as my "s" and say "hi" once the XML is parsed, so the default
    // query has to quote them itself to reach the row with 42.
    const ReadResult r = readHyper(file, QStringLiteral(" schemaName='my &quot;s&quot;' tableName='say &quot;hi&quot;'"));
    EXPECT_TRUE(r.ok) << r.errors.join('\n').toStdString();
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_EQ(r.rows[0], QStringList{QStringLiteral("42")});
    // A query that names the placeholders without quotes gets them as they are.
    const ReadResult own =
        readHyper(file, QStringLiteral(" schemaName='&quot;Extract&quot;' tableName='&quot;Extract&quot;' "
                                        "sql='SELECT t FROM %SN%.%TN% WHERE n = 2'"));
    // Here the attribute values carry the quotes, so the query becomes SELECT t FROM
    // "Extract"."Extract" WHERE n = 2. Quoting them again would name a different table.
    EXPECT_TRUE(own.ok) << own.errors.join('\n').toStdString();
    ASSERT_EQ(own.rows.size(), 1u);
    EXPECT_EQ(own.rows[0], QStringList{QStringLiteral("b")});
}

TEST_F(ReadHyperFileTest, ALongTmpdirStillReaches)
{
    const QString file = makeFile(QStringLiteral("long.hyper"));
    QString tmp = dir.path();
    // Each pass adds 26 characters: a folder of 20 grows to 176 in six passes.
    while (tmp.size() < 160)
        tmp += QStringLiteral("/a-rather-long-folder-name");
    // The test puts nothing in the innermost folder, so anything found there after the run was
    // left by the program.
    ASSERT_TRUE(QDir().mkpath(tmp));
    const ProgramResult p = tessarilRun({QStringLiteral("convert"), file, path(QStringLiteral("long.csv"))},
                                        {QStringLiteral("TMPDIR=") + tmp});
    EXPECT_EQ(p.exitCode, 0) << said(p).toStdString();
    EXPECT_EQ(readFileBytes(path(QStringLiteral("long.csv"))), QByteArray("n,t\n1,a\n2,b\n3,c\n"));
    // The engine's folder is gone with it.
    EXPECT_TRUE(QDir(tmp).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
}
