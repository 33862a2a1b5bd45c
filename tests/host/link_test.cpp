// Rows along a link arrive byte for byte as they were handed on, whatever
// the cells' sizes, the tables' changes of columns and the batches they
// fall into, on one thread and on threads of their own; rows whose cells
// have an owner go by their pointers, and the link lets go of each owner
// once no row it holds needs it.
#include "support/test_support.h"

#include "host/src/link_queue.h"
#include "tessaril/graph.h"
#include "tessaril/text_cell.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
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
    const std::vector<int> wide = {cells::metaText, cells::metaText, cells::metaInteger,
                                   cells::metaText, cells::metaText, cells::metaText};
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
    bool init() override
    {
        m_next = 0;
        return false;
    }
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

// How many owners of cells are alive, and the most that were at once.
struct Owners {
    std::atomic<int> live{0};
    std::atomic<int> most{0};
};

// Points a row's cells at the bytes of the rows given, as a producer whose
// cells stay valid on their own does: the rows of each group of perOwner
// rows have their cells in a block of the group's, with an owner that
// keeps the block. Its release writes over the block before freeing it, so
// that a cell read after its owner was let go shows. The rows that owned()
// leaves out are copied into a buffer written again for every row, and go
// without an owner, as rows converted on the producer's own thread.
class OwnedCells {
public:
    OwnedCells(const std::vector<Row> &rows, size_t perOwner, std::function<bool(size_t)> owned)
        : m_rows(rows), m_perOwner(perOwner), m_owned(std::move(owned))
    {
    }

    void put(OneRow &row, size_t r)
    {
        const Row &sent = m_rows[r];
        if (sent.metas != m_metas) {
            row.setNumberOfColumns(int(sent.metas.size()));
            for (size_t i = 0; i < sent.metas.size(); ++i) {
                row.setColName(int(i), QStringLiteral("c%1").arg(i));
                row.setMetaType(int(i), MetaInfo(sent.metas[i], -1));
            }
            m_metas = sent.metas;
        }
        char **cells = row.getAllColForWrite();
        if (!m_owned(r)) {
            row.setCellOwner(nullptr);
            m_buffer.assign(m_buffer.size(), '\xAA');
            m_buffer.clear();
            for (const std::string &c : sent.cells)
                m_buffer += c;
            size_t at = 0;
            for (size_t i = 0; i < sent.cells.size(); ++i) {
                cells[i] = &m_buffer[at];
                at += sent.cells[i].size();
            }
            return;
        }
        if (r / m_perOwner != m_group)
            startGroup(r / m_perOwner);
        if (row.cellOwner() != m_block)
            row.setCellOwner(m_block);
        if (m_blockOf.size() <= r)
            m_blockOf.resize(r + 1);
        m_blockOf[r] = m_block;
        size_t at = m_starts[r - m_group * m_perOwner];
        for (size_t i = 0; i < sent.cells.size(); ++i) {
            cells[i] = &(*m_bytes)[at];
            at += sent.cells[i].size();
        }
    }
    // Lets go of the group's block, as the row given does.
    void drop(OneRow &row)
    {
        row.setCellOwner(nullptr);
        m_block.reset();
        m_bytes = nullptr;
        m_group = size_t(-1);
    }

    // The owner that the cells of row r were given, while it is alive.
    bool ownedBy(const std::shared_ptr<const void> &owner, size_t r) const
    {
        if (!owner || r >= m_blockOf.size())
            return false;
        const std::weak_ptr<const void> &block = m_blockOf[r];
        return !owner.owner_before(block) && !block.owner_before(owner);
    }

    const std::shared_ptr<Owners> owners = std::make_shared<Owners>();

private:
    void startGroup(size_t group)
    {
        m_group = group;
        m_starts.clear();
        auto bytes = std::make_unique<std::string>();
        for (size_t r = group * m_perOwner; r < std::min(m_rows.size(), (group + 1) * m_perOwner); ++r) {
            m_starts.push_back(bytes->size());
            for (const std::string &c : m_rows[r].cells)
                *bytes += c;
        }
        m_bytes = bytes.get();
        const int live = ++owners->live;
        int most = owners->most.load();
        while (live > most && !owners->most.compare_exchange_weak(most, live)) {
        }
        m_block = std::shared_ptr<const void>(bytes.release(), [counts = owners](std::string *b) {
            std::fill(b->begin(), b->end(), '\x55');
            delete b;
            --counts->live;
        });
    }

