/*
 * Checks that one byte stream comes out the same from plain, gzip, compress and zip files and from
 * a FIFO, and that damaged sources end in an error. The fixture makes the test bytes once per test
 * in a temporary folder, and shell commands there pack them with the real tools. Tests then open
 * an InputStream by name, read and seek, and compare with the bytes kept in memory. A FIFO needs a
 * second thread to write into it while the test reads, and that thread must be joined. The last
 * test runs whole QVX reads over the same kinds of source.
 */
#include "support/program_run.h"
#include "support/test_support.h"

#include "qvx/qvx_files.h"
#include "streams/compress_decoder.h"
#include "streams/input_stream.h"

#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// Writes the bytes into a FIFO on a thread of its own, as a program at the
// other end of a pipe would; a reader that stops early ends the writing.
std::thread feedFifo(const QString &fifo, const QByteArray &bytes)
{
    // The name and the bytes are captured by value, because the thread goes on after this function
    // has returned. The open for writing blocks until a reader opens the FIFO, so joining a writer
    // whose FIFO nobody opened would hang.
    return std::thread([name = QFile::encodeName(fifo), bytes] {
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        // With SIGPIPE blocked in this thread, a write after the reader has closed returns -1 and
        // ends the loop; unblocked, the signal would end the whole test program.
        pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
        const int fd = ::open(name.constData(), O_WRONLY | O_CLOEXEC);
        for (qsizetype done = 0; fd >= 0 && done < bytes.size();) {
            // A write may take fewer bytes than asked for, so the loop goes on from what was
            // really written.
            const ssize_t n = ::write(fd, bytes.constData() + done, size_t(std::min<qsizetype>(bytes.size() - done, 65536)));
            if (n <= 0)
                break;
            done += n;
        }
        if (fd >= 0)
            ::close(fd);
    });
}

class Streams : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // Text that makes compress clear its table, and random bytes that
        // make it grow to its widest codes.
        ProgramOptions options;
        options.timeoutMs = 30000;
        const ProgramResult seq = runProgram(QStringLiteral("seq"), {QStringLiteral("1"), QStringLiteral("200000")}, options);
        ASSERT_TRUE(seq.finished) << seq.error.toStdString();
        data = seq.out;
        // The fixed seed gives the same noise in each run, so a failure can be repeated.
        QRandomGenerator rng(42);
        QByteArray noise(100000, 0);
        rng.fillRange(reinterpret_cast<quint32 *>(noise.data()), noise.size() / 4);
        // The right side is built from the old data first, so the result is text, noise, text. The
        // text is 1288895 bytes and the noise 100000, which makes 2677790 bytes in all.
        data += noise + data;
        plain = path(QStringLiteral("data.bin"));
        writeFileBytes(plain, data);
    }

    QString path(const QString &name) const { return dir.filePath(name); }

    // Runs a shell command in the test folder.
    void sh(const QString &command)
    {
        ProgramOptions options;
        options.workingDirectory = dir.path();
        options.timeoutMs = 60000;
        const ProgramResult p = runProgram(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command}, options);
        ASSERT_TRUE(p.finished) << command.toStdString() << ": " << p.error.toStdString();
        ASSERT_EQ(p.exitCode, 0) << command.toStdString() << ": " << p.err.toStdString();
    }

    // Everything the stream gives, read in odd-sized pieces.
    static QByteArray drain(InputStream &s, int64_t piece = 77777)
    {
        // The default piece of 77777 bytes is no power of two, so reads do not line up with
        // buffers of such sizes. The checks here are EXPECT because ASSERT cannot be used in a
        // function that returns a value.
        QByteArray out;
        QByteArray buf(int(piece), 0);
        for (;;) {
            const int64_t n = s.read(buf.data(), piece);
            // Zero is the proper end of the stream; a negative result is an error and fails the
            // test with the stream's own text.
            if (n <= 0) {
                EXPECT_EQ(n, 0) << s.errorString().toStdString();
                break;
            }
            out += buf.left(int(n));
        }
        return out;
    }

    QTemporaryDir dir;
    QByteArray data;
    QString plain;
};

} // namespace

