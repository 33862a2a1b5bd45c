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
#include <functional>
#include <memory>
#include <thread>
#include <vector>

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
    // The rows between the two actions, on one thread as on threads of
    // their own.
    std::unique_ptr<LinkQueue> queue;
};

// Inline: the row path asks for an action's node at every row.
inline Graph::Node &Graph::node(const ActionItem *a) const
{
    return *static_cast<Node *>(a->m_hostNode);
}
