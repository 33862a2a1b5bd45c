/*
 * Rebuilds a QVD table in a new file by decoding it to values and encoding them again. Every
 * symbol table is read and converted before the writer is opened, so an unreadable one ends the
 * copy before any output starts; the rows then only pick from these values by symbol number.
 */
#include "qvd_copy.h"

#include "qvd_file.h"
#include "qvd_writer.h"

#include <string_view>
#include <vector>

QvdValue qvdValueOf(const QvdSymbol &s)
{
    const std::string_view text(s.text.constData(), size_t(s.text.size()));
    switch (s.type) {
    // The integers read from a symbol table are 32 bits wide, which a double holds exactly.
    case QvdSymbol::Int: return QvdValue::of(double(s.i));
    case QvdSymbol::Double: return QvdValue::of(s.d);
    case QvdSymbol::Text: return QvdValue::of(text);
    case QvdSymbol::IntText: return QvdValue::dual(double(s.i), text);
    case QvdSymbol::DoubleText: return QvdValue::dual(s.d, text);
    }
    return QvdValue::null();
}

bool qvdCopy(const QString &in, const QString &out, QString *error, int64_t *rows)
{
    QvdFile qvd;
    if (!qvd.open(in, error))
        return false;
    const size_t n = qvd.fields.size();
    std::vector<std::vector<QvdSymbol>> symbols(n);
    std::vector<std::vector<QvdValue>> values(n);
    std::vector<QvdColumn> columns;
    for (size_t c = 0; c < n; ++c) {
        if (!qvd.readSymbols(int(c), &symbols[c], error))
            return false;
        for (const QvdSymbol &s : symbols[c])
            values[c].push_back(qvdValueOf(s));
        const QvdField &f = qvd.fields[c];
        QvdColumn col;
        col.name = f.name;
        if (!f.formatType.isEmpty())
            col.format.type = f.formatType;
        col.format.nDec = f.nDec;
        col.format.useThou = f.useThou;
        col.format.fmt = f.format;
        col.format.dec = f.dec;
        col.format.thou = f.thou;
        col.keepTags = true;
        col.tags = f.tags;
        columns.push_back(col);
    }
    QvdWriter w;
    if (!w.open(out, qvd.tableName, std::move(columns), QvdWriterOptions(), error))
        return false;
    // Every symbol is handed over in file order before the first row, including those that no row
    // uses.
    for (size_t c = 0; c < n; ++c)
        w.addSymbols(int(c), values[c]);
    std::vector<QvdValue> row(n);
    const bool ok = qvd.readRows(
        [&](const std::vector<qint64> &indices) {
            // A negative number is NULL; readRows has checked the others against the symbol count,
            // so they index values directly.
            for (size_t c = 0; c < n; ++c)
                row[c] = indices[c] < 0 ? QvdValue::null() : values[c][size_t(indices[c])];
            return w.addRow(row.data(), error);
        },
        error);
    if (!ok || !w.finish(error))
        return false;
    if (rows)
        *rows = w.rowCount();
    return true;
}