TEST_F(Streams, EveryKindReadsTheSameBytesAsThePlainFileAlsoAfterASeekBack)
{
    sh(QStringLiteral("gzip -c data.bin > data.bin.gz"));
    sh(QStringLiteral("compress -c -b 12 < data.bin > data12.Z"));
    sh(QStringLiteral("compress -c -b 16 < data.bin > data16.Z"));
    // In multi.zip the wanted member comes second, so it is found only by the name after the "@".
    // In first.ZIP it comes first and is taken without a name, and the extension is in capitals.
    sh(QStringLiteral("cp data.bin other.bin && zip -q multi.zip other.bin data.bin && zip -q first.ZIP data.bin other.bin"));
    sh(QStringLiteral("mkdir -p xl && cp data.bin xl/sheet.xml && zip -q -r book.xlsx xl"));
    struct Case {
        const char *name;
        InputStream::Kind kind;
    } cases[] = {
        {"data.bin", InputStream::Raw},
        {"data.bin.gz", InputStream::Gzip},
        {"data12.Z", InputStream::Compress},
        {"data16.Z", InputStream::Compress},
        {"multi.zip@data.bin", InputStream::Zip},
        {"first.ZIP", InputStream::Zip},
        {"book.xlsx@xl/sheet.xml", InputStream::Zip},
    };
    for (const Case &c : cases) {
        InputStream s(path(QString::fromUtf8(c.name)).toLocal8Bit());
        ASSERT_TRUE(s.isOpen()) << c.name;
        EXPECT_EQ(s.kind(), c.kind) << c.name;
        char head[1000];
        // Reading 1000 bytes first makes the seek to 123 a real step back. For packed data the
        // position counts unpacked bytes.
        ASSERT_EQ(s.read(head, 1000), 1000) << c.name;
        ASSERT_TRUE(s.seek(123)) << c.name;
        const QByteArray rest = drain(s);
        EXPECT_TRUE(rest == data.mid(123)) << c.name << ": " << rest.size() << " bytes instead of " << data.size() - 123;
        // This seek starts from the end of the stream, so having reached the end must not stop a
        // new pass.
        ASSERT_TRUE(s.seek(0)) << c.name;
        EXPECT_TRUE(drain(s, 4096) == data) << c.name;
    }
}

