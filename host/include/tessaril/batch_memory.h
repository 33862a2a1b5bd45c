// Memory of the batches that one thread fills and worker threads read.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tessaril {

// Bytes that grow without being set first.
struct GrowingBytes {
    std::unique_ptr<char[]> data;
    size_t capacity = 0;
    size_t used = 0;

    // Room for more bytes after used; false when memory cannot be had.
    bool reserve(size_t more)
    {
        if (capacity - used >= more)
            return true;
        const size_t size = std::max(capacity * 2, used + more);
        std::unique_ptr<char[]> bigger(new (std::nothrow) char[size]);
        if (!bigger)
            return false;
        if (used)
            std::memcpy(bigger.get(), data.get(), used);
        data = std::move(bigger);
        capacity = size;
        return true;
    }
};

// Copies 64 aligned bytes past this thread's cache. A line that the cache of
// the thread reading the batch still holds would otherwise be taken back
// from it when the batch is filled again, a stall at every few words.
inline void streamCacheLine(void *to, const void *from)
{
#if defined(__SSE2__)
    auto *t = static_cast<__m128i *>(to);
    const auto *f = static_cast<const __m128i *>(from);
    for (int i = 0; i < 4; ++i)
        _mm_stream_si128(t + i, _mm_load_si128(f + i));
#else
    std::memcpy(to, from, 64);
#endif
}

// Orders the lines streamed so far before what follows (handing the batch
// on).
inline void streamedLinesWritten()
{
#if defined(__SSE2__)
    _mm_sfence();
#endif
}

} // namespace tessaril
