// readCSV's parse in ranges on several threads against its one-thread
// parse: the same columns, types, values, messages and line numbers, with
// the range size small enough that quotes, line breaks and long fields fall
// on range edges.

#include "support/test_support.h"

#include "host/src/read_csv.h"
#include "tessaril/action_registry.h"
#include "tessaril/graph.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QTemporaryDir>

#include <random>
#include <zlib.h>
#include <string>

#include <gtest/gtest.h>

namespace {

struct Outcome {
    bool ok = false;
    QStringList names;
    std::vector<int> metas;
    std::vector<QStringList> rows;
    QStringList log; // level and text of every line
};

class CsvRanges : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        registry.addHostActions();
    }

    // Reads the file with the readCSV attributes given, on one thread or on
    // four with ranges of rangeBytes.
    Outcome read(const QString &path, const QString &attrs, int threads, size_t rangeBytes = 1 << 20)
    {
        ScopedEnv t("TESSARIL_CSV_THREADS", QByteArray::number(threads));
        ScopedEnv r("TESSARIL_CSV_RANGE_BYTES", QByteArray::number(qulonglong(rangeBytes)));
        RecordingUI ui;
        Graph graph(&registry);
        const QString xml = QStringLiteral("<graph><readCSV id='1' fileName='%1' %2/></graph>")
                                .arg(path.toHtmlEscaped(), attrs);
        QString err;
        EXPECT_TRUE(graph.loadText(xml.toUtf8(), dir.path(), &err)) << err.toStdString();
        auto *sink = new RowSink;
        graph.addAction(sink, 2);
        EXPECT_TRUE(graph.link(1, 0, 2, 0, &err));
        Outcome o;
        o.ok = graph.run();
        o.names = sink->names;
        o.metas = sink->metas;
        o.rows = sink->rows;
        for (const RecordingUI::Line &l : ui.lines)
            o.log << QStringLiteral("%1 %2").arg(l.level).arg(l.text);
        return o;
    }

    // Compares the one-thread read with reads in ranges of each size given;
    // the first, smallest size must have been read in ranges (a larger one
    // may leave too little after the first rows).
    void compare(const QString &path, const QString &attrs, const std::vector<size_t> &sizes)
    {
        const Outcome one = read(path, attrs, 1);
        for (size_t size : sizes) {
            SCOPED_TRACE("ranges of " + std::to_string(size) + " bytes");
            const int64_t before = ActionReadCSV::rangeReads();
            const Outcome many = read(path, attrs, 4, size);
            if (size == sizes.front())
                EXPECT_EQ(ActionReadCSV::rangeReads(), before + 1) << "the file was not read in ranges";
            EXPECT_EQ(many.ok, one.ok);
            EXPECT_EQ(many.names, one.names);
            EXPECT_EQ(many.metas, one.metas);
            EXPECT_EQ(many.log, one.log);
            ASSERT_EQ(many.rows.size(), one.rows.size());
            for (size_t i = 0; i < one.rows.size(); ++i) {
                if (many.rows[i] != one.rows[i]) {
                    ADD_FAILURE() << "row " << i + 1 << ": " << many.rows[i].join('|').toStdString() << " instead of "
                                  << one.rows[i].join('|').toStdString();
                    break;
                }
            }
        }
    }

    QString write(const std::string &name, const std::string &bytes)
    {
        const QString path = dir.filePath(QString::fromStdString(name));
        writeFileBytes(path, QByteArray::fromStdString(bytes));
        return path;
    }

    QTemporaryDir dir;
    ActionRegistry registry;
};

// Rows of an integer, a float and two texts; the texts take quotes, doubled
// quotes, delimiters and line breaks (LF and CRLF) inside quotes now and then.
std::string generated(int rows, const std::string &eol, unsigned seed)
{
    std::mt19937 rng(seed);
    const char *texts[] = {"plain",        "\"with, comma\"", "\"line\nbreak\"", "\"crlf\r\ninside\"",
                           "\"say \"\"hi\"\"\"", "\"\"",     "",               "\"\n\"",
                           "\"\r\n\r\n\"",    "K\xC3\xA4se",    "\"\"\"\"",       "\",\n,\r\n\""};
    std::string s = "n,x,t,u" + eol;
    for (int i = 0; i < rows; ++i) {
        s += std::to_string(i) + ',' + std::to_string(i) + '.' + std::to_string(rng() % 100) + ',';
        s += texts[rng() % std::size(texts)];
        s += ',';
        s += texts[rng() % std::size(texts)];
        s += eol;
    }
    return s;
}

