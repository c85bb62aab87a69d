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

// The model is the base model, with the extended model (bits 16 to 19) as its high nibble in
// families 6 and 0xf and past.
TEST(CpuProfile, ReadsTheModelFromTheSignature)
{
    EXPECT_EQ(modelOf(sapphireRapids), 0x8fU);
    EXPECT_EQ(modelOf(zen4), 0x11U);
    EXPECT_EQ(modelOf(zen5), 0x02U);
    EXPECT_EQ(modelOf(0x00000f00), 0U);
    // An extended model in a family below 6 does not count.
    EXPECT_EQ(modelOf(0x000f0520), 2U);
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

// A CPU as it is: its signature (CPUID leaf 1's EAX) and the units that glibc reports active;
// and the widths that the documents' rule gives it from 128 elements on.
struct Cpu {
    const char* name{};
    unsigned signature{};
    bool avx2{};
    bool avx512{};
    int fromLong{};    // from the rule's longFrom
    int fromAvx512{};  // from its avx512From
    int fromStream{};  // from its streamFrom

    // The facts in the routines' terms, as findCpu() gathers them. Every CPU with AVX-512F has
    // had AVX-512CD.
    [[nodiscard]] CpuFacts facts() const { return {avx2, avx512, signature, avx512}; }
};
// Below 256 elements, CPUs with both units add with AVX2, unless the target guarantees AVX-512.
constexpr int both = ARRAYSUM_TARGET_HAS_AVX512 ? 512 : 256;
constexpr std::array<Cpu, 18> cpus{{
    // Neither unit: 128-bit vectors at every length.
    {"Nehalem", 0x000106a5, false, false, 128, 128, 128},
    {"Atom (Silvermont)", 0x00030678, false, false, 128, 128, 128},
    {"Zen 4, no AVX in the hypervisor", zen4, false, false, 128, 128, 128},
    // AVX2 alone: 256-bit vectors from 128 elements.
    {"Haswell", 0x000306c3, true, false, 256, 256, 256},
    {"Alder Lake", 0x00090672, true, false, 256, 256, 256},
    {"Zen 3", zen3, true, false, 256, 256, 256},  // family 0x19 without AVX-512
    {"Zen 3 (Ryzen 5000G)", 0x00a50f00, true, false, 256, 256, 256},
    {"Zen 2", 0x00830f10, true, false, 256, 256, 256},
    {"Hygon Dhyana", 0x00900f01, true, false, 256, 256, 256},  // family 0x18
    // Both: AVX-512 from 256 elements, or from 128 where the target guarantees it.
    {"Skylake-SP", 0x00050654, true, true, both, 512, 512},
    {"Ice Lake-SP", 0x000606a6, true, true, both, 512, 512},
    {"Sapphire Rapids", sapphireRapids, true, true, both, 512, 512},
    {"Zen 5 (EPYC 9005)", zen5, true, true, both, 512, 512},
    {"Zen 5 (Ryzen 9000)", 0x00b40f40, true, true, both, 512, 512},
    // Zen 4: AVX2 again from the streaming length.
    {"Zen 4 (EPYC 9004)", zen4, true, true, both, 512, 256},
    {"Zen 4 (Ryzen 7000)", 0x00a60f12, true, true, both, 512, 256},
    // Units hidden by GLIBC_TUNABLES: a Zen 4 whose AVX2 is hidden streams with AVX-512, the one
    // unit left, and one whose AVX-512 is hidden is an AVX2 CPU.
    {"Zen 4, AVX2 hidden", zen4, false, true, 512, 512, 512},
    {"Zen 4, AVX-512 hidden", zen4, true, false, 256, 256, 256},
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

// The routines as they answer on another CPU: the profile and the kernel that the first call
// would find there are kept in place of this CPU's, which are put back after. No kernel runs,
// so that CPU may have units that this one lacks.
class OnCpu {
public:
    explicit OnCpu(const CpuFacts& facts)
        : profile_(CpuProfile::of(facts)),
          kernel_(dispatchedKernels[static_cast<std::size_t>(tableFor(facts))]),
          saved_(profileMemo().load(std::memory_order_relaxed)),
          savedKernel_(keptKernel().load(std::memory_order_relaxed))
    {
        profileMemo().store(profile_.bits(), std::memory_order_relaxed);
        keptKernel().store(kernel_, std::memory_order_relaxed);
    }
    OnCpu(const OnCpu&) = delete;
    OnCpu& operator=(const OnCpu&) = delete;
    OnCpu(OnCpu&&) = delete;
    OnCpu& operator=(OnCpu&&) = delete;
    ~OnCpu()
    {
        profileMemo().store(saved_, std::memory_order_relaxed);
        keptKernel().store(savedKernel_, std::memory_order_relaxed);
    }

    // Whether the routines still keep that CPU's profile and kernel, and have not found this
    // one's again.
    [[nodiscard]] bool kept() const
    {
        return profileMemo().load(std::memory_order_relaxed) == profile_.bits() &&
               keptKernel().load(std::memory_order_relaxed) == kernel_;
    }

private:
    CpuProfile profile_;
    Kernel kernel_;
    std::uint8_t saved_;
    Kernel savedKernel_;
};

// arraySumVectorBits on one CPU, at every length where the rule changes the width and one
// below.
void expectWidthsOn(const Cpu& cpu, const Rule& rule, const char* source)
{
    const OnCpu on(cpu.facts());
    for (const int N : lengthsOf(rule)) {
        EXPECT_EQ(arraySumVectorBits(N), widthFor(rule, cpu, N))
            << cpu.name << ", N = " << N << ", by " << source;
    }
    EXPECT_TRUE(on.kept()) << cpu.name;
}

// The same on every CPU that the build can run on: a band moved by one, or a kind of CPU
// missing or naming the wrong kernels, fails.
void expectWidthsOfRule(const Rule& rule, const char* source)
{
    for (const Cpu& cpu : runnable()) {
        expectWidthsOn(cpu, rule, source);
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
        EXPECT_EQ(tableFor(withoutCd), tableFor(cpu.facts())) << cpu.name;
    }
}

// The kernel of the band that a call of N elements takes, as the total's path finds it.
Kernel kernelAt(int N)
{
    return onPathOf(N, [](const Band& band) { return band.add; });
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
            EXPECT_EQ(kernelAt(N - 1) != kernelAt(N), changes)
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

// Until the CPU is found, a long call takes the first-use function; that one keeps the kernel
// of the CPU's table, which every later long call takes.
TEST(CpuProfile, FirstLongCallKeepsItsKernel)
{
    const CpuFacts here{avx2Usable(), avx512Usable(), cpuSignature(), avx512cdUsable()};
    const Kernel expected = dispatchedKernels[static_cast<std::size_t>(tableFor(here))];
    ASSERT_NE(expected, nullptr);
    // From keptFrom a call takes the kept kernel, whatever the build.
    const std::vector<int> ones(static_cast<std::size_t>(std::max(keptFrom, longFrom)), 1);
    for (const bool profileFound : {false, true}) {
        profileMemo().store(profileFound ? CpuProfile::of(here).bits() : 0,
                            std::memory_order_relaxed);
        keptKernel().store(firstDispatched, std::memory_order_relaxed);
        EXPECT_EQ(arraySum(ones.data(), static_cast<int>(ones.size())),
                  static_cast<int>(ones.size()));
        EXPECT_EQ(keptKernel().load(std::memory_order_relaxed), expected)
            << "profile found before: " << profileFound;
        EXPECT_EQ(knownProfile().bits(), CpuProfile::of(here).bits());
    }
}

// A signature of the family and model given, as CPUID writes it.
constexpr unsigned signatureOf(unsigned family, unsigned model)
{
    const unsigned base = std::min(family, 0xfU);
    return ((family - base) << 20U) | ((model >> 4U) << 16U) | (base << 8U) |
           ((model & 0xfU) << 4U);
}

// Whether a CPU with these units can run this build's code.
constexpr bool runsThisBuild(bool avx2, bool avx512)
{
    return (avx2 || !ARRAYSUM_TARGET_HAS_AVX2) && (avx512 || !ARRAYSUM_TARGET_HAS_AVX512);
}

// A CPU is of the first kind that it matches: each kind's own units and signature match it, and
// no kind before it. Every table that the build may meet is some kind's.
TEST(CpuProfile, EachKindOfCpuIsReached)
{
    std::array<bool, tableCount> reached{};
    for (std::size_t k = 0; k != cpuKinds.size(); ++k) {
        const CpuKind& kind = cpuKinds[k];
        const CpuFacts facts{kind.avx2, kind.avx512,
                             signatureOf(kind.family == 0 ? 6 : kind.family, kind.modelFrom),
                             kind.avx512};
        EXPECT_TRUE(kind.matches(facts)) << "kind " << k;
        // cppcheck-suppress knownConditionTrueFalse ; always, where the target guarantees no unit.
        if (runsThisBuild(kind.avx2, kind.avx512)) {
            EXPECT_EQ(tableFor(facts), kind.table) << "kind " << k;
            reached[static_cast<std::size_t>(kind.table)] = true;
        }
    }
    EXPECT_EQ(reached, mayMeet);
}

// Every table starts with the bands that the routines add inline, and rises in length.
TEST(CpuProfile, TablesRiseInLength)
{
    for (const std::span<const Band> bands : {std::span<const Band>(bandsOf<Table::baseline>),
                                              std::span<const Band>(bandsOf<Table::avx2>),
                                              std::span<const Band>(bandsOf<Table::avx512>),
                                              std::span<const Band>(bandsOf<Table::both>),
                                              std::span<const Band>(bandsOf<Table::zen4>)}) {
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
// independently of the routines: the signature from CPUID's leaf 1, the units that glibc
// reports active.
TEST(CpuProfile, DescribesThisCpu)
{
    unsigned eax = 0;
    unsigned ebx = 0;
    unsigned ecx = 0;
    unsigned edx = 0;
    ASSERT_NE(__get_cpuid(1, &eax, &ebx, &ecx, &edx), 0);
    EXPECT_EQ(cpuSignature(), eax);
#if __has_include(<sys/platform/x86.h>)
    const CpuFacts expected{CPU_FEATURE_ACTIVE(AVX2), CPU_FEATURE_ACTIVE(AVX512F), eax,
                            CPU_FEATURE_ACTIVE(AVX512CD)};
#else
    __builtin_cpu_init();
    const CpuFacts expected{static_cast<bool>(__builtin_cpu_supports("avx2")),
                            static_cast<bool>(__builtin_cpu_supports("avx512f")), eax,
                            static_cast<bool>(__builtin_cpu_supports("avx512cd"))};
#endif
    // Found by the first call that needs it, as if none had been made yet, and kept.
    profileMemo().store(0, std::memory_order_relaxed);
    keptKernel().store(firstDispatched, std::memory_order_relaxed);
    EXPECT_EQ(arraySumVectorBits(INT_MAX), arraySumVectorBits(INT_MAX));
    EXPECT_EQ(knownProfile().bits(), CpuProfile::of(expected).bits());
    EXPECT_EQ(keptKernel().load(std::memory_order_relaxed),
              dispatchedKernels[static_cast<std::size_t>(tableFor(expected))]);
}

}  // namespace
