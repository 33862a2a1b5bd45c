#pragma once

#include "tessaril/action_item.h"
#include "tessaril/row_buffer.h"

#include <QFile>

#include <string>
#include <vector>

// Reads an RFC 4180 file (UTF-8; a BOM is skipped) and emits one row per
// record. Column types are declared or inferred from the first 1000 rows.
class ActionReadCSV : public ActionItem {
public:
    struct Params {
        QString fileName;
        QString delimiter = QStringLiteral(",");
        bool header = true;
        QString types;    // "int,float,text,..." in column order; empty: inferred
        QString sortedOn; // column names the file is sorted on, comma-separated
    };

    ActionReadCSV(const XMLNode &node, GlobalParameters *globals);

    const char *getClassName() const override { return "readCSV"; }
    QString getDescription() const override { return QStringLiteral("Read a CSV file (RFC 4180, UTF-8)"); }
    QStringList getFileTypes() const override { return {QStringLiteral("csv")}; }
    void saveParameters(QTextStream &out) override;
    bool init() override;
    bool close() override;
    void setRunRoutine() override;
    ActionItem *createFromXML(const XMLNode &node, GlobalParameters *globals) override;

    Params params;

private:
    struct Field {
        std::string bytes;
        bool quoted = false;
    };
    using Record = std::vector<Field>;

    bool setUp();
    bool emitRow();
    // Next record into rec; false at the end of the file or on an error
    // (m_parseError then says which).
    bool nextRecord(Record &rec);
    bool fillBuffer();
    bool emitRecord(const Record &rec, qint64 line);
    // Warns once per column about bytes that are not UTF-8, and counts them.
    void noteInvalidUtf8(size_t column, const QString &name);

    QFile m_file;
    std::vector<char> m_buf;
    size_t m_pos = 0;
    size_t m_end = 0;
    bool m_eof = false;
    qint64 m_line = 1;
    qint64 m_recordLine = 0;
    QString m_parseError;
    char m_delim = ',';

    std::vector<int> m_types; // meta type per column
    std::vector<Record> m_pending;
    std::vector<qint64> m_pendingLines;
    size_t m_pendingPos = 0;
    Record m_record;
    RowBuffer m_arena;
    bool m_inferred = false;
    qint64 m_rowNumber = 0; // rows handed on
    qint64 m_invalidValues = 0;
    std::vector<bool> m_invalidWarned;
    QString m_name;
};
