#pragma once

#include <cstddef>
#include <memory>
#include <vector>

// An arena for cell bytes. Memory handed out stays valid until the next
// reset; a reset keeps the blocks so that a steady workload allocates nothing.
class RowBuffer {
public:
    explicit RowBuffer(size_t blockSize = 102400);

    char *alloc(size_t size);
    void reset();
    // Frees every block but the first, and shrinks or grows that one to size
    // bytes (the default block size when size is 0).
    void deepReset(size_t size = 0);

private:
    struct Block {
        std::unique_ptr<char[]> data;
        size_t size;
    };
    void addBlock(size_t atLeast);

    size_t m_blockSize;
    std::vector<Block> m_blocks;
    size_t m_current = 0;
    size_t m_used = 0;
};
