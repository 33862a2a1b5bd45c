// The cost of one double's shortest text: floatToText next to std::to_chars
// (its floor before the search of our own), on the float columns of
// bench_csv one by one and on random bit patterns.

#include "host/src/shortest_double_p.h"
#include "tessaril/text_cell.h"

#include <benchmark/benchmark.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <vector>

namespace {

constexpr size_t valueCount = 1 << 16;

// The float columns of bench_csv's rows one by one, row after row from row
// 1000000 (where the texts have as many digits as most rows of the file);
// amounts in cents; random finite doubles; and the four columns of
// bench_csv together, in the order a row has them.
std::vector<double> values(int kind)
{
    std::vector<double> v;
    uint64_t state = 88172645463325252ull;
    for (size_t i = 0; v.size() < valueCount; ++i) {
        const size_t index = 1000000 + i;
        const auto row = double(index);
        switch (kind) {
        case 0:
            v.push_back(double(index % 100000) * 0.25);
            break;
        case 1:
            v.push_back(row / 7.0);
            break;
        case 2:
            v.push_back(1e-3 * double(index % 9973));
            break;
        case 3:
            v.push_back(row * 1e17);
            break;
        case 4:
            // The amounts of the convert runs in bench/run.
            v.push_back(double(index * 37 % 1000003) / 100.0);
            break;
        case 6:
            v.push_back(double(index % 100000) * 0.25);
            v.push_back(row / 7.0);
            v.push_back(1e-3 * double(index % 9973));
            v.push_back(row * 1e17);
            break;
        default: {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            const double d = std::bit_cast<double>(state);
            if (std::isfinite(d))
                v.push_back(d);
        }
        }
    }
    return v;
}

const char *const kindNames[] = {"quarters", "sevenths", "thousandths", "times1e17", "cents", "random", "csv rows"};

void floatToText(benchmark::State &state)
{
    const std::vector<double> v = values(int(state.range(0)));
    char out[cells::floatTextRoom];
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(cells::floatToText(out, v[i++ & (valueCount - 1)]));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.SetLabel(kindNames[state.range(0)]);
}

// The text std::to_chars gives, plain from 1e-7 up to 1e21, as floatToText
// called it before.
void toChars(benchmark::State &state)
{
    const std::vector<double> v = values(int(state.range(0)));
    char out[400];
    size_t i = 0;
    for (auto _ : state) {
        const double d = v[i++ & (valueCount - 1)];
        const double a = std::fabs(d);
        const bool plain = a == 0 || (a >= 1e-7 && a < 1e21);
        benchmark::DoNotOptimize(
            std::to_chars(out, out + sizeof out, d, plain ? std::chars_format::fixed : std::chars_format::scientific)
                .ptr);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.SetLabel(kindNames[state.range(0)]);
}

// The digits alone, without the text around them.
void shortestDigits(benchmark::State &state)
{
    const std::vector<double> v = values(int(state.range(0)));
    size_t i = 0;
    for (auto _ : state) {
        cells::DecimalDigits digits{};
        const double a = std::fabs(v[i++ & (valueCount - 1)]);
        benchmark::DoNotOptimize(a != 0 && cells::shortestDecimal(a, digits));
        benchmark::DoNotOptimize(digits);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.SetLabel(kindNames[state.range(0)]);
}

} // namespace

BENCHMARK(floatToText)->DenseRange(0, 6);
BENCHMARK(toChars)->DenseRange(0, 6);
BENCHMARK(shortestDigits)->DenseRange(0, 6);

BENCHMARK_MAIN();
