// Tests of the CPU profile and of the width tables it picks, for every kind of CPU, whatever CPU
// runs them: the routines' own source is compiled here, so that its internal pieces can be
// given the facts of CPUs that this machine is not.

// g++ 12 warns, wrongly, that std::regex's automaton copies an uninitialised std::function,
// once it inlines it at -O3 with the sanitizers. main.cpp itself is warned about in its own
// build.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#define ARRAYSUM_ROUTINES_ONLY
#include "../main.cpp"  // NOLINT(bugprone-suspicious-include)

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cpuid.h>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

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

// The lengths at which arraysum.h and arraySum(3) say that the width changes, in some build or on
// some CPU. The widths are checked at each and one below it, so that a band moved by one fails.
struct Rule {
    int vectorsFrom{};  // 128-bit vectors from here
    int avx2From{};     // 256-bit vectors from here, where the target guarantees AVX2
    int longFrom{};     // the CPU's units from here
    int avx512From{};   // AVX-512 from here, where AVX2 is active beside it
    int streamFrom{};   // AVX2 again from here, on Zen 4
};
constexpr Rule documented{ARRAYSUM_TARGET_HAS_AVX2 ? 16 : 24, 64, 128, 256, streamLength};

// A CPU as it is: its vendor, its signature (CPUID leaf 1's EAX) and the units that glibc
// reports active; and the widths that the documents' rule gives it from 128 elements on.
struct Cpu {
    const char* name{};
    const char* vendor{};  // CPUID leaf 0's
    unsigned signature{};
    bool avx2{};
    bool avx512{};
    int fromLong{};    // from the rule's longFrom
    int fromAvx512{};  // from its avx512From
    int fromStream{};  // from its streamFrom

    // The facts in the routines' terms, as findProfile() gathers them where it asks the vendor.
    // Every CPU with AVX-512F has had AVX-512CD.
    [[nodiscard]] CpuFacts facts() const
    {
        const Vendor known =
            std::string_view(vendor) == "AuthenticAMD" ? Vendor::amd : Vendor::other;
        return {avx2, avx512, known, signature, avx512};
    }
};
constexpr const char* byAmd = "AuthenticAMD";
constexpr const char* byIntel = "GenuineIntel";
// Below 256 elements, CPUs with both units add with AVX2, unless the target guarantees AVX-512.
constexpr int both = ARRAYSUM_TARGET_HAS_AVX512 ? 512 : 256;
constexpr std::array<Cpu, 17> cpus{{
    // Neither unit: 128-bit vectors at every length.
    {"Nehalem", byIntel, 0x000106a5, false, false, 128, 128, 128},
    {"Atom (Silvermont)", byIntel, 0x00030678, false, false, 128, 128, 128},
    // AVX2 alone: 256-bit vectors from 128 elements.
    {"Haswell", byIntel, 0x000306c3, true, false, 256, 256, 256},
    {"Alder Lake", byIntel, 0x00090672, true, false, 256, 256, 256},
    {"Zen 3", byAmd, zen3, true, false, 256, 256, 256},  // family 0x19 without AVX-512
    {"Zen 2", byAmd, 0x00830f10, true, false, 256, 256, 256},
    {"Hygon Dhyana", "HygonGenuine", 0x00900f01, true, false, 256, 256, 256},  // family 0x18
    // Both: AVX-512 from 256 elements, or from 128 where the target guarantees it.
    {"Skylake-SP", byIntel, 0x00050654, true, true, both, 512, 512},
    {"Ice Lake-SP", byIntel, 0x000606a6, true, true, both, 512, 512},
    {"Sapphire Rapids", byIntel, sapphireRapids, true, true, both, 512, 512},
    {"Zen 5 (EPYC 9005)", byAmd, zen5, true, true, both, 512, 512},
    {"Zen 5 (Ryzen 9000)", byAmd, 0x00b40f40, true, true, both, 512, 512},
    // Zen 4: AVX2 again from the streaming length.
    {"Zen 4 (EPYC 9004)", byAmd, zen4, true, true, both, 512, 256},
    {"Zen 4 (Ryzen 7000)", byAmd, 0x00a60f12, true, true, both, 512, 256},
    // Another vendor's family 0x19 is no Zen 4.
    {"family 0x19 of another vendor", byIntel, zen4, true, true, both, 512, 512},
    // Units hidden by GLIBC_TUNABLES: a Zen 4 whose AVX2 is hidden streams with AVX-512, the one
    // unit left, and one whose AVX-512 is hidden is an AVX2 CPU.
    {"Zen 4, AVX2 hidden", byAmd, zen4, false, true, 512, 512, 512},
    {"Zen 4, AVX-512 hidden", byAmd, zen4, true, false, 256, 256, 256},
}};

