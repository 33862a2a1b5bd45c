// The QVX field bytes of each symbol of a QVD field, made once per symbol,
// so that writing a row is a copy of its symbols' bytes.
#pragma once

#include "qvd_file.h"

#include "qvx/qvx_column_writer.h"

#include <QString>

#include <algorithm>
#include <cstdint>
#include <vector>

class QvdSymbolBytes {
public:
    // Chooses the QVX field of a column from its symbols and encodes each
    // symbol, and the NULL value, in that field's layout. Only the symbol
    // table and these bytes are held meanwhile.
    bool build(QvdFile *qvd, int field, bool keepDuals, QString *error);

    QvxColumnKind kind = QvxColumnKind::Plain;
    int meta = 0; // the row cell meta type of the field: integer, float or text
    int64_t count = 0;

    // Symbol k is bytes [offsets[k], offsets[k + 1]); entry count is NULL.
    // At least 16 readable bytes follow every start, so that short values
    // can be copied in one fixed-size move.
    std::vector<uint64_t> offsets;
    std::vector<char> bytes;
    size_t longest = 0; // the longest value, NULL included
    size_t total = 0;   // the bytes of every value, NULL included

    // When no value is longer than 15 bytes, slots of 16 bytes in place of
    // the two tables above: the value, then its length in the last byte. A
    // row then reads one place per column.
    std::vector<char> fixedSlots;

private:
    void startValue() { offsets.push_back(bytes.size()); }
    void endValue() { longest = std::max(longest, size_t(bytes.size() - offsets.back())); }
    void append(const void *data, size_t size);
    void appendText(const char *text, size_t size);
};
