// readQVD's decode of a large table on several threads against its
// one-thread read: the same columns, cells (byte for byte), messages and
// rows before a damaged record, with ranges small enough that every kind of
// row edge, limit and column choice falls on a range edge or inside one.
#include "qvd/action_read_qvd.h"

#include "support/program_run.h"
#include "support/test_support.h"

#include "tessaril/graph.h"
#include "tessaril/one_row.h"
#include "tessaril/text_cell.h"
#include "tessaril/xml_node.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace {

// Keeps every row as the bytes of its cells, each after its size.
class CellSink : public ActionItem {
public:
    CellSink() : ActionItem(XMLNode(), nullptr) { m_nbInputPins = 1; }
    const char *getClassName() const override { return "cellSink"; }
    QString getDescription() const override { return QStringLiteral("cell sink"); }
    void saveParameters(QTextStream &) override {}
    void setRunRoutine() override { installRunRoutine(&CellSink::take); }
    ActionItem *createFromXML(const XMLNode &, GlobalParameters *) override { return nullptr; }

    QStringList names;
    std::vector<int> metas;
    std::vector<QByteArray> rows;
    long stopAfter = -1; // stop taking rows (not a failure) after so many

private:
    bool take()
    {
        if (stopAfter >= 0 && long(rows.size()) >= stopAfter)
            return true;
        const OneRow *row = getNextRowFromInPin(0);
        if (!row)
            return true;
        if (rows.empty()) {
            names = row->getColNamesDeep();
            for (const MetaInfo &m : row->getMetaDataDeep())
                metas.push_back(m.type);
        }
        QByteArray bytes;
        for (int i = 0; i < row->nCol(); ++i) {
            const char *cell = row->cell(i);
            size_t size;
            if (metas[size_t(i)] == cells::metaInteger) {
                size = 4;
            } else if (metas[size_t(i)] == cells::metaFloat) {
                size = 8;
            } else {
                int prefix = 0;
                const uint32_t length = cells::readPrefix(cell, &prefix);
                size = size_t(prefix) + (length > 0 ? size_t(length - 1) * 2 : 0);
            }
            bytes += QByteArray::number(qulonglong(size)) + ':';
            bytes.append(cell, qsizetype(size));
        }
        rows.push_back(bytes);
        return false;
    }
};

struct Read {
    bool ok = false;
    QStringList names;
    std::vector<int> metas;
    std::vector<QByteArray> rows;
    QStringList log; // level and text of every line
    bool inRanges = false;
};

// Reads a QVD with readQVD (attributes and children as given) on one
// thread, or on four in ranges of rangeRows rows.
Read readQvd(const QString &path, const QString &attrs, const QString &children, int threads, long rangeRows,
             long stopAfter = -1)
{
    ScopedEnv t("TESSARIL_QVD_THREADS", QByteArray::number(threads));
    ScopedEnv r("TESSARIL_QVD_RANGE_ROWS", QByteArray::number(qlonglong(rangeRows)));
    RecordingUI ui;
    Graph g;
    const QByteArray xml = QStringLiteral("<readQVD fileName='%1' %2>%3</readQVD>")
                               .arg(path.toHtmlEscaped(), attrs, children)
                               .toUtf8();
    g.addAction(new ActionReadQVD(XMLNode::parseString(xml, "readQVD"), nullptr), 1);
    auto *sink = new CellSink;
    sink->stopAfter = stopAfter;
    g.addAction(sink, 2);
    g.link(1, 0, 2, 0, nullptr);
    const int64_t before = ActionReadQVD::rangeReads();
    Read out;
    out.ok = g.run();
    out.inRanges = ActionReadQVD::rangeReads() > before;
    out.names = sink->names;
    out.metas = sink->metas;
    out.rows = sink->rows;
    for (const RecordingUI::Line &l : ui.lines)
        out.log << QStringLiteral("%1 %2").arg(l.level).arg(l.text);
    return out;
}

