// Tests of the CPU profile and of the width tables it picks, for every kind of CPU, whatever CPU
// runs them: the routines' own source is compiled here, so that its internal pieces can be
// given the facts of CPUs that this machine is not.

#define ARRAYSUM_ROUTINES_ONLY
#include "../main.cpp"  // NOLINT(bugprone-suspicious-include)

#include <gtest/gtest.h>

#include <climits>
#include <cpuid.h>

#if __has_include(<sys/platform/x86.h>)
#include <sys/platform/x86.h>
#endif

namespace {

// CPUID signatures (leaf 1's EAX) of real CPUs.
constexpr unsigned zen3 = 0x00a20f10;            // Ryzen 5000: family 0x19, no AVX-512
constexpr unsigned zen4 = 0x00a10f11;            // EPYC 9004: family 0x19
constexpr unsigned zen5 = 0x00b00f21;            // EPYC 9005: family 0x1a
constexpr unsigned sapphireRapids = 0x000806f8;  // family 6

// The family is the base family, plus the extended family (bits 20 to 27) where the base is 0xf.
TEST(CpuProfile, ReadsTheFamilyFromTheSignature)
{
    EXPECT_EQ(familyOf(zen3), 0x19U);
    EXPECT_EQ(familyOf(zen4), 0x19U);
    EXPECT_EQ(familyOf(zen5), 0x1aU);
    EXPECT_EQ(familyOf(0x00800f12), 0x17U);  // Zen
    EXPECT_EQ(familyOf(0x00000f00), 0xfU);
    EXPECT_EQ(familyOf(sapphireRapids), 6U);
    // An extended family beside a base below 0xf does not count.
    EXPECT_EQ(familyOf(0x00f00600), 6U);
}

// The band of a profile's table that N lies in.
const Band& bandAt(CpuProfile profile, int N)
{
    return bandFor(&tables[profile.table()].back(), N);
}

// Where Zen 4's streaming band starts, as arraysum.h states it: the tables are checked against
// it, not against the routines' own constant.
constexpr int streamLength = 1 << 22;

// The widths that a CPU's table gives at the lengths from 128 on where some table changes.
struct Cpu {
    const char* name{};
    CpuFacts facts{};
    std::array<int, 6> bits{};  // at each of `lengths`
};
constexpr std::array<int, 6> lengths{128, 255, 256, streamLength - 1, streamLength, INT_MAX};
// Below 256 elements, CPUs with both units add with AVX2, unless the target guarantees AVX-512.
constexpr int both = ARRAYSUM_TARGET_HAS_AVX512 ? 512 : 256;
constexpr std::array<Cpu, 8> cpus{{
    {"a baseline CPU",
     {false, false, Vendor::other, sapphireRapids},
     {128, 128, 128, 128, 128, 128}},
    {"an AVX2 CPU", {true, false, Vendor::other, sapphireRapids}, {256, 256, 256, 256, 256, 256}},
    {"Zen 3", {true, false, Vendor::amd, zen3}, {256, 256, 256, 256, 256, 256}},
    {"AVX-512 without AVX2",
     {false, true, Vendor::other, sapphireRapids},
     {512, 512, 512, 512, 512, 512}},
    {"Sapphire Rapids",
     {true, true, Vendor::other, sapphireRapids},
     {both, both, 512, 512, 512, 512}},
    {"Zen 4", {true, true, Vendor::amd, zen4}, {both, both, 512, 512, 256, 256}},
    {"Zen 5", {true, true, Vendor::amd, zen5}, {both, both, 512, 512, 512, 512}},
    // Another vendor's family 0x19 is no Zen 4.
    {"family 0x19 of another vendor",
     {true, true, Vendor::other, zen4},
     {both, both, 512, 512, 512, 512}},
}};

// Each kind of CPU gets its table. A build whose target guarantees a unit has it on every CPU,
// so the CPUs without it do not apply there.
TEST(CpuProfile, PicksEachCpusTable)
{
    for (const Cpu& cpu : cpus) {
        if ((ARRAYSUM_TARGET_HAS_AVX2 && !cpu.facts.avx2) ||
            (ARRAYSUM_TARGET_HAS_AVX512 && !cpu.facts.avx512)) {
            continue;
        }
        const CpuProfile profile = CpuProfile::of(cpu.facts);
        EXPECT_EQ(profile.avx512(), cpu.facts.avx512) << cpu.name;
        for (std::size_t i = 0; i < lengths.size(); ++i) {
            EXPECT_EQ(bandAt(profile, lengths[i]).bits, cpu.bits[i])
                << cpu.name << ", N = " << lengths[i];
        }
    }
}

// A long call jumps to its table's function: before the profile is found, to the function that
// finds it, and where the vendor was not asked, to the one that asks it for the lengths it
// changes.
TEST(CpuProfile, SendsLongCallsToTheirTablesFunction)
{
    EXPECT_EQ(wideCalls[CpuProfile::fromBits(0).wideCall()], firstWideTotal);
    for (const Cpu& cpu : cpus) {
        for (const Vendor vendor : {cpu.facts.vendor, Vendor::unknown}) {
            CpuFacts facts = cpu.facts;
            facts.vendor = vendor;
            const CpuProfile profile = CpuProfile::of(facts);
            const Kernel expected =
                profile.vendorUnknown() ? vendorUnaskedTotal : wideTotals[profile.table()];
            EXPECT_EQ(wideCalls[profile.wideCall()], expected) << cpu.name;
        }
    }
}

// The vendor is left unasked only where it could make the table Zen 4's, and that table adds
// alike below zen4StreamLength.
TEST(CpuProfile, AsksTheVendorOnlyWhereItMatters)
{
    EXPECT_FALSE(CpuProfile::of({true, true, Vendor::unknown, zen5}).vendorUnknown());
    EXPECT_FALSE(CpuProfile::of({true, true, Vendor::amd, zen4}).vendorUnknown());
    const CpuProfile unasked = CpuProfile::of({true, true, Vendor::unknown, zen4});
    const CpuProfile amd = CpuProfile::of({true, true, Vendor::amd, zen4});
    EXPECT_TRUE(unasked.vendorUnknown());
    EXPECT_EQ(bandAt(unasked, zen4StreamLength - 1).add, bandAt(amd, zen4StreamLength - 1).add);
    EXPECT_NE(bandAt(unasked, zen4StreamLength).add, bandAt(amd, zen4StreamLength).add);
}

// A found profile is kept for every later call, but for the calls from the streaming band on
// where the vendor, which could make the table Zen 4's, was not asked: those find it again.
TEST(CpuProfile, IsKeptUnlessTheVendorCouldChangeTheTable)
{
    struct Case {
        const char* name{};
        CpuProfile profile;
        int N{};
        bool kept{};
    };
    const CpuProfile zen4Unasked = CpuProfile::of({true, true, Vendor::unknown, zen4});
    const std::array<Case, 7> cases{{
        {"not found yet", CpuProfile::fromBits(0), 128, false},
        {"a baseline CPU", CpuProfile::of({false, false, Vendor::other, sapphireRapids}), INT_MAX,
         true},
        {"Zen 5, vendor unasked", CpuProfile::of({true, true, Vendor::unknown, zen5}), INT_MAX,
         true},
        {"Zen 4", CpuProfile::of({true, true, Vendor::amd, zen4}), streamLength, true},
        {"Zen 4", CpuProfile::of({true, true, Vendor::amd, zen4}), INT_MAX, true},
        {"Zen 4, vendor unasked", zen4Unasked, streamLength - 1, true},
        {"Zen 4, vendor unasked", zen4Unasked, streamLength, false},
    }};
    for (const Case& c : cases) {
        EXPECT_EQ(c.profile.answers(c.N), c.kept) << c.name << ", N = " << c.N;
    }
}

// Every table starts with the bands that the routines add inline, and rises in length.
TEST(CpuProfile, TablesRiseInLength)
{
    for (const Bands bands : tables) {
        ASSERT_GT(bands.size(), shortBands.size());
        EXPECT_EQ(bands[0].from, INT_MIN);
        EXPECT_TRUE(std::equal(shortBands.begin(), shortBands.end(), bands.begin(),
                               [](const Band& a, const Band& b) { return a.add == b.add; }));
        EXPECT_EQ(std::adjacent_find(bands.begin(), bands.end(),
                                     [](const Band& a, const Band& b) { return a.from >= b.from; }),
                  bands.end());
    }
}

// The profile is that of the CPU the tests run on, as the compiler runtime and glibc see it
// independently of the routines: the signature from CPUID's leaf 1, the vendor from leaf 0,
// the units that glibc reports active.
TEST(CpuProfile, DescribesThisCpu)
{
    unsigned eax = 0;
    unsigned ebx = 0;
    unsigned ecx = 0;
    unsigned edx = 0;
    ASSERT_NE(__get_cpuid(1, &eax, &ebx, &ecx, &edx), 0);
    EXPECT_EQ(cpuSignature(), eax);
    __builtin_cpu_init();
    EXPECT_EQ(isAmd(), static_cast<bool>(__builtin_cpu_is("amd")));
    const Vendor vendor = static_cast<bool>(__builtin_cpu_is("amd")) ? Vendor::amd : Vendor::other;
#if __has_include(<sys/platform/x86.h>)
    const CpuFacts expected{CPU_FEATURE_ACTIVE(AVX2), CPU_FEATURE_ACTIVE(AVX512F), vendor, eax};
#else
    const CpuFacts expected{static_cast<bool>(__builtin_cpu_supports("avx2")),
                            static_cast<bool>(__builtin_cpu_supports("avx512f")), vendor, eax};
#endif
    EXPECT_EQ(cpuProfile(zen4StreamLength).bits(), CpuProfile::of(expected).bits());
    // Kept: asked again, for any length, the same.
    EXPECT_EQ(cpuProfile(128).bits(), CpuProfile::of(expected).bits());
}

}  // namespace
