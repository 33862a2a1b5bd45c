// The QVX field bytes of each symbol of a QVD field, made once per symbol,
// so that writing a row is a copy of its symbols' bytes.
#pragma once

#include "qvd_file.h"

#include "qvx/qvx_column_writer.h"

#include <QByteArray>

#include <cstdint>
#include <vector>

class QvdSymbolBytes {
public:
    // Chooses the QVX field of a column from its symbols and encodes each
    // symbol, and the NULL value, in that field's layout.
    void build(const std::vector<QvdSymbol> &symbols, bool keepDuals);

    QvxColumnKind kind = QvxColumnKind::Plain;
    int meta = 0; // the row cell meta type of the field: integer, float or text
    int64_t count = 0;

    // Symbol k is bytes [offsets[k], offsets[k + 1]); entry count is NULL.
    // At least 16 readable bytes follow every start, so that short values
    // can be copied in one fixed-size move.
    std::vector<uint64_t> offsets;
    std::vector<char> bytes;
    size_t longest = 0; // the longest value, NULL included

private:
    void add(const char *data, size_t size);
};

// A symbol's text as a QVX text field holds it: the bytes as they are when
// they are UTF-8, otherwise what reading them into a row cell makes of them.
QByteArray qvdTextAsQvx(const QByteArray &text);
