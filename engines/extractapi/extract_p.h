// The Extract API libraries' own parts: result codes, type numbers, texts
// and the handle table. Shared by their files and by nothing else.
#pragma once

#include "tableau_extract.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace extract {

enum Result : int32_t {
    Success = 0,
    BadArgument = 1, // a bad handle, a column out of range, a value out of range
    WrongType = 2,   // a value of another type than its column's
    EngineFailed = 3,
    NotInitialized = 4,
    NoMemory = 5,
    NotSupported = 6,
};

enum Type : int32_t {
    Integer = 7,
    Double = 10,
    Date = 12,
    DateTime = 13,
    UnicodeString = 16,
    Spatial = 18,
    // A column of an existing file whose type is none of the above.
    Unsupported = -1,
};

constexpr int32_t collationEnUS = 2;

// Runs an entry point's body: no exception leaves the library.
template <class Body> TAB_RESULT guarded(Body &&body) noexcept
{
    try {
        return body();
    } catch (const std::bad_alloc &) {
        return NoMemory;
    } catch (...) {
        return EngineFailed;
    }
}

inline bool isType(int32_t t)
{
    return t == Integer || t == Double || t == Date || t == DateTime || t == UnicodeString || t == Spatial;
}

inline size_t length16(const char16_t *s)
{
    size_t n = 0;
    if (s)
        while (s[n])
            ++n;
    return n;
}

// UTF-8 of UTF-16 units; a surrogate without its other half becomes U+FFFD.
void appendUtf8(std::string &out, const char16_t *s, size_t n);
inline std::string utf8(const char16_t *s)
{
    std::string out;
    appendUtf8(out, s, length16(s));
    return out;
}
std::u16string utf16(const std::string &s);

// Handles are numbers, not addresses: slot and generation. A stale, closed
// or made-up handle, or one of another kind, finds nothing instead of
// reaching freed memory.
enum class Kind : uint8_t { Extract = 1, Table, Definition, Row };

struct Object {
    virtual ~Object() = default;
};

class Handles {
public:
    // Null when every slot is taken.
    TAB_HANDLE add(Kind kind, Object *object);
    Object *find(TAB_HANDLE handle, Kind kind) const;
    template <class T> T *get(TAB_HANDLE handle, Kind kind) const { return static_cast<T *>(find(handle, kind)); }
    // The object, no longer reachable through its handle; null if none.
    Object *take(TAB_HANDLE handle, Kind kind);

private:
    static constexpr uint32_t slotCount = 1u << 16;
    struct Slot {
        std::atomic<uint64_t> tag{0}; // generation << 8 | kind; 0 when free
        Object *object = nullptr;
        uint32_t generation = 0;
    };
    static bool decode(TAB_HANDLE handle, uint32_t *slot, uint32_t *generation);
    std::mutex m_lock;
    std::vector<uint32_t> m_free;
    uint32_t m_used = 0;
    Slot m_slots[slotCount];
};

Handles &handles();

} // namespace extract
