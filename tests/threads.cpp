// Every public routine called from eight threads at once, released together by a barrier before
// any routine has been called in the process, so that their first calls race. Built with
// -fsanitize=thread it shows any race in what the routines keep between calls. Exit status 0
// when every thread got every result right, 1 otherwise, each wrong one named on standard error.

#include <arraysum.h>

#include <algorithm>
#include <array>
#include <barrier>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iterator>
#include <numeric>
#include <span>
#include <thread>
#include <vector>

namespace {

constexpr int threadCount = 8;

// Lengths on both sides of every change of width that arraySumVectorBits documents, below the
// streaming band: one at a time, tree, 128 bits, and the widest unit.
constexpr std::array<int, 14> lengths{1, 7, 8, 15, 16, 23, 24, 63, 64, 127, 128, 255, 256, 5000};

// What one thread saw: every total of every length, and each length's width.
struct Seen {
    std::array<int, lengths.size()> intTotals{};
    std::array<int, lengths.size()> constIntTotals{};
    std::array<int, lengths.size()> spanIntTotals{};
    std::array<double, lengths.size()> doubleTotals{};
    std::array<double, lengths.size()> constDoubleTotals{};
    std::array<double, lengths.size()> spanDoubleTotals{};
    std::array<int, lengths.size()> vectorBits{};
};

// The total of the first N of `values` modulo 2^32, as int: the integer total by definition.
int wrapped(const std::vector<int>& values, int N)
{
    const auto total = std::accumulate(
        values.begin(), values.begin() + N, std::uint32_t{0},
        [](std::uint32_t sum, int x) { return sum + static_cast<std::uint32_t>(x); });
    return static_cast<int>(total);
}

}  // namespace

int main()
{
    // Large enough that most totals wrap; each element distinct.
    std::vector<int> ints(lengths.back());
    std::iota(ints.begin(), ints.end(), 0x7ff00000);
    // Each element half the one before, from 2^-1 (and zero past the smallest subnormal).
    std::vector<double> doubles(lengths.back());
    double half = 1.0;
    for (double& element : doubles) {
        half /= 2;
        element = half;
    }

    std::array<Seen, threadCount> seen{};
    std::barrier start(threadCount);
    const auto callEveryRoutine = [&ints, &doubles, &start](Seen& mine) {
        start.arrive_and_wait();
        for (std::size_t k = 0; k < lengths.size(); ++k) {
            const int N = lengths[k];
            const auto n = static_cast<std::size_t>(N);
            mine.doubleTotals[k] = arraySum(doubles.data(), N);
            mine.intTotals[k] = arraySum(ints.data(), N);
            mine.vectorBits[k] = arraySumVectorBits(N);
            mine.constDoubleTotals[k] = arraySum(static_cast<const double*>(doubles.data()), N);
            mine.constIntTotals[k] = arraySum(static_cast<const int*>(ints.data()), N);
            mine.spanDoubleTotals[k] = arraySum(std::span<const double>(doubles.data(), n));
            mine.spanIntTotals[k] = arraySum(std::span<const int>(ints.data(), n));
        }
    };
    std::vector<std::thread> threads;
    std::transform(
        seen.begin(), seen.end(), std::back_inserter(threads),
        [&callEveryRoutine](Seen& mine) { return std::thread(callEveryRoutine, std::ref(mine)); });
    for (std::thread& thread : threads) {
        thread.join();
    }

    int wrong = 0;
    const auto check = [&wrong](bool right, const char* what, int thread, int N) {
        if (!right) {
            std::fprintf(stderr, "thread %d: %s of %d elements is wrong\n", thread, what, N);
            ++wrong;
        }
    };
    for (int t = 0; t < threadCount; ++t) {
        const Seen& mine = seen[static_cast<std::size_t>(t)];
        for (std::size_t k = 0; k < lengths.size(); ++k) {
            const int N = lengths[k];
            const int intTotal = wrapped(ints, N);
            // 1 - 2^-N, exact, up to 53 elements. The 54th, 2^-54, is half an ulp of
            // 1 - 2^-53, whose last bit is odd: the tie rounds to 1.0, which the smaller halves
            // after it leave as it is.
            const double doubleTotal = N <= 53 ? 1.0 - std::ldexp(1.0, -N) : 1.0;
            check(mine.intTotals[k] == intTotal, "the int total", t, N);
            check(mine.constIntTotals[k] == intTotal, "the const int total", t, N);
            check(mine.spanIntTotals[k] == intTotal, "the span int total", t, N);
            check(mine.doubleTotals[k] == doubleTotal, "the double total", t, N);
            check(mine.constDoubleTotals[k] == doubleTotal, "the const double total", t, N);
            check(mine.spanDoubleTotals[k] == doubleTotal, "the span double total", t, N);
            // The width is the CPU's, the same in every thread and in a call made afterwards.
            check(mine.vectorBits[k] == arraySumVectorBits(N), "the vector width", t, N);
        }
    }
    return wrong == 0 ? 0 : 1;
}
