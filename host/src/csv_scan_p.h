// The record scan that readCSV's one-thread reader and its range parsers
// share: both must cut a file into the same records with the same lines.
#pragma once

#include "read_csv.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace csvscan {

using Field = ActionReadCSV::Field;

enum class Scan { Record, More, Error };
enum class Fault { None, Unclosed, AfterQuote };

// The first delimiter or line break byte from p on, or end.
inline const char *findSpecial(const char *p, const char *end, char delim, const bool *special)
{
    // Eight bytes at a time: a byte equal to one of the three shows as a
    // zero byte after the XOR, and the lowest flagged byte is exact.
    constexpr uint64_t ones = 0x0101010101010101ull;
    constexpr uint64_t highs = 0x8080808080808080ull;
    const uint64_t d = ones * static_cast<unsigned char>(delim);
    const uint64_t cr = ones * uint64_t('\r');
    const uint64_t lf = ones * uint64_t('\n');
    while (end - p >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        const uint64_t a = w ^ d, b = w ^ cr, c = w ^ lf;
        const uint64_t m = ((a - ones) & ~a) | ((b - ones) & ~b) | ((c - ones) & ~c);
        if (m & highs)
            return p + (__builtin_ctzll(m & highs) >> 3);
        p += 8;
    }
    while (p < end && !special[static_cast<unsigned char>(*p)])
        ++p;
    return p;
}

struct Result {
    const char *next;   // the byte after the record and its line break
    size_t fieldCount;
    int64_t line;       // the line the next record starts on
    Fault fault = Fault::None;
    int64_t faultLine = 0;
};

// Scans the record that starts at base, on line recordLine. More: the
// record runs past end and eof is false, so more bytes are needed and the
// scan starts again from base.
// Inlined: a call per record costs the one-thread reader a tenth of its speed.
[[gnu::always_inline]] inline Scan scanRecord(const char *base, const char *end, bool eof, char delim, const bool *special,
                       int64_t recordLine, std::vector<Field> &fieldsOut, Result *r)
{
    const char *p = base;
    int64_t line = recordLine;
    size_t fields = 0;
    for (;;) {
        // Kept in locals and stored whole: stores to a Field's members
        // and a reload of the Field stall the loop.
        uint32_t begin = uint32_t(p - base);
        uint32_t length;
        bool quoted = false;
        bool escaped = false;
        if (p < end && *p == '"') {
            quoted = true;
            ++p;
            begin = uint32_t(p - base);
            const char *q;
            for (;;) {
                q = static_cast<const char *>(std::memchr(p, '"', size_t(end - p)));
                if (!q || q + 1 == end) {
                    if (eof && !q) {
                        r->fault = Fault::Unclosed;
                        r->faultLine = recordLine;
                        return Scan::Error;
                    }
                    if (!eof)
                        return Scan::More;
                }
                line += std::count(p, q, '\n');
                if (q + 1 < end && q[1] == '"') {
                    escaped = true;
                    p = q + 2;
                    continue;
                }
                break;
            }
            length = uint32_t(q - base) - begin;
            p = q + 1;
            if (p < end && !special[static_cast<unsigned char>(*p)]) {
                r->fault = Fault::AfterQuote;
                r->faultLine = line;
                return Scan::Error;
            }
        } else {
            p = findSpecial(p, end, delim, special);
            if (p == end && !eof)
                return Scan::More;
            length = uint32_t(p - base) - begin;
        }
        if (fields == fieldsOut.size())
            fieldsOut.resize(fields * 2 + 8);
        Field &f = fieldsOut[fields++];
        f.begin = begin;
        f.length = length;
        f.quoted = quoted;
        f.escaped = escaped;
        if (p == end)
            break; // the last record, without a line break
        if (*p == delim) {
            ++p;
            continue;
        }
        if (*p == '\r') {
            if (p + 1 == end && !eof)
                return Scan::More;
            ++p;
            if (p < end && *p == '\n')
                ++p;
        } else {
            ++p;
        }
        ++line;
        break;
    }
    r->next = p;
    r->fieldCount = fields;
    r->line = line;
    return Scan::Record;
}

// A number written as a plain integer whose value a double cannot hold
// exactly (beyond 2^53 most cannot): its digits would change on the way.
bool isInexactInteger(std::string_view s);

inline bool isMissing(const Field &f)
{
    return f.length == 0 && !f.quoted;
}

// The field's bytes with doubled quotes made single, in scratch when needed.
[[gnu::always_inline]] inline std::string_view fieldBytes(const char *record, const Field &f, std::string &scratch)
{
    const char *b = record + f.begin;
    if (!f.escaped)
        return std::string_view(b, f.length);
    scratch.clear();
    for (uint32_t i = 0; i < f.length; ++i) {
        scratch += b[i];
        if (b[i] == '"')
            ++i; // the second of a doubled quote
    }
    return scratch;
}

} // namespace csvscan
