#include "shortest_double_p.h"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace cells {

namespace {

// Unsigned integers of any size, 32 bits a limb, least significant first:
// just enough to build the table of powers once, exactly.
using Big = std::vector<uint32_t>;

void multiplySmall(Big &a, uint32_t m)
{
    uint64_t carry = 0;
    for (uint32_t &limb : a) {
        const uint64_t p = uint64_t(limb) * m + carry;
        limb = uint32_t(p);
        carry = p >> 32;
    }
    if (carry)
        a.push_back(uint32_t(carry));
}

int bitLength(const Big &a)
{
    return a.empty() ? 0 : int(a.size() - 1) * 32 + std::bit_width(a.back());
}

bool bitAt(const Big &a, int i)
{
    return (a[size_t(i / 32)] >> (i % 32)) & 1;
}

Big powerOfTwo(int e)
{
    Big a(size_t(e / 32 + 1), 0);
    a.back() = 1u << (e % 32);
    return a;
}

int compare(const Big &a, const Big &b)
{
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    for (size_t i = a.size(); i-- > 0;) {
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    }
    return 0;
}

void trim(Big &a)
{
    while (!a.empty() && a.back() == 0)
        a.pop_back();
}

// a -= b, for a >= b.
void subtract(Big &a, const Big &b)
{
    int64_t borrow = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        int64_t d = int64_t(a[i]) - (i < b.size() ? int64_t(b[i]) : 0) - borrow;
        borrow = d < 0;
        a[i] = uint32_t(d + (borrow << 32));
    }
    trim(a);
}

void shiftLeftOne(Big &a)
{
    uint32_t carry = 0;
    for (uint32_t &limb : a) {
        const uint32_t next = limb >> 31;
        limb = (limb << 1) | carry;
        carry = next;
    }
    if (carry)
        a.push_back(carry);
}

struct Bits128 {
    uint64_t hi = 0;
    uint64_t lo = 0;
    void pushBit(bool b)
    {
        hi = (hi << 1) | (lo >> 63);
        lo = (lo << 1) | uint64_t(b);
    }
    // Adds one; false when that carries out of 128 bits.
    bool increment()
    {
        if (++lo == 0 && ++hi == 0)
            return false;
        return true;
    }
};

struct PowerTable {
    Power128 entries[maxPowerOfTen - minPowerOfTen + 1];

    PowerTable()
    {
        // Powers from 10^0 up: the top 128 bits of the exact integer, one
        // more when any bit below them is set.
        Big p{1};
        for (int j = 0; j <= maxPowerOfTen; ++j) {
            const int length = bitLength(p);
            check(length - 1 == floorLog2Pow10(j));
            Bits128 g;
            bool rest = false;
            for (int i = length - 1; i >= length - 128; --i) {
                g.pushBit(i >= 0 && bitAt(p, i));
            }
            for (int i = length - 129; i >= 0 && !rest; --i)
                rest = bitAt(p, i);
            if (rest)
                check(g.increment());
            entries[j - minPowerOfTen] = {g.hi, g.lo};
            multiplySmall(p, 10);
        }
        // Powers below: 2^(length + 127) / 10^n by long division, bit by
        // bit, rounded up. With 10^n from 2^(length - 1) up to 2^length the
        // quotient's first bit is its 128th.
        Big d{1};
        for (int n = 1; n <= -minPowerOfTen; ++n) {
            multiplySmall(d, 10);
            const int length = bitLength(d);
            check(-length == floorLog2Pow10(-n));
            Big r = powerOfTwo(length);
            subtract(r, d);
            Bits128 g;
            g.pushBit(true);
            for (int i = 0; i < 127; ++i) {
                shiftLeftOne(r);
                const bool bit = compare(r, d) >= 0;
                if (bit)
                    subtract(r, d);
                g.pushBit(bit);
            }
            if (!r.empty())
                check(g.increment());
            check(g.hi >> 63);
            entries[-n - minPowerOfTen] = {g.hi, g.lo};
        }
    }

    // The table rests on these facts; a build that breaks one must not
    // print wrong digits.
    static void check(bool fact)
    {
        if (!fact)
            std::abort();
    }
};

// floor(cp * g / 2^128), and in rest the 64 bits below the point.
inline uint64_t scaledProduct(uint64_t cp, const Power128 &g, uint64_t &rest)
{
    const unsigned __int128 low = static_cast<unsigned __int128>(cp) * g.lo;
    const unsigned __int128 high = static_cast<unsigned __int128>(cp) * g.hi + uint64_t(low >> 64);
    rest = uint64_t(high);
    return uint64_t(high >> 64);
}