// The CPUs that a build for this target can run on: a unit that the target guarantees rules
// out the CPUs without it.
std::vector<Cpu> runnable()
{
    std::vector<Cpu> found;
    std::copy_if(cpus.begin(), cpus.end(), std::back_inserter(found), [](const Cpu& cpu) {
        return (!ARRAYSUM_TARGET_HAS_AVX2 || cpu.avx2) &&
               (!ARRAYSUM_TARGET_HAS_AVX512 || cpu.avx512);
    });
    return found;
}

// The width that the rule gives a CPU for N elements.
int widthFor(const Rule& rule, const Cpu& cpu, int N)
{
    if (N < rule.vectorsFrom) {
        return 0;
    }
    if (N < rule.longFrom) {
        return ARRAYSUM_TARGET_HAS_AVX2 && N >= rule.avx2From ? 256 : 128;
    }
    if (N < rule.avx512From) {
        return cpu.fromLong;
    }
    return N < rule.streamFrom ? cpu.fromAvx512 : cpu.fromStream;
}

// The lengths at which the rule changes the width in some build or on some CPU, one below each,
// and the ends.
std::vector<int> lengthsOf(const Rule& rule)
{
    std::vector<int> lengths{INT_MIN, -1, 0, 1, INT_MAX};
    for (const int from :
         {rule.vectorsFrom, rule.avx2From, rule.longFrom, rule.avx512From, rule.streamFrom}) {
        lengths.insert(lengths.end(), {from - 1, from});
    }
    return lengths;
}

// The routines as they answer on another CPU: the profile that the first call would find there
// is kept in place of this CPU's, which is put back after. No kernel runs, so that CPU may have
// units that this one lacks.
class OnCpu {
public:
    explicit OnCpu(const CpuFacts& facts)
        : profile_(CpuProfile::of(facts)), saved_(profileMemo().load(std::memory_order_relaxed))
    {
        profileMemo().store(profile_.bits(), std::memory_order_relaxed);
    }
    OnCpu(const OnCpu&) = delete;
    OnCpu& operator=(const OnCpu&) = delete;
    OnCpu(OnCpu&&) = delete;
    OnCpu& operator=(OnCpu&&) = delete;
    ~OnCpu() { profileMemo().store(saved_, std::memory_order_relaxed); }

    // Whether the routines still keep that CPU's profile, and have not found this one's again.
    [[nodiscard]] bool kept() const
    {
        return profileMemo().load(std::memory_order_relaxed) == profile_.bits();
    }

private:
    CpuProfile profile_;
    std::uint8_t saved_;
};

// arraySumVectorBits on one CPU, at every length where the rule changes the width and one
// below. Where the vendor is not asked, only below the streaming length: from there on the
// routines would ask it of this CPU.
void expectWidthsOn(const Cpu& cpu, Vendor vendor, const Rule& rule, const char* source)
{
    CpuFacts facts = cpu.facts();
    facts.vendor = vendor;
    const OnCpu on(facts);
    const char* const asked = vendor == Vendor::unknown ? ", vendor unasked" : "";
    for (const int N : lengthsOf(rule)) {
        if (vendor != Vendor::unknown || N < rule.streamFrom) {
            EXPECT_EQ(arraySumVectorBits(N), widthFor(rule, cpu, N))
                << cpu.name << asked << ", N = " << N << ", by " << source;
        }
    }
    EXPECT_TRUE(on.kept()) << cpu.name << asked;
}

// The same on every CPU that the build can run on, with the vendor asked and not: a band moved
// by one, or a CPU's row missing or naming the wrong kernels, fails.
void expectWidthsOfRule(const Rule& rule, const char* source)
{
    for (const Cpu& cpu : runnable()) {
        expectWidthsOn(cpu, cpu.facts().vendor, rule, source);
        expectWidthsOn(cpu, Vendor::unknown, rule, source);
    }
}