// Expects the read in ranges of each size to be the one-thread read; the
// first, smallest size must have been read in ranges when inRanges is set.
void expectSameOnThreads(const QString &path, const QString &attrs, const QString &children,
                         const std::vector<long> &sizes, bool inRanges = true)
{
    const Read one = readQvd(path, attrs, children, 1, sizes.front());
    EXPECT_FALSE(one.inRanges);
    for (long size : sizes) {
        SCOPED_TRACE("ranges of " + std::to_string(size) + " rows");
        const Read many = readQvd(path, attrs, children, 4, size);
        if (inRanges && size == sizes.front())
            EXPECT_TRUE(many.inRanges) << "the table was not read in ranges";
        EXPECT_EQ(many.ok, one.ok);
        EXPECT_EQ(many.names, one.names);
        EXPECT_EQ(many.metas, one.metas);
        EXPECT_EQ(many.log, one.log);
        ASSERT_EQ(many.rows.size(), one.rows.size());
        for (size_t i = 0; i < one.rows.size(); ++i) {
            if (many.rows[i] != one.rows[i]) {
                ADD_FAILURE() << "row " << i + 1 << " differs";
                break;
            }
        }
    }
}

// A field of a generated QVD: its symbols (as they lie in the table), the
// bits of its record field, its bias and its NumberFormat element.
struct MadeField {
    QString name;
    std::vector<QByteArray> symbols;
    int width = 0;
    int bias = 0;
    QString format = QStringLiteral("<NumberFormat><Type>UNKNOWN</Type><Fmt></Fmt></NumberFormat>");
};

QByteArray symbolBytes(int type, int64_t number, double real, const QByteArray &text)
{
    QByteArray b(1, char(type));
    if (type == 1 || type == 5) {
        const int32_t v = int32_t(number);
        b.append(reinterpret_cast<const char *>(&v), 4);
    }
    if (type == 2 || type == 6)
        b.append(reinterpret_cast<const char *>(&real), 8);
    if (type >= 4)
        b += text + '\0';
    return b;
}

// Writes a QVD of these fields, each row a list of record values (the
// symbol number before its bias), bit-packed as Qlik packs them.
void writeQvd(const QString &path, const std::vector<MadeField> &fields, const std::vector<std::vector<uint64_t>> &rows)
{
    QByteArray symbols;
    QString headers;
    int offset = 0;
    for (const MadeField &f : fields) {
        const qsizetype start = symbols.size();
        for (const QByteArray &s : f.symbols)
            symbols += s;
        headers += QStringLiteral("<QvdFieldHeader><FieldName>%1</FieldName><BitOffset>%2</BitOffset><BitWidth>%3"
                                  "</BitWidth><Bias>%4</Bias>%5<NoOfSymbols>%6</NoOfSymbols><Offset>%7</Offset>"
                                  "<Length>%8</Length></QvdFieldHeader>")
                       .arg(f.name)
                       .arg(offset)
                       .arg(f.width)
                       .arg(f.bias)
                       .arg(f.format)
                       .arg(f.symbols.size())
                       .arg(start)
                       .arg(symbols.size() - start);
        offset += f.width;
    }
    const int recordBytes = (offset + 7) / 8;
    QByteArray index;
    for (const std::vector<uint64_t> &row : rows) {
        std::vector<unsigned char> record(size_t(recordBytes) + 8, 0);
        int at = 0;
        for (size_t c = 0; c < fields.size(); ++c) {
            for (int b = 0; b < fields[c].width; ++b, ++at)
                if ((row[c] >> b) & 1)
                    record[size_t(at / 8)] |= static_cast<unsigned char>(1u << (at % 8));
        }
        index.append(reinterpret_cast<const char *>(record.data()), recordBytes);
    }
    const QByteArray header =
        QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<QvdTableHeader><TableName>t"
                       "</TableName><Fields>%1</Fields><RecordByteSize>%2</RecordByteSize><NoOfRecords>%3"
                       "</NoOfRecords><Offset>%4</Offset><Length>%5</Length></QvdTableHeader>\r\n")
            .arg(headers)
            .arg(recordBytes)
            .arg(rows.size())
            .arg(symbols.size())
            .arg(index.size())
            .toUtf8();
    writeFileBytes(path, header + '\0' + symbols + index);
}

