// Reading Qlik QVD files: an XML header, then per field a table of distinct
// values (symbols), then the index table: one bit-packed record per row
// that gives each field's symbol number.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <vector>

struct QvdSymbol {
    enum Type : uint8_t { Int = 1, Double = 2, Text = 4, IntText = 5, DoubleText = 6 };
    Type type = Text;
    int32_t i = 0;
    double d = 0;
    QByteArray text;

    bool hasNumber() const { return type != Text; }
    bool hasText() const { return type == Text || type == IntText || type == DoubleText; }
    double number() const { return type == Int || type == IntText ? double(i) : d; }
};

// A symbol as it lies in its table: its text points into the table.
struct QvdSymbolView {
    QvdSymbol::Type type = QvdSymbol::Text;
    int32_t i = 0;
    double d = 0;
    const char *text = nullptr;
    size_t textSize = 0;

    bool hasNumber() const { return type != QvdSymbol::Text; }
    bool hasText() const { return type >= QvdSymbol::Text; }
    bool isInteger() const { return type == QvdSymbol::Int || type == QvdSymbol::IntText; }
    double number() const { return isInteger() ? double(i) : d; }
};

struct QvdField {
    QString name;
    qint64 bitOffset = 0;
    qint64 bitWidth = 0;
    qint64 bias = 0;
    qint64 symbolCount = 0;
    qint64 offset = 0;
    qint64 length = 0;
    QByteArray formatType; // NumberFormat Type: DATE, TIME, TIMESTAMP, ...
    QString format;        // NumberFormat Fmt
    int nDec = 0;          // the rest of NumberFormat
    bool useThou = false;
    QString dec;
    QString thou;
    bool hasDetails = false; // the NumberFormat gave nDec and UseThou
    QStringList tags;      // Tags, in their order
};

class QvdFile {
public:
    // Reads and checks the header; false with a message.
    bool open(const QString &path, QString *error);

    QString tableName;
    std::vector<QvdField> fields;
    qint64 recordSize = 0;
    qint64 recordCount = 0;

    // Reads the symbol table of a field.
    bool readSymbols(int field, std::vector<QvdSymbol> *symbols, QString *error);
    // The bytes of a field's symbol table, and a walk over its symbols that
    // stops at the first damaged one (false, with a message) or when visit
    // returns false.
    bool readSymbolTable(int field, QByteArray *table, QString *error);
    bool scanSymbols(int field, const QByteArray &table, const std::function<bool(const QvdSymbolView &)> &visit,
                     QString *error) const;
    // Calls back with each row's symbol numbers (-1 for NULL), streaming
    // the index table; the callback returns false to stop.
    bool readRows(const std::function<bool(const std::vector<qint64> &indices)> &row, QString *error);
    // Reads count records of the index table from record first on into out
    // (count * recordSize bytes). Safe to call from several threads at once.
    bool readRecords(qint64 first, qint64 count, char *out, QString *error) const;

private:
    bool readAt(qint64 offset, qint64 size, QByteArray *out, QString *error);

    QFile m_file;
    qint64 m_dataStart = 0;
    qint64 m_indexOffset = 0;
    qint64 m_indexLength = 0;
};
