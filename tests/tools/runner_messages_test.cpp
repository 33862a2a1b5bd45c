// What a user of tessaril-run meets: its options, and the messages that say
// what it did for them or why it cannot.

#include "support/program_run.h"
#include "support/test_support.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

ProgramResult run(const QStringList &args, const QString &cwd, const ProgramOptions &more = {})
{
    ProgramOptions o = more;
    o.workingDirectory = cwd;
    const ProgramResult r = runProgram(distDir() + QStringLiteral("/bin/tessaril-run"), args, o);
    EXPECT_TRUE(r.finished) << r.error.toStdString();
    return r;
}

} // namespace

TEST(RunnerMessages, ConvertReadsACsvInTheEncodingGiven)
{
    QTemporaryDir dir;
    writeFileBytes(dir.filePath(QStringLiteral("in.csv")), "name,city\nJ\xFCrgen,K\xF6ln\n");
    const ProgramResult latin1 = run({QStringLiteral("convert"), QStringLiteral("--reader"),
                                      QStringLiteral("encoding=Latin-1"), QStringLiteral("in.csv"),
                                      QStringLiteral("-")},
                                     dir.path());
    EXPECT_EQ(latin1.exitCode, 0) << latin1.err.toStdString();
    EXPECT_EQ(latin1.out, QByteArray("name,city\nJ\xC3\xBCrgen,K\xC3\xB6ln\n"));
    EXPECT_FALSE(latin1.err.contains("WARNING")) << latin1.err.toStdString();

    // Read as UTF-8, the same bytes are replaced, and the warning names the key.
    const ProgramResult plain = run({QStringLiteral("convert"), QStringLiteral("in.csv"), QStringLiteral("-")},
                                    dir.path());
    EXPECT_EQ(plain.exitCode, 0);
    EXPECT_TRUE(plain.err.contains("such as encoding=Latin-1")) << plain.err.toStdString();
}
