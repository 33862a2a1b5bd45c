// Memory that cannot be had in a host action or a link queue fails the
// run with a message; the process does not end in std::terminate.
#include "support/program_run.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#define HOST_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HOST_TEST_ASAN 1
#endif
#endif
#ifndef HOST_TEST_ASAN
#define HOST_TEST_ASAN 0
#endif

TEST(OutOfMemory, AHugeCsvFieldFailsTheRunAndKeepsTheOldFile)
{
#if HOST_TEST_ASAN
    // The address checker's operator new ends the process on a request it
    // cannot meet instead of throwing std::bad_alloc, and its shadow memory
    // does not fit in a limited address space.
    GTEST_SKIP() << "no std::bad_alloc under the address checker";
#endif
    QTemporaryDir dir;
    {
        // One field of 150 million characters: its cell and its batch in
        // the link need more than the process may have.
        QFile in(dir.filePath(QStringLiteral("in.csv")));
        ASSERT_TRUE(in.open(QIODevice::WriteOnly));
        in.write("a,b\n1,");
        const QByteArray chunk(1 << 20, 'x');
        for (int i = 0; i < 150; ++i)
            in.write(chunk);
        in.write("\n");
    }
    const QByteArray old("kept,as,it,was\n");
    for (const char *threads : {"1", "2"}) {
        SCOPED_TRACE(threads);
        writeFileBytes(dir.filePath(QStringLiteral("out.csv")), old);
        ProgramOptions options;
        options.workingDirectory = dir.path();
        const QString run = distDir() + QStringLiteral("/bin/tessaril-run");
        const QStringList args{QStringLiteral("--threads"), QLatin1String(threads), QStringLiteral("convert"),
                               QStringLiteral("in.csv"), QStringLiteral("out.csv")};
        const ProgramResult p = runProgram(
            QStringLiteral("/bin/sh"),
            QStringList{QStringLiteral("-c"), QStringLiteral("ulimit -v 1000000 && exec \"$0\" \"$@\""), run} + args, options);
        ASSERT_TRUE(p.finished) << p.error.toStdString();
        const QString err = QString::fromLocal8Bit(p.err);
        EXPECT_EQ(p.signal, 0) << err.toStdString();
        EXPECT_EQ(p.exitCode, 1) << err.toStdString();
        EXPECT_TRUE(err.contains(QLatin1String("not enough memory"))) << err.toStdString();
        EXPECT_EQ(readFileBytes(dir.filePath(QStringLiteral("out.csv"))), old);
        EXPECT_EQ(QDir(dir.path()).entryList({QStringLiteral(".out.csv*")}, QDir::Files | QDir::Hidden), QStringList());
    }
}
