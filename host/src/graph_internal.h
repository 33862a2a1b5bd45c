// The inside of a graph, shared by the files that hold its parts: the
// model (graph.cpp), its file form (graph_file.cpp) and the schedulers
// that run it (graph_scheduler.cpp).
#pragma once

#include "tessaril/graph.h"

#include "tessaril/action_item.h"
#include "tessaril/one_row.h"

#include "link_queue.h"

#include <QString>

#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace graph_detail {

// The bytes of one row waiting in a link: all cells copied one after the
// other, each cell found by its offset.
struct QueuedRow {
    const std::shared_ptr<RowSchema> *schema = nullptr;
    std::unique_ptr<char[]> bytes;
    size_t capacity = 0;
    std::vector<uint32_t> offsets;
};

enum CellKind : uint8_t { KindInteger, KindFloat, KindText };

} // namespace graph_detail

struct Graph::Node {
    ActionItem *action = nullptr;
    std::vector<Link *> in;                 // one link at most per input pin
    std::vector<std::vector<Link *>> out;   // any number per output pin
    std::vector<OneRow> inRows;
    std::vector<OneRow> declaredRows; // per input pin, for an empty input
    ActionStats stats;
    std::function<bool(const OneRow &)> written; // a writer's row test, when it has one
    bool writePending = false;                   // the last row taken is to be written
    bool initialised = false;
    bool finished = false;
    bool closed = false;

    // The pipelined host's state of this action.
    std::thread thread;
    bool tookRow = false; // a row was taken since the last end of an input
    bool toldEnd = false;
    std::atomic<const LinkQueue *> waitsOn{nullptr}; // the input it waits for rows on
    std::atomic<int> openReaders{0};                 // linked readers that still read
    alignas(64) std::atomic<qint64> rowsRead{0};     // a source's rows, for the progress line
    char padding[64 - sizeof(std::atomic<qint64>)];
};

struct Graph::Link {
    Node *from = nullptr;
    int fromPin = 0;
    Node *to = nullptr;
    int toPin = 0;

    // A ring of row indices into a pool that is reused once warm, so that a
    // row costs no allocation.
    std::vector<std::unique_ptr<graph_detail::QueuedRow>> pool;
    std::vector<graph_detail::QueuedRow *> freeRows;
    std::vector<graph_detail::QueuedRow *> ring;
    size_t head = 0;
    size_t count = 0;
    graph_detail::QueuedRow *held = nullptr; // the row handed out last, valid until the next pull
    bool carriedRow = false;
    // The producer's columns when it ended normally without a row on this
    // link: an empty table keeps its header.
    std::shared_ptr<RowSchema> declared;

    // The queue between the two actions' threads, for a pipelined run.
    std::unique_ptr<LinkQueue> queue;

    // Every schema seen on this link, kept for the rows that point at it.
    std::deque<std::shared_ptr<RowSchema>> schemas;
    std::vector<uint8_t> kinds;

    void push(const OneRow &row)
    {
        using namespace graph_detail;
        carriedRow = true;
        if (schemas.empty() || schemas.back().get() != row.schema().get()) {
            schemas.push_back(row.schema());
            const auto &metas = row.getMetaDataDeep();
            kinds.resize(metas.size());
            for (size_t i = 0; i < metas.size(); ++i)
                kinds[i] = metas[i].type == MetaTypeInteger ? KindInteger
                           : metas[i].type == MetaTypeFloat ? KindFloat
                                                            : KindText;
        }
        QueuedRow *q;
        if (!freeRows.empty()) {
            q = freeRows.back();
            freeRows.pop_back();
        } else {
            pool.push_back(std::make_unique<QueuedRow>());
            q = pool.back().get();
        }
        q->schema = &schemas.back();

        const int n = row.nCol();
        q->offsets.resize(size_t(n));
        size_t total = 0;
        for (int i = 0; i < n; ++i) {
            q->offsets[size_t(i)] = uint32_t(total);
            const uint8_t k = kinds[size_t(i)];
            total += k == KindInteger ? 4 : k == KindFloat ? 8 : hostCellSize(MetaTypeText, row.cell(i));
        }
        if (total > q->capacity) {
            q->capacity = std::max(total, q->capacity * 2);
            q->bytes = std::make_unique<char[]>(q->capacity);
        }
        char *dst = q->bytes.get();
        for (int i = 0; i < n; ++i) {
            const uint32_t start = q->offsets[size_t(i)];
            const uint32_t end = i + 1 < n ? q->offsets[size_t(i) + 1] : uint32_t(total);
            std::memcpy(dst + start, row.cell(i), end - start);
        }

        if (count == ring.size()) {
            std::vector<QueuedRow *> bigger(ring.empty() ? 16 : ring.size() * 2);
            for (size_t i = 0; i < count; ++i)
                bigger[i] = ring[(head + i) % ring.size()];
            ring.swap(bigger);
            head = 0;
        }
        ring[(head + count) % ring.size()] = q;
        ++count;
    }

    void releaseHeld()
    {
        if (held) {
            freeRows.push_back(held);
            held = nullptr;
        }
    }

    void pop(OneRow &into)
    {
        using namespace graph_detail;
        QueuedRow *q = ring[head];
        head = (head + 1) % ring.size();
        --count;
        held = q;
        if (into.schema().get() != q->schema->get())
            into.setSchema(*q->schema);
        char **cells = into.getAllColForWrite();
        const size_t n = q->offsets.size();
        char *base = q->bytes.get();
        for (size_t i = 0; i < n; ++i)
            cells[i] = base + q->offsets[i];
    }
};

// Inline: the row path asks for an action's node at every row.
inline Graph::Node &Graph::node(const ActionItem *a) const
{
    return *static_cast<Node *>(a->m_hostNode);
}
