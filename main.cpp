// arraysum: totals two fixed arrays, one of int and one of double, and reports both totals.
//
// Built with ARRAYSUM_ROUTINES_ONLY defined, this file is the library: the routines of
// arraysum.h and nothing of the program.
//
// Its sections, in order:
//  1. configuration: what the target offers, and the floating-point units its additions use,
//     one architecture after another;
//  2. portable kernels: the ways of adding, for any target, and the test that a block of doubles
//     adds exactly in any order;
//  3. per-target kernels: the integer total's variants for wider vector units, and the double
//     total's exact blocks with AVX-512 and AVX2;
//  4. width tables: which kernel adds N elements, for each kind of CPU;
//  5. CPU kinds: what the routines need to know of the CPU, the kind of CPU it is, and the
//     kernel kept for it, found on first use;
//  6. floating-point units: the control registers that the double total sets to their default;
//  7. the routines of arraysum.h;
//  8. the program's main.
//
// Words with one meaning each. A band: the lengths from one start to the next, which one kernel
// adds. A table: the bands for one kind of CPU. Short arrays (below longFrom, 128 elements) are
// added inline, in their band; long ones by their table's dispatched kernel, one function for
// all its long bands. The kept kernel: the dispatched kernel of this CPU's table, found on
// first use. Aligned: the loads of a long array aligned to the vector (from alignedLength).
// Streaming: arrays read from beyond the caches (from streamingFrom). Pieces: the parts of a
// span too long for an int. Wide and width: a vector's bits, and nothing else.
//
// The lengths and widths chosen below follow measurements, which bench/history.md gives with
// the machine they were made on, in the section that each comment names.

// Vectors wider than 128 bits leave the upper halves of the vector registers in use, which makes
// the caller's SSE code slower on many x86 CPUs. clang++ clears them as each function ends, at
// every level. g++ 12 does so in its "expensive optimizations", which only -O2 and -O3 turn on.
// They are asked for here, so that -O0, -Og and -O1 clear them too (-Os: withUpperHalvesClear).
// An explicit vzeroupper would be a second one from -O2, where g++ 12 adds its own beside it
// (bench/history.md, "How the integer total adds, by length"). The request comes first, so
// that every function of the file, the standard headers' among them, is built with the same
// options. g++ 14 clears them below -O2 only when told so on its command line (-mvzeroupper),
// and adds no second one to an explicit vzeroupper. So from g++ 13 on each wide kernel clears
// them itself.
#if defined(__GNUC__) && !defined(__clang__)
#if __GNUC__ < 13
#pragma GCC optimize("expensive-optimizations")
#if defined(__OPTIMIZE_SIZE__)
#define ARRAYSUM_CLEAR_UPPER_HALVES 1
#endif
#else
#define ARRAYSUM_CLEAR_UPPER_HALVES 1
#endif
#endif

#include "arraysum.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <span>
#include <type_traits>
#include <utility>

// ---- 1. Configuration ---------------------------------------------------------------------

// On x86-64 the integer total has variants for AVX2 and AVX-512, and the double total a cheaper
// check of MXCSR where AVX-512 may be used, and vector additions for blocks that add exactly. A
// unit that the target guarantees (-march=native, x86-64-v3 or v4) is used without asking. The
// others are asked about once, on first use: from glibc's table of CPU features where there is one
// (GLIBC_TUNABLES can hide units from it), or else from the compiler runtime.
#if defined(__x86_64__)
#define ARRAYSUM_VECTOR_VARIANTS 1
#if __has_include(<sys/platform/x86.h>)
// glibc's header spells bool as C's _Bool, which clang++ knows only with GNU extensions: without
// them (-std=c++20), _Bool is given the meaning that clang's <stdbool.h> gives it with them.
#if defined(__clang__) && defined(__STRICT_ANSI__)
#define _Bool bool  // NOLINT(bugprone-reserved-identifier,cppcoreguidelines-macro-usage)
#include <sys/platform/x86.h>
#undef _Bool
#else
#include <sys/platform/x86.h>
#endif
#define ARRAYSUM_GLIBC_CPU_FEATURES 1
#endif
#include <cpuid.h>
#include <immintrin.h>
#endif
#if defined(__AVX2__)
#define ARRAYSUM_TARGET_HAS_AVX2 true
#else
#define ARRAYSUM_TARGET_HAS_AVX2 false
#endif
#if defined(__AVX512F__)
#define ARRAYSUM_TARGET_HAS_AVX512 true
#else
#define ARRAYSUM_TARGET_HAS_AVX512 false
#endif
#if defined(__AVX512F__) && defined(__AVX512CD__)
#define ARRAYSUM_TARGET_HAS_AVX512CD true
#else
#define ARRAYSUM_TARGET_HAS_AVX512CD false
#endif

// Where vectorNode() keeps a vector of ints in its register: SSE's on x86, Advanced SIMD's on
// 64-bit Arm. Only up to the width that the file's own target holds there: clang++ checks the
// register against the file's target even in a function built for a wider unit, and g++ builds
// a copy of each helper for the file's target where an instrumentation keeps it out of line.
#if defined(__SSE2__)
#define ARRAYSUM_VECTOR_REGISTER "x"
#elif defined(__aarch64__)
#define ARRAYSUM_VECTOR_REGISTER "w"
#endif
#if defined(__AVX512F__)
#define ARRAYSUM_VECTOR_REGISTER_BYTES 64
#elif defined(__AVX__)
#define ARRAYSUM_VECTOR_REGISTER_BYTES 32
#else
#define ARRAYSUM_VECTOR_REGISTER_BYTES 16
#endif

// The floating-point units that the compiler's double additions depend on, each a control
// register, and the kind of register that holds the running sum ("x" for SSE, "w" for Arm's, "f"
// for the others' floating-point registers), in one chain of the architectures. The x87 unit's
// registers are wider than a double, and soft-float targets have none: there the sum passes
// through memory ("m"), which rounds it to a double as it is stored.
//
// A unit is one such register: `controls` are the bits of it that matter here, `wanted` their
// default. Its read and its write take the running sum as an operand, so that no addition can
// move across either. The instructions are string literals, which asm takes only bare.
// The macro stays as written: clang-format 14 keeps its short functions on one line, and 19
// spreads each over four.
// NOLINTBEGIN(bugprone-macro-parentheses)
// clang-format off
#define ARRAYSUM_REGISTER(Name, BitsType, controlBits, wantedBits, readAs, bitsOut, writeAs,       \
                          bitsIn, sumIn)                                                           \
    struct Name {                                                                                  \
        using Bits = BitsType;                                                                     \
        static constexpr Bits controls() { return controlBits; }                                   \
        static constexpr Bits wanted() { return wantedBits; }                                      \
        static Bits read(double sum)                                                               \
        {                                                                                          \
            Bits bits = 0;                                                                         \
            asm volatile(readAs : bitsOut(bits) : sumIn(sum));                                     \
            return bits;                                                                           \
        }                                                                                          \
        static double write(Bits bits, double sum)                                                 \
        {                                                                                          \
            asm volatile(writeAs : "+" sumIn(sum) : bitsIn(bits));                                 \
            return sum;                                                                            \
        }                                                                                          \
    }
// clang-format on
// NOLINTEND(bugprone-macro-parentheses)

