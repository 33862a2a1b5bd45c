#include "support/program_run.h"
#include "support/test_support.h"

#include "qvd/qvd_file.h"
#include "qvx/qvx_files.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// What a run leaves to check besides its files. Standard output is not passed on, so a test that
// needs it calls runProgram itself.
struct Result {
    int code;
    QByteArray err;
};

// Failing to finish within two minutes is recorded here with EXPECT, because ASSERT cannot be used
// in a function that returns a value. The caller still gets a Result and must check its code.
Result qvd2qvx(const QStringList &args)
{
    ProgramOptions options;
    options.timeoutMs = 120000;
    const ProgramResult p = runProgram(distDir() + QStringLiteral("/bin/qvd2qvx"), args, options);
    EXPECT_TRUE(p.finished) << p.error.toStdString();
    return {p.exitCode, p.err};
}

// The same with files limited to fileLimit bytes: a write past it fails.
Result qvd2qvxLimited(const QStringList &args, rlim_t fileLimit)
{
    ProgramOptions options;
    options.timeoutMs = 120000;
    // With SIGXFSZ at its default, a write past the limit would kill the process. Ignored, it
    // makes the write return an error that the program can report. Both an ignored signal and a
    // resource limit survive an exec.
    options.inChild = [fileLimit] {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{fileLimit, fileLimit};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    };
    const ProgramResult p = runProgram(distDir() + QStringLiteral("/bin/qvd2qvx"), args, options);
    EXPECT_TRUE(p.finished) << p.error.toStdString();
    return {p.exitCode, p.err};
}

// RFC 4180 records of a CSV text.
std::vector<QStringList> parseCsv(const QByteArray &bytes)
{
    // Walks the bytes once with a single state, inside or outside quotes. The text a,"b ""c"""
    // followed by a line end gives one row with the two fields a and b "c". A blank line gives a
    // row with one empty field.
    std::vector<QStringList> rows;
    QStringList row;
    QByteArray field;
    bool quoted = false, inQuotes = false;
    // Bytes are decoded only when a field is complete, so a UTF-8 sequence of several bytes is
    // never split.
    auto endField = [&] {
        row << QString::fromUtf8(field);
        field.clear();
        quoted = false;
    };
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (inQuotes) {
            // Inside quotes a doubled quote stands for one quote character, and the extra step of
            // i skips its second half. A single one closes the quoted part. Commas and line ends
            // in between are ordinary text.
            if (c == '"' && i + 1 < bytes.size() && bytes[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                inQuotes = false;
            } else {
                field += c;
            }
        } else if (c == '"') {
            inQuotes = quoted = true;
        } else if (c == ',') {
            endField();
        } else if (c == '\n' || c == '\r') {
            // A CR followed by LF is one line end. Without skipping the LF, each such line would
            // be followed by an extra row with one empty field.
            if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n')
                ++i;
            endField();
            rows.push_back(row);
            row.clear();
        } else {
            field += c;
        }
    }
    // Closes a last record that has no line end. After a final line end both are empty, so no
    // extra row appears.
    if (!field.isEmpty() || !row.isEmpty()) {
        endField();
        rows.push_back(row);
    }
    return rows;
}

// Two cells match as numbers if both parse as numbers, otherwise as trimmed text. So 1.50 equals
// 1.5, while a number against a word is compared as text.
bool sameValue(const QString &a, const QString &b)
{
    bool okA = false, okB = false;
    const double x = a.toDouble(&okA), y = b.toDouble(&okB);
    // The tolerance is relative: for values around 1000000 it is 0.000001. The plain equality
    // comes first because the difference of two equal infinities is not a number and would fail
    // the second test.
    if (okA && okB)
        return x == y || std::fabs(x - y) <= 1e-12 * std::max(std::fabs(x), std::fabs(y));
    // Qlik trims the blanks around a text when it loads it.
    return a.trimmed() == b.trimmed();
}

// GoogleTest builds a new fixture object for each test, so each one starts with an empty folder,
// which is deleted with the object.
class Qvd2Qvx : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    // Without -o the converter writes its result beside the source, so the fixtures are copied
    // here first to keep the shared folder unchanged. QFile::copy does not overwrite, so a second
    // copy of the same name leaves the first in place.
    QString copy(const QString &name)
    {
        const QString to = dir.filePath(name);
        QFile::copy(sharedDir() + QStringLiteral("/fixtures/qvd/") + name, to);
        return to;
    }
    // The converted file as CSV, through readQVX and writeCSV.
    QByteArray asCsv(const QString &qvx)
    {
        ProgramOptions options;
        options.timeoutMs = 120000;
        // The output name "-" sends the CSV to standard output, which comes back in p.out. The
        // argument may also be a QVD file, as the runner test below uses it.
        const ProgramResult p =
            runProgram(distDir() + QStringLiteral("/bin/tessaril-run"), {QStringLiteral("convert"), qvx, QStringLiteral("-")}, options);
        EXPECT_TRUE(p.finished) << p.error.toStdString();
        EXPECT_EQ(p.exitCode, 0) << p.err.toStdString();
        return p.out;
    }
    QTemporaryDir dir;
};

} // namespace

TEST_F(Qvd2Qvx, QliksFilesConvertToTheValuesOfTheirSourceTables)
{
    for (const char *name : {"lego_colors", "lego_inventories", "lego_inventory_sets", "lego_part_categories", "lego_parts",
                             "lego_sets", "lego_themes", "AAPL"}) {
        SCOPED_TRACE(name);
        const QString qvd = copy(QString::fromUtf8(name) + QStringLiteral(".qvd"));
        const Result r = qvd2qvx({qvd});
        EXPECT_EQ(r.code, 0) << r.err.toStdString();
        const auto got = parseCsv(asCsv(dir.filePath(QString::fromUtf8(name) + QStringLiteral(".qvx"))));
        const auto expected = parseCsv(readFileBytes(sharedDir() + QStringLiteral("/fixtures/qvd/") + QString::fromUtf8(name) + QStringLiteral(".csv")));
        EXPECT_EQ(got.size(), expected.size());
        int mismatches = 0;
        for (size_t i = 0; i < std::min(got.size(), expected.size()) && mismatches < 5; ++i) {
            if (got[i].size() != expected[i].size()) {
                ADD_FAILURE() << name << " row " << i << " has " << got[i].size() << " fields instead of " << expected[i].size();
                ++mismatches;
                continue;
            }
            for (int c = 0; c < got[i].size(); ++c) {
                if (!sameValue(got[i][c], expected[i][c])) {
                    ADD_FAILURE() << name << " row " << i << " column " << c << ": " << got[i][c].toStdString()
                                  << " instead of " << expected[i][c].toStdString();
                    ++mismatches;
                }
            }
        }
    }
}