// Each kind of CPU adds with the widths that arraysum.h states for it.
TEST(CpuProfile, PicksEachCpusTable)
{
    for (const Cpu& cpu : runnable()) {
        EXPECT_EQ(CpuProfile::of(cpu.facts()).avx512(), cpu.avx512) << cpu.name;
    }
    expectWidthsOfRule(documented, "the test's rule");
}

// The double total's exact blocks take AVX-512 where AVX-512CD, for its lzcnt, may be used
// beside AVX-512F, and otherwise AVX2 where that may be. AVX-512F without AVX-512CD, which no CPU
// has been, leaves the integer total's table as it was.
TEST(CpuProfile, SaysWhichUnitsTheDoubleTotalMayUse)
{
    for (const Cpu& cpu : runnable()) {
        CpuFacts withoutCd = cpu.facts();
        withoutCd.avx512cd = false;
        const CpuProfile profile = CpuProfile::of(cpu.facts());
        const CpuProfile noCd = CpuProfile::of(withoutCd);
        EXPECT_EQ(profile.avx2(), ARRAYSUM_TARGET_HAS_AVX2 || cpu.avx2) << cpu.name;
        EXPECT_EQ(noCd.avx512(), ARRAYSUM_TARGET_HAS_AVX512CD && cpu.avx512) << cpu.name;
        EXPECT_EQ(noCd.avx2(), profile.avx2()) << cpu.name;
        EXPECT_EQ(noCd.table(), profile.table()) << cpu.name;
    }
}

// The kernel changes at each band's start, and nowhere else among these lengths: from 8 the
// trees, the vectors, from 128 the CPU's table, from 256 (1 KiB) the kernels that align their
// loads, and on Zen 4 AVX2 from the streaming length. So a band moved by one fails even where
// the width is the same on both sides.
TEST(CpuProfile, ChangesKernelAtEachBandsStart)
{
    const std::vector<int> starts =
        ARRAYSUM_TARGET_HAS_AVX2 ? std::vector{8, 16, 64, 128, 256} : std::vector{8, 24, 128, 256};
    for (const Cpu& cpu : runnable()) {
        const OnCpu on(cpu.facts());
        for (const int N : {8, 16, 24, 64, 128, 256, streamLength, INT_MAX}) {
            const bool changes = std::find(starts.begin(), starts.end(), N) != starts.end() ||
                                 (N == streamLength && cpu.fromStream != cpu.fromAvx512);
            EXPECT_EQ(bandOf(N - 1).add != bandOf(N).add, changes)
                << cpu.name << ", N = " << N - 1 << " and " << N;
        }
        EXPECT_TRUE(on.kept()) << cpu.name;
    }
}

// A document's text as one line, each run of white space one space, so that a sentence is found
// where it wraps; in a header, without the comments' slashes.
std::string joinedText(const std::string& path)
{
    std::ifstream file(path);
    EXPECT_TRUE(file.is_open()) << path;
    std::string text;
    for (std::string word; file >> word;) {
        if (word != "//") {
            text += word + ' ';
        }
    }
    return text;
}

// A length as a document writes it: 4194304, or 2^22.
int lengthIn(const std::string& words)
{
    return words.starts_with("2^") ? 1 << std::stoi(words.substr(2)) : std::stoi(words);
}

// A sentence that states lengths, each captured as (2\^\d+|\d+), and the rule's fields that they
// give, in order. A field of nullptr is a length that this build does not have: the sentence
// must still be there.
struct Statement {
    const char* pattern{};
    std::vector<int Rule::*> fields;
};
constexpr int Rule::*vectorsFromHere = ARRAYSUM_TARGET_HAS_AVX2 ? nullptr : &Rule::vectorsFrom;
constexpr int Rule::*vectorsFromAvx2 = ARRAYSUM_TARGET_HAS_AVX2 ? &Rule::vectorsFrom : nullptr;

// The rule that a document states in words: each of its statements must be found, and a length
// given twice must be given alike.
Rule ruleIn(const std::string& path, const std::vector<Statement>& statements)
{
    const std::string text = joinedText(path);
    Rule rule{};
    for (const Statement& statement : statements) {
        std::smatch match;
        if (!std::regex_search(text, match, std::regex(statement.pattern))) {
            ADD_FAILURE() << path << " no longer says /" << statement.pattern << "/";
            continue;
        }
        for (std::size_t i = 0; i < statement.fields.size(); ++i) {
            int Rule::*const field = statement.fields[i];
            const int length = lengthIn(match[i + 1]);
            if (field != nullptr) {
                EXPECT_TRUE(rule.*field == 0 || rule.*field == length)
                    << path << " gives both " << rule.*field << " and " << length;
                rule.*field = length;
            }
        }
    }
    return rule;
}

