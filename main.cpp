// arraysum: totals two fixed arrays, one of int and one of double, and reports both totals.
//
// Built with ARRAYSUM_ROUTINES_ONLY defined, this file is the library: the routines of
// arraysum.h and nothing of the program.
//
// The lengths and widths chosen below follow measurements, which bench/README.md gives with
// the machine they were made on.

#include "arraysum.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>

#if defined(__x86_64__) && __has_include(<sys/platform/x86.h>)
#include <sys/platform/x86.h>
#endif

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

// The two halves of v added lane by lane. Taken as shuffles rather than copied out of memory, so
// that the vector stays in its register instead of passing through the stack.
template <typename Half, typename Vector, std::size_t... k>
[[gnu::always_inline]] static inline Half addHalves(const Vector& v,
                                                    std::index_sequence<k...> /*lanes*/)
{
    constexpr std::size_t half = sizeof...(k);
    return __builtin_shufflevector(v, v, k...) + __builtin_shufflevector(v, v, (half + k)...);
}

template <typename Half, typename Vector>
[[gnu::always_inline]] static inline Half foldHalves(const Vector& v)
{
    return addHalves<Half>(v, std::make_index_sequence<lanesOf<Half>>{});
}

// The two halves are added as vectors, and the two lanes that are left are taken out together as
// one 64-bit word, whose halves are then added whichever way round the lanes lie in it: fewer
// steps than taking each of the four lanes out on its own, and no slower to finish.
[[gnu::always_inline]] static inline unsigned laneTotal(const U32x4& v)
{
    const U32x4 pairs = v + __builtin_shufflevector(v, v, 2, 3, 0, 1);
    std::uint64_t twoLanes = 0;
    std::memcpy(&twoLanes, &pairs, sizeof twoLanes);
    return static_cast<unsigned>(twoLanes) + static_cast<unsigned>(twoLanes >> 32U);
}

#if defined(__x86_64__)

[[gnu::always_inline]] static inline unsigned laneTotal(const U32x8& v)
{
    return laneTotal(foldHalves<U32x4>(v));
}

[[gnu::always_inline]] static inline unsigned laneTotal(const U32x16& v)
{
    return laneTotal(foldHalves<U32x8>(v));
}

#endif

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

// Vector loads that straddle two cache lines cut the rate from L1, so from this length on (1 KiB)
// the loads of an array that does not start on the vector's width are aligned to it. The
// elements before the first aligned vector come from one vector at arr, masked like the last
// one. Below this length, or when the array is aligned already, that costs more than it saves.
constexpr int alignedLength = 256;

template <typename Vector>
[[gnu::always_inline]] static inline unsigned wideSum(const int* arr, int N)
{
    const auto misalignment = reinterpret_cast<std::uintptr_t>(arr) % sizeof(Vector);
    if (N < alignedLength || misalignment == 0) {
        return vectorSum<Vector>(arr, N, Vector{});
    }
    const auto head = static_cast<std::ptrdiff_t>((sizeof(Vector) - misalignment) / sizeof(int));
    return vectorSum<Vector>(arr + head, N - head, keepFirstLanes(load<Vector>(arr), head));
}

// The integer total's variants, each named by the width in bits of the vectors it adds with;
// the scalar one adds one element at a time. Which one runs is decided by the two tests of the
// length below and then, for longer arrays, by widestVariant; arraySum and arraySumVectorBits
// both follow those, so that the tests see the choice that arraySum makes.
enum class Variant { scalar = 0, vector128 = 128, vector256 = 256, vector512 = 512 };

// Below this length the elements are added one at a time: those adds are done sooner than one
// vector's load, mask and sum of lanes would be.
constexpr int scalarLength = 8;

[[gnu::always_inline]] static inline bool addsOneAtATime(int N)
{
    return N < scalarLength;
}

// Below this length the baseline's 128-bit vectors are used without asking which wider units
// the CPU has: on so few elements the call into glibc that asks costs more than the wider units
// save.
constexpr int shortLength = 128;

[[gnu::always_inline]] static inline bool asksForWiderUnits(int N)
{
    return N >= shortLength;
}

[[gnu::always_inline]] static inline unsigned sumBaseline(const int* arr, int N)
{
    return wideSum<U32x4>(arr, N);
}

#if defined(__x86_64__)

[[gnu::target("avx512f")]] static unsigned sumAvx512(const int* arr, int N)
{
    return wideSum<U32x16>(arr, N);
}

[[gnu::target("avx2")]] static unsigned sumAvx2(const int* arr, int N)
{
    return wideSum<U32x8>(arr, N);
}

#if __has_include(<sys/platform/x86.h>)

// Which units the CPU and the operating system let the process use, from what glibc found out
// when the process started, asked on every call so that no state is kept. Asking glibc is one
// call, whereas the compiler runtime's own probe runs CPUID at start-up, which traps to the
// hypervisor on virtual machines and made each run of the program slower (bench/README.md).
// glibc's view also honours GLIBC_TUNABLES, with which a user can turn a vector unit off. Both
// features sit in one word of glibc's table, so the two questions make one call.
[[gnu::always_inline]] static inline bool avx512Active()
{
    return CPU_FEATURE_ACTIVE(AVX512F);
}

