// The parallel integer total: the span cut into pieces on cache-line boundaries, each piece added
// by arraySum on whichever thread of the caller's oneTBB arena takes it, and the pieces' totals
// added in unsigned, whose wrapping is the same modulo 2^32 in any order.

#include <arraysum_parallel.h>

#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace {

constexpr std::size_t lineBytes = 64;
constexpr std::size_t perLine = lineBytes / sizeof(int);

// The span seen as the cache lines it touches: line k holds elements [k * perLine - skew,
// (k + 1) * perLine - skew), clipped to the span, where skew is how many elements of the
// first line lie before the span.
struct Lines {
    std::span<const int> values;
    std::size_t skew;

    [[nodiscard]] std::size_t count() const
    {
        return (skew + values.size() + perLine - 1) / perLine;
    }

    // The elements of lines [first, last).
    [[nodiscard]] std::span<const int> elements(std::size_t first, std::size_t last) const
    {
        const std::size_t begin = first == 0 ? 0 : first * perLine - skew;
        const std::size_t end = std::min(values.size(), last * perLine - skew);
        return values.subspan(begin, end - begin);
    }
};

unsigned addPieces(const Lines& lines, const tbb::blocked_range<std::size_t>& range, unsigned total)
{
    return total + static_cast<unsigned>(arraySum(lines.elements(range.begin(), range.end())));
}

}  // namespace

int arraySumParallel(std::span<const int> values)
{
    if (values.size() < arraySumParallelThreshold || tbb::this_task_arena::max_concurrency() == 1) {
        return arraySum(values);
    }
    const auto address = reinterpret_cast<std::uintptr_t>(values.data());
    const Lines lines{values, address % lineBytes / sizeof(int)};
    const tbb::blocked_range<std::size_t> all(0, lines.count(),
                                              2 * arraySumParallelPiece / perLine);
    const unsigned total = tbb::parallel_reduce(
        all, 0U,
        [&lines](const tbb::blocked_range<std::size_t>& range, unsigned sum) {
            return addPieces(lines, range, sum);
        },
        std::plus<>());
    return static_cast<int>(total);
}