TEST_F(Qvd2Qvx, EveryOtherFixtureConvertsAndKeepsNullsAndDuals)
{
    for (const char *name : {"small", "test_qvd", "tab1", "tab2"}) {
        const Result r = qvd2qvx({copy(QString::fromUtf8(name) + QStringLiteral(".qvd"))});
        EXPECT_EQ(r.code, 0) << name << r.err.toStdString();
    }
    const Result e = qvd2qvx({copy(QStringLiteral("empty.qvd"))});
    ASSERT_EQ(e.code, 0) << e.err.toStdString();
    const ReadResult empty = readQvx(QStringLiteral("fileName='%1'").arg(escapedName(dir.filePath(QStringLiteral("empty.qvx")))));
    EXPECT_TRUE(empty.ok);
    EXPECT_TRUE(empty.rows.empty());
    // The length of 28 is given because the literal contains a zero byte that would otherwise end
    // it: 26 characters of closing tags, the zero byte and the end mark 0x1C. A table without rows
    // has nothing between the last two.
    EXPECT_TRUE(readFileBytes(dir.filePath(QStringLiteral("empty.qvx"))).endsWith(QByteArray("</Fields></QvxTableHeader>\0\x1C", 28)));

    ASSERT_EQ(qvd2qvx({copy(QStringLiteral("test_qvd_null.qvd"))}).code, 0);
    const ReadResult nulls = readQvx(QStringLiteral("fileName='%1'").arg(escapedName(dir.filePath(QStringLiteral("test_qvd_null.qvx")))));
    ASSERT_TRUE(nulls.ok);
    // indexOf gives -1 for a missing column, so the result is checked before it is used as an
    // index into the rows.
    const int all = nulls.names.indexOf(QStringLiteral("all Null"));
    ASSERT_GE(all, 0);
    ASSERT_FALSE(nulls.rows.empty());
    for (const QStringList &row : nulls.rows)
        EXPECT_EQ(row[all], QStringLiteral("<null>"));

    // The same file is converted twice. With --keep-duals the first row reads back with number and
    // text, as in "1 A" and "1.1 A". Without it the text "A" alone remains.
    const QString duals = copy(QStringLiteral("dual_columns.qvd"));
    ASSERT_EQ(qvd2qvx({QStringLiteral("--keep-duals"), duals, QStringLiteral("-o"), dir.filePath(QStringLiteral("kept.qvx"))}).code, 0);
    const ReadResult kept = readQvx(QStringLiteral("fileName='%1'").arg(escapedName(dir.filePath(QStringLiteral("kept.qvx")))));
    ASSERT_TRUE(kept.ok);
    EXPECT_EQ(kept.rows[0], (QStringList{QStringLiteral("A"), QStringLiteral("1 A"), QStringLiteral("1.1 A")}));
    EXPECT_EQ(kept.rows[2], (QStringList{QStringLiteral("<null>"), QStringLiteral("<null>"), QStringLiteral("<null>")}));
    ASSERT_EQ(qvd2qvx({duals}).code, 0);
    const ReadResult texts = readQvx(QStringLiteral("fileName='%1'").arg(escapedName(dir.filePath(QStringLiteral("dual_columns.qvx")))));
    EXPECT_EQ(texts.rows[0], (QStringList{QStringLiteral("A"), QStringLiteral("A"), QStringLiteral("A")}));
}

// Each case is written to a file of its own and converted twice, once to the default name, where
// no output may appear, and once over an earlier file, which must survive unchanged.
TEST_F(Qvd2Qvx, DamagedFilesFailCleanlyAndLeaveNoOutput)
{
    const QByteArray good = readFileBytes(sharedDir() + QStringLiteral("/fixtures/qvd/tab1.qvd"));
    // The first byte after the zero byte that follows the header, where the symbols start. Cutting
    // 30 bytes before this point loses at least that zero byte.
    const qsizetype dataStart = good.indexOf('\0', good.indexOf("</QvdTableHeader>")) + 1;
    // Changes the first match only, so in a per-field tag it is the first field that is damaged.
    // Replacing just an opening tag puts digits in front of the number there: with
    // "<NoOfRecords>1" a count of 5 would become 15.
    auto edit = [&](const char *from, const char *to) {
        QByteArray b = good;
        const qsizetype at = b.indexOf(from);
        // Fails the test if the fixture no longer has the text, since the case would then not be
        // damaged in the way its name says.
        EXPECT_GE(at, 0) << from;
        b.replace(at, qsizetype(std::strlen(from)), to);
        return b;
    };
    auto fixture = [](const char *name) {
        return readFileBytes(sourceDir() + QStringLiteral("/tests/data/qvd/") + QLatin1String(name));
    };
    QByteArray outOfRange = good;
    outOfRange[outOfRange.size() - 1] = char(0xFF); // the last index entry points past the symbols
    struct Case {
        const char *what;
        QByteArray bytes;
        const char *says;
    } cases[] = {
        {"the damaged fixture", readFileBytes(sharedDir() + QStringLiteral("/fixtures/qvd/damaged.qvd")), ""},
        {"truncated", good.left(good.size() - 3), "file"},
        {"no header end", good.left(dataStart - 30), "no QVD header"},
        {"offset past the end", edit("<Offset>0</Offset>", "<Offset>99999999</Offset>"), "outside the file"},
        {"too many symbols", edit("<NoOfSymbols>", "<NoOfSymbols>9999999"), "symbols in"},
        {"too many records", edit("<NoOfRecords>", "<NoOfRecords>99999999"), "damaged"},
        {"a record more than the table holds", edit("<NoOfRecords>", "<NoOfRecords>1"), "damaged"},
        {"fewer records than the table holds", fixture("records_lowered.qvd"), "damaged: it claims 5 records of 1 bytes"},
        {"a bit offset that wraps when the width is added", fixture("bit_offset_huge.qvd"),
         "takes 2 bits from bit 9223372036854775807"},
        {"a huge bit width", fixture("bit_width_huge.qvd"), "takes 9223372036854775807 bits from bit 2"},
        {"a bit width past the record", edit("<BitWidth>", "<BitWidth>6"), "bits"},
        {"an index past the symbols", outOfRange, ""},
    };
    // The number gives each case its own file name, so a leftover output of one case cannot be
    // mistaken for that of another.
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QString in = dir.filePath(QStringLiteral("bad%1.qvd").arg(n++));
        writeFileBytes(in, c.bytes);
        const Result r = qvd2qvx({in});
        EXPECT_EQ(r.code, 1) << r.err.toStdString();
        EXPECT_TRUE(r.err.startsWith("qvd2qvx: " + in.toUtf8() + ": ")) << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(c.says)) << r.err.toStdString();
        // Swapping the last letter turns bad0.qvd into bad0.qvx, the name the converter uses when
        // no -o is given.
        EXPECT_FALSE(QFile::exists(in.left(in.size() - 1) + QLatin1Char('x')));
        // A file that was there stays as it was.
        const QString earlier = dir.filePath(QStringLiteral("earlier.qvx"));
        writeFileBytes(earlier, "an earlier result");
        EXPECT_EQ(qvd2qvx({in, QStringLiteral("-o"), earlier}).code, 1);
        EXPECT_EQ(readFileBytes(earlier), QByteArray("an earlier result"));
        QFile::remove(earlier);
    }
    // Hidden entries are listed too, and the filter matches anywhere in the name, so a temporary
    // file such as .bad0.qvx.tmp would also be counted.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).filter(QStringLiteral(".qvx")).size(), 0);
}