namespace {

#if defined(__i386__) || defined(__x86_64__)
// SSE's MXCSR: rounding in bits 13 and 14, flush to zero in bit 15, denormals are zero in bit 6.
// The exception flags share the register.
ARRAYSUM_REGISTER(Mxcsr, std::uint32_t, 0xe040, 0, "stmxcsr %0", "=m", "ldmxcsr %1", "m", "x");
// The x87 unit, wherever the compiler adds doubles on it: on i386, or with -mfpmath=387. Its
// control word has the precision in bits 8 and 9 and the rounding in bits 10 and 11. At the
// usual 64-bit precision, a sum is rounded to 64 bits and again to 53 as it is stored:
// {1.0, 0x1p-53 + 0x1p-105} would give 1.0 instead of 1 + 2^-52. At 53 bits it is rounded once.
// Each running sum is stored, and so is the total (asDouble): one beyond the largest double
// becomes infinity.
ARRAYSUM_REGISTER(X87, std::uint16_t, 0x0f00, 0x0200, "fnstcw %0", "=m", "fldcw %1", "m", "m");
#if __FLT_EVAL_METHOD__ != 0 && defined(__SSE2_MATH__)
#define ARRAYSUM_FLOAT_UNITS Mxcsr, X87  // -mfpmath=sse,387 adds on either unit.
#define ARRAYSUM_SUM_REGISTER "x"
#elif __FLT_EVAL_METHOD__ != 0
#define ARRAYSUM_FLOAT_UNITS X87
#define ARRAYSUM_SUM_REGISTER "m"
#elif defined(__SSE2_MATH__)
#define ARRAYSUM_FLOAT_UNITS Mxcsr
#define ARRAYSUM_SUM_REGISTER "x"
#else
#define ARRAYSUM_FLOAT_UNITS
#define ARRAYSUM_SUM_REGISTER "m"
#endif
#elif defined(__aarch64__)
// 64-bit Arm's FPCR: rounding in bits 22 and 23, flush to zero in bit 24, and flush of inputs
// to zero in bit 0 where the CPU has it (FEAT_AFP). The exception flags are in FPSR.
ARRAYSUM_REGISTER(Fpcr, std::uint64_t, 0x01c00001, 0, "mrs %0, fpcr", "=r", "msr fpcr, %1", "r",
                  "w");
#define ARRAYSUM_FLOAT_UNITS Fpcr
#define ARRAYSUM_SUM_REGISTER "w"
#elif defined(__arm__) && defined(__ARM_FP)
// 32-bit Arm's FPSCR, where the compiler adds on the VFP unit: rounding in bits 22 and 23, flush
// to zero in bit 24. The exception flags share the register.
ARRAYSUM_REGISTER(Fpscr, std::uint32_t, 0x01c00000, 0, "vmrs %0, fpscr", "=r", "vmsr fpscr, %1",
                  "r", "w");
#define ARRAYSUM_FLOAT_UNITS Fpscr
#if defined(__ARM_PCS_VFP)
#define ARRAYSUM_SUM_REGISTER "w"
#else
#define ARRAYSUM_SUM_REGISTER "m"  // VFP, with doubles passed in integer registers
#endif
#elif defined(__powerpc__)
// POWER's FPSCR: rounding in bits 0 and 1, and in bit 2 the non-IEEE mode, which may flush
// subnormals to zero. It is read into a floating-point register. It is written as its field 7,
// the lowest four bits, whose fourth is the inexact exception's enable: the exception flags
// stay as they are.
struct PowerFpscr {
    using Bits = std::uint64_t;
    static constexpr Bits controls() { return 0x7; }
    static constexpr Bits wanted() { return 0; }
    static Bits read(double sum)
    {
        double bits = 0.0;
        asm volatile("mffs %0" : "=f"(bits) : "f"(sum));
        return std::bit_cast<Bits>(bits);
    }
    static double write(Bits bits, double sum)
    {
        asm volatile("mtfsf 1, %1" : "+f"(sum) : "f"(std::bit_cast<double>(bits)));
        return sum;
    }
};
#define ARRAYSUM_FLOAT_UNITS PowerFpscr
#define ARRAYSUM_SUM_REGISTER "f"
#elif defined(__s390__)
// IBM Z's FPC: the binary rounding mode in its lowest three bits. There is no flush to zero.
// The exception flags share the register.
ARRAYSUM_REGISTER(Fpc, std::uint32_t, 0x7, 0, "efpc %0", "=d", "sfpc %1", "d", "f");
#define ARRAYSUM_FLOAT_UNITS Fpc
#define ARRAYSUM_SUM_REGISTER "f"
#elif defined(__mips_hard_float)
// MIPS's FCSR: rounding in bits 0 and 1, flush to zero in bit 24. The exception flags share the
// register.
ARRAYSUM_REGISTER(Fcsr, std::uint32_t, 0x01000003, 0, "cfc1 %0, $31", "=r", "ctc1 %1, $31", "r",
                  "f");
#define ARRAYSUM_FLOAT_UNITS Fcsr
#define ARRAYSUM_SUM_REGISTER "f"
#elif defined(__riscv_flen)
// RISC-V's frm, the rounding mode of every addition that the compiler emits. There is no flush
// to zero, and the exception flags are a register of their own.
ARRAYSUM_REGISTER(Frm, std::uint32_t, 0x7, 0, "frrm %0", "=r", "fsrm %1", "r", "f");
#define ARRAYSUM_FLOAT_UNITS Frm
#define ARRAYSUM_SUM_REGISTER "f"
#else
// Soft-float targets add in the compiler's runtime, which always rounds to nearest, keeps
// subnormals and has no settings.
#define ARRAYSUM_FLOAT_UNITS
#define ARRAYSUM_SUM_REGISTER "m"
#endif

// ---- 2. Portable kernels ------------------------------------------------------------------

// The integer total is written with GCC's generic vector extensions, which g++ and clang++ both
// understand, so that its vector code is the same at every optimisation level from -O1 up rather
// than whatever the vectoriser's cost model makes of a plain loop (g++ 12 vectorises one only at
// -O3). Wrapping addition is associative, so the lanes may be added in any order; unsigned lanes
// keep every overflow defined, and converting the total back to int is modular in C++20.
using U32x4 [[gnu::vector_size(16)]] = unsigned;
using U32x8 [[gnu::vector_size(32)]] = unsigned;
using U32x16 [[gnu::vector_size(64)]] = unsigned;

// The helpers below return vectors by value, which out of line would depend on the vector unit
// the caller was compiled for. They are always inlined into the kernel that uses them, so no
// such call exists. (g++ warns only once the whole file is compiled, so this cannot be undone
// further down.)
#pragma GCC diagnostic ignored "-Wpsabi"

template <typename Vector>
constexpr std::ptrdiff_t lanesOf = sizeof(Vector) / sizeof(unsigned);

template <typename Vector>
[[gnu::always_inline]] inline Vector load(const void* from)
{
    Vector v;
    std::memcpy(&v, from, sizeof v);
    return v;
}

// Sixteen lanes of zeros, sixteen of ones and sixteen of zeros: a mask that keeps the first or
// the last few lanes of any vector is a window on them.
[[gnu::always_inline]] inline const unsigned* maskLanes()
{
    static constexpr std::array<unsigned, 48> lanes = [] {
        std::array<unsigned, 48> ones{};
        std::fill(ones.begin() + 16, ones.begin() + 32, ~0U);
        return ones;
    }();
    return lanes.data();
}

template <typename Vector>
[[gnu::always_inline]] inline Vector keepFirstLanes(const Vector& v, std::ptrdiff_t count)
{
    return v & load<Vector>(maskLanes() + 32 - count);
}

template <typename Vector>
[[gnu::always_inline]] inline Vector keepLastLanes(const Vector& v, std::ptrdiff_t count)
{
    return v & load<Vector>(maskLanes() + 16 - lanesOf<Vector> + count);
}

// The two halves of v added lane by lane. Taken as shuffles rather than copied out of memory, so
// that the vector stays in its register instead of passing through the stack.
template <typename Half, typename Vector, std::size_t... k>
[[gnu::always_inline]] inline Half addHalves(const Vector& v, std::index_sequence<k...> /*lanes*/)
{
    constexpr std::size_t half = sizeof...(k);
    return __builtin_shufflevector(v, v, k...) + __builtin_shufflevector(v, v, (half + k)...);
}

// The lanes' total: halves added as vectors down to four lanes, whose two halves are added in
// turn, and the two lanes that are left taken out together as one 64-bit word, whose halves are
// then added whichever way round the lanes lie in it: fewer steps than taking each of the four
// lanes out on its own, and no slower to finish.
template <typename Vector>
[[gnu::always_inline]] inline unsigned laneTotal(const Vector& v)
{
    if constexpr (lanesOf < Vector >> 4) {
        using Half = std::conditional_t<lanesOf<Vector> == 16, U32x8, U32x4>;
        return laneTotal(addHalves<Half>(v, std::make_index_sequence<lanesOf<Half>>{}));
    } else {
        using U64x2 [[gnu::vector_size(16)]] = std::uint64_t;
        const U32x4 pairs = v + __builtin_shufflevector(v, v, 2, 3, 0, 1);
        const std::uint64_t twoLanes = std::bit_cast<U64x2>(pairs)[0];
        return static_cast<unsigned>(twoLanes) + static_cast<unsigned>(twoLanes >> 32U);
    }
}

// Two vectors added, the sum passed through an empty asm statement where a register for it can
// be named. As node() below does for ints, that keeps a tree of adds in its shape.
template <typename Vector>
[[gnu::always_inline]] inline Vector vectorNode(const Vector& left, const Vector& right)
{
    Vector sum = left + right;
#if defined(ARRAYSUM_VECTOR_REGISTER)
    if constexpr (sizeof(Vector) <= ARRAYSUM_VECTOR_REGISTER_BYTES) {
        asm("" : "+" ARRAYSUM_VECTOR_REGISTER(sum));
    }
#endif
    return sum;
}

// The total of arr[0..N), for N of at least one vector, plus the lanes of `start`. Four vectors
// at a time are added, to hide the latency of the adds. Each whole vector left, up to three,
// goes to an accumulator of its own, so that a short array's adds form no chain for the result
// to wait on. Last comes one vector that ends at arr + N, with the lanes that the vectors before
// it have already added masked off. Nothing outside arr[0..N) is read.
template <typename Vector>
[[gnu::always_inline]] inline unsigned vectorSum(const int* arr, std::ptrdiff_t N,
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
    // Here 0 < left <= 4 * lanes. Laid out to fall through where all three whole vectors are
    // left, as for every length that is a multiple of four vectors.
    if (left > lanes) [[likely]] {
        sum1 += load<Vector>(next);
        if (left > 2 * lanes) [[likely]] {
            sum2 += load<Vector>(next + lanes);
            if (left > 3 * lanes) [[likely]] {
                sum3 += load<Vector>(next + 2 * lanes);
            }
        }
    }
    // Unsigned, since the compiler cannot tell that left - 1 is not negative.
    const auto lastLanes =
        static_cast<std::ptrdiff_t>(static_cast<std::size_t>(left - 1) % lanes) + 1;
    const Vector last = keepLastLanes(load<Vector>(arr + N - lanes), lastLanes);
    return laneTotal(vectorNode(vectorNode(sum0, sum1), vectorNode(sum2, sum3)) + last);
}

// Vector loads that straddle two cache lines cut the rate from L1, so from this length on (1 KiB)
// the loads of an array that does not start on the vector's width are aligned to it. The
// elements before the first aligned vector come from one vector at arr, masked like the last
// one. Below this length, or when the array is aligned already, that costs more than it saves.
constexpr int alignedLength = 256;

// The total for a band that starts at `from` elements. Each path knows its bound: below
// alignedLength the compiler unrolls the loop, and a band that starts at alignedLength or later
// has no test for shorter arrays at all, so its one path is laid out straight. (That path adds
// any array of two vectors or more correctly, only more slowly below alignedLength.)
template <typename Vector, int from>
[[gnu::always_inline]] inline unsigned alignedSum(const int* arr, int N)
{
    if constexpr (from < alignedLength) {
        if (N < alignedLength) {
            return vectorSum<Vector>(arr, N, Vector{});
        }
    }
    const auto misalignment = reinterpret_cast<std::uintptr_t>(arr) % sizeof(Vector);
    if (misalignment == 0) {
        return vectorSum<Vector>(arr, N, Vector{});
    }
    const auto head = static_cast<std::ptrdiff_t>((sizeof(Vector) - misalignment) / sizeof(int));
    return vectorSum<Vector>(arr + head, N - head, keepFirstLanes(load<Vector>(arr), head));
}

[[gnu::always_inline]] inline unsigned chainSum(const int* arr, int N)
{
    unsigned sum = 0;
    for (int i = 0; i < N; ++i) {
        sum += static_cast<unsigned>(arr[i]);
    }
    return sum;
}

// A sum that passes through an empty asm statement, which keeps the tree's shape: the compiler
// would otherwise make one chain of the adds again, since they are associative.
[[gnu::always_inline]] inline unsigned node(unsigned left, unsigned right)
{
    unsigned sum = left + right;
    asm("" : "+r"(sum));
    return sum;
}

// Eight elements added as a tree, the rest beside it: a chain of three adds instead of seven.
// From 16 elements, where the baseline's band of trees reaches that far, a second tree of eight.
[[gnu::always_inline]] inline unsigned treeSum(const int* arr, int N)
{
    const auto at = [arr](int i) { return static_cast<unsigned>(arr[i]); };
    const auto tree = [&at](int i) {
        return node(node(node(at(i), at(i + 1)), node(at(i + 2), at(i + 3))),
                    node(node(at(i + 4), at(i + 5)), node(at(i + 6), at(i + 7))));
    };
    if (N < 16) [[likely]] {
        return tree(0) + chainSum(arr + 8, N - 8);
    }
    return node(tree(0), tree(8)) + chainSum(arr + 16, N - 16);
}

// Where g++ does not clear the vector registers' upper halves (see the top of the file), each
// kernel that adds with wider vectors clears them as it ends: g++ 12 at -Os, later g++ always.
#if defined(__AVX__) || defined(ARRAYSUM_VECTOR_VARIANTS)
[[gnu::target("avx"), gnu::always_inline]] inline unsigned withUpperHalvesClear(unsigned sum)
{
#if defined(ARRAYSUM_CLEAR_UPPER_HALVES)
    __builtin_ia32_vzeroupper();
#endif
    return sum;
}
#endif

template <typename Vector>
[[gnu::always_inline]] inline unsigned shortVectorSum(const int* arr, int N)
{
#if defined(__AVX__)
    if constexpr (sizeof(Vector) > 16) {
        return withUpperHalvesClear(vectorSum(arr, N, Vector{}));
    }
#endif
    return vectorSum(arr, N, Vector{});
}

// The baseline's 128-bit vectors: SSE2 on x86-64, Advanced SIMD on 64-bit Arm, VSX on ppc64el,
// and lane by lane where the target has no vector unit.
template <int from>
unsigned sumBaseline(const int* arr, int N)
{
    return alignedSum<U32x4, from>(arr, N);
}

// The running sum, passed back through an empty asm statement in the register where the additions
// are made, or through memory where there is none.
[[gnu::always_inline]] inline double hiddenFromOptimiser(double sum)
{
    asm("" : "+" ARRAYSUM_SUM_REGISTER(sum));
    return sum;
}

// Strictly one addition after another, in index order, from +0.0: the result is defined bit for
// bit, so the loop must not be reordered, split or compensated. Under -ffast-math or
// -fassociative-math a compiler may do all of that, and under -fno-signed-zeros drop the +0.0
// start, so before each addition the running sum is hidden from the optimiser: the compiler can
// then assume nothing about it and has to add the elements to it one by one.
template <std::size_t... k>
[[gnu::always_inline]] inline void addInOrder(double& sum, const double* arr,
                                              std::index_sequence<k...> /*indices*/)
{
    ((sum = hiddenFromOptimiser(sum) + arr[k]), ...);
}

// Eight additions in a row per turn of the loop, so that its compare and branch come once per
// eight elements. The other N % 8 follow, each after a test of the count that falls through
// until the last, which costs fewer taken branches than a loop. Arrays of fewer than eight
// elements fall through to those tests: the loop is laid out of their way.
constexpr std::size_t unrolled = 8;

[[gnu::always_inline]] inline void addAll(double& sum, const double* arr, std::size_t N)
{
    const double* next = arr;
    if (N >= unrolled) [[unlikely]] {
        const double* const wholeTurns = arr + (N - N % unrolled);
        for (; next != wholeTurns; next += unrolled) {
            addInOrder(sum, next, std::make_index_sequence<unrolled>{});
            // Else g++ steps the pointer first and reads the turn's elements at negative offsets
            // from it: an add between the caller's address and the first load.
            asm("" : "+r"(next));
        }
    }
    // An int count, whose range [0, 8) g++ then knows, so that it writes out the tests.
    const int rest = static_cast<int>(N % unrolled);
    for (int k = 0; k < rest; ++k) {
        sum = hiddenFromOptimiser(sum) + next[k];
    }
}

#if defined(ARRAYSUM_VECTOR_VARIANTS)

// From exactFrom elements on, the double total is added in blocks. Where no partial sum of a
// block can round, every order of its additions gives the same exact total, the strict one:
// then the block is added with vectors, where a per-target kernel can. The test looks at the
// elements' bits only, so it runs in any floating-point environment. For a nonzero double x,
// e is its biased exponent, so |x| < 2^(e - 1022), and p is e plus the trailing zeros of its
// 52-bit fraction (52 for a power of two), so that x = m * 2^(p - 1075) with m odd. A block of
// n elements, k = ceil(log2 n), carried into a nonzero running sum S, is exact where, with
// hi = max(e_S, e_max + k) + 1 (e_max + k without S) and p_min over S and the nonzero elements:
//  - hi <= p_min: each element, and so each partial sum of any of them, is a multiple of
//    2^(p_min - 1075), and |partial sum| <= |S| + n * max|x| < 2^(hi - 1022): it needs at most
//    53 bits;
//  - p_min >= 53: that multiple is at least 2^-1022, so no partial sum is subnormal, and
//    flushing them to zero changes nothing (subnormal elements fail);
//  - hi <= 2046: none overflows (infinities and NaNs, e = 2047, fail).
// Exact additions raise no exception flag, in any rounding mode. The one difference left is the
// sign of a zero total: the strict sum gives +0.0, and an addition that rounds down gives -0.0
// for x + -x. 2 Ki elements a block: 16 KiB, which stay in the L1 cache for a block that fails
// and is added again one by one.
constexpr std::size_t exactBlockLength = 2048;

constexpr int fractionBits = 52;
constexpr int exactLowestBit = 53;  // 2^-1022, the smallest normal double, is 1 * 2^(53 - 1075)
constexpr int exactHighest = 2046;

[[gnu::always_inline]] constexpr int biasedExponent(std::uint64_t bits)
{
    return static_cast<int>((bits >> 52U) & 0x7ffU);
}

// e plus the trailing zeros of the fraction: the exponent of x's lowest set bit, plus 1075.
[[gnu::always_inline]] constexpr int lowestBitExponent(std::uint64_t bits)
{
    const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52U) - 1);
    return biasedExponent(bits) + (fraction == 0 ? fractionBits : std::countr_zero(fraction));
}

