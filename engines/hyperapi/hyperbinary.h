// Rows of the Hyper engine's binary COPY format: for each column, a null
// byte when the column is nullable (1: NULL, nothing follows), then the
// value: fixed-size ones as they are, texts and bytes after a 4-byte length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace hyperbinary {

struct Layout {
    std::vector<int> widths; // bytes of a fixed-size value, -1 for length-prefixed
    std::vector<bool> nullable;
};

// Rows of the stream in the bytes they arrived in, with a value pointer
// (null for NULL) and a size per field, row after row. The rows are not
// copied: the chunk owns the received bytes, and the offsets taken while
// more bytes were arriving become pointers once the bytes stay put.
struct Chunk {
    std::vector<char> bytes;
    std::vector<size_t> offsets; // per field, from the start of bytes; SIZE_MAX for NULL
    std::vector<const uint8_t *> values;
    std::vector<size_t> sizes;
    std::vector<int8_t> nulls;
    size_t rows = 0;
    size_t columns = 0;

    void finish()
    {
        const size_t n = offsets.size();
        values.resize(n);
        nulls.resize(n);
        const uint8_t *base = reinterpret_cast<const uint8_t *>(bytes.data());
        for (size_t i = 0; i < n; ++i) {
            const bool isNull = offsets[i] == SIZE_MAX;
            values[i] = isNull ? nullptr : base + offsets[i];
            nulls[i] = isNull ? 1 : 0;
        }
    }
};

// The size of the value at p (and the bytes of its length before it);
// false when the bytes end first.
inline bool valueSize(const char *p, const char *end, int width, size_t *size, size_t *header)
{
    if (width >= 0) {
        if (end - p < width)
            return false;
        *header = 0;
        *size = size_t(width);
        return true;
    }
    if (end - p < 4)
        return false;
    uint32_t len;
    std::memcpy(&len, p, 4);
    if (uint64_t(end - p - 4) < len)
        return false;
    *header = 4;
    *size = len;
    return true;
}

// Takes the complete rows of [p, end), up to maxRows rows in the chunk,
// recording their fields as offsets from base (where the chunk's bytes will
// begin); returns where the first incomplete row begins.
inline const char *parseRows(const Layout &layout, const char *base, const char *p, const char *end, Chunk &c,
                             size_t maxRows)
{
    const size_t n = layout.widths.size();
    const int *widths = layout.widths.data();
    while (c.rows < maxRows) {
        const char *row = p;
        const size_t firstField = c.offsets.size();
        bool complete = true;
        for (size_t k = 0; k < n; ++k) {
            if (layout.nullable[k]) {
                if (p >= end) {
                    complete = false;
                    break;
                }
                if (*p++ != 0) {
                    c.offsets.push_back(SIZE_MAX);
                    c.sizes.push_back(0);
                    continue;
                }
            }
            size_t size = 0, header = 0;
            if (!valueSize(p, end, widths[k], &size, &header)) {
                complete = false;
                break;
            }
            c.offsets.push_back(size_t(p + header - base));
            c.sizes.push_back(size);
            p += header + size;
        }
        // A row of no columns takes no byte: one such row per call.
        if (!complete || (n == 0 && p >= end)) {
            c.offsets.resize(firstField);
            c.sizes.resize(firstField);
            return row;
        }
        ++c.rows;
        if (n == 0)
            break;
    }
    return p;
}

} // namespace hyperbinary
