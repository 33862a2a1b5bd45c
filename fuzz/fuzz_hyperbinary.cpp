// The Hyper API layer's decoding of the engine's binary COPY rows: the
// first byte gives the number of columns, one byte each their kind, then
// the data, taken in several pieces and small chunks as it arrives.
#include "hyperbinary.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const size_t n = data[0] % 17;
    if (size < 1 + n)
        return 0;
    static const int widths[] = {1, 2, 4, 8, 16, -1};
    hyperbinary::Layout layout;
    for (size_t k = 0; k < n; ++k) {
        layout.widths.push_back(widths[data[1 + k] % 6]);
        layout.nullable.push_back((data[1 + k] & 0x80) != 0);
    }
    const char *p = reinterpret_cast<const char *>(data + 1 + n);
    const char *end = reinterpret_cast<const char *>(data + size);
    // The bytes come in two pieces, as network reads would cut them.
    const char *cut = p + (end - p) / 2;
    for (const char *limit : {cut, end}) {
        for (int guard = 0; guard < 100000; ++guard) {
            hyperbinary::Chunk c;
            c.columns = n;
            const char *next = hyperbinary::parseRows(layout, p, p, limit, c, 7);
            c.bytes.assign(p, next);
            c.finish();
            const auto *lo = reinterpret_cast<const unsigned char *>(c.bytes.data());
            const auto *hi = lo + c.bytes.size();
            for (size_t i = 0; i < c.values.size(); ++i) {
                if (c.values[i] && (c.values[i] < lo || c.values[i] + c.sizes[i] > hi))
                    std::abort();
            }
            if (next == p)
                break;
            p = next;
        }
    }
    return 0;
}