[[gnu::always_inline]] static inline bool avx2Active()
{
    return CPU_FEATURE_ACTIVE(AVX2);
}

#else

// A C library without glibc's table of CPU features (glibc before 2.33, or another one): the
// compiler runtime's probe, which also checks that the operating system saves the units'
// registers, and which runs when the process starts.
[[gnu::always_inline]] static inline bool avx512Active()
{
    return __builtin_cpu_supports("avx512f");
}

[[gnu::always_inline]] static inline bool avx2Active()
{
    return __builtin_cpu_supports("avx2");
}

#endif

// A unit that the target the routines are built for already guarantees, as -march=native or a
// distribution's x86-64-v3 build does, is used without asking; only what it does not guarantee
// is asked for.
#if defined(__AVX512F__)
constexpr bool targetHasAvx512 = true;
#else
constexpr bool targetHasAvx512 = false;
#endif
#if defined(__AVX2__)
constexpr bool targetHasAvx2 = true;
#else
constexpr bool targetHasAvx2 = false;
#endif

// The variant for arrays of at least shortLength elements: the widest unit, whatever the length,
// since 512-bit loads streamed from main memory at least as fast as 256-bit ones
// (bench/README.md).
[[gnu::always_inline]] static inline Variant widestVariant()
{
    const bool avx512 = targetHasAvx512 || avx512Active();
    const bool avx2 = targetHasAvx2 || avx2Active();
    // cppcheck-suppress knownConditionTrueFalse ; true in a build whose target has the unit.
    if (avx512) {
        return Variant::vector512;
    }
    // cppcheck-suppress knownConditionTrueFalse
    if (avx2) {
        return Variant::vector256;
    }
    return Variant::vector128;
}

// Kept out of line, since the call into glibc needs a stack frame that the short arrays' paths
// in arraySum then do without.
[[gnu::noinline]] static unsigned widestSum(const int* arr, int N)
{
    switch (widestVariant()) {
    case Variant::vector512:
        return sumAvx512(arr, N);
    case Variant::vector256:
        return sumAvx2(arr, N);
    default:
        return sumBaseline(arr, N);
    }
}

#else

// Elsewhere the 128-bit vectors are the target's own vector unit where its baseline has one
// (Advanced SIMD on 64-bit Arm, VSX on ppc64el), and added lane by lane where it has none;
// nothing wider is asked for.
static Variant widestVariant()
{
    return Variant::vector128;
}

[[gnu::always_inline]] static inline unsigned widestSum(const int* arr, int N)
{
    return sumBaseline(arr, N);
}

#endif

// For arrays of a few elements a taken branch is a measurable part of the call, so the shortest
// path is laid out to fall through. (Written as tests of N rather than as a switch on a Variant,
// which clang++ compiles into conditional moves ahead of every path.) Inlined into each of the
// two pointer calls, which are then the same code.
[[gnu::always_inline]] static inline int intTotal(const int* arr, int N)
{
    if (addsOneAtATime(N)) [[likely]] {
        unsigned sum = 0;
        for (int i = 0; i < N; ++i) {
            sum += static_cast<unsigned>(arr[i]);
        }
        return static_cast<int>(sum);
    }
    if (!asksForWiderUnits(N)) {
        return static_cast<int>(vectorSum(arr, N, U32x4{}));
    }
    return static_cast<int>(widestSum(arr, N));
}

int arraySum(const int* arr, int N)
{
    return intTotal(arr, N);
}

int arraySum(int* arr, int N)
{
    return intTotal(arr, N);
}

// A span may hold more elements than an int can count. Those are added in pieces of 2^30, which
// start as well aligned as the first; wrapping addition is associative, so the pieces' totals
// add up to the total. Out of line, so that a span of ordinary length goes straight on to the
// pointer call.
constexpr std::size_t spanPiece = std::size_t{1} << 30;

[[gnu::noinline]] static int longTotal(std::span<const int> values)
{
    unsigned sum = 0;
    for (; values.size() > spanPiece; values = values.subspan(spanPiece)) {
        sum += static_cast<unsigned>(arraySum(values.data(), static_cast<int>(spanPiece)));
    }
    return static_cast<int>(
        sum + static_cast<unsigned>(arraySum(values.data(), static_cast<int>(values.size()))));
}

int arraySum(std::span<const int> values)
{
    if (values.size() > spanPiece) [[unlikely]] {
        return longTotal(values);
    }
    return arraySum(values.data(), static_cast<int>(values.size()));
}

int arraySumVectorBits(int N)
{
    if (addsOneAtATime(N)) {
        return static_cast<int>(Variant::scalar);
    }
    if (!asksForWiderUnits(N)) {
        return static_cast<int>(Variant::vector128);
    }
    return static_cast<int>(widestVariant());
}

