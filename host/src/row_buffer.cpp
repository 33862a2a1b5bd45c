/*
 * Hands out 8-byte-aligned pieces of memory by advancing an offset through a list of blocks, which
 * reset keeps for reuse and deepReset frees.
 */
#include "tessaril/row_buffer.h"

#include <algorithm>

namespace {
constexpr size_t alignment = 8;
}

RowBuffer::RowBuffer(size_t blockSize) : m_blockSize(blockSize ? blockSize : 102400)
{
    addBlock(m_blockSize);
}

void RowBuffer::addBlock(size_t atLeast)
{
    const size_t size = std::max(m_blockSize, atLeast);
    m_blocks.push_back(Block{std::make_unique<char[]>(size), size});
}

char *RowBuffer::alloc(size_t size)
{
    // Rounds up to the next multiple of 8: 13 used bytes give 20, masked to 16.
    size_t start = (m_used + alignment - 1) & ~(alignment - 1);
    while (start + size > m_blocks[m_current].size) {
        ++m_current;
        if (m_current == m_blocks.size())
            addBlock(size);
        start = 0;
        // Blocks after the current one hold no piece handed out since the last reset, so replacing
        // one here loses nothing still in use.
        if (m_blocks[m_current].size < size) {
            // A block kept from earlier is too small for this request: put
            // a large enough one in its place.
            m_blocks[m_current] = Block{std::make_unique<char[]>(size), size};
        }
    }
    m_used = start + size;
    return m_blocks[m_current].data.get() + start;
}

// Later allocations overwrite the earlier pieces, so their pointers must be dropped first.
void RowBuffer::reset()
{
    m_current = 0;
    m_used = 0;
}

void RowBuffer::deepReset(size_t size)
{
    m_blocks.clear();
    // Zero keeps the present block size.
    if (size)
        m_blockSize = size;
    addBlock(m_blockSize);
    reset();
}
