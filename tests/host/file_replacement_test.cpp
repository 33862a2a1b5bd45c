/*
 * Checks the two helpers a writer needs to replace a file: replacedFile finds the path that a name
 * really stands for, and openTempBeside creates a new file next to that path. Each test works in a
 * temporary folder of its own that is removed when the test ends.
 */
#include "tessaril/file_replacement.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

TEST(FileReplacement, ALinkReplacesTheFileItPointsToAndAPlainNameItself)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("real.csv"));
    const QString link = dir.filePath(QStringLiteral("link.csv"));
    const QString dangling = dir.filePath(QStringLiteral("dangling.csv"));
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    ASSERT_TRUE(QFile::link(file, link));
    ASSERT_TRUE(QFile::link(dir.filePath(QStringLiteral("later.csv")), dangling));

    EXPECT_EQ(replacedFile(file), file);
    EXPECT_EQ(replacedFile(link), QFileInfo(file).canonicalFilePath());
    // A link to a file not yet there: that file is the one written.
    EXPECT_EQ(replacedFile(dangling), dir.filePath(QStringLiteral("later.csv")));
}

TEST(FileReplacement, TheTemporaryFileIsNewBesideTheTargetWithTheReplacedFilesMode)
{
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("out.qvx"));
    // Nothing exists at target, so the mode to copy comes in through this struct alone.
    struct stat replaced {};
    replaced.st_mode = S_IFREG | 0640;
    QString first, second;
    const int a = openTempBeside(target, &replaced, &first);
    const int b = openTempBeside(target, nullptr, &second);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ::close(a);
    ::close(b);
    EXPECT_NE(first, second);
    // For out.qvx the name is a dot, the file name, 16 hex digits and .tmp, such as
    // .out.qvx.0123456789abcdef.tmp.
    const QRegularExpression name(QStringLiteral("^\\.out\\.qvx\\.[0-9a-f]{16}\\.tmp$"));
    for (const QString &t : {first, second}) {
        SCOPED_TRACE(t.toStdString());
        EXPECT_EQ(QFileInfo(t).absolutePath(), QFileInfo(target).absolutePath());
        EXPECT_TRUE(name.match(QFileInfo(t).fileName()).hasMatch());
    }
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(first).constData(), &st), 0);
    // The mask drops the file type bits, so 0100640 is compared as 0640.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_FALSE(QFileInfo::exists(target));
}

TEST(FileReplacement, AFolderThatIsNotThereGivesMinusOneAndTheReason)
{
    QTemporaryDir dir;
    QString temp = QStringLiteral("untouched");
    // Cleared first, so that ENOENT below cannot be left over from an earlier call.
    errno = 0;
    EXPECT_EQ(openTempBeside(dir.filePath(QStringLiteral("missing/out.csv")), nullptr, &temp), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(temp, QStringLiteral("untouched"));
}