TEST_F(Qvd2Qvx, TheRunnerConvertsAQvdFileFirst)
{
    const QString qvd = copy(QStringLiteral("lego_themes.qvd"));
    // The runner gets the QVD itself, not a converted file, and must hand out the same kind of
    // CSV.
    const QByteArray csv = asCsv(qvd);
    EXPECT_TRUE(csv.startsWith("id,name,parent_id\n")) << csv.left(100).toStdString();
    // The runner converts into a folder of its own: nothing is written beside the source.
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("lego_themes.qvx"))));
}

// An output path that exists but is not a regular file must be refused and left as it is. Opening
// a FIFO for writing would block without a reader, and following the link would overwrite
// plain.txt.
TEST_F(Qvd2Qvx, TheOutputIsARegularFileOrANewOne)
{
    const QString qvd = copy(QStringLiteral("tab1.qvd"));
    const QString plain = dir.filePath(QStringLiteral("plain.txt"));
    writeFileBytes(plain, "not to be touched");
    struct Case {
        const char *what;
        // Called when its case runs, not when the table is built, so each special file is created
        // just before the converter meets it.
        std::function<QString()> make; // makes the output path
        const char *says;
    } cases[] = {
        {"a FIFO",
         [&] {
             const QString p = dir.filePath(QStringLiteral("fifo.qvx"));
             EXPECT_EQ(::mkfifo(QFile::encodeName(p).constData(), 0644), 0);
             return p;
         },
         "is a FIFO"},
        {"a symbolic link to a regular file",
         [&] {
             const QString p = dir.filePath(QStringLiteral("link.qvx"));
             EXPECT_TRUE(QFile::link(plain, p));
             return p;
         },
         "is a symbolic link"},
        {"a dangling symbolic link",
         [&] {
             const QString p = dir.filePath(QStringLiteral("dangling.qvx"));
             EXPECT_TRUE(QFile::link(dir.filePath(QStringLiteral("nowhere")), p));
             return p;
         },
         "is a symbolic link"},
        {"a folder",
         [&] {
             const QString p = dir.filePath(QStringLiteral("folder.qvx"));
             EXPECT_TRUE(QDir().mkdir(p));
             return p;
         },
         "is a folder"},
        {"a device",
         [&] {
             // A null device of our own where we may make one, so that the
             // machine's is never at stake.
             const QString p = dir.filePath(QStringLiteral("null.qvx"));
             // Making a device node takes root, and may be refused even then. In both cases the
             // test falls back on the system's null device.
             if (::geteuid() == 0 && ::mknod(QFile::encodeName(p).constData(), S_IFCHR | 0666, makedev(1, 3)) == 0)
                 return p;
             return QStringLiteral("/dev/null");
         },
         "is a device"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QString out = c.make();
        struct stat before {};
        // lstat looks at the link itself. stat would follow it, and would fail on the dangling
        // one.
        ASSERT_EQ(::lstat(QFile::encodeName(out).constData(), &before), 0);
        const Result r = qvd2qvx({qvd, QStringLiteral("-o"), out});
        EXPECT_EQ(r.code, 1) << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(c.says)) << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(out.toUtf8())) << r.err.toStdString();
        struct stat after {};
        ASSERT_EQ(::lstat(QFile::encodeName(out).constData(), &after), 0);
        // An unchanged inode shows that the entry was not deleted and made anew or replaced by a
        // rename, and an unchanged mode that it still has the same type and permissions.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
    }
    EXPECT_EQ(readFileBytes(plain), QByteArray("not to be touched"));
    // No temporary file is left behind.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).filter(QStringLiteral(".tmp")), QStringList());
}

TEST_F(Qvd2Qvx, NewFilesTakeTheirModeFromTheUmaskAndReplacedFilesKeepTheirs)
{
    const QString qvd = copy(QStringLiteral("tab1.qvd"));
    struct Case {
        mode_t umask;
        bool existing;     // a file of mode 0640 is there already
        // A new file gets 0666 without the bits of the umask: 022 gives 0644 and 077 gives 0600.
        // An existing file keeps 0640 whatever the umask is.
        mode_t expected;
    } cases[] = {{022, false, 0644}, {077, false, 0600}, {002, false, 0664}, {0, false, 0666}, {022, true, 0640},
                 {077, true, 0640}};
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(QStringLiteral("umask %1%2").arg(c.umask, 3, 8, QLatin1Char('0')).arg(c.existing ? " over an existing file" : "").toStdString());
        const QString out = dir.filePath(QStringLiteral("mode%1.qvx").arg(n++));
        if (c.existing) {
            writeFileBytes(out, "old");
            // Set explicitly, because the mode writeFileBytes leaves depends on the umask of the
            // test process.
            ASSERT_EQ(::chmod(QFile::encodeName(out).constData(), 0640), 0);
        }
        // The child inherits the umask, so it is changed around the run alone. It is put back
        // before the first ASSERT, which could leave the function and pass the changed value on to
        // later tests.
        const mode_t previous = ::umask(c.umask);
        const Result r = qvd2qvx({qvd, QStringLiteral("-o"), out});
        ::umask(previous);
        ASSERT_EQ(r.code, 0) << r.err.toStdString();
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(out).constData(), &st), 0);
        // The mask drops the file type and keeps the permission bits along with the setuid, setgid
        // and sticky bits.
        EXPECT_EQ(st.st_mode & 07777, c.expected);
        EXPECT_TRUE(readFileBytes(out).startsWith("<?xml"));
    }
}

