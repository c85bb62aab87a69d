// The parallel integer total of arraysum, on oneTBB. C++20.
//
// It is asked for by name, and is the only routine of arraysum that starts work on other
// threads. It runs in the caller's oneTBB arena, so a tbb::task_arena or tbb::global_control of
// the caller's limits its threads, and called from inside oneTBB's parallel algorithms it adds
// no threads of its own. It runs in a task_group_context of its own, isolated from the caller's:
// the caller's work cancelled, or a sibling task that throws, does not stop it. The
// floating-point total has no such routine: it is one running sum, each addition waiting for the
// one before.

#ifndef ARRAYSUM_PARALLEL_H
#define ARRAYSUM_PARALLEL_H

#if __cplusplus < 202002L
#error "arraysum_parallel.h needs C++20 (std::span): compile with -std=c++20 or later"
#else

#include <arraysum.h>

#include <cstddef>
#include <span>

#pragma GCC visibility push(default)

// arraySum(values), the total of every element wrapped modulo 2^32, added on the cores of the
// caller's arena: each piece of the span by arraySum itself, and the pieces' totals then added.
// The result is arraySum's, for every length, or the call throws what oneTBB threw (such as
// std::bad_alloc): it never returns the total of some pieces. Below arraySumParallelThreshold
// elements, or where the arena or oneTBB allows one thread (a tbb::global_control of one, or a
// process that may run on one CPU), it is arraySum's own call on this thread.
int arraySumParallel(std::span<const int> values);

// The length from which arraySumParallel divides the span: below it, other threads' help costs
// more than it saves. On a 13-core AMD EPYC, 128 Ki elements took 0.8 to 1.0 times as long on
// one core as divided, and 256 Ki elements 1.3 to 1.5 times.
inline constexpr std::size_t arraySumParallelThreshold = std::size_t{1} << 18;

// A piece holds at least this many elements: enough that a thread streams it from memory at full
// speed. oneTBB's partitioner stops halving the span once every thread has work, so pieces are
// longer where the span is long and the threads few: 512 Ki elements, on two threads, for a span
// of 64 Mi. Every piece but the first starts on a 64-byte cache line of the array, and every
// piece but the last ends on one; so the first and the last may hold up to 15 fewer.
inline constexpr std::size_t arraySumParallelPiece = std::size_t{1} << 14;

#pragma GCC visibility pop

#endif
#endif
