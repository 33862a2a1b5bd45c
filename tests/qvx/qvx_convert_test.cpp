/*
 * Checks when readQVX runs the converter named by convertorPath and what it makes of the outcome,
 * with small shell scripts in the converter's place. The fixture writes a script that notes each
 * call and leaves a QVX file with the row "converted", while putOld() plants one with the row
 * "old", so the row that comes back tells which file was read. readWith() passes the file, the
 * mode and the program to the action. The last test builds the graph itself, because it has to
 * stop the run from another thread while the converter sleeps.
 */
#include "qvx/qvx_files.h"

#include "tessaril/graph.h"

#include "tessaril/global_parameters.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

namespace {

class QvxConvert : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // A stand-in converter: writes a one-row QVX file beside the QVD file
        // it is given, and notes each call.
        const QString fields = QStringLiteral("<QvxFieldHeader><FieldName>v</FieldName><Type>QVX_TEXT</Type>"
                                              "<Extent>QVX_ZERO_TERMINATED</Extent><NullRepresentation>QVX_NULL_NEVER"
                                              "</NullRepresentation></QvxFieldHeader>");
        header = QStringLiteral("<QvxTableHeader><Fields>%1</Fields></QvxTableHeader>").arg(fields);
        // The space in the name checks that the path reaches the system whole. ${1%d}x turns t.qvd
        // into t.qvx. The header becomes part of printf's format, so it must contain no percent
        // sign or single quote; \000 gives the 0 bytes that end the header and the text.
        converter = script(QStringLiteral("conv ert.sh"),
                           QStringLiteral("echo \"$1\" >> '%1/calls'\n"
                                          "out=\"${1%d}x\"\n"
                                          "printf '%2\\000converted\\000' > \"$out\"\n")
                               .arg(dir.path(), header));
    }

    QString script(const QString &name, const QString &body)
    {
        const QString path = dir.filePath(name);
        writeFileBytes(path, ("#!/bin/sh\n" + body).toUtf8());
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    }

    // The script appends one line per call. Without any call the file does not exist, which has to
    // count as 0.
    int calls() const { return readFileBytes(dir.filePath(QStringLiteral("calls"))).count('\n'); }

    ReadResult readWith(const QString &file, int mode, const QString &program)
    {
        return readQvx(QStringLiteral("fileName='%1' convertorPath='%2' convertorOptions='%3'")
                           .arg(escapedName(file), escapedName(program))
                           .arg(mode));
    }

    // The \x01 characters mark where 0 bytes go and are swapped once the text is bytes.
    void putOld(const QString &qvx)
    {
        writeFileBytes(qvx, (header + QStringLiteral("\x01old\x01")).toUtf8().replace('\x01', '\0'));
    }

    QTemporaryDir dir;
    QString header;
    QString converter;
};

} // namespace

TEST_F(QvxConvert, ModeZeroReadsTheQvxBesideAQvdNameAndConvertsNothing)
{
    putOld(dir.filePath(QStringLiteral("t.qvx")));
    const ReadResult r = readWith(dir.filePath(QStringLiteral("t.qvd")), 0, converter);
    ASSERT_TRUE(r.ok) << r.errors.join('\n').toStdString();
    EXPECT_EQ(r.rows, (std::vector<QStringList>{{QStringLiteral("old")}}));
    EXPECT_EQ(calls(), 0);
}

TEST_F(QvxConvert, ModeOneConvertsOnlyWhenTheQvxFileIsMissing)
{
    const QString qvd = dir.filePath(QStringLiteral("t.qvd"));
    ReadResult r = readWith(qvd, 1, converter);
    ASSERT_TRUE(r.ok) << r.errors.join('\n').toStdString();
    EXPECT_EQ(r.rows, (std::vector<QStringList>{{QStringLiteral("converted")}}));
    EXPECT_EQ(calls(), 1);
    EXPECT_TRUE(r.infos.contains(QStringLiteral("Running qvd2qvx to convert '%1'").arg(qvd)));
    // The first run left t.qvx behind, so the count must stay at 1.
    r = readWith(qvd, 1, converter);
    EXPECT_EQ(calls(), 1);
    EXPECT_EQ(r.rows.size(), 1u);
}