const std::vector<size_t> edgeSizes = {1, 2, 3, 5, 7, 8, 13, 16, 31, 64, 100, 333, 1024};
// For the larger files: a few thousand ranges at most.
std::vector<size_t> sizesFor(qint64 fileBytes)
{
    return {size_t(fileBytes / 3000) + 1, size_t(fileBytes / 700) + 7, size_t(fileBytes / 90) + 13, 4096};
}

TEST_F(CsvRanges, GeneratedFilesReadAsOnOneThread)
{
    struct Case {
        const char *name;
        std::string bytes;
        bool large = false;
    };
    std::string longField = "a,b\n1,\"" + std::string(100000, 'x') + "\n" + std::string(70000, 'y') + "\"\n";
    for (int i = 0; i < 1200; ++i)
        longField += std::to_string(i) + (i % 300 == 7 ? ",\"" + std::string(50000, 'q') + "\"\n" : ",v\n");
    longField += "9," + std::string(200000, 'z') + "\n";
    std::string blank = "a,b\n";
    for (int i = 0; i < 1300; ++i)
        blank += std::to_string(i) + ",\"t\r\n" + std::to_string(i) + "\"" + (i % 3 ? "\n\n" : "\r\n\r\n\r\n");
    std::string lastWithout = generated(1100, "\n", 3);
    lastWithout += "1,2.5,\"last\nvalue\",end";
    std::string crOnly = "a,b\r";
    for (int i = 0; i < 1100; ++i)
        crOnly += std::to_string(i) + ",\"x\ny\"\r";
    const Case cases[] = {
        {"LF", generated(1100, "\n", 1)},
        {"CRLF", generated(1100, "\r\n", 2)},
        {"BOM", "\xEF\xBB\xBF" + generated(1100, "\r\n", 4)},
        {"long fields", longField, true},
        {"empty lines", blank},
        {"last line without a line break", lastWithout},
        {"CR line ends", crOnly},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = write("gen.csv", c.bytes);
        const std::vector<size_t> sizes = c.large ? sizesFor(qint64(c.bytes.size())) : edgeSizes;
        compare(path, QString(), sizes);
        // Declared types: the ranges start right after the header.
        const int columns = int(std::count(c.bytes.begin(), c.bytes.begin() + ptrdiff_t(c.bytes.find_first_of("\r\n")), ',')) + 1;
        QStringList text;
        for (int i = 0; i < columns; ++i)
            text << QStringLiteral("text");
        compare(path, QStringLiteral("types='%1'").arg(text.join(',')), sizes);
    }
}

TEST_F(CsvRanges, MessagesComeWithTheSameRowsAndLines)
{
    struct Case {
        const char *name;
        std::string tail; // after 1200 good rows of "int,float,text"
    };
    const Case cases[] = {
        {"a wrong field count", "5,1.5,a\n\"two\nlines\",1\n6,2.5\n"},
        {"a value that is not a number", "5,1.5,\"a\nb\"\n6,x,c\n"},
        {"an integer too large", "5,1.5,a\n3000000000,1,c\n"},
        {"bytes that are not UTF-8", "5,1.5,\xFF\n\xC3(,1,\"\n\xFE\"\n7,2,\xE2\x82\n"},
        {"a character after a closing quote", "5,1.5,\"a\"b\n"},
        {"an unclosed quote", "5,1.5,\"a\n6,2,b\n7,3,c\n"},
        {"an integer a double cannot hold", "5,12345678901234567,a\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string s = "i,f,t\n";
        for (int i = 0; i < 1200; ++i)
            s += std::to_string(i) + ',' + std::to_string(i) + ".25,\"r\n" + std::to_string(i) + "\"\n";
        s += c.tail;
        for (int i = 0; i < 50; ++i)
            s += "1,2,after\n";
        const QString path = write("msg.csv", s);
        compare(path, QString(), {3, 16, 64, 1000, 4096});
    }
}

TEST_F(CsvRanges, EveryCsvFileOfTheSourcesReadsAsOnOneThread)
{
    QStringList files;
    for (const QString &root : {QStringLiteral(TESSARIL_SOURCE_DIR "/examples"), QStringLiteral(TESSARIL_SOURCE_DIR "/tests"),
                                QStringLiteral(TESSARIL_SHARED_DIR "/fixtures")}) {
        QDirIterator it(root, {QStringLiteral("*.csv")}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext())
            files << it.next();
    }
    ASSERT_FALSE(files.isEmpty());
    for (const QString &file : files) {
        SCOPED_TRACE(file.toStdString());
        const Outcome one = read(file, QString(), 1);
        QStringList text;
        for (int i = 0; i < one.names.size(); ++i)
            text << QStringLiteral("text");
        compare(file, QStringLiteral("types='%1'").arg(text.join(',')), sizesFor(QFileInfo(file).size()));
        // As a file of 1500 copies of its records, for types inferred from
        // the first rows and ranges after them.
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QByteArray all = f.readAll();
        const qsizetype body = all.indexOf('\n') + 1;
        QByteArray big = all;
        if (!big.endsWith('\n'))
            big += '\n';
        while (big.count('\n') < 1500)
            big += all.mid(body) + (all.endsWith('\n') ? "" : "\n");
        const QString copy = dir.filePath(QStringLiteral("copies.csv"));
        writeFileBytes(copy, big);
        compare(copy, QString(), sizesFor(big.size()));
    }
}

} // namespace