// The bound hi for n elements of biased exponents up to eMax, with the sum carried in.
[[gnu::always_inline]] constexpr int exactHigh(int eMax, std::size_t n, double carried)
{
    const int high = eMax + static_cast<int>(std::bit_width(n - 1));
    const auto s = std::bit_cast<std::uint64_t>(carried);
    if ((s << 1U) == 0) {
        return high;
    }
    return std::max(biasedExponent(s), high) + 1;
}

// Whether a block of n elements, whose nonzero ones have biased exponents up to eMax and p from
// pMin up, adds to the sum carried into it exactly in any order.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the two bounds, as the test names them.
[[gnu::always_inline]] constexpr bool addsExactly(int eMax, int pMin, std::size_t n, double carried)
{
    const int high = exactHigh(eMax, n, carried);
    const auto s = std::bit_cast<std::uint64_t>(carried);
    const int lowest = (s << 1U) == 0 ? pMin : std::min(pMin, lowestBitExponent(s));
    return high <= lowest && lowest >= exactLowestBit && high <= exactHighest;
}

// Whether one element leaves a block of n elements a chance of being exact: p_min >= hi needs
// at least k trailing zeros in each nonzero element's fraction, and p_min >= 53 and hi <= 2046
// rule out subnormals, infinities and NaNs. It costs a few instructions, and most data that
// cannot be exact fails it at the block's first element.
[[gnu::always_inline]] constexpr bool mayAddExactly(double x, std::size_t n)
{
    const auto bits = std::bit_cast<std::uint64_t>(x);
    const int e = biasedExponent(bits);
    return (bits << 1U) == 0 ||
           (lowestBitExponent(bits) - e >= static_cast<int>(std::bit_width(n - 1)) && e != 0 &&
            e != 0x7ff);
}

#endif

// ---- 3. Per-target kernels ----------------------------------------------------------------

#if defined(ARRAYSUM_VECTOR_VARIANTS)

// Inlined into the functions of the tables that use them, which are built for the same unit.
template <int from>
[[gnu::target("avx2")]] unsigned sumAvx2(const int* arr, int N)
{
    return withUpperHalvesClear(alignedSum<U32x8, from>(arr, N));
}

template <int from>
[[gnu::target("avx512f")]] unsigned sumAvx512(const int* arr, int N)
{
    return withUpperHalvesClear(alignedSum<U32x16, from>(arr, N));
}

// The exact blocks of the double total (addsExactly), tested and added with vectors. Each kernel
// takes a block of n elements, 1 <= n <= exactBlockLength, and the running sum carried into it.
// Where the block is exact, it adds the block's total to the sum and returns true; otherwise it
// leaves the sum as it was, having raised no exception flag, and the block is added one element
// at a time. Each reads only its n elements: the last vector of a block is a masked load with
// AVX-512, and a copy with AVX2. Each leaves the vector registers' upper halves clear as it
// returns, at every optimisation level and with every compiler (see the top of the file).
//
// The first 16 elements are tested on their own, so that data which cannot be exact fails
// soon. A prefetch 4 KiB ahead keeps an array beyond the caches streaming from memory: the
// block is read once, and without it the hardware prefetcher was left behind.
constexpr int exactFirstCheck = 16;
constexpr int exactPrefetchBytes = 4096;