// The running sum passes through an empty asm statement in the register where the additions are
// made: an SSE register ("x") wherever SSE2 adds doubles, a floating-point register of 64-bit
// Arm or of hard-float 32-bit Arm ("w") or of the other architectures ("f"). Without such a
// register (soft-float Arm, or the x87 unit, whose registers are wider than a double) it passes
// through memory, which rounds it to a double as it is stored.
[[gnu::always_inline]] static inline void hideFromOptimiser(double& sum)
{
#if defined(__SSE2_MATH__)
    asm("" : "+x"(sum));
#elif defined(__aarch64__) || defined(__ARM_PCS_VFP)
    asm("" : "+w"(sum));
#elif defined(__powerpc__) || defined(__s390__) || defined(__mips_hard_float) ||                   \
    defined(__riscv_flen)
    asm("" : "+f"(sum));
#else
    asm("" : "+m"(sum));
#endif
}

#if defined(__i386__) && !defined(__SSE2_MATH__)

// The x87 unit rounds each addition to its own 64-bit significand, and storing the result rounds
// it again to a double's 53 bits: {1.0, 0x1p-53 + 0x1p-105} would give 1.0 instead of the
// nearest double, 1 + 2^-52. With its precision set to 53 bits while the loop runs, every
// addition is rounded once, and each result is stored, so that one beyond the largest double
// becomes infinity as it should. The control word is set and put back through asm statements
// that take the running sum as an operand, so that no addition can move outside them.
class DoublePrecision {
public:
    explicit DoublePrecision(double& sum) : sum_(sum)
    {
        asm("fnstcw %0" : "=m"(saved_));
        const std::uint16_t precisionBits = 0x300;
        const std::uint16_t doubleBits = 0x200;
        const auto rounded = static_cast<std::uint16_t>((saved_ & ~precisionBits) | doubleBits);
        asm volatile("fldcw %1" : "+m"(sum_) : "m"(rounded));
    }
    DoublePrecision(const DoublePrecision&) = delete;
    DoublePrecision& operator=(const DoublePrecision&) = delete;
    ~DoublePrecision() { asm volatile("fldcw %1" : "+m"(sum_) : "m"(saved_)); }

private:
    double& sum_;
    std::uint16_t saved_ = 0;
};

#else

// Every other unit adds doubles as doubles.
class DoublePrecision {
public:
    explicit DoublePrecision(double& /*sum*/) {}
};

#endif

// Strictly one addition after another, in index order, from +0.0: the result is defined bit for
// bit, so the loop must not be reordered, split or compensated. Under -ffast-math or
// -fassociative-math a compiler may do all of that, and under -fno-signed-zeros drop the +0.0
// start, so before each addition the running sum is hidden from the optimiser: the compiler can
// then assume nothing about it and has to add the elements to it one by one. The index has the
// type of the count, so that the pointer calls count in int and a span in std::size_t.
// The elements arr[k...] added to sum in that order, one addition after another, each behind
// its barrier.
template <std::size_t... k>
[[gnu::always_inline]] static inline void addInOrder(double& sum, const double* arr,
                                                     std::index_sequence<k...> /*indices*/)
{
    ((hideFromOptimiser(sum), sum += arr[k]), ...);
}

// Eight additions are written out in a row per turn of the loop, so that the loop's own compare
// and branch come once per eight elements.
template <typename Count>
[[gnu::always_inline]] static inline double runningSum(const double* arr, Count N)
{
    constexpr Count unrolled = 8;
    double sum = 0.0;
    {
        // cppcheck-suppress unreadVariable ; it holds the precision while it lives.
        const DoublePrecision precision(sum);
        Count i = 0;
        for (; N - i >= unrolled; i += unrolled) {
            addInOrder(sum, arr + i, std::make_index_sequence<unrolled>{});
        }
        for (; i < N; ++i) {
            hideFromOptimiser(sum);
            sum += arr[i];
        }
    }
    return sum;
}

double arraySum(const double* arr, int N)
{
    return runningSum(arr, N);
}

double arraySum(double* arr, int N)
{
    return runningSum(arr, N);
}

// One running sum over every element, however many: unlike the integer total it cannot be added
// in pieces.
double arraySum(std::span<const double> values)
{
    return runningSum(values.data(), values.size());
}

#if !defined(ARRAYSUM_ROUTINES_ONLY)

#include <cerrno>
#include <iostream>
#include <optional>
#include <system_error>

#include <unistd.h>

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

    // Some file systems, NFS among them, report a failed write-back only when the file is
    // closed. Every line has been flushed by now, so the stream's last flush at exit writes
    // nothing to the closed descriptor.
    if (close(STDOUT_FILENO) != 0 && !writeError) {
        writeError = errno;
    }

    if (writeError) {
        std::cerr << "arraysum: write error: " << std::generic_category().message(*writeError)
                  << '\n';
        return 1;
    }
    return 0;
}

#endif