namespace {

TEST_F(CsvRanges, AReaderStoppedWhileRangesAreParsedEndsCleanly)
{
    const QString path = write("stop.csv", generated(6000, "\r\n", 9));
    const Outcome one = read(path, QString(), 1);
    ASSERT_TRUE(one.ok);
    for (int after : {1001, 1500, 5000}) {
        SCOPED_TRACE(after);
        ScopedEnv t("TESSARIL_CSV_THREADS", "4");
        ScopedEnv r("TESSARIL_CSV_RANGE_BYTES", "97");
        RecordingUI ui;
        Graph graph(&registry);
        QString err;
        ASSERT_TRUE(graph.loadText(QStringLiteral("<graph><readCSV id='1' fileName='%1'/></graph>").arg(path).toUtf8(),
                                   dir.path(), &err));
        auto *sink = new RowSink;
        sink->stopAfter = after;
        graph.addAction(sink, 2);
        ASSERT_TRUE(graph.link(1, 0, 2, 0, &err));
        const int64_t before = ActionReadCSV::rangeReads();
        EXPECT_TRUE(graph.run());
        EXPECT_EQ(ActionReadCSV::rangeReads(), before + 1);
        ASSERT_EQ(sink->rows.size(), size_t(after));
        EXPECT_TRUE(std::equal(sink->rows.begin(), sink->rows.end(), one.rows.begin()));
    }
}

} // namespace

