#include "support/test_support.h"

#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

struct RunResult {
    int code;
    QByteArray out;
    QByteArray err;
};

RunResult runner(const QStringList &args, const QString &cwd)
{
    QProcess p;
    p.setWorkingDirectory(cwd);
    p.start(distDir() + QStringLiteral("/bin/tessaril-run"), args);
    p.closeWriteChannel();
    EXPECT_TRUE(p.waitForFinished(60000));
    return {p.exitCode(), p.readAllStandardOutput(), p.readAllStandardError()};
}

} // namespace

TEST(Runner, ConvertsBetweenFormatsChosenBySuffix)
{
    QTemporaryDir dir;
    const QString fixture = sharedDir() + QStringLiteral("/fixtures/qvx/CurrencyExchangeRate.qvx");
    QProcess::execute(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("gzip -c '%1' > '%2/c.qvx.gz'").arg(fixture, dir.path())});
    const RunResult plain = runner({QStringLiteral("convert"), fixture, QStringLiteral("-")}, dir.path());
    ASSERT_EQ(plain.code, 0) << plain.err.toStdString();
    EXPECT_TRUE(plain.out.startsWith("LocalCurrency,Exchange Rate\nAUD,1.0908 1.0908\n")) << plain.out.toStdString();
    EXPECT_TRUE(plain.err.contains("INFO: readQVX #1: 0 rows read, 5 rows handed on")) << plain.err.toStdString();
    const RunResult gz = runner({QStringLiteral("convert"), QStringLiteral("c.qvx.gz"), QStringLiteral("out.csv")}, dir.path());
    ASSERT_EQ(gz.code, 0) << gz.err.toStdString();
    EXPECT_EQ(readFileBytes(dir.filePath(QStringLiteral("out.csv"))), plain.out);
}

TEST(Runner, ExitCodesTellBadArgumentsFromFailedRuns)
{
    QTemporaryDir dir;
    struct Case {
        QStringList args;
        int code;
        const char *says;
    } cases[] = {
        {{}, 2, "no graph file given"},
        {{QStringLiteral("convert"), QStringLiteral("a.csv")}, 2, "convert needs IN and OUT"},
        {{QStringLiteral("convert"), QStringLiteral("a.txt"), QStringLiteral("-")}, 2, "no reader for 'a.txt'"},
        {{QStringLiteral("convert"), QStringLiteral("--writer"), QStringLiteral("oops"), QStringLiteral("a.csv"), QStringLiteral("-")}, 2, "--writer needs KEY=VALUE"},
        {{QStringLiteral("missing.xml")}, 2, "cannot open graph file"},
        {{QStringLiteral("convert"), QStringLiteral("missing.qvx"), QStringLiteral("-")}, 1, "ERROR: Cannot open file"},
        {{QStringLiteral("--help")}, 0, ""},
    };
    for (const Case &c : cases) {
        const RunResult r = runner(c.args, dir.path());
        EXPECT_EQ(r.code, c.code) << c.args.join(' ').toStdString() << "\n" << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(c.says)) << c.args.join(' ').toStdString() << "\n" << r.err.toStdString();
    }
}

TEST(Runner, GraphVariablesComeFromTheCommandLine)
{
    QTemporaryDir dir;
    writeFileBytes(dir.filePath(QStringLiteral("in.csv")), "a,b\n1,x\n");
    writeFileBytes(dir.filePath(QStringLiteral("g.xml")),
                   "<graph><variable name='OUT' value='default.csv'/><readCSV id='1' version='1.00' fileName='in.csv'/>"
                   "<writeCSV id='2' version='1.00' fileName='%OUT%'/><link from='1:0' to='2:0'/></graph>");
    const RunResult r = runner({QStringLiteral("g.xml"), QStringLiteral("--set"), QStringLiteral("OUT=chosen.csv")}, dir.path());
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_EQ(readFileBytes(dir.filePath(QStringLiteral("chosen.csv"))), QByteArray("a,b\n1,x\n"));
}

#include <QElapsedTimer>
#include <QThread>

#include <csignal>

TEST(Runner, AnInterruptedRunStopsAsAFailureAndEndsTheConverter)
{
    for (int sig : {SIGINT, SIGTERM}) {
        QTemporaryDir dir;
        const QString slow = dir.filePath(QStringLiteral("slow.sh"));
        writeFileBytes(slow, QStringLiteral("#!/bin/sh\necho $$ > '%1/pid'\nexec sleep 60\n").arg(dir.path()).toUtf8());
        QFile::setPermissions(slow, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QProcess p;
        p.setWorkingDirectory(dir.path());
        p.start(distDir() + QStringLiteral("/bin/tessaril-run"),
                {QStringLiteral("convert"), QStringLiteral("--reader"), QStringLiteral("convertorPath=") + slow,
                 QStringLiteral("--reader"), QStringLiteral("convertorOptions=2"), QStringLiteral("t.qvx"), QStringLiteral("out.csv")});
        ASSERT_TRUE(p.waitForStarted());
        for (int i = 0; i < 200 && !QFile::exists(dir.filePath(QStringLiteral("pid"))); ++i)
            QThread::msleep(25);
        const pid_t converter = pid_t(readFileBytes(dir.filePath(QStringLiteral("pid"))).trimmed().toInt());
        ASSERT_GT(converter, 0);
        QElapsedTimer t;
        t.start();
        ::kill(pid_t(p.processId()), sig);
        ASSERT_TRUE(p.waitForFinished(5000));
        EXPECT_LT(t.elapsed(), 1500);
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p.exitCode(), 128 + sig);
        EXPECT_NE(::kill(converter, 0), 0); // the converter is gone
        EXPECT_TRUE(p.readAllStandardError().contains("INFO: readQVX #1"));
    }
}
