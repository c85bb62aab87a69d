// A program whose first call of the routines is the one that its argument names, with nothing
// before main that calls them: "double", the double total; "short" or "long", the integer total
// of an array shorter or longer than any at which it asks about the CPU. Linked with
// -ffast-math, it starts with subnormals flushed to zero where the unit can. The double total
// must add as in the default environment all the same, on its first call and on every call
// after, whether or not an integer total came first. Exit status 0 when every total is right,
// 1 otherwise, each wrong one named on standard error.

#include <arraysum.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

namespace {

int failures = 0;

void expectInt(const char* what, int total, int wanted)
{
    if (total != wanted) {
        std::fprintf(stderr, "%s: %d, not %d\n", what, total, wanted);
        ++failures;
    }
}

// Compared as bits: under denormals-are-zero, a comparison reads a subnormal as zero too.
void expectDouble(const char* when, int call, const char* what, double total, double wanted)
{
    if (std::bit_cast<std::uint64_t>(total) != std::bit_cast<std::uint64_t>(wanted)) {
        std::fprintf(stderr, "%s, call %d: %s: %a, not %a\n", when, call, what, total, wanted);
        ++failures;
    }
}

// Sums that a flush of subnormals to zero changes: two smallest subnormals, and nineteen of them,
// which take the unrolled loop.
void doubleTotals(const char* when)
{
    std::array<double, 2> pair{0x1p-1074, 0x1p-1074};
    std::vector<double> many(19, 0x1p-1074);
    for (int call = 0; call != 3; ++call) {
        expectDouble(when, call, "the double total of two 2^-1074", arraySum(pair.data(), 2),
                     0x1p-1073);
        expectDouble(when, call, "the double total of nineteen 2^-1074",
                     arraySum(many.data(), static_cast<int>(many.size())), 19 * 0x1p-1074);
    }
}

// Shorter than any length at which the integer total asks about the CPU, and longer.
constexpr int shortLength = 100;
constexpr int longLength = 1 << 12;

}  // namespace

int main(int argc, char** argv)
{
    const std::string_view first = argc == 2 ? argv[1] : "";
    if (first != "double" && first != "short" && first != "long") {
        std::fputs("usage: first_call double|short|long\n", stderr);
        return 2;
    }
    const std::vector<int> ones(longLength, 1);
    if (first == "double") {
        doubleTotals("the first calls");
    } else {
        const int N = first == "short" ? shortLength : longLength;
        expectInt("the first call, the integer total", arraySum(ones.data(), N), N);
        doubleTotals("after the first integer total");
    }
    expectInt("the integer total, short", arraySum(ones.data(), shortLength), shortLength);
    doubleTotals("after a short integer total");
    expectInt("the integer total, long", arraySum(ones.data(), longLength), longLength);
    doubleTotals("after a long integer total");

#if defined(__SSE2__)
    // The premise: the program started flushing, and still does, as the routines leave MXCSR as
    // they found it.
    if ((_mm_getcsr() & 0x8040U) != 0x8040U) {
        std::fprintf(stderr, "MXCSR is 0x%x: the program does not flush subnormals to zero\n",
                     _mm_getcsr());
        ++failures;
    }
#endif
    std::printf("%s first: %d wrong\n", argv[1], failures);
    return failures == 0 ? 0 : 1;
}
