// Unit tests of the two summation routines, called through their external symbols, and of the
// choice of vector unit that the integer total makes.

#include <arraysum.h>

#include <gtest/gtest.h>

#include <fpu_control.h>
#include <sys/mman.h>
#include <unistd.h>

#if defined(__x86_64__) && __has_include(<sys/platform/x86.h>)
#include <sys/platform/x86.h>
#endif

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#endif

// AddressSanitizer's interface, which g++ and clang++ ship with the sanitizer itself.
#if defined(__SANITIZE_ADDRESS__)
#define ARRAYSUM_TEST_ASAN 1
#elif defined(__clang__)
#if __has_feature(address_sanitizer)
#define ARRAYSUM_TEST_ASAN 1
#endif
#endif
#if defined(ARRAYSUM_TEST_ASAN)
#include <sanitizer/asan_interface.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cfenv>
#include <cmath>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numeric>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

constexpr int intMax = std::numeric_limits<int>::max();
constexpr int intMin = std::numeric_limits<int>::min();
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double dblMax = std::numeric_limits<double>::max();

constexpr int cacheLine = 64;

// Marks bytes that the routines must not read, for AddressSanitizer.
void poison(const void* from, std::size_t bytes)
{
#if defined(ARRAYSUM_TEST_ASAN)
    __asan_poison_memory_region(from, bytes);
#else
    static_cast<void>(from);
    static_cast<void>(bytes);
#endif
}

void unpoison(const void* from, std::size_t bytes)
{
#if defined(ARRAYSUM_TEST_ASAN)
    __asan_unpoison_memory_region(from, bytes);
#else
    static_cast<void>(from);
    static_cast<void>(bytes);
#endif
}

// Elements placed so that the last one ends where an inaccessible page begins: reading anything
// at or past index N, even part of a vector, crashes the test. Where the first element must
// start at a given offset within a cache line, up to 60 bytes lie between the last one and that
// page; under AddressSanitizer they, and the bytes before the first element, are poisoned, so
// that a read outside the elements is caught there too.
template <typename T>
class GuardedArray {
public:
    explicit GuardedArray(std::span<const T> values, std::optional<int> lineOffset = {})
    {
        const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        const std::size_t dataPages = (values.size_bytes() + cacheLine + page - 1) / page;
        length_ = (dataPages + 1) * page;
        void* const mapped =
            mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) {
            std::abort();
        }
        base_ = static_cast<std::byte*>(mapped);
        guard_ = base_ + dataPages * page;
        if (mprotect(guard_, page, PROT_NONE) != 0) {
            std::abort();
        }
        std::byte* first = guard_ - values.size_bytes();
        if (lineOffset) {
            const auto address = reinterpret_cast<std::uintptr_t>(first);
            first -= (address - static_cast<std::uintptr_t>(*lineOffset)) % cacheLine;
        }
        const std::byte* const end = first + values.size_bytes();
        poison(base_, static_cast<std::size_t>(first - base_));
        poison(end, static_cast<std::size_t>(guard_ - end));
        data_ = reinterpret_cast<T*>(first);
        std::copy(values.begin(), values.end(), data_);
    }
    GuardedArray(const GuardedArray&) = delete;
    GuardedArray& operator=(const GuardedArray&) = delete;
    ~GuardedArray()
    {
        unpoison(base_, static_cast<std::size_t>(guard_ - base_));
        munmap(base_, length_);
    }

    [[nodiscard]] T* data() const { return data_; }

private:
    std::byte* base_ = nullptr;
    std::size_t length_ = 0;
    std::byte* guard_ = nullptr;
    T* data_ = nullptr;
};

std::uint64_t bits(double x)
{
    return std::bit_cast<std::uint64_t>(x);
}

std::uint64_t bits(int x)
{
    return static_cast<std::uint32_t>(x);
}

// Whether the pointer, const-pointer and span calls all give `expected`, bit for bit (any NaN
// for a NaN), on these elements placed as GuardedArray places them; if not, which call gave
// what, for which length and offset.
template <typename T>
testing::AssertionResult allCallsGive(T expected, std::span<const T> values,
                                      std::optional<int> lineOffset = {})
{
    const GuardedArray<T> array(values, lineOffset);
    const int N = static_cast<int>(values.size());
    const T* const readOnly = array.data();
    const std::array<std::pair<const char*, T>, 3> calls{{
        {"pointer", arraySum(array.data(), N)},
        {"const pointer", arraySum(readOnly, N)},
        {"span", arraySum(std::span<const T>(readOnly, values.size()))},
    }};
    for (const auto& [call, total] : calls) {
        const bool bothNaN =
            std::isnan(static_cast<double>(total)) && std::isnan(static_cast<double>(expected));
        if (!bothNaN && bits(total) != bits(expected)) {
            std::ostringstream message;
            message << std::hexfloat << "the " << call << " call gave " << total << ", not "
                    << expected << ", for N = " << N << " at offset "
                    << (lineOffset ? std::to_string(*lineOffset) : "none");
            return testing::AssertionFailure() << message.str();
        }
    }
    return testing::AssertionSuccess();
}

// 1e16 and then `ones` ones: added one at a time, each one is lost to rounding.
std::vector<double> onesAfter1e16(int ones)
{
    std::vector<double> values(static_cast<std::size_t>(ones) + 1, 1.0);
    values.front() = 1e16;
    return values;
}

template <typename T>
struct Case {
    const char* what = "";
    std::vector<T> values;
    T total{};
};

// The cases where a plain int accumulator would overflow, and the trivial ones around them.
TEST(IntegerTotal, MatchesExactTotalModulo2To32)
{
    const std::vector<Case<int>> cases = {
        {"one element", {-7}, -7},
        {"fixed report data", {1, 1, 1, 1, 1}, 5},
        {"largest plus one wraps to smallest", {intMax, 1}, intMin},
        {"smallest minus one wraps to largest", {intMin, -1}, intMax},
        {"out of range and back", {intMax, intMax, intMax, -intMax, -intMax, -intMax}, 0},
        {"down out of range and back", {intMin, intMin, 5, intMax, intMax, 2}, 5},
        {"wraps more than once", std::vector<int>(100, intMax), -100},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(allCallsGive<int>(c.total, c.values)) << c.what;
    }
}

// No element is read when there is nothing to add, so even a null pointer is harmless.
TEST(IntegerTotal, NoElementsGiveZeroWithoutReading)
{
    for (const int N : {0, -1, -1000, intMin}) {
        EXPECT_EQ(arraySum(static_cast<int*>(nullptr), N), 0) << "N = " << N;
        EXPECT_EQ(arraySum(static_cast<const int*>(nullptr), N), 0) << "N = " << N;
    }
    EXPECT_EQ(arraySum(std::span<const int>()), 0);
}

// Only the first N elements count, whatever lies behind them.
TEST(IntegerTotal, IgnoresElementsFromIndexN)
{
    std::vector<int> values(40, 1);
    values.resize(80, 1000);
    EXPECT_EQ(arraySum(values.data(), 40), 40);
}

// Bit-for-bit results of the strict left-to-right running sum from +0.0.
TEST(FloatTotal, IsTheStrictRunningSum)
{
    const std::vector<Case<double>> cases = {
        {"one element", {2.5}, 2.5},
        {"lone negative zero becomes positive zero", {-0.0}, 0.0},
        {"only negative zeros give positive zero", {-0.0, -0.0, -0.0}, 0.0},
        {"ones lost to rounding one at a time", {1e16, 1.0, 1.0}, 1e16},
        {"ones kept when they come first", {1.0, 1.0, 1e16}, 1e16 + 2.0},
        {"63 ones lost, more than any vector loop takes at once", onesAfter1e16(63), 1e16},
        {"halves of the report data",
         {0x1p-1, 0x1p-2, 0x1p-3, 0x1p-4, 0x1p-5, 0x1p-6, 0x1p-7, 0x1p-8, 0x1p-9, 0x1p-10, 0x1p-11},
         0x1.ffcp-1},
        {"overflow to infinity is not undone", {dblMax, dblMax, -dblMax}, inf},
        {"infinity absorbs finite values", {1.0, -inf, 1e308}, -inf},
        {"cancellation", {0.1, 0.2, -0.3}, 0x1p-54},
        {"rounded once, not to 64 bits and then to 53",
         {1.0, 0x1p-53 + 0x1p-105},
         0x1.0000000000001p+0},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(allCallsGive<double>(c.total, c.values)) << c.what;
    }
}

// NaN, from an element or from infinities of opposite sign, carries through to the total.
TEST(FloatTotal, NaNPropagates)
{
    const std::vector<std::vector<double>> cases = {
        {nan},
        {1.0, 2.0, nan, 3.0},
        {inf, -inf},
        {-inf, 1.0, inf, 1.0},
    };
    for (const auto& values : cases) {
        EXPECT_TRUE(allCallsGive<double>(nan, values)) << values.size() << " elements";
    }
}

TEST(FloatTotal, NoElementsGivePositiveZeroWithoutReading)
{
    for (const int N : {0, -1, intMin}) {
        EXPECT_EQ(bits(arraySum(static_cast<double*>(nullptr), N)), bits(0.0)) << "N = " << N;
        EXPECT_EQ(bits(arraySum(static_cast<const double*>(nullptr), N)), bits(0.0)) << "N = " << N;
    }
    EXPECT_EQ(bits(arraySum(std::span<const double>())), bits(0.0));
}

TEST(FloatTotal, IgnoresElementsFromIndexN)
{
    std::vector<double> values{1.0, 2.0, 3.0, nan, inf};
    EXPECT_EQ(arraySum(values.data(), 3), 6.0);
}

// Read-only data and the standard containers are summed as they are, with no cast: the build's
// -Wconversion would reject a narrowing of their sizes.
TEST(Calls, TakeContainersAndReadOnlyDataAsTheyAre)
{
    const std::vector<int> counts{3, -1, 4};
    const std::array<double, 3> weights{0.5, 0.25, 0.125};
    const std::span<const double> view(weights);
    EXPECT_EQ(arraySum(counts), 6);
    EXPECT_EQ(arraySum(counts.data(), 2), 2);
    EXPECT_EQ(arraySum(weights), 0.875);
    EXPECT_EQ(arraySum(view.first(2)), 0.75);
}

