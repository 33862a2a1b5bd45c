// Converting a QVD table into QVX records: each symbol is encoded once into
// its QVX field bytes, then every row is a copy of its symbols' bytes,
// picked by the bit fields of its record. Large tables are encoded by
// several threads, each taking the next range of rows and handing its bytes
// on in row order.
#pragma once

#include "qvd_file.h"
#include "qvd_symbol_bytes.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <functional>
#include <vector>

class QvdConverter {
public:
    // Takes every bytes of the output in order; false (with a message) stops
    // the conversion.
    using Sink = std::function<bool(const char *data, size_t size, QString *error)>;

    explicit QvdConverter(QvdFile *qvd) : m_qvd(qvd) {}

    // Reads every symbol table and chooses each column's field.
    bool prepare(bool keepDuals, QString *error);
    // The QVX table header, its 0 byte included.
    QByteArray header() const;
    // How Qlik shows a field's numbers (a QVX FieldFormat type such as DATE
    // or MONEY), or empty when it shows them as they are.
    static QByteArray shownAs(const QvdField &f);
    // Writes the header, every row and the end byte. threads 0 lets the
    // size of the table decide.
    bool run(int threads, const Sink &sink, QString *error);
    // After prepare: each column's symbols as QVX field bytes.
    const QvdSymbolBytes &column(int field) const { return m_columns[size_t(field)]; }
    void releaseColumns() { std::vector<QvdSymbolBytes>().swap(m_columns); }
    // Frees one column's bytes; its kind and meta type stay for header().
    void releaseColumn(int field)
    {
        QvdSymbolBytes &c = m_columns[size_t(field)];
        std::vector<uint64_t>().swap(c.offsets);
        std::vector<char>().swap(c.bytes);
        std::vector<char>().swap(c.fixedSlots);
    }

private:
    QvdFile *m_qvd;
    std::vector<QvdSymbolBytes> m_columns;
};