    const std::vector<Row> &m_rows;
    const size_t m_perOwner;
    const std::function<bool(size_t)> m_owned;
    std::vector<int> m_metas;
    std::string m_buffer;
    size_t m_group = size_t(-1);
    std::vector<size_t> m_starts;
    std::string *m_bytes = nullptr;
    std::shared_ptr<const void> m_block;
    std::vector<std::weak_ptr<const void>> m_blockOf; // by row
};

// Hands the rows on with OwnedCells, and lets go of its own hold when it
// closes.
class OwnedSource : public ActionItem {
public:
    OwnedSource(const std::vector<Row> &rows, size_t perOwner, std::function<bool(size_t)> owned)
        : ActionItem(XMLNode(), nullptr), cells(rows, perOwner, std::move(owned)), m_count(rows.size())
    {
    }
    const char *getClassName() const override { return "ownedSource"; }
    QString getDescription() const override { return {}; }
    void saveParameters(QTextStream &) override {}
    void setRunRoutine() override { installRunRoutine(&OwnedSource::emitRow); }
    bool init() override
    {
        m_next = 0;
        return false;
    }
    bool close() override
    {
        cells.drop(*getOutputRowForOutputPin(0));
        return false;
    }
    ActionItem *createFromXML(const XMLNode &, GlobalParameters *) override { return nullptr; }
    OwnedCells cells;

private:
    bool emitRow()
    {
        if (m_next == m_count)
            return true;
        cells.put(*getOutputRowForOutputPin(0), m_next++);
        setRowReadyForOutput(0);
        return false;
    }
    const size_t m_count;
    size_t m_next = 0;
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
    std::vector<bool> owned; // the row came with the owner of its cells

private:
    bool take()
    {
        const OneRow *in = getNextRowFromInPin(0);
        if (!in)
            return true;
        rows.push_back(bytesOf(*in));
        owned.push_back(in->cellOwner() != nullptr);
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

// Takes rows until it has enough, then ends as the case says: finished,
// failed, or with a stop of the whole run.
class EarlySink : public ActionItem {
public:
    enum class End { Finish, Fail, Stop };
    EarlySink(size_t enough, End end, Graph *graph)
        : ActionItem(XMLNode(), nullptr), m_enough(enough), m_end(end), m_graph(graph)
    {
        m_nbInputPins = 1;
    }
    const char *getClassName() const override { return "earlySink"; }
    QString getDescription() const override { return {}; }
    void saveParameters(QTextStream &) override {}
    void setRunRoutine() override { installRunRoutine(&EarlySink::take); }
    ActionItem *createFromXML(const XMLNode &, GlobalParameters *) override { return nullptr; }
    std::vector<Row> rows;

private:
    bool take()
    {
        if (rows.size() == m_enough) {
            if (m_end == End::Fail) {
                MainUI::instance()->addLog(1, QStringLiteral("earlySink: failed on purpose"));
                globals()->setRunStatus(GlobalParameters::Failed);
                m_errorFlag = true;
            } else if (m_end == End::Stop) {
                m_graph->requestStop();
            }
            return true;
        }
        const OneRow *in = getNextRowFromInPin(0);
        if (!in)
            return true;
        rows.push_back(bytesOf(*in));
        return false;
    }
    const size_t m_enough;
    const End m_end;
    Graph *m_graph;
};

// The sources of the tests: one whose cells the link copies, one whose
// cells all have owners, and one that mixes owned rows with copied ones,
// alone and in runs.
struct SourceCase {
    const char *name;
    std::function<bool(size_t)> owned; // null: cells without an owner
};
const SourceCase sourceCases[] = {
    {"cells copied", nullptr},
    {"cells with owners", [](size_t) { return true; }},
    {"owned rows among copied ones", [](size_t r) { return r % 7 != 3 && r % 1000 < 960; }},
};
// Rows per owner: an owner is held by a few batches at most.
constexpr size_t rowsPerOwner = 20;

ActionItem *makeSource(const SourceCase &c, const std::vector<Row> &rows, std::shared_ptr<Owners> *owners)
{
    if (!c.owned)
        return new TableSource(rows);
    auto *source = new OwnedSource(rows, rowsPerOwner, c.owned);
    *owners = source->cells.owners;
    return source;
}

// The owners that links hold at most, per link: the queued batches, the
// one read and the one filled, each with the owners of its rows.
constexpr int ownersInFlight = int((LinkQueue::boundBatches + 2) * (LinkQueue::batchRows / rowsPerOwner + 2));

class Link : public ::testing::TestWithParam<int> {};

} // namespace

INSTANTIATE_TEST_SUITE_P(Threads, Link, ::testing::Values(1, 0), [](const ::testing::TestParamInfo<int> &info) {
    return info.param == 1 ? std::string("OneThread") : std::string("Pipelined");
});

// One source fans out to a reader and to an action that passes its rows on
// to another: each gets every row, byte for byte, in order, in the graph's
// first run and in its second. Owners of cells are let go as the rows are
// read past, and none is left once the run is over.
TEST_P(Link, EveryRowArrivesByteForByteAlongEachLink)
{
    const std::vector<Row> sent = tables();
    for (const SourceCase &c : sourceCases) {
        SCOPED_TRACE(c.name);
        RecordingUI ui;
        Graph g;
        g.setThreads(GetParam());
        std::shared_ptr<Owners> owners;
        auto *direct = new BytesSink;
        auto *after = new BytesSink;
        g.addAction(makeSource(c, sent, &owners), 1);
        g.addAction(direct, 2);
        g.addAction(new PassOn, 3);
        g.addAction(after, 4);
        ASSERT_TRUE(g.link(1, 0, 2, 0, nullptr));
        ASSERT_TRUE(g.link(1, 0, 3, 0, nullptr));
        ASSERT_TRUE(g.link(3, 0, 4, 0, nullptr));
        for (int run = 1; run <= 2; ++run) {
            SCOPED_TRACE("run " + std::to_string(run));
            direct->rows.clear();
            after->rows.clear();
            direct->owned.clear();
            after->owned.clear();
            runOrReport(g);
            {
                SCOPED_TRACE("read from the source");
                expectSameRows(direct->rows, sent);
                // The reader's row names an owner only for rows that had
                // one (a batch that begins with a copied row copies them
                // all).
                ASSERT_EQ(direct->owned.size(), sent.size());
                size_t wrong = 0;
                size_t named = 0;
                for (size_t r = 0; r < sent.size(); ++r) {
                    wrong += direct->owned[r] && !(c.owned && c.owned(r));
                    named += direct->owned[r];
                }
                EXPECT_EQ(wrong, 0u);
                if (c.owned)
                    EXPECT_GT(named, sent.size() / 2);
                if (c.owned && c.owned(sent.size() / 2) && c.owned(0) && c.owned(1000) && c.owned(sent.size() - 1))
                    EXPECT_EQ(named, sent.size()) << "every row had an owner";
            }
            {
                SCOPED_TRACE("passed on by another action");
                expectSameRows(after->rows, sent);
                // A copy of a row takes no owner: the action that made it
                // may change its cells.
                EXPECT_EQ(std::count(after->owned.begin(), after->owned.end(), true), 0);
            }
            if (owners) {
                EXPECT_EQ(owners->live.load(), 0);
                // Two links from the source, and the source's own hold.
                EXPECT_LE(owners->most.load(), 2 * ownersInFlight + 1);
            }
        }
    }
}

// Rows that wait in a link while their reader reads another one, some of
// them read already while their batch was being filled, arrive whole.
TEST_P(Link, RowsThatWaitWhileAnotherPinIsReadArriveWhole)
{
    const std::vector<Row> sent = tables();
    for (const SourceCase &c : sourceCases) {
        SCOPED_TRACE(c.name);
        RecordingUI ui;
        Graph g;
        g.setThreads(GetParam());
        std::shared_ptr<Owners> owners;
        auto *sink = new HoldingSink;
        g.addAction(makeSource(c, sent, &owners), 1);
        g.addAction(sink, 2);
        ASSERT_TRUE(g.link(1, 0, 2, 0, nullptr));
        ASSERT_TRUE(g.link(1, 0, 2, 1, nullptr));
        runOrReport(g);
        for (int pin = 0; pin < 2; ++pin) {
            SCOPED_TRACE(pin);
            expectSameRows(sink->rows[pin], sent);
        }
        if (owners)
            EXPECT_EQ(owners->live.load(), 0);
    }
}

// A reader that ends early, beside one that reads every row: the link it
// no longer reads drops its rows, and every owner of their cells is let go
// by the end of the run, whether it finished, failed or was stopped.
TEST_P(Link, OwnersOfRowsThatAreNotReadAreLetGo)
{
    const std::vector<Row> sent = tables();
    const size_t enough = 1500;
    struct Case {
        const char *name;
        EarlySink::End end;
    };
    const Case cases[] = {
        {"a reader that has read enough", EarlySink::End::Finish},
        {"a reader that fails", EarlySink::End::Fail},
        {"a stop asked for", EarlySink::End::Stop},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RecordingUI ui;
        Graph g;
        g.setThreads(GetParam());
        auto *source = new OwnedSource(sent, rowsPerOwner, sourceCases[2].owned);
        const std::shared_ptr<Owners> owners = source->cells.owners;
        auto *all = new BytesSink;
        auto *early = new EarlySink(enough, c.end, &g);
        g.addAction(source, 1);
        g.addAction(all, 2);
        g.addAction(early, 3);
        ASSERT_TRUE(g.link(1, 0, 2, 0, nullptr));
        ASSERT_TRUE(g.link(1, 0, 3, 0, nullptr));
        auto run = std::async(std::launch::async, [&g] { return g.run(); });
        ASSERT_EQ(run.wait_for(std::chrono::minutes(1)), std::future_status::ready) << "the run was stuck";
        EXPECT_EQ(run.get(), c.end == EarlySink::End::Finish);
        expectSameRows(early->rows, std::vector<Row>(sent.begin(), sent.begin() + ptrdiff_t(enough)));
        if (c.end == EarlySink::End::Finish) {
            expectSameRows(all->rows, sent);
        } else {
            ASSERT_LE(all->rows.size(), sent.size());
            expectSameRows(all->rows, std::vector<Row>(sent.begin(), sent.begin() + ptrdiff_t(all->rows.size())));
        }
        EXPECT_EQ(owners->live.load(), 0);
    }
}

namespace {

// Rows of an integer, the row's number, and a text that tells its row.
std::vector<Row> numberedRows(size_t count)
{
    std::vector<Row> rows;
    for (size_t r = 0; r < count; ++r)
        rows.push_back(
            Row{{cells::metaInteger, cells::metaText}, {integerCell(quint32(r)), textCell(r % 30, quint32(r))}});
    return rows;
}

bool sameRow(const OneRow &got, const Row &sent)
{
    const Row r = bytesOf(got);
    return r.metas == sent.metas && r.cells == sent.cells;
}

} // namespace

// The queue alone, step by step: which owners are still alive after each
// producer's and consumer's step, the consumer's row and what it holds
// included. An owner of 256 rows, unless the script says otherwise; a full
// batch of owned rows holds 4, and no batch more. The consumer's row names
// the owner of each owned row it reads and none for a copied one; the
// owner it holds keeps the cells of the row it held valid after the link
// and the producer have let go of them.
TEST(LinkQueueOwners, ABatchLetsGoOfItsOwnersOnceItIsReadPastClosedResetOrDestroyed)
{
    static_assert(LinkQueue::batchRows == 1024 && LinkQueue::batchOwners == 4,
                  "the steps count owners of 256 rows in batches of 1024");
    // Hold: the consumer keeps the owner and the cells of the row it read
    // last. LetGo: it lets go of what it holds and of its row's owner.
    enum class Op { Push, PushCopied, Flush, Read, ReadAll, Hold, LetGo, Close, Finish, Reset, Destroy };
    struct Step {
        Op op;
        size_t rows;
        int live; // owners alive after the step
    };
    struct Script {
        const char *name;
        bool sameThread;
        std::vector<Step> steps;
        size_t perOwner = 256;
    };
    const Script scripts[] = {
        {"threads: a batch read past",
         false,
         {{Op::Push, 3072, 12},
          {Op::Read, 1024, 12},
          {Op::Read, 1, 8},
          {Op::Read, 1023, 8},
          {Op::Flush, 0, 8},
          {Op::Read, 1024, 4},
          {Op::ReadAll, 0, 1},
          {Op::LetGo, 0, 0},
          {Op::Finish, 0, 0},
          {Op::ReadAll, 0, 0}}},
        // The consumer's row keeps the owner of the row it read last.
        {"threads: closed while batches wait",
         false,
         {{Op::Push, 2560, 10},
          {Op::Read, 10, 10},
          {Op::Close, 0, 3},
          {Op::Push, 768, 1},
          {Op::Finish, 0, 1},
          {Op::LetGo, 0, 0}}},
        {"threads: owned and copied rows in order; a batch of copies holds no owner",
         false,
         {{Op::Push, 256, 1},
          {Op::PushCopied, 256, 1},
          {Op::Push, 512, 3},
          {Op::PushCopied, 100, 3},
          {Op::Push, 924, 3},
          {Op::Push, 1024, 7},
          {Op::Flush, 0, 7},
          {Op::ReadAll, 0, 1},
          {Op::LetGo, 0, 0}}},
        {"threads: owned and copied rows read one by one",
         false,
         {{Op::Push, 300, 2},
          {Op::PushCopied, 20, 2},
          {Op::Push, 100, 3},
          {Op::Flush, 0, 3},
          {Op::Read, 300, 3},
          {Op::Hold, 0, 3},
          {Op::Read, 10, 3},
          {Op::Hold, 0, 3},
          {Op::ReadAll, 0, 2},
          {Op::LetGo, 0, 0}}},
        {"threads: reset, and used again",
         false,
         {{Op::Push, 2048, 8},
          {Op::Read, 5, 8},
          {Op::Reset, 0, 1},
          {Op::Push, 512, 3},
          {Op::Flush, 0, 3},
          {Op::ReadAll, 0, 1},
          {Op::Finish, 0, 1},
          {Op::ReadAll, 0, 0}}},
        {"threads: destroyed", false, {{Op::Push, 2048, 8}, {Op::Read, 1, 8}, {Op::Destroy, 0, 1}, {Op::LetGo, 0, 0}}},
        // The owner of row 299 outlives both batches and the producer.
        {"threads: a row held past its batch",
         false,
         {{Op::Push, 1024, 4},
          {Op::Flush, 0, 4},
          {Op::Read, 300, 4},
          {Op::Hold, 0, 4},
          {Op::Read, 724, 4},
          {Op::Push, 1024, 8},
          {Op::Flush, 0, 8},
          {Op::Read, 1, 5},
          {Op::ReadAll, 0, 2},
          {Op::LetGo, 0, 0}}},
        {"one thread: each row read as it is pushed",
         true,
         {{Op::Push, 1024, 4},
          {Op::Read, 1024, 4},
          {Op::Push, 256, 5},
          {Op::Read, 1, 1},
          {Op::Read, 255, 1},
          {Op::Close, 0, 1},
          {Op::Push, 256, 1},
          {Op::Finish, 0, 1},
          {Op::LetGo, 0, 0}}},
        {"one thread: reset", true, {{Op::Push, 512, 2}, {Op::Read, 100, 2}, {Op::Reset, 0, 1}, {Op::LetGo, 0, 0}}},
        {"one thread: destroyed",
         true,
         {{Op::Push, 768, 3}, {Op::Read, 700, 3}, {Op::Destroy, 0, 1}, {Op::LetGo, 0, 0}}},
        {"one thread: a row held past its batch",
         true,
         {{Op::Push, 1024, 4},
          {Op::Read, 1000, 4},
          {Op::Hold, 0, 4},
          {Op::Read, 24, 4},
          {Op::Push, 256, 5},
          {Op::Read, 1, 2},
          {Op::ReadAll, 0, 2},
          {Op::Close, 0, 2},
          {Op::LetGo, 0, 0}}},
        {"one thread: owned and copied rows",
         true,
         {{Op::Push, 10, 1},
          {Op::PushCopied, 5, 1},
          {Op::Read, 10, 1},
          {Op::Hold, 0, 1},
          {Op::Read, 5, 1},
          {Op::Push, 300, 3},
          {Op::Read, 300, 3},
          {Op::Close, 0, 2},
          {Op::LetGo, 0, 0}}},
        // Owners of 100 rows: batches of 400 rows, whose owners go with them.
        {"threads: a batch of a few owners",
         false,
         {{Op::Push, 1000, 10},
          {Op::Read, 400, 10},
          {Op::Read, 1, 6},
          {Op::Flush, 0, 6},
          {Op::ReadAll, 0, 1},
          {Op::LetGo, 0, 0}},
         100},
        {"one thread: a batch of a few owners",
         true,
         {{Op::Push, 500, 5},
          {Op::Read, 400, 5},
          {Op::Read, 1, 1},
          {Op::Read, 99, 1},
          {Op::Close, 0, 1},
          {Op::LetGo, 0, 0}},
         100},
    };
    for (const Script &script : scripts) {
        SCOPED_TRACE(script.name);
        std::vector<bool> owned;
        for (const Step &step : script.steps)
            owned.insert(owned.end(), step.rows * (step.op == Op::Push || step.op == Op::PushCopied),
                         step.op == Op::Push);
        const std::vector<Row> rows = numberedRows(owned.size());
        OwnedCells cells(rows, script.perOwner, [&owned](size_t r) { return bool(owned[r]); });
        auto queue = std::make_unique<LinkQueue>(nullptr, nullptr);
        queue->setSameThread(script.sameThread);
        OneRow row;
        OneRow into;
        size_t pushed = 0;
        size_t read = 0;
        // What the consumer holds: an owner, and the row whose cells it
        // keeps valid, with the cells' addresses.
        struct Held {
            std::shared_ptr<const void> owner;
            size_t row;
            std::vector<const char *> cells;
        };
        std::vector<Held> held;
        // The row just read: its bytes, and the owner it names.
        auto readRow = [&](size_t r) {
            if (!sameRow(into, rows[r]))
                return ::testing::AssertionFailure() << "row " << r << " differs";
            // An owned row in a batch of copies was copied too, and has none.
            if (into.cellOwner() && !cells.ownedBy(into.cellOwner(), r))
                return ::testing::AssertionFailure() << "row " << r << " names the wrong owner";
            return ::testing::AssertionSuccess();
        };
        for (size_t s = 0; s < script.steps.size(); ++s) {
            const Step &step = script.steps[s];
            SCOPED_TRACE("step " + std::to_string(s + 1));
            // The consumer's own holds outlive the queue.
            if (step.op != Op::Hold && step.op != Op::LetGo)
                ASSERT_TRUE(queue);
            switch (step.op) {
            case Op::Push:
            case Op::PushCopied:
                for (size_t i = 0; i < step.rows; ++i) {
                    cells.put(row, pushed++);
                    queue->push(row);
                }
                // The producer keeps no hold of its own.
                cells.drop(row);
                break;
            case Op::Flush:
                queue->flush();
                break;
            case Op::Read:
                for (size_t i = 0; i < step.rows; ++i) {
                    ASSERT_EQ(queue->next(into), LinkQueue::Pull::Row);
                    ASSERT_TRUE(readRow(read));
                    ++read;
                }
                break;
            case Op::ReadAll:
                while (queue->next(into) == LinkQueue::Pull::Row) {
                    ASSERT_LT(read, pushed);
                    ASSERT_TRUE(readRow(read));
                    ++read;
                }
                EXPECT_EQ(read, pushed);
                break;
            case Op::Hold:
                ASSERT_GT(read, 0u);
                held.push_back(
                    {into.cellOwner(), read - 1, std::vector<const char *>(into.cells(), into.cells() + into.nCol())});
                break;
            case Op::LetGo:
                held.clear();
                into.setCellOwner(nullptr);
                break;
            case Op::Close:
                EXPECT_TRUE(queue->close());
                break;
            case Op::Finish:
                queue->finish(nullptr);
                break;
            case Op::Reset:
                queue->reset();
                read = pushed;
                break;
            case Op::Destroy:
                queue.reset();
                break;
            }
            EXPECT_EQ(cells.owners->live.load(), step.live);
            // A held owner keeps its row's cells as they were; a copied row
            // has none to hold.
            for (const Held &h : held) {
                EXPECT_EQ(h.owner != nullptr, bool(owned[h.row])) << "held row " << h.row;
                if (!h.owner)
                    continue;
                const Row &sent = rows[h.row];
                for (size_t i = 0; i < sent.cells.size(); ++i)
                    EXPECT_EQ(std::string(h.cells[i], sent.cells[i].size()), sent.cells[i])
                        << "held row " << h.row << ", cell " << i;
            }
        }
    }
}
