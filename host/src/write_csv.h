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

private:
    bool writeRow();
    bool writeFailed(int err);
    bool writeFailed(const QString &why);
    // The reason of a failure is in m_output.error().
    Outcome openOutput();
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
    Outcome writeHeaderLine(const OneRow &row);
    void chooseWriters(const OneRow &row);

    // How one column's cells become field bytes, chosen at the first row:
    // put writes the field and returns its end.
    struct ColumnWriter {
        char *(*put)(char *out, const char *cell, char delim);
    };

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
    // m_pending, which is m_spare until it is handed back.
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
    std::vector<ColumnWriter> m_writers;
    // The room a row takes apart from its texts, and the columns of texts,
    // whose room depends on their length.
    size_t m_fixedRoom = 0;
    std::vector<int> m_textColumns;
};
