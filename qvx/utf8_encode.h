// UTF-16 code units to UTF-8, over any way of reading a code unit (cells
// hold them unaligned): shared by the QVX column writers and the QVD
// converter.
#pragma once

#include <cstdint>

namespace utf8encode {

// Counts the bytes that toUtf8Of needs for the same units, without its closing zero byte. A zero
// unit counts as one byte although toUtf8Of skips it, so the result can be larger than what is
// written, never smaller.
template <class Get>
int utf8LengthOf(Get at, int count)
{
    int n = 0;
    for (int i = 0; i < count; ++i) {
        const char16_t u = at(i);
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count && at(i + 1) >= 0xDC00 && at(i + 1) <= 0xDFFF) {
            n += 4;
            ++i;
        } else {
            n += u == 0 ? 1 : u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
        }
    }
    return n;
}

template <class Get>
int toUtf8Of(Get at, int count, char *out)
{
    char *p = out;
    for (int i = 0; i < count; ++i) {
        uint32_t cp = at(i);
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < count && at(i + 1) >= 0xDC00 && at(i + 1) <= 0xDFFF) {
            // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600 and takes the four-byte
            // branch; a surrogate without its partner keeps its value and takes three bytes.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (at(i + 1) - 0xDC00);
            ++i;
        }
        if (cp == 0)
            continue;
        if (cp < 0x80) {
            *p++ = char(cp);
        } else if (cp < 0x800) {
            *p++ = char(0xC0 | (cp >> 6));
            *p++ = char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            *p++ = char(0xE0 | (cp >> 12));
            *p++ = char(0x80 | ((cp >> 6) & 0x3F));
            *p++ = char(0x80 | (cp & 0x3F));
        } else {
            *p++ = char(0xF0 | (cp >> 18));
            *p++ = char(0x80 | ((cp >> 12) & 0x3F));
            *p++ = char(0x80 | ((cp >> 6) & 0x3F));
            *p++ = char(0x80 | (cp & 0x3F));
        }
    }
    *p = 0;
    // The closing zero is not counted, so out needs room for one byte more than this.
    return int(p - out);
}

} // namespace utf8encode
