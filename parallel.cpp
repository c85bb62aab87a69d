// The parallel integer total: the span cut into pieces on cache-line boundaries, each piece added
// by arraySum on whichever thread of the caller's oneTBB arena takes it, and the pieces' totals
// added in unsigned, whose wrapping is the same modulo 2^32 in any order.
//
// The reduction runs in a task_group_context of its own, isolated from the caller's. A context
// bound to the caller's would be cancelled with it: when a sibling of the caller's task throws,
// or the caller's task_group is cancelled, oneTBB stops running pieces, and parallel_reduce
// returns the total of those it ran.

#include <arraysum_parallel.h>

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_reduce.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

// ThreadSanitizer sees no synchronisation inside oneTBB's library, which is not built with it:
// so the hand-over of the span to the threads that add its pieces, and of their totals back to
// the caller, are told to it here.
#if defined(__SANITIZE_THREAD__)
#define ARRAYSUM_THREAD_SANITIZER 1
#elif defined(__clang__)
#if __has_feature(thread_sanitizer)
#define ARRAYSUM_THREAD_SANITIZER 1
#endif
#endif
#if defined(ARRAYSUM_THREAD_SANITIZER)
#include <sanitizer/tsan_interface.h>
#endif

namespace {

#if defined(ARRAYSUM_THREAD_SANITIZER)
void handOver(const void* what)
{
    __tsan_release(const_cast<void*>(what));
}
void takeOver(const void* what)
{
    __tsan_acquire(const_cast<void*>(what));
}
#else
void handOver(const void* /*what*/) {}
void takeOver(const void* /*what*/) {}
#endif

constexpr std::size_t lineBytes = 64;
constexpr std::size_t perLine = lineBytes / sizeof(int);

// The span seen as the cache lines it touches: line k holds elements [k * perLine - skew,
// (k + 1) * perLine - skew), clipped to the span, where skew is how many elements of the
// first line lie before the span.
struct Lines {
    std::span<const int> values;
    std::size_t skew{};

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

// The body of the reduction: adds the elements of a range of lines to a running total. oneTBB
// calls it through a reference, on whichever thread takes the range.
struct AddLines {
    const Lines* lines;

    unsigned operator()(const tbb::blocked_range<std::size_t>& range, unsigned total) const
    {
        takeOver(this);
        total += static_cast<unsigned>(arraySum(lines->elements(range.begin(), range.end())));
        handOver(this);
        return total;
    }
};

// Whether more than one thread may run the pieces: the caller's arena and the process's
// tbb::global_control both allow it.
bool manyThreads()
{
    return tbb::this_task_arena::max_concurrency() > 1 &&
           tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism) > 1;
}

}  // namespace

int arraySumParallel(std::span<const int> values)
{
    if (values.size() < arraySumParallelThreshold || !manyThreads()) {
        return arraySum(values);
    }
    const auto address = reinterpret_cast<std::uintptr_t>(values.data());
    const Lines lines{values, address % lineBytes / sizeof(int)};
    const AddLines addLines{&lines};
    // oneTBB's auto_partitioner halves a range only while it holds more than the grain, so each
    // piece holds more than half the grain's lines. It stops halving as soon as no thread lacks
    // work, so a long span's pieces are longer: on two threads a span of 64 Mi elements went in
    // pieces of 512 Ki. Pieces of at most the grain (simple_partitioner) streamed 64 MiB 6%
    // slower there.
    const tbb::blocked_range<std::size_t> all(0, lines.count(),
                                              2 * arraySumParallelPiece / perLine);
    tbb::task_group_context own(tbb::task_group_context::isolated);
    handOver(&addLines);
    const unsigned total =
        tbb::parallel_reduce(all, 0U, addLines, std::plus<>(), tbb::auto_partitioner(), own);
    takeOver(&addLines);
    return static_cast<int>(total);
}
