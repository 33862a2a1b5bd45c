// Text conversions of the engine libraries, their own copy: they take
// nothing from the common library, of which two folders hold one each.

#include "extract_p.h"

namespace extract {

// Keeps what out already holds and appends after it. A surrogate without its partner becomes
// U+FFFD, so odd input never stops the conversion.
void appendUtf8(std::string &out, const char16_t *s, size_t n)
{
    // At most three bytes a unit (a pair of units makes four), written in
    // place and cut to size after.
    const size_t at = out.size();
    // With n of 0 nothing grows, and out[at] is the string's terminating null, which may still be
    // addressed.
    out.resize(at + 3 * n);
    char *p = &out[at];
    for (size_t i = 0; i < n; ++i) {
        uint32_t cp = s[i];
        if (cp < 0x80) {
            *p++ = char(cp);
            continue;
        }
        if (cp >= 0xD800 && cp <= 0xDFFF) {
            const bool pair = cp <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF;
            if (pair) {
                // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The low half
                // is used up here, hence the extra step of i.
                cp = 0x10000 + ((cp - 0xD800) << 10) + (uint32_t(s[i + 1]) - 0xDC00);
                ++i;
            } else {
                cp = 0xFFFD;
            }
        }
        if (cp < 0x800) {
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
    out.resize(size_t(p - out.data()));
}

// The lead byte tells how many continuation bytes follow. A byte that cannot lead keeps the preset
// U+FFFD and uses up one byte.
std::u16string utf16(const std::string &s)
{
    std::u16string out;
    size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        uint32_t cp = 0xFFFD;
        size_t more = 0;
        if (b < 0x80)
            cp = b;
        else if ((b & 0xE0) == 0xC0)
            cp = b & 0x1F, more = 1;
        else if ((b & 0xF0) == 0xE0)
            cp = b & 0x0F, more = 2;
        else if ((b & 0xF8) == 0xF0)
            cp = b & 0x07, more = 3;
        ++i;
        for (size_t k = 0; k < more; ++k, ++i) {
            // The offending byte is not skipped, so it starts the next character: E2 41 becomes
            // U+FFFD and then 'A'.
            if (i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
                cp = 0xFFFD;
                break;
            }
            cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
        }
        if (cp >= 0x10000 && cp <= 0x10FFFF) {
            // U+1F600 less 0x10000 is 0xF600, whose upper bits 0x3D and lower ten bits 0x200 give
            // D83D DE00.
            out += char16_t(0xD800 + ((cp - 0x10000) >> 10));
            out += char16_t(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            // Four-byte forms can carry values up to 0x1FFFFF, beyond what a surrogate pair can
            // express.
            out += char16_t(cp > 0x10FFFF ? 0xFFFD : cp);
        }
    }
    return out;
}

} // namespace extract