#define ARRAYSUM_EXACT_AVX512 "avx512f,avx512cd"

// The kernels are x86's own, written in its intrinsics, and their vectors of bounds and sums
// come in pairs of one type.
// NOLINTBEGIN(portability-simd-intrinsics,bugprone-easily-swappable-parameters)

// AVX-512 tests and adds in one pass. For 8 elements: the bits shifted left by one, which drops
// the sign; the fraction's trailing zeros as 62 - lzcnt((a ^ (a - 1)) & (2^54 - 1)), the mask cut
// at bit 53 so that a power of two counts 52, not the exponent's own zeros too; the least of
// e - lzcnt over the nonzero lanes, and the greatest of the shifted bits, whose top 11 are e.
// The additions round to nearest with every exception suppressed ({rn-sae}), since they come
// before the test has passed: a block that fails raises no flag, and traps nowhere.
// The shifts and integer arithmetic are written with the generic vector extensions, and the
// other operations as their masked intrinsics with every lane set: g++ 12's unmasked intrinsics
// start from an undefined vector, which its -Wmaybe-uninitialized takes for a fault.
using U64x8 [[gnu::vector_size(64)]] = std::uint64_t;

// The same bits as another vector type. (std::bit_cast is a function: clang++ takes its 512-bit
// result for one returned without AVX-512.)
template <typename To, typename From>
[[gnu::target(ARRAYSUM_EXACT_AVX512), gnu::always_inline]] inline To as(const From& from)
{
    return __builtin_bit_cast(To, from);
}

[[gnu::target(ARRAYSUM_EXACT_AVX512), gnu::always_inline]] inline void
boundAndAdd(__m512i v, __m512i& lowest, __m512i& highest, __m512d& sum)
{
    const U64x8 a = as<U64x8>(v) << 1U;
    const auto shifted = as<__m512i>(a);
    const __mmask8 nonzero = _mm512_test_epi64_mask(shifted, shifted);
    // Ones up to a's lowest set bit, and none above bit 53: (a ^ (a - 1)) & (2^54 - 1), with
    // a - 1 as the operand that the instruction overwrites.
    constexpr int xorThenAnd = 0x28;
    const __m512i upToLowest = _mm512_ternarylogic_epi64(
        as<__m512i>(a - 1), shifted, _mm512_set1_epi64((std::int64_t{1} << 54U) - 1), xorThenAnd);
    const U64x8 q = (a >> 53U) - as<U64x8>(_mm512_lzcnt_epi64(upToLowest));
    lowest = _mm512_mask_min_epi64(lowest, nonzero, lowest, as<__m512i>(q));
    highest = _mm512_mask_max_epu64(highest, nonzero, highest, shifted);
    sum = _mm512_mask_add_round_pd(sum, 0xff, sum, _mm512_castsi512_pd(v),
                                   _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
}

// Above any e - lzcnt, which is at most 2047 - 10: no nonzero lane yet.
constexpr std::int64_t noLowestBit = 4096;

// The least or greatest lane, by halves: each step compares the vector with its lanes swapped.
template <bool greatest>
[[gnu::target(ARRAYSUM_EXACT_AVX512), gnu::always_inline]] inline __m512i pick(__m512i l, __m512i r)
{
    return greatest ? _mm512_mask_max_epu64(l, 0xff, l, r) : _mm512_mask_min_epi64(l, 0xff, l, r);
}

template <bool greatest>
[[gnu::target(ARRAYSUM_EXACT_AVX512), gnu::always_inline]] inline std::uint64_t
extremeLane(__m512i one, __m512i other)
{
    __m512i v = pick<greatest>(one, other);
    auto lanes = as<U64x8>(v);
    v = pick<greatest>(v,
                       as<__m512i>(__builtin_shufflevector(lanes, lanes, 4, 5, 6, 7, 0, 1, 2, 3)));
    lanes = as<U64x8>(v);
    v = pick<greatest>(v,
                       as<__m512i>(__builtin_shufflevector(lanes, lanes, 2, 3, 0, 1, 6, 7, 4, 5)));
    lanes = as<U64x8>(v);
    v = pick<greatest>(v,
                       as<__m512i>(__builtin_shufflevector(lanes, lanes, 1, 0, 3, 2, 5, 4, 7, 6)));
    return as<U64x8>(v)[0];
}

[[gnu::target(ARRAYSUM_EXACT_AVX512), gnu::always_inline]] inline bool
exactSoFar(__m512i lowest0, __m512i lowest1, __m512i highest0, __m512i highest1, std::size_t n,
           double carried)
{
    const auto q =
        static_cast<int>(static_cast<std::int64_t>(extremeLane<false>(lowest0, lowest1)));
    const auto eMax = static_cast<int>(extremeLane<true>(highest0, highest1) >> 53U);
    return addsExactly(eMax, q + 62, n, carried);
}

[[gnu::target(ARRAYSUM_EXACT_AVX512), gnu::noinline]] bool
addExactAvx512(const double* x, std::size_t n, double& sum)
{
    __m512i lowest0 = _mm512_set1_epi64(noLowestBit);
    __m512i lowest1 = lowest0;
    __m512i highest0 = _mm512_setzero_si512();
    __m512i highest1 = highest0;
    __m512d sum0 = _mm512_setzero_pd();
    __m512d sum1 = sum0;
    std::size_t i = 0;
    if (n >= exactFirstCheck) {
        boundAndAdd(_mm512_loadu_si512(x), lowest0, highest0, sum0);
        boundAndAdd(_mm512_loadu_si512(x + 8), lowest1, highest1, sum1);
        if (!exactSoFar(lowest0, lowest1, highest0, highest1, n, sum)) {
            _mm256_zeroupper();
            return false;
        }
        i = exactFirstCheck;
    }
    for (; i + 16 <= n; i += 16) {
        const char* const ahead = reinterpret_cast<const char*>(x + i) + exactPrefetchBytes;
        _mm_prefetch(ahead, _MM_HINT_T0);
        _mm_prefetch(ahead + 64, _MM_HINT_T0);
        boundAndAdd(_mm512_loadu_si512(x + i), lowest0, highest0, sum0);
        boundAndAdd(_mm512_loadu_si512(x + i + 8), lowest1, highest1, sum1);
    }
    // Up to 15 elements left, in one or two masked loads, whose other lanes read as +0.0.
    const std::size_t left = n - i;
    if (left != 0) {
        const auto lanes = [](std::size_t count) {
            return static_cast<__mmask8>(count >= 8 ? 0xffU : (1U << count) - 1);
        };
        boundAndAdd(_mm512_maskz_loadu_epi64(lanes(left), x + i), lowest0, highest0, sum0);
        if (left > 8) {
            boundAndAdd(_mm512_maskz_loadu_epi64(lanes(left - 8), x + i + 8), lowest1, highest1,
                        sum1);
        }
    }
    const bool exact = exactSoFar(lowest0, lowest1, highest0, highest1, n, sum);
    if (exact) {
        // Exact, in whatever order and rounding mode.
        const auto lanes = as<std::array<double, 8>>(_mm512_mask_add_pd(sum0, 0xff, sum0, sum1));
        sum += std::accumulate(lanes.begin(), lanes.end(), 0.0);
    }
    _mm256_zeroupper();
    return exact;
}

// AVX2 has no lzcnt, no 64-bit minimum or maximum, and no additions that suppress exceptions.
// So it first finds the greatest exponent, then tests that each element is a multiple of the
// power of two that the bound needs, and adds only once the whole block has passed. The block
// is read three times; the second and third reads come from the L1 cache.

// The elements from `at`, up to `count` of them (at most 4); the other lanes read as +0.0. Copied
// one by one: qemu's emulation of vpmaskmovq reads the lanes that it masks off, and faults where
// they lie beyond the array.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i loadBits(const double* at,
                                                                    std::size_t count)
{
    auto lanes = std::array<double, 4>{};
    std::copy(at, at + std::min(count, lanes.size()), lanes.begin());
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes.data()));
}

[[gnu::target("avx2"), gnu::always_inline]] inline __m256i loadBits(const double* at)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}

// The greater of each pair of unsigned 32-bit lanes.
template <typename Vector>
[[gnu::target("avx2"), gnu::always_inline]] inline Vector greater(Vector l, Vector r)
{
    return l > r ? l : r;
}

// The bits shifted left by one, in 32-bit lanes.
[[gnu::target("avx2"), gnu::always_inline]] inline U32x8 shiftedLanes(__m256i v)
{
    return __builtin_bit_cast(U32x8, _mm256_slli_epi64(v, 1));
}

// The greatest biased exponent among elements [0, to): the greatest high halves of the bits
// shifted left by one, in 32-bit lanes, whose top 11 bits are e.
[[gnu::target("avx2"), gnu::always_inline]] inline int greatestExponent(const double* x,
                                                                        std::size_t to)
{
    U32x8 top0{};
    U32x8 top1{};
    std::size_t i = 0;
    for (; i + 8 <= to; i += 8) {
        const char* const ahead = reinterpret_cast<const char*>(x + i) + exactPrefetchBytes;
        _mm_prefetch(ahead, _MM_HINT_T0);
        top0 = greater(top0, shiftedLanes(loadBits(x + i)));
        top1 = greater(top1, shiftedLanes(loadBits(x + i + 4)));
    }
    for (; i < to; i += 4) {
        top0 = greater(top0, shiftedLanes(loadBits(x + i, to - i)));
    }
    const U32x8 top = greater(top0, top1);
    const U32x4 half = greater(__builtin_shufflevector(top, top, 0, 1, 2, 3),
                               __builtin_shufflevector(top, top, 4, 5, 6, 7));
    return static_cast<int>(std::max(half[1], half[3]) >> 21U);
}

