#pragma once

#include "tessaril/action_item.h"
#include "tessaril/file_replacement.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// Writes its input as RFC 4180 CSV (UTF-8) to a file or, for "-", to
// standard output, and passes every row on. A file is written as a new file
// beside it that takes its name only when the run succeeds, so that a failed
// or killed run leaves whatever was there before.
//
// Rows are formatted on several threads once a table fills a batch: the
// action's thread copies each row's cells into a batch, worker threads turn
// whole batches into field bytes, and the action's thread hands them to the
// file in their order, so that the file holds the bytes the one-thread
// formatting gives. A smaller table, or a run that may use one core only,
// is formatted on the action's thread.
class ActionWriteCSV : public ActionItem {
public:
    struct Params {
        QString fileName;
        QString delimiter = QStringLiteral(",");
        bool createDir = false; // create the file's folder when it is missing
    };

    ActionWriteCSV(const XMLNode &node, GlobalParameters *globals);
    ~ActionWriteCSV() override;

    const char *getClassName() const override { return "writeCSV"; }
    QString getDescription() const override { return QStringLiteral("Write a CSV file (RFC 4180, UTF-8)"); }
    QStringList getFileTypes() const override { return {QStringLiteral("csv")}; }
    void saveParameters(QTextStream &out) override;
    bool init() override;
    bool close() override;
    void setRunRoutine() override;
    ActionItem *createFromXML(const XMLNode &node, GlobalParameters *globals) override;

    Params params;

    // TESSARIL_CSV_WRITE_THREADS (1: rows are formatted on the action's
    // thread) and TESSARIL_CSV_WRITE_BATCH_ROWS, or their defaults.
    static int threadCount();
    static int batchRows();

private:
    struct Columns;
    struct Batch;
    class Pipeline;

    bool writeRow();
    bool writeFailed(int err);
    bool writeFailed(const QString &why);
    // The reason of a failure is in m_output.error().
    Outcome openOutput();
    void startFlusher();
    // Hands the buffered bytes to the flusher and goes on with the other
    // buffer (errno set when an earlier write failed).
    Outcome drain();
    // Writes the last bytes and waits until all are written.
    Outcome drainLast();
    // Waits until the flusher holds no buffer (errno set when a write failed).
    Outcome waitForFlusher();
    // Waits for the last buffer to be written and ends the flusher.
    Outcome stopFlusher();
    void flushLoop();
    // Closes the output without giving the new file its name.
    void discard();
    // Makes room for n more bytes in the buffer, writing out what it held
    // (errno set on failure).
    Outcome reserve(size_t n);
    // Copies n bytes into the buffer, writing it out whenever it is full.
    Outcome append(const char *bytes, size_t n);
    Outcome writeHeaderLine(const OneRow &row);
    void chooseWriters(const OneRow &row);
    // Copies the row into the pipeline's batch.
    Outcome addToBatch(const char *const *cells, int n);
    // Hands the batch being filled on and appends what is formatted, waiting
    // while the threads have as many batches as they may hold.
    Outcome handOnBatch();
    // Appends the formatted batches in order, waiting for them while more
    // than atMost are in flight.
    Outcome appendFormatted(size_t atMost);
    // Formats and appends every row the pipeline holds.
    Outcome finishPipeline();

    int m_fd = -1; // the output's descriptor: standard output's or m_output's
    ReplacementFile m_output;
    bool m_headerDone = false;
    char m_delim = ',';
    QString m_name;
    std::unique_ptr<char[]> m_buf;
    size_t m_capacity = 0;
    size_t m_used = 0;
    // A full buffer is written by a thread of its own while rows go into
    // the other one, so that the kernel's copy of the bytes (and their early
    // write-out) is not in the rows' way. It holds one buffer at a time:
    // m_pending, which is m_spare (or m_written's bytes) until it is handed
    // back.
    std::unique_ptr<char[]> m_spare;
    size_t m_spareCapacity = 0;
    std::thread m_flusher;
    std::mutex m_flushLock;
    std::condition_variable m_flushWake;
    const char *m_pending = nullptr;
    size_t m_pendingSize = 0;
    bool m_stopFlusher = false;
    int m_flushError = 0; // the errno of the first write that failed
    const RowSchema *m_schema = nullptr;
    std::shared_ptr<const Columns> m_columns; // of m_schema
    int m_threadCount = 1;
    int m_batchRows = 0;
    // Made at the first row when there are several threads; they start
    // with the first full batch.
    std::unique_ptr<Pipeline> m_pipeline;
    std::vector<size_t> m_cellBytes; // of the row being copied
    // The batch whose bytes the flusher holds, or held last: the flusher
    // writes large batches' bytes where they were formatted.
    std::unique_ptr<Batch> m_written;
};