// The dual's number is the one the file stores, bit for bit: printing a
// double and parsing it back does not always give it again.
TEST_F(Qvd2Qvx, KeptDualsCarryTheNumbersOfTheFile)
{
    // Read in place, since -o sends the output to the temporary folder.
    const QString qvd = sourceDir() + QStringLiteral("/tests/data/qvd/dual_numbers.qvd");
    QvdFile file;
    QString error;
    ASSERT_TRUE(file.open(qvd, &error)) << error.toStdString();
    std::vector<QvdSymbol> ratio, day;
    ASSERT_TRUE(file.readSymbols(0, &ratio, &error));
    ASSERT_TRUE(file.readSymbols(1, &day, &error));
    // Each record as its pair of symbol numbers, for ratio and day. They index the symbol vectors
    // directly below, so the file must not hold a NULL in either column.
    std::vector<std::pair<qint64, qint64>> rows;
    ASSERT_TRUE(file.readRows([&](const std::vector<qint64> &i) { rows.emplace_back(i[0], i[1]); return true; }, &error));

    const QString out = dir.filePath(QStringLiteral("duals.qvx"));
    const Result r = qvd2qvx({QStringLiteral("--keep-duals"), qvd, QStringLiteral("-o"), out});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    const QByteArray bytes = readFileBytes(out);
    // The records start after the zero byte that ends the header. If there is none, indexOf gives
    // -1 and p becomes 0, which the next check catches.
    qsizetype p = bytes.indexOf('\0') + 1;
    ASSERT_GT(p, 0);
    // Reads a text up to its zero byte and moves p past it. It changes p, so it must be called
    // once per field and right after the number.
    auto text = [&] {
        const qsizetype zero = bytes.indexOf('\0', p);
        const QByteArray t = bytes.mid(p, zero - p);
        p = zero + 1;
        return t;
    };
    int changed = 0;
    for (size_t k = 0; k < rows.size(); ++k) {
        SCOPED_TRACE(k);
        // A record is the mark 0x1E, then for each field a kind byte, the number and the text.
        // Kind 6 carries an eight-byte double, kind 5 a four-byte integer.
        ASSERT_EQ(bytes[p++], '\x1E');
        const QvdSymbol &a = ratio[size_t(rows[k].first)];
        ASSERT_EQ(bytes[p++], 6);
        // The doubles are compared as bit patterns, so a difference in the last bit or in the sign
        // of a zero counts. memcpy is needed because p may not be aligned.
        uint64_t got, expected;
        std::memcpy(&got, bytes.constData() + p, 8);
        std::memcpy(&expected, &a.d, 8);
        p += 8;
        EXPECT_EQ(got, expected) << "the number of " << a.text.toStdString();
        changed += got != expected;
        EXPECT_EQ(text(), a.text);
        const QvdSymbol &b = day[size_t(rows[k].second)];
        ASSERT_EQ(bytes[p++], 5);
        int32_t i;
        std::memcpy(&i, bytes.constData() + p, 4);
        p += 4;
        EXPECT_EQ(i, b.i);
        EXPECT_EQ(text(), b.text);
    }
    EXPECT_EQ(changed, 0);
    // After the last record there is the end mark and nothing more, which also shows that the loop
    // consumed the right number of bytes.
    EXPECT_EQ(bytes.mid(p), QByteArray("\x1C"));
}

