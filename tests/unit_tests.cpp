// Unit tests of the two summation routines, called through their external symbols, and of the
// choice of vector unit that the integer total makes.

#include <arraysum.h>

#include <gtest/gtest.h>

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <sys/platform/x86.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <numeric>
#include <optional>
#include <random>
#include <span>
#include <string_view>
#include <vector>

namespace {

constexpr int intMax = std::numeric_limits<int>::max();
constexpr int intMin = std::numeric_limits<int>::min();
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double dblMax = std::numeric_limits<double>::max();

constexpr int cacheLine = 64;

// Past this length (32 MiB of int) the integer total changes from AVX-512 to AVX2.
constexpr int cachedLimit = 1 << 23;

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
        std::byte* const end = first + values.size_bytes();
        ASAN_POISON_MEMORY_REGION(base_, static_cast<std::size_t>(first - base_));
        ASAN_POISON_MEMORY_REGION(end, static_cast<std::size_t>(guard_ - end));
        data_ = reinterpret_cast<T*>(first);
        std::copy(values.begin(), values.end(), data_);
    }
    GuardedArray(const GuardedArray&) = delete;
    GuardedArray& operator=(const GuardedArray&) = delete;
    ~GuardedArray()
    {
        ASAN_UNPOISON_MEMORY_REGION(base_, static_cast<std::size_t>(guard_ - base_));
        munmap(base_, length_);
    }

    [[nodiscard]] T* data() const { return data_; }

private:
    std::byte* base_ = nullptr;
    std::size_t length_ = 0;
    std::byte* guard_ = nullptr;
    T* data_ = nullptr;
};

template <typename T>
T guardedSum(std::span<const T> values, std::optional<int> lineOffset = {})
{
    const GuardedArray<T> array(values, lineOffset);
    return arraySum(array.data(), static_cast<int>(values.size()));
}

std::uint64_t bits(double x)
{
    return std::bit_cast<std::uint64_t>(x);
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
    const char* what;
    std::vector<T> values;
    T total;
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
        EXPECT_EQ(guardedSum<int>(c.values), c.total) << c.what;
    }
}

// No element is read when there is nothing to add, so even a null pointer is harmless.
TEST(IntegerTotal, NoElementsGiveZeroWithoutReading)
{
    for (const int N : {0, -1, -1000, intMin}) {
        EXPECT_EQ(arraySum(static_cast<int*>(nullptr), N), 0) << "N = " << N;
    }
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
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bits(guardedSum<double>(c.values)), bits(c.total)) << c.what;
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
        EXPECT_TRUE(std::isnan(guardedSum<double>(values))) << values.size() << " elements";
    }
}

TEST(FloatTotal, NoElementsGivePositiveZeroWithoutReading)
{
    for (const int N : {0, -1, intMin}) {
        EXPECT_EQ(bits(arraySum(static_cast<double*>(nullptr), N)), bits(0.0)) << "N = " << N;
    }
}

TEST(FloatTotal, IgnoresElementsFromIndexN)
{
    std::vector<double> values{1.0, 2.0, 3.0, nan, inf};
    EXPECT_EQ(arraySum(values.data(), 3), 6.0);
}

// Every length up to 299 crosses each length at which the integer total takes another path (8,
// 128 and 256 elements) and leaves every vector width's loops each remainder; the longer ones
// run its aligned loop many times.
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
    const auto check = [&](int N, std::span<const int> lineOffsets) {
        std::vector<int> values(static_cast<std::size_t>(N));
        std::generate(values.begin(), values.end(), [&] { return element(random); });
        const auto wide = std::accumulate(values.begin(), values.end(), std::int64_t{0});
        const auto expected = static_cast<int>(static_cast<std::uint32_t>(wide));
        for (const int offset : lineOffsets) {
            ASSERT_EQ(guardedSum<int>(values, offset), expected)
                << "N = " << N << ", offset " << offset;
        }
    };
    std::vector<int> everyOffset;
    for (int offset = 0; offset < cacheLine; offset += static_cast<int>(sizeof(int))) {
        everyOffset.push_back(offset);
    }
    for (const int N : testLengths()) {
        check(N, everyOffset);
    }
    // Past 32 MiB the integer total changes variant, since such arrays stream from memory.
    for (const int N : {cachedLimit, cachedLimit + 1, cachedLimit + 77}) {
        check(N, std::array{0});
    }
}

// Against std::accumulate, a left fold by definition, over elements whose magnitudes differ
// enough that every reordering or wider intermediate would round differently.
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
        const double expected = std::accumulate(values.begin(), values.end(), 0.0);
        ASSERT_EQ(bits(guardedSum<double>(values)), bits(expected)) << "N = " << N;
    }
}