// Zeros, as many as asked for, in an anonymous mapping whose untouched pages all read as the one
// zero page, so that arrays longer than an int can count need next to no memory; a few elements
// are then set by hand.
template <typename T>
class ZeroPages {
public:
    explicit ZeroPages(std::size_t count) : bytes_(count * sizeof(T))
    {
        void* const mapped = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE,
                                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (mapped != MAP_FAILED) {
            // Where transparent huge pages are on, 2 MiB of zeros take one page fault.
            madvise(mapped, bytes_, MADV_HUGEPAGE);
            data_ = static_cast<T*>(mapped);
        }
    }
    ZeroPages(const ZeroPages&) = delete;
    ZeroPages& operator=(const ZeroPages&) = delete;
    ~ZeroPages()
    {
        if (data_ != nullptr) {
            munmap(data_, bytes_);
        }
    }

    // Null if the mapping was refused.
    [[nodiscard]] T* data() const { return data_; }

    // Out of line: clang++ 14 for 64-bit Arm merged two stores of constants 16 GiB apart into
    // one, as if the second were 8 bytes past the first.
    [[gnu::noinline]] void set(std::size_t index, T value) const { data_[index] = value; }

private:
    std::size_t bytes_;
    T* data_ = nullptr;
};

constexpr std::size_t pastIntMax = std::size_t{1} << 31;

// Why a test of long spans skips: no fault of the routines, but the kernel's refusal, as under
// vm.overcommit_memory=2, which counts even a mapping that is never written against its limit.
// Unused where size_t has 32 bits.
[[maybe_unused]] std::string refusal(std::size_t bytes)
{
    return "the kernel refused a mapping of " + std::to_string(bytes >> 30U) +
           " GiB that is never written (is vm.overcommit_memory 2?)";
}

// Every element of a span counts, however many: the total is not that of the first 2^31 - 1,
// nor of the length taken modulo 2^32, and it wraps over all of them.
TEST(LongSpan, IntegerTotalWrapsOverEveryElement)
{
    if constexpr (sizeof(std::size_t) < 8) {
        GTEST_SKIP() << "a span of int cannot be longer than INT_MAX on a 32-bit system";
    } else {
        const auto intMaxIndex = static_cast<std::size_t>(intMax);
        for (const std::size_t length : {pastIntMax + 1, (std::size_t{1} << 32) + 3}) {
            const ZeroPages<int> zeros(length);
            if (zeros.data() == nullptr) {
                GTEST_SKIP() << refusal(length * sizeof(int));
            }
            std::int64_t wide = 0;
            const std::array<std::size_t, 6> indices{0,
                                                     (std::size_t{1} << 30) - 1,
                                                     std::size_t{1} << 30,
                                                     intMaxIndex - 1,
                                                     intMaxIndex,
                                                     length - 1};
            for (const std::size_t index : indices) {
                zeros.set(index, intMax);
                wide += intMax;
            }
            const auto expected = static_cast<int>(static_cast<std::uint32_t>(wide));
            EXPECT_EQ(arraySum(std::span<const int>(zeros.data(), length)), expected)
                << length << " elements";
        }
    }
}

// A span's running sum is one sum over every element: {1e16, 0, ..., 1, 1, 0, ..., 2 - 1e16}
// with the ones at indices 2^31 - 1 and 2^31 is 2 strictly (both ones are lost to rounding), 4
// if the sum restarted at 2^31 - 1 elements, and 1e16 if the last element were left out.
TEST(LongSpan, FloatTotalIsOneRunningSum)
{
    if constexpr (sizeof(std::size_t) < 8) {
        GTEST_SKIP() << "a span of double cannot be longer than INT_MAX on a 32-bit system";
    } else {
        const std::size_t length = pastIntMax + 2;
        const ZeroPages<double> zeros(length);
        if (zeros.data() == nullptr) {
            GTEST_SKIP() << refusal(length * sizeof(double));
        }
        zeros.set(0, 1e16);
        zeros.set(pastIntMax - 1, 1.0);
        zeros.set(pastIntMax, 1.0);
        zeros.set(length - 1, 2.0 - 1e16);
        EXPECT_EQ(bits(arraySum(std::span<const double>(zeros.data(), length))), bits(2.0));
    }
}

// Every length up to 299 crosses each length at which the integer total takes another path (8,
// 16, 128 and 256 elements) and leaves every vector width's loops each remainder; the longer
// ones run its aligned loop many times.
std::vector<int> testLengths()
{
    std::vector<int> lengths(300);
    std::iota(lengths.begin(), lengths.end(), 0);
    lengths.insert(lengths.end(), {4096, 65536 + 3});
    return lengths;
}

// Against a 64-bit total reduced modulo 2^32, over full-range random elements, with the first
// element at every offset within a cache line, since the integer total aligns its loads.
TEST(IntegerTotal, AgreesWithWideReference)
{
    std::mt19937 random(20261220);
    std::uniform_int_distribution<int> element(intMin, intMax);
    std::vector<int> everyOffset;
    for (int offset = 0; offset < cacheLine; offset += static_cast<int>(sizeof(int))) {
        everyOffset.push_back(offset);
    }
    for (const int N : testLengths()) {
        std::vector<int> values(static_cast<std::size_t>(N));
        std::generate(values.begin(), values.end(), [&] { return element(random); });
        const auto wide = std::accumulate(values.begin(), values.end(), std::int64_t{0});
        const auto expected = static_cast<int>(static_cast<std::uint32_t>(wide));
        for (const int offset : everyOffset) {
            // The first wrong length ends the test, with one failure.
            ASSERT_TRUE(allCallsGive<int>(expected, values, offset));
        }
    }
}

// A sum as the reference gives it, and whether it was rounded, which raises the inexact flag.
struct Rounded {
    double value;
    bool inexact;
};

// One IEEE 754 binary64 addition, rounded once to nearest, ties to even, worked out on the
// significands as integers, so that it does not depend on the floating-point unit under test (a
// plain + on the x87 unit rounds twice, and fma under qemu's emulation of MIPS was seen to be
// wrong). Zeros, infinities and NaNs are left to +, where nothing is rounded. The conversions at
// the end are exact in the default floating-point environment, which the caller must have.
Rounded roundedOnce(double a, double b)
{
    if (a == 0.0 || b == 0.0 || !std::isfinite(a) || !std::isfinite(b)) {
        return {a + b, false};
    }
    // x is significand * 2^exponent, the significand with its implicit bit, times the sign.
    struct Parts {
        bool negative;
        int exponent;
        std::uint64_t significand;
    };
    const auto split = [](double x) {
        const auto u = std::bit_cast<std::uint64_t>(x);
        const int biased = static_cast<int>((u >> 52) & 0x7ff);
        const std::uint64_t fraction = u & ((std::uint64_t{1} << 52) - 1);
        return biased == 0
                   ? Parts{(u >> 63) != 0, -1074, fraction}
                   : Parts{(u >> 63) != 0, biased - 1075, fraction | std::uint64_t{1} << 52};
    };
    Parts x = split(a);
    Parts y = split(b);
    if (x.exponent < y.exponent) {
        std::swap(x, y);
    }
    // Ten bits below the significands keep what is shifted out of y for the rounding, and any
    // bits further down stick to the lowest one.
    constexpr int guard = 10;
    const std::uint64_t big = x.significand << guard;
    const int shift = x.exponent - y.exponent;
    std::uint64_t small = y.significand << guard;
    if (shift >= 64) {
        small = 1;
    } else if (shift > 0) {
        small = (small >> shift) | (((small << (64 - shift)) != 0) ? 1U : 0U);
    }
    bool negative = x.negative;
    std::uint64_t total = big + small;
    if (x.negative != y.negative) {
        if (small > big) {
            negative = !negative;
            total = small - big;
        } else {
            total = big - small;
        }
    }
    if (total == 0) {
        return {0.0, false};
    }
    // Keep 53 significant bits, and none below the smallest subnormal's.
    int exponent = x.exponent - guard;
    const auto width = static_cast<int>(std::bit_width(total));
    const int drop = std::max(width - 53, -1074 - exponent);
    bool inexact = false;
    if (drop > 0) {
        const std::uint64_t rest = total & ((std::uint64_t{1} << drop) - 1);
        const std::uint64_t half = std::uint64_t{1} << (drop - 1);
        total >>= drop;
        exponent += drop;
        if (rest > half || (rest == half && (total & 1) != 0)) {
            ++total;
        }
        inexact = rest != 0;
    }
    // Exact from here on: at most 2^53, and scaled by a power of two into infinity if too large,
    // which is an inexact result too.
    const double magnitude = std::ldexp(static_cast<double>(total), exponent);
    return {negative ? -magnitude : magnitude, inexact || std::isinf(magnitude)};
}

double addedOnce(double a, double b)
{
    return roundedOnce(a, b).value;
}

// The strict running sum by the reference, and whether any of its additions was rounded.
Rounded referenceTotal(std::span<const double> values)
{
    Rounded total{0.0, false};
    for (const double value : values) {
        const Rounded next = roundedOnce(total.value, value);
        total = {next.value, total.inexact || next.inexact};
    }
    return total;
}

// One addition, with the total and the inexactness that it has by definition.
struct Addition {
    const char* what;
    double a;
    double b;
    double total;
    bool inexact;

    [[nodiscard]] bool referenceAgrees() const
    {
        const Rounded sum = roundedOnce(a, b);
        return bits(sum.value) == bits(total) && sum.inexact == inexact;
    }
};

// The reference is itself right where a double rounding is not, and knows when it rounded.
TEST(FloatTotal, ReferenceRoundsOnce)
{
    const std::array<Addition, 8> additions{{
        {"just past a tie rounds up", 1.0, 0x1p-53 + 0x1p-105, 0x1.0000000000001p+0, true},
        {"a tie rounds to even", 1.0, 0x1p-53, 1.0, true},
        {"just past a tie below a power of two", 1.0, -(0x1p-54 + 0x1p-106), 0x1.fffffffffffffp-1,
         true},
        {"a bit far below breaks a tie", 0x1p53, 1.0 + 0x1p-52, 0x1p53 + 2.0, true},
        {"subnormals add exactly", 0x1p-1074, 0x1p-1073, 0x1.8p-1073, false},
        {"a subnormal lost", 1.0, 0x1p-1074, 1.0, true},
        {"overflow", dblMax, dblMax, inf, true},
        {"exact cancellation is +0", 0.5, -0.5, 0.0, false},
    }};
    for (const auto& c : additions) {
        EXPECT_TRUE(c.referenceAgrees()) << c.what;
    }
}

