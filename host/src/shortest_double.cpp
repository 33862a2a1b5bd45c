#include "shortest_double_p.h"

#include <bit>

namespace cells {

namespace {

// Unsigned integers up to 40 limbs of 32 bits (10^324 needs 34), least
// significant first: just enough to build the table of powers exactly, at
// compile time.
struct Big {
    uint32_t limbs[40] = {};
    int size = 0;

    constexpr explicit Big(uint32_t v)
    {
        limbs[0] = v;
        size = v != 0;
    }
    constexpr static Big powerOfTwo(int e)
    {
        Big a(0);
        a.size = e / 32 + 1;
        a.limbs[e / 32] = uint32_t(1) << (e % 32);
        return a;
    }
    constexpr int bitLength() const { return size == 0 ? 0 : (size - 1) * 32 + std::bit_width(limbs[size - 1]); }
    constexpr bool bitAt(int i) const { return (limbs[i / 32] >> (i % 32)) & 1; }
    constexpr void multiplySmall(uint32_t m)
    {
        uint64_t carry = 0;
        for (int i = 0; i < size; ++i) {
            const uint64_t p = uint64_t(limbs[i]) * m + carry;
            limbs[i] = uint32_t(p);
            carry = p >> 32;
        }
        if (carry)
            limbs[size++] = uint32_t(carry);
    }
    // this = floor(this / m).
    constexpr void divideSmall(uint32_t m)
    {
        uint64_t rest = 0;
        for (int i = size; i-- > 0;) {
            const uint64_t v = (rest << 32) | limbs[i];
            limbs[i] = uint32_t(v / m);
            rest = v % m;
        }
        while (size > 0 && limbs[size - 1] == 0)
            --size;
    }
    // Whether any bit below bit i is set.
    constexpr bool anyBitBelow(int i) const
    {
        for (int l = 0; l < i / 32; ++l) {
            if (limbs[l])
                return true;
        }
        return (limbs[i / 32] & ((uint32_t(1) << (i % 32)) - 1)) != 0;
    }
};

struct Bits128 {
    uint64_t hi = 0;
    uint64_t lo = 0;
    constexpr void pushBit(bool b)
    {
        hi = (hi << 1) | (lo >> 63);
        lo = (lo << 1) | uint64_t(b);
    }
    // Adds one; false when that carries out of 128 bits.
    constexpr bool increment()
    {
        if (++lo == 0 && ++hi == 0)
            return false;
        return true;
    }
};

// Not constexpr: reached while the table is built, it stops the build.
void factDoesNotHold() {}

// The table rests on these facts; a build that breaks one must not print
// wrong digits.
constexpr void check(bool fact)
{
    if (!fact)
        factDoesNotHold();
}

struct PowerTable {
    Power128 entries[maxPowerOfTen - minPowerOfTen + 1];

    constexpr PowerTable() : entries()
    {
        // Powers from 10^0 up: the top 128 bits of the exact integer, one
        // more when any bit below them is set.
        Big p(1);
        for (int j = 0; j <= maxPowerOfTen; ++j) {
            const int length = p.bitLength();
            check(length - 1 == floorLog2Pow10(j));
            Bits128 g;
            for (int i = length - 1; i >= length - 128; --i)
                g.pushBit(i >= 0 && p.bitAt(i));
            if (length > 128 && p.anyBitBelow(length - 128))
                check(g.increment());
            entries[j - minPowerOfTen] = {g.hi, g.lo};
            p.multiplySmall(10);
        }
        // Powers below: the top 128 bits of floor(2^top / 10^n), one more
        // (2^top / 10^n is never whole, nor is it at any scale of 2), where
        // 2^top leaves more than 128 bits at the smallest power.
        constexpr int top = 1120;
        Big q = Big::powerOfTwo(top);
        for (int n = 1; n <= -minPowerOfTen; ++n) {
            q.divideSmall(10);
            const int length = q.bitLength();
            check(length > 128);
            check(length - 1 - top == floorLog2Pow10(-n));
            Bits128 g;
            for (int i = length - 1; i >= length - 128; --i)
                g.pushBit(q.bitAt(i));
            check(g.increment());
            entries[-n - minPowerOfTen] = {g.hi, g.lo};
        }
    }
};

constexpr PowerTable table;

} // namespace

const Power128 *const powersOfTen128 = table.entries - minPowerOfTen;

} // namespace cells