namespace {

// The output with the creation time blanked, the one part that differs
// between two runs.
QByteArray withoutTime(QByteArray qvx)
{
    const qsizetype from = qvx.indexOf("<CreateUtcTime>");
    const qsizetype to = qvx.indexOf("</CreateUtcTime>");
    // 15 is the length of the opening tag, so the time between the tags goes and both tags stay.
    // If either is missing the bytes are returned unchanged.
    if (from >= 0 && to > from)
        qvx.remove(from + 15, to - from - 15);
    return qvx;
}

// The first 32 hex digits, that is 128 bits of the SHA-256, are kept, the length of the digests in
// the table below.
std::string digestOf(const QString &qvx)
{
    return QCryptographicHash::hash(withoutTime(readFileBytes(qvx)), QCryptographicHash::Sha256).toHex().left(32).toStdString();
}

// A generated QVD table that has every kind of column: integers, doubles,
// texts (with bytes that are not UTF-8), duals of both kinds, numbers whose
// text is just the number, negative numbers, NULLs through the bias, a
// column without symbols, a field of no bits and a dated field; fields not
// in bit order.
struct Generated {
    int rows = 150000;
    QByteArray tableName = "generated";
    int hugeText = 0;                // bytes of one text symbol used by every 5000th row
    std::vector<int> badRows;        // rows whose "mixed" symbol number is past its symbols
};

// Works in steps that depend on each other: the symbols of the fields first, then the bit widths
// from their counts, the bit offsets from the widths, and last the header and the records. The
// same settings always give the same bytes, which the stored digests need.
QByteArray generatedQvd(const Generated &g)
{
    const int rows = g.rows;
    struct Field {
        QByteArray name;
        QByteArray symbols;
        int count = 0;
        int width = 0;
        int bias = 0;
        const char *type = "UNKNOWN";
        const char *fmt = "";
        int offset = 0;
    };
    // Appends one symbol: a kind byte, then a number for kinds 1, 2, 5 and 6, then a
    // zero-terminated text for kinds 4, 5 and 6. Kind 5 with 40000 and "day 0" takes 1 + 4 + 6 =
    // 11 bytes.
    auto add = [](Field &f, int kind, qint64 number, const QByteArray &text) {
        f.symbols += char(kind);
        if (kind == 1 || kind == 5) {
            const int32_t i = int32_t(number);
            f.symbols.append(reinterpret_cast<const char *>(&i), 4);
        } else if (kind == 2 || kind == 6) {
            // Dividing by 7 gives mostly doubles without a short decimal form, such as 1000003 / 7
            // = 142857.571428..., which a careless conversion would round.
            const double d = double(number) / 7.0;
            f.symbols.append(reinterpret_cast<const char *>(&d), 8);
        }
        if (kind >= 4)
            f.symbols += text + '\0';
        ++f.count;
    };
    std::vector<Field> fields(12);
    // These ten become the first symbols of the name column, so the loop below must not index past
    // them with s < 10.
    const char *odd[] = {"\xFF", "a\xC3(", "\xC0\x80z", "\xED\xA0\x80\xED\xB0\x80", "\xF4\x90\x80\x80", "caf\xC3\xA9",
                         "\xE2\x82", "", " padded ", "&<tag>"};
    fields[0].name = "id";
    for (int s = 0; s < 3000; ++s)
        add(fields[0], 1, s * 3, {});
    fields[1].name = "amount";
    for (int s = 0; s < 500; ++s)
        add(fields[1], 2, s * 1000003LL, {});
    fields[2].name = "name & <kind>";
    // 10007 is prime, so the products modulo it differ for all s here and the names come in no
    // sorted order: s = 10 gives name-9141. Names with s divisible by 3 also end in a character of
    // three bytes.
    for (int s = 0; s < 700; ++s)
        add(fields[2], 4, 0, s < 10 ? QByteArray(odd[s]) : "name-" + QByteArray::number(s * 7919 % 10007) + (s % 3 ? "" : " \xE2\x82\xAC"));
    // Added last, so its symbol number is count - 1, which the record loop relies on. With
    // hugeText 0 the table has no such symbol and its bytes do not change.
    if (g.hugeText > 0)
        add(fields[2], 4, 0, QByteArray(g.hugeText, 'h') + "\xC3\xA9nd");
    fields[3].name = "day";
    for (int s = 0; s < 400; ++s)
        add(fields[3], 5, 40000 + s, "day " + QByteArray::number(s));
    fields[4].name = "ratio";
    for (int s = 0; s < 300; ++s)
        add(fields[4], 6, s * 123457, QByteArray::number(s) + "%");
    fields[5].name = "mixed";
    // Integers and texts alternate within one column, so its kind has to be taken from each symbol
    // and not from the field.
    for (int s = 0; s < 50; ++s)
        s % 2 ? add(fields[5], 1, s, {}) : add(fields[5], 4, 0, "t" + QByteArray::number(s));
    fields[6].name = "number text";
    for (int s = 0; s < 60; ++s)
        add(fields[6], 5, s * 11, QByteArray::number(s * 11));
    fields[7].name = "negative";
    for (int s = 0; s < 40; ++s)
        add(fields[7], 1, -s * 5, {});
    fields[8].name = "nullable";
    fields[8].bias = -1; // symbol number 0 is NULL
    for (int s = 0; s < 30; ++s)
        add(fields[8], 4, 0, "v" + QByteArray::number(s));
    // No symbols, two bits and a bias of -4: the stored values 0 to 3 become -4 to -1, and each of
    // these is NULL.
    fields[9].name = "all null";
    fields[9].bias = -4;
    fields[9].width = 2;
    fields[10].name = "constant";
    // One symbol needs no bits, so the width stays 0 and the column takes no room in a record.
    add(fields[10], 4, 0, "the same");
    fields[11].name = "date";
    fields[11].type = "DATE";
    fields[11].fmt = "YYYY-MM-DD";
    // The texts repeat after 28 symbols while the numbers go on: 45000 and 45028 both have the
    // text 2023-03-1.
    for (int s = 0; s < 200; ++s)
        add(fields[11], 5, 45000 + s, "2023-03-" + QByteArray::number(s % 28 + 1));
    for (Field &f : fields) {
        // The smallest width that can hold the symbol numbers, with one more value for NULL where
        // the bias is negative. 3000 symbols take 12 bits, and 30 symbols plus NULL take 5.
        if (f.count > 1)
            while ((1 << f.width) < f.count + (f.bias < 0 ? 1 : 0))
                ++f.width;
    }
    // Bit offsets in an order of their own.
    const int order[] = {5, 0, 11, 2, 9, 7, 1, 10, 3, 8, 4, 6};
    int bits = 0;
    for (int k : order) {
        fields[size_t(k)].offset = bits;
        bits += fields[size_t(k)].width;
    }
    // Rounded up to whole bytes: the widths add up to 82 bits, so a record has 11 bytes.
    const int recordBytes = (bits + 7) / 8;
    QByteArray symbols, list;
    for (const Field &f : fields) {
        // The ampersand is replaced first. The other way round, the one in &lt; would be escaped
        // again.
        list += "<QvdFieldHeader><FieldName>" + QByteArray(f.name).replace("&", "&amp;").replace("<", "&lt;") +
                "</FieldName><BitOffset>" + QByteArray::number(f.offset) + "</BitOffset><BitWidth>" +
                QByteArray::number(f.width) + "</BitWidth><Bias>" + QByteArray::number(f.bias) +
                "</Bias><NumberFormat><Type>" + f.type + "</Type><Fmt>" + f.fmt + "</Fmt></NumberFormat><NoOfSymbols>" +
                QByteArray::number(f.count) + "</NoOfSymbols><Offset>" + QByteArray::number(symbols.size()) +
                "</Offset><Length>" + QByteArray::number(f.symbols.size()) + "</Length></QvdFieldHeader>";
        // Appended after its header was written, because the Offset there is the size of the
        // symbols before this field.
        symbols += f.symbols;
    }
    QByteArray index;
    index.reserve(qsizetype(rows) * recordBytes);
    // A fixed seed, so each run draws the same table. Another seed, or another number of draws per
    // record, changes the generated bytes and with them the stored digests.
    uint64_t state = 88172645463325252ull;
    for (int r = 0; r < rows; ++r) {
        // 82 bits do not fit in 64, hence the 128-bit integer.
        unsigned __int128 record = 0;
        for (const Field &f : fields) {
            // The state moves on once per field even if the value is not used, so a bad row
            // changes its own "mixed" value and nothing else in the table.
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            // A negative bias adds one stored value for NULL. The max keeps the remainder below
            // from dividing by zero for a field without symbols.
            const uint64_t range = f.bias < 0 ? uint64_t(f.count) + 1 : uint64_t(std::max(f.count, 1));
            uint64_t v = f.width == 0 ? 0 : state % range;
            if (f.count == 0)
                v = state % 4;
            // Rows 17, 5017, 10017 and so on get the huge text. The field is recognised by its
            // address, which works because the loop goes by reference.
            if (g.hugeText > 0 && &f == &fields[2] && r % 5000 == 17)
                v = uint64_t(f.count - 1);
            // 63 is the largest value the six bits of this field hold, and its symbols end at 49.
            if (&f == &fields[5] && std::find(g.badRows.begin(), g.badRows.end(), r) != g.badRows.end())
                v = 63;
            record |= (unsigned __int128)v << f.offset;
        }
        // Takes the low bytes of the integer, which come first in memory on a little-endian
        // machine.
        index.append(reinterpret_cast<const char *>(&record), recordBytes);
    }
    QByteArray head = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<QvdTableHeader><TableName>" +
                      QByteArray(g.tableName).replace("&", "&amp;").replace("<", "&lt;") + "</TableName><Fields>" +
                      list + "</Fields><RecordByteSize>" + QByteArray::number(recordBytes) + "</RecordByteSize><NoOfRecords>" +
                      QByteArray::number(rows) + "</NoOfRecords><Offset>" + QByteArray::number(symbols.size()) +
                      "</Offset><Length>" + QByteArray::number(index.size()) + "</Length></QvdTableHeader>\r\n";
    // The zero byte ends the header. The symbol offsets and the index offset both count from the
    // byte after it.
    return head + '\0' + symbols + index;
}

} // namespace