// Against a left fold by definition, whose every addition is rounded once, over elements whose
// magnitudes differ enough that every reordering or wider intermediate would round differently.
TEST(FloatTotal, AgreesWithLeftFoldBitForBit)
{
    std::mt19937 random(20261221);
    std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
    std::uniform_int_distribution<int> exponent(-40, 40);
    for (const int N : testLengths()) {
        std::vector<double> values(static_cast<std::size_t>(N));
        std::generate(values.begin(), values.end(), [&] {
            const double fraction = mantissa(random);
            return std::ldexp(fraction, exponent(random));
        });
        const double expected = std::accumulate(values.begin(), values.end(), 0.0, addedOnce);
        ASSERT_TRUE(allCallsGive<double>(expected, values));
    }
}

// What a caller may have set in the floating-point environment: the rounding mode, and whether
// subnormals are flushed to zero. Soft-float targets add in the compiler's runtime, which has
// neither setting and raises no exception flags.
#if (defined(__arm__) && !defined(__ARM_FP)) || defined(__mips_soft_float)
constexpr bool hasFloatEnvironment = false;
#else
constexpr bool hasFloatEnvironment = true;
#endif

// The register that glibc's <fpu_control.h> calls the control word. Its macros do not compile
// with clang for two targets, which read it here: 64-bit Arm, whose FPCR they pass through a
// 32-bit variable, and IBM Z, where they give efpc and sfpc an operand too many.
#if defined(__aarch64__)
using ControlWord = std::uint64_t;

ControlWord controlWord()
{
    ControlWord word = 0;
    asm volatile("mrs %0, fpcr" : "=r"(word));
    return word;
}

void setControlWord(ControlWord word)
{
    asm volatile("msr fpcr, %0" : : "r"(word));
}
#elif defined(__s390__)
using ControlWord = fpu_control_t;

ControlWord controlWord()
{
    ControlWord word = 0;
    asm volatile("efpc %0" : "=d"(word));
    return word;
}

void setControlWord(ControlWord word)
{
    asm volatile("sfpc %0" : : "d"(word));
}
#else
using ControlWord = fpu_control_t;

ControlWord controlWord()
{
    ControlWord word = 0;
    _FPU_GETCW(word);
    return word;
}

void setControlWord(ControlWord word)
{
    _FPU_SETCW(word);
}
#endif

// The bits that flush subnormals to zero in the register that glibc's <fpu_control.h> calls the
// control word: FZ on Arm, FS on MIPS, NI on POWER. On x86 they are FTZ and DAZ in MXCSR. The
// x87 unit, IBM Z and RISC-V have no such mode.
#if defined(__aarch64__) || (defined(__arm__) && defined(__ARM_FP)) || defined(__mips_hard_float)
constexpr ControlWord flushBits = 1U << 24;
#elif defined(__powerpc__)
constexpr ControlWord flushBits = 0x4;
#else
constexpr ControlWord flushBits = 0;
#endif
#if defined(__SSE2__)
constexpr unsigned mxcsrFlushBits = 0x8040;
#else
constexpr unsigned mxcsrFlushBits = 0;
#endif
constexpr bool canFlush = flushBits != 0 || mxcsrFlushBits != 0;

// The bits of the control word that the additions may change: its exception flags, and on
// POWER and MIPS the result's class and the condition codes. The rest are the caller's.
#if defined(__arm__)
constexpr ControlWord flagBits = 0xf000009f;
#elif defined(__powerpc__)
constexpr ControlWord flagBits = 0xffffff00;
#elif defined(__mips__)
constexpr ControlWord flagBits = 0xfe83f07c;
#elif defined(__s390__)
constexpr ControlWord flagBits = 0x00ffff00;
#elif defined(__riscv)
constexpr ControlWord flagBits = 0x1f;
#else
constexpr ControlWord flagBits = 0;
#endif

// Every control setting of the floating-point units, without the exception flags: the x87
// control word or its equivalent, and on x86 MXCSR too.
std::uint64_t floatControls()
{
    std::uint64_t settings = controlWord() & ~flagBits;
#if defined(__SSE__)
    settings |= std::uint64_t{_mm_getcsr() & ~0x3fU} << 32U;
#endif
    return settings;
}

bool flushing()
{
    bool on = (controlWord() & flushBits) != 0;
#if defined(__SSE2__)
    on = on || (_mm_getcsr() & mxcsrFlushBits) != 0;
#endif
    return on;
}

// The floating-point environment as the object found it, set back as it ends.
class SavedEnvironment {
public:
    SavedEnvironment() { std::fegetenv(&saved_); }
    SavedEnvironment(const SavedEnvironment&) = delete;
    SavedEnvironment& operator=(const SavedEnvironment&) = delete;
    ~SavedEnvironment() { std::fesetenv(&saved_); }

private:
    std::fenv_t saved_{};
};

struct CallerSetting {
    const char* name;
    int rounding;
    bool flush;
};

// Whether the setting could be made: every rounding mode and flushing where the unit has them.
testing::AssertionResult applied(const CallerSetting& setting)
{
    std::fesetenv(FE_DFL_ENV);
    if (std::fesetround(setting.rounding) != 0 || std::fegetround() != setting.rounding) {
        return testing::AssertionFailure() << "the rounding mode " << setting.name << " is not set";
    }
    if (setting.flush) {
        setControlWord(controlWord() | flushBits);
#if defined(__SSE2__)
        _mm_setcsr(_mm_getcsr() | mxcsrFlushBits);
#endif
        if (!flushing()) {
            return testing::AssertionFailure() << "subnormals are not flushed for " << setting.name;
        }
    }
    return testing::AssertionSuccess();
}

// Each rounding mode, with subnormals kept and, where the unit can, flushed to zero.
std::vector<CallerSetting> callerSettings()
{
    if constexpr (!hasFloatEnvironment) {
        return {{"to nearest", FE_TONEAREST, false}};
    }
    const std::array<std::pair<const char*, int>, 4> modes{{
        {"to nearest", FE_TONEAREST},
        {"upward", FE_UPWARD},
        {"downward", FE_DOWNWARD},
        {"toward zero", FE_TOWARDZERO},
    }};
    std::vector<CallerSetting> settings;
    for (const bool flush : {false, true}) {
        for (const auto& [name, rounding] : modes) {
            if (canFlush || !flush) {
                settings.push_back({name, rounding, flush});
            }
        }
    }
    return settings;
}

// Sums whose bits depend on the rounding mode or on keeping subnormals, long enough for every
// path of the additions.
std::vector<std::vector<double>> environmentCases()
{
    std::vector<std::vector<double>> cases = {
        {0x1p-1074, 0x1p-1074},
        {0x1p-1022, -0x1.8p-1023},
        {1.0, 0x1p-1074},
        {1.0, 0x1p-60},
        {-1.0, -0x1p-60},
        {1.0, 0x1p-53},
        {1.0 + 0x1p-52, 0x1p-53},
        {1.0, 0x1p-53 + 0x1p-105},
        {-0.0},
        {0.5, -0.5},
        {dblMax, dblMax},
        {-dblMax, -dblMax * 0x1p-53},
        {0x1p-1, 0x1p-2, 0x1p-3, 0x1p-4, 0x1p-5, 0x1p-6, 0x1p-7, 0x1p-8, 0x1p-9, 0x1p-10, 0x1p-11},
        std::vector<double>(19, 0x1p-1074),
        // Beyond the largest double only at the last addition, in a turn of the loop and after.
        std::vector<double>(8, 0x1p1021),
        {0x1p1021, 0x1p1021, 0x1p1021, 0x1p1021, 0x1p1021, 0x1p1021, 0x1p1021, 0x1p1020, 0x1p1022},
        // Below the smallest normal only at the last addition, in a turn of the loop and after.
        {0x1p-1020, -0x1p-1021, -0x1p-1022, -0x1.8p-1023},
        {0x1p-1019, -0x1p-1022, -0x1p-1022, -0x1p-1022, -0x1p-1022, -0x1p-1022, -0x1p-1022,
         -0x1p-1022, -0x1p-1023},
    };
    std::vector<double> ulps(17, 0x1p-60);
    ulps.front() = 1.0;
    cases.push_back(ulps);
    return cases;
}

// The strict running sum of each case in the default environment, by the reference.
std::vector<Rounded> environmentTotals(const std::vector<std::vector<double>>& cases)
{
    const SavedEnvironment callers;
    std::fesetenv(FE_DFL_ENV);
    std::vector<Rounded> totals(cases.size());
    std::transform(cases.begin(), cases.end(), totals.begin(),
                   [](const std::vector<double>& values) { return referenceTotal(values); });
    return totals;
}

// A division by zero of the caller's own, raising its flag before a call.
void divideByZero()
{
    volatile double zero = 0.0;
    volatile double infinite = 1.0 / zero;
    static_cast<void>(infinite);
}

// Each overload of the double total, named.
const std::array<std::pair<const char*, double (*)(std::span<double>)>, 3> doubleTotalCalls{{
    {"pointer", [](std::span<double> v) { return arraySum(v.data(), static_cast<int>(v.size())); }},
    {"const pointer",
     [](std::span<double> v) {
         return arraySum(static_cast<const double*>(v.data()), static_cast<int>(v.size()));
     }},
    {"span", [](std::span<double> v) { return arraySum(std::span<const double>(v)); }},
}};

#if defined(__i386__)
// The i386 ABI returns a double in st(0), whose exponent is wider than a double's at every x87
// precision. A function that returns long double returns it there too: called so, the pointer
// call shows all that the register holds, which must be the double itself. (Both types' values
// are returned alike by this ABI, and the cast through void (*)() only names the same code.)
long double returnedRegister(const double* arr, int N)
{
    using Double = double (*)(const double*, int);
    using Wide = long double (*)(const double*, int);
    const auto generic = reinterpret_cast<void (*)()>(static_cast<Double>(arraySum));
    return reinterpret_cast<Wide>(generic)(arr, N);
}
#endif

