#pragma once

#include "tessaril/one_row.h"

class GlobalParameters;

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

// Rows of one link in transit between two actions, on threads of their own
// or both on the graph's one thread. The producer copies each row's cells once, into a batch; the
// consumer's row points into that batch until it asks for the next row
// after the batch's last. Batches change hands under the lock, so that the
// lock is paid per batch, not per row; a warm queue allocates nothing.
//
// A row whose cells have an owner (OneRow::cellOwner) goes in without a
// copy: the batch keeps its cell pointers and a reference to the owner,
// which it drops when it is emptied for reuse (once the consumer has read
// past it), when the consumer closes the link, and on reset. A batch takes
// its kind from its first row, so that a row of the other kind now and then
// does not cut batches short: a batch of pointers copies a row without an
// owner into its bytes and points at the copy; a batch of copies copies
// every row.
//
// The consumer's row names the owner of its cells when they have one (null
// for a copied row): a consumer that keeps a reference to it may use the
// cells after it has read on. The row takes a new reference only when the
// owner changes, and lets go of it at the end of the link.
//
// The queue holds a bounded number of batches. A producer that finds it
// full waits, unless the consumer is itself waiting for rows on another
// link: then the queue grows, since the consumer may need those other rows
// before it reads this link again (a writer that reads its whole second pin
// while it holds the first row of its first one, fed by one source).
class LinkQueue {
public:
    struct Batch;
    // One cache line of a batch's text sizes or cell pointers.
    struct alignas(64) SizeLine {
        uint8_t bytes[64];
    };

    // consumerWaitsOn is the consumer's "waiting on" slot: the queue grows
    // while it names a link other than this one. A failed run status ends
    // every wait.
    LinkQueue(const std::atomic<const LinkQueue *> *consumerWaitsOn, const GlobalParameters *globals);
    ~LinkQueue();
    LinkQueue(const LinkQueue &) = delete;
    LinkQueue &operator=(const LinkQueue &) = delete;

    // Empties the queue for another run; batches are kept for reuse.
    void reset();
    // Both sides on one thread: the consumer reads the batch being filled,
    // each row as soon as it is pushed, and the producer never waits.
    void setSameThread(bool same);

    // Producer side. push copies the row's cells; flush hands a partly
    // filled batch over; finish flushes and ends the link, with the columns
    // that the producer declared when no row was sent (null otherwise).
    void push(const OneRow &row);
    void flush();
    void finish(const std::shared_ptr<RowSchema> &declared);
    bool carriedRow() const { return m_carriedRow; }
    bool isClosed() const { return m_closed.load(std::memory_order_acquire); }

    // Consumer side.
    enum class Pull { Row, Empty, End };
    // The next row into the given row, with the owner of its cells or none,
    // or Empty (nothing queued yet) or End (which leaves the row no owner).
    Pull next(OneRow &into);
    // Waits a little for rows, the end, or a wake-up.
    void waitForRows();
    // Waits a little for the producer to end the link; true once it has.
    bool waitForEnd();
    // Rows are left to read (queued, or in the batch being read).
    bool hasRows();
    // The producer's declared columns, once next has said End.
    std::shared_ptr<RowSchema> declared();
    // The consumer reads no more: queued rows are dropped, and so is every
    // row pushed from now on. Returns false when it was closed already.
    bool close();

    // Wakes both sides, so that they look at the run's state again.
    void wake();

    // Rows per batch and bytes of cells (or of cell pointers) per batch
    // before it is handed over, and how many batches may wait in the queue.
    static constexpr size_t batchRows = 1024;
    static constexpr size_t batchBytes = 256 * 1024;
    static constexpr size_t boundBatches = 8;
    // The owners of cells that one batch refers to, at most.
    static constexpr size_t batchOwners = 4;

private:
    void handOver();
    // Points into's cells at the row index, at byte offset at; returns the
    // next row's offset.
    // The reader's place among a batch's runs of rows of one owner: the
    // run, and the row where the consumer's row next looks at the owner.
    struct RunCursor {
        size_t at = 0;
        size_t end = 0; // the first row of the next run
    };
    size_t rowInto(OneRow &into, const Batch *b, size_t index, size_t at, RunCursor &run);
    // The same for a batch of cell pointers, with the owner of the row's
    // cells.
    static void pointersInto(OneRow &into, const Batch *b, size_t index, RunCursor &run);
    static Pull ended(OneRow &into);
    // Copies a row's cells into b after its last row; null when they do not
    // fit.
    char *copy(Batch *b, const char *const *src, const uint8_t *kinds, size_t n);
    // Puts a row into a batch of cell pointers; false when it does not fit.
    bool pointTo(Batch *b, const OneRow &row, size_t n);
    Batch *takeFree(); // under the lock
    bool mayGrow() const;
    bool stopping() const;
    void startBatch(const OneRow &row);

    const std::atomic<const LinkQueue *> *m_consumerWaitsOn;
    const GlobalParameters *m_globals;

    alignas(64) std::mutex m_mutex;
    std::condition_variable m_notEmpty;
    std::condition_variable m_notFull;
    std::vector<std::unique_ptr<Batch>> m_pool;
    std::vector<Batch *> m_free;
    std::vector<Batch *> m_ring;
    size_t m_head = 0;
    // Changed under the lock; a spinning side reads them without it.
    std::atomic<size_t> m_count{0};
    std::atomic<bool> m_ended{false};
    std::atomic<bool> m_closed{false};
    std::atomic<unsigned> m_wakes{0};
    // Each side notifies the other only when it sleeps.
    bool m_producerWaits = false;
    bool m_consumerWaits = false;
    std::shared_ptr<RowSchema> m_declared;

    // The producer's own state, and then the consumer's, each on cache
    // lines of its own: both are touched at every row.
    alignas(64) Batch *m_filling = nullptr;
    bool m_carriedRow = false;
    bool m_dropping = false;              // the consumer had closed the queue at the last hand-over
    std::shared_ptr<RowSchema> m_kindsOf; // held, so that its address stays its own
    std::vector<uint8_t> m_kinds;
    size_t m_filled = 0;     // one thread: rows of m_filling already read
    size_t m_filledByte = 0; // and the offset of the next one
    RunCursor m_filledRun;   // and its run of one owner
    bool m_sameThread = false;

    SizeLine m_sizeLine;                // the text sizes or cell pointers of m_filling not yet in it
    std::vector<const char *> m_copied; // where a row without an owner was copied to

    alignas(64) Batch *m_reading = nullptr;
    size_t m_next = 0;
    size_t m_nextByte = 0;
    RunCursor m_run;
    char m_padding[64 - sizeof(Batch *) - 2 * sizeof(size_t) - sizeof(RunCursor)];
};