// arraysum.h and arraySum(3) state the widths in words: the lengths that they give are those at
// which arraySumVectorBits changes, on every CPU of the table, and the widths those it reports.
TEST(CpuProfile, WidthsAreAsTheDocumentsSay)
{
    const std::string source = ARRAYSUM_SOURCE_DIR;
    const std::vector<Statement> header{
        {R"(0 below (\d+) elements, which are added one at a time)", {vectorsFromHere}},
        {R"(below (\d+) where the build's target guarantees AVX2)", {vectorsFromAvx2}},
        {R"(128 from there to (\d+) elements, and 256 from (\d+) where the target guarantees AVX2)",
         {&Rule::longFrom, &Rule::avx2From}},
        {R"(from (\d+) elements, 512 \(AVX-512\), 256 \(AVX2\) or 128, by the units)",
         {&Rule::longFrom}},
        {R"(256 below (\d+) elements where AVX2 is active beside AVX-512)", {&Rule::avx512From}},
        {R"(256 from (2\^\d+) elements on AMD's Zen 4)", {&Rule::streamFrom}},
    };
    const Rule headerRule = ruleIn(source + "/include/arraysum.h", header);
    const std::vector<Statement> manual{
        {R"(It is 0 below (\d+) elements)", {vectorsFromHere}},
        {R"(target guarantees AVX2 \(x86-64-v3, .*? that is below (\d+) elements)",
         {vectorsFromAvx2}},
        {R"(From there to (\d+) elements it is 128, and 256 from (\d+) where the target guarantees AVX2)",
         {&Rule::longFrom, &Rule::avx2From}},
        {R"(From (\d+) elements it is 512 \(AVX-512\), 256 \(AVX2\) or 128, by the units)",
         {&Rule::longFrom}},
        {R"(Where AVX2 is active beside AVX-512, it is 256 below (\d+) elements)",
         {&Rule::avx512From}},
        {R"(\(Zen 4\) it is 256 from (\d+) elements)", {&Rule::streamFrom}},
    };
    const Rule manualRule = ruleIn(source + "/arraySum.3", manual);
    // A sentence not found leaves its lengths unknown, whose widths would say nothing more.
    if (HasFailure()) {
        return;
    }
    expectWidthsOfRule(headerRule, "arraysum.h");
    expectWidthsOfRule(manualRule, "arraySum(3)");
}

// A long call jumps to its table's function: before the profile is found, to the function that
// finds it, and where the vendor was not asked, to the one that asks it for the lengths it
// changes.
TEST(CpuProfile, SendsLongCallsToTheirTablesFunction)
{
    EXPECT_EQ(wideCalls[CpuProfile::fromBits(0).wideCall()], firstWideTotal);
    for (const Cpu& cpu : cpus) {
        for (const Vendor vendor : {cpu.facts().vendor, Vendor::unknown}) {
            CpuFacts facts = cpu.facts();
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
    const CpuFacts expected{CPU_FEATURE_ACTIVE(AVX2), CPU_FEATURE_ACTIVE(AVX512F), vendor, eax,
                            CPU_FEATURE_ACTIVE(AVX512CD)};
#else
    const CpuFacts expected{static_cast<bool>(__builtin_cpu_supports("avx2")),
                            static_cast<bool>(__builtin_cpu_supports("avx512f")), vendor, eax,
                            static_cast<bool>(__builtin_cpu_supports("avx512cd"))};
#endif
    // Found by the first call that needs it, as if none had been made yet, and kept: asked
    // again, for any length, the same.
    profileMemo().store(0, std::memory_order_relaxed);
    EXPECT_EQ(cpuProfile(zen4StreamLength).bits(), CpuProfile::of(expected).bits());
    EXPECT_EQ(knownProfile().bits(), CpuProfile::of(expected).bits());
    EXPECT_EQ(cpuProfile(128).bits(), CpuProfile::of(expected).bits());
}

}  // namespace
