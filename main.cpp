// arraysum: totals two fixed arrays, one of int and one of double, and reports both totals.

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <optional>
#include <system_error>

#include <sys/platform/x86.h>

// The integer total is written with GCC's generic vector extensions, which g++ and clang++ both
// understand, so that its vector code is the same at every optimisation level from -O1 up rather
// than whatever the vectoriser's cost model makes of a plain loop (g++ 12 vectorises one only at
// -O3). Wrapping addition is associative, so the lanes may be added in any order; unsigned lanes
// keep every overflow defined, and converting the total back to int is modular in C++20.
using U32x4 [[gnu::vector_size(16)]] = unsigned;
using U32x8 [[gnu::vector_size(32)]] = unsigned;
using U32x16 [[gnu::vector_size(64)]] = unsigned;

// The helpers below return vectors by value, which out of line would depend on the vector unit
// the caller was compiled for. They are always inlined into the variant that uses them, so no
// such call exists. (g++ warns only once the whole file is compiled, so this cannot be undone
// further down.)
#pragma GCC diagnostic ignored "-Wpsabi"

template <typename Vector>
constexpr std::ptrdiff_t lanesOf = sizeof(Vector) / sizeof(unsigned);

template <typename Vector>
[[gnu::always_inline]] static inline Vector load(const void* from)
{
    Vector v;
    std::memcpy(&v, from, sizeof v);
    return v;
}

// Sixteen lanes of zeros, sixteen of ones and sixteen of zeros: a mask that keeps the first or
// the last few lanes of any vector is a window on them.
[[gnu::always_inline]] static inline const unsigned* maskLanes()
{
    static constexpr std::array<unsigned, 48> lanes = [] {
        std::array<unsigned, 48> ones{};
        std::fill(ones.begin() + 16, ones.begin() + 32, ~0U);
        return ones;
    }();
    return lanes.data();
}

template <typename Vector>
[[gnu::always_inline]] static inline Vector keepFirstLanes(const Vector& v, std::ptrdiff_t count)
{
    return v & load<Vector>(maskLanes() + 32 - count);
}

template <typename Vector>
[[gnu::always_inline]] static inline Vector keepLastLanes(const Vector& v, std::ptrdiff_t count)
{
    return v & load<Vector>(maskLanes() + 16 - lanesOf<Vector> + count);
}

template <typename Half, typename Vector>
[[gnu::always_inline]] static inline Half foldHalves(const Vector& v)
{
    return load<Half>(&v) + load<Half>(reinterpret_cast<const char*>(&v) + sizeof(Half));
}

[[gnu::always_inline]] static inline unsigned laneTotal(const U32x4& v)
{
    return v[0] + v[1] + v[2] + v[3];
}

[[gnu::always_inline]] static inline unsigned laneTotal(const U32x8& v)
{
    return laneTotal(foldHalves<U32x4>(v));
}

[[gnu::always_inline]] static inline unsigned laneTotal(const U32x16& v)
{
    return laneTotal(foldHalves<U32x8>(v));
}

// The total of arr[0..N), for N of at least one vector, plus the lanes of `start`: four vectors
// at a time, to hide the latency of the adds, then one at a time, then one vector that ends at
// arr + N, with the lanes that the vectors before it have already added masked off. Nothing
// outside arr[0..N) is read.
template <typename Vector>
[[gnu::always_inline]] static inline unsigned vectorSum(const int* arr, std::ptrdiff_t N,
                                                        const Vector& start)
{
    constexpr std::ptrdiff_t lanes = lanesOf<Vector>;
    Vector sum0 = start;
    Vector sum1{};
    Vector sum2{};
    Vector sum3{};
    const int* next = arr;
    std::ptrdiff_t left = N;
    for (; left > 4 * lanes; left -= 4 * lanes, next += 4 * lanes) {
        sum0 += load<Vector>(next);
        sum1 += load<Vector>(next + lanes);
        sum2 += load<Vector>(next + 2 * lanes);
        sum3 += load<Vector>(next + 3 * lanes);
    }
    for (; left > lanes; left -= lanes, next += lanes) {
        sum1 += load<Vector>(next);
    }
    const Vector last = keepLastLanes(load<Vector>(arr + N - lanes), left);
    return laneTotal(((sum0 + sum1) + (sum2 + sum3)) + last);
}

// Vector loads that straddle two cache lines cut the rate from L1 by a third, as measured, so
// from this length on (1 KiB) the loads are aligned to the vector's width. The elements before
// the first aligned vector come from one vector at arr, masked like the last one. Below it, that
// costs more than it saves.
constexpr int alignedLength = 256;

template <typename Vector>
[[gnu::always_inline]] static inline unsigned wideSum(const int* arr, int N)
{
    if (N < alignedLength) {
        return vectorSum<Vector>(arr, N, Vector{});
    }
    const auto misalignment = reinterpret_cast<std::uintptr_t>(arr) % sizeof(Vector);
    const auto head =
        static_cast<std::ptrdiff_t>((sizeof(Vector) - misalignment) % sizeof(Vector) / sizeof(int));
    return vectorSum<Vector>(arr + head, N - head, keepFirstLanes(load<Vector>(arr), head));
}

