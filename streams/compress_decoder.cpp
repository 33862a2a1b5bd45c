/*
 * Turns LZW codes back into bytes, in pieces of the size the caller asks for. create checks the
 * three header bytes and sets up the tables; read then takes codes from nextCode, which loads them
 * in groups through fillInput from the Source. A decoded string is built backwards on m_stack, and
 * what does not fit the caller's buffer waits there for the next read. The code width follows
 * m_freeEnt, which read advances and nextCode compares with m_maxCode, so a change to one method
 * must keep the other in step. A failure is final: once m_failed is set, read returns -1.
 */
#include "compress_decoder.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <unistd.h>

namespace {
constexpr int clearCode = 256;
constexpr size_t inputChunk = 1 << 16;
} // namespace

std::unique_ptr<CompressDecoder> CompressDecoder::create(Source source, int *err)
{
    unsigned char header[3];
    int64_t got = 0;
    // A Source may give fewer bytes than asked for, so the header is gathered in a loop; an early
    // end or a read error is reported as EINVAL below.
    while (got < 3) {
        const int64_t n = source(reinterpret_cast<char *>(header) + got, 3 - got);
        if (n <= 0)
            break;
        got += n;
    }
    // The bits 0x60 must be zero. A flags byte of 0x90, for example, means block mode with codes
    // of up to 16 bits.
    if (got < 3 || header[0] != 0x1F || header[1] != 0x9D || (header[2] & 0x60) != 0 || (header[2] & 0x1F) > 16 ||
        (header[2] & 0x1F) < 9) {
        *err = EINVAL;
        return nullptr;
    }
    try {
        return std::unique_ptr<CompressDecoder>(
            new CompressDecoder(std::move(source), header[2] & 0x1F, (header[2] & 0x80) != 0));
    } catch (const std::bad_alloc &) {
        *err = ENOMEM;
        return nullptr;
    }
}

std::unique_ptr<CompressDecoder> CompressDecoder::openFile(const QByteArray &name, int *err)
{
    const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *err = errno;
        return nullptr;
    }
    auto decoder = create(
        [fd](char *buffer, int64_t count) -> int64_t {
            for (;;) {
                const ssize_t n = ::read(fd, buffer, size_t(count));
                if (n < 0 && errno == EINTR)
                    continue;
                return n;
            }
        },
        err);
    if (!decoder) {
        ::close(fd);
        return nullptr;
    }
    // The decoder owns fd from here on and its destructor closes it; before this point a failure
    // has to close it by hand.
    decoder->m_fd = fd;
    return decoder;
}

// In block mode 256 is the clear code, so new strings start at 257. m_maxMaxCode is one past the
// largest code, 65536 for 16 bits.
CompressDecoder::CompressDecoder(Source source, int maxBits, bool blockMode)
    : m_source(std::move(source)), m_in(inputChunk), m_maxBits(maxBits), m_blockMode(blockMode),
      m_maxMaxCode(1 << maxBits), m_freeEnt(blockMode ? 257 : 256), m_prefix(size_t(1) << maxBits),
      m_suffix(size_t(1) << maxBits), m_stack(size_t(1) << maxBits)
{
    for (int i = 0; i < 256; ++i)
        m_suffix[size_t(i)] = static_cast<unsigned char>(i);
}

CompressDecoder::~CompressDecoder()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool CompressDecoder::fail(const QString &why)
{
    m_failed = true;
    m_error = why;
    return false;
}

