// The shortest decimal that reads back to a double, found by scaling the
// double and the ends of its rounding interval by one power of ten each, in
// fixed point (the Schubfach way: one scale that leaves at most one candidate
// a digit shorter and at least one of full length in the interval).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <iterator>

namespace cells {

// digits * 10^exponent, digits without trailing zeros.
struct DecimalDigits {
    uint64_t digits;
    int exponent;
};

// floor(q * log10(2)) for q in [-1074, 971], the exponents of doubles.
constexpr int floorLog10Pow2(int q)
{
    return (q * 315653) >> 20;
}

// floor(log10(3/4 * 2^q)) for q in [-1074, 971]: the scale for a power of
// two, whose interval reaches half as far below it as above.
constexpr int floorLog10ThreeQuartersPow2(int q)
{
    return (q * 315653 - 131237) >> 20;
}

// floor(j * log2(10)) for j in [-292, 324].
constexpr int floorLog2Pow10(int j)
{
    return (j * 1741647) >> 19;
}

// 10^j as g * 2^(floorLog2Pow10(j) - 127), g from 2^127 up to 2^128 rounded
// up (exact where 10^j has 128 bits or fewer), for j in [-292, 324].
struct Power128 {
    uint64_t hi;
    uint64_t lo;
};
constexpr int minPowerOfTen = -292;
constexpr int maxPowerOfTen = 324;
// Indexed by j, from minPowerOfTen to maxPowerOfTen.
extern const Power128 *const powersOfTen128;

namespace shortest_detail {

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
    // Most digits end in no zero. m times the inverse of 5 modulo 2^64,
    // rotated right by one bit, is at most (2^64 - 1) / 10 exactly when m is
    // a multiple of 10: one product instead of a division.
    if (std::rotr(m * 0xCCCCCCCCCCCCCCCDull, 1) > 0x1999999999999999ull)
        return m;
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

} // namespace shortest_detail

// For a finite double above zero: the fewest decimal digits that read back
// to it (as a correctly rounding parser reads them), the nearest to it of
// those, a tie going to the even ones. False when the fixed-point products
// are too close to a whole number to tell on which side an end or a midpoint
// falls; the caller then asks the standard library.
inline bool shortestDecimal(double a, DecimalDigits &out)
{
    using namespace shortest_detail;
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
    const Power128 &g = powersOfTen128[-k];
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
