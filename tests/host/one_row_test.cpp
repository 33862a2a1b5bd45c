/*
 * Checks how rows store and share their data: reading cells from raw bytes, looking up columns in
 * a schema that several rows share, and allocating cell storage from a RowBuffer. A row holds
 * pointers to its cells, so each test keeps the bytes alive itself. Copied rows share one schema
 * until one of them changes it, and the last test reads such a schema from eight threads at once.
 */
#include "tessaril/one_row.h"
#include "tessaril/row_buffer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

namespace {

struct ColCase {
    int meta;
    // The cell exactly as it lies in memory, including the length prefix of a text.
    QByteArray bytes;
    QString expected; // a null QString stands for "missing"
    bool null;
};

// The bytes are taken in the machine's own order, as a row's cells hold them.
QByteArray f64(double d)
{
    return QByteArray(reinterpret_cast<const char *>(&d), 8);
}
QByteArray u32(quint32 v)
{
    return QByteArray(reinterpret_cast<const char *>(&v), 4);
}

} // namespace

// Each type has its own mark for a missing value: all bits set for 75 and 70, a lone 0x80 for 83.
// An ordinary NaN is a value and prints as nan. The prefix 0x83 is 128 + 2 + 1, so two characters
// follow.
TEST(OneRow, ColGivesEachCellKindAsTheHostPrintsIt)
{
    const ColCase cases[] = {
        {75, u32(0), QStringLiteral("0"), false},
        {75, u32(4294967294u), QStringLiteral("4294967294"), false},
        {75, u32(0xFFFFFFFFu), QString(), true},
        {70, f64(0.1), QStringLiteral("0.1"), false},
        {70, f64(-150), QStringLiteral("-150"), false},
        {70, f64(123456789012.0), QStringLiteral("123456789012"), false},
        {70, f64(1e300), QStringLiteral("1e+300"), false},
        {70, f64(std::numeric_limits<double>::quiet_NaN()), QStringLiteral("nan"), false},
        {70, f64(std::numeric_limits<double>::infinity()), QStringLiteral("inf"), false},
        {70, f64(-std::numeric_limits<double>::infinity()), QStringLiteral("-inf"), false},
        {70, QByteArray(8, char(0xFF)), QString(), true},
        {83, QByteArray(1, char(0x80)), QString(), true},
        {83, QByteArray(1, char(0x81)), QStringLiteral(""), false},
        // "hé" at an odd address behind a one-byte prefix
        {83, QByteArray("\x83h\x00\xE9\x00", 5), QStringLiteral("hé"), false},
    };
    for (const ColCase &c : cases) {
        OneRow row;
        row.setNumberOfColumns(1);
        row.setMetaType(0, MetaInfo(c.meta, -1));
        // The row keeps only a pointer, so this copy must live until the last read of the cell.
        QByteArray storage = c.bytes;
        row.getAllColForWrite()[0] = storage.data();
        const QString got = row.col(0);
        // Qt treats a null and an empty QString as equal, so isNull is checked separately to tell
        // 0x80 from 0x81.
        EXPECT_EQ(got.isNull(), c.null) << c.meta << " " << c.bytes.toHex().constData();
        if (!c.null) {
            EXPECT_EQ(got, c.expected) << c.bytes.toHex().constData();
            EXPECT_FALSE(got.isNull());
        }
        // The size comes from the type and, for a text, its prefix: 0x83 gives 1 + 2 * 2 = 5
        // bytes.
        EXPECT_EQ(hostCellSize(c.meta, storage.constData()), size_t(c.bytes.size()));
    }
}

TEST(OneRow, ColumnLookUpSortKeysAndSharedSchemas)
{
    OneRow a;
    a.setNumberOfColumns(3);
    a.setColName({QStringLiteral("x"), QStringLiteral("y"), QStringLiteral("x")});
    a.setSortInfos({QStringLiteral("y")});
    EXPECT_EQ(a.getIndexOfColumn(QStringLiteral("x")), 0); // the first of two
    EXPECT_EQ(a.getIndexOfColumn(QStringLiteral("y")), 1);
    EXPECT_EQ(a.getIndexOfColumn(QStringLiteral("z")), -1);
    OneRow b;
    b.copyFrom(a);
    EXPECT_EQ(b.schema().get(), a.schema().get());
    b.setColName(1, QStringLiteral("renamed")); // copy on write: a keeps its names
    EXPECT_EQ(a.colName(1), QStringLiteral("y"));
    EXPECT_EQ(b.getIndexOfColumn(QStringLiteral("renamed")), 1);
    // Renaming the column leaves the sort key under its old name.
    EXPECT_EQ(b.sortInfos(), QStringList{QStringLiteral("y")});
}

TEST(RowBuffer, KeepsEveryAllocationOfARecordAndReusesItsBlocks)
{
    RowBuffer arena(64);
    std::vector<char *> ptrs;
    // 20 pieces of 10 bytes do not fit in one block of 64, so further blocks are needed while
    // earlier pointers must stay valid.
    for (int i = 0; i < 20; ++i) {
        char *p = arena.alloc(10);
        std::memset(p, i, 10);
        ptrs.push_back(p);
    }
    char *big = arena.alloc(1000); // larger than a block
    std::memset(big, 0x55, 1000);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(ptrs[size_t(i)][9], char(i));
    arena.reset();
    // After a reset the first block is handed out from its start again, so earlier pointers must
    // no longer be used.
    EXPECT_EQ(arena.alloc(10), ptrs[0]);
}

TEST(OneRow, TheColumnIndexOfASharedSchemaIsBuiltOnceForReadersOnManyThreads)
{
    OneRow source;
    source.setNumberOfColumns(64);
    for (int i = 0; i < 64; ++i)
        source.setColName(i, QStringLiteral("column %1").arg(i));
    // The readers of one link share the schema of the rows they take.
    std::vector<OneRow> readers(8);
    for (OneRow &r : readers)
        r.copyFrom(source);
    // Each thread writes to its own element and the sums are read after the joins, so no lock is
    // needed.
    std::vector<int> wrong(readers.size(), 0);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < readers.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int i = 63; i >= 0; --i)
                wrong[t] += readers[t].getIndexOfColumn(QStringLiteral("column %1").arg(i)) != i;
            wrong[t] += readers[t].getIndexOfColumn(QStringLiteral("none")) != -1;
        });
    }
    for (std::thread &t : threads)
        t.join();
    for (size_t t = 0; t < readers.size(); ++t)
        EXPECT_EQ(wrong[t], 0) << t;
    // A row that changes the shared schema gets one of its own.
    readers[0].setColName(0, QStringLiteral("renamed"));
    EXPECT_EQ(readers[0].getIndexOfColumn(QStringLiteral("renamed")), 0);
    EXPECT_EQ(readers[1].getIndexOfColumn(QStringLiteral("renamed")), -1);
    EXPECT_EQ(readers[1].getIndexOfColumn(QStringLiteral("column 0")), 0);
}