// Whether each call gives the default environment's bits for `values` in whatever environment
// is set, and leaves it as it found it: the same controls, the inexact flag raised exactly when
// an addition was rounded, and the caller's own flags still raised.
testing::AssertionResult givesDefaultBitsHere(std::span<const double> values, Rounded expected)
{
    const int N = static_cast<int>(values.size());
    std::vector<double> copy(values.begin(), values.end());
    for (const auto& [call, sum] : doubleTotalCalls) {
        std::feclearexcept(FE_ALL_EXCEPT);
        divideByZero();
        const std::uint64_t before = floatControls();
        const double total = sum(copy);
        const std::uint64_t after = floatControls();
        const bool inexact = std::fetestexcept(FE_INEXACT) != 0;
        const bool callersFlag = std::fetestexcept(FE_DIVBYZERO) != 0;
        std::ostringstream problem;
        problem << std::hexfloat;
        if (bits(total) != bits(expected.value)) {
            problem << "gave " << total << ", not " << expected.value << "; ";
        }
        if (after != before) {
            problem << "changed the controls from 0x" << std::hex << before << " to 0x" << after
                    << "; ";
        }
        if (hasFloatEnvironment && inexact != expected.inexact) {
            problem << (inexact ? "raised" : "did not raise") << " the inexact flag; ";
        }
        if (hasFloatEnvironment && !callersFlag) {
            problem << "cleared the caller's division-by-zero flag; ";
        }
        if (!problem.str().empty()) {
            return testing::AssertionFailure()
                   << "the " << call << " call of " << N << " elements " << problem.str();
        }
    }
#if defined(__i386__)
    const long double returned = returnedRegister(copy.data(), N);
    const long double wanted = expected.value;
    if (returned != wanted && !(std::isnan(returned) && std::isnan(wanted))) {
        return testing::AssertionFailure()
               << "the call of " << N << " elements returned " << returned
               << " in st(0), not the double " << expected.value;
    }
#endif
    return testing::AssertionSuccess();
}

// Whatever rounding mode a caller left, with subnormals flushed or not, the double total is the
// running sum of the default environment, and the caller's settings come back unchanged.
TEST(FloatEnvironment, EveryCallerSettingGivesTheDefaultBits)
{
    const auto cases = environmentCases();
    const auto totals = environmentTotals(cases);
    const SavedEnvironment callers;
    for (const CallerSetting& setting : callerSettings()) {
        ASSERT_TRUE(applied(setting));
        for (std::size_t i = 0; i < cases.size(); ++i) {
            EXPECT_TRUE(givesDefaultBitsHere(cases[i], totals[i]))
                << "rounding " << setting.name << (setting.flush ? ", flushing" : "") << ", case "
                << i;
        }
    }
}

// As the program started: flushing where it was linked with -ffast-math and the unit can
// flush, which the test that runs it so says in ARRAYSUM_STARTS_FLUSHING.
TEST(FloatEnvironment, AsTheProgramStarted)
{
    EXPECT_EQ(flushing(), canFlush && std::getenv("ARRAYSUM_STARTS_FLUSHING") != nullptr);
    const auto cases = environmentCases();
    const auto totals = environmentTotals(cases);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_TRUE(givesDefaultBitsHere(cases[i], totals[i])) << "case " << i;
    }
}

// The exception flags that the strict running sum's own additions raise, by the reference:
// inexact where one is rounded, overflow where finite operands give an infinity, invalid where
// they give a NaN. None underflows: a sum of two doubles that is below the smallest normal is a
// multiple of the smallest subnormal, so it is exact. The caller must have the default
// environment.
int additionFlags(std::span<const double> values)
{
    int flags = 0;
    double total = 0.0;
    for (const double value : values) {
        const Rounded next = roundedOnce(total, value);
        const bool finite = std::isfinite(total) && std::isfinite(value);
        flags |= next.inexact ? FE_INEXACT : 0;
        flags |= finite && std::isinf(next.value) ? FE_OVERFLOW : 0;
        flags |=
            !std::isnan(total) && !std::isnan(value) && std::isnan(next.value) ? FE_INVALID : 0;
        total = next.value;
    }
    return flags;
}

std::string flagNames(int flags)
{
    std::string names;
    for (const auto& [flag, name] : std::array<std::pair<int, const char*>, 5>{{
             {FE_INEXACT, " inexact"},
             {FE_UNDERFLOW, " underflow"},
             {FE_OVERFLOW, " overflow"},
             {FE_DIVBYZERO, " division-by-zero"},
             {FE_INVALID, " invalid"},
         }}) {
        names += (flags & flag) != 0 ? name : "";
    }
    return names.empty() ? " none" : names;
}

// Whatever the caller's setting, each call raises the flags that its additions raise in the
// default environment, and no others: asking whether the environment is the default, and
// setting it, raises none. Every setting and case is checked in one loop, which clang-tidy counts
// as complex.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
TEST(FloatEnvironment, RaisesOnlyTheFlagsOfItsAdditions)
{
    const auto cases = environmentCases();
    std::vector<int> flags(cases.size());
    {
        const SavedEnvironment callers;
        std::fesetenv(FE_DFL_ENV);
        std::transform(cases.begin(), cases.end(), flags.begin(),
                       [](const std::vector<double>& values) { return additionFlags(values); });
    }
    const SavedEnvironment callers;
    for (const CallerSetting& setting : callerSettings()) {
        ASSERT_TRUE(applied(setting));
        for (std::size_t i = 0; i < cases.size(); ++i) {
            std::vector<double> copy(cases[i]);
            for (const auto& [call, sum] : doubleTotalCalls) {
                std::feclearexcept(FE_ALL_EXCEPT);
                static_cast<void>(sum(copy));
                const int raised = hasFloatEnvironment ? std::fetestexcept(FE_ALL_EXCEPT) : 0;
                const int wanted = hasFloatEnvironment ? flags[i] : 0;
                EXPECT_EQ(flagNames(raised), flagNames(wanted))
                    << "the " << call << " call, rounding " << setting.name
                    << (setting.flush ? ", flushing" : "") << ", case " << i;
            }
        }
    }
}

// Sums whose every addition is exact and whose every partial sum is zero or normal: their
// additions raise no flag, so they trap nowhere, whichever exceptions the caller unmasked. Long
// enough for every path of the additions.
std::vector<std::vector<double>> exactCases()
{
    return {
        {-0.0},
        {0.5, -0.5},
        {1.0, 0x1p-52},
        {dblMax, -dblMax},
        {0x1p-1022, 0x1p-1022},
        {-0x1p-1022, 0x1p-1020},
        {0x1p-1, 0x1p-2, 0x1p-3, 0x1p-4, 0x1p-5, 0x1p-6, 0x1p-7, 0x1p-8, 0x1p-9, 0x1p-10, 0x1p-11},
        std::vector<double>(37, -0.25),
    };
}

// Where a trap would strike next, for the handler of SIGFPE to name: written before each call.
std::array<char, 128> nextCall{};

// A trap ends the process, whose exit status fails the test: the handler names the call, and
// nothing after a trap could be trusted. ctest runs each test in a process of its own.
void reportTrap(int /*signal*/)
{
    constexpr std::string_view trapped = "SIGFPE in ";
    static_cast<void>(write(STDERR_FILENO, trapped.data(), trapped.size()));
    static_cast<void>(write(STDERR_FILENO, nextCall.data(), std::strlen(nextCall.data())));
    std::_Exit(1);
}

// SIGFPE handled by reportTrap while the object lives.
class TrapsReported {
public:
    TrapsReported()
    {
        struct sigaction reporting = {};
        reporting.sa_handler = reportTrap;
        sigemptyset(&reporting.sa_mask);
        sigaction(SIGFPE, &reporting, &saved_);
    }
    TrapsReported(const TrapsReported&) = delete;
    TrapsReported& operator=(const TrapsReported&) = delete;
    ~TrapsReported() { sigaction(SIGFPE, &saved_, nullptr); }

private:
    struct sigaction saved_ = {};
};

// What one call gave with every exception unmasked.
struct Unmasked {
    const char* call;
    std::size_t index;
    double total;
    int raised;
};

// Every call on every case, in every caller setting with every exception unmasked: no trap,
// `totals`' bits and no flag raised. All the calls of a setting are made before any is checked,
// so that nothing but the calls adds while the exceptions are unmasked. `names` tells the cases
// apart in the messages.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
void expectNoTrapInAnySetting(std::vector<std::vector<double>>& cases,
                              const std::vector<double>& totals,
                              const std::vector<std::string>& names)
{
    const TrapsReported traps;
    for (const CallerSetting& setting : callerSettings()) {
        ASSERT_TRUE(applied(setting));
        ASSERT_NE(feenableexcept(FE_ALL_EXCEPT), -1) << "rounding " << setting.name;
        const std::string where =
            std::string("rounding ") + setting.name + (setting.flush ? ", flushing" : "");
        std::vector<Unmasked> seen;
        seen.reserve(cases.size() * doubleTotalCalls.size());
        for (std::size_t i = 0; i < cases.size(); ++i) {
            for (const auto& [call, sum] : doubleTotalCalls) {
                std::snprintf(nextCall.data(), nextCall.size(), "the %s call, %s, %s\n", call,
                              where.c_str(), names[i].c_str());
                const double total = sum(cases[i]);
                seen.push_back({call, i, total, std::fetestexcept(FE_ALL_EXCEPT)});
                std::feclearexcept(FE_ALL_EXCEPT);
            }
        }
        std::fesetenv(FE_DFL_ENV);
        for (const Unmasked& one : seen) {
            EXPECT_EQ(bits(one.total), bits(totals[one.index]))
                << std::hexfloat << "the " << one.call << " call gave " << one.total << ", not "
                << totals[one.index] << "; " << where << ", " << names[one.index];
            EXPECT_EQ(flagNames(one.raised), flagNames(0))
                << "the " << one.call << " call, " << where << ", " << names[one.index];
        }
    }
}

// With every exception unmasked (glibc's feenableexcept), exact data traps nowhere, gives the
// default bits and raises no flag in every caller setting: the call's own check of the
// environment and its setting of the default raise no exception, even one that the caller
// would take as a trap. Every setting and case is checked in one loop, as above.
TEST(FloatEnvironment, ExactDataTrapsNowhereWithEveryExceptionUnmasked)
{
    if constexpr (!hasFloatEnvironment) {
        GTEST_SKIP() << "additions in software raise no exceptions";
    }
    auto cases = exactCases();
    std::vector<double> totals;
    std::vector<std::string> names;
    for (const Rounded& total : environmentTotals(cases)) {
        ASSERT_FALSE(total.inexact) << "case " << totals.size() << " is not exact";
        names.push_back("case " + std::to_string(totals.size()));
        totals.push_back(total.value);
    }
    const SavedEnvironment callers;
    std::feclearexcept(FE_ALL_EXCEPT);
    if (feenableexcept(FE_ALL_EXCEPT) == -1) {
        GTEST_SKIP() << "this floating-point unit cannot trap";
    }
    expectNoTrapInAnySetting(cases, totals, names);
}

// Long arrays, which the double total adds in blocks of 2048 elements, with vectors wherever no
// partial sum of a block can round: kinds of data for which it can and cannot, at lengths that
// end a block, or a block's first 16 elements, a little before, at or after them. Each kind is a
// function of the length, and the same on every run.
struct LongData {
    const char* what;
    std::vector<double> (*make)(std::size_t n);
};