// The converter's output, byte for byte apart from its creation time, for
// every QVD fixture and a generated table of every kind of column, with and
// without --keep-duals. The digests are those of the results that readQVX
// and Qlik were checked against; a change of the conversion code must not
// change a byte.
TEST_F(Qvd2Qvx, TheOutputStaysByteForByteTheSame)
{
    writeFileBytes(dir.filePath(QStringLiteral("generated.qvd")), generatedQvd(Generated()));
    const QString data = sourceDir() + QStringLiteral("/tests/data/qvd/");
    struct Case {
        const char *file;
        const char *plain;
        const char *duals;
    } cases[] = {
        // Its Date field, tagged $date, carries a DATE format as a dual.
        {"AAPL.qvd", "ef2ee5fbe6ca36e8bdf2d81055847ef2", "1276e28e934f4d02536c2e61ec8c33c7"},
        {"dual_columns.qvd", "47ff8d2ce6c7227006ee78a266579e34", "a935def55f4ae01f25bf5a48478def22"},
        {"empty.qvd", "85bcf8491fa477743e5a89498f2a8e57", "85bcf8491fa477743e5a89498f2a8e57"},
        {"lego_colors.qvd", "150696070fae64ad4b553b9178e9fc97", "150696070fae64ad4b553b9178e9fc97"},
        {"lego_inventories.qvd", "a3422f162d85f784e452792cd0b2ca56", "a3422f162d85f784e452792cd0b2ca56"},
        {"lego_inventory_sets.qvd", "f04c36ec33ed0150410adcbc2f3b7d3c", "f04c36ec33ed0150410adcbc2f3b7d3c"},
        {"lego_part_categories.qvd", "682e0affc8d2bc44aad5ec18c9d77c44", "682e0affc8d2bc44aad5ec18c9d77c44"},
        {"lego_parts.qvd", "982ef3eaa7b53bbfbae7fded6fce6b46", "982ef3eaa7b53bbfbae7fded6fce6b46"},
        {"lego_sets.qvd", "4ecbccd2a94a78ccdb68586a020145f5", "4ecbccd2a94a78ccdb68586a020145f5"},
        {"lego_themes.qvd", "52afdb036da0b500e6782acaed0e7935", "52afdb036da0b500e6782acaed0e7935"},
        {"small.qvd", "ac1608905c2e87d3ec4b614c4401a472", "ac1608905c2e87d3ec4b614c4401a472"},
        {"tab1.qvd", "ede1059fcbc7a514a0429057cdef683b", "ede1059fcbc7a514a0429057cdef683b"},
        {"tab2.qvd", "23a89d849a24f7e331fa6f7b8a3b9454", "bff0c41fd117138cde4381a373c5e070"},
        {"test_qvd.qvd", "d6ef7d27f8fed78cb67b405b201387f8", "fd689a6809d875f05638ffd628f3a70e"},
        {"test_qvd_null.qvd", "247c5cb33688f47d37bdd817b5cc64aa", "47b7a7965a91b43fc4394793a47be4e6"},
        {"dual_numbers.qvd", "fce993d2b0799ea10fc239cd774ec160", "48106804093948d04c247424b4e5e248"},
        {"generated.qvd", "74eeac23fda43a4868ca3248c5235d27", "3d2acfcff44276ee3cfed195ed0bc596"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        const QString name = QString::fromUtf8(c.file);
        const QString qvd = name == QLatin1String("generated.qvd") ? dir.filePath(name)
                            : name == QLatin1String("dual_numbers.qvd") ? data + name
                                                                        : copy(name);
        const QString out = dir.filePath(QStringLiteral("out.qvx"));
        for (const bool keep : {false, true}) {
            for (const char *threads : {"1", "4"}) {
                QStringList args{qvd, QStringLiteral("-o"), out};
                if (keep)
                    args.prepend(QStringLiteral("--keep-duals"));
                if (std::strcmp(threads, "1") != 0)
                    args << QStringLiteral("--threads") << QLatin1String(threads);
                const Result r = qvd2qvx(args);
                ASSERT_EQ(r.code, 0) << r.err.toStdString();
                EXPECT_EQ(digestOf(out), std::string(keep ? c.duals : c.plain)) << (keep ? "with --keep-duals" : "") << " threads " << threads;
            }
        }
    }
}

// A value longer than any buffer of the converter: such rows are written in
// parts, in order, whatever the number of threads.
TEST_F(Qvd2Qvx, ValuesLargerThanAWriteBufferConvert)
{
    Generated g;
    g.rows = 60000;
    // 3 << 19 is 1572864 bytes, or 1.5 MiB. With 60000 rows the text occurs in 12 of them, about
    // 18 MiB in the output.
    g.hugeText = 3 << 19; // more than the 1 MiB that once was the limit
    const QString qvd = dir.filePath(QStringLiteral("huge.qvd"));
    writeFileBytes(qvd, generatedQvd(g));
    QByteArray first;
    for (const char *threads : {"1", "3", "8"}) {
        SCOPED_TRACE(threads);
        const QString out = dir.filePath(QStringLiteral("huge.qvx"));
        const Result r = qvd2qvx({QStringLiteral("--threads"), QLatin1String(threads), qvd, QStringLiteral("-o"), out});
        ASSERT_EQ(r.code, 0) << r.err.toStdString();
        const QByteArray bytes = withoutTime(readFileBytes(out));
        // The run with one thread sets the bytes that the other runs must match. They are compared
        // inside EXPECT_TRUE so that a failure does not print megabytes.
        if (first.isEmpty())
            first = bytes;
        else
            EXPECT_TRUE(bytes == first);
    }
    // "-o -" writes the same bytes to standard output, in place.
    ProgramOptions options;
    options.timeoutMs = 120000;
    const ProgramResult piped = runProgram(distDir() + QStringLiteral("/bin/qvd2qvx"),
                                           {QStringLiteral("--threads"), QStringLiteral("3"), qvd, QStringLiteral("-o"),
                                            QStringLiteral("-")},
                                           options);
    ASSERT_EQ(piped.exitCode, 0) << piped.err.toStdString();
    EXPECT_TRUE(withoutTime(piped.out) == first);
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("-"))));
    // Reads the file left by the last run, the one with 8 threads.
    const ReadResult read = readQvx(QStringLiteral("fileName='%1' bufferSize='8'").arg(escapedName(dir.filePath(QStringLiteral("huge.qvx")))));
    ASSERT_TRUE(read.ok);
    ASSERT_EQ(read.rows.size(), size_t(g.rows));
    const int name = read.names.indexOf(QStringLiteral("name & <kind>"));
    ASSERT_GE(name, 0);
    const QString huge = QString(g.hugeText, QLatin1Char('h')) + QStringLiteral("\u00E9nd");
    // The same rows that generatedQvd picks with r % 5000 == 17. Row 18 draws its symbol in the
    // usual way and shows that the text did not spill into its neighbour.
    for (int r = 17; r < g.rows; r += 5000)
        EXPECT_TRUE(read.rows[size_t(r)][name] == huge) << "row " << r;
    EXPECT_FALSE(read.rows[18][name] == huge);
}

