// floatToText against std::to_chars, whose text it must give byte for byte:
// named edges, every power of two and of ten with its neighbours, the ends
// of the subnormals, exact ties, and tens of millions of random doubles.
#include "host/src/shortest_double_p.h"
#include "support/test_support.h"
#include "tessaril/text_cell.h"
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace {


std::string ourText(double d)
{
    char out[cells::floatTextRoom];
    return std::string(out, size_t(cells::floatToText(out, d) - out));
}

double fromBits(uint64_t bits)
{
    return std::bit_cast<double>(bits);
}

double parse(const std::string &text)
{
    double d = 0;
    std::from_chars(text.data(), text.data() + text.size(), d);
    return d;
}

// Compares doubles and reports the first few that differ; also that the
// fixed-point search settled every one of them without asking the library.
class Comparison {
public:
    void check(double d)
    {
        if (!std::isfinite(d))
            return;
        const std::string got = ourText(d);
        const std::string want = libraryShortestText(d);
        if (got != want && ++m_failures <= 20)
            ADD_FAILURE() << "bits " << std::hex << std::bit_cast<uint64_t>(d) << ": " << got << " instead of " << want;
        cells::DecimalDigits digits;
        if (d != 0 && !cells::shortestDecimal(std::fabs(d), digits) && ++m_unsettled <= 20)
            ADD_FAILURE() << "the search did not settle bits " << std::hex << std::bit_cast<uint64_t>(d);
        ++m_count;
    }
    void bothSigns(double d)
    {
        check(d);
        check(-d);
    }
    // d and steps doubles on either side of it, both signs of each.
    void withNeighbours(double d, int steps)
    {
        bothSigns(d);
        double up = d;
        double down = d;
        for (int i = 0; i < steps; ++i) {
            up = std::nextafter(up, HUGE_VAL);
            down = std::nextafter(down, -HUGE_VAL);
            bothSigns(up);
            bothSigns(down);
        }
    }
    long count() const { return m_count; }

private:
    long m_count = 0;
    int m_failures = 0;
    int m_unsettled = 0;
};

// How many random doubles of each kind: tens of millions in an optimised
// build, fewer under the sanitizers or as TESSARIL_FLOAT_TEXT_COUNT says.
long randomCount()
{
    if (const char *env = std::getenv("TESSARIL_FLOAT_TEXT_COUNT"))
        return std::atol(env);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(__OPTIMIZE__)
    return 500000;
#else
    return 10000000;
#endif
}

struct Random {
    uint64_t state;
    uint64_t next()
    {
        // splitmix64: every bit of the output depends on every bit of the
        // state, so any bit pattern is as likely.
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
};

} // namespace

TEST(FloatText, NamedEdgesGetTheLibrarysText)
{
    struct Case {
        const char *name;
        double value;
    };
    const Case cases[] = {
        {"zero", 0.0},
        {"smallest subnormal", fromBits(1)},
        {"second subnormal", fromBits(2)},
        {"largest subnormal", fromBits(0x000FFFFFFFFFFFFFull)},
        {"smallest normal", std::numeric_limits<double>::min()},
        {"largest double", std::numeric_limits<double>::max()},
        {"one below the largest", std::nextafter(std::numeric_limits<double>::max(), 0.0)},
        {"epsilon", std::numeric_limits<double>::epsilon()},
        {"1e-7, where plain text starts", 1e-7},
        {"just below 1e-7", std::nextafter(1e-7, 0.0)},
        {"1e21, where the exponent comes back", 1e21},
        {"just below 1e21", std::nextafter(1e21, 0.0)},
        {"2^53, the first whole number printed exactly", 9007199254740992.0},
        {"2^53 + 2", 9007199254740994.0},
        {"2^53 - 0.5", 9007199254740991.5},
        {"2^52 + 0.5", 4503599627370496.5},
        {"2^50 + 0.25, a tie at 17 digits", 1125899906842624.25},
        {"2^50 + 0.75, a tie at 17 digits", 1125899906842624.75},
        {"2^-1074 * 3", fromBits(3)},
        {"1e23, below its decimal", 1e23},
        {"9007199254740993e10", 9.007199254740993e25},
        {"5e-324 times 10", fromBits(10)},
        {"0.1", 0.1},
        {"0.3, not 0.1 + 0.2", 0.3},
        {"0.1 + 0.2", 0.1 + 0.2},
        {"1/3", 1.0 / 3.0},
        {"2/3", 2.0 / 3.0},
        {"pi", 3.141592653589793},
        {"1.7976931348623157e308 / 10", 1.7976931348623157e307},
        {"2^-1022 - 2^-1074 neighbours", fromBits(0x000FFFFFFFFFFFFEull)},
        {"2^1023", std::ldexp(1.0, 1023)},
        {"2^-1022 * 1.5", std::ldexp(1.5, -1022)},
        {"2^-1073", std::ldexp(1.0, -1073)},
        {"1e-323", 1e-323},
        {"2.2250738585072011e-308", 2.2250738585072011e-308},
        {"1e308", 1e308},
        {"1e-308", 1e-308},
        {"123456789012345678", 123456789012345678.0},
        {"0.000001", 0.000001},
        {"9.999999999999999e-8", 9.999999999999999e-8},
        {"9.999999999999999e20", 9.999999999999999e20},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (double v : {c.value, -c.value}) {
            const std::string got = ourText(v);
            EXPECT_EQ(got, libraryShortestText(v));
            EXPECT_EQ(parse(got), v);
        }
    }
    EXPECT_EQ(ourText(-0.0), "-0");
    EXPECT_EQ(ourText(std::numeric_limits<double>::quiet_NaN()), "nan");
    EXPECT_EQ(ourText(-std::numeric_limits<double>::infinity()), "-inf");
}

TEST(FloatText, EveryPowerOfTwoAndOfTenAndTheirNeighbours)
{
    Comparison compare;
    for (int e = -1074; e <= 1023; ++e)
        compare.withNeighbours(std::ldexp(1.0, e), 3);
    // The double nearest each power of ten, as a parser reads "1eN".
    for (int e = -324; e <= 308; ++e)
        compare.withNeighbours(parse("1e" + std::to_string(e)), 3);
    // And each digit times the power: the edges of every decimal length.
    for (int e = -323; e <= 308; ++e) {
        for (int digit = 2; digit <= 9; ++digit)
            compare.withNeighbours(parse(std::to_string(digit) + "e" + std::to_string(e)), 1);
    }
    EXPECT_GT(compare.count(), 20000);
}

TEST(FloatText, TheSubnormalsAtBothEnds)
{
    Comparison compare;
    // Every one of the smallest, where the digits are fewest and the
    // interval widest against them.
    for (uint64_t bits = 1; bits <= 200000; ++bits)
        compare.bothSigns(fromBits(bits));
    // The largest, across the step into the normals.
    for (uint64_t bits = 0x0010000000000000ull - 100000; bits <= 0x0010000000000000ull + 100000; ++bits)
        compare.bothSigns(fromBits(bits));
    // Each power of two among them, with their neighbours.
    for (int e = 0; e < 52; ++e)
        compare.withNeighbours(fromBits(uint64_t(1) << e), 2);
    EXPECT_EQ(compare.count(), 2 * (200000 + 200001 + 52 * 5));
}

TEST(FloatText, ExactTiesGoToTheEvenDigits)
{
    // c * 2^q with c odd times 2^(-q - 1 + k) for k = floor(q * log10(2))
    // lies halfway between two candidates of full length: c * 2^q * 10^-k
    // ends in .5. Among them are all of the form n + 0.25 and n + 0.75 from
    // 2^50 up.
    Comparison compare;
    Random random{42};
    for (int q = -1; q >= -80; --q) {
        const int k = cells::floorLog10Pow2(q);
        const int zeros = -q + k - 1;
        if (zeros < 0 || zeros > 52)
            continue;
        for (int i = 0; i < 2000; ++i) {
            const uint64_t top = (uint64_t(1) << 52) | (random.next() >> 12);
            const uint64_t c = ((top >> zeros) | 1) << zeros;
            compare.bothSigns(std::ldexp(double(c), q));
        }
    }
    EXPECT_GT(compare.count(), 100000);
}

TEST(FloatText, RandomBitPatterns)
{
    const long n = randomCount();
    Comparison compare;
    Random random{20240607};
    // check drops NaNs and infinities.
    for (long i = 0; i < n; ++i)
        compare.check(fromBits(random.next()));
    EXPECT_GT(compare.count(), n - n / 100);
}

TEST(FloatText, RandomShortDecimalsAndTheColumnsOfAWriter)
{
    const long n = randomCount();
    Comparison compare;
    Random random{31415926};
    for (long i = 0; i < n; ++i) {
        // A decimal of 1 to 17 digits at any scale, as a parser reads it.
        const uint64_t r = random.next();
        const int digits = 1 + int(r % 17);
        const int exponent = int((r >> 8) % 660) - 340;
        const uint64_t m = random.next() % uint64_t(std::pow(10.0, digits));
        const double d = parse(std::to_string(m) + "e" + std::to_string(exponent));
        compare.check(r >> 63 ? -d : d);
        // Steps of thousandths, sevenths and 10^17.
        if (i % 16 == 0) {
            const double step = double(i / 16);
            compare.check(1e-3 * step);
            compare.check(step / 7.0);
            compare.check(step * 1e17);
        }
    }
    EXPECT_GT(compare.count(), n);
}

TEST(FloatText, TheScalesAndPowersItRestsOn)
{
    // floor(q * log10(2)) and floor(log10(3/4 * 2^q)) for every exponent of
    // a double, and floor(j * log2(10)) for every power in the table. The
    // long double logarithms are far more precise than the distance of any
    // of these products from a whole number, which is checked as well.
    const long double log10of2 = std::log10(2.0L);
    const long double log10of4over3 = std::log10(4.0L / 3.0L);
    for (int q = -1074; q <= 971; ++q) {
        SCOPED_TRACE(q);
        const long double x = q * log10of2;
        const long double y = x - log10of4over3;
        if (q != 0)
            ASSERT_GT(std::fabs(x - std::nearbyint(x)), 1e-12L);
        ASSERT_GT(std::fabs(y - std::nearbyint(y)), 1e-12L);
        EXPECT_EQ(cells::floorLog10Pow2(q), int(std::floor(x)));
        EXPECT_EQ(cells::floorLog10ThreeQuartersPow2(q), int(std::floor(y)));
    }
    const long double log2of10 = std::log2(10.0L);
    for (int j = cells::minPowerOfTen; j <= cells::maxPowerOfTen; ++j) {
        SCOPED_TRACE(j);
        const long double x = j * log2of10;
        if (j != 0)
            ASSERT_GT(std::fabs(x - std::nearbyint(x)), 1e-12L);
        EXPECT_EQ(cells::floorLog2Pow10(j), int(std::floor(x)));
        // The entry is 10^j scaled into [2^127, 2^128): its top bit is set
        // and it agrees with 10^j to the precision of a long double.
        const cells::Power128 &g = cells::powersOfTen128[j];
        EXPECT_TRUE(g.hi >> 63);
        const long double value = std::ldexp((long double)g.hi, 64 + cells::floorLog2Pow10(j) - 127) +
                                  std::ldexp((long double)g.lo, cells::floorLog2Pow10(j) - 127);
        EXPECT_NEAR(double(value / std::pow(10.0L, (long double)j)), 1.0, 1e-17);
    }
    // Where 10^j fits in 128 bits the entry is exact: 5^j shifted.
    unsigned __int128 five = 1;
    for (int j = 0; j <= 55; ++j) {
        SCOPED_TRACE(j);
        const int shift = 127 - (cells::floorLog2Pow10(j) - j);
        const unsigned __int128 expected = five << shift;
        const cells::Power128 &g = cells::powersOfTen128[j];
        EXPECT_EQ(g.hi, uint64_t(expected >> 64));
        EXPECT_EQ(g.lo, uint64_t(expected));
        five *= 5;
    }
}
