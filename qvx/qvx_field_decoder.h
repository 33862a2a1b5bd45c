// Field decoders of QVX records: chosen once per column from its header,
// then called for every record to turn the field's bytes, taken straight
// from the input buffer, into a row cell in the reader's arena.
#pragma once

#include "qvx_format.h"

#include "tessaril/row_buffer.h"

#include <QString>

#include <string>
#include <vector>

class ActionItem;

struct QvxColumnState {
    QString name;
    int width = 0;
    int decimals = 0;
    // Integers and packed decimals: the stored value times 10^-decimals.
    double factor = 1;
    bool divide = false;
    // A number field shown as a date, a time or a timestamp, read as its
    // ISO text: the decoder of the number, and (duals) that of the layout
    // without a null byte.
    int (*number)(struct QvxRecordCursor &, int, char **) = nullptr;
    int (*numberUnflagged)(struct QvxRecordCursor &, int, char **) = nullptr;
};

// The reader's position in its input buffer and what the decoders need
// besides.
struct QvxRecordCursor {
    const char *pos = nullptr;
    const char *end = nullptr;
    RowBuffer *arena = nullptr;
    const QvxColumnState *columns = nullptr;
    ActionItem *action = nullptr; // failed by a decoder that meets wrong data
    QString fileName;
    qint64 record = 0;
    // Set while a file's layout is tried out: a dual's null flag must then
    // be 0 or 1.
    bool strictNullFlags = false;
    std::string scratch; // reused by the packed-decimal decoder
    std::string text;
};

// 0: read, the position is after the field and *cell is set;
// 1: the field does not end before the end of the buffer, nothing consumed;
// 2: the field is wrong, the action has been failed.
using QvxFieldDecoder = int (*)(QvxRecordCursor &cursor, int column, char **cell);

struct QvxDecoderChoice {
    QvxFieldDecoder decoder = nullptr;
    int metaType = 0;
    QvxColumnState state;
    // A dual behind a null flag: the decoder of the same field written
    // without the null byte, which one family of writers does. The reader
    // tells the two layouts apart from a file's first records.
    QvxFieldDecoder unflagged = nullptr;
    QString warning; // a level-2 message to give, if any
};

// How duals become cells: the number and the text as one text ("42 seven",
// or the text alone when it is the number written out), the text alone, or
// the number alone (float cells).
enum class QvxDualMode { NumberText = 0, Text = 1, Number = 2 };

struct QvxReadOptions {
    QvxDualMode duals = QvxDualMode::NumberText;
    // Duals of a field shown as a number (INTEGER, REAL, FIX, MONEY) read
    // as the number, the others as the text, whatever duals says.
    bool dualsByFormat = false;
    // Number and dual fields shown as a date, a time or a timestamp read as
    // the ISO texts of their numbers (days since 1899-12-30): yyyy-MM-dd,
    // hh:mm:ss.zzz, yyyy-MM-dd hh:mm:ss.zzz.
    bool isoDates = false;
};

// The kind of date a field's format shows: 0 none, 1 date, 2 time,
// 3 timestamp.
int qvxDateKind(const QvxFieldHeader &field);

// Chooses the decoder and the meta type of a column, or returns false with
// the header message for fileName.
bool chooseQvxDecoder(const QvxFieldHeader &field, const QString &fileName, QvxDecoderChoice *choice,
                      QString *error, const QvxReadOptions &options = QvxReadOptions());

// How far the decoders get through the records of [begin, end) when they
// are tried out without emitting anything: the records read, and whether a
// field was wrong (a cut field counts as wrong only at the end of the file).
struct QvxProbe {
    qint64 records = 0;
    bool wrong = false;
};
QvxProbe probeQvxRecords(const std::vector<QvxFieldDecoder> &decoders, const QvxColumnState *columns,
                         const char *begin, const char *end, bool separators, bool atEndOfFile);