[[gnu::target("avx512f")]] static unsigned sumAvx512(const int* arr, int N)
{
    return wideSum<U32x16>(arr, N);
}

[[gnu::target("avx2")]] static unsigned sumAvx2(const int* arr, int N)
{
    return wideSum<U32x8>(arr, N);
}

static unsigned sumSse2(const int* arr, int N)
{
    return wideSum<U32x4>(arr, N);
}

// Below this length the x86-64 baseline's 128-bit vectors are used without asking which wider
// units the CPU has: on so few elements, as measured, the call into glibc that asks costs more
// than the wider units save.
constexpr int shortLength = 128;

// Measured on Zen 4: while the array fits in the 32 MiB L3 cache the 512-bit variant is the
// fastest, nearly twice as fast as the 256-bit one in L1, but once the array streams from main
// memory 256-bit loads are about 10% faster. Longer arrays than this (32 MiB of int) are taken to
// come from memory.
constexpr int largestCachedLength = 1 << 23;

// The variant is chosen on every call, so that no state is kept, from what glibc found out about
// the CPU when the process started. Asking glibc is one call, whereas the compiler runtime's own
// probe runs CPUID at start-up, which traps to the hypervisor on virtual machines and made each
// run of the program about 12% slower. glibc's view also honours GLIBC_TUNABLES, with which a
// user can turn a vector unit off. Kept out of line, since the call into glibc needs a stack
// frame that the short arrays' paths in arraySum then do without.
[[gnu::noinline]] static unsigned widestSum(const int* arr, int N)
{
    // Both features sit in one word of glibc's table, so the two questions make one call.
    const bool avx512 = CPU_FEATURE_ACTIVE(AVX512F);
    const bool avx2 = CPU_FEATURE_ACTIVE(AVX2);
    if (avx512 && N <= largestCachedLength) {
        return sumAvx512(arr, N);
    }
    if (avx2) {
        return sumAvx2(arr, N);
    }
    return sumSse2(arr, N);
}

// Below this length the elements are added one at a time: those adds are done sooner than one
// vector's load, mask and sum of lanes would be. As measured, calls with 4 to 7 elements took
// half to two thirds of the time they took with 128-bit vectors.
constexpr int scalarLength = 8;

// For arrays of a few elements a taken branch is a measurable part of the call, so the shortest
// path is laid out to fall through.
int arraySum(int* arr, int N)
{
    if (N < scalarLength) [[likely]] {
        unsigned sum = 0;
        for (int i = 0; i < N; ++i) {
            sum += static_cast<unsigned>(arr[i]);
        }
        return static_cast<int>(sum);
    }
    if (N < shortLength) {
        return static_cast<int>(vectorSum(arr, N, U32x4{}));
    }
    return static_cast<int>(widestSum(arr, N));
}

// Strictly one addition after another, in index order, from +0.0: the result is defined bit for
// bit, so the loop must not be reordered, split or compensated. Under -ffast-math or
// -fassociative-math a compiler may do all of that, and under -fno-signed-zeros drop the +0.0
// start, so before each addition the running sum passes through an empty asm statement: the
// compiler can then assume nothing about it and has to add the elements to it one by one.
// cppcheck-suppress constParameter ; the signature takes double* by design, though it only reads.
double arraySum(double* arr, int N)
{
    double sum = 0.0;
    for (int i = 0; i < N; ++i) {
        asm("" : "+x"(sum));
        sum += arr[i];
    }
    return sum;
}

int main()
{
    std::array<int, 5> intArray{1, 1, 1, 1, 1};
    // Each element half the one before: every partial sum is exact, so the total is 1 - 2^-11.
    std::array<double, 11> myArray{0x1p-1, 0x1p-2, 0x1p-3, 0x1p-4,  0x1p-5, 0x1p-6,
                                   0x1p-7, 0x1p-8, 0x1p-9, 0x1p-10, 0x1p-11};

    // A write that fails leaves the stream failed, so the later lines write nothing; errno is
    // taken at the first failure because nothing after it promises to keep it.
    std::optional<int> writeError;
    const auto endLine = [&writeError] {
        std::cout << std::endl;
        if (!std::cout && !writeError) {
            writeError = errno;
        }
    };

    std::cout << "Sum of integers is "
              << arraySum(intArray.data(), static_cast<int>(intArray.size()));
    endLine();
    std::cout << "Sum of doubles is " << arraySum(myArray.data(), static_cast<int>(myArray.size()));
    endLine();
    std::cout << "(The double sum should approach 1.0)";
    endLine();

    if (writeError) {
        std::cerr << "arraysum: write error: " << std::generic_category().message(*writeError)
                  << '\n';
        return 1;
    }
    return 0;
}