// The first bad record in row order is the one reported, whichever thread
// meets it first, and nothing is left behind.
TEST_F(Qvd2Qvx, TheFirstDamagedRecordIsReportedWithAnyNumberOfThreads)
{
    Generated g;
    g.rows = 400000;
    // Not in order, and far apart in the table so that different threads can meet them. The
    // lowest, row 123457 counted from zero, is record 123458 in the message.
    g.badRows = {399990, 250001, 123457};
    const QString qvd = dir.filePath(QStringLiteral("bad.qvd"));
    writeFileBytes(qvd, generatedQvd(g));
    for (const char *threads : {"1", "2", "8"}) {
        SCOPED_TRACE(threads);
        const Result r = qvd2qvx({QStringLiteral("--threads"), QLatin1String(threads), qvd});
        EXPECT_EQ(r.code, 1);
        EXPECT_TRUE(r.err.contains("record 123458: the symbol number 63 of field 'mixed' is beyond its 50 symbols"))
            << r.err.toStdString();
        // No -o is given, so an output or a temporary file would appear beside the source. The
        // list must hold the input alone.
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("bad.qvd")});
    }
}

// The table name is the QVD's own, whatever it looks like: not a path made
// absolute, nor an expression, nor a text with variables.
TEST_F(Qvd2Qvx, TheTableNameIsWrittenAsTheFileHasIt)
{
    for (const char *name : {"sales.2020", "by region/ year", ">\"x\"+y", "a%SplitVal%b", "R&D <2>"}) {
        SCOPED_TRACE(name);
        Generated g;
        g.rows = 10;
        g.tableName = name;
        const QString qvd = dir.filePath(QStringLiteral("named.qvd"));
        writeFileBytes(qvd, generatedQvd(g));
        const Result r = qvd2qvx({qvd});
        ASSERT_EQ(r.code, 0) << r.err.toStdString();
        const QByteArray escaped = QByteArray(name).replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;");
        EXPECT_TRUE(readFileBytes(dir.filePath(QStringLiteral("named.qvx"))).contains("<TableName>" + escaped + "</TableName>"));
    }
}

// A write that fails (here: past the largest file the process may write)
// fails the run, leaves no file behind and the earlier one as it was. The
// table of endless records of no bytes must get there too, not count its
// rows wrongly and stop at none.
TEST_F(Qvd2Qvx, AFailedWriteLeavesNoFileAndTheEarlierOneAsItWas)
{
    writeFileBytes(dir.filePath(QStringLiteral("generated.qvd")), generatedQvd(Generated()));
    const QString endless = sourceDir() + QStringLiteral("/tests/data/qvd/records_without_bytes.qvd");
    for (const QString &qvd : {dir.filePath(QStringLiteral("generated.qvd")), endless}) {
        for (const char *threads : {"1", "4"}) {
            SCOPED_TRACE((qvd + QStringLiteral(" threads ") + QLatin1String(threads)).toStdString());
            const QString out = dir.filePath(QStringLiteral("earlier.qvx"));
            writeFileBytes(out, "an earlier result");
            // 2 << 20 is 2 MiB. The generated table has 150000 rows, so they would have to take
            // less than 14 bytes each to fit.
            const Result r = qvd2qvxLimited({QStringLiteral("--threads"), QLatin1String(threads), qvd, QStringLiteral("-o"), out},
                                            2 << 20);
            EXPECT_EQ(r.code, 1) << r.err.toStdString();
            EXPECT_TRUE(r.err.contains("cannot write '" + out.toUtf8() + "'")) << r.err.toStdString();
            EXPECT_EQ(readFileBytes(out), QByteArray("an earlier result"));
            // generated.qvd is listed for both inputs because it was written before the loop,
            // while the endless table is read from the source tree. The names are in the sorted
            // order that entryList gives by default.
            EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
                      (QStringList{QStringLiteral("earlier.qvx"), QStringLiteral("generated.qvd")}));
        }
    }
}

// kill -9 gives the converter no chance to remove what it was writing: the
// new file has no name until it is complete, so nothing stays behind, and
// the earlier file is as it was.
TEST_F(Qvd2Qvx, AKilledConversionLeavesNothingBehind)
{
    Generated g;
    g.rows = 3000000;
    const QString qvd = dir.filePath(QStringLiteral("generated.qvd"));
    writeFileBytes(qvd, generatedQvd(g));
    const QString out = dir.filePath(QStringLiteral("out.qvx"));
    writeFileBytes(out, "an earlier result");
    RunningProgram run;
    ASSERT_TRUE(run.start(distDir() + QStringLiteral("/bin/qvd2qvx"), {qvd, QStringLiteral("-o"), out}))
        << run.error().toStdString();
    // Killed once it writes its output: a descriptor of a file in the folder
    // other than the input.
    const QString fds = QStringLiteral("/proc/%1/fd").arg(run.pid());
    const auto writesOutput = [&] {
        for (const QString &fd : QDir(fds).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
            char buf[4096];
            const ssize_t n = ::readlink(QFile::encodeName(fds + QLatin1Char('/') + fd).constData(), buf, sizeof buf);
            const QString target = n > 0 ? QFile::decodeName(QByteArray(buf, int(n))) : QString();
            if (target.startsWith(dir.path() + QLatin1Char('/')) && target != qvd)
                return true;
        }
        return false;
    };
    bool seen = false;
    for (int i = 0; i < 20000 && !seen; ++i)
        seen = writesOutput() || (QThread::usleep(200), false);
    ASSERT_TRUE(seen);
    ::kill(run.pid(), SIGKILL);
    run.wait();
    EXPECT_EQ(readFileBytes(out), QByteArray("an earlier result"));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
              (QStringList{QStringLiteral("generated.qvd"), QStringLiteral("out.qvx")}));
}

// A QVD field's NumberFormat reaches the QVX field header, so that a reader
// shows its numbers as Qlik does: plain numbers with the format of a date,
// a timestamp, a time or money, and a field without a format whose tags
// say that it holds dates.
TEST_F(Qvd2Qvx, NumberFormatsBecomeFieldFormats)
{
    const QString out = dir.filePath(QStringLiteral("formats.qvx"));
    const Result r = qvd2qvx({sourceDir() + QStringLiteral("/tests/data/qvd/number_formats.qvd"), QStringLiteral("-o"), out});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    const QByteArray bytes = readFileBytes(out);
    QvxTableHeader header;
    QString error;
    ASSERT_TRUE(parseQvxHeader(bytes.left(bytes.indexOf('\0')), out, &header, &error)) << error.toStdString();
    struct Case {
        const char *type;
        const char *pattern;
    } cases[] = {{"DATE", "YYYY-MM-DD"}, {"TIMESTAMP", "YYYY-MM-DD hh:mm:ss"}, {"TIME", "hh:mm:ss"},
                 {"MONEY", "#,##0.00 EUR"}, {"DATE", ""}, {"", ""}};
    ASSERT_EQ(header.fields.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(header.fields[i].name.toStdString());
        EXPECT_EQ(header.fields[i].formatType, QByteArray(cases[i].type));
        EXPECT_EQ(header.fields[i].formatPattern, QString::fromUtf8(cases[i].pattern));
    }
    EXPECT_TRUE(bytes.contains("<Type>MONEY</Type><nDec>2</nDec><UseThou>1</UseThou><Dec>.</Dec><Thou>,</Thou>"));

    const ReadResult read = readQvx(QStringLiteral("fileName='%1' isoDates='1'").arg(escapedName(out)));
    ASSERT_TRUE(read.ok) << read.errors.join('\n').toStdString();
    EXPECT_EQ(read.rows, (std::vector<QStringList>{
                             {"2023-05-01", "2023-05-01 14:20:28.000", "14:20:28.000", "9.5", "2023-05-01", "5"},
                             {"2023-05-02", "2023-05-02 06:00:00.000", "06:00:00.000", "1234.25", "2023-05-02", "6"}}));
}