// The lanes of nonzero elements whose p is below `lowest`. Either e < lowest - 52, where even a
// power of two has p = e + 52 < lowest; or a bit of the fraction below bit lowest - e is set,
// which the bits shifted left by one, and then by 63 - (lowest - e), show. (The shift is
// meaningless, or negative and so gives 0, only where e < lowest - 52.)
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i notMultiple(__m256i v, __m256i shiftBase,
                                                                       __m256i smallBelow)
{
    const __m256i a = _mm256_slli_epi64(v, 1);
    const __m256i e = _mm256_srli_epi64(a, 53);
    const __m256i fractionLeft = _mm256_sllv_epi64(a, e + shiftBase);
    const __m256i small = _mm256_and_si256(_mm256_cmpgt_epi64(smallBelow, e), a);
    return _mm256_or_si256(fractionLeft, small);
}

// Whether every nonzero element of [0, to) has p of at least `lowest`: is a multiple of
// 2^(lowest - 1075).
[[gnu::target("avx2"), gnu::always_inline]] inline bool allMultiples(const double* x,
                                                                     std::size_t to, int lowest)
{
    const __m256i shiftBase = _mm256_set1_epi64x(63 - lowest);
    const __m256i smallBelow = _mm256_set1_epi64x(lowest - fractionBits);
    __m256i bad0 = _mm256_setzero_si256();
    __m256i bad1 = bad0;
    std::size_t i = 0;
    for (; i + 8 <= to; i += 8) {
        bad0 = _mm256_or_si256(bad0, notMultiple(loadBits(x + i), shiftBase, smallBelow));
        bad1 = _mm256_or_si256(bad1, notMultiple(loadBits(x + i + 4), shiftBase, smallBelow));
    }
    for (; i < to; i += 4) {
        bad0 = _mm256_or_si256(bad0, notMultiple(loadBits(x + i, to - i), shiftBase, smallBelow));
    }
    const __m256i bad = _mm256_or_si256(bad0, bad1);
    return _mm256_testz_si256(bad, bad) != 0;
}

// Whether elements [0, to) of a block of n pass, with the greatest exponent among them.
[[gnu::target("avx2"), gnu::always_inline]] inline bool exactUpTo(const double* x, std::size_t to,
                                                                  std::size_t n, double carried)
{
    const int high = exactHigh(greatestExponent(x, to), n, carried);
    const int lowest = std::max(high, exactLowestBit);
    const auto s = std::bit_cast<std::uint64_t>(carried);
    if (high > exactHighest || ((s << 1U) != 0 && lowestBitExponent(s) < lowest)) {
        return false;
    }
    return allMultiples(x, to, lowest);
}

[[gnu::target("avx2"), gnu::noinline]] bool addExactAvx2(const double* x, std::size_t n,
                                                         double& sum)
{
    const bool exact =
        (n <= exactFirstCheck || exactUpTo(x, exactFirstCheck, n, sum)) && exactUpTo(x, n, n, sum);
    if (exact) {
        __m256d sum0 = _mm256_setzero_pd();
        __m256d sum1 = sum0;
        __m256d sum2 = sum0;
        __m256d sum3 = sum0;
        std::size_t i = 0;
        for (; i + 16 <= n; i += 16) {
            sum0 += _mm256_loadu_pd(x + i);
            sum1 += _mm256_loadu_pd(x + i + 4);
            sum2 += _mm256_loadu_pd(x + i + 8);
            sum3 += _mm256_loadu_pd(x + i + 12);
        }
        for (; i < n; i += 4) {
            sum0 += _mm256_castsi256_pd(loadBits(x + i, n - i));
        }
        const __m256d total = (sum0 + sum1) + (sum2 + sum3);
        const __m128d half = _mm256_castpd256_pd128(total) + _mm256_extractf128_pd(total, 1);
        sum += half[0] + half[1];
    }
    _mm256_zeroupper();
    return exact;
}
// NOLINTEND(portability-simd-intrinsics,bugprone-easily-swappable-parameters)

#endif

// ---- 4. Width tables ----------------------------------------------------------------------

// From each band's start on, up to the next band's, the integer total adds with one kernel, in
// vectors of `bits` (0: none). Each table of bands serves one kind of CPU (section 5). Its first
// bands, the short ones, are the same in every table and added inline. Its long bands are added
// by the table's dispatched kernel, one function for the whole table.
using Kernel = unsigned (*)(const int*, int);
struct Band {
    int from{};
    Kernel add{};
    int bits{};
};

// Below 8 elements the adds are done sooner than one vector's load, mask and sum of lanes would
// be. From 8 a tree is shorter than a chain. Shorter trees were slower (bench/history.md, "How
// the integer total adds, by length").
constexpr Band chainBand{INT_MIN, chainSum, 0};
constexpr Band treeBand{8, treeSum, 0};

// The bands below 128 elements, which are the same in every table of a build: a target that
// guarantees wider units has other lengths than the baseline's (same section).
#if defined(ARRAYSUM_VECTOR_VARIANTS) && ARRAYSUM_TARGET_HAS_AVX2
// From 64 elements AVX2, where the target guarantees it: on the Zen 4 measured, independent calls
// of 64 to 127 elements took 0.64 to 1.00 of the 128-bit vectors' time, chained ones 0.84 to
// 1.10, in builds for x86-64-v3 and -march=native (same section). 512-bit vectors were slower
// than 256-bit ones at every length below 256, and 256-bit ones below 64 elements.
constexpr std::array shortBands{chainBand, treeBand, Band{16, shortVectorSum<U32x4>, 128},
                                Band{64, shortVectorSum<U32x8>, 256}};
#else
// From 24 the baseline's vectors. Up to 128, wider ones took longer to set up and to reduce than
// they saved, even where no call chose them. From 16 to 23, two trees: on the Zen 5 measured,
// chained calls of 16 elements took 0.62 of the vectors' time, and independent ones 0.87. (In
// builds whose target guarantees AVX2, independent calls of 16 took 1.10 times as long.)
constexpr std::array shortBands{chainBand, treeBand, Band{24, shortVectorSum<U32x4>, 128}};
#endif

// A table: the short bands, then the long ones.
template <std::size_t n>
constexpr std::array<Band, shortBands.size() + n> withShortBands(std::array<Band, n> longBands)
{
    std::array<Band, shortBands.size() + n> bands{};
    std::copy(longBands.begin(), longBands.end(),
              std::copy(shortBands.begin(), shortBands.end(), bands.begin()));
    return bands;
}

// Each unit's long bands start at 128 elements and again at alignedLength, where its kernel's
// path changes (alignedSum).
constexpr auto baselineBands = withShortBands(std::array{
    Band{128, sumBaseline<128>, 128}, Band{alignedLength, sumBaseline<alignedLength>, 128}});

#if defined(ARRAYSUM_VECTOR_VARIANTS)

// The widest unit at every length, where no measurement said otherwise (bench/history.md, "How
// the integer total adds, by length").
constexpr Band avx2Band{128, sumAvx2<128>, 256};
constexpr Band avx2AlignedBand{alignedLength, sumAvx2<alignedLength>, 256};
constexpr Band avx512AlignedBand{alignedLength, sumAvx512<alignedLength>, 512};
constexpr auto avx2Bands = withShortBands(std::array{avx2Band, avx2AlignedBand});
constexpr auto avx512Bands =
    withShortBands(std::array{Band{128, sumAvx512<128>, 512}, avx512AlignedBand});

// Below 256 elements, where AVX2 is usable beside AVX-512, its 256-bit vectors: their lanes take
// one step fewer to add up. On the Zen 4 measured, chained calls of 128 elements took a fifth
// less time than with 512-bit vectors; independent ones took 10% to 25% longer. A target that
// guarantees AVX-512 takes it from 128 all the same. On the Zen 5 measured, in such a build,
// independent calls of 128 elements took 0.90 of AVX2's time; chained ones took the same time
// (same section).
constexpr Band bothBand = ARRAYSUM_TARGET_HAS_AVX512 ? Band{128, sumAvx512<128>, 512} : avx2Band;
constexpr auto bothBands = withShortBands(std::array{bothBand, avx512AlignedBand});

// On AMD's Zen 4, 512-bit loads streamed from beyond the caches 3% to 13% slower than 256-bit
// ones, and tied with them inside; on Zen 5 they were the faster. So there, from 2^22 elements
// (16 MiB), AVX2 again: it was 5% to 7% ahead at that length (bench/history.md, "Beyond the
// caches").
constexpr int streamingFrom = 1 << 22;
constexpr auto zen4Bands = withShortBands(
    std::array{bothBand, avx512AlignedBand, Band{streamingFrom, sumAvx2<alignedLength>, 256}});

// The tables, by the kind of CPU that they serve, and whether a CPU that the build's target runs
// on may be of that kind: a unit that the target guarantees rules out the CPUs without it.
enum class Table : std::uint8_t { baseline, avx2, avx512, both, zen4 };
constexpr std::array<bool, 5> mayMeet{!ARRAYSUM_TARGET_HAS_AVX2 && !ARRAYSUM_TARGET_HAS_AVX512,
                                      !ARRAYSUM_TARGET_HAS_AVX512, !ARRAYSUM_TARGET_HAS_AVX2, true,
                                      true};

// Each table's bands, by name in a constant expression: the walk below reads them while it is
// compiled, so that no table is kept in the built code.
template <Table>
constexpr const auto& bandsOf = baselineBands;
template <>
constexpr const auto& bandsOf<Table::avx2> = avx2Bands;
template <>
constexpr const auto& bandsOf<Table::avx512> = avx512Bands;
template <>
constexpr const auto& bandsOf<Table::both> = bothBands;
template <>
constexpr const auto& bandsOf<Table::zen4> = zen4Bands;

#else

enum class Table : std::uint8_t { baseline };
constexpr std::array<bool, 1> mayMeet{true};

template <Table>
constexpr const auto& bandsOf = baselineBands;

#endif

constexpr std::size_t tableCount = mayMeet.size();

// The build's table: the first that it may meet. Its short bands are added inline, and below
// keptFrom its dispatched kernel is called directly.
constexpr auto buildTable =
    static_cast<Table>(std::find(mayMeet.begin(), mayMeet.end(), true) - mayMeet.begin());