namespace {

// Input that is decoded or unpacked as it is read has no byte offsets to
// cut at: it keeps the one-thread reader, and reads the same values.
TEST_F(CsvRanges, CompressedAndOtherEncodedFilesAreReadOnOneThread)
{
    const std::string utf8 = generated(3000, "\n", 5);
    const QString plain = write("plain.csv", utf8);
    const Outcome expected = read(plain, QString(), 1);
    ASSERT_TRUE(expected.ok);

    const QString gzPath = dir.filePath(QStringLiteral("packed.csv.gz"));
    gzFile gz = gzopen(QFile::encodeName(gzPath).constData(), "wb1");
    ASSERT_NE(gz, nullptr);
    ASSERT_EQ(gzwrite(gz, utf8.data(), unsigned(utf8.size())), int(utf8.size()));
    ASSERT_EQ(gzclose(gz), Z_OK);
    const QString utf16 = dir.filePath(QStringLiteral("wide.csv"));
    const QString text = QString::fromStdString(utf8);
    QByteArray wide("\xFF\xFE");
    wide.append(reinterpret_cast<const char *>(text.utf16()), text.size() * 2);
    writeFileBytes(utf16, wide);
    const QString latin1 = dir.filePath(QStringLiteral("latin1.csv"));
    writeFileBytes(latin1, text.toLatin1());

    struct Case {
        const char *name;
        QString path;
        QString attrs;
    };
    const Case cases[] = {
        {"gzip", gzPath, QString()},
        {"UTF-16 with its mark", utf16, QString()},
        {"Latin-1", latin1, QStringLiteral("encoding='Latin-1'")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t before = ActionReadCSV::rangeReads();
        const Outcome o = read(c.path, c.attrs, 4, 7);
        EXPECT_EQ(ActionReadCSV::rangeReads(), before);
        EXPECT_TRUE(o.ok);
        EXPECT_EQ(o.names, expected.names);
        EXPECT_EQ(o.metas, expected.metas);
        EXPECT_TRUE(o.rows == expected.rows);
    }
}

} // namespace

namespace {

// Every cell's bytes of every row, as the reader's rows point at them when
// they are taken. With two pins it takes the first row of pin 0, then all
// of pin 1, then the rest of pin 0: the rows of pin 0 wait in their link
// meanwhile, and with them the ranges their cells are in.
class CellBytesSink : public ActionItem {
public:
    explicit CellBytesSink(int pins) : ActionItem(XMLNode(), nullptr) { m_nbInputPins = pins; }
    const char *getClassName() const override { return "cellBytesSink"; }
    QString getDescription() const override { return {}; }
    void saveParameters(QTextStream &) override {}
    void setRunRoutine() override { installRunRoutine(&CellBytesSink::take); }
    ActionItem *createFromXML(const XMLNode &, GlobalParameters *) override { return nullptr; }
    std::vector<std::vector<std::string>> rows[2];

private:
    static std::vector<std::string> bytesOf(const OneRow &row)
    {
        std::vector<std::string> cells;
        for (int i = 0; i < row.nCol(); ++i)
            cells.emplace_back(row.cell(i), hostCellSize(row.getMetaType(i).type, row.cell(i)));
        return cells;
    }
    bool take()
    {
        const OneRow *first = getNextRowFromInPin(0);
        if (!first)
            return true;
        rows[0].push_back(bytesOf(*first));
        if (numberOfInputPins() < 2)
            return false;
        while (const OneRow *in = getNextRowFromInPin(1))
            rows[1].push_back(bytesOf(*in));
        while (const OneRow *in = getNextRowFromInPin(0))
            rows[0].push_back(bytesOf(*in));
        return true;
    }
};

// Ranges of a few records each turn over many times while the link's
// batches point at the cells of the ranges before: each cell arrives as the
// one-thread read gives it, byte for byte, whether the reader takes rows as
// they come or leaves them waiting in the link. Rows with bytes that are
// not UTF-8 are converted on the reader's own thread, among the others.
TEST_F(CsvRanges, CellsInRangesStayAsParsedWhileTheLinkHoldsThem)
{
    std::string text = "n,x,t,u\n";
    for (int i = 0; i < 60000; ++i) {
        text += std::to_string(i) + ',' + std::to_string(i % 977) + '.' + std::to_string(i % 10) + ',';
        text += i % 11 == 4 ? "\"quoted, " + std::to_string(i) + "\"" : "t" + std::string(size_t(i % 23), 'a' + char(i % 26));
        text += i % 401 == 9 ? ",bad \xFF\n" : ",u" + std::to_string(i * 7) + "\n";
    }
    const QString path = write("held.csv", text);
    auto readBytes = [&](int csvThreads, int graphThreads, int pins) {
        ScopedEnv t("TESSARIL_CSV_THREADS", QByteArray::number(csvThreads));
        ScopedEnv r("TESSARIL_CSV_RANGE_BYTES", "400");
        RecordingUI ui;
        Graph graph(&registry);
        QString err;
        EXPECT_TRUE(graph.loadText(QStringLiteral("<graph><readCSV id='1' fileName='%1'/></graph>").arg(path).toUtf8(),
                                   dir.path(), &err))
            << err.toStdString();
        graph.setThreads(graphThreads);
        auto *sink = new CellBytesSink(pins);
        graph.addAction(sink, 2);
        for (int pin = 0; pin < pins; ++pin)
            EXPECT_TRUE(graph.link(1, 0, 2, pin, &err)) << err.toStdString();
        EXPECT_TRUE(graph.run());
        std::vector<std::vector<std::vector<std::string>>> got;
        for (int pin = 0; pin < pins; ++pin)
            got.push_back(std::move(sink->rows[pin]));
        return got;
    };
    const auto one = readBytes(1, 1, 1);
    ASSERT_EQ(one.front().size(), 60000u);
    struct Case {
        const char *name;
        int graphThreads;
        int pins;
    };
    const Case cases[] = {
        {"pipelined, rows taken as they come", 0, 1},
        {"pipelined, rows left waiting in the link", 0, 2},
        {"on one thread", 1, 1},
        {"on one thread, rows left waiting in the link", 1, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t before = ActionReadCSV::rangeReads();
        const auto many = readBytes(4, c.graphThreads, c.pins);
        EXPECT_EQ(ActionReadCSV::rangeReads(), before + 1) << "the file was not read in ranges";
        for (int pin = 0; pin < c.pins; ++pin) {
            SCOPED_TRACE(pin);
            const auto &rows = many[size_t(pin)];
            ASSERT_EQ(rows.size(), one.front().size());
            size_t differ = 0;
            for (size_t i = 0; i < rows.size(); ++i)
                if (rows[i] != one.front()[i] && ++differ <= 3)
                    ADD_FAILURE() << "row " << i + 1 << " differs";
            EXPECT_EQ(differ, 0u);
        }
    }
}

} // namespace
