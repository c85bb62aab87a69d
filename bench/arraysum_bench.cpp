// Throughput of the two summation routines against the standard library and against
// hand-written vector loops, from arrays that fit in L1 to arrays that stream from memory.

#include <benchmark/benchmark.h>

#include <immintrin.h>
#include <sys/platform/x86.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <execution>
#include <map>
#include <memory>
#include <numeric>
#include <vector>

int arraySum(int* arr, int N);
double arraySum(double* arr, int N);

namespace {

// One array of each size and type, made once and shared by every benchmark that reads it, and
// starting on a cache line. The elements are small enough that no int total overflows, which
// std::accumulate must not do.
template <typename T>
T* data(std::int64_t size)
{
    constexpr std::size_t cacheLine = 64;
    static std::map<std::int64_t, std::vector<T>> arrays;
    auto& array = arrays[size];
    if (array.empty()) {
        array.resize(static_cast<std::size_t>(size) + cacheLine / sizeof(T));
        for (std::size_t i = 0; i < array.size(); ++i) {
            array[i] = static_cast<T>(i % 7 + 1);
        }
    }
    void* start = array.data();
    std::size_t space = array.size() * sizeof(T);
    return static_cast<T*>(std::align(cacheLine, sizeof(T), start, space));
}

// Arguments: the number of elements, and how many bytes past a cache line the first one lies.
template <typename T, typename Sum>
void run(benchmark::State& state, Sum sum)
{
    const auto size = state.range(0);
    T* const first = data<T>(size) + state.range(1) / std::int64_t{sizeof(T)};
    for (auto _ : state) {
        benchmark::DoNotOptimize(sum(first, static_cast<int>(size)));
    }
    state.SetItemsProcessed(state.iterations() * size);
    state.SetBytesProcessed(state.iterations() * size * std::int64_t{sizeof(T)});
}

// The best that each vector width does by hand: four independent accumulators, so that the adds
// are limited by loads and not by their latency. The lanes are added up after the loop from a
// copy in memory, which costs nothing measurable and works for every width.
template <typename Vector>
unsigned laneTotal(const Vector& v)
{
    std::array<unsigned, sizeof(Vector) / sizeof(unsigned)> lanes{};
    std::memcpy(lanes.data(), &v, sizeof lanes);
    return std::accumulate(lanes.begin(), lanes.end(), 0U);
}

[[gnu::target("avx512f")]] int handAvx512(const int* arr, int N)
{
    __m512i a0 = _mm512_setzero_si512();
    __m512i a1 = _mm512_setzero_si512();
    __m512i a2 = _mm512_setzero_si512();
    __m512i a3 = _mm512_setzero_si512();
    int i = 0;
    for (; i + 64 <= N; i += 64) {
        a0 = _mm512_add_epi32(a0, _mm512_loadu_si512(arr + i));
        a1 = _mm512_add_epi32(a1, _mm512_loadu_si512(arr + i + 16));
        a2 = _mm512_add_epi32(a2, _mm512_loadu_si512(arr + i + 32));
        a3 = _mm512_add_epi32(a3, _mm512_loadu_si512(arr + i + 48));
    }
    unsigned sum = laneTotal(_mm512_add_epi32(_mm512_add_epi32(a0, a1), _mm512_add_epi32(a2, a3)));
    for (; i < N; ++i) {
        sum += static_cast<unsigned>(arr[i]);
    }
    return static_cast<int>(sum);
}

[[gnu::target("avx2")]] int handAvx2(const int* arr, int N)
{
    __m256i a0 = _mm256_setzero_si256();
    __m256i a1 = _mm256_setzero_si256();
    __m256i a2 = _mm256_setzero_si256();
    __m256i a3 = _mm256_setzero_si256();
    int i = 0;
    for (; i + 32 <= N; i += 32) {
        const auto* v = reinterpret_cast<const __m256i*>(arr + i);
        a0 = _mm256_add_epi32(a0, _mm256_loadu_si256(v));
        a1 = _mm256_add_epi32(a1, _mm256_loadu_si256(v + 1));
        a2 = _mm256_add_epi32(a2, _mm256_loadu_si256(v + 2));
        a3 = _mm256_add_epi32(a3, _mm256_loadu_si256(v + 3));
    }
    unsigned sum = laneTotal(_mm256_add_epi32(_mm256_add_epi32(a0, a1), _mm256_add_epi32(a2, a3)));
    for (; i < N; ++i) {
        sum += static_cast<unsigned>(arr[i]);
    }
    return static_cast<int>(sum);
}

int handSse2(const int* arr, int N)
{
    __m128i a0 = _mm_setzero_si128();
    __m128i a1 = _mm_setzero_si128();
    __m128i a2 = _mm_setzero_si128();
    __m128i a3 = _mm_setzero_si128();
    int i = 0;
    for (; i + 16 <= N; i += 16) {
        const auto* v = reinterpret_cast<const __m128i*>(arr + i);
        a0 = _mm_add_epi32(a0, _mm_loadu_si128(v));
        a1 = _mm_add_epi32(a1, _mm_loadu_si128(v + 1));
        a2 = _mm_add_epi32(a2, _mm_loadu_si128(v + 2));
        a3 = _mm_add_epi32(a3, _mm_loadu_si128(v + 3));
    }
    unsigned sum = laneTotal(_mm_add_epi32(_mm_add_epi32(a0, a1), _mm_add_epi32(a2, a3)));
    for (; i < N; ++i) {
        sum += static_cast<unsigned>(arr[i]);
    }
    return static_cast<int>(sum);
}

// Asks glibc, as arraySum does, so that GLIBC_TUNABLES hides a unit from both alike.
void requireCpu(benchmark::State& state, bool supported)
{
    if (!supported) {
        state.SkipWithError("this CPU lacks the vector unit");
    }
}

void intArraySum(benchmark::State& state)
{
    run<int>(state, [](int* arr, int N) { return arraySum(arr, N); });
}

void intAccumulate(benchmark::State& state)
{
    run<int>(state, [](int* arr, int N) { return std::accumulate(arr, arr + N, 0); });
}

void intReduceUnseq(benchmark::State& state)
{
    run<int>(state,
             [](int* arr, int N) { return std::reduce(std::execution::unseq, arr, arr + N, 0); });
}

void intHandSse2(benchmark::State& state)
{
    run<int>(state, handSse2);
}

void intHandAvx2(benchmark::State& state)
{
    requireCpu(state, CPU_FEATURE_ACTIVE(AVX2));
    run<int>(state, handAvx2);
}

void intHandAvx512(benchmark::State& state)
{
    requireCpu(state, CPU_FEATURE_ACTIVE(AVX512F));
    run<int>(state, handAvx512);
}

void doubleArraySum(benchmark::State& state)
{
    run<double>(state, [](double* arr, int N) { return arraySum(arr, N); });
}

void doubleAccumulate(benchmark::State& state)
{
    run<double>(state, [](double* arr, int N) { return std::accumulate(arr, arr + N, 0.0); });
}

// 16 KiB of ints fits in L1, 256 KiB in L2, 4 MiB in L3 and 256 MiB only in main memory. The
// integer totals also run on arrays that start 16 bytes past a cache line, as a block from
// malloc does, since there every wide load straddles two lines unless the loop avoids it.
constexpr std::array<std::int64_t, 4> sizes{4 << 10, 64 << 10, 1 << 20, 64 << 20};

void intArgs(benchmark::internal::Benchmark* b)
{
    for (const std::int64_t size : sizes) {
        b->Args({size, 0})->Args({size, 16});
    }
}

void doubleArgs(benchmark::internal::Benchmark* b)
{
    for (const std::int64_t size : sizes) {
        b->Args({size, 0});
    }
}

}  // namespace

BENCHMARK(intArraySum)->Apply(intArgs);
BENCHMARK(intAccumulate)->Apply(intArgs);
BENCHMARK(intReduceUnseq)->Apply(intArgs);
BENCHMARK(intHandSse2)->Apply(intArgs);
BENCHMARK(intHandAvx2)->Apply(intArgs);
BENCHMARK(intHandAvx512)->Apply(intArgs);
BENCHMARK(doubleArraySum)->Apply(doubleArgs);
BENCHMARK(doubleAccumulate)->Apply(doubleArgs);

BENCHMARK_MAIN();