TEST_F(QvxConvert, ModeTwoAlwaysConverts)
{
    // An existing file would satisfy mode 1; reading "converted" instead of "old" shows that mode
    // 2 replaced it.
    putOld(dir.filePath(QStringLiteral("t.qvx")));
    const ReadResult r = readWith(dir.filePath(QStringLiteral("t.qvx")), 2, converter);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.rows, (std::vector<QStringList>{{QStringLiteral("converted")}}));
    // The action was given the .qvx name, yet the converter must receive the .qvd name. Comparing
    // the whole call file also shows that there was a single call.
    EXPECT_EQ(readFileBytes(dir.filePath(QStringLiteral("calls"))).trimmed(), dir.filePath(QStringLiteral("t.qvd")).toUtf8());
}

TEST_F(QvxConvert, AConverterThatDoesNotStartEndsTheRunWithAWarning)
{
    const ReadResult r = readWith(dir.filePath(QStringLiteral("t.qvd")), 2, dir.filePath(QStringLiteral("no-such-program")));
    EXPECT_TRUE(r.ok); // no error: the run ends without output
    EXPECT_TRUE(r.rows.empty());
    EXPECT_EQ(r.warnings, QStringList{QStringLiteral("could not run qvd2qvx: Check your path")});
    EXPECT_TRUE(r.errors.isEmpty());
}

TEST_F(QvxConvert, AConverterThatFailsIsNotTakenForOneThatSucceeded)
{
    putOld(dir.filePath(QStringLiteral("t.qvx"))); // stale output of an earlier run
    const QString failing = script(QStringLiteral("fail.sh"), QStringLiteral("exit 3\n"));
    // The script exits with 3 and leaves t.qvx alone, so a reader that ignored the exit code would
    // deliver the row "old" here.
    const ReadResult r = readWith(dir.filePath(QStringLiteral("t.qvd")), 2, failing);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.rows.empty());
    EXPECT_EQ(r.errors, QStringList{QStringLiteral("qvd2qvx could not convert '%1' (exit code 3)")
                                        .arg(dir.filePath(QStringLiteral("t.qvd")))});
}

TEST_F(QvxConvert, ARunThatStopsKillsTheConverter)
{
    // exec puts sleep in the shell's place under the same process id, so the id in the file is
    // that of the process that must die.
    const QString slow = script(QStringLiteral("slow.sh"),
                                QStringLiteral("echo $$ > '%1/pid.part' && mv '%1/pid.part' '%1/pid'\nexec sleep 30\n").arg(dir.path()));
    RecordingUI ui;
    Graph g;
    const QByteArray xml = QStringLiteral("<readQVX fileName='%1' convertorPath='%2' convertorOptions='2'/>")
                               .arg(escapedName(dir.filePath(QStringLiteral("t.qvx"))), escapedName(slow))
                               .toUtf8();
    g.addAction(new ActionReadQVX(XMLNode::parseString(xml, "readQVX"), nullptr), 1);
    g.addAction(new RowSink, 2);
    g.link(1, 0, 2, 0, nullptr);
    // Stops the run once the converter runs: its pid file is renamed into
    // place whole.
    const QString pidFile = dir.filePath(QStringLiteral("pid"));
    // Written by the stopper thread and read after join(), which orders the two accesses.
    bool started = false;
    std::thread stopper([&] {
        started = waitUntil([&] { return QFile::exists(pidFile); });
        // Called even when the wait gave up, so that run() returns and the test fails at its check
        // of started.
        g.requestStop();
    });
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(g.run());
    stopper.join();
    ASSERT_TRUE(started);
    // Far below the script's 30 seconds, so a run that waited for the converter to finish would
    // fail.
    EXPECT_LT(timer.elapsed(), 5000);
    const pid_t pid = pid_t(readFileBytes(dir.filePath(QStringLiteral("pid"))).trimmed().toInt());
    ASSERT_GT(pid, 0);
    // Signal 0 just asks whether the process exists. One that has ended but was not waited for
    // still exists, so this also shows that it was reaped.
    EXPECT_NE(::kill(pid, 0), 0); // gone
}
