// Times the two summation routines against the standard library, Eigen, Highway, xsimd and
// hand-written vector loops, over lengths from a handful of elements to arrays that stream from
// main memory. Built twice: with the routines and peers as a distribution builds them, and both
// with -march=native. Before a subject is timed, its total is checked: an integer total must be
// the exact one modulo 2^32, or the benchmark fails; whether a floating-point total is the
// strict running sum, bit for bit, is reported in the counter bit_identical.
//
// Two kinds of benchmark, named KIND/TYPE/SUBJECT/ELEMENTS/OFFSET (OFFSET in bytes past a cache
// line):
//  - throughput: independent calls, as a loop over many arrays would make them;
//  - chained: each call's array address depends on the previous call's total, so that calls
//    cannot overlap in the out-of-order core and a call's whole latency is timed. This is the
//    honest measure of short calls, whose independent timings move with code placement.
// --all_short_lengths times chained calls at every length up to 256 and every offset within a
// cache line, instead of a selection of them.

#include "peers.h"

#include <arraysum.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace {

constexpr std::int64_t cacheLine = 64;

// What the elements are. `mixed`: ints over their whole range, so that totals wrap, and doubles
// whose magnitudes differ enough that adding them in another order rounds otherwise. For the
// double total also data whose partial sums are all exact, which it adds with vectors, and two
// kinds where it cannot: integer-valued doubles (counts between -2^31 and 2^31), uniform reals in
// [0, 1), and decimals of two places below 1000.
enum class Data { mixed, integers, uniform, decimals };

