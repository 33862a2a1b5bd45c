// The runner on one thread and with each action on a thread of its own:
// the same exit code, the same files and the same log.

#include "qvx/qvx_bytes.h"
#include "qvx/qvx_files.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

struct RunnerRun {
    int code = -1;
    QByteArray out;
    QByteArray log;
};

RunnerRun runner(const QString &dir, QStringList args)
{
    QProcess p;
    p.setWorkingDirectory(dir);
    p.start(distDir() + QStringLiteral("/bin/tessaril-run"), args);
    p.closeWriteChannel();
    EXPECT_TRUE(p.waitForFinished(120000));
    QByteArray log = p.readAllStandardError();
    // Only the time taken may differ.
    log = QString::fromUtf8(log)
              .replace(QRegularExpression(QStringLiteral("[0-9]+\\.[0-9]+ s\\b")), QStringLiteral("T s"))
              .toUtf8();
    return {p.exitCode(), p.readAllStandardOutput(), log};
}

// A CSV file of many rows, so that rows cross the links in many batches.
QByteArray bigCsv()
{
    QByteArray csv = "id,price,name,note\n";
    for (int i = 0; i < 30000; ++i)
        csv += QByteArray::number(i) + ',' + QByteArray::number(i * 0.25) + ",\"name " + QByteArray::number(i) +
               ", quoted\"" + ',' + (i % 7 ? QByteArray("x") : QByteArray()) + '\n';
    return csv;
}

} // namespace

namespace {

// The QVX writer puts the time of writing into its header.
QByteArray withoutTimeOfWriting(QByteArray file)
{
    const qsizetype from = file.indexOf("<CreateUtcTime>");
    const qsizetype to = file.indexOf("</CreateUtcTime>");
    if (from >= 0 && to > from)
        file.replace(from, to - from, "<CreateUtcTime>");
    return file;
}

// Runs both ways and compares; output names the file written, or is null
// for standard output.
void expectTheSameBothWays(const QString &dir, const QStringList &args, const char *output)
{
    const RunnerRun one = runner(dir, QStringList{QStringLiteral("--threads"), QStringLiteral("1")} + args);
    const QByteArray oneFile = output ? readFileBytes(dir + QLatin1Char('/') + QLatin1String(output)) : one.out;
    const RunnerRun piped = runner(dir, QStringList{QStringLiteral("--threads"), QStringLiteral("2")} + args);
    const QByteArray pipedFile = output ? readFileBytes(dir + QLatin1Char('/') + QLatin1String(output)) : piped.out;
    EXPECT_EQ(piped.code, one.code) << piped.log.toStdString();
    EXPECT_EQ(piped.log, one.log);
    EXPECT_EQ(withoutTimeOfWriting(pipedFile), withoutTimeOfWriting(oneFile));
    if (one.code == 0)
        EXPECT_FALSE(oneFile.isEmpty());
}

} // namespace

// A QVD file is converted by the runner before the run, or by the reader on
// its own thread when the reader is given converter settings.
TEST(PipelinedRun, AQvdFileConvertedBeforeTheRunOrByTheReaderGivesTheSameCsv)
{
    QTemporaryDir dir;
    QFile::copy(sharedDir() + QStringLiteral("/fixtures/qvd/lego_sets.qvd"), dir.filePath(QStringLiteral("sets.qvd")));
    SCOPED_TRACE("by the runner");
    expectTheSameBothWays(dir.path(), {QStringLiteral("convert"), QStringLiteral("sets.qvd"), QStringLiteral("sets.csv")},
                          "sets.csv");
    SCOPED_TRACE("by the reader");
    expectTheSameBothWays(dir.path(),
                          {QStringLiteral("convert"), QStringLiteral("--reader"), QStringLiteral("convertorOptions=2"),
                           QStringLiteral("sets.qvd"), QStringLiteral("byreader.csv")},
                          "byreader.csv");
    EXPECT_EQ(readFileBytes(dir.filePath(QStringLiteral("byreader.csv"))),
              readFileBytes(dir.filePath(QStringLiteral("sets.csv"))));
}

