// The .Z decoder, from memory. Its output is capped: a small input that
// decodes to a flood is cut off, not followed until memory runs out.
#include "fuzz_support.h"

#include "streams/compress_decoder.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    size_t pos = 0;
    int err = 0;
    auto d = CompressDecoder::create(
        [&](char *b, int64_t n) -> int64_t {
            const size_t k = std::min(size_t(n), size - pos);
            std::memcpy(b, data + pos, k);
            pos += k;
            return int64_t(k);
        },
        &err);
    if (!d)
        return 0;
    char buf[65536];
    int64_t total = 0;
    int64_t n;
    while ((n = d->read(buf, sizeof buf)) > 0 && total < (64 << 20))
        total += n;
    return 0;
}
