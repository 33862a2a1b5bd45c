#pragma once

#include "tessaril/action_item.h"
#include "tessaril/row_buffer.h"

#include <QFile>

#include <memory>
#include <string>
#include <vector>

namespace csvscan {
enum class Fault;
}
class CsvRangeReader;

// Reads an RFC 4180 file and emits one row per record. The text is UTF-8
// unless the encoding key or a byte-order mark says otherwise; other
// encodings are turned into UTF-8 as they are read, so that the record scan
// sees UTF-8 only. Column types are declared or inferred from the first 1000
// rows.
class ActionReadCSV : public ActionItem {
public:
    struct Params {
        QString fileName;
        QString delimiter = QStringLiteral(",");
        bool header = true;
        QString types;    // "int,float,text,..." in column order; empty: inferred
        QString sortedOn; // column names the file is sorted on, comma-separated
        QString encoding; // empty: UTF-8, or what a byte-order mark says
    };

    enum class Encoding { Utf8, Latin1, Windows1252, Utf16LE, Utf16BE };
    // The encoding a name stands for, in any letter case, with or without
    // '-' or '_' ("UTF-8", "latin1", "cp1252", "UTF-16LE"); "UTF-16" without
    // a byte-order mark is little-endian. False for a name not known.
    static bool encodingFromName(const QString &name, Encoding *e);

    ActionReadCSV(const XMLNode &node, GlobalParameters *globals);
    ~ActionReadCSV() override;

    const char *getClassName() const override { return "readCSV"; }
    QString getDescription() const override { return QStringLiteral("Read a CSV file (RFC 4180; UTF-8, Latin-1, Windows-1252 or UTF-16)"); }
    QStringList getFileTypes() const override { return {QStringLiteral("csv")}; }
    void saveParameters(QTextStream &out) override;
    bool init() override;
    bool close() override;
    void setRunRoutine() override;
    ActionItem *createFromXML(const XMLNode &node, GlobalParameters *globals) override;

    Params params;

    // One field of a record: its bytes, as an offset from the record's
    // start, without the enclosing quotes. A field with doubled quotes
    // inside is unescaped only when it is converted.
    struct Field {
        uint32_t begin;
        uint32_t length;
        bool quoted;
        bool escaped;
    };

    // How many reads in this process have parsed in ranges on several
    // threads: tests see that the ranges were taken.
    static int64_t rangeReads();

    // The message of a scan fault on the given line.
    static QString faultText(csvscan::Fault fault, qint64 line);

private:
    // A record kept while the column types are inferred: a copy of its bytes.
    struct Pending {
        std::string bytes;
        std::vector<Field> fields;
        qint64 line;
    };
    using Converter = bool (ActionReadCSV::*)(size_t column, const char *bytes, const Field &f, char **cell);

    bool setUp();
    bool emitRow();
    // Hands the rest of a large regular UTF-8 file to range parsers on
    // several threads, when the file and the settings allow it.
    void startRanges();
    bool emitRangeRow();
    // Scans the next record in place: m_fields and m_record describe it
    // until the next call. False at the end of the file or on an error
    // (m_parseError then says which).
    bool nextRecord();
    // Keeps the unread bytes from keep on, and reads more after them.
    bool refill(size_t keep);
    // Reads the file's next bytes as they are; negative on an error.
    qint64 readRaw(char *into, size_t room);
    // What went wrong in the last read, err being its errno.
    QString readError(int err) const;
    // Fills into with UTF-8 made from the file's bytes in m_encoding; 0 at
    // the end of the file, negative on an error.
    qint64 readDecoded(char *into, size_t room);
    // Follows a byte-order mark at the file's start; false when the file
    // cannot be read.
    bool detectEncoding(QString *error);
    bool emitRecord(const char *record, const Field *fields, size_t count, qint64 line);
    // The field's bytes with doubled quotes made single.
    std::string_view fieldBytes(const char *record, const Field &f);
    bool convertText(size_t column, const char *record, const Field &f, char **cell);
    bool convertInteger(size_t column, const char *record, const Field &f, char **cell);
    bool convertFloat(size_t column, const char *record, const Field &f, char **cell);
    // Warns once per column about bytes that are not UTF-8, and counts them.
    void noteInvalidUtf8(size_t column);

    QFile m_file;
    Encoding m_encoding = Encoding::Utf8;
    std::vector<char> m_raw; // the file's bytes not yet decoded, from m_rawPos on
    size_t m_rawPos = 0;
    bool m_rawEof = false;
    void *m_gz = nullptr; // the gzip stream over m_file for a NAME.csv.gz
    std::vector<char> m_buf;
    size_t m_pos = 0;
    size_t m_end = 0;
    bool m_eof = false;
    qint64 m_line = 1;
    qint64 m_recordLine = 0;
    QString m_parseError;
    char m_delim = ',';
    bool m_special[256] = {};

    std::vector<int> m_types; // meta type per column
    std::vector<Converter> m_converters;
    std::vector<size_t> m_textColumns;
    size_t m_numberBytes = 0; // the room of a row's number cells
    char *m_slot = nullptr;   // the next free byte of the row's piece of the arena
    std::vector<Pending> m_pending;
    size_t m_pendingPos = 0;
    std::vector<Field> m_fields; // the first m_fieldCount are the record's
    size_t m_fieldCount = 0;
    const char *m_record = nullptr;
    std::string m_unescaped;
    qint64 m_currentLine = 0;
    RowBuffer m_arena;
    QString m_name;
    bool m_inferred = false;
    qint64 m_rowNumber = 0; // rows handed on
    qint64 m_invalidValues = 0;
    std::vector<bool> m_invalidWarned;
    std::unique_ptr<CsvRangeReader> m_ranges;
};
