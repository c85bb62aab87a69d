// The standard library's totals, and on x86-64 the best that each vector width does by hand:
// four independent accumulators, so that the adds are limited by loads and not by their latency.
// Integer totals add in unsigned, whose overflow wraps, as arraySum's does; int's would be
// undefined.

#include "peers.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <array>
#include <cstring>
#include <execution>
#include <functional>
#include <numeric>
#include <span>

namespace {

unsigned plusUnsigned(unsigned sum, int element)
{
    return sum + static_cast<unsigned>(element);
}

int accumulateInts(int* arr, int N)
{
    return static_cast<int>(std::accumulate(arr, arr + N, 0U, plusUnsigned));
}

int reduceInts(int* arr, int N)
{
    return static_cast<int>(
        std::transform_reduce(std::execution::unseq, arr, arr + N, 0U, std::plus<>(),
                              [](int element) { return static_cast<unsigned>(element); }));
}

// A peer takes arraySum's signature.
// cppcheck-suppress [constParameterPointer,constParameterCallback]
int loopInts(int* arr, int N)
{
    unsigned sum = 0;
    for (int i = 0; i < N; ++i) {
        sum += static_cast<unsigned>(arr[i]);
    }
    return static_cast<int>(sum);
}

double accumulateDoubles(double* arr, int N)
{
    return std::accumulate(arr, arr + N, 0.0);
}

// The plain strict loop, one addition after another: without -ffast-math or
// -fassociative-math the compiler keeps their order.
// cppcheck-suppress [constParameter,constParameterPointer,constParameterCallback]
double loopDoubles(double* arr, int N)
{
    double sum = 0.0;
    for (int i = 0; i < N; ++i) {
        sum += arr[i];
    }
    return sum;
}

double reduceDoubles(double* arr, int N)
{
    return std::reduce(std::execution::unseq, arr, arr + N, 0.0);
}

#if defined(__x86_64__)

// The lanes are added up after the loop from a copy in memory, which costs nothing measurable
// and works for every width.
template <typename Vector>
unsigned laneTotal(const Vector& v)
{
    std::array<unsigned, sizeof(Vector) / sizeof(unsigned)> lanes{};
    std::memcpy(lanes.data(), &v, sizeof lanes);
    return std::accumulate(lanes.begin(), lanes.end(), 0U);
}

unsigned plusEach(unsigned sum, std::span<const int> rest)
{
    return std::accumulate(rest.begin(), rest.end(), sum, plusUnsigned);
}

[[gnu::target("avx512f")]] int handAvx512(int* arr, int N)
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
    const unsigned sum =
        laneTotal(_mm512_add_epi32(_mm512_add_epi32(a0, a1), _mm512_add_epi32(a2, a3)));
    return static_cast<int>(plusEach(sum, {arr + i, arr + N}));
}

[[gnu::target("avx2")]] int handAvx2(int* arr, int N)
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
    const unsigned sum =
        laneTotal(_mm256_add_epi32(_mm256_add_epi32(a0, a1), _mm256_add_epi32(a2, a3)));
    return static_cast<int>(plusEach(sum, {arr + i, arr + N}));
}

int handSse2(int* arr, int N)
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
    const unsigned sum = laneTotal(_mm_add_epi32(_mm_add_epi32(a0, a1), _mm_add_epi32(a2, a3)));
    return static_cast<int>(plusEach(sum, {arr + i, arr + N}));
}

#endif

}  // namespace

std::vector<Peer> standardPeers()
{
    return {
        {"accumulate", accumulateInts, accumulateDoubles},
        {"reduceUnseq", reduceInts, reduceDoubles},
        {"loop", loopInts, loopDoubles},
    };
}

// Those that this CPU has the vector unit for, as the compiler runtime sees it.
std::vector<Peer> handPeers()
{
    std::vector<Peer> hands;
#if defined(__x86_64__)
    hands.push_back({"handSse2", handSse2, nullptr});
    if (__builtin_cpu_supports("avx2")) {
        hands.push_back({"handAvx2", handAvx2, nullptr});
    }
    if (__builtin_cpu_supports("avx512f")) {
        hands.push_back({"handAvx512", handAvx512, nullptr});
    }
#endif
    return hands;
}

std::vector<Peer> peers()
{
    std::vector<Peer> all;
    for (const auto& some : {standardPeers(), handPeers(), eigenPeers(), highwayPeers(),
                             xsimdPeers(), fastMathPeers(), parallelPeers()}) {
        all.insert(all.end(), some.begin(), some.end());
    }
    return all;
}
