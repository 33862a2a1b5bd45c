/*
 * Checks the byte layout of row cells, first the length prefix alone, then whole text cells read
 * back through OneRow and hostCellSize.
 */
#include "plugin/row_cells.h"
#include "plugin/text_number.h"

#include "tessaril/one_row.h"

#include <QByteArray>
#include <QString>

#include <gtest/gtest.h>

TEST(RowCells, LengthPrefixBytes)
{
    // A prefix holds seven bits per byte, lowest first, and its last byte has the top bit set: 200
    // is 72 + 1 * 128, giving 0x48 0x81. A lone 0xFF is not written, so 127 takes two bytes.
    struct Case {
        uint32_t L;
        QByteArray bytes;
    } cases[] = {
        {0, QByteArray("\x80", 1)},
        {1, QByteArray("\x81", 1)},
        {126, QByteArray("\xFE", 1)},
        {127, QByteArray("\x7F\x80", 2)},
        {200, QByteArray("\x48\x81", 2)},
        {16384, QByteArray("\x00\x00\x81", 3)},
        {0x0FFFFFFF, QByteArray("\x7F\x7F\x7F\xFF", 4)},
    };
    for (const Case &c : cases) {
        char buf[8] = {};
        char *start = cells::writePrefixBefore(buf + 4, c.L);
        EXPECT_EQ(QByteArray(start, int(buf + 4 - start)), c.bytes) << c.L;
        EXPECT_EQ(cells::prefixLength(c.L), c.bytes.size()) << c.L;
        int n = 0;
        EXPECT_EQ(cells::readPrefix(start, &n), c.L);
        EXPECT_EQ(n, c.bytes.size());
    }
    // Readers take any last byte of 128 or more, 0xFF included.
    int n = 0;
    EXPECT_EQ(cells::readPrefix("\x05\xFF", &n), 5u + (127u << 7));
    EXPECT_EQ(n, 2);
}

TEST(RowCells, CellsThePluginBuildsReadBackThroughTheHost)
{
    // The stored length is the unit count plus one, so these sizes give 1, 126, 127 and 16384,
    // with prefixes of 1, 1, 2 and 3 bytes.
    for (int units : {0, 125, 126, 16383}) {
        const QByteArray utf8(units, 'a');
        std::vector<char> storage(4 + size_t(units) * 2 + 4);
        bool invalid = true;
        char *cell = utf8ToTextCell(utf8.constData(), int(utf8.size()), storage.data() + 4, invalid);
        EXPECT_FALSE(invalid);
        OneRow row;
        row.setNumberOfColumns(1);
        row.setMetaType(0, MetaInfo(cells::metaText, -1));
        row.getAllColForWrite()[0] = cell;
        EXPECT_EQ(row.col(0), QString::fromLatin1(utf8)) << units;
        EXPECT_EQ(hostCellSize(cells::metaText, cell), size_t(cells::prefixLength(uint32_t(units) + 1) + units * 2));
    }
    // A missing text stores length 0, while an empty text stores 1.
    EXPECT_EQ(static_cast<unsigned char>(*cells::missingTextCell()), 0x80u);
    EXPECT_TRUE(cells::isMissingFloat(cells::missingNumberCell()));
    EXPECT_EQ(cells::readInteger(cells::missingNumberCell()), cells::missingInteger);
}