constexpr uint64_t powersOfFive[] = {1ull,
                                     5ull,
                                     25ull,
                                     125ull,
                                     625ull,
                                     3125ull,
                                     15625ull,
                                     78125ull,
                                     390625ull,
                                     1953125ull,
                                     9765625ull,
                                     48828125ull,
                                     244140625ull,
                                     1220703125ull,
                                     6103515625ull,
                                     30517578125ull,
                                     152587890625ull,
                                     762939453125ull,
                                     3814697265625ull,
                                     19073486328125ull,
                                     95367431640625ull,
                                     476837158203125ull,
                                     2384185791015625ull,
                                     11920928955078125ull,
                                     59604644775390625ull,
                                     298023223876953125ull,
                                     1490116119384765625ull,
                                     7450580596923828125ull};

// Whether cp * 2^q * 10^-k is a whole number: 2^(q - k) * 5^-k * cp.
inline bool isWhole(uint64_t cp, int q, int k)
{
    const int twos = q - k;
    if (twos < 0 && (twos < -63 || std::countr_zero(cp) < -twos))
        return false;
    if (k > 0)
        return k < int(std::size(powersOfFive)) && cp % powersOfFive[k] == 0;
    return true;
}

// cp * 2^q * 10^-k as one fixed-point product, with cp shifted by h: its
// floor, with the lowest bit set when it is not whole,
// which is all that comparisons with even numbers need. The product exceeds
// the exact value by less than 2^-69 (cp << h is below 2^59 and g is 10^-k
// rounded up by less than one unit of 2^-128 of it), so 64 bits below the
// point that are not all zero tell for sure that the value is not whole;
// when they are all zero, only the exact test of divisibility does.
inline bool scaledWithSticky(uint64_t cp, int h, int q, int k, const Power128 &g, uint64_t &out)
{
    uint64_t rest;
    const uint64_t whole = scaledProduct(cp << h, g, rest);
    if (rest != 0) {
        out = whole | 1;
        return true;
    }
    out = whole;
    return isWhole(cp, q, k);
}

inline uint64_t dropTrailingZeros(uint64_t m, int &exponent)
{
    while (m % 100000000 == 0) {
        m /= 100000000;
        exponent += 8;
    }
    if (m % 10000 == 0) {
        m /= 10000;
        exponent += 4;
    }
    if (m % 100 == 0) {
        m /= 100;
        exponent += 2;
    }
    if (m % 10 == 0) {
        m /= 10;
        exponent += 1;
    }
    return m;
}

} // namespace

const Power128 &powerOfTen128(int j)
{
    static const PowerTable table;
    return table.entries[j - minPowerOfTen];
}

bool shortestDecimal(double a, DecimalDigits &out)
{
    uint64_t bits;
    std::memcpy(&bits, &a, 8);
    const int biased = int(bits >> 52);
    const uint64_t fraction = bits & ((uint64_t(1) << 52) - 1);
    // a = c * 2^q.
    const uint64_t c = biased ? fraction | (uint64_t(1) << 52) : fraction;
    const int q = biased ? biased - 1075 : -1074;
    // An odd c's interval leaves its ends out: a parser rounding a tie to
    // even takes them to the even neighbours.
    const uint64_t open = c & 1;
    // The interval's ends and c, times 4: halfway to each neighbour, a
    // quarter below for a power of two (but the smallest normal one), whose
    // lower neighbour is half as far.
    const uint64_t cb = c << 2;
    const uint64_t cbr = cb + 2;
    uint64_t cbl;
    int k;
    if (fraction != 0 || biased <= 1) {
        cbl = cb - 2;
        k = floorLog10Pow2(q);
    } else {
        cbl = cb - 1;
        k = floorLog10ThreeQuartersPow2(q);
    }
    // Scaled by 10^-k the interval is from 1 to 10 wide: it holds at least
    // one whole number and at most one multiple of ten.
    const Power128 &g = powerOfTen128(-k);
    const int h = q + floorLog2Pow10(-k) + 1;
    uint64_t vb, vbl, vbr;
    if (!scaledWithSticky(cb, h, q, k, g, vb) || !scaledWithSticky(cbl, h, q, k, g, vbl) ||
        !scaledWithSticky(cbr, h, q, k, g, vbr))
        return false;

    // The candidates below are chosen by selection rather than branches:
    // for doubles of many digits which one wins is as good as random.
    const uint64_t s = vb >> 2;
    // The multiple of ten, one digit shorter, when the interval holds it.
    const uint64_t below10 = s / 10 * 10;
    const uint64_t above10 = below10 + 10;
    const bool below10In = vbl + open <= below10 << 2;
    const bool above10In = (above10 << 2) + open <= vbr;
    // Else the nearer of s and s + 1 that the interval holds.
    const uint64_t t = s + 1;
    const bool sIn = vbl + open <= s << 2;
    const bool tIn = (t << 2) + open <= vbr;
    const uint64_t mid = (s << 2) + 2;
    const bool nearerIsT = vb > mid || (vb == mid && (s & 1) != 0);
    const uint64_t m = sIn && (!tIn || !nearerIsT) ? s : t;
    const bool shorter = below10In != above10In;
    out.exponent = k + int(shorter);
    out.digits = dropTrailingZeros(shorter ? (below10In ? below10 : above10) / 10 : m, out.exponent);
    return true;
}

} // namespace cells
