// Writing Qlik QVD files as Qlik itself writes them: the XML header of its
// builds that tag fields and profile tables (50689), each field's distinct
// values in first-occurrence order, and bit-packed records laid out as Qlik
// lays them out.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

// A value handed to the writer. A number with a text is a dual.
struct QvdValue {
    enum Kind : uint8_t { Null, Number, Text, Dual };
    Kind kind = Null;
    double number = 0;
    std::string_view text; // UTF-8, without NUL bytes

    static QvdValue null() { return {}; }
    static QvdValue of(double n) { return {Number, n, {}}; }
    static QvdValue of(std::string_view t) { return {Text, 0, t}; }
    static QvdValue dual(double n, std::string_view t) { return {Dual, n, t}; }
};

// A field's NumberFormat element.
struct QvdNumberFormat {
    QByteArray type = "UNKNOWN"; // UNKNOWN, DATE, TIME, TIMESTAMP, INTERVAL, REAL, FIX, MONEY, ASCII
    int nDec = 0;
    bool useThou = false;
    QString fmt;
    QString dec;
    QString thou;
};

struct QvdColumn {
    enum Temporal : uint8_t { NotTemporal, Date, Timestamp };
    QString name;
    QvdNumberFormat format;
    // Dates and timestamps are tagged so, besides the tags of their symbols.
    Temporal temporal = NotTemporal;
    // Tags of a field copied from another QVD, in place of the derived ones.
    bool keepTags = false;
    QStringList tags;
};

// Where a field's index sits in a record.
struct QvdBitField {
    int bitOffset = 0;
    int bitWidth = 0;
};

// Qlik's layout of the record: given each field's need in bits (the bit
// length of its largest stored index; -1 for a field of nulls only), the
// offsets and widths, and the record size in bytes (at least 1).
std::vector<QvdBitField> qvdLayout(const std::vector<int> &needs, int *recordByteSize);

// Packs rows of cells into records of a layout: a cell is the symbol
// number + 1, or 0 for null; a field with a null (Bias -2) stores null as 0
// and symbol k as k + 2, any other field symbol k as k.
class QvdRecordPacker {
public:
    QvdRecordPacker(const std::vector<QvdBitField> &layout, const std::vector<bool> &nullable, int recordByteSize);
    // Writes count records, one cell per field each, to out, which holds
    // count * recordByteSize bytes.
    void pack(const uint32_t *cells, int64_t count, char *out) const;

private:
    struct Put {
        int byte;
        int shift;
        int bytes;
        bool nullable;
    };
    std::vector<Put> m_puts;
    int m_recordByteSize;
};

// The tags Qlik gives a field from its symbols' types.
QByteArray qvdTags(bool anySymbol, bool allText, bool allNumeric, bool allInteger, QvdColumn::Temporal temporal);

struct QvdWriterOptions {
    // Row indices are kept in memory up to this many bytes, then spilled to
    // an unnamed temporary file in the target's folder.
    size_t memoryBudget = size_t(256) << 20;
    // The root's CreateUtcTime; empty for now.
    QString createUtcTime;
    // The most distinct values a field may take: a row index holds the
    // symbol number + 1 in 32 bits, 0 being null. Lowered only by tests.
    uint32_t symbolLimit = UINT32_MAX - 1;
};

class QvdWriter {
public:
    QvdWriter();
    ~QvdWriter();
    QvdWriter(const QvdWriter &) = delete;
    QvdWriter &operator=(const QvdWriter &) = delete;

    // Starts a table; the file is created only by finish.
    bool open(const QString &target, const QString &tableName, std::vector<QvdColumn> columns,
              const QvdWriterOptions &options, QString *error);
    // Makes values symbols of a column in this order before any row, so
    // that a copied table keeps its symbol order.
    void addSymbols(int column, const std::vector<QvdValue> &values);
    // One value per column.
    bool addRow(const QvdValue *values, QString *error);
    // Writes the file under a temporary name beside the target and renames
    // it over the target; false with a message leaves the target as it was.
    bool finish(QString *error);
    // The same in two steps, for a run that writes several files and names
    // them only when all are written: discard (or the destructor) removes a
    // file written and not committed.
    bool write(QString *error);
    bool commit(QString *error);
    void discard();

    int64_t rowCount() const;
    QString target() const;
    // The bytes of row indices held in memory now (for tests of the budget).
    size_t indexBytesInMemory() const;
    bool spilled() const;

private:
    struct State;
    std::unique_ptr<State> d;
};