// Around where the vector paths start, 192 elements, and around 96.
constexpr std::array<std::size_t, 16> longLengths{
    95,   96,   97,   191,       192,       193,       512,          1000,
    2047, 2048, 2049, 4096 + 15, 4096 + 16, 4096 + 17, 3 * 2048 + 5, 20'000};

// Elements from `element(random, i)` for i = 0, 1, ... n - 1.
template <typename Element>
std::vector<double> generated(std::size_t n, Element element)
{
    std::mt19937_64 random(20270103 + n);
    std::vector<double> values(n);
    for (std::size_t i = 0; i < n; ++i) {
        values[i] = element(random, i);
    }
    return values;
}

// The next number of the generator, which changes its state. cppcheck takes that call for one
// that does not, and would have its callers take the generator by const reference: this is the
// one function that makes it.
// cppcheck-suppress constParameter
// cppcheck-suppress constParameterReference
std::uint64_t draw(std::mt19937_64& random)
{
    return random();
}

double int32Element(std::mt19937_64& random)
{
    return static_cast<double>(static_cast<std::int32_t>(draw(random)));
}

// A quiet NaN with the payload given in its lowest bits. From the target's own quiet NaN:
// MIPS's older encoding has the quiet bit clear.
double nanWithPayload(std::uint64_t payload)
{
    return std::bit_cast<double>(bits(nan) ^ payload);
}

const std::array<LongData, 25> longData{{
    // Integers of 32 bits, of both signs: exact in every block.
    {"int32 values",
     [](std::size_t n) {
         return generated(n, [](std::mt19937_64& r, std::size_t) { return int32Element(r); });
     }},
    // Small counts of one sign, and their negatives.
    {"counts 0 to 9",
     [](std::size_t n) {
         return generated(
             n, [](std::mt19937_64& r, std::size_t) { return static_cast<double>(draw(r) % 10); });
     }},
    {"negative counts",
     [](std::size_t n) {
         return generated(n, [](std::mt19937_64& r, std::size_t) {
             return -static_cast<double>(draw(r) % 1000);
         });
     }},
    // Negative integers up to 2^40: each block is exact on its own, but from some 16 Ki elements
    // the running sum is past 2^53, and every addition to it rounds.
    {"negative integers up to 2^40",
     [](std::size_t n) {
         return generated(n, [](std::mt19937_64& r, std::size_t) {
             return -static_cast<double>(draw(r) >> 24U);
         });
     }},
    // Integers near 2^53, where the strict sum rounds.
    {"integers near 2^53",
     [](std::size_t n) {
         return generated(n, [](std::mt19937_64& r, std::size_t) {
             return 0x1p53 - static_cast<double>(draw(r) % 4096);
         });
     }},
    // Each element followed by its negative, in the next lane: a zero total, +0.0.
    {"cancelling pairs",
     [](std::size_t n) {
         return generated(n, [last = 0.0](std::mt19937_64& r, std::size_t i) mutable {
             last = i % 2 == 0 ? int32Element(r) : -last;
             return last;
         });
     }},
    // Negative zeros alone: +0.0.
    {"negative zeros", [](std::size_t n) { return std::vector<double>(n, -0.0); }},
    // Multiples of 2^-10, of both signs.
    {"dyadic fractions",
     [](std::size_t n) {
         return generated(n, [](std::mt19937_64& r, std::size_t) {
             return std::ldexp(static_cast<double>(static_cast<std::int16_t>(draw(r))), -10);
         });
     }},
    // The report's halves, over and over.
    {"halves to 2^-11",
     [](std::size_t n) {
         return generated(n, [](std::mt19937_64&, std::size_t i) {
             return std::ldexp(1.0, -1 - static_cast<int>(i % 11));
         });
     }},
    // 2^54 and then 2.0s: each is lost to rounding, a tie to even; 2.0's biased exponent, 1024,
    // has ten trailing zeros, which its fraction's count must leave out.
    {"2^54 and then twos",
     [](std::size_t n) {
         return generated(n, [](std::mt19937_64&, std::size_t i) { return i == 0 ? 0x1p54 : 2.0; });
     }},
    // +2^1023 and -2^1023 in turn: exact one after another, beyond the largest double if any two
    // of one sign are added first.
    {"alternating 2^1023",
     [](std::size_t n) {
         return generated(
             n, [](std::mt19937_64&, std::size_t i) { return i % 2 == 0 ? 0x1p1023 : -0x1p1023; });
     }},
    // The same after 16 elements of 1 and -1 in turn, which a block's first test passes.
    {"alternating 2^1023 after ones",
     [](std::size_t n) {
         return generated(n, [](std::mt19937_64&, std::size_t i) {
             return (i % 2 == 0 ? 1.0 : -1.0) * (i < 16 ? 1.0 : 0x1p1023);
         });
     }},
    // Integers times 2^-1022: every partial sum zero or normal.
    {"integers times 2^-1022",
     [](std::size_t n) {
         return generated(n, [](std::mt19937_64& r, std::size_t) {
             return std::ldexp(static_cast<double>(static_cast<int>(draw(r) % 2001) - 1000), -1022);
         });
     }},
    // 1.5 * 2^-1022 and -2^-1022 in turn: exact, but the partial sums 2^-1023 are subnormal.
    {"subnormal partial sums",
     [](std::size_t n) {
         return generated(n, [](std::mt19937_64&, std::size_t i) {
             return i % 2 == 0 ? 0x1.8p-1022 : -0x1p-1022;
         });
     }},
    // Subnormal elements: integers times 2^-1074, and after a zero, times 2^-1060, whose
    // fractions have the trailing zeros that a block of normal ones would need.
    {"subnormals",
     [](std::size_t n) {
         return generated(n, [](std::mt19937_64& r, std::size_t) {
             return std::ldexp(static_cast<double>(draw(r) % 1000), -1074);
         });
     }},
    {"subnormals with trailing zeros",
     [](std::size_t n) {
         return generated(n, [](std::mt19937_64& r, std::size_t i) {
             return i == 0 ? 0.0 : std::ldexp(static_cast<double>(draw(r) % 1000), -1060);
         });
     }},
    // Integers, and last 2^-60, whose addition alone rounds: exact until the last element of the
    // last block.
    {"inexact at the last element",
     [](std::size_t n) {
         return generated(n, [n](std::mt19937_64& r, std::size_t i) {
             return i + 1 == n ? 0x1p-60 : int32Element(r);
         });
     }},
    // Integers, and 0.5 at the first element of the last 2048: inexact only late.
    {"a half late",
     [](std::size_t n) {
         return generated(n, [n](std::mt19937_64& r, std::size_t i) {
             return i + 2048 == n ? 0.5 : int32Element(r) * 0x1p20;
         });
     }},
    // 2^52 - 15287 + 0.5 and then threes: the first block fails, and the running sum that it
    // carries keeps its half until it passes 2^52, at element 1000 of the third block, the
    // first that is tested again. The strict sum rounds 2^52 + 1.5 up to even there; added as a
    // block to the sum, the threes would round once, at their end, down to another even.
    {"a half carried into integers",
     [](std::size_t n) {
         return generated(n, [](std::mt19937_64&, std::size_t i) {
             return i == 0 ? 0x1p52 - 15287.0 + 0.5 : 3.0;
         });
     }},
    // Uniform reals in [0, 1).
    {"uniform reals",
     [](std::size_t n) {
         return generated(n, [](std::mt19937_64& r, std::size_t) {
             return std::uniform_real_distribution<double>(0.0, 1.0)(r);
         });
     }},
    // Decimals of two places.
    {"decimals",
     [](std::size_t n) {
         return generated(n, [](std::mt19937_64& r, std::size_t) {
             return static_cast<double>(draw(r) % 100'000) / 100.0;
         });
     }},
    // Integers until a NaN with one payload, then one with another: the first one's comes out.
    // (Its payload is the greater, which the x87 unit keeps of two NaNs.)
    {"NaNs among integers",
     [](std::size_t n) {
         return generated(n, [n](std::mt19937_64& r, std::size_t i) {
             return i == n / 2   ? nanWithPayload(0x5678)
                    : i == n - 3 ? nanWithPayload(0x1234)
                                 : int32Element(r);
         });
     }},
    // An infinity among integers.
    {"infinity among integers",
     [](std::size_t n) {
         return generated(n, [n](std::mt19937_64& r, std::size_t i) {
             return i == n - 20 ? -inf : int32Element(r);
         });
     }},
    // Infinities of both signs: a NaN.
    {"infinities of both signs",
     [](std::size_t n) {
         return generated(n, [n](std::mt19937_64& r, std::size_t i) {
             return i == 3 ? inf : i == n - 1 ? -inf : int32Element(r);
         });
     }},
    // Integers whose running sum passes the largest double: overflow.
    {"overflow",
     [](std::size_t n) {
         return generated(n, [](std::mt19937_64& r, std::size_t) {
             return std::ldexp(static_cast<double>(draw(r) % 1000), 1013);
         });
     }},
}};

// A total and the exception flags that its additions raised; on SSE, also whether one of them
// had a subnormal operand.
struct Flagged {
    double total{};
    int flags{};
    bool subnormalOperand = false;
};

// SSE's flag for a subnormal operand, MXCSR's bit 1, which <cfenv> leaves out. The vector
// additions of a block must raise it exactly where the strict sum does: none of their partial
// sums may be subnormal. Checked where the routines' own additions raise it: not where they add
// on the x87 unit, nor under an emulation that keeps no such flag.
bool subnormalOperandRaised()
{
#if defined(__SSE2_MATH__)
    return (_mm_getcsr() & 0x2U) != 0;
#else
    return false;
#endif
}

void clearSubnormalOperand()
{
#if defined(__SSE2_MATH__)
    _mm_setcsr(_mm_getcsr() & ~0x2U);
#endif
}

bool raisesSubnormalOperand()
{
    static const bool raises = [] {
        std::array<double, 2> tinyThenOne{0x1p-1074, 1.0};
        clearSubnormalOperand();
        static_cast<void>(arraySum(tinyThenOne.data(), 2));
        const bool raised = subnormalOperandRaised();
        clearSubnormalOperand();
        return raised;
    }();
    return raises;
}

// Whether some addition of the strict running sum has a subnormal operand, where the unit says so.
bool strictSubnormalOperand(std::span<const double> values)
{
    // cppcheck-suppress knownConditionTrueFalse ; cppcheck takes MXCSR's flag as never set.
    if (!raisesSubnormalOperand()) {
        return false;
    }
    double sum = 0.0;
    for (const double value : values) {
        if (std::fpclassify(sum) == FP_SUBNORMAL || std::fpclassify(value) == FP_SUBNORMAL) {
            return true;
        }
        sum = referenceTotal(std::array{sum, value}).value;
    }
    return false;
}

// Where the total keeps a NaN's payload, and is compared bit for bit. x86's additions keep the
// NaN of the operand in the register that they write. Elsewhere any NaN will do: RISC-V gives its
// one canonical NaN, and 64-bit Arm keeps the first operand's, which clang++ -ffast-math may make
// the element.
#if defined(__i386__) || defined(__x86_64__)
constexpr bool keepsFirstNaN = true;
#else
constexpr bool keepsFirstNaN = false;
#endif

// Whether the running sum, once a NaN, keeps it when it meets another: optimised, the compiler
// adds each element to the register of the sum, and the first NaN met comes out; at -O0 g++ adds
// the sum to the element's, and the last one does. Asked of two elements, which no vector adds.
bool sumKeepsItsNaN()
{
    std::array<double, 2> two{nanWithPayload(0x5678), nanWithPayload(0x1234)};
    return bits(arraySum(two.data(), 2)) == bits(two[0]);
}

// What each call gives for `values`, placed as GuardedArray places them, with the flags it
// raised; and whether it is `expected`, bit for bit (a NaN's payload too).
testing::AssertionResult allCallsGiveWithFlags(const Flagged& expected,
                                               std::span<const double> values,
                                               bool withFlags = true)
{
    const GuardedArray<double> array(values);
    const std::span<double> elements(array.data(), values.size());
    for (const auto& [call, sum] : doubleTotalCalls) {
        std::feclearexcept(FE_ALL_EXCEPT);
        clearSubnormalOperand();
        const double total = sum(elements);
        const int raised =
            hasFloatEnvironment && withFlags ? std::fetestexcept(FE_ALL_EXCEPT) : expected.flags;
        // cppcheck-suppress knownConditionTrueFalse ; cppcheck takes MXCSR's flag as never set.
        const bool subnormal = withFlags && raisesSubnormalOperand() ? subnormalOperandRaised()
                                                                     : expected.subnormalOperand;
        const bool same = bits(total) == bits(expected.total) ||
                          (!keepsFirstNaN && std::isnan(total) && std::isnan(expected.total));
        if (!same || raised != expected.flags || subnormal != expected.subnormalOperand) {
            const auto operand = [](bool set) { return set ? " subnormal-operand" : ""; };
            return testing::AssertionFailure()
                   << "the " << call << " call gave 0x" << std::hex << bits(total) << " raising"
                   << flagNames(raised) << operand(subnormal) << ", not 0x" << bits(expected.total)
                   << " raising" << flagNames(expected.flags) << operand(expected.subnormalOperand)
                   << ", for N = " << std::dec << values.size();
        }
    }
    return testing::AssertionSuccess();
}

// The strict running sum by the reference, and its flags: in the default environment. The
// reference leaves NaNs to the test's own +, whose operands the compiler may swap. The running
// sum keeps the first NaN element that it meets, until then a number, or takes each one's in
// turn (sumKeepsItsNaN), quieted.
Flagged strictReference(std::span<const double> values)
{
    Flagged strict{referenceTotal(values).value, hasFloatEnvironment ? additionFlags(values) : 0,
                   strictSubnormalOperand(values)};
    const auto isNaN = [](double x) { return std::isnan(x); };
    const auto firstNaN = std::find_if(values.begin(), values.end(), isNaN);
    if (keepsFirstNaN && firstNaN != values.end()) {
        const auto before = static_cast<std::size_t>(firstNaN - values.begin());
        const std::uint64_t quiet = std::uint64_t{1} << 51U;
        if (!sumKeepsItsNaN()) {
            strict.total = std::bit_cast<double>(
                bits(*std::find_if(values.rbegin(), values.rend(), isNaN)) | quiet);
        } else if (!std::isnan(referenceTotal(values.first(before)).value)) {
            strict.total = std::bit_cast<double>(bits(*firstNaN) | quiet);
        }
    }
    return strict;
}

// Long arrays give the strict running sum, bit for bit, whichever of them the total could add
// with vectors. (valgrind, which runs this suite, keeps no exception flags: the flags are
// checked below, in FloatEnvironment.)
TEST(FloatTotal, LongArraysAreTheStrictSum)
{
    const SavedEnvironment callers;
    std::fesetenv(FE_DFL_ENV);
    for (const LongData& data : longData) {
        for (const std::size_t n : longLengths) {
            const std::vector<double> values = data.make(n);
            EXPECT_TRUE(allCallsGiveWithFlags(strictReference(values), values, false)) << data.what;
        }
    }
}

// Long runs of integers whose sum leaves 2^53 far behind: each block is exact by itself, but not
// once added to the running sum.
TEST(FloatTotal, LongSumsPast2To53AreTheStrictSum)
{
    const SavedEnvironment callers;
    std::fesetenv(FE_DFL_ENV);
    for (const std::size_t n : {std::size_t{1} << 16, std::size_t{1} << 20}) {
        const std::vector<double> values = longData[3].make(n);
        EXPECT_TRUE(allCallsGiveWithFlags(strictReference(values), values, false))
            << n << " elements";
    }
}

// Long arrays raise the strict running sum's flags and no others, in the default environment.
TEST(FloatEnvironment, LongArraysRaiseTheStrictSumsFlags)
{
    const SavedEnvironment callers;
    std::fesetenv(FE_DFL_ENV);
    for (const LongData& data : longData) {
        for (const std::size_t n : longLengths) {
            const std::vector<double> values = data.make(n);
            EXPECT_TRUE(allCallsGiveWithFlags(strictReference(values), values)) << data.what;
        }
    }
    const std::vector<double> past2To53 = longData[3].make(std::size_t{1} << 16);
    EXPECT_TRUE(allCallsGiveWithFlags(strictReference(past2To53), past2To53));
}

// In every rounding mode, and with subnormals flushed, long arrays give the default
// environment's bits and flags, and leave the caller's controls as they were.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
TEST(FloatEnvironment, LongArraysGiveTheDefaultBitsAndFlagsInEveryCallerSetting)
{
    const SavedEnvironment callers;
    constexpr std::array<std::size_t, 5> lengths{96, 512, 2048, 4096 + 16, 3 * 2048 + 5};
    std::vector<std::vector<double>> cases;
    std::vector<Flagged> expected;
    std::fesetenv(FE_DFL_ENV);
    for (const LongData& data : longData) {
        for (const std::size_t n : lengths) {
            cases.push_back(data.make(n));
            expected.push_back(strictReference(cases.back()));
        }
    }
    for (const CallerSetting& setting : callerSettings()) {
        ASSERT_TRUE(applied(setting));
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const std::uint64_t before = floatControls();
            EXPECT_TRUE(allCallsGiveWithFlags(expected[i], cases[i]))
                << longData[i / lengths.size()].what << ", rounding " << setting.name
                << (setting.flush ? ", flushing" : "");
            EXPECT_EQ(floatControls(), before) << longData[i / lengths.size()].what;
        }
    }
}

// With every exception unmasked, long arrays whose strict sum raises no flag trap nowhere, in
// every caller setting: nothing that the total adds before it knows a block to be exact raises
// an exception.
TEST(FloatEnvironment, LongExactArraysTrapNowhereWithEveryExceptionUnmasked)
{
    if constexpr (!hasFloatEnvironment) {
        GTEST_SKIP() << "additions in software raise no exceptions";
    }
    const SavedEnvironment callers;
    std::fesetenv(FE_DFL_ENV);
    // Those whose strict sum raises no flag, and whose partial sums are zero or normal: an
    // unmasked underflow traps on an exact subnormal result too.
    std::vector<std::vector<double>> cases;
    std::vector<double> totals;
    std::vector<std::string> names;
    for (const LongData& data : longData) {
        if (std::string_view(data.what).starts_with("sub")) {
            continue;
        }
        for (const std::size_t n : {std::size_t{96}, std::size_t{512}, std::size_t{4096 + 17}}) {
            std::vector<double> values = data.make(n);
            const Flagged strict = strictReference(values);
            if (strict.flags == 0) {
                totals.push_back(strict.total);
                names.push_back(std::string(data.what) + " of " + std::to_string(n));
                cases.push_back(std::move(values));
            }
        }
    }
    ASSERT_GE(cases.size(), 16U);
    std::feclearexcept(FE_ALL_EXCEPT);
    if (feenableexcept(FE_ALL_EXCEPT) == -1) {
        GTEST_SKIP() << "this floating-point unit cannot trap";
    }
    expectNoTrapInAnySetting(cases, totals, names);
}

// Whether every case gives the default environment's bits in whatever environment is set: for
// the tests of the units' own settings below.
testing::AssertionResult
everyCaseGivesDefaultBitsHere(const std::vector<std::vector<double>>& cases,
                              const std::vector<Rounded>& totals)
{
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const testing::AssertionResult result = givesDefaultBitsHere(cases[i], totals[i]);
        if (!result) {
            return testing::AssertionFailure() << "case " << i << ": " << result.message();
        }
    }
    return testing::AssertionSuccess();
}

