#pragma once

#include "qvx_column_writer.h"
#include "qvx_field_header.h"

#include "tessaril/file_replacement.h"
#include "tessaril/outcome.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

class ActionItem;
class OneRow;
struct QvxRecordBatch;

// What the output files of one writeQVX run share.
struct QvxOutputSettings {
    ActionItem *action = nullptr;
    QString fileName;        // the parameter, expanded per file
    QString tableName;       // the parameter, expanded per file
    int split = 0;
    bool advancedNaming = false;
    bool createDir = false;
    bool useBlock = false;
    bool emptyFile = false;
    qint64 bufferSize = 1 << 20; // block size x 1 MiB
    QByteArray fieldsText;   // every field header, "</Fields></QvxTableHeader>" and the 0 byte
    std::vector<QvxColumnWriter> writers;
    std::vector<int> columnMap; // source column of each written column; empty: all, in order
    QvxWriteContext context;

    // Values the date and time writers could not read, per written column;
    // row is the 1-based number of the input row being written.
    struct Unconverted {
        qint64 count = 0;
        qint64 lastRow = 0;
        bool anyRead = false; // some value of the column was read
    };
    mutable std::vector<Unconverted> unconverted;
    // Per written column, how its values are read, for the message about a
    // value that is not: " as a date with the format '...' (dateFormat)".
    std::vector<QString> readAs;
    qint64 row = 0;
    QStringList columnNames; // of the input
};

// One QVX file being written: the header straight to the file, then records
// through a buffer of fixed size written out in whole records or in
// zero-padded blocks, then the byte 0x1C.
class QvxOutputFile {
public:
    explicit QvxOutputFile(const QvxOutputSettings *settings) : m_settings(settings) {}
    ~QvxOutputFile();

    // The file is written as a new file beside its target; closeQvxFile
    // ends it, and only commit puts it in the target's place, so that a
    // failed, interrupted or killed run leaves whatever was there before.
    // A failed step has failed the run.
    Outcome openQvxFile(const QString &splitValue);
    Outcome writeRecord(const OneRow &row);
    // writeRecord of the cells of the written columns, in their order.
    Outcome writeCells(const char *const *cells);
    Outcome flushBuffer();
    Outcome closeQvxFile();
    void freeBuffer();

    // A file ended by closeQvxFile, not yet in its target's place.
    struct Finished {
        ReplacementFile file;
        QString name; // as the messages give it
        bool exists() const { return !name.isEmpty(); }
    };
    // Hands over the file that closeQvxFile ended.
    Finished takeFinished();
    static Outcome commit(ActionItem *action, Finished &f);
    // Closes and removes a file that is still being written.
    void discard();

    // The expanded name of the file of a split value.
    QString fileNameFor(const QString &splitValue) const;

    bool isOpen() const { return m_file.isOpen(); }
    const QString &name() const { return m_name; }

    // The writers of column `column` call this for a value they cannot read
    // and write as missing: the first of each column is reported.
    void unconverted(const QString &value);
    // And this for one they read.
    void dateRead()
    {
        if (m_batch)
            batchDateRead();
        else if (size_t(column) < m_settings->unconverted.size())
            m_settings->unconverted[size_t(column)].anyRead = true;
    }
    int column = 0;
    // Set by a writer whose room asked exceeds the bytes it wrote (a code
    // unit 0 is dropped): a batch encoder cannot place such a record.
    bool inexact = false;

    // For the threads of a QvxRecordPipeline: encodes a batch's records into
    // its bytes. A file that encodes writes no file; the values it cannot
    // read go into the batch.
    void encode(QvxRecordBatch &batch);
    // Appends a batch's encoded records where writeRecord would have put
    // them, with the warnings it would have given, and writes the others
    // through writeCells; the row of settings (the run's) is each record's
    // for the while.
    Outcome appendEncoded(QvxRecordBatch &batch, QvxOutputSettings &settings);

    // What the column writers work with.
    char *pos = nullptr;
    char *end = nullptr;
    char *recordStart = nullptr;
    bool retry = false;
    const QvxWriteContext &context() const { return m_settings->context; }
    // The common end of every writer: reserve n bytes, or flush once, or fail.
    int noRoom();

    // The file name of a split value when names are not made by the host.
    static QString splitFileName(const QString &expanded, const QString &value);

private:
    Outcome writeAll(const char *data, qint64 size);
    Outcome fail(const QString &message);
    template <class CellOf>
    Outcome writeCellsOf(CellOf cellOf);
    // The encoder's side of noRoom: more room for the record, up to one
    // output buffer.
    bool growBatchBytes();
    // The encoder's record: false when the one-thread encoder must take it.
    bool encodeRecord(const char *const *cells);
    void batchDateRead();
    void warnUnread(int column, const QString &value, qint64 row) const;
    void mergeUnread(const QvxRecordBatch &batch, size_t &next, size_t endRecord, size_t skipRecord);

    const QvxOutputSettings *m_settings;
    ReplacementFile m_file;
    QString m_name;
    bool m_ended = false; // m_file is an ended file not yet handed over
    std::unique_ptr<char[]> m_buffer;
    QvxRecordBatch *m_batch = nullptr; // while encoding
    uint32_t m_record = 0;              // the batch's record being encoded
};