// Fields of every kind: numbers, texts short and long (some not ASCII),
// duals of both number kinds with formats that duals='3' reads, NULL
// symbols below a negative bias, a field of one symbol and no bits, and
// widths that cross bytes.
std::vector<MadeField> mixedFields()
{
    std::vector<MadeField> f(8);
    f[0].name = QStringLiteral("id");
    for (int s = 0; s < 3001; ++s)
        f[0].symbols.push_back(symbolBytes(1, s * 7 - 5000, 0, {}));
    f[0].width = 12;
    f[1].name = QStringLiteral("amount");
    for (int s = 0; s < 97; ++s)
        f[1].symbols.push_back(symbolBytes(2, 0, s * 0.37 - 3.5, {}));
    f[1].width = 7;
    f[2].name = QStringLiteral("name");
    for (int s = 0; s < 40; ++s)
        f[2].symbols.push_back(
            symbolBytes(4, 0, 0, QByteArray("n\xc3\xa9") + QByteArray(s * 13 % 300, char('a' + s % 26)) + QByteArray::number(s)));
    f[2].width = 6;
    f[3].name = QStringLiteral("maybe");
    for (int s = 0; s < 5; ++s)
        f[3].symbols.push_back(symbolBytes(4, 0, 0, "m" + QByteArray::number(s)));
    f[3].width = 3; // 0 and 1 are NULL below the bias
    f[3].bias = -2;
    f[4].name = QStringLiteral("day");
    for (int s = 0; s < 30; ++s)
        f[4].symbols.push_back(symbolBytes(5, 45000 + s, 0, "day " + QByteArray::number(s)));
    f[4].width = 5;
    f[4].format = QStringLiteral("<NumberFormat><Type>DATE</Type><nDec>0</nDec><UseThou>0</UseThou><Fmt>YYYY-MM-DD</Fmt>"
                                 "<Dec>.</Dec><Thou>,</Thou></NumberFormat>");
    f[5].name = QStringLiteral("price");
    for (int s = 0; s < 11; ++s)
        f[5].symbols.push_back(symbolBytes(6, 0, s * 1.25, "$" + QByteArray::number(s * 1.25)));
    f[5].width = 4;
    f[5].bias = -2;
    f[5].format = QStringLiteral("<NumberFormat><Type>MONEY</Type><nDec>2</nDec><UseThou>1</UseThou><Fmt>$#,##0.00"
                                 "</Fmt><Dec>.</Dec><Thou>,</Thou></NumberFormat>");
    f[6].name = QStringLiteral("same");
    f[6].symbols.push_back(symbolBytes(4, 0, 0, "always"));
    f[6].width = 0;
    f[7].name = QStringLiteral("code");
    for (int s = 0; s < 600; ++s)
        f[7].symbols.push_back(symbolBytes(s % 2 ? 5 : 1, s, 0, "c" + QByteArray::number(s)));
    f[7].width = 10;
    return f;
}

std::vector<std::vector<uint64_t>> mixedRows(const std::vector<MadeField> &fields, long count)
{
    std::mt19937_64 random(20270103);
    std::vector<std::vector<uint64_t>> rows{size_t(count)};
    for (auto &row : rows)
        for (const MadeField &f : fields) {
            // Record values from 0 to symbols - bias - 1: with a bias of
            // -2, 0 and 1 are NULL.
            const uint64_t values = uint64_t(qint64(f.symbols.size()) - f.bias);
            row.push_back(f.width == 0 ? 0 : random() % values);
        }
    return rows;
}

class ReadQvdThreads : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    QTemporaryDir dir;
};

} // namespace

