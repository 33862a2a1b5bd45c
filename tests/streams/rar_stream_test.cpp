#include "support/test_support.h"

#include "qvx/qvx_files.h"
#include "streams/input_stream.h"
#include "streams/rar_builder.h"
#include "streams/rar_stream.h"
#include "support/program_run.h"

#include <QElapsedTimer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

namespace {

QString rarFixture(const char *name)
{
    return sharedDir() + QStringLiteral("/fixtures/rar/") + QLatin1String(name);
}

// Reads to the end and keeps the final result in last: 0 is a proper end, a negative value an
// error. The caller checks it, since some tests here expect the failure.
QByteArray drain(InputStream &s, int64_t *last)
{
    QByteArray out;
    QByteArray buf(1 << 16, 0);
    int64_t n;
    while ((n = s.read(buf.data(), buf.size())) > 0)
        out += buf.left(int(n));
    *last = n;
    return out;
}

} // namespace

TEST(RarStream, FirstMembersOfRealArchives)
{
    struct Case {
        const char *file;
        qsizetype size;
        uint32_t crc;
    } cases[] = {
        {"rar.rar", 20, 0xbec8a242u},           {"rar_binary_data.rar", 1048576, 0xb5c45cbeu},
        {"rar_compress_best.rar", 20111, 0x5e05a663u}, {"rar_filter.rar", 204288, 0x4db10349u},
        {"rar5_stored.rar", 29, 0x95a043b4u},   {"rar5_compressed.rar", 1200, 0x7cca70cdu},
        {"rar5_multiple_files.rar", 4096, 0x7e13b2c6u}, {"rar5_solid.rar", 1200, 0x7cca70cdu},
        {"rar5_win32.rar", 1200, 0x7cca70cdu}, // a directory comes first
    };
    for (const Case &c : cases) {
        RecordingUI ui;
        InputStream s(rarFixture(c.file).toLocal8Bit());
        ASSERT_TRUE(s.isOpen()) << c.file << ui.texts(1).join('\n').toStdString();
        EXPECT_EQ(s.kind(), InputStream::Rar);
        int64_t last = 0;
        const QByteArray data = drain(s, &last);
        // The size and CRC below mean little unless the stream also ended without an error.
        EXPECT_EQ(last, 0) << c.file << s.errorString().toStdString();
        EXPECT_EQ(data.size(), c.size) << c.file;
        EXPECT_EQ(uint32_t(crc32(0, reinterpret_cast<const Bytef *>(data.constData()), uInt(data.size()))), c.crc) << c.file;
        // Seeking back decodes again from the start.
        ASSERT_TRUE(s.seek(5)) << c.file;
        // The bytes before position 5 must be skipped after the restart, so the rest has to equal
        // the first pass from there on.
        EXPECT_EQ(drain(s, &last), data.mid(5)) << c.file;
    }
}

TEST(RarStream, ArchivesThatCannotBeReadSaySo)
{
    // The flag opens tells where the failure must show. When it is false, opening fails and the
    // text goes to the user interface; when it is true, opening succeeds and the text is the
    // stream's error after reading.
    struct Case {
        const char *file;
        const char *says;
        bool opens;
    } cases[] = {
        {"rar_multi_lzss_blocks.rar", "cannot be decoded here", false},
        {"rar_encryption_data.rar", "encrypted", false},
        {"rar_invalid1.rar", "cannot be decoded", true},
    };
    for (const Case &c : cases) {
        RecordingUI ui;
        InputStream s(rarFixture(c.file).toLocal8Bit());
        EXPECT_EQ(s.isOpen(), c.opens) << c.file;
        if (c.opens) {
            int64_t last = 0;
            drain(s, &last);
            EXPECT_LT(last, 0) << c.file;
            EXPECT_TRUE(s.errorString().contains(QLatin1String(c.says))) << c.file << s.errorString().toStdString();
        } else {
            // Exactly one message is expected, and the check also guards the access to the first
            // element.
            ASSERT_EQ(ui.texts(1).size(), 1) << c.file;
            EXPECT_TRUE(ui.texts(1)[0].contains(QLatin1String(c.says))) << ui.texts(1)[0].toStdString();
        }
    }
    // readQVX of the wrongly decoded archive fails before any row.
    const ReadResult r = readQvx(QStringLiteral("fileName='%1'").arg(rarFixture("rar_multi_lzss_blocks.rar")));
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.rows.empty());
}

