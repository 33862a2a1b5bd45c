/*
 * Gives callers with their UTF-16 units in a plain array the shared conversion and length
 * templates of utf8encode.
 */
#include "qvx_column_writer.h"
#include "utf8_encode.h"

int toUtf8Bytes(const char16_t *units, int count, char *destination)
{
    return utf8encode::toUtf8Of([units](int i) { return units[i]; }, count, destination);
}

int utf8Length(const char16_t *units, int count)
{
    return utf8encode::utf8LengthOf([units](int i) { return units[i]; }, count);
}