constexpr const auto& buildBands = bandsOf<buildTable>;

// Where the long bands start, in every table.
constexpr int longFrom = buildBands[shortBands.size()].from;

// The one walk of the bands, for the total and for its width alike: the band of `bands` that N
// lies in, from band i up to band `end`, and what `task` does in it. The bands are tested in
// turn from the shortest, each against where the next one starts, and the shorter band is laid
// out to fall through. For arrays of a few elements a taken branch is a measurable part of the
// call. On the Zen 5 measured, independent calls of 128 elements in the native build took 1.19
// times as long with the longer band laid out to fall through, and those of 1 Ki the same
// (bench/history.md, "One kept kernel for long arrays"). Written as tests of N rather than as a
// switch, which clang++ compiles into conditional moves ahead of every path.
template <const auto& bands, std::size_t i, std::size_t end, typename Task>
[[gnu::always_inline]] constexpr auto inBand(int N, const Task& task)
{
    if constexpr (i + 1 < end) {
        if (N < bands[i + 1].from) [[likely]] {
            return task.template at<bands, i>();
        }
        return inBand<bands, i + 1, end>(N, task);
    } else {
        return task.template at<bands, i>();
    }
}

// What a walk does in the band that it finds: add the elements with the band's kernel.
struct Adding {
    const int* arr;
    int N;

    template <const auto& bands, std::size_t i>
    [[nodiscard, gnu::always_inline]] unsigned at() const
    {
        constexpr Band band = bands[i];
        return band.add(arr, N);
    }
};

// A table's dispatched kernel: its long bands, each kernel inlined (where an instrumentation
// keeps them out of line, called). Built for the widest unit of its table.
template <Table t>
[[gnu::flatten]] unsigned baselineDispatched(const int* arr, int N)
{
    return inBand<bandsOf<t>, shortBands.size(), bandsOf<t>.size()>(N, Adding{arr, N});
}

#if defined(ARRAYSUM_VECTOR_VARIANTS)

template <Table t>
[[gnu::target("avx2"), gnu::flatten]] unsigned avx2Dispatched(const int* arr, int N)
{
    return inBand<bandsOf<t>, shortBands.size(), bandsOf<t>.size()>(N, Adding{arr, N});
}

template <Table t>
[[gnu::target("avx512f"), gnu::flatten]] unsigned avx512Dispatched(const int* arr, int N)
{
    return inBand<bandsOf<t>, shortBands.size(), bandsOf<t>.size()>(N, Adding{arr, N});
}

// Each table's dispatched kernel, where the build may meet its CPUs: no other is built.
constexpr std::array<Kernel, tableCount> dispatchedKernels{
    mayMeet[0] ? baselineDispatched<Table::baseline> : nullptr,
    mayMeet[1] ? avx2Dispatched<Table::avx2> : nullptr,
    mayMeet[2] ? avx512Dispatched<Table::avx512> : nullptr,
    avx512Dispatched<Table::both>,
    avx512Dispatched<Table::zen4>,
};

#else

constexpr std::array<Kernel, tableCount> dispatchedKernels{baselineDispatched<Table::baseline>};

#endif

// What the walk finds in a band, as the bands are compiled: its width.
struct Width {
    template <const auto& bands, std::size_t i>
    [[nodiscard]] static constexpr int at()
    {
        return bands[i].bits;
    }
};

template <Table t>
constexpr int widthIn(int N)
{
    return inBand<bandsOf<t>, 0, bandsOf<t>.size()>(N, Width{});
}

// The first length at which two tables add with other widths. Below it, either table's kernels
// are right for the other's CPUs: a width needs the same unit in every table. (Widths, not the
// kernels' addresses, since g++ -fsanitize=undefined does not take comparisons of function
// templates' addresses as constant.) Tables change only where one of them has a band's start.
template <Table one, Table other>
constexpr int firstDifference()
{
    int first = INT_MAX;
    for (const auto& starts :
         {std::span<const Band>(bandsOf<one>), std::span<const Band>(bandsOf<other>)}) {
        for (const Band& band : starts) {
            if (widthIn<one>(band.from) != widthIn<other>(band.from)) {
                first = std::min(first, band.from);
            }
        }
    }
    return first;
}

// Where the tables that the build may meet part: from there on, a call takes the kept kernel
// (section 5); below it, the build's table's own.
template <std::size_t... t>
constexpr int firstPart(std::index_sequence<t...> /*tables*/)
{
    return std::min(
        {(mayMeet[t] ? firstDifference<static_cast<Table>(t), buildTable>() : INT_MAX)...});
}
constexpr int keptFrom = firstPart(std::make_index_sequence<tableCount>{});

// ---- 5. CPU kinds -------------------------------------------------------------------------

#if defined(ARRAYSUM_VECTOR_VARIANTS)

// What the CPU is, as far as the routines care: the units that they may use, and its
// signature (CPUID leaf 1's EAX), whose family and model name a CPU's quirks.
struct CpuFacts {
    bool avx2{};
    bool avx512{};
    unsigned signature{};
    bool avx512cd{};  // AVX-512's lzcnt, for the double total's exact blocks
};

// The family in a CPUID signature: past 0xf, the extended family adds on.
constexpr unsigned familyOf(unsigned signature)
{
    const unsigned baseFamily = (signature >> 8U) & 0xfU;
    const unsigned extendedFamily = (signature >> 20U) & 0xffU;
    return baseFamily == 0xf ? baseFamily + extendedFamily : baseFamily;
}

// The model in a CPUID signature: in families 6 and 0xf and past, the extended model is its
// high nibble.
constexpr unsigned modelOf(unsigned signature)
{
    const unsigned baseModel = (signature >> 4U) & 0xfU;
    const unsigned extendedModel = (signature >> 16U) & 0xfU;
    const unsigned baseFamily = (signature >> 8U) & 0xfU;
    return baseFamily == 0x6 || baseFamily == 0xf ? (extendedModel << 4U) | baseModel : baseModel;
}

// A kind of CPU: the units it must have, and for a quirk the family and models it must be of;
// and the table whose kernels add long arrays on it. A CPU is of the first kind that it matches.
struct CpuKind {
    bool avx2{};
    bool avx512{};
    unsigned family{};  // 0: any
    unsigned modelFrom{};
    unsigned modelTo{0xff};
    Table table{};

    [[nodiscard]] constexpr bool matches(const CpuFacts& cpu) const
    {
        const unsigned model = modelOf(cpu.signature);
        return (cpu.avx2 || !avx2) && (cpu.avx512 || !avx512) &&
               (family == 0 ||
                (familyOf(cpu.signature) == family && modelFrom <= model && model <= modelTo));
    }
};

// Zen 4 is family 0x19 with AVX-512: Zen 3, of the same family, has none, and no other
// vendor's CPU is of that family (Hygon's are 0x18). So the family alone names it, and the
// vendor need not be asked, which on a virtual machine traps to the hypervisor.
constexpr std::array cpuKinds{
    CpuKind{true, true, 0x19, 0, 0xff, Table::zen4},
    CpuKind{true, true, 0, 0, 0xff, Table::both},
    CpuKind{false, true, 0, 0, 0xff, Table::avx512},
    CpuKind{true, false, 0, 0, 0xff, Table::avx2},
    CpuKind{false, false, 0, 0, 0xff, Table::baseline},
};

// The table for a CPU, whose units the build's target may guarantee.
constexpr Table tableFor(CpuFacts cpu)
{
    cpu.avx2 = cpu.avx2 || ARRAYSUM_TARGET_HAS_AVX2;
    cpu.avx512 = cpu.avx512 || ARRAYSUM_TARGET_HAS_AVX512;
    return std::find_if(cpuKinds.begin(), cpuKinds.end(),
                        [&cpu](const CpuKind& kind) { return kind.matches(cpu); })
        ->table;
}

// What the double total needs to know of the CPU: whether it was found yet, and which units
// it may use. Its probe of MXCSR needs AVX-512F, and its exact blocks AVX-512CD too, which every
// CPU with AVX-512F has had: it takes AVX-512 where both may be used. Kept in one byte, zero
// until the CPU is found.
class CpuProfile {
public:
    static constexpr CpuProfile of(const CpuFacts& cpu)
    {
        const bool useAvx512 = ARRAYSUM_TARGET_HAS_AVX512 || cpu.avx512;
        const bool useAvx2 = ARRAYSUM_TARGET_HAS_AVX2 || cpu.avx2;
        const bool doubleAvx512 = useAvx512 && (ARRAYSUM_TARGET_HAS_AVX512CD || cpu.avx512cd);
        return CpuProfile(static_cast<std::uint8_t>(foundBit | (doubleAvx512 ? avx512Bit : 0U) |
                                                    (useAvx2 ? avx2Bit : 0U)));
    }
    static constexpr CpuProfile fromBits(std::uint8_t bits) { return CpuProfile(bits); }

    [[nodiscard]] constexpr std::uint8_t bits() const { return bits_; }
    [[nodiscard]] constexpr bool found() const { return (bits_ & foundBit) != 0; }
    [[nodiscard]] constexpr bool avx512() const { return (bits_ & avx512Bit) != 0; }
    [[nodiscard]] constexpr bool avx2() const { return (bits_ & avx2Bit) != 0; }

private:
    static constexpr unsigned foundBit = 1;
    static constexpr unsigned avx512Bit = 2;
    static constexpr unsigned avx2Bit = 4;

    constexpr explicit CpuProfile(std::uint8_t bits) : bits_(bits) {}

    std::uint8_t bits_;
};

#if defined(ARRAYSUM_GLIBC_CPU_FEATURES)

// glibc's view, which honours GLIBC_TUNABLES. The compiler runtime's probe would run CPUID in a
// constructor as every program starts, which traps to the hypervisor on virtual machines and
// made each run of the program slower (bench/history.md, "A whole run of the program").
bool avx2Usable()
{
    return CPU_FEATURE_ACTIVE(AVX2);
}

bool avx512Usable()
{
    return CPU_FEATURE_ACTIVE(AVX512F);
}