#if defined(__i386__) || defined(__x86_64__)
// The x87 unit's precision, in bits 8 and 9 of its control word: 24, 53 or 64 bits of
// significand. Linux starts a program at 64; a caller may set any of them. Where the double
// total adds on the x87 unit it must add at 53 bits and give the caller's precision back; where
// it adds with SSE the precision must make no difference.
constexpr ControlWord x87PrecisionBits = _FPU_EXTENDED;

// Whether the setting, and then the precision, could be made.
testing::AssertionResult appliedWithPrecision(const CallerSetting& setting, ControlWord precision)
{
    testing::AssertionResult result = applied(setting);
    if (result) {
        setControlWord(static_cast<ControlWord>((controlWord() & ~x87PrecisionBits) | precision));
        if ((controlWord() & x87PrecisionBits) != precision) {
            return testing::AssertionFailure() << "the x87 precision is not set";
        }
    }
    return result;
}

// From each x87 precision, in every rounding mode, the double total gives the default bits.
TEST(FloatEnvironment, EveryX87PrecisionGivesTheDefaultBits)
{
    const std::array<std::pair<const char*, ControlWord>, 3> precisions{{
        {"24 bits", _FPU_SINGLE},
        {"53 bits", _FPU_DOUBLE},
        {"64 bits", _FPU_EXTENDED},
    }};
    const auto cases = environmentCases();
    const auto totals = environmentTotals(cases);
    const SavedEnvironment callers;
    for (const CallerSetting& setting : callerSettings()) {
        for (const auto& [precision, word] : precisions) {
            ASSERT_TRUE(appliedWithPrecision(setting, word)) << precision;
            EXPECT_TRUE(everyCaseGivesDefaultBitsHere(cases, totals))
                << "precision " << precision << ", rounding " << setting.name
                << (setting.flush ? ", flushing" : "");
        }
    }
}
#endif

