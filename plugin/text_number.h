// Text and number conversions that readers and writers share.
#pragma once

#include <cstdint>

// Decodes UTF-8 bytes into a text cell at destination: the code units are
// written from destination on and the length prefix in the (up to 4) bytes
// before it. Trailing 0 bytes are dropped. Returns the cell's first byte.
// invalid is set when a byte that cannot start a UTF-8 sequence was met.
// destination needs room for 2 * count bytes. A text of more code units
// than a cell can hold (cells::maxTextUnits) gives null: the caller fails
// its run, since cutting the text would change the value.
char *utf8ToTextCell(const char *bytes, int count, char *destination, bool &invalid);

// Reads a number from length UTF-16 code units, "." as decimal separator.
// ok tells whether a number was read (the value then says nothing else).
double parseNumber(const char16_t *text, bool &ok, int length);
// The same, except that a "," after the integer digits ends the number
// instead of making the text not a number.
double parseNumberSeparated(const char16_t *text, bool &ok, int length);

// The same two over code units that need not be aligned (inside a cell).
double parseNumberUnaligned(const char *units, bool &ok, int length);
double parseNumberSeparatedUnaligned(const char *units, bool &ok, int length);
