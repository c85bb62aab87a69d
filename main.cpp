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
#include <bit>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>

#if defined(__x86_64__) && __has_include(<sys/platform/x86.h>)
#include <sys/platform/x86.h>

// With glibc's table of CPU features, the variants that need a vector unit are chosen once, as
// the process loads: each such routine is an indirect function (ifunc), whose resolver asks
// glibc which units are active. No routine keeps any state: the loader writes each choice once,
// into a slot that the program then cannot change. A target that guarantees AVX-512, the widest
// unit used, leaves nothing to choose.
#if !defined(__AVX512F__)
#define ARRAYSUM_CHOOSES_AT_LOAD 1
#endif
#endif

// A resolver runs before the sanitizers' shadow memory is mapped and, in a static program,
// before the thread pointer that the stack protector reads is set: so nothing of it, or of what
// it calls, is instrumented.
#if defined(ARRAYSUM_CHOOSES_AT_LOAD)
#define ARRAYSUM_AT_LOAD __attribute__((no_sanitize("address", "undefined"), no_stack_protector))
#else
#define ARRAYSUM_AT_LOAD
#endif

namespace {

#if defined(ARRAYSUM_CHOOSES_AT_LOAD)

// What glibc found out about the CPU, for a resolver. glibc is called through the address of
// its function rather than through a PLT entry, which is not yet filled in where a library is
// bound lazily.
ARRAYSUM_AT_LOAD const cpuid_feature* cpuidLeaf(unsigned index)
{
    auto* leafOf = &__x86_get_cpuid_feature_leaf;
    asm("" : "+r"(leafOf));
    return leafOf(index);
}

// Whether glibc reports a unit active, as its own x86_cpu_active() tells. GLIBC_TUNABLES can
// hide units from it.
ARRAYSUM_AT_LOAD bool activeAtLoad(unsigned feature)
{
    constexpr unsigned bitsPerWord = 32;
    constexpr unsigned bitsPerLeaf = 4 * bitsPerWord;
    const unsigned bit = feature % bitsPerLeaf;
    const unsigned word = cpuidLeaf(feature / bitsPerLeaf)->active_array[bit / bitsPerWord];
    return ((word >> (bit % bitsPerWord)) & 1U) != 0;
}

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

template <typename Half, typename Vector>
[[gnu::always_inline]] inline Half foldHalves(const Vector& v)
{
    return addHalves<Half>(v, std::make_index_sequence<lanesOf<Half>>{});
}

// The two halves are added as vectors, and the two lanes that are left are taken out together as
// one 64-bit word, whose halves are then added whichever way round the lanes lie in it: fewer
// steps than taking each of the four lanes out on its own, and no slower to finish.
[[gnu::always_inline]] inline unsigned laneTotal(const U32x4& v)
{
    using U64x2 [[gnu::vector_size(16)]] = std::uint64_t;
    const U32x4 pairs = v + __builtin_shufflevector(v, v, 2, 3, 0, 1);
    const std::uint64_t twoLanes = std::bit_cast<U64x2>(pairs)[0];
    return static_cast<unsigned>(twoLanes) + static_cast<unsigned>(twoLanes >> 32U);
}

#if defined(__x86_64__)

[[gnu::always_inline]] inline unsigned laneTotal(const U32x8& v)
{
    return laneTotal(foldHalves<U32x4>(v));
}

[[gnu::always_inline]] inline unsigned laneTotal(const U32x16& v)
{
    return laneTotal(foldHalves<U32x8>(v));
}

#endif

// The total of arr[0..N), for N of at least one vector, plus the lanes of `start`: four vectors
// at a time, to hide the latency of the adds, then one at a time, then one vector that ends at
// arr + N, with the lanes that the vectors before it have already added masked off. Nothing
// outside arr[0..N) is read.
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

// A variant of the integer total for arrays of at least shortLength elements. Given a null
// pointer, it tells the width in bits of the vectors that it would add N elements with:
// arraySumVectorBits asks the variant that arraySum would run, so that the two cannot disagree.
template <typename Vector>
[[gnu::always_inline]] inline unsigned wideSum(const int* arr, int N)
{
    if (arr == nullptr) [[unlikely]] {
        return sizeof(Vector) * CHAR_BIT;
    }
    const auto misalignment = reinterpret_cast<std::uintptr_t>(arr) % sizeof(Vector);
    if (N < alignedLength || misalignment == 0) {
        return vectorSum<Vector>(arr, N, Vector{});
    }
    const auto head = static_cast<std::ptrdiff_t>((sizeof(Vector) - misalignment) / sizeof(int));
    return vectorSum<Vector>(arr + head, N - head, keepFirstLanes(load<Vector>(arr), head));
}

// The integer total's ways, by length: the tests below, and then for longer arrays
// widestVariant.

// Below this length the elements are added one at a time: those adds are done sooner than one
// vector's load, mask and sum of lanes would be.
constexpr int treeLength = 8;

// From treeLength to this length, eight elements are added as a tree and the rest beside them:
// a chain of three adds instead of seven. Shorter trees were slower (bench/README.md).
constexpr int vectorLength = 16;

// From vectorLength to this length the baseline's 128-bit vectors are used. Wider ones took
// longer to set up and to reduce than they saved, even where no call chose them.
constexpr int shortLength = 128;

[[gnu::always_inline]] inline bool addsOneAtATime(int N)
{
    return N < treeLength;
}

[[gnu::always_inline]] inline bool addsAsTree(int N)
{
    return N < vectorLength;
}

[[gnu::always_inline]] inline bool usesWidestUnit(int N)
{
    return N >= shortLength;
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

[[gnu::always_inline]] inline unsigned treeSum(const int* arr, int N)
{
    const auto at = [arr](int i) { return static_cast<unsigned>(arr[i]); };
    const unsigned tree = node(node(node(at(0), at(1)), node(at(2), at(3))),
                               node(node(at(4), at(5)), node(at(6), at(7))));
    return tree + chainSum(arr + treeLength, N - treeLength);
}

unsigned sumBaseline(const int* arr, int N)
{
    return wideSum<U32x4>(arr, N);
}

#if defined(__x86_64__)

[[gnu::target("avx512f")]] unsigned sumAvx512(const int* arr, int N)
{
    return wideSum<U32x16>(arr, N);
}

[[gnu::target("avx2")]] unsigned sumAvx2(const int* arr, int N)
{
    return wideSum<U32x8>(arr, N);
}

// Below this length, where AVX2 is active beside AVX-512, its 256-bit vectors are used. Their
// lanes take one step fewer to add up. On the Zen 4 measured, chained calls of 128 elements took
// a fifth less time than with 512-bit vectors; independent ones took 10% to 25% longer
// (bench/README.md).
constexpr int avx512Length = 256;

[[gnu::target("avx512f")]] unsigned sumAvx512AfterAvx2(const int* arr, int N)
{
    if (N < avx512Length) {
        return wideSum<U32x8>(arr, N);
    }
    return wideSum<U32x16>(arr, N);
}

#if defined(ARRAYSUM_CHOOSES_AT_LOAD)

// Which units the CPU and the operating system let the process use, as glibc found them when
// the process started. glibc's view honours GLIBC_TUNABLES, with which a user can turn a unit
// off. The compiler runtime's own probe would run CPUID at start-up, which traps to the
// hypervisor on virtual machines and made each run of the program slower (bench/README.md).
ARRAYSUM_AT_LOAD inline bool avx512Active()
{
    return activeAtLoad(x86_cpu_AVX512F);
}

ARRAYSUM_AT_LOAD inline bool avx2Active()
{
    return activeAtLoad(x86_cpu_AVX2);
}

#else

// A C library without glibc's table of CPU features (glibc before 2.33, or another one): the
// compiler runtime's probe, which also checks that the operating system saves the units'
// registers. The probe runs as the process starts, in a constructor that another one, or a
// .preinit_array entry, may precede; __builtin_cpu_init() runs it first where it has not run.
inline bool avx512Active()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f");
}

inline bool avx2Active()
{
    __builtin_cpu_init();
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

#if defined(ARRAYSUM_CHOOSES_AT_LOAD)

// On AMD's Zen 4, 512-bit loads streamed from beyond the caches 3% to 13% slower than 256-bit
// ones, and tied with them inside. On Zen 5 they were the faster (bench/README.md). Zen 4 is
// the family 0x19 (Zen 3 and 4) that has AVX-512. There, arrays of 2^22 elements (16 MiB) and
// more are added with AVX2, which was 5% to 7% ahead at that length.
constexpr int zen4StreamLength = 1 << 22;

// The family from CPUID leaf 1's EAX, which glibc keeps: past 0xf, the extended family adds on.
ARRAYSUM_AT_LOAD inline bool isZen4()
{
    const unsigned signature = cpuidLeaf(CPUID_INDEX_1)->cpuid_array[cpuid_register_index_eax];
    const unsigned baseFamily = (signature >> 8U) & 0xfU;
    const unsigned extendedFamily = (signature >> 20U) & 0xffU;
    return baseFamily == 0xf && baseFamily + extendedFamily == 0x19;
}

[[gnu::target("avx512f")]] unsigned sumAvx512CachedElseAvx2(const int* arr, int N)
{
    if (N < avx512Length || N >= zen4StreamLength) {
        return wideSum<U32x8>(arr, N);
    }
    return wideSum<U32x16>(arr, N);
}

#endif

// The variant for arrays of at least shortLength elements: the widest unit, whatever the length,
// where no measurement said otherwise (bench/README.md).
ARRAYSUM_AT_LOAD inline auto widestVariant() -> unsigned (*)(const int*, int)
{
    const bool avx512 = targetHasAvx512 || avx512Active();
    const bool avx2 = targetHasAvx2 || avx2Active();
    // cppcheck-suppress knownConditionTrueFalse ; true in a build whose target has the unit.
    if (avx512 && avx2) {
#if defined(ARRAYSUM_CHOOSES_AT_LOAD)
        if (isZen4()) {
            return sumAvx512CachedElseAvx2;
        }
#endif
        return sumAvx512AfterAvx2;
    }
    // cppcheck-suppress knownConditionTrueFalse
    if (avx512) {
        return sumAvx512;
    }
    // cppcheck-suppress knownConditionTrueFalse
    if (avx2) {
        return sumAvx2;
    }
    return sumBaseline;
}

#if defined(ARRAYSUM_CHOOSES_AT_LOAD)

// The ifunc attribute names the resolver's symbol, which each resolver's asm label sets: a
// compiler's own name for a function of an unnamed namespace is its own business.
using IntVariant = unsigned (*)(const int*, int);
IntVariant resolveWidestSum() asm("arraysum_resolve_widest_sum");

[[gnu::used]] ARRAYSUM_AT_LOAD IntVariant resolveWidestSum()
{
    return widestVariant();
}

// The variant for long arrays, an indirect function: the loader writes the choice once, and a
// call then costs one indirect jump, where asking glibc on every call cost a call into it.
unsigned widestSum(const int* arr, int N) __attribute__((ifunc("arraysum_resolve_widest_sum")));

#else

// Asked on every call, out of line, since the question needs a stack frame that the short
// arrays' paths in arraySum then do without.
[[gnu::noinline]] unsigned widestSum(const int* arr, int N)
{
    return widestVariant()(arr, N);
}

#endif

#else

// Elsewhere the 128-bit vectors are the target's own vector unit where its baseline has one
// (Advanced SIMD on 64-bit Arm, VSX on ppc64el), and added lane by lane where it has none;
// nothing wider is asked for.
[[gnu::always_inline]] inline unsigned widestSum(const int* arr, int N)
{
    return sumBaseline(arr, N);
}

#endif

// For arrays of a few elements a taken branch is a measurable part of the call, so the shortest
// path is laid out to fall through. (Written as tests of N rather than as a switch on a Variant,
// which clang++ compiles into conditional moves ahead of every path.) Inlined into each of the
// two pointer calls, which are then the same code.
[[gnu::always_inline]] inline int intTotal(const int* arr, int N)
{
    if (addsOneAtATime(N)) [[likely]] {
        return static_cast<int>(chainSum(arr, N));
    }
    if (addsAsTree(N)) {
        return static_cast<int>(treeSum(arr, N));
    }
    if (!usesWidestUnit(N)) {
        return static_cast<int>(vectorSum(arr, N, U32x4{}));
    }
    return static_cast<int>(widestSum(arr, N));
}

}  // namespace

int arraySum(const int* arr, int N)
{
    return intTotal(arr, N);
}

// The pointer is not to const only because callers rely on this declaration.
// cppcheck-suppress constParameterPointer
int arraySum(int* arr, int N)
{
    return intTotal(arr, N);
}

namespace {

// A span may hold more elements than an int can count. Those are added in pieces of 2^30, which
// start as well aligned as the first; wrapping addition is associative, so the pieces' totals
// add up to the total. Out of line, so that a span of ordinary length goes straight on to the
// pointer call.
constexpr std::size_t spanPiece = std::size_t{1} << 30;

[[gnu::noinline]] int longTotal(std::span<const int> values)
{
    unsigned sum = 0;
    for (; values.size() > spanPiece; values = values.subspan(spanPiece)) {
        sum += static_cast<unsigned>(arraySum(values.data(), static_cast<int>(spanPiece)));
    }
    return static_cast<int>(
        sum + static_cast<unsigned>(arraySum(values.data(), static_cast<int>(values.size()))));
}

}  // namespace

int arraySum(std::span<const int> values)
{
    if (values.size() > spanPiece) [[unlikely]] {
        return longTotal(values);
    }
    return arraySum(values.data(), static_cast<int>(values.size()));
}

int arraySumVectorBits(int N)
{
    if (addsAsTree(N)) {
        return 0;
    }
    if (!usesWidestUnit(N)) {
        return static_cast<int>(sizeof(U32x4) * CHAR_BIT);
    }
    return static_cast<int>(widestSum(nullptr, N));
}

namespace {

// The running sum, passed back through an empty asm statement in the register where the additions
// are made: an SSE register ("x") wherever SSE2 adds doubles, a floating-point register of 64-bit
// Arm or of hard-float 32-bit Arm ("w") or of the other architectures ("f"). Without such a
// register (soft-float Arm, or the x87 unit, whose registers are wider than a double) it passes
// through memory, which rounds it to a double as it is stored.
[[gnu::always_inline]] inline double hiddenFromOptimiser(double sum)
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
    return sum;
}

// The additions must round to nearest, ties to even, and keep subnormals: IEEE 754's default.
// A caller may have left something else, with fesetround() or by linking with -ffast-math,
// which turns on flush to zero as the program starts. So a total first asks whether the
// floating-point environment is the default. Where it is not, the total is added with each
// control register that differs set to its default, and then to the caller's value again.
//
// A unit below is one such register. `controls` are the bits of it that matter here; `wanted`
// is their default. Each asm statement that writes a register, or reads it after the additions,
// takes the running sum as an operand, so that no addition can move across it.

// Whether a unit's controls are at their default: from a probe where the unit has one, which
// costs less than reading the register, or else from the register.
template <typename Unit>
[[gnu::always_inline]] inline bool atDefault()
{
    if constexpr (requires { Unit::probe(); }) {
        return Unit::probe();
    } else {
        return (Unit::read() & Unit::controls()) == Unit::wanted();
    }
}

// One unit's controls, read as the object is made. The constructor sets them to their default
// where the caller left something else, and putBack() sets the caller's back after the last
// addition. Any exception flags that the additions raised stay raised, as they would for the
// caller's own additions. Neither call keeps the running sum, which would hold it in memory.
template <typename Unit>
class DefaultControls {
public:
    explicit DefaultControls(double& sum) : callers_(Unit::read())
    {
        if (differ()) {
            sum = Unit::write((callers_ & ~Unit::controls()) | Unit::wanted(), sum);
        }
    }