bool avx512cdUsable()
{
    return CPU_FEATURE_ACTIVE(AVX512CD);
}

unsigned cpuSignature()
{
    return __x86_get_cpuid_feature_leaf(CPUID_INDEX_1)->cpuid_array[cpuid_register_index_eax];
}

#else

// What the CPUID instruction itself reports for a leaf.
struct CpuidLeaf {
    unsigned eax;
    unsigned ebx;
    unsigned ecx;
    unsigned edx;
};

CpuidLeaf cpuid(unsigned leaf)
{
    CpuidLeaf registers{};
    __get_cpuid(leaf, &registers.eax, &registers.ebx, &registers.ecx, &registers.edx);
    return registers;
}

// A C library without glibc's table (glibc before 2.33, or another one): CPUID itself, and
// XGETBV for whether the operating system saves the unit's registers (XCR0: SSE's and AVX's
// in bits 1 and 2; AVX-512's opmasks and upper registers in bits 5 to 7). The compiler runtime's
// __builtin_cpu_supports() would link its probe, a constructor that runs as every program
// starts. This asks when the first call needs it, as with glibc's table.
bool unitUsable(unsigned leaf7Ebx, unsigned savedStates)
{
    const CpuidLeaf leaf1 = cpuid(1);
    if ((leaf1.ecx & bit_OSXSAVE) == 0 || (leaf1.ecx & bit_AVX) == 0 ||
        __get_cpuid_max(0, nullptr) < 7) {
        return false;
    }
    CpuidLeaf leaf7{};
    __cpuid_count(7, 0, leaf7.eax, leaf7.ebx, leaf7.ecx, leaf7.edx);
    unsigned low = 0;
    unsigned high = 0;
    asm volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0U));
    return (leaf7.ebx & leaf7Ebx) != 0 && (low & savedStates) == savedStates;
}

bool avx2Usable()
{
    return unitUsable(bit_AVX2, 0x6);
}

bool avx512Usable()
{
    return unitUsable(bit_AVX512F, 0xe6);
}

bool avx512cdUsable()
{
    return unitUsable(bit_AVX512CD, 0xe6);
}

unsigned cpuSignature()
{
    return cpuid(1).eax;
}

#endif

// The profile, found on the first call that needs it and kept: a memo of what the CPU is, like
// glibc's own table, which no total depends on. Zero until it is found. Threads that race on the
// first call find the same profile; a relaxed atomic makes that race defined.
[[gnu::always_inline]] inline std::atomic<std::uint8_t>& profileMemo()
{
    static constinit std::atomic<std::uint8_t> memo{0};
    return memo;
}

unsigned firstDispatched(const int* arr, int N);

// The dispatched kernel that long calls jump to: until the CPU is found, the first-use function
// below, which finds it; then the kernel of the CPU's table. The same memo as the profile's, in
// another form, and as racing first calls store the same kernel, a relaxed atomic suffices.
[[gnu::always_inline]] inline std::atomic<Kernel>& keptKernel()
{
    static constinit std::atomic<Kernel> kernel{firstDispatched};
    return kernel;
}

// The CPU, found from glibc's table and kept: its profile for the double total, and its table's
// dispatched kernel for long integer totals.
[[gnu::noinline, gnu::cold]] Kernel findCpu()
{
    const CpuFacts cpu{avx2Usable(), avx512Usable(), cpuSignature(), avx512cdUsable()};
    const Kernel kernel = dispatchedKernels[static_cast<std::size_t>(tableFor(cpu))];
    keptKernel().store(kernel, std::memory_order_relaxed);
    profileMemo().store(CpuProfile::of(cpu).bits(), std::memory_order_relaxed);
    return kernel;
}

// The first long call: finds the CPU, then adds as every later call will, with its kernel.
[[gnu::noinline, gnu::cold]] unsigned firstDispatched(const int* arr, int N)
{
    return findCpu()(arr, N);
}

// The profile as far as it is known: not found() before the first call that needed it.
[[gnu::always_inline]] inline CpuProfile knownProfile()
{
    return CpuProfile::fromBits(profileMemo().load(std::memory_order_relaxed));
}

// The double total asks only whether the profile is known, and where it is not, takes the path
// that is right in any environment, which finds it for the calls after.
[[gnu::always_inline]] inline void findProfileOnce()
{
    if (!knownProfile().found()) {
        findCpu();
    }
}

// The kept kernel, found if it was not yet.
inline Kernel dispatchedKernel()
{
    const Kernel kernel = keptKernel().load(std::memory_order_relaxed);
    return kernel == firstDispatched ? findCpu() : kernel;
}

#else

[[gnu::always_inline]] inline void findProfileOnce() {}

#endif

// ---- 6. Floating-point units --------------------------------------------------------------

// The additions must round to nearest, ties to even, and keep subnormals: IEEE 754's default.
// A caller may have left something else, with fesetround() or by linking with -ffast-math,
// which turns on flush to zero as the program starts. So a total first asks whether the
// floating-point environment is the default. Where it is not, the total is added with each
// control register that differs set to its default, and then to the caller's value again.
// The units, with their registers, are those of section 1.

// Whether a unit's controls are at their default.
template <typename Unit>
[[gnu::always_inline]] inline bool atDefault()
{
    return (Unit::read(0.0) & Unit::controls()) == Unit::wanted();
}

#if defined(__SSE2_MATH__)

// MXCSR, asked about by a probe of AVX-512 where it may be used, and otherwise read: a read of
// MXCSR took 7.4 ns on the Zen 4 measured and about 4 ns on the Zen 5, as long as several
// dependent additions (bench/history.md, "The floating-point total"). The probe takes a few
// cycles and raises no exception flag, whatever the caller has unmasked:
//  - 2^-1074 + 0, rounded to nearest with exceptions suppressed, stays 2^-1074 unless
//    subnormals are flushed to zero or read as zero; its bits, 1 or 0, are added to those of
//    0.5, which gives the next double up or 0.5 itself;
//  - that and -(0.5 + 2^-53) are rounded to integers in MXCSR's rounding mode, with the
//    inexact flag suppressed;
//  - only round to nearest with subnormals kept gives 1.0 and -1.0, which both have every bit
//    of 1.0 set: vptest sets the carry flag exactly then.
// A probe without AVX-512 has no way to suppress the exceptions of a tiny result, which traps
// where the caller unmasked underflow: there the read stays.
[[gnu::always_inline]] inline bool mxcsrProbe()
{
    using F64x2 [[gnu::vector_size(16)]] = double;
    using U64x2 [[gnu::vector_size(16)]] = std::uint64_t;
    static constexpr F64x2 smallest = {0x1p-1074, 0.0};
    static constexpr U64x2 halves = {std::bit_cast<std::uint64_t>(0.5),
                                     std::bit_cast<std::uint64_t>(-0x1.0000000000001p-1)};
    static constexpr F64x2 ones = {1.0, 1.0};
    F64x2 lanes;
    bool isDefault = false;
    asm volatile(
        "vaddsd %{rn-sae%}, %[zero], %[smallest], %[lanes]\n\t"
        "vpaddq %[halves], %[lanes], %[lanes]\n\t"
        "vroundpd $12, %[lanes], %[lanes]\n\t"
        "vptest %[ones], %[lanes]"
        : "=@ccc"(isDefault), [lanes] "=&x"(lanes)
        : [smallest] "x"(smallest), [zero] "x"(F64x2{}), [halves] "m"(halves), [ones] "m"(ones));
    return isDefault;
}

// The probe where the target guarantees AVX-512, or the CPU profile says it may be used. Until
// the profile is found, MXCSR is taken as set otherwise: the total then takes the path that is
// right in any environment, which finds the profile.
template <>
[[gnu::always_inline]] inline bool atDefault<Mxcsr>()
{
    if (ARRAYSUM_TARGET_HAS_AVX512) {
        return mxcsrProbe();
    }
#if defined(ARRAYSUM_VECTOR_VARIANTS)
    const CpuProfile profile = knownProfile();
    // Laid out to fall through where the probe is taken: without AVX-512 the read costs far
    // more than a branch.
    if (profile.avx512()) [[likely]] {
        return mxcsrProbe();
    }
    if (!profile.found()) [[unlikely]] {
        return false;
    }
#endif
    return (Mxcsr::read(0.0) & Mxcsr::controls()) == Mxcsr::wanted();
}

#endif

// One unit's controls, read as the object is made. The constructor sets them to their default
// where the caller left something else, and putBack() sets the caller's back after the last
// addition. Any exception flags that the additions raised stay raised, as they would for the
// caller's own additions. Neither call keeps the running sum, which would hold it in memory.
template <typename Unit>
class DefaultControls {
public:
    explicit DefaultControls(double& sum) : callers_(Unit::read(sum))
    {
        if (differ()) {
            // cppcheck-suppress badBitmaskCheck ; most units' default is zero.
            sum = Unit::write((callers_ & ~Unit::controls()) | Unit::wanted(), sum);
        }
    }

    void putBack(double& sum) const
    {
        if (differ()) {
            const auto now = Unit::read(sum);
            sum = Unit::write((now & ~Unit::controls()) | (callers_ & Unit::controls()), sum);
        }
    }

private:
    [[nodiscard]] bool differ() const { return (callers_ & Unit::controls()) != Unit::wanted(); }

    typename Unit::Bits callers_;
};

// Every unit that the build's additions depend on.
template <typename... Units>
class DefaultEnvironment : DefaultControls<Units>... {
public:
    explicit DefaultEnvironment(double& sum) : DefaultControls<Units>(sum)... {}

    [[nodiscard]] static bool isCurrent() { return (atDefault<Units>() && ...); }

    void restore(double& sum) const { (DefaultControls<Units>::putBack(sum), ...); }
};

using AdditionEnvironment = DefaultEnvironment<ARRAYSUM_FLOAT_UNITS>;

// ---- 7. The routines ----------------------------------------------------------------------