TEST_F(ReadQvdThreads, EveryFixtureReadsAsOnOneThread)
{
    QStringList files;
    for (const QString &folder : {sharedDir() + QStringLiteral("/fixtures/qvd"), sourceDir() + QStringLiteral("/tests/data/qvd")})
        for (const QFileInfo &f : QDir(folder).entryInfoList({QStringLiteral("*.qvd")}, QDir::Files, QDir::Name))
            files << f.filePath();
    ASSERT_GE(files.size(), 15);
    for (const QString &file : files) {
        SCOPED_TRACE(file.toStdString());
        QvdFile qvd;
        QString error;
        // A table of at least four rows is read in ranges of one row.
        const bool inRanges = qvd.open(file, &error) && qvd.recordCount >= 4 && !qvd.fields.empty();
        // One fixture claims nearly 2^63 records of no bytes.
        const QString limit = qvd.recordCount > 100000 ? QStringLiteral(" limit='5003'") : QString();
        for (const char *attrs : {"", "keepDuals='1' duals='1' isoDates='1'", "keepDuals='1' duals='3'"}) {
            SCOPED_TRACE(attrs);
            expectSameOnThreads(file, QLatin1String(attrs) + limit, QString(), {1, 3}, inRanges);
        }
    }
}

TEST_F(ReadQvdThreads, EveryDualsChoiceColumnsAndLimitsReadAsOnOneThread)
{
    const std::vector<MadeField> fields = mixedFields();
    const long rows = 10007; // ranges of 64 end with a short one
    const QString file = dir.filePath(QStringLiteral("mixed.qvd"));
    writeQvd(file, fields, mixedRows(fields, rows));
    struct Case {
        const char *what;
        QString attrs;
        QString children;
        std::vector<long> sizes;
    } cases[] = {
        {"all columns, one-row ranges", QString(), QString(), {1}},
        {"all columns, ranges at odd rows", QString(), QString(), {7, 64, 1000, 2501}},
        {"duals 0, kept", QStringLiteral("keepDuals='1' duals='0'"), QString(), {64, 999}},
        {"duals 1, kept, ISO dates", QStringLiteral("keepDuals='1' duals='1' isoDates='1'"), QString(), {64, 999}},
        {"duals 2, kept", QStringLiteral("keepDuals='1' duals='2'"), QString(), {64, 999}},
        {"duals 3, kept", QStringLiteral("keepDuals='1' duals='3'"), QString(), {64, 999}},
        {"duals 3, ISO dates", QStringLiteral("duals='3' isoDates='1'"), QString(), {64}},
        {"columns chosen and reordered", QString(),
         QStringLiteral("<ToRead><s>price</s><s>same</s><s>maybe</s><s>id</s></ToRead>"), {64, 333}},
        {"one column of no bits", QString(), QStringLiteral("<ToRead><s>same</s></ToRead>"), {64}},
        {"a limit inside a range", QStringLiteral("limit='6417'"), QString(), {64}},
        {"a limit at a range edge", QStringLiteral("limit='6400'"), QString(), {64}},
        {"a limit one row past a range edge", QStringLiteral("limit='6401'"), QString(), {64}},
        {"a limit of four ranges exactly", QStringLiteral("limit='256'"), QString(), {64}},
        {"a limit past the end", QStringLiteral("limit='20000'"), QString(), {64}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        expectSameOnThreads(file, c.attrs, c.children, c.sizes);
    }
    // The cases above read the rows asked for, not the same wrong ones.
    const Read limited = readQvd(file, QStringLiteral("limit='6417'"), QString(), 4, 64);
    EXPECT_TRUE(limited.ok);
    EXPECT_EQ(limited.rows.size(), 6417u);
    const Read all = readQvd(file, QString(), QString(), 1, 64);
    EXPECT_EQ(all.rows.size(), size_t(rows));
    EXPECT_EQ(all.names.size(), 8);
}

TEST_F(ReadQvdThreads, ADamagedRecordFailsAfterTheSameRows)
{
    // Record values past a field's symbols, in two fields: the first in
    // row order (then field order) is the one the read stops at.
    struct Case {
        const char *what;
        std::vector<std::pair<long, size_t>> bad; // row, field
        long rangeRows;
        const char *message;
    } cases[] = {
        {"inside a range", {{4321, 7}}, 64, "record 4322: the symbol number"},
        {"a range's first row", {{4288, 1}}, 64, "record 4289: the symbol number"},
        {"a later field in an earlier row", {{5100, 0}, {5000, 7}}, 1000, "record 5001: the symbol number"},
        {"two fields of one row", {{700, 7}, {700, 1}}, 64, "field 'amount'"},
    };
    std::vector<MadeField> fields = mixedFields();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::vector<uint64_t>> rows = mixedRows(fields, 9000);
        for (const auto &[row, field] : c.bad)
            rows[size_t(row)][field] = uint64_t((1 << fields[field].width) - 1);
        const QString file = dir.filePath(QStringLiteral("bad.qvd"));
        writeQvd(file, fields, rows);
        expectSameOnThreads(file, QString(), QString(), {c.rangeRows});
        const Read many = readQvd(file, QString(), QString(), 4, c.rangeRows);
        EXPECT_FALSE(many.ok);
        EXPECT_EQ(many.rows.size(), size_t(c.bad.back().first < c.bad.front().first ? c.bad.back().first
                                                                                     : c.bad.front().first));
        EXPECT_TRUE(many.log.join('\n').contains(QLatin1String(c.message))) << many.log.join('\n').toStdString();
    }
}