TEST(RarStream, TheLargeEntryGuardReadsTheHighBitsOfTheUnpackedSize)
{
    QTemporaryDir dir;
    struct Case {
        const char *name;
        uint32_t highPacked, highUnpacked;
        bool refused;
    } cases[] = {
        // Over 4 GiB unpacked, its low bits under the window: refused.
        {"unpacked over 4 GiB", 0, 1, true},
        // The packed size's high bits say nothing about the unpacked size.
        {"packed over 4 GiB", 1, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RecordingUI ui;
        const QString path = dir.filePath(QStringLiteral("large.rar"));
        // The low half of the unpacked size is 1000, well under the 64 KiB dictionary. With a high
        // half of 1 the true size is 4294968296, so a guard that looked at the low half alone
        // would let the entry pass.
        writeFileBytes(path, rar4LargeCompressedHeader(1000, c.highPacked, c.highUnpacked));
        QString why;
        const auto stream = RarStream::open(path.toLocal8Bit(), &why);
        EXPECT_EQ(why.contains(QLatin1String("larger than its dictionary")), c.refused) << why.toStdString();
        // For the other case only the reason is checked, because its entry has no valid data to
        // decode.
        if (c.refused) {
            EXPECT_EQ(stream, nullptr);
        }
    }
}

TEST(RarStream, AStoredArchiveOfAQvxFileReadsThroughTheRunner)
{
    QTemporaryDir dir;
    const QByteArray qvx = readFileBytes(sharedDir() + QStringLiteral("/fixtures/qvx/etl_120rows.qvx"));
    writeFileBytes(dir.filePath(QStringLiteral("t.rar")), rar4Stored("t.qvx", qvx));
    // Started with fork and exec, not QProcess: Qt starts a child with a
    // clone that shares this thread's memory until the exec, and the calls
    // the child makes there leave the thread checker's record of this thread
    // changed for good (its later locking goes unseen, and every lock after
    // that looks like a race).
    const QByteArray program = QFile::encodeName(distDir() + QStringLiteral("/bin/tessaril-run"));
    // The strings are made before the fork, so the child only has to use them.
    const QByteArray cwd = QFile::encodeName(dir.path());
    const pid_t pid = fork();
    if (pid == 0) {
        // The runner's standard output is dropped, while its standard error stays that of the
        // test.
        const int null = ::open("/dev/null", O_WRONLY);
        dup2(null, 1);
        if (chdir(cwd.constData()) == 0)
            execl(program.constData(), program.constData(), "convert", "t.rar", "out.csv", static_cast<char *>(nullptr));
        // Reached only when chdir or exec fails. _exit ends the child without running the test
        // program's own exit handlers, and 127 fails the check of the exit status below.
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    const ReadResult direct = readQvx(QStringLiteral("fileName='%1'").arg(sharedDir() + QStringLiteral("/fixtures/qvx/etl_120rows.qvx")));
    // The CSV has one header line more than it has rows, so the 120 rows of the fixture make 121
    // newlines.
    EXPECT_EQ(readFileBytes(dir.filePath(QStringLiteral("out.csv"))).count('\n'), qsizetype(direct.rows.size()) + 1);
    const ReadResult viaRar = readQvx(QStringLiteral("fileName='%1'").arg(dir.filePath(QStringLiteral("t.rar"))));
    EXPECT_EQ(viaRar.rows, direct.rows);
    // Naming the member must lead to the same entry as taking the first one.
    const ReadResult byMember = readQvx(QStringLiteral("fileName='%1'").arg(dir.filePath(QStringLiteral("t.rar@t.qvx"))));
    EXPECT_EQ(byMember.rows, direct.rows);
}

namespace {

// Waits until the worker has put the flow limit's worth of bytes before the
// reader, after which it must wait for the reader.
bool workerRanAhead(const RarStream &s)
{
    QElapsedTimer t;
    t.start();
    while (s.highWater() < RarStream::flowLimit) {
        if (t.elapsed() > 60000)
            return false;
        std::this_thread::yield();
    }
    return true;
}

} // namespace

TEST(RarStream, ASlowReaderNeverLetsMoreThanTheRingFillAndCloseEndsAWaitingWorker)
{
    QTemporaryDir dir;
    QByteArray data(12 << 20, 0);
    for (qsizetype i = 0; i < data.size(); ++i)
        data[i] = char(i * 7 + i / 4096);
    const QString path = dir.filePath(QStringLiteral("big.rar"));
    writeFileBytes(path, rar4Stored("big.bin", data));
    QString why;
    {
        auto s = RarStream::open(path.toLocal8Bit(), &why);
        ASSERT_TRUE(s) << why.toStdString();
        QByteArray got;
        char buf[65536];
        int64_t n = s->read(buf, sizeof buf);
        ASSERT_GT(n, 0);
        got.append(buf, int(n));
        // A reader that stops: the worker runs ahead up to the limit.
        ASSERT_TRUE(workerRanAhead(*s));
        while ((n = s->read(buf, sizeof buf)) > 0)
            got.append(buf, int(n));
        EXPECT_EQ(n, 0);
        EXPECT_TRUE(got == data);
        EXPECT_LE(s->highWater(), RarStream::ringSize);
        EXPECT_GE(s->highWater(), RarStream::flowLimit);
    }
    for (int i = 0; i < 20; ++i) {
        auto s = RarStream::open(path.toLocal8Bit(), &why);
        ASSERT_TRUE(s);
        char buf[10];
        ASSERT_EQ(s->read(buf, 10), 10);
        ASSERT_TRUE(workerRanAhead(*s)); // the worker now waits for the reader
        QElapsedTimer t;
        t.start();
        s->close();
        EXPECT_LT(t.elapsed(), 2000);
    }
}

TEST(RarStream, HeadersWhoseSizesPointOutsideTheFileAreNotFollowed)
{
    // Under the sanitizers, a byte read outside the file fails this test.
    RecordingUI ui;
    const QString path = sourceDir() + QStringLiteral("/tests/data/streams/rar5_huge_extra_area.rar");
    // A missing file would also fail to open, so this makes sure that the test data is there.
    ASSERT_FALSE(readFileBytes(path).isEmpty());
    InputStream s(path.toLocal8Bit());
    EXPECT_FALSE(s.isOpen());
    ASSERT_EQ(ui.texts(1).size(), 1);
    EXPECT_TRUE(ui.texts(1)[0].startsWith(QStringLiteral("Cannot read file '%1': cannot read the RAR archive").arg(path)))
        << ui.texts(1)[0].toStdString();
}

namespace {

// The archive with one data byte changed: the byte at `at` of the member's
// data, which starts `dataStart` bytes into the archive.
QByteArray damagedAt(QByteArray archive, qsizetype dataStart, qsizetype at)
{
    archive[dataStart + at] = char(archive[dataStart + at] ^ 0x01);
    return archive;
}

} // namespace

TEST(RarStream, AStoredMemberWhoseDataFailsItsCrcIsAnError)
{
    QTemporaryDir dir;
    const QByteArray qvx = readFileBytes(sharedDir() + QStringLiteral("/fixtures/qvx/etl_120rows.qvx"));
    const QByteArray rar4 = rar4Stored("t.qvx", qvx);
    const QByteArray rar5 = readFileBytes(rarFixture("rar5_stored.rar"));
    const QByteArray hello("hello libarchive test suite!\n");
    ASSERT_GE(rar5.indexOf(hello), 0);
    struct Case {
        const char *name;
        QByteArray bytes;
    } cases[] = {
        {"RAR4, a byte in the middle", damagedAt(rar4, rar4.size() - 7 - qvx.size(), qvx.size() / 2)},
        {"RAR4, the last byte", damagedAt(rar4, rar4.size() - 7 - qvx.size(), qvx.size() - 1)},
        {"RAR5, a byte of the text", damagedAt(rar5, rar5.indexOf(hello), 6)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RecordingUI ui;
        const QString path = dir.filePath(QStringLiteral("damaged.rar"));
        writeFileBytes(path, c.bytes);
        InputStream s(path.toLocal8Bit());
        ASSERT_TRUE(s.isOpen());
        int64_t last = 0;
        drain(s, &last);
        EXPECT_LT(last, 0);
        EXPECT_TRUE(s.errorString().contains(QLatin1String("CRC"))) << s.errorString().toStdString();
    }
    // Undamaged, the same stored archives read to their end.
    for (const QByteArray &good : {rar4, rar5}) {
        const QString path = dir.filePath(QStringLiteral("good.rar"));
        writeFileBytes(path, good);
        InputStream s(path.toLocal8Bit());
        int64_t last = -1;
        drain(s, &last);
        EXPECT_EQ(last, 0) << s.errorString().toStdString();
    }
}

TEST(RarStream, ADamagedStoredMemberFailsTheRunAndKeepsTheOldOutput)
{
    QTemporaryDir dir;
    const QByteArray qvx = readFileBytes(sharedDir() + QStringLiteral("/fixtures/qvx/etl_120rows.qvx"));
    // Bytes after the end byte, more than the reader's buffer holds: the
    // table ends long before the stream, whose check is at its end.
    const QByteArray padded = qvx + QByteArray(3 << 20, '\0');
    struct Case {
        const char *name;
        QByteArray member;
        qsizetype at;
    } cases[] = {
        {"a byte of a record", qvx, qvx.size() / 2},
        {"a byte after the end byte", padded, padded.size() - 10},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray rar = rar4Stored("t.qvx", c.member);
        writeFileBytes(dir.filePath(QStringLiteral("t.rar")), damagedAt(rar, rar.size() - 7 - c.member.size(), c.at));
        const QByteArray old("kept,as,it,was\n");
        writeFileBytes(dir.filePath(QStringLiteral("out.csv")), old);
        ProgramOptions options;
        options.workingDirectory = dir.path();
        const ProgramResult r =
            runProgram(distDir() + QStringLiteral("/bin/tessaril-run"), {QStringLiteral("convert"), QStringLiteral("t.rar"), QStringLiteral("out.csv")}, options);
        EXPECT_EQ(r.exitCode, 1) << r.err.toStdString();
        EXPECT_TRUE(r.err.contains("CRC")) << r.err.toStdString();
        EXPECT_EQ(readFileBytes(dir.filePath(QStringLiteral("out.csv"))), old);
        // The reader itself fails, in the graph as in the runner.
        const ReadResult read = readQvx(QStringLiteral("fileName='%1'").arg(dir.filePath(QStringLiteral("t.rar"))));
        EXPECT_FALSE(read.ok);
    }
}