// The vector width that the integer total uses for N elements, by which of AVX-512 and AVX2
// glibc reports active: one element at a time below 8, the baseline's 128 bits below 128
// whatever the CPU has, then AVX-512 up to 8 Mi elements and AVX2 beyond, each where active,
// else the baseline. The lengths lie on both sides of each change, and at the ends of int.
struct Choice {
    int N;
    int both;
    int avx512Only;
    int avx2Only;
    int neither;

    [[nodiscard]] constexpr int widthWith(bool avx512, bool avx2) const
    {
        return avx512 ? (avx2 ? both : avx512Only) : (avx2 ? avx2Only : neither);
    }
};
constexpr std::array<Choice, 10> choices{{
    {intMin, 0, 0, 0, 0},
    {-1, 0, 0, 0, 0},
    {0, 0, 0, 0, 0},
    {7, 0, 0, 0, 0},
    {8, 128, 128, 128, 128},
    {127, 128, 128, 128, 128},
    {128, 512, 512, 256, 128},
    {cachedLimit, 512, 512, 256, 128},
    {cachedLimit + 1, 256, 128, 256, 128},
    {intMax, 256, 128, 256, 128},
}};

#if defined(__x86_64__)

// Whether GLIBC_TUNABLES hides the vector unit from glibc, as "glibc.cpu.hwcaps=-AVX512F,-AVX2"
// hides both AVX-512 and AVX2.
bool hiddenByTunables(std::string_view unit)
{
    const char* const tunables = std::getenv("GLIBC_TUNABLES");
    const std::string_view all = tunables == nullptr ? "" : tunables;
    constexpr std::string_view hwcaps = "glibc.cpu.hwcaps=";
    const auto at = all.find(hwcaps);
    if (at == std::string_view::npos) {
        return false;
    }
    std::string_view caps = all.substr(at + hwcaps.size());
    caps = caps.substr(0, caps.find(':'));
    while (!caps.empty()) {
        const std::string_view cap = caps.substr(0, caps.find(','));
        if (cap.starts_with('-') && cap.substr(1) == unit) {
            return true;
        }
        caps.remove_prefix(std::min(caps.size(), cap.size() + 1));
    }
    return false;
}

// The suite runs as it is and again with vector units hidden from glibc, so that every integer
// variant this CPU can run is tested. Each unit that the CPU offers must then be in use unless
// it was hidden, or a variant would silently go untested.
TEST(Dispatch, UsesEveryVectorUnitNotHidden)
{
    EXPECT_EQ(CPU_FEATURE_ACTIVE(AVX512F),
              CPU_FEATURE_PRESENT(AVX512F) && !hiddenByTunables("AVX512F"));
    EXPECT_EQ(CPU_FEATURE_ACTIVE(AVX2), CPU_FEATURE_PRESENT(AVX2) && !hiddenByTunables("AVX2"));
}

// The unit that arraySum chooses at each length where the choice changes is the one the rules
// give for the units glibc reports active: a unit hidden by GLIBC_TUNABLES is never used, and in
// the three runs of the suite every variant is chosen where it should be.
TEST(Dispatch, ChoosesTheWidestActiveUnitWhereTheLengthAllows)
{
    const bool avx512 = CPU_FEATURE_ACTIVE(AVX512F);
    const bool avx2 = CPU_FEATURE_ACTIVE(AVX2);
    for (const Choice& c : choices) {
        EXPECT_EQ(arraySumVectorBits(c.N), c.widthWith(avx512, avx2))
            << "N = " << c.N << " with AVX-512 " << (avx512 ? "active" : "inactive") << " and AVX2 "
            << (avx2 ? "active" : "inactive");
    }
}

// Nothing wider than the CPU itself has, whatever glibc was told.
TEST(Dispatch, NeverChoosesAUnitTheCpuLacks)
{
    const int widest = CPU_FEATURE_PRESENT(AVX512F) ? 512 : CPU_FEATURE_PRESENT(AVX2) ? 256 : 128;
    for (const Choice& c : choices) {
        EXPECT_LE(arraySumVectorBits(c.N), widest) << "N = " << c.N;
    }
}

#else

// Elsewhere the integer total has the target's own 128-bit vectors and nothing wider.
TEST(Dispatch, Uses128BitVectorsFrom8Elements)
{
    for (const Choice& c : choices) {
        EXPECT_EQ(arraySumVectorBits(c.N), c.widthWith(false, false)) << "N = " << c.N;
    }
}

#endif

}  // namespace