// Every value that the unit's rounding field can hold, written into the control word itself:
// fesetround() reaches only four of them, and some units have more (IBM Z's 7, rounding to
// prepare for shorter precision, and RISC-V's 4, to nearest with ties away from zero). On x86
// the x87 unit's and MXCSR's are set apart, with each of MXCSR's two flushing bits alone.
struct UnitSetting {
    const char* name{};
    ControlWord field{};
    ControlWord value{};
};
#if defined(__i386__) || defined(__x86_64__)
constexpr std::array<UnitSetting, 12> unitSettings{{
    {"x87 to nearest, 24 bits", 0x0f00, 0x0000},
    {"x87 downward, 24 bits", 0x0f00, 0x0400},
    {"x87 upward, 24 bits", 0x0f00, 0x0800},
    {"x87 toward zero, 24 bits", 0x0f00, 0x0c00},
    {"x87 to nearest, 53 bits", 0x0f00, 0x0200},
    {"x87 downward, 53 bits", 0x0f00, 0x0600},
    {"x87 upward, 53 bits", 0x0f00, 0x0a00},
    {"x87 toward zero, 53 bits", 0x0f00, 0x0e00},
    {"x87 to nearest, 64 bits", 0x0f00, 0x0300},
    {"x87 downward, 64 bits", 0x0f00, 0x0700},
    {"x87 upward, 64 bits", 0x0f00, 0x0b00},
    {"x87 toward zero, 64 bits", 0x0f00, 0x0f00},
}};
#elif defined(__s390__)
constexpr std::array<UnitSetting, 5> unitSettings{{
    {"to nearest", 0x7, 0},
    {"toward zero", 0x7, 1},
    {"upward", 0x7, 2},
    {"downward", 0x7, 3},
    {"to prepare for shorter precision", 0x7, 7},
}};
#elif defined(__riscv) && defined(__riscv_flen)
// frm, bits 5 to 7 of fcsr, which glibc reads as the control word.
constexpr std::array<UnitSetting, 5> unitSettings{{
    {"to nearest, ties to even", 0xe0, 0x00},
    {"toward zero", 0xe0, 0x20},
    {"downward", 0xe0, 0x40},
    {"upward", 0xe0, 0x60},
    {"to nearest, ties away from zero", 0xe0, 0x80},
}};
#elif defined(__mips_hard_float)
constexpr std::array<UnitSetting, 4> unitSettings{{
    {"to nearest", 0x3, 0},
    {"toward zero", 0x3, 1},
    {"upward", 0x3, 2},
    {"downward", 0x3, 3},
}};
#elif defined(__aarch64__) || (defined(__arm__) && defined(__ARM_FP))
constexpr std::array<UnitSetting, 4> unitSettings{{
    {"to nearest", 0x3U << 22U, 0x0U << 22U},
    {"upward", 0x3U << 22U, 0x1U << 22U},
    {"downward", 0x3U << 22U, 0x2U << 22U},
    {"toward zero", 0x3U << 22U, 0x3U << 22U},
}};
#elif defined(__powerpc__)
constexpr std::array<UnitSetting, 4> unitSettings{{
    {"to nearest", 0x3, 0},
    {"toward zero", 0x3, 1},
    {"upward", 0x3, 2},
    {"downward", 0x3, 3},
}};
#else
// Soft-float targets have no unit to set: the one setting is the control word as it is.
constexpr std::array<UnitSetting, 1> unitSettings{{{"no unit: additions in software", 0, 0}}};
#endif

// MXCSR's rounding field, bits 13 and 14, with flush to zero (bit 15) and denormals are zero
// (bit 6) each on and off: every control setting of SSE's unit.
#if defined(__SSE2__)
std::vector<std::pair<std::string, unsigned>> mxcsrSettings()
{
    const std::array<const char*, 4> modes{"to nearest", "downward", "upward", "toward zero"};
    std::vector<std::pair<std::string, unsigned>> settings;
    for (unsigned mode = 0; mode != modes.size(); ++mode) {
        for (const unsigned flush : {0x0000U, 0x8000U, 0x0040U, 0x8040U}) {
            std::string name = std::string("MXCSR ") + modes[mode];
            name += (flush & 0x8000U) != 0 ? ", flush to zero" : "";
            name += (flush & 0x0040U) != 0 ? ", denormals are zero" : "";
            settings.emplace_back(name, (mode << 13U) | flush);
        }
    }
    return settings;
}
#else
std::vector<std::pair<std::string, unsigned>> mxcsrSettings()
{
    return {{"", 0}};
}
#endif

// One setting of the unit's controls, with MXCSR's where there is one.
struct UnitCombination {
    const UnitSetting* unit{};
    std::string mxcsrName;
    unsigned mxcsr{};
    bool flush{};
};

// Every setting of the unit's rounding field, with flushing where the unit has it, beside every
// setting of MXCSR.
std::vector<UnitCombination> unitCombinations()
{
    std::vector<UnitCombination> combinations;
    for (const UnitSetting& setting : unitSettings) {
        for (const auto& [mxcsrName, mxcsr] : mxcsrSettings()) {
            for (const bool flush : {false, true}) {
                if (!flush || flushBits != 0) {
                    combinations.push_back({&setting, mxcsrName, mxcsr, flush});
                }
            }
        }
    }
    return combinations;
}

// Whether the combination could be set.
testing::AssertionResult appliedToUnit(const UnitCombination& combination)
{
    const UnitSetting& setting = *combination.unit;
    std::fesetenv(FE_DFL_ENV);
    auto word = static_cast<ControlWord>((controlWord() & ~setting.field) | setting.value);
    if (combination.flush) {
        word |= flushBits;
    }
    setControlWord(word);
    if ((controlWord() & (setting.field | flushBits)) != (word & (setting.field | flushBits))) {
        std::ostringstream problem;
        problem << "the control word does not take 0x" << std::hex << word;
        return testing::AssertionFailure() << problem.str();
    }
#if defined(__SSE2__)
    _mm_setcsr((_mm_getcsr() & ~0xe040U) | combination.mxcsr);
    if ((_mm_getcsr() & 0xe040U) != combination.mxcsr) {
        std::ostringstream problem;
        problem << "MXCSR does not take 0x" << std::hex << combination.mxcsr;
        return testing::AssertionFailure() << problem.str();
    }
#else
    static_cast<void>(combination.mxcsr);
#endif
    return testing::AssertionSuccess();
}

// From every setting of every control of the unit, the double total gives the default bits and
// gives the caller's settings back.
TEST(FloatEnvironment, EveryUnitSettingGivesTheDefaultBits)
{
    const auto cases = environmentCases();
    const auto totals = environmentTotals(cases);
    const SavedEnvironment callers;
    for (const UnitCombination& combination : unitCombinations()) {
        ASSERT_TRUE(appliedToUnit(combination)) << combination.unit->name;
        EXPECT_TRUE(everyCaseGivesDefaultBitsHere(cases, totals))
            << combination.unit->name << (combination.flush ? ", flushing" : "") << " "
            << combination.mxcsrName;
    }
}

#if defined(__aarch64__)
// 64-bit Arm's FPCR.FIZ, bit 0, where the CPU has FEAT_AFP: subnormal inputs are read as zero.
// The double total must add as if it were clear, in every rounding mode, and set it back. On a
// CPU without FEAT_AFP the bit reads as zero, and the test skips: qemu 7.2 is such a CPU, the
// "max" CPU of later qemu is not.
TEST(FloatEnvironment, FlushOfInputsGivesTheDefaultBits)
{
    constexpr ControlWord flushInputsBit = 1U;
    const auto cases = environmentCases();
    const auto totals = environmentTotals(cases);
    const SavedEnvironment callers;
    for (const CallerSetting& setting : callerSettings()) {
        ASSERT_TRUE(applied(setting));
        setControlWord(controlWord() | flushInputsBit);
        if ((controlWord() & flushInputsBit) == 0) {
            GTEST_SKIP() << "FPCR.FIZ reads back as 0: this CPU has no FEAT_AFP";
        }
        EXPECT_TRUE(everyCaseGivesDefaultBitsHere(cases, totals))
            << "FIZ set, rounding " << setting.name << (setting.flush ? ", flushing" : "");
    }
}
#endif

// The vector width that the integer total uses for N elements, by which of AVX-512 and AVX2
// glibc reports active. Below 24 there are no vectors: one element at a time, then trees from 8.
// Below 128 come the baseline's 128 bits, whatever the CPU has. From there, AVX-512 where active,
// else AVX2 where active, else the baseline. A build whose target guarantees AVX2 adds with the
// baseline's vectors from 16 and with AVX2 from 64. One whose target guarantees AVX-512 adds with
// that from 128. The lengths lie on both sides of each change, and at the ends of int.
constexpr int asTheCpu = -1;
struct Choice {
    int N;
    int both;
    int avx512Only;
    int avx2Only;
    int neither;
    // Both active on AMD's Zen 4, where arrays from 2^22 elements stream faster with AVX2.
    int bothOnZen4;
    // Where the target guarantees AVX2, if that decides.
    int avx2Target;
    // Where the target guarantees AVX-512, if that decides.
    int avx512Target;