int64_t CompressDecoder::fillInput()
{
    if (m_inEnd)
        return 0;
    const int64_t n = m_source(reinterpret_cast<char *>(m_in.data()), int64_t(m_in.size()));
    if (n < 0) {
        fail(QStringLiteral("read error: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
        return -1;
    }
    if (n == 0)
        m_inEnd = true;
    m_inPos = 0;
    m_inLen = size_t(n);
    return n;
}

// The next code, or -1 at the end of the data (or on a read error).
int CompressDecoder::nextCode()
{
    if (m_clearFlag || m_offset >= m_groupBits || m_freeEnt > m_maxCode) {
        // A new group: after a change of width or a clear code the rest of
        // the current one is padding.
        if (m_freeEnt > m_maxCode) {
            ++m_nBits;
            // At the full width the limit is 1 << m_maxBits, which m_freeEnt can reach but not
            // pass, so the width stops growing.
            m_maxCode = m_nBits == m_maxBits ? m_maxMaxCode : (1 << m_nBits) - 1;
        }
        if (m_clearFlag) {
            m_nBits = 9;
            m_maxCode = 511;
            m_clearFlag = false;
        }
        int bytes = 0;
        while (bytes < m_nBits) {
            if (m_inPos == m_inLen && fillInput() <= 0)
                break;
            const size_t take = std::min(size_t(m_nBits - bytes), m_inLen - m_inPos);
            std::memcpy(m_group + bytes, m_in.data() + m_inPos, take);
            m_inPos += take;
            bytes += int(take);
        }
        if (bytes <= 0 || m_failed)
            return -1;
        m_offset = 0;
        // Bits that cannot hold a whole code are padding.
        m_groupBits = bytes * 8 - (m_nBits - 1);
        // Nine bytes of 9-bit codes give 72 - 8 = 64, so eight codes start at offsets 0 to 63. A
        // single leftover byte gives 0 and ends the data.
        if (m_groupBits <= 0)
            return -1;
    }
    const int byte = m_offset >> 3;
    // Three bytes hold even a 16-bit code that starts at bit 7. The second 9-bit code has offset
    // 9: byte 1 shifted right by 1 gives seven bits, byte 2 the other two.
    uint32_t window = uint32_t(m_group[byte]) | uint32_t(m_group[byte + 1]) << 8 | uint32_t(m_group[byte + 2]) << 16;
    window >>= (m_offset & 7);
    m_offset += m_nBits;
    return int(window & ((1u << m_nBits) - 1));
}

int64_t CompressDecoder::read(char *buffer, int64_t count)
{
    if (m_failed)
        return -1;
    int64_t produced = 0;
    while (produced < count) {
        if (m_stackLen > 0) {
            const size_t take = std::min(size_t(count - produced), m_stackLen);
            for (size_t i = 0; i < take; ++i)
                buffer[produced + int64_t(i)] = char(m_stack[m_stackLen - 1 - i]);
            m_stackLen -= take;
            produced += int64_t(take);
            continue;
        }
        if (m_done)
            break;
        int code = nextCode();
        if (code < 0) {
            if (m_failed)
                return -1;
            m_done = true;
            break;
        }
        // The first code has no string before it, so it adds no table entry and must be a plain
        // byte.
        if (m_oldCode < 0) {
            if (code >= 256) {
                fail(QStringLiteral("corrupt data: the first code is not a byte"));
                return -1;
            }
            m_oldCode = m_finChar = code;
            buffer[produced++] = char(code);
            continue;
        }
        // m_oldCode survives a clear, so the next code still adds an entry, at 256. No code can
        // refer to it, because 256 means clear, and m_freeEnt is then 257 as at the start.
        if (code == clearCode && m_blockMode) {
            m_clearFlag = true;
            m_freeEnt = 256;
            continue;
        }
        const int inCode = code;
        size_t sp = 0;
        // A code equal to m_freeEnt names the string about to be added: the previous string plus
        // its own first byte. In block mode "aaa" is coded 97, 257; at 257 the stack gets 'a',
        // then the walk from 97 adds another.
        if (code >= m_freeEnt) {
            if (code > m_freeEnt) {
                fail(QStringLiteral("corrupt data: code %1 is not defined yet").arg(code));
                return -1;
            }
            m_stack[sp++] = static_cast<unsigned char>(m_finChar);
            code = m_oldCode;
        }
        // Follows the prefixes from the last byte to the first. The limit leaves one slot for the
        // first byte, pushed after the loop.
        while (code >= 256) {
            if (sp >= m_stack.size() - 1) {
                fail(QStringLiteral("corrupt data: a string loops"));
                return -1;
            }
            m_stack[sp++] = m_suffix[size_t(code)];
            code = m_prefix[size_t(code)];
        }
        m_finChar = m_suffix[size_t(code)];
        m_stack[sp++] = static_cast<unsigned char>(m_finChar);
        m_stackLen = sp;
        // A full table stays as it is until a clear code resets m_freeEnt.
        if (m_freeEnt < m_maxMaxCode) {
            m_prefix[size_t(m_freeEnt)] = uint16_t(m_oldCode);
            m_suffix[size_t(m_freeEnt)] = static_cast<unsigned char>(m_finChar);
            ++m_freeEnt;
        }
        m_oldCode = inCode;
    }
    return produced;
}
