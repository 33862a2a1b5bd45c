#pragma once

#include "qvx_column_writer.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <memory>
#include <vector>

class ActionItem;
class OneRow;

// The field header of a written column, "<QvxFieldHeader>" to
// "</QvxFieldHeader>": the kind and the source meta type choose its tail. A
// FieldFormat with fmt (already escaped) and fmtType is added when fmtType
// is given; the date and time kinds always have one.
QByteArray qvxFieldHeader(const QString &name, QvxColumnKind kind, int metaType, const QByteArray &fmt = QByteArray(),
                          const char *fmtType = nullptr);
QByteArray qvxXmlEscape(const QString &text);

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
};

// One QVX file being written: the header straight to the file, then records
// through a buffer of fixed size written out in whole records or in
// zero-padded blocks, then the byte 0x1C.
class QvxOutputFile {
public:
    explicit QvxOutputFile(const QvxOutputSettings *settings) : m_settings(settings) {}

    // Each returns true on failure (the run has been failed).
    bool openQvxFile(const QString &splitValue);
    bool writeRecord(const OneRow &row);
    bool flushBuffer();
    bool closeQvxFile();
    void freeBuffer();

    bool isOpen() const { return m_file.isOpen(); }
    const QString &name() const { return m_name; }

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
    bool writeAll(const char *data, qint64 size);
    bool fail(const QString &message);

    const QvxOutputSettings *m_settings;
    QFile m_file;
    QString m_name;
    std::unique_ptr<char[]> m_buffer;
};