    void putBack(double& sum) const
    {
        if (differ()) {
            const auto now = Unit::readAfter(sum);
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

#if defined(__SSE2_MATH__)

// SSE's MXCSR: rounding in bits 13 and 14, flush to zero in bit 15, denormals are zero in bit 6.
// The exception flags share the register.
struct Mxcsr {
    using Bits = std::uint32_t;
    static constexpr Bits controls() { return 0xe040; }
    static constexpr Bits wanted() { return 0; }

    static Bits read()
    {
        Bits bits = 0;
        asm volatile("stmxcsr %0" : "=m"(bits));
        return bits;
    }
    static Bits readAfter(double sum)
    {
        Bits bits = 0;
        asm volatile("stmxcsr %0" : "=m"(bits) : "x"(sum));
        return bits;
    }
    static double write(Bits bits, double sum)
    {
        asm volatile("ldmxcsr %1" : "+x"(sum) : "m"(bits));
        return sum;
    }
};

#if defined(__x86_64__)

// MXCSR, asked about by a probe of AVX-512 and AVX where the CPU has them. A read of MXCSR took
// 7.4 ns on the Zen 4 measured, as long as seven dependent additions (bench/README.md). The
// probe takes a few cycles and raises no exception flag:
//  - 2^-1074 + 0, rounded to nearest with exceptions suppressed, stays 2^-1074 unless
//    subnormals are flushed to zero or read as zero; its bits, 1 or 0, are added to those of
//    0.5, which gives the next double up or 0.5 itself;
//  - that and -(0.5 + 2^-53) are rounded to integers in MXCSR's rounding mode, with the
//    inexact flag suppressed;
//  - only round to nearest with subnormals kept gives 1.0 and -1.0, which both have every bit
//    of 1.0 set: vptest sets the carry flag exactly then.
struct ProbedMxcsr : Mxcsr {
    static bool probe()
    {
        using F64x2 [[gnu::vector_size(16)]] = double;
        using U64x2 [[gnu::vector_size(16)]] = std::uint64_t;
        static constexpr F64x2 smallest = {0x1p-1074, 0.0};
        static constexpr U64x2 halves = {std::bit_cast<std::uint64_t>(0.5),
                                         std::bit_cast<std::uint64_t>(-0x1.0000000000001p-1)};
        static constexpr F64x2 ones = {1.0, 1.0};
        F64x2 lanes;
        bool isDefault = false;
        asm volatile("vaddsd %{rn-sae%}, %[zero], %[smallest], %[lanes]\n\t"
                     "vpaddq %[halves], %[lanes], %[lanes]\n\t"
                     "vroundpd $12, %[lanes], %[lanes]\n\t"
                     "vptest %[ones], %[lanes]"
                     : "=@ccc"(isDefault), [lanes] "=&x"(lanes)
                     : [smallest] "x"(smallest), [zero] "x"(F64x2{}), [halves] "m"(halves),
                       [ones] "m"(ones));
        return isDefault;
    }
};

#endif

#endif

#if (defined(__i386__) || defined(__x86_64__)) && __FLT_EVAL_METHOD__ != 0

// The x87 unit, wherever the compiler adds doubles on it: on i386, or with -mfpmath=387. Its
// control word has the precision in bits 8 and 9 and the rounding in bits 10 and 11. At the
// usual 64-bit precision, a sum is rounded to 64 bits and again to 53 as it is stored:
// {1.0, 0x1p-53 + 0x1p-105} would give 1.0 instead of 1 + 2^-52. At 53 bits it is rounded once.
// Each result is stored, so that one beyond the largest double becomes infinity.
struct X87 {
    using Bits = std::uint16_t;
    static constexpr Bits controls() { return 0x0f00; }
    static constexpr Bits wanted() { return 0x0200; }

    static Bits read()
    {
        Bits bits = 0;
        asm volatile("fnstcw %0" : "=m"(bits));
        return bits;
    }
    static Bits readAfter(double sum)
    {
        Bits bits = 0;
        asm volatile("fnstcw %0" : "=m"(bits) : "m"(sum));
        return bits;
    }
    static double write(Bits bits, double sum)
    {
        asm volatile("fldcw %1" : "+m"(sum) : "m"(bits));
        return sum;
    }
};

#if defined(__SSE2_MATH__)
// -mfpmath=sse,387 adds on either unit.
using AdditionEnvironment = DefaultEnvironment<Mxcsr, X87>;
#else
using AdditionEnvironment = DefaultEnvironment<X87>;
#endif

#elif defined(__SSE2_MATH__) && defined(__AVX512F__)

using AdditionEnvironment = DefaultEnvironment<ProbedMxcsr>;

#elif defined(__SSE2_MATH__) && defined(ARRAYSUM_CHOOSES_AT_LOAD)

// The resolvers below choose between the two.
using ReadEnvironment = DefaultEnvironment<Mxcsr>;
using ProbedEnvironment = DefaultEnvironment<ProbedMxcsr>;
#define ARRAYSUM_PROBES_AT_LOAD 1

#elif defined(__SSE2_MATH__)

using AdditionEnvironment = DefaultEnvironment<Mxcsr>;

#elif defined(__aarch64__)

// 64-bit Arm's FPCR: rounding in bits 22 and 23, flush to zero in bit 24, and flush of inputs
// to zero in bit 0 where the CPU has it (FEAT_AFP). The exception flags are in FPSR.
struct Fpcr {
    using Bits = std::uint64_t;
    static constexpr Bits controls() { return 0x01c00001; }
    static constexpr Bits wanted() { return 0; }

    static Bits read()
    {
        Bits bits = 0;
        asm volatile("mrs %0, fpcr" : "=r"(bits));
        return bits;
    }
    static Bits readAfter(double sum)
    {
        Bits bits = 0;
        asm volatile("mrs %0, fpcr" : "=r"(bits) : "w"(sum));
        return bits;
    }
    static double write(Bits bits, double sum)
    {
        asm volatile("msr fpcr, %1" : "+w"(sum) : "r"(bits));
        return sum;
    }
};

using AdditionEnvironment = DefaultEnvironment<Fpcr>;

#elif defined(__arm__) && defined(__ARM_FP)

// 32-bit Arm's FPSCR, where the compiler adds on the VFP unit: rounding in bits 22 and 23, flush
// to zero in bit 24. The exception flags share the register.
struct Fpscr {
    using Bits = std::uint32_t;
    static constexpr Bits controls() { return 0x01c00000; }
    static constexpr Bits wanted() { return 0; }

    static Bits read()
    {
        Bits bits = 0;
        asm volatile("vmrs %0, fpscr" : "=r"(bits));
        return bits;
    }
    static Bits readAfter(double sum)
    {
        Bits bits = 0;
        asm volatile("vmrs %0, fpscr" : "=r"(bits) : "w"(sum));
        return bits;
    }
    static double write(Bits bits, double sum)
    {
        asm volatile("vmsr fpscr, %1" : "+w"(sum) : "r"(bits));
        return sum;
    }
};

using AdditionEnvironment = DefaultEnvironment<Fpscr>;

#elif defined(__powerpc__)

// POWER's FPSCR: rounding in bits 0 and 1, and in bit 2 the non-IEEE mode, which may flush
// subnormals to zero. It is read into a floating-point register. It is written as its field 7,
// the lowest four bits, whose fourth is the inexact exception's enable: the exception flags
// stay as they are.
struct Fpscr {
    using Bits = std::uint64_t;
    static constexpr Bits controls() { return 0x7; }
    static constexpr Bits wanted() { return 0; }

    static Bits read()
    {
        double bits = 0.0;
        asm volatile("mffs %0" : "=f"(bits));
        return std::bit_cast<Bits>(bits);
    }
    static Bits readAfter(double sum)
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

using AdditionEnvironment = DefaultEnvironment<Fpscr>;

#elif defined(__s390__)

// IBM Z's FPC: the binary rounding mode in its lowest three bits. There is no flush to zero.
// The exception flags share the register.
struct Fpc {
    using Bits = std::uint32_t;
    static constexpr Bits controls() { return 0x7; }
    static constexpr Bits wanted() { return 0; }

    static Bits read()
    {
        Bits bits = 0;
        asm volatile("efpc %0" : "=d"(bits));
        return bits;
    }
    static Bits readAfter(double sum)
    {
        Bits bits = 0;
        asm volatile("efpc %0" : "=d"(bits) : "f"(sum));
        return bits;
    }
    static double write(Bits bits, double sum)
    {
        asm volatile("sfpc %1" : "+f"(sum) : "d"(bits));
        return sum;
    }
};

using AdditionEnvironment = DefaultEnvironment<Fpc>;

#elif defined(__mips_hard_float)

// MIPS's FCSR: rounding in bits 0 and 1, flush to zero in bit 24. The exception flags share the
// register.
struct Fcsr {
    using Bits = std::uint32_t;
    static constexpr Bits controls() { return 0x01000003; }
    static constexpr Bits wanted() { return 0; }

    static Bits read()
    {
        Bits bits = 0;
        asm volatile("cfc1 %0, $31" : "=r"(bits));
        return bits;
    }
    static Bits readAfter(double sum)
    {
        Bits bits = 0;
        asm volatile("cfc1 %0, $31" : "=r"(bits) : "f"(sum));
        return bits;
    }
    static double write(Bits bits, double sum)
    {
        asm volatile("ctc1 %1, $31" : "+f"(sum) : "r"(bits));
        return sum;
    }
};

using AdditionEnvironment = DefaultEnvironment<Fcsr>;

#elif defined(__riscv_flen)

// RISC-V's frm, the rounding mode of every addition that the compiler emits. There is no flush
// to zero, and the exception flags are a register of their own.
struct Frm {
    using Bits = std::uint32_t;
    static constexpr Bits controls() { return 0x7; }
    static constexpr Bits wanted() { return 0; }

    static Bits read()
    {
        Bits bits = 0;
        asm volatile("frrm %0" : "=r"(bits));
        return bits;
    }
    static Bits readAfter(double sum)
    {
        Bits bits = 0;
        asm volatile("frrm %0" : "=r"(bits) : "f"(sum));
        return bits;
    }
    static double write(Bits bits, double sum)
    {
        asm volatile("fsrm %1" : "+f"(sum) : "r"(bits));
        return sum;
    }
};

using AdditionEnvironment = DefaultEnvironment<Frm>;

#else

// Soft-float targets add in the compiler's runtime, which always rounds to nearest and keeps
// subnormals, and has no settings.
using AdditionEnvironment = DefaultEnvironment<>;

#endif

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
[[gnu::always_inline]] inline void addAll(double& sum, const double* arr, std::size_t N)
{
    constexpr std::size_t unrolled = 8;
    const double* next = arr;
    if (N >= unrolled) [[unlikely]] {
        const double* const wholeTurns = arr + (N - N % unrolled);
        for (; next != wholeTurns; next += unrolled) {
            addInOrder(sum, next, std::make_index_sequence<unrolled>{});
        }
    }
    // An int count, whose range [0, 8) g++ then knows, so that it writes out the tests.
    const int rest = static_cast<int>(N % unrolled);
    for (int k = 0; k < rest; ++k) {
        sum = hiddenFromOptimiser(sum) + next[k];
    }
}

// The total where the caller left another floating-point environment: out of line, since it
// reads and writes control registers that the usual call only asks about.
template <typename Environment>
[[gnu::noinline]] double inDefaultEnvironment(const double* arr, std::size_t N)
{
    double sum = 0.0;
    const Environment environment(sum);
    addAll(sum, arr, N);
    environment.restore(sum);
    return sum;
}

template <typename Environment, typename Count>
[[gnu::always_inline]] inline double runningSum(const double* arr, Count N)
{
    double sum = 0.0;
    if (N <= 0) {
        return sum;
    }
    const auto count = static_cast<std::size_t>(N);
    if (!Environment::isCurrent()) [[unlikely]] {
        return inDefaultEnvironment<Environment>(arr, count);
    }
    addAll(sum, arr, count);
    return sum;
}

}  // namespace

#if defined(ARRAYSUM_PROBES_AT_LOAD)

namespace {

// The totals that the resolvers below choose between. Kept whole: g++ would otherwise split off
// their first test, as if they could be inlined anywhere.
template <typename Environment>
[[gnu::noinline]] double constTotal(const double* arr, int N)
{
    return runningSum<Environment>(arr, N);
}

template <typename Environment>
[[gnu::noinline]] double mutableTotal(double* arr, int N)
{
    return runningSum<Environment>(arr, N);
}

template <typename Environment>
[[gnu::noinline]] double spanTotal(std::span<const double> values)
{
    return runningSum<Environment>(values.data(), values.size());
}

// Each resolver picks the probe of MXCSR where AVX-512 is active, and else the read of it. Its
// symbol is named by its asm label, as for the integer total's.
using ConstTotal = double (*)(const double*, int);
using MutableTotal = double (*)(double*, int);
using SpanTotal = double (*)(std::span<const double>);
ConstTotal resolveConstTotal() asm("arraysum_resolve_const_total");
MutableTotal resolveMutableTotal() asm("arraysum_resolve_mutable_total");
SpanTotal resolveSpanTotal() asm("arraysum_resolve_span_total");

[[gnu::used]] ARRAYSUM_AT_LOAD ConstTotal resolveConstTotal()
{
    return avx512Active() ? constTotal<ProbedEnvironment> : constTotal<ReadEnvironment>;
}

[[gnu::used]] ARRAYSUM_AT_LOAD MutableTotal resolveMutableTotal()
{
    return avx512Active() ? mutableTotal<ProbedEnvironment> : mutableTotal<ReadEnvironment>;
}

[[gnu::used]] ARRAYSUM_AT_LOAD SpanTotal resolveSpanTotal()
{
    return avx512Active() ? spanTotal<ProbedEnvironment> : spanTotal<ReadEnvironment>;
}

}  // namespace

double arraySum(const double* arr, int N) __attribute__((ifunc("arraysum_resolve_const_total")));
double arraySum(double* arr, int N) __attribute__((ifunc("arraysum_resolve_mutable_total")));
double arraySum(std::span<const double> values)
    __attribute__((ifunc("arraysum_resolve_span_total")));

#else

double arraySum(const double* arr, int N)
{
    return runningSum<AdditionEnvironment>(arr, N);
}

double arraySum(double* arr, int N)
{
    return runningSum<AdditionEnvironment>(arr, N);
}

// One running sum over every element of a span, however many: unlike the integer total it
// cannot be added in pieces.
double arraySum(std::span<const double> values)
{
    return runningSum<AdditionEnvironment>(values.data(), values.size());
}

#endif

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