// The command line as the converter has always read it: names in UTF-8,
// the usage on a bad argument, and the switch of Qt's debugger taken away
// before the arguments are read, as Qt's application object did.
TEST_F(Qvd2Qvx, ArgumentsAreReadAsTheyAlwaysWere)
{
    const QString named = copy(QStringLiteral("tab1.qvd"));
    const QString accented = dir.filePath(QStringLiteral("données été.qvd"));
    ASSERT_TRUE(QFile::rename(named, accented));
    const QString out = dir.filePath(QStringLiteral("sortie été.qvx"));
    const QByteArray usageStart = "Usage: qvd2qvx [--keep-duals] [--threads N] FILE.qvd [-o OUT.qvx]\n";
    struct Case {
        const char *what;
        QStringList args;
        int code;
        QString writes;       // the file it writes, or empty
        QByteArray errStarts; // the start of its standard error
    } cases[] = {
        {"a name in UTF-8, its output beside it", {accented}, 0, dir.filePath(QStringLiteral("données été.qvx")),
         ""},
        {"an output named in UTF-8", {accented, QStringLiteral("-o"), out}, 0, out, ""},
        {"the debugger's switch of Qt", {QStringLiteral("-qmljsdebugger=port:1"), accented, QStringLiteral("-o"), out},
         0, out, ""},
        {"the same with two dashes", {QStringLiteral("--qmljsdebugger=port:1"), accented, QStringLiteral("-o"), out},
         0, out, ""},
        {"that switch and its value", {QStringLiteral("-qmljsdebugger"), QStringLiteral("port:1"), accented}, 0,
         dir.filePath(QStringLiteral("données été.qvx")), ""},
        {"that switch taking the name as its value", {QStringLiteral("--qmljsdebugger"), accented}, 2, QString(),
         usageStart},
        {"that switch last, with no value", {accented, QStringLiteral("-qmljsdebugger")}, 2, QString(),
         "qvd2qvx: unexpected argument '-qmljsdebugger'\n" + usageStart},
        {"a longer switch", {QStringLiteral("-qmljsdebuggers"), accented}, 2, QString(),
         "qvd2qvx: unexpected argument '-qmljsdebuggers'\n" + usageStart},
        {"an unknown switch", {QStringLiteral("--fast"), accented}, 2, QString(),
         "qvd2qvx: unexpected argument '--fast'\n" + usageStart},
        {"no file", {QStringLiteral("--keep-duals")}, 2, QString(), usageStart},
        {"-o without a name", {accented, QStringLiteral("-o")}, 2, QString(),
         "qvd2qvx: unexpected argument '-o'\n" + usageStart},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (const QString &f : QDir(dir.path()).entryList({QStringLiteral("*.qvx")}, QDir::Files))
            QFile::remove(dir.filePath(f));
        const Result r = qvd2qvx(c.args);
        EXPECT_EQ(r.code, c.code) << r.err.toStdString();
        EXPECT_TRUE(r.err.startsWith(c.errStarts)) << r.err.toStdString();
        if (c.errStarts.isEmpty())
            EXPECT_EQ(r.err.toStdString(), "");
        const QStringList written = QDir(dir.path()).entryList({QStringLiteral("*.qvx")}, QDir::Files);
        EXPECT_EQ(written, c.writes.isEmpty() ? QStringList() : QStringList{QFileInfo(c.writes).fileName()});
        if (!c.writes.isEmpty())
            EXPECT_TRUE(readFileBytes(c.writes).startsWith("<?xml"));
    }
}

// A system error in a message is worded in the language the user's
// environment asks for, as the C library words it for other programs:
// LANGUAGE counts, except under the C locale.
TEST_F(Qvd2Qvx, SystemErrorsAreWordedInTheUsersLanguage)
{
    const QString in = copy(QStringLiteral("tab1.qvd"));
    const QString missing = dir.filePath(QStringLiteral("no such folder"));
    const QStringList environments[] = {
        {QStringLiteral("LANG=C.UTF-8"), QStringLiteral("LC_ALL="), QStringLiteral("LC_MESSAGES="),
         QStringLiteral("LANGUAGE=fr")},
        {QStringLiteral("LANG=C.UTF-8"), QStringLiteral("LC_ALL="), QStringLiteral("LC_MESSAGES="),
         QStringLiteral("LANGUAGE=")},
        {QStringLiteral("LANG="), QStringLiteral("LC_ALL="), QStringLiteral("LC_MESSAGES=C.UTF-8"),
         QStringLiteral("LANGUAGE=fr")},
        {QStringLiteral("LANG=C.UTF-8"), QStringLiteral("LC_ALL=C"), QStringLiteral("LANGUAGE=fr")},
        {QStringLiteral("LANG=C.UTF-8"), QStringLiteral("LC_ALL=POSIX"), QStringLiteral("LANGUAGE=fr")},
        {QStringLiteral("LANG="), QStringLiteral("LC_ALL="), QStringLiteral("LC_MESSAGES="),
         QStringLiteral("LANGUAGE=fr")},
    };
    for (const QStringList &environment : environments) {
        SCOPED_TRACE(environment.join(' ').toStdString());
        ProgramOptions options;
        options.environment = environment;
        // cat words the same error of the C library in that environment.
        const ProgramResult cat = runProgram(QStringLiteral("cat"), {missing + QStringLiteral("/x")}, options);
        ASSERT_EQ(cat.exitCode, 1);
        const QByteArray said = cat.err.trimmed();
        const QByteArray reason = said.mid(said.lastIndexOf(": ") + 2);
        ASSERT_FALSE(reason.isEmpty()) << said.toStdString();

        const ProgramResult r = runProgram(distDir() + QStringLiteral("/bin/qvd2qvx"),
                                           {in, QStringLiteral("-o"), missing + QStringLiteral("/out.qvx")}, options);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err.toStdString(), ("qvd2qvx: " + in.toUtf8() + ": cannot write in the folder of '" +
                                        missing.toUtf8() + "/out.qvx': " + reason + "\n")
                                           .toStdString());
    }
}
