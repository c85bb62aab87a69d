// The parallel integer total and its peers on oneTBB, where the benchmark links it: the
// standard library's parallel reduce, which libstdc++ runs on oneTBB, and oneTBB's own
// parallel_reduce over a plain loop. All three run in oneTBB's default arena, so with the same
// threads: as many as the CPUs that the benchmark may run on (taskset chooses them). The peers
// add in unsigned, whose overflow wraps, as arraySum's does.

#include "peers.h"

#if defined(ARRAYSUM_PARALLEL_PEERS)

#include <arraysum_parallel.h>

#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>
#include <tbb/task_arena.h>

#include <cstddef>
#include <execution>
#include <functional>
#include <numeric>
#include <span>

namespace {

// A peer takes arraySum's signature.
// cppcheck-suppress constParameterPointer
int parallelInts(int* arr, int N)
{
    return arraySumParallel(std::span<const int>(arr, static_cast<std::size_t>(N)));
}

int reduceParInts(int* arr, int N)
{
    return static_cast<int>(
        std::transform_reduce(std::execution::par_unseq, arr, arr + N, 0U, std::plus<>(),
                              [](int element) { return static_cast<unsigned>(element); }));
}

unsigned plusUnsigned(unsigned sum, int element)
{
    return sum + static_cast<unsigned>(element);
}

int tbbReduceInts(int* arr, int N)
{
    const auto total = tbb::parallel_reduce(
        tbb::blocked_range<const int*>(arr, arr + N), 0U,
        [](const tbb::blocked_range<const int*>& range, unsigned sum) {
            return std::accumulate(range.begin(), range.end(), sum, plusUnsigned);
        },
        std::plus<>());
    return static_cast<int>(total);
}

}  // namespace

std::vector<Peer> parallelPeers()
{
    return {
        {"arraySumParallel", parallelInts, nullptr},
        {"reduceParUnseq", reduceParInts, nullptr},
        {"tbbReduce", tbbReduceInts, nullptr},
    };
}

int parallelThreads()
{
    return tbb::this_task_arena::max_concurrency();
}

#else

std::vector<Peer> parallelPeers()
{
    return {};
}

int parallelThreads()
{
    return 0;
}

#endif