// A FIFO cannot seek: what was read from its start can be read again after a
// seek back (a reader that looked at a header goes back to its data), a seek
// forward reads and drops, and once the kept bytes are read there is no way
// back.
TEST_F(Streams, AFifoGoesBackIntoWhatItHasReadAndForwardByReading)
{
    const QString fifo = path(QStringLiteral("data.fifo"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    std::thread writer = feedFifo(fifo, data);
    {
        // The stream lives in a block of its own, so it is gone before the writer is joined.
        InputStream s(fifo.toLocal8Bit());
        ASSERT_TRUE(s.isOpen()) << s.errorString().toStdString();
        EXPECT_EQ(s.kind(), InputStream::Raw);
        QByteArray head(300000, 0);
        // One read from a pipe may give less than asked for, so the loop collects pieces until all
        // 300000 bytes are there.
        for (qsizetype got = 0; got < head.size();) {
            const int64_t n = s.read(head.data() + got, head.size() - got);
            ASSERT_GT(n, 0);
            got += qsizetype(n);
        }
        EXPECT_TRUE(head == data.left(head.size()));
        ASSERT_TRUE(s.seek(123));
        char some[1000];
        ASSERT_EQ(s.read(some, sizeof some), int64_t(sizeof some));
        EXPECT_TRUE(QByteArray(some, sizeof some) == data.mid(123, sizeof some));
        // The position is 1123 here. The seek first passes the rest of the 300000 bytes already
        // read, then takes 100000 new ones from the pipe and drops them.
        ASSERT_TRUE(s.seek(400000)); // past what was kept: read and dropped
        const QByteArray rest = drain(s);
        EXPECT_TRUE(rest == data.mid(400000)) << rest.size() << " bytes instead of " << data.size() - 400000;
        // The start can no longer be had from the pipe, so the seek must report failure and not
        // give wrong bytes.
        EXPECT_FALSE(s.seek(0));
    }
    writer.join();
}

TEST_F(Streams, NamesChooseTheSource)
{
    RecordingUI ui;
    sh(QStringLiteral("cp data.bin user@example.com && zip -q a.zip data.bin"));
    InputStream at(path(QStringLiteral("user@example.com")).toLocal8Bit());
    EXPECT_EQ(at.kind(), InputStream::Raw); // an "@" alone is no archive
    InputStream noMember(path(QStringLiteral("a.zip@nothing.qvx")).toLocal8Bit());
    EXPECT_FALSE(noMember.isOpen());
    InputStream noFile(path(QStringLiteral("none.qvx")).toLocal8Bit());
    EXPECT_FALSE(noFile.isOpen());
    // This must be checked before the .Z file below is opened, since that failure does add a line.
    EXPECT_TRUE(ui.lines.empty()); // zip and plain files fail silently

    writeFileBytes(path(QStringLiteral("fake.Z")), "not compressed");
    InputStream fake(path(QStringLiteral("fake.Z")).toLocal8Bit());
    EXPECT_FALSE(fake.isOpen());
    // Unlike the other kinds above, a .Z file with a bad header is reported, and with exactly one
    // message.
    EXPECT_EQ(ui.texts(1), QStringList{QStringLiteral("Cannot open file '%1' for read.").arg(path(QStringLiteral("fake.Z")))});

    InputStream hdfs("HDFS:/user/x/t.qvx");
    EXPECT_FALSE(hdfs.isOpen());
    InputStream empty(QByteArray{});
    EXPECT_FALSE(empty.isOpen());
}

TEST_F(Streams, DamagedCompressedDataIsAnErrorNotAnEnd)
{
    sh(QStringLiteral("gzip -c data.bin > d.gz && zip -q d.zip data.bin"));
    struct Case {
        const char *name;
        qsizetype at; // where a byte is changed, from the end when negative
    } cases[] = {
        {"d.gz", -6},    // inside the CRC
        {"d.zip", 5000}, // inside the member's data
    };
    for (const Case &c : cases) {
        QByteArray bytes = readFileBytes(path(QString::fromUtf8(c.name)));
        // A gzip file ends in four CRC bytes and four length bytes. Counting -6 from the end
        // therefore changes the last two bytes of the CRC, at -6 and -5, and leaves the length
        // alone.
        const qsizetype i = c.at < 0 ? bytes.size() + c.at : c.at;
        // XOR with a value other than zero changes the byte whatever it was.
        bytes[i] = char(bytes[i] ^ 0x5A);
        bytes[i + 1] = char(bytes[i + 1] ^ 0xA5);
        writeFileBytes(path(QStringLiteral("bad_") + QString::fromUtf8(c.name)), bytes);
        InputStream s(path(QStringLiteral("bad_") + QString::fromUtf8(c.name)).toLocal8Bit());
        ASSERT_TRUE(s.isOpen()) << c.name;
        QByteArray buf(1 << 20, 0);
        int64_t n = 0;
        qint64 total = 0;
        while ((n = s.read(buf.data(), buf.size())) > 0)
            total += n;
        // The loop leaves the last result in n: zero would mean that the damage passed as a normal
        // end.
        EXPECT_LT(n, 0) << c.name << " gave " << total << " bytes and no error";
        EXPECT_FALSE(s.errorString().isEmpty()) << c.name;
    }
    // .Z data has no check sum: damage shows only where it makes a code
    // that is not defined yet (here 300 right after the first byte).
    writeFileBytes(path(QStringLiteral("bad.Z")), QByteArray("\x1F\x9D\x90\x61\x58\x02\0\0\0\0\0\0", 12));
    // The header is valid, so opening succeeds and only reading fails. Codes are 9 bits wide,
    // lowest bit first: 0x61 and the low bit of 0x58 give 97, the letter a. The other seven bits
    // of 0x58 give 44, and the low two bits of 0x02 add 256, which makes 300, while the first free
    // code is 257.
    InputStream z(path(QStringLiteral("bad.Z")).toLocal8Bit());
    ASSERT_TRUE(z.isOpen());
    char zbuf[16];
    EXPECT_LT(z.read(zbuf, sizeof zbuf), 0);
    EXPECT_TRUE(z.errorString().contains(QStringLiteral("not defined"))) << z.errorString().toStdString();

    // A truncated gzip file too.
    const QByteArray gz = readFileBytes(path(QStringLiteral("d.gz")));
    // Half the file cuts the compressed data itself, so the end of the input comes before the end
    // of the gzip stream.
    writeFileBytes(path(QStringLiteral("short.gz")), gz.left(gz.size() / 2));
    InputStream s(path(QStringLiteral("short.gz")).toLocal8Bit());
    QByteArray buf(1 << 20, 0);
    int64_t n;
    while ((n = s.read(buf.data(), buf.size())) > 0) {
    }
    EXPECT_LT(n, 0);
}

TEST_F(Streams, CompressHeadersThatAreNotValid)
{
    // The first case lacks the third byte, which holds the flags. In the second, 0x91 asks for
    // codes of 17 bits where 16 is the limit. In the third, 0x6C asks for an allowed 12 bits but
    // sets the reserved bits 0x60. The last one starts as gzip does.
    struct Case {
        QByteArray bytes;
    } cases[] = {{QByteArray("\x1F\x9D", 2)}, {QByteArray("\x1F\x9D\x91", 3)}, {QByteArray("\x1F\x9D\x6C", 3)}, {QByteArray("\x1F\x8B\x08", 3)}};
    for (const Case &c : cases) {
        QByteArray in = c.bytes;
        qsizetype pos = 0;
        int err = 0;
        auto d = CompressDecoder::create(
            [&](char *b, int64_t n) -> int64_t {
                // At the end of the input k becomes 0, which tells the decoder that no more bytes
                // will come. The lambda holds in and pos by reference, so both are declared before
                // the decoder.
                const int64_t k = std::min<int64_t>(n, in.size() - pos);
                memcpy(b, in.constData() + pos, size_t(k));
                pos += k;
                return k;
            },
            &err);
        EXPECT_FALSE(d) << c.bytes.toHex().constData();
        EXPECT_EQ(err, EINVAL);
    }
}

TEST_F(Streams, ReadQvxReadsTheSameRowsFromEveryKindOfSource)
{
    const QString fixture = sharedDir() + QStringLiteral("/fixtures/qvx/etl_120rows.qvx");
    sh(QStringLiteral("cp '%1' t.qvx && gzip -c t.qvx > t.qvx.gz && compress -c -b 12 < t.qvx > t.qvx.Z && "
                      "zip -q t.zip t.qvx && cp data.bin first.bin && zip -q two.zip first.bin t.qvx")
           .arg(fixture));
    const ReadResult expected = readQvx(QStringLiteral("fileName='%1'").arg(escapedName(path(QStringLiteral("t.qvx")))));
    ASSERT_TRUE(expected.ok);
    // Without this count, two empty results would compare as equal below.
    ASSERT_EQ(expected.rows.size(), 120u);
    for (const char *name : {"t.qvx.gz", "t.qvx.Z", "t.zip", "two.zip@t.qvx"}) {
        const ReadResult r = readQvx(QStringLiteral("fileName='%1'").arg(escapedName(path(QString::fromUtf8(name)))));
        EXPECT_TRUE(r.ok) << name << r.errors.join('\n').toStdString();
        EXPECT_EQ(r.rows, expected.rows) << name;
    }
    // A FIFO, as a converter writing into a pipe feeds it.
    const QString fifo = path(QStringLiteral("t.fifo"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // The writer must run beside the read, because its open waits for the reader and a pipe holds
    // only a limited amount.
    std::thread writer = feedFifo(fifo, readFileBytes(path(QStringLiteral("t.qvx"))));
    const ReadResult piped = readQvx(QStringLiteral("fileName='%1'").arg(escapedName(fifo)));
    writer.join();
    EXPECT_TRUE(piped.ok) << piped.errors.join('\n').toStdString();
    EXPECT_EQ(piped.rows, expected.rows);
    // A damaged source fails the run; it never ends it as if it were whole.
    QByteArray gz = readFileBytes(path(QStringLiteral("t.qvx.gz")));
    // All the compressed data and the CRC are still there, so every row could be decoded. Only the
    // missing length shows that the file was cut, and that alone must fail the run.
    gz.chop(4); // the length field of the trailer
    writeFileBytes(path(QStringLiteral("cut.qvx.gz")), gz);
    const ReadResult bad = readQvx(QStringLiteral("fileName='%1'").arg(escapedName(path(QStringLiteral("cut.qvx.gz")))));
    EXPECT_FALSE(bad.ok);
    ASSERT_EQ(bad.errors.size(), 1);
    EXPECT_TRUE(bad.errors[0].startsWith(QStringLiteral("Cannot read file '%1'").arg(path(QStringLiteral("cut.qvx.gz")))))
        << bad.errors[0].toStdString();
}
