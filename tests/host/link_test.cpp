// Rows along a link arrive byte for byte as they were handed on, whatever
// the cells' sizes, the tables' changes of columns and the batches they
// fall into, on one thread and on threads of their own.
#include "support/test_support.h"

#include "tessaril/graph.h"
#include "tessaril/text_cell.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>

namespace {

// One row as the source hands it on: its columns' meta types and each
// cell's bytes.
struct Row {
    std::vector<int> metas;
    std::vector<std::string> cells;
};

std::string integerCell(quint32 v)
{
    return std::string(reinterpret_cast<const char *>(&v), 4);
}

std::string floatCell(double v)
{
    return std::string(reinterpret_cast<const char *>(&v), 8);
}

std::string missingCell(int meta)
{
    return meta == cells::metaText ? std::string(1, char(0x80)) : std::string(meta == cells::metaFloat ? 8 : 4, '\xFF');
}

// A text cell of the given number of units, each unit telling its row and
// place, so that a unit copied from the wrong place shows.
std::string textCell(size_t units, quint32 seed)
{
    std::string units16(units * 2, '\0');
    for (size_t u = 0; u < units; ++u) {
        const auto v = char16_t(0x41 + (seed * 31 + u * 7) % 0x3000);
        std::memcpy(&units16[u * 2], &v, 2);
    }
    char prefix[4];
    char *start = cells::writePrefixBefore(prefix + 4, uint32_t(units + 1));
    return std::string(start, prefix + 4) + units16;
}

// Tables one after the other, each with columns of its own: texts of every
// length from empty to past one prefix byte, missing cells of each kind,
// numbers only, and texts larger than a batch of the link.
std::vector<Row> tables()
{
    std::vector<Row> rows;
    const std::vector<int> mixed = {cells::metaInteger, cells::metaText, cells::metaFloat, cells::metaText};
    for (quint32 r = 0; r < 5000; ++r) {
        Row row{mixed, {}};
        row.cells.push_back(r % 13 == 5 ? missingCell(cells::metaInteger) : integerCell(r));
        row.cells.push_back(r % 17 == 3 ? missingCell(cells::metaText) : textCell(r % 150, r));
        row.cells.push_back(r % 19 == 7 ? missingCell(cells::metaFloat) : floatCell(r * 0.25 - 3));
        row.cells.push_back(textCell((r * 7) % 40, r + 1));
        rows.push_back(row);
    }
    const std::vector<int> numbers = {cells::metaFloat, cells::metaInteger, cells::metaInteger};
    for (quint32 r = 0; r < 3000; ++r)
        rows.push_back(Row{numbers, {floatCell(r / 3.0), integerCell(r * 3), integerCell(~r)}});
    // Half a megabyte of text a row: each row is a batch of its own.
    const std::vector<int> large = {cells::metaText, cells::metaInteger};
    for (quint32 r = 0; r < 6; ++r)
        rows.push_back(Row{large, {textCell(r % 2 ? 5 : 260'000 + r, r), integerCell(r)}});
    for (quint32 r = 0; r < 2000; ++r)
        rows.push_back(Row{{cells::metaText}, {textCell(r % 3 == 0 ? 126 + r % 4 : r % 9, r)}});
    // Rows of several long texts fill batches by their bytes, so that the
    // row that no longer fits falls at every place of a line of text sizes.
    const std::vector<int> wide = {cells::metaText, cells::metaText, cells::metaInteger, cells::metaText,
                                   cells::metaText, cells::metaText};
    quint32 random = 12345;
    for (quint32 r = 0; r < 20000; ++r) {
        Row row{wide, {}};
        for (size_t c = 0; c < wide.size(); ++c) {
            random = random * 1103515245u + 12345u;
            // Short enough that each size is held in its byte, not in the cell.
            row.cells.push_back(wide[c] == cells::metaInteger ? integerCell(r)
                                                              : textCell(20 + (random >> 16) % 107, r + quint32(c)));
        }
        rows.push_back(row);
    }
    return rows;
}

// Hands the rows on from one buffer that it fills again for every row, as
// readers do, and declares new columns whenever the meta types change.
class TableSource : public ActionItem {
public:
    explicit TableSource(const std::vector<Row> &rows) : ActionItem(XMLNode(), nullptr), m_rows(rows) {}
    const char *getClassName() const override { return "tableSource"; }
    QString getDescription() const override { return {}; }
    void saveParameters(QTextStream &) override {}
    void setRunRoutine() override { installRunRoutine(&TableSource::emitRow); }
    ActionItem *createFromXML(const XMLNode &, GlobalParameters *) override { return nullptr; }

private:
    bool emitRow()
    {
        if (m_next == m_rows.size())
            return true;
        const Row &r = m_rows[m_next++];
        OneRow *row = getOutputRowForOutputPin(0);
        if (r.metas != m_metas) {
            row->setNumberOfColumns(int(r.metas.size()));
            for (size_t i = 0; i < r.metas.size(); ++i) {
                row->setColName(int(i), QStringLiteral("c%1").arg(i));
                row->setMetaType(int(i), MetaInfo(r.metas[i], -1));
            }
            m_metas = r.metas;
        }
        // The bytes of the last row are overwritten: only the link's copy
        // of them may reach the reader.
        m_buffer.assign(m_buffer.size(), '\xAA');
        m_buffer.clear();
        for (const std::string &c : r.cells)
            m_buffer += c;
        size_t at = 0;
        for (size_t i = 0; i < r.cells.size(); ++i) {
            row->getAllColForWrite()[i] = &m_buffer[at];
            at += r.cells[i].size();
        }
        setRowReadyForOutput(0);
        return false;
    }
    const std::vector<Row> &m_rows;
    size_t m_next = 0;
    std::vector<int> m_metas;
    std::string m_buffer;
};

Row bytesOf(const OneRow &in)
{
    Row r;
    for (int i = 0; i < in.nCol(); ++i) {
        r.metas.push_back(in.getMetaType(i).type);
        r.cells.emplace_back(in.cell(i), hostCellSize(r.metas.back(), in.cell(i)));
    }
    return r;
}

// Keeps every row's meta types and cell bytes, each cell's size read from
// its own bytes.
class BytesSink : public ActionItem {
public:
    BytesSink() : ActionItem(XMLNode(), nullptr) { m_nbInputPins = 1; }
    const char *getClassName() const override { return "bytesSink"; }
    QString getDescription() const override { return {}; }
    void saveParameters(QTextStream &) override {}
    void setRunRoutine() override { installRunRoutine(&BytesSink::take); }
    ActionItem *createFromXML(const XMLNode &, GlobalParameters *) override { return nullptr; }
    std::vector<Row> rows;

private:
    bool take()
    {
        const OneRow *in = getNextRowFromInPin(0);
        if (!in)
            return true;
        rows.push_back(bytesOf(*in));
        return false;
    }
};

// Takes the first row of pin 0, then every row of pin 1, then the rest of
// pin 0: the rows of pin 0 wait in their link meanwhile.
class HoldingSink : public ActionItem {
public:
    HoldingSink() : ActionItem(XMLNode(), nullptr) { m_nbInputPins = 2; }
    const char *getClassName() const override { return "holdingSink"; }
    QString getDescription() const override { return {}; }
    void saveParameters(QTextStream &) override {}
    void setRunRoutine() override { installRunRoutine(&HoldingSink::take); }
    ActionItem *createFromXML(const XMLNode &, GlobalParameters *) override { return nullptr; }
    std::vector<Row> rows[2];

private:
    bool take()
    {
        const OneRow *first = getNextRowFromInPin(0);
        if (!first)
            return true;
        rows[0].push_back(bytesOf(*first));
        while (const OneRow *in = getNextRowFromInPin(1))
            rows[1].push_back(bytesOf(*in));
        while (const OneRow *in = getNextRowFromInPin(0))
            rows[0].push_back(bytesOf(*in));
        return true;
    }
};

// Passes each row on as it came, its cells still in the link before it.
class PassOn : public ActionItem {
public:
    PassOn() : ActionItem(XMLNode(), nullptr) { m_nbInputPins = 1; }
    const char *getClassName() const override { return "passOn"; }
    QString getDescription() const override { return {}; }
    void saveParameters(QTextStream &) override {}
    void setRunRoutine() override { installRunRoutine(&PassOn::take); }
    ActionItem *createFromXML(const XMLNode &, GlobalParameters *) override { return nullptr; }

private:
    bool take()
    {
        const OneRow *in = getNextRowFromInPin(0);
        if (!in)
            return true;
        getOutputRowForOutputPin(0)->copyFrom(*in);
        setRowReadyForOutput(0);
        return false;
    }
};

void expectSameRows(const std::vector<Row> &got, const std::vector<Row> &sent)
{
    ASSERT_EQ(got.size(), sent.size());
    int reported = 0;
    for (size_t r = 0; r < sent.size() && reported < 5; ++r) {
        if (got[r].metas == sent[r].metas && got[r].cells == sent[r].cells)
            continue;
        ++reported;
        ADD_FAILURE() << "row " << r << " differs: " << got[r].cells.size() << " cells, sent " << sent[r].cells.size();
    }
}

// Runs the graph; one that does not finish within a minute is stopped, so
// that a deadlock fails the test instead of hanging it.
void runOrReport(Graph &g)
{
    auto run = std::async(std::launch::async, [&g] { return g.run(); });
    const bool finished = run.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
    if (!finished)
        g.requestStop();
    EXPECT_TRUE(run.get());
    EXPECT_TRUE(finished) << "the run was stuck";
}

class Link : public ::testing::TestWithParam<int> {};

} // namespace

INSTANTIATE_TEST_SUITE_P(Threads, Link, ::testing::Values(1, 0), [](const ::testing::TestParamInfo<int> &info) {
    return info.param == 1 ? std::string("OneThread") : std::string("Pipelined");
});

// One source fans out to a reader and to an action that passes its rows on
// to another: each gets every row, byte for byte, in order.
TEST_P(Link, EveryRowArrivesByteForByteAlongEachLink)
{
    RecordingUI ui;
    const std::vector<Row> sent = tables();
    Graph g;
    g.setThreads(GetParam());
    auto *direct = new BytesSink;
    auto *after = new BytesSink;
    g.addAction(new TableSource(sent), 1);
    g.addAction(direct, 2);
    g.addAction(new PassOn, 3);
    g.addAction(after, 4);
    ASSERT_TRUE(g.link(1, 0, 2, 0, nullptr));
    ASSERT_TRUE(g.link(1, 0, 3, 0, nullptr));
    ASSERT_TRUE(g.link(3, 0, 4, 0, nullptr));
    runOrReport(g);
    {
        SCOPED_TRACE("read from the source");
        expectSameRows(direct->rows, sent);
    }
    {
        SCOPED_TRACE("passed on by another action");
        expectSameRows(after->rows, sent);
    }
}

// Rows that wait in a link while their reader reads another one, some of
// them read already while their batch was being filled, arrive whole.
TEST_P(Link, RowsThatWaitWhileAnotherPinIsReadArriveWhole)
{
    RecordingUI ui;
    const std::vector<Row> sent = tables();
    Graph g;
    g.setThreads(GetParam());
    auto *sink = new HoldingSink;
    g.addAction(new TableSource(sent), 1);
    g.addAction(sink, 2);
    ASSERT_TRUE(g.link(1, 0, 2, 0, nullptr));
    ASSERT_TRUE(g.link(1, 0, 2, 1, nullptr));
    runOrReport(g);
    for (int pin = 0; pin < 2; ++pin) {
        SCOPED_TRACE(pin);
        expectSameRows(sink->rows[pin], sent);
    }
}