TEST_F(ReadQvdThreads, ARunThatStopsTakingRowsEndsWithItsThreads)
{
    const std::vector<MadeField> fields = mixedFields();
    const QString file = dir.filePath(QStringLiteral("mixed.qvd"));
    writeQvd(file, fields, mixedRows(fields, 20000));
    const Read whole = readQvd(file, QString(), QString(), 1, 16);
    ASSERT_EQ(whole.rows.size(), 20000u);
    // A sink that takes no row at all may end before the reader starts,
    // with no range read: every case takes one row at least.
    for (long after : {1L, 100L, 5003L, 19999L}) {
        SCOPED_TRACE(after);
        // Ranges of 16 rows: the decoders are far ahead when the sink stops.
        const Read part = readQvd(file, QString(), QString(), 4, 16, after);
        EXPECT_TRUE(part.ok);
        EXPECT_TRUE(part.inRanges);
        ASSERT_EQ(part.rows.size(), size_t(after));
        EXPECT_TRUE(std::equal(part.rows.begin(), part.rows.end(), whole.rows.begin()));
    }
}

TEST_F(ReadQvdThreads, ConvertRunsWriteTheSameCsvOnThreadsAsOnOne)
{
    // Enough rows for the ranges a convert run chooses itself.
    const std::vector<MadeField> fields = mixedFields();
    const QString file = dir.filePath(QStringLiteral("large.qvd"));
    writeQvd(file, fields, mixedRows(fields, 70001));
    auto convert = [&](const char *threads, const char *scheduler) {
        ProgramOptions options;
        options.environment << QStringLiteral("TESSARIL_QVD_THREADS=%1").arg(QLatin1String(threads));
        const QString out = dir.filePath(QStringLiteral("out.csv"));
        const ProgramResult p = runProgram(distDir() + QStringLiteral("/bin/tessaril-run"),
                                           {QStringLiteral("--threads"), QLatin1String(scheduler),
                                            QStringLiteral("convert"), file, out},
                                           options);
        EXPECT_EQ(p.exitCode, 0) << p.err.toStdString();
        return readFileBytes(out);
    };
    const QByteArray one = convert("1", "2");
    EXPECT_EQ(one.count('\n'), 70002);
    for (const char *scheduler : {"2", "1"}) {
        SCOPED_TRACE(scheduler);
        const QByteArray many = convert("4", scheduler);
        EXPECT_TRUE(many == one) << "the CSV differs";
    }
}
