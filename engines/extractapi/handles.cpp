// The engine libraries' table of live handles.

#include "extract_p.h"

namespace extract {

// Turns objects into opaque handles and back: add puts an object in a slot, find resolves a handle
// without locking, and take withdraws it. add and take change the table under m_lock, while the
// slot's atomic tag tells find whether a handle still fits.
Handles &handles()
{
    static Handles *table = new Handles; // never freed: used until the process ends
    return *table;
}

// The low 16 bits are the slot, those above it the generation: 0x30005 is slot 5, generation 3.
bool Handles::decode(TAB_HANDLE handle, uint32_t *slot, uint32_t *generation)
{
    const auto v = reinterpret_cast<uintptr_t>(handle);
    *slot = uint32_t(v & (slotCount - 1));
    const uint64_t g = uint64_t(v) >> 16;
    *generation = uint32_t(g);
    return g != 0 && g <= UINT32_MAX;
}

TAB_HANDLE Handles::add(Kind kind, Object *object)
{
    std::lock_guard<std::mutex> lock(m_lock);
    uint32_t slot;
    if (!m_free.empty()) {
        slot = m_free.back();
        m_free.pop_back();
    } else if (m_used < slotCount) {
        slot = m_used++;
    } else {
        return nullptr;
    }
    Slot &s = m_slots[slot];
    // A new generation makes the slot's earlier handles stale. 0 is skipped because decode refuses
    // it.
    if (++s.generation == 0)
        s.generation = 1;
    s.object = object;
    // Stored after the object, with release, so that a find that sees this tag sees the object
    // too.
    s.tag.store(uint64_t(s.generation) << 8 | uint64_t(kind), std::memory_order_release);
    return reinterpret_cast<TAB_HANDLE>((uintptr_t(s.generation) << 16) | slot);
}

Object *Handles::find(TAB_HANDLE handle, Kind kind) const
{
    uint32_t slot, generation;
    if (!decode(handle, &slot, &generation))
        return nullptr;
    const Slot &s = m_slots[slot];
    if (s.tag.load(std::memory_order_acquire) != (uint64_t(generation) << 8 | uint64_t(kind)))
        return nullptr;
    return s.object;
}

Object *Handles::take(TAB_HANDLE handle, Kind kind)
{
    // The lock makes lookup and removal one step, so of two takers only one gets the object.
    std::lock_guard<std::mutex> lock(m_lock);
    Object *o = find(handle, kind);
    if (!o)
        return nullptr;
    uint32_t slot, generation;
    decode(handle, &slot, &generation);
    Slot &s = m_slots[slot];
    s.tag.store(0, std::memory_order_release);
    s.object = nullptr;
    m_free.push_back(slot);
    return o;
}

} // namespace extract
