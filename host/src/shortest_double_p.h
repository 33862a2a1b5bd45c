// The shortest decimal that reads back to a double, found by scaling the
// double and the ends of its rounding interval by one power of ten each, in
// fixed point (the Schubfach way: one scale that leaves at most one candidate
// a digit shorter and at least one of full length in the interval).
#pragma once

#include <cstdint>

namespace cells {

// digits * 10^exponent, digits without trailing zeros.
struct DecimalDigits {
    uint64_t digits;
    int exponent;
};

// For a finite double above zero: the fewest decimal digits that read back
// to it (as a correctly rounding parser reads them), the nearest to it of
// those, a tie going to the even ones. False when the fixed-point products
// are too close to a whole number to tell on which side an end or a midpoint
// falls; the caller then asks the standard library.
bool shortestDecimal(double a, DecimalDigits &out);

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
const Power128 &powerOfTen128(int j);

} // namespace cells
