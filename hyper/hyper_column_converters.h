// The column converters of WriteHyper (see ActionWriteHyper::Converter):
// each reads one cell of the input row and adds exactly one value or a NULL
// to the action's inserter buffer; a failing engine call is reported with
// the converter's code and the row goes on.
#pragma once

#include "action_write_hyper.h"

namespace hyper_converters {

void integerToInt64(ActionWriteHyper &s, const char *cell);
void textToInt64(ActionWriteHyper &s, const char *cell);
void floatToInt64(ActionWriteHyper &s, const char *cell);
void floatToDouble(ActionWriteHyper &s, const char *cell);
void textToDouble(ActionWriteHyper &s, const char *cell);
void integerToDouble(ActionWriteHyper &s, const char *cell);
void text(ActionWriteHyper &s, const char *cell);
void integerToText(ActionWriteHyper &s, const char *cell);
void floatToText(ActionWriteHyper &s, const char *cell);
void textToDate(ActionWriteHyper &s, const char *cell);
void integerToDate(ActionWriteHyper &s, const char *cell);
void floatToDate(ActionWriteHyper &s, const char *cell);
void textToTimestamp(ActionWriteHyper &s, const char *cell);
void integerToTimestamp(ActionWriteHyper &s, const char *cell);
void floatToTimestamp(ActionWriteHyper &s, const char *cell);

// Elapsed times since the reference, into a date or (true) a timestamp column.
template <bool Timestamp> void elapsedText(ActionWriteHyper &s, const char *cell);
template <bool Timestamp> void elapsedInteger(ActionWriteHyper &s, const char *cell);
template <bool Timestamp> void elapsedFloat(ActionWriteHyper &s, const char *cell);

} // namespace hyper_converters
