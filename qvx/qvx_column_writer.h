// Column writers of QVX records: one per written column, chosen once at the
// first written row, each encoding one cell straight into the write buffer
// of a QvxOutputFile in the layout its field header announces.
#pragma once

#include "plugin/writer_options.h"

#include <QString>

#include <cstdint>

class QvxOutputFile;

// Values fixed at the first written row that the writers read.
struct QvxWriteContext {
    CompiledDateFormat dateTimeFormat;
    CompiledDateFormat dateFormat;
    QString timeFormat;
    qint64 refDateTime = 0; // milliseconds since 1970-01-01 UTC
    qint64 refDate = 0;
    int elapsedDateTimeUnit = 2;
    int elapsedDateUnit = 3;
};

// 0 written; 1 failed (logged, run status 5, error flag); 2 the buffer was
// flushed and the record must be encoded again.
using QvxColumnWriter = int (*)(QvxOutputFile &file, const char *cell);

enum class QvxColumnKind { DateTime, Date, Time, DateTimeET, DateET, TimeET, DualIntString, DualDoubleString, Plain };

// The writer of a column kind for a source meta type; null for a dual kind
// with a numeric meta type (such a column is not written as a dual).
QvxColumnWriter chooseQvxColumnWriter(QvxColumnKind kind, int metaType);
// Whether the writer reads a value as text (dates, times, elapsed times
// from text, duals), which costs more than the host's link gives rows: a
// table of such columns is worth encoding on several threads.
bool qvxColumnWriterReadsText(QvxColumnKind kind, int metaType);

// The number of leading UTF-16 code units of text that form a number.
int numberPrefixLength(const char16_t *text, int length, char16_t separator);
// UTF-8 of UTF-16 code units (code unit 0 dropped, lone surrogates in their
// own 3-byte form), followed by a 0 byte. Returns the bytes written, the 0
// not counted.
int toUtf8Bytes(const char16_t *units, int count, char *destination);
// An upper bound of toUtf8Bytes' count (a code unit 0 counts 1).
int utf8Length(const char16_t *units, int count);

// Serial day number (days since 1899-12-30 UTC) of an instant.
inline double serialDay(qint64 milliseconds)
{
    return double(milliseconds + 2209161600000LL) / 86400000.0;
}