    [[nodiscard]] constexpr int widthWith(bool avx512, bool avx2, bool zen4, bool targetAvx2,
                                          bool targetAvx512) const
    {
        if (targetAvx512 && avx512Target != asTheCpu) {
            return avx512Target;
        }
        if (targetAvx2 && avx2Target != asTheCpu) {
            return avx2Target;
        }
        if (avx512 && avx2) {
            return zen4 ? bothOnZen4 : both;
        }
        return avx512 ? avx512Only : (avx2 ? avx2Only : neither);
    }
};
constexpr int streamingFrom = 1 << 22;
constexpr std::array<Choice, 18> choices{{
    {intMin, 0, 0, 0, 0, 0, asTheCpu, asTheCpu},
    {-1, 0, 0, 0, 0, 0, asTheCpu, asTheCpu},
    {0, 0, 0, 0, 0, 0, asTheCpu, asTheCpu},
    {7, 0, 0, 0, 0, 0, asTheCpu, asTheCpu},
    {8, 0, 0, 0, 0, 0, asTheCpu, asTheCpu},
    {15, 0, 0, 0, 0, 0, asTheCpu, asTheCpu},
    {16, 0, 0, 0, 0, 0, 128, asTheCpu},
    {23, 0, 0, 0, 0, 0, 128, asTheCpu},
    {24, 128, 128, 128, 128, 128, asTheCpu, asTheCpu},
    {63, 128, 128, 128, 128, 128, asTheCpu, asTheCpu},
    {64, 128, 128, 128, 128, 128, 256, asTheCpu},
    {127, 128, 128, 128, 128, 128, 256, asTheCpu},
    {128, 256, 512, 256, 128, 256, asTheCpu, 512},
    {255, 256, 512, 256, 128, 256, asTheCpu, 512},
    {256, 512, 512, 256, 128, 512, asTheCpu, asTheCpu},
    {streamingFrom - 1, 512, 512, 256, 128, 512, asTheCpu, asTheCpu},
    {streamingFrom, 512, 512, 256, 128, 256, asTheCpu, asTheCpu},
    {intMax, 512, 512, 256, 128, 256, asTheCpu, asTheCpu},
}};

#if defined(__x86_64__)

#if __has_include(<sys/platform/x86.h>)

// The vector units that glibc reports active, and those that the CPU has.
bool avx512Active()
{
    return CPU_FEATURE_ACTIVE(AVX512F);
}

bool avx2Active()
{
    return CPU_FEATURE_ACTIVE(AVX2);
}

bool avx512Present()
{
    return CPU_FEATURE_PRESENT(AVX512F);
}

bool avx2Present()
{
    return CPU_FEATURE_PRESENT(AVX2);
}

// The units that the test's definition hid from glibc, comma-separated in ARRAYSUM_HIDDEN_UNITS
// beside the GLIBC_TUNABLES setting that hides them, as "AVX512F,AVX2".
bool hidden(std::string_view unit)
{
    const char* const setting = std::getenv("ARRAYSUM_HIDDEN_UNITS");
    std::string_view units = setting == nullptr ? "" : setting;
    while (!units.empty()) {
        const auto comma = std::min(units.find(','), units.size());
        if (units.substr(0, comma) == unit) {
            return true;
        }
        units.remove_prefix(std::min(units.size(), comma + 1));
    }
    return false;
}

// The suite runs as it is and again with vector units hidden from glibc, so that every integer
// variant this CPU can run is tested. Each unit that the CPU offers must then be in use unless
// it was hidden, or a variant would silently go untested.
TEST(Dispatch, UsesEveryVectorUnitNotHidden)
{
    EXPECT_EQ(avx512Active(), avx512Present() && !hidden("AVX512F"));
    EXPECT_EQ(avx2Active(), avx2Present() && !hidden("AVX2"));
}

#else

// Without glibc's table of CPU features the integer total asks the compiler runtime, which
// checks what the CPU has and what the operating system saves; GLIBC_TUNABLES plays no part.
bool avx512Active()
{
    return __builtin_cpu_supports("avx512f");
}

bool avx2Active()
{
    return __builtin_cpu_supports("avx2");
}

// What the CPU has, as CPUID's leaf 7 itself reports it, for the test that the routines choose
// nothing more.
bool cpuidLeaf7Bit(unsigned bit)
{
    unsigned eax = 0;
    unsigned ebx = 0;
    unsigned ecx = 0;
    unsigned edx = 0;
    return __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0 && ((ebx >> bit) & 1U) != 0;
}

bool avx512Present()
{
    return cpuidLeaf7Bit(16);
}

bool avx2Present()
{
    return cpuidLeaf7Bit(5);
}

#endif

// A unit that the target these tests and the routines are built for guarantees (with
// -march=native, say) is used whatever is reported active.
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

const char* state(bool active)
{
    return active ? "active" : "inactive";
}

// AMD's family 0x19, as the compiler runtime names it: the integer total streams long arrays
// with AVX2 there, where AVX-512 is active (Zen 3, of the same family, has none). In every
// build, since even a target that guarantees both units leaves the CPU's family to ask.
bool isZen4()
{
    __builtin_cpu_init();
    return __builtin_cpu_is("amdfam19h");
}

// The unit that arraySum chooses at each length where the choice changes is the one the rules
// give for the units reported active or guaranteed: a unit hidden by GLIBC_TUNABLES is never
// used unless guaranteed, and in the three runs of the suite every variant is chosen where it
// should be.
TEST(Dispatch, ChoosesTheWidestActiveUnitWhereTheLengthAllows)
{
    const bool avx512 = targetHasAvx512 || avx512Active();
    const bool avx2 = targetHasAvx2 || avx2Active();
    const bool zen4 = isZen4();
    for (const Choice& c : choices) {
        EXPECT_EQ(arraySumVectorBits(c.N),
                  c.widthWith(avx512, avx2, zen4, targetHasAvx2, targetHasAvx512))
            << "N = " << c.N << " with AVX-512 " << state(avx512) << " and AVX2 " << state(avx2)
            << (zen4 ? " on Zen 4" : "");
    }
}

// Nothing wider than the CPU itself has, whatever glibc was told.
TEST(Dispatch, NeverChoosesAUnitTheCpuLacks)
{
    const int widest = avx512Present() ? 512 : avx2Present() ? 256 : 128;
    for (const Choice& c : choices) {
        EXPECT_LE(arraySumVectorBits(c.N), widest) << "N = " << c.N;
    }
}

#else

// Elsewhere the integer total has the target's own 128-bit vectors and nothing wider.
TEST(Dispatch, Uses128BitVectorsFrom24Elements)
{
    for (const Choice& c : choices) {
        EXPECT_EQ(arraySumVectorBits(c.N), c.widthWith(false, false, false, false, false))
            << "N = " << c.N;
    }
}

#endif

#if defined(__i386__) || defined(__x86_64__)
// XINUSE, which XGETBV with ECX = 1 reads where CPUID says it can (leaf 0xd, subleaf 1, EAX bit
// 2): the states that are in use. Bits 2 and 6 are the upper halves of the 256- and 512-bit
// registers, which vzeroupper clears. (Bit 7, registers 16 to 31, may stay in use from glibc's
// own string functions, and vzeroupper leaves it.)
std::optional<std::uint64_t> statesInUse()
{
    unsigned eax = 0;
    unsigned ebx = 0;
    unsigned ecx = 0;
    unsigned edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0 || (ecx & bit_OSXSAVE) == 0 ||
        __get_cpuid_max(0, nullptr) < 0xd) {
        return std::nullopt;
    }
    __cpuid_count(0xd, 1, eax, ebx, ecx, edx);
    if ((eax & (1U << 2U)) == 0) {
        return std::nullopt;
    }
    unsigned low = 0;
    unsigned high = 0;
    asm volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(1U));
    return (std::uint64_t{high} << 32U) | low;
}
constexpr std::uint64_t upperHalves = (1U << 2U) | (1U << 6U);

bool hasAvx()
{
    unsigned eax = 0;
    unsigned ebx = 0;
    unsigned ecx = 0;
    unsigned edx = 0;
    return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_AVX) != 0 &&
           (ecx & bit_OSXSAVE) != 0;
}

// So that a call starts from clean upper halves, whatever the test's own code left.
[[gnu::target("avx"), gnu::noinline]] void clearUpperHalves()
{
    __builtin_ia32_vzeroupper();
}

// Whether a call made with the upper halves clear leaves them clear; where not, what XINUSE
// then says.
template <typename Call>
testing::AssertionResult leavesUpperHalvesClear(bool avx, Call call)
{
    if (avx) {
        clearUpperHalves();
    }
    if ((statesInUse().value() & upperHalves) != 0) {
        return testing::AssertionFailure() << "the upper halves are in use before the call";
    }
    call();
    const std::uint64_t after = statesInUse().value();
    if ((after & upperHalves) != 0) {
        std::ostringstream problem;
        problem << "XINUSE is 0x" << std::hex << after << " after the call";
        return testing::AssertionFailure() << problem.str();
    }
    return testing::AssertionSuccess();
}

// No call leaves the upper halves of the vector registers in use, at any length and so with
// any width of vectors: the caller's SSE code would pay for it on many CPUs. The tests built
// with the routines at each optimisation level run this one too, since g++ clears them by
// itself only from -O2.
TEST(VectorState, UpperHalvesClearAfterEveryCall)
{
    if (!statesInUse()) {
        GTEST_SKIP() << "CPUID does not report XGETBV with ECX = 1, which reads XINUSE";
    }
    const bool avx = hasAvx();
    if (!leavesUpperHalvesClear(avx, [] {})) {
        GTEST_SKIP() << "XINUSE reports the upper halves in use right after vzeroupper: it does "
                        "not track them here (qemu's does not)";
    }
    constexpr std::array<int, 16> lengths{1,   7,   8,   16,  23,   24,   63,      64,
                                          127, 128, 255, 256, 1000, 4096, 1 << 16, 1 << 22};
    const std::vector<int> ints(lengths.back(), 1);
    const std::vector<double> doubles(lengths.back(), 0.5);
    for (const int N : lengths) {
        int intTotal = 0;
        double doubleTotal = 0.0;
        EXPECT_TRUE(leavesUpperHalvesClear(avx, [&] { intTotal = arraySum(ints.data(), N); }))
            << "the integer total of " << N << " elements, in " << arraySumVectorBits(N)
            << "-bit vectors";
        EXPECT_TRUE(leavesUpperHalvesClear(avx, [&] { doubleTotal = arraySum(doubles.data(), N); }))
            << "the double total of " << N << " elements";
        EXPECT_EQ(std::pair(intTotal, doubleTotal), std::pair(N, 0.5 * N));
    }
}
#endif

// What a constructor of the first priority that programs may use learns: it can run before the
// compiler runtime's own probe of the CPU, whose priority is the same.
int widthBeforeMain = -1;

[[gnu::constructor(101)]] void askBeforeMain()
{
    widthBeforeMain = arraySumVectorBits(intMax);
}

// The choice does not depend on when it is asked for.
TEST(Dispatch, SameChoiceBeforeMain)
{
    EXPECT_EQ(widthBeforeMain, arraySumVectorBits(intMax));
}

}  // namespace
