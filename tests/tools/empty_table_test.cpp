// Tables without rows, converted to CSV by the runner: the header line is
// made from the columns that the reader declared.

#include "hyper/hyper_test_env.h"
#include "qvx/qvx_files.h"

#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

namespace {

// Each case writes an input file into a fresh folder, runs the converter there as a separate
// process and compares exit code and CSV bytes. The MakeInput functions return only a file name,
// which convertToCsv passes on as a relative path, so both must be given the same folder. The
// process's error output is kept to explain a failed comparison.
struct Converted {
    int code = -1;
    QByteArray csv;
    QByteArray log;
};

Converted convertToCsv(const QString &dir, const QString &in)
{
    QProcess p;
    p.setWorkingDirectory(dir);
    p.start(distDir() + QStringLiteral("/bin/tessaril-run"),
            {QStringLiteral("convert"), in, QStringLiteral("out.csv")});
    // The runner sees end of input at once if it reads standard input, so it can't wait there for
    // data.
    p.closeWriteChannel();
    // A timeout after two minutes marks the test failed but does not stop it; the lines below
    // still run.
    EXPECT_TRUE(p.waitForFinished(120000));
    return {p.exitCode(), readFileBytes(dir + QStringLiteral("/out.csv")), p.readAllStandardError()};
}

// Makes the input file in the folder and returns its name there, or an
// empty name with the reason in *why.
using MakeInput = std::function<QString(const QString &dir, QString *why)>;

QString emptyQvx(const QString &dir, QString *)
{
    const QString nsd = QStringLiteral("<NullRepresentation>QVX_NULL_FLAG_SUPPRESS_DATA</NullRepresentation>");
    writeFileBytes(
        dir + QStringLiteral("/empty.qvx"),
        qvxFile({field(QStringLiteral("id"), QStringLiteral("QVX_SIGNED_INTEGER"),
                       nsd + QStringLiteral("<ByteWidth>4</ByteWidth>")),
                 field(QStringLiteral("price"), QStringLiteral("QVX_IEEE_REAL"),
                       nsd + QStringLiteral("<ByteWidth>8</ByteWidth>")),
                 field(QStringLiteral("label, \"quoted\""), QStringLiteral("QVX_TEXT"),
                       nsd + QStringLiteral("<Extent>QVX_ZERO_TERMINATED</Extent><CodePage>65001</CodePage>"))},
                QByteArray("\x1C"), true));
    return QStringLiteral("empty.qvx");
}

QString emptyQvd(const QString &dir, QString *)
{
    QFile::copy(sharedDir() + QStringLiteral("/fixtures/qvd/empty.qvd"), dir + QStringLiteral("/empty.qvd"));
    return QStringLiteral("empty.qvd");
}

// Runs three statements through the engine and looks at their output afterwards. The engine is
// local, so it is destroyed before the converter opens the file.
QString emptyHyper(const QString &dir, QString *why)
{
    const QString file = dir + QStringLiteral("/empty.hyper");
    SecondEngine engine;
    // The database name is empty here because the file does not exist until this statement has
    // made it.
    const QString created = engine.psql(QString(), QStringLiteral("CREATE DATABASE \"%1\"").arg(file));
    const QString schema = engine.psql(file, QStringLiteral("CREATE SCHEMA \"Extract\""));
    const QString table =
        engine.psql(file, QStringLiteral("CREATE TABLE \"Extract\".\"Extract\"(id integer, day date, name text)"));
    // Checked in the order of execution, so *why gets the first error and not one that follows
    // from it.
    for (const QString &out : {created, schema, table}) {
        if (out.startsWith(QStringLiteral("ERROR"))) {
            *why = out;
            return QString();
        }
    }
    return QStringLiteral("empty.hyper");
}

} // namespace

TEST(EmptyTable, ConvertedToCsvKeepsItsHeaderLine)
{
    struct Case {
        const char *name;
        MakeInput make;
        // The whole expected file. A name with a comma or quotes is quoted and its quotes doubled:
        // label, "quoted" becomes "label, ""quoted""".
        QByteArray csv;
    } cases[] = {
        {"QVX", emptyQvx, "id,price,\"label, \"\"quoted\"\"\"\n"},
        {"QVD", emptyQvd, "Country,Year,Sales\n"},
        {"Hyper", emptyHyper, "id,day,name\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so out.csv can't be left over from the case before.
        QTemporaryDir dir;
        QString why;
        const QString in = c.make(dir.path(), &why);
        ASSERT_FALSE(in.isEmpty()) << why.toStdString();
        const Converted r = convertToCsv(dir.path(), in);
        EXPECT_EQ(r.code, 0) << r.log.toStdString();
        EXPECT_EQ(r.csv, c.csv) << r.log.toStdString();
    }
}

TEST(EmptyTable, AReaderThatFailsLeavesNoHeaderLine)
{
    // The header is declared before the first record, which is damaged.
    QTemporaryDir dir;
    writeFileBytes(dir.filePath(QStringLiteral("bad.qvx")),
                   qvxFile({field(QStringLiteral("id"), QStringLiteral("QVX_SIGNED_INTEGER"),
                                  QStringLiteral("<ByteWidth>4</ByteWidth>"))},
                           QByteArray("\x07", 1), true));
    const Converted r = convertToCsv(dir.path(), QStringLiteral("bad.qvx"));
    EXPECT_EQ(r.code, 1) << r.log.toStdString();
    // Qt treats null and empty arrays as equal, so this asks only that no bytes were read, not
    // even "id".
    EXPECT_EQ(r.csv, QByteArray()) << r.log.toStdString();
}