template <typename T, Data data>
T element(std::mt19937& random)
{
    if constexpr (std::is_same_v<T, int>) {
        return std::uniform_int_distribution<int>(std::numeric_limits<int>::min(),
                                                  std::numeric_limits<int>::max())(random);
    } else if constexpr (data == Data::integers) {
        return std::uniform_int_distribution<int>(std::numeric_limits<int>::min(),
                                                  std::numeric_limits<int>::max())(random);
    } else if constexpr (data == Data::uniform) {
        return std::uniform_real_distribution<double>(0.0, 1.0)(random);
    } else if constexpr (data == Data::decimals) {
        return std::uniform_int_distribution<int>(0, 99'999)(random) / 100.0;
    } else {
        const double fraction = std::uniform_real_distribution<double>(-1.0, 1.0)(random);
        return std::ldexp(fraction, std::uniform_int_distribution<int>(-20, 20)(random));
    }
}

// One array of each length, type and kind of data, made once, shared by every benchmark that
// reads it and starting on a cache line.
template <typename T, Data data = Data::mixed>
T* lineAligned(std::int64_t length)
{
    static std::map<std::int64_t, std::vector<T>> arrays;
    auto& array = arrays[length];
    if (array.empty()) {
        std::mt19937 random(static_cast<std::uint32_t>(length));
        array.resize(static_cast<std::size_t>(length + 2 * cacheLine / std::int64_t{sizeof(T)}));
        std::generate(array.begin(), array.end(), [&] { return element<T, data>(random); });
    }
    void* start = array.data();
    std::size_t space = array.size() * sizeof(T);
    return static_cast<T*>(std::align(cacheLine, sizeof(T), start, space));
}

template <typename T>
using Sum = T (*)(T*, int);

// Arguments: the number of elements, and how many bytes past a cache line the first one lies.
template <typename T, Data data = Data::mixed>
T* firstElement(const benchmark::State& state)
{
    return lineAligned<T, data>(state.range(0)) + state.range(1) / std::int64_t{sizeof(T)};
}

// Whether `total` is what arraySum gives: the exact integer total modulo 2^32, or the strict
// running sum, bit for bit.
bool exact(int total, const int* first, int N)
{
    const auto wide = std::accumulate(first, first + N, std::int64_t{0});
    return static_cast<std::uint32_t>(total) == static_cast<std::uint32_t>(wide);
}

bool exact(double total, const double* first, int N)
{
    double strict = 0.0;
    for (int i = 0; i < N; ++i) {
        benchmark::DoNotOptimize(strict);
        strict += first[i];
    }
    return std::bit_cast<std::uint64_t>(total) == std::bit_cast<std::uint64_t>(strict);
}

// How many benchmarks stopped at a wrong total, which fail the run as it ends.
int wrongTotals = 0;

// Checks the subject's total before it is timed; false if the benchmark must not go on.
template <typename T>
bool checked(benchmark::State& state, Sum<T> sum, T* first, int N)
{
    const bool same = exact(sum(first, N), first, N);
    if constexpr (std::is_same_v<T, int>) {
        if (!same) {
            state.SkipWithError("wrong total");
            ++wrongTotals;
            return false;
        }
    } else {
        state.counters["bit_identical"] = same ? 1 : 0;
    }
    return true;
}

template <typename T>
void countProcessed(benchmark::State& state)
{
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetBytesProcessed(state.iterations() * state.range(0) * std::int64_t{sizeof(T)});
}

template <typename T, Data data = Data::mixed>
void throughput(benchmark::State& state, Sum<T> sum)
{
    T* const first = firstElement<T, data>(state);
    const auto length = static_cast<int>(state.range(0));
    if (!checked(state, sum, first, length)) {
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(sum(first, length));
    }
    countProcessed<T>(state);
}

template <typename T, Data data = Data::mixed>
void chained(benchmark::State& state, Sum<T> sum)
{
    T* const first = firstElement<T, data>(state);
    const auto length = static_cast<int>(state.range(0));
    if (!checked(state, sum, first, length)) {
        return;
    }
    // Zero, but the compiler cannot know it: the next address is the first plus the previous
    // total's bits masked with it, a dependency that costs the same few cycles on every side.
    std::uint64_t zero = 0;
    benchmark::DoNotOptimize(zero);
    T* next = first;
    for (auto _ : state) {
        const T total = sum(next, length);
        std::uint64_t bits = 0;
        std::memcpy(&bits, &total, sizeof total);
        next = first + (bits & zero);
    }
    benchmark::DoNotOptimize(next);
    countProcessed<T>(state);
}

// arraySum called on a span, as C++20 code calls it, for comparison with the pointer call.
template <typename T>
T spanSum(T* arr, int N)
{
    return arraySum(std::span<const T>(arr, static_cast<std::size_t>(N)));
}

// arraySum, by pointer and by span, and then the peers of this build.
std::vector<Peer> subjects()
{
    std::vector<Peer> all = {
        {"arraySum", arraySum, arraySum},
        {"arraySumSpan", spanSum<int>, spanSum<double>},
    };
    const std::vector<Peer> others = peers();
    all.insert(all.end(), others.begin(), others.end());
    return all;
}

// The lengths and offsets that a family of benchmarks runs at: every length at every offset.
struct Grid {
    std::vector<std::int64_t> lengths;
    std::vector<std::int64_t> offsets;
};

// Every power of two from one element to 64 Mi (256 MiB of int, far beyond any cache), and a
// few lengths that leave every vector loop a remainder. Each from a cache line and from 16
// bytes past one, as a block from malloc begins.
Grid sweep()
{
    Grid grid{{}, {0, 16}};
    for (std::int64_t length = 1; length <= std::int64_t{64} << 20; length *= 2) {
        grid.lengths.push_back(length);
    }
    grid.lengths.insert(grid.lengths.end(),
                        {3, 7, 100, 1000, 10'000, 100'000, 1'000'000, 10'000'000});
    return grid;
}

// Short arrays, where a call's fixed costs show: a selection of lengths up to 256 on each side
// of where arraySum changes path, from a cache line and from 12 bytes past one; or every length
// and every offset.
Grid shortArrays(bool all)
{
    if (!all) {
        return {{0,  1,  2,  3,  4,  5,  7,   8,   12,  15,  16,  17,  24, 31,
                 32, 33, 48, 63, 64, 65, 100, 127, 128, 129, 192, 255, 256},
                {0, 12}};
    }
    Grid grid;
    for (std::int64_t length = 0; length <= 256; ++length) {
        grid.lengths.push_back(length);
    }
    for (std::int64_t offset = 0; offset < cacheLine; offset += 4) {
        grid.offsets.push_back(offset);
    }
    return grid;
}

// The lengths of the double total's other kinds of data: around where its exact blocks start,
// and on to arrays that stream from memory. From a cache line only.
Grid exactLengths()
{
    return {{64, 128, 192, 256, 1024, 4096, 16'384, 65'536, 262'144, 1 << 20, 1 << 22, 1 << 24},
            {0}};
}

template <typename T>
void registerFamily(const std::string& name, void (*measure)(benchmark::State&, Sum<T>), Sum<T> sum,
                    const Grid& grid)
{
    // Google Benchmark before 1.8 takes the name as a C string only; later ones take either.
    auto* family =
        benchmark::RegisterBenchmark(name.c_str(),  // NOLINT(readability-redundant-string-cstr)
                                     [=](benchmark::State& state) { measure(state, sum); });
    for (const std::int64_t length : grid.lengths) {
        for (const std::int64_t offset : grid.offsets) {
            family->Args({length, offset});
        }
    }
    family->UseRealTime();
}

// The double total's kinds of data other than the mixed magnitudes, as TYPE "integers",
// "uniform" and "decimals", independent and chained.
template <Data data>
void registerKind(const Peer& s, const char* kind)
{
    registerFamily<double>(std::string("throughput/") + kind + "/" + s.name,
                           throughput<double, data>, s.sumDoubles, exactLengths());
    registerFamily<double>(std::string("chained/") + kind + "/" + s.name, chained<double, data>,
                           s.sumDoubles, exactLengths());
}

void registerKinds(const Peer& s)
{
    registerKind<Data::integers>(s, "integers");
    registerKind<Data::uniform>(s, "uniform");
    registerKind<Data::decimals>(s, "decimals");
}

void registerAll(bool allShortLengths)
{
    for (const Peer& s : subjects()) {
        if (s.sumInts != nullptr) {
            registerFamily<int>(std::string("throughput/int/") + s.name, throughput<int>, s.sumInts,
                                sweep());
            registerFamily<int>(std::string("chained/int/") + s.name, chained<int>, s.sumInts,
                                shortArrays(allShortLengths));
        }
        if (s.sumDoubles != nullptr) {
            registerFamily<double>(std::string("throughput/double/") + s.name, throughput<double>,
                                   s.sumDoubles, sweep());
            registerFamily<double>(std::string("chained/double/") + s.name, chained<double>,
                                   s.sumDoubles, shortArrays(allShortLengths));
            registerKinds(s);
        }
    }
}

// What the chart's caption and the tables' headings say about where the figures come from.
void describeMachine()
{
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; std::getline(cpuinfo, line);) {
        if (line.starts_with("model name")) {
            benchmark::AddCustomContext("cpu_model", line.substr(line.find(':') + 2));
            break;
        }
    }
    benchmark::AddCustomContext("compiler", ARRAYSUM_COMPILER);
    benchmark::AddCustomContext("routines_build", ARRAYSUM_ROUTINES_BUILD);
    benchmark::AddCustomContext("peers_build", ARRAYSUM_PEERS_BUILD);
    if (parallelThreads() != 0) {
        benchmark::AddCustomContext("parallel_threads", std::to_string(parallelThreads()));
    }
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    bool allShortLengths = false;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--all_short_lengths") {
            allShortLengths = true;
        } else {
            argv[kept++] = argv[i];
        }
    }
    if (benchmark::ReportUnrecognizedArguments(kept, argv)) {
        return 1;
    }
    registerAll(allShortLengths);
    describeMachine();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (wrongTotals != 0) {
        std::cerr << "arraysum_bench: " << wrongTotals << " benchmarks gave a wrong total\n";
        return 1;
    }
    return 0;
}
