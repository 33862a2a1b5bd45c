#include "support/test_support.h"

#include "qvx/qvx_files.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstring>

namespace {

struct Result {
    int code;
    QByteArray err;
};

Result qvd2qvx(const QStringList &args)
{
    QProcess p;
    p.start(distDir() + QStringLiteral("/bin/qvd2qvx"), args);
    EXPECT_TRUE(p.waitForFinished(120000));
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardError()};
}

// RFC 4180 records of a CSV text.
std::vector<QStringList> parseCsv(const QByteArray &bytes)
{
    std::vector<QStringList> rows;
    QStringList row;
    QByteArray field;
    bool quoted = false, inQuotes = false;
    auto endField = [&] {
        row << QString::fromUtf8(field);
        field.clear();
        quoted = false;
    };
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (inQuotes) {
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
            if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n')
                ++i;
            endField();
            rows.push_back(row);
            row.clear();
        } else {
            field += c;
        }
    }
    if (!field.isEmpty() || !row.isEmpty()) {
        endField();
        rows.push_back(row);
    }
    return rows;
}

bool sameValue(const QString &a, const QString &b)
{
    bool okA = false, okB = false;
    const double x = a.toDouble(&okA), y = b.toDouble(&okB);
    if (okA && okB)
        return x == y || std::fabs(x - y) <= 1e-12 * std::max(std::fabs(x), std::fabs(y));
    // Qlik trims the blanks around a text when it loads it.
    return a.trimmed() == b.trimmed();
}

class Qvd2Qvx : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    QString copy(const QString &name)
    {
        const QString to = dir.filePath(name);
        QFile::copy(sharedDir() + QStringLiteral("/fixtures/qvd/") + name, to);
        return to;
    }
    // The converted file as CSV, through readQVX and writeCSV.
    QByteArray asCsv(const QString &qvx)
    {
        QProcess p;
        p.start(distDir() + QStringLiteral("/bin/tessaril-run"), {QStringLiteral("convert"), qvx, QStringLiteral("-")});
        EXPECT_TRUE(p.waitForFinished(120000));
        EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
        return p.readAllStandardOutput();
    }
    QTemporaryDir dir;
};

} // namespace

TEST_F(Qvd2Qvx, QliksFilesConvertToTheValuesOfTheirSourceTables)
{
    for (const char *name : {"lego_colors", "lego_inventories", "lego_inventory_sets", "lego_part_categories", "lego_parts",
                             "lego_sets", "lego_themes", "AAPL"}) {
        const QString qvd = copy(QString::fromUtf8(name) + QStringLiteral(".qvd"));
        const Result r = qvd2qvx({qvd});
        ASSERT_EQ(r.code, 0) << name << r.err.toStdString();
        const auto got = parseCsv(asCsv(dir.filePath(QString::fromUtf8(name) + QStringLiteral(".qvx"))));
        const auto expected = parseCsv(readFileBytes(sharedDir() + QStringLiteral("/fixtures/qvd/") + QString::fromUtf8(name) + QStringLiteral(".csv")));
        ASSERT_EQ(got.size(), expected.size()) << name;
        int mismatches = 0;
        for (size_t i = 0; i < got.size() && mismatches < 5; ++i) {
            ASSERT_EQ(got[i].size(), expected[i].size()) << name << " row " << i;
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
    EXPECT_TRUE(readFileBytes(dir.filePath(QStringLiteral("empty.qvx"))).endsWith(QByteArray("</Fields></QvxTableHeader>\0\x1C", 28)));

    ASSERT_EQ(qvd2qvx({copy(QStringLiteral("test_qvd_null.qvd"))}).code, 0);
    const ReadResult nulls = readQvx(QStringLiteral("fileName='%1'").arg(escapedName(dir.filePath(QStringLiteral("test_qvd_null.qvx")))));
    ASSERT_TRUE(nulls.ok);
    const int all = nulls.names.indexOf(QStringLiteral("all Null"));
    ASSERT_GE(all, 0);
    ASSERT_FALSE(nulls.rows.empty());
    for (const QStringList &row : nulls.rows)
        EXPECT_EQ(row[all], QStringLiteral("<null>"));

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

TEST_F(Qvd2Qvx, DamagedFilesFailCleanlyAndLeaveNoOutput)
{
    const QByteArray good = readFileBytes(sharedDir() + QStringLiteral("/fixtures/qvd/tab1.qvd"));
    const qsizetype dataStart = good.indexOf('\0', good.indexOf("</QvdTableHeader>")) + 1;
    auto edit = [&](const char *from, const char *to) {
        QByteArray b = good;
        const qsizetype at = b.indexOf(from);
        EXPECT_GE(at, 0) << from;
        b.replace(at, qsizetype(std::strlen(from)), to);
        return b;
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
        {"too many records", edit("<NoOfRecords>", "<NoOfRecords>99999999"), "more than its index table"},
        {"a bit width past the record", edit("<BitWidth>", "<BitWidth>6"), "bits"},
        {"an index past the symbols", outOfRange, ""},
    };
    int n = 0;
    for (const Case &c : cases) {
        const QString in = dir.filePath(QStringLiteral("bad%1.qvd").arg(n++));
        writeFileBytes(in, c.bytes);
        const Result r = qvd2qvx({in});
        EXPECT_EQ(r.code, 1) << c.what << ": " << r.err.toStdString();
        EXPECT_TRUE(r.err.startsWith("qvd2qvx: " + in.toUtf8() + ": ")) << c.what << ": " << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(c.says)) << c.what << ": " << r.err.toStdString();
        EXPECT_FALSE(QFile::exists(in.left(in.size() - 1) + QLatin1Char('x'))) << c.what;
    }
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).filter(QStringLiteral(".qvx")).size(), 0);
}

TEST_F(Qvd2Qvx, TheRunnerConvertsAQvdFileFirst)
{
    const QString qvd = copy(QStringLiteral("lego_themes.qvd"));
    const QByteArray csv = asCsv(qvd);
    EXPECT_TRUE(csv.startsWith("id,name,parent_id\n")) << csv.left(100).toStdString();
    EXPECT_TRUE(QFile::exists(dir.filePath(QStringLiteral("lego_themes.qvx"))));
}