// The total, passed through memory where the additions are made on the x87 unit. Its registers
// keep a wider exponent than a double's even at 53-bit precision, and the i386 ABI returns a
// double in one of them: only the store makes a sum beyond the largest double infinity.
[[gnu::always_inline]] inline double asDouble(double sum)
{
#if (defined(__i386__) || defined(__x86_64__)) && __FLT_EVAL_METHOD__ != 0
    asm("" : "+m"(sum));
#endif
    return sum;
}

#if defined(ARRAYSUM_VECTOR_VARIANTS)

using ExactKernel = bool (*)(const double*, std::size_t, double&);

// The total in blocks, each added by the kernel where it is exact, and otherwise one element
// after another, in the default environment, which the caller has set. A block that fails costs
// its test as well as its additions, so the blocks after it are added one by one without a test:
// 1, then 2, 4 and up to 64 after each further failure, and again 1 after a block that passes.
// So data that fails at the end of every block pays for the test of at most one block in 65. The
// kernels add in round-to-nearest, so an exact zero total is +0.0, as the strict sum gives it.
template <ExactKernel addExact>
[[gnu::always_inline]] inline double exactTotal(const double* arr, std::size_t N, double sum)
{
    constexpr std::size_t longestSkip = 64;
    std::size_t skip = 1;
    for (std::size_t done = 0; done < N;) {
        const std::size_t length = std::min(exactBlockLength, N - done);
        if (mayAddExactly(arr[done], length) && addExact(arr + done, length, sum)) {
            skip = 1;
            done += length;
            continue;
        }
        const std::size_t strict = std::min(N - done, length + skip * exactBlockLength);
        addAll(sum, arr + done, strict);
        done += strict;
        skip = std::min(2 * skip, longestSkip);
    }
    return sum;
}

// From this length on, a CPU with AVX-512 or AVX2 tests for exact blocks. On the Zen 5 measured,
// the test cost uniform reals up to 18% at 96 and 128 elements, in independent calls, and at
// most 2% from 192 on, where integer-valued data took 0.35 of the time with AVX-512
// (bench/history.md, "The double total's exact blocks").
constexpr std::size_t exactFrom = 192;

// Whether a call of N elements, N >= unrolled, goes to exactBlocksTotal(). Where the first
// element fails, the first block is added one element at a time, and the next one without a
// test: for up to two blocks that is the whole array, added as a shorter one is. So that element
// is tested inline, and such a call makes no other. Its load is hidden from the optimiser,
// which would otherwise keep the element for the loop and change the loop of the shorter calls.
[[gnu::always_inline]] inline bool takesExactBlocks(const double* arr, std::size_t N)
{
    if (N < exactFrom) [[likely]] {
        return false;
    }
    const double* first = arr;
    asm("" : "+r"(first));
    return N > 2 * exactBlockLength || mayAddExactly(*first, std::min(N, exactBlockLength));
}

// The total of an array from exactFrom elements on, from `sum`, +0.0, in the default
// environment, in exact blocks where it can be. Out of line, so that the usual call keeps no
// more code. (The sum is passed in so that the call follows the write of the environment.)
[[gnu::noinline]] double exactBlocksTotal(const double* arr, std::size_t N, double sum)
{
    if constexpr (ARRAYSUM_TARGET_HAS_AVX512CD) {
        return exactTotal<addExactAvx512>(arr, N, sum);
    }
    findProfileOnce();
    const CpuProfile profile = knownProfile();
    if (profile.avx512()) {
        return exactTotal<addExactAvx512>(arr, N, sum);
    }
    if (ARRAYSUM_TARGET_HAS_AVX2 || profile.avx2()) {
        return exactTotal<addExactAvx2>(arr, N, sum);
    }
    addAll(sum, arr, N);
    return sum;
}

#endif

// The total where the caller left another floating-point environment: out of line, since it
// reads and writes control registers that the usual call only asks about.
[[gnu::noinline]] double inDefaultEnvironment(const double* arr, std::size_t N)
{
    findProfileOnce();
    double sum = 0.0;
    const AdditionEnvironment environment(sum);
#if defined(ARRAYSUM_VECTOR_VARIANTS)
    if (takesExactBlocks(arr, N)) {
        sum = exactBlocksTotal(arr, N, sum);
    } else {
        addAll(sum, arr, N);
    }
#else
    addAll(sum, arr, N);
#endif
    environment.restore(sum);
    return asDouble(sum);
}

template <typename Count>
[[gnu::always_inline]] inline double floatTotal(const double* arr, Count N)
{
    double sum = 0.0;
    if (N <= 0) {
        return sum;
    }
    const auto count = static_cast<std::size_t>(N);
    if (!AdditionEnvironment::isCurrent()) [[unlikely]] {
        return inDefaultEnvironment(arr, count);
    }
#if defined(ARRAYSUM_VECTOR_VARIANTS)
    // Behind the test that addAll() makes first: shorter calls make no other.
    if (count >= unrolled) [[unlikely]] {
        if (takesExactBlocks(arr, count)) [[unlikely]] {
            return exactBlocksTotal(arr, count, sum);
        }
    }
#endif
    addAll(sum, arr, count);
    return asDouble(sum);
}

// The integer total's path for N elements, and what `task` does at its end: a short array in its
// band, inline; a long one below keptFrom in the build's table's dispatched kernel, called
// directly, and from keptFrom in the kept kernel. Long arrays are told apart first, by one test
// that short ones fall through: a long call makes that one test before its jump, not one per
// short band, each a taken branch. On the Zen 5 measured, independent calls of 128 and 256
// elements took 0.79 to 0.92 of the time in the generic, x86-64-v3 and native builds
// (bench/history.md, "How the integer total adds, by length").
template <typename Task>
[[gnu::always_inline]] inline auto onPath(int N, const Task& task)
{
    if (N >= longFrom) [[unlikely]] {
        if constexpr (longFrom < keptFrom) {
            if (N < keptFrom) [[likely]] {
                return task.template dispatched<buildTable>();
            }
        }
        return task.kept();
    }
    return inBand<buildBands, 0, shortBands.size()>(N, task);
}

// The total: a long call loads the kept kernel and jumps to it.
struct Total : Adding {
    template <Table t>
    [[nodiscard, gnu::always_inline]] unsigned dispatched() const
    {
        return dispatchedKernels[static_cast<std::size_t>(t)](arr, N);
    }

    [[nodiscard, gnu::always_inline]] unsigned kept() const
    {
#if defined(ARRAYSUM_VECTOR_VARIANTS)
        return keptKernel().load(std::memory_order_relaxed)(arr, N);
#else
        return dispatched<buildTable>();
#endif
    }
};

// What the path would do, told by a field of the band at its end (`read`): where it takes a
// dispatched kernel, that kernel's table is walked as the kernel walks it.
template <typename Read>
struct Reading {
    int N{};
    Read read;

    template <const auto& bands, std::size_t i>
    [[nodiscard, gnu::always_inline]] auto at() const
    {
        return read(bands[i]);
    }

    template <Table t>
    [[nodiscard, gnu::always_inline]] auto dispatched() const
    {
        return inBand<bandsOf<t>, shortBands.size(), bandsOf<t>.size()>(N, *this);
    }

    [[nodiscard]] auto kept() const
    {
#if defined(ARRAYSUM_VECTOR_VARIANTS)
        return inTableOf(dispatchedKernel());
#else
        return dispatched<buildTable>();
#endif
    }

    // The walk of the table whose dispatched kernel that is (the last, if none before it).
    template <std::size_t t = 0>
    // cppcheck-suppress constParameter ; a pointer to a function, not to data.
    [[nodiscard]] auto inTableOf(Kernel kernel) const
    {
        if constexpr (t + 1 < tableCount) {
            if (mayMeet[t] && kernel == dispatchedKernels[t]) {
                return dispatched<static_cast<Table>(t)>();
            }
            return inTableOf<t + 1>(kernel);
        } else {
            return dispatched<static_cast<Table>(t)>();
        }
    }
};

template <typename Read>
[[gnu::always_inline]] inline auto onPathOf(int N, Read read)
{
    return onPath(N, Reading<Read>{N, read});
}

// A span may hold more elements than an int can count. Those are added in pieces of 2^30, which
// start as well aligned as the first; wrapping addition is associative, so the pieces' totals
// add up to the total. Out of line, so that a span of ordinary length goes straight on to the
// pointer call.
constexpr std::size_t spanPiece = std::size_t{1} << 30;

[[gnu::noinline]] int totalInPieces(std::span<const int> values)
{
    unsigned sum = 0;
    for (; values.size() > spanPiece; values = values.subspan(spanPiece)) {
        sum += static_cast<unsigned>(arraySum(values.data(), static_cast<int>(spanPiece)));
    }
    return static_cast<int>(
        sum + static_cast<unsigned>(arraySum(values.data(), static_cast<int>(values.size()))));
}

}  // namespace

int arraySum(const int* arr, int N)
{
    return static_cast<int>(onPath(N, Total{{arr, N}}));
}

// The pointer is not to const only because callers rely on this declaration. The same code as
// the call above, under a second name (its mangled one): one copy of the body, at every level.
[[gnu::alias("_Z8arraySumPKii")]] int arraySum(int* arr, int N);

int arraySum(std::span<const int> values)
{
    if (values.size() > spanPiece) [[unlikely]] {
        return totalInPieces(values);
    }
    const auto N = static_cast<int>(values.size());
    return static_cast<int>(onPath(N, Total{{values.data(), N}}));
}

int arraySumVectorBits(int N)
{
    return onPathOf(N, [](const Band& band) { return band.bits; });
}

double arraySum(const double* arr, int N)
{
    return floatTotal(arr, N);
}

// As for the integer total: the const double* call under a second name.
[[gnu::alias("_Z8arraySumPKdi")]] double arraySum(double* arr, int N);

// One running sum over every element of a span, however many: unlike the integer total it
// cannot be added in pieces.
double arraySum(std::span<const double> values)
{
    return floatTotal(values.data(), values.size());
}

// ---- 8. The program -----------------------------------------------------------------------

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