TEST(PipelinedRun, GivesTheSameFilesExitCodeAndLogAsOneThread)
{
    QTemporaryDir dir;
    writeFileBytes(dir.filePath(QStringLiteral("big.csv")), bigCsv());
    QFile::copy(sharedDir() + QStringLiteral("/fixtures/qvx/etl_120rows.qvx"), dir.filePath(QStringLiteral("etl.qvx")));
    writeFileBytes(dir.filePath(QStringLiteral("bad.qvx")),
                   qvxFile({field(QStringLiteral("id"), QStringLiteral("QVX_SIGNED_INTEGER"),
                                  QStringLiteral("<ByteWidth>4</ByteWidth>"))},
                           QByteArray("\x1E\0\0\0\0\x1E\1\0\0\0\x07", 11), true));
    struct Case {
        const char *name;
        QStringList args;
        const char *output; // the file written, or null for standard output
    } cases[] = {
        {"CSV to CSV", {QStringLiteral("convert"), QStringLiteral("big.csv"), QStringLiteral("copy.csv")}, "copy.csv"},
        {"CSV to QVX", {QStringLiteral("convert"), QStringLiteral("big.csv"), QStringLiteral("big.qvx")}, "big.qvx"},
        {"QVX to CSV", {QStringLiteral("convert"), QStringLiteral("etl.qvx"), QStringLiteral("-")}, nullptr},
        {"a damaged record",
         {QStringLiteral("convert"), QStringLiteral("bad.qvx"), QStringLiteral("bad.csv")},
         "bad.csv"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        expectTheSameBothWays(dir.path(), c.args, c.output);
    }

    // And both are right: the CSV comes back as it was, and the QVX file
    // holds each row's values.
    EXPECT_EQ(readFileBytes(dir.filePath(QStringLiteral("copy.csv"))), bigCsv());
    const QvxDecoded qvx = decodeQvx(readFileBytes(dir.filePath(QStringLiteral("big.qvx"))));
    ASSERT_TRUE(qvx.ok) << qvx.error.toStdString();
    std::vector<QString> types;
    for (const QvxFieldInfo &f : qvx.fields)
        types.push_back(f.name + QLatin1Char(' ') + f.type);
    EXPECT_EQ(types, (std::vector<QString>{QStringLiteral("id QVX_UNSIGNED_INTEGER"), QStringLiteral("price QVX_IEEE_REAL"),
                                           QStringLiteral("name QVX_TEXT"), QStringLiteral("note QVX_TEXT")}));
    ASSERT_EQ(qvx.rows.size(), 30000u);
    int wrong = 0;
    for (int i = 0; i < 30000 && wrong < 5; ++i) {
        const QStringList expected{QStringLiteral("u:%1").arg(i), QStringLiteral("f:") + qvxbytes::number(i * 0.25),
                                   QStringLiteral("t:name %1, quoted").arg(i), i % 7 ? QStringLiteral("t:x") : QStringLiteral("null")};
        if (qvx.rows[size_t(i)] != expected) {
            ADD_FAILURE() << "row " << i << ": " << qvx.rows[size_t(i)].join('|').toStdString();
            ++wrong;
        }
    }
}

TEST(PipelinedRun, ThreadsMustBeANumberOfOneOrMore)
{
    QTemporaryDir dir;
    for (const char *bad : {"0", "x", "-3"}) {
        SCOPED_TRACE(bad);
        const RunnerRun r =
            runner(dir.path(), {QStringLiteral("--threads"), QLatin1String(bad), QStringLiteral("convert"),
                                QStringLiteral("a.csv"), QStringLiteral("b.csv")});
        EXPECT_EQ(r.code, 2);
        EXPECT_TRUE(r.log.contains("--threads needs a number of 1 or more")) << r.log.toStdString();
    }
}
