// The parallel integer total against the one-core total: at the lengths where it starts to
// divide the span and where its pieces meet, from every offset within a cache line, over a span
// longer than 32 bits can count, within the caller's limits on threads, and from many callers
// at once.

#include <arraysum_parallel.h>

#include <sys/mman.h>

#include <gtest/gtest.h>

#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_scheduler_observer.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t cacheLine = 64;
constexpr std::size_t perLine = cacheLine / sizeof(int);
constexpr std::size_t threshold = arraySumParallelThreshold;
constexpr std::size_t piece = arraySumParallelPiece;

// Full-range random elements from a cache line on, with room for every offset within one past
// the longest length that the tests take.
std::span<const int> randomElements()
{
    static const std::vector<int> values = [] {
        std::mt19937 random(20261221);
        std::uniform_int_distribution<int> element(std::numeric_limits<int>::min(),
                                                   std::numeric_limits<int>::max());
        std::vector<int> all(8 * threshold + 2 * perLine);
        std::generate(all.begin(), all.end(), [&] { return element(random); });
        return all;
    }();
    const auto misalignment = reinterpret_cast<std::uintptr_t>(values.data()) % cacheLine;
    const std::size_t skip = misalignment == 0 ? 0 : (cacheLine - misalignment) / sizeof(int);
    return std::span<const int>(values).subspan(skip);
}

// Every length below the threshold is added on one thread, and from it the span is divided:
// lengths on either side of it, of a piece and of two pieces past it, of a cache line past
// those, and long enough for many pieces.
std::vector<std::size_t> dividedLengths()
{
    std::vector<std::size_t> lengths = {0, 1, perLine + 1, piece, threshold - 1};
    for (const std::size_t base : {threshold, threshold + piece, threshold + 2 * piece,
                                   4 * threshold, 8 * threshold - perLine}) {
        lengths.insert(lengths.end(),
                       {base, base + 1, base + perLine - 1, base + perLine, base + perLine + 1});
    }
    lengths.push_back(threshold + 2 * piece - 1);
    return lengths;
}

// The same total as arraySum's, from the first element at every offset within a cache line: the
// pieces start on the array's cache lines, so the offset moves every boundary.
TEST(ParallelTotal, AgreesWithOneCoreTotal)
{
    const std::span<const int> elements = randomElements();
    for (std::size_t offset = 0; offset < perLine; ++offset) {
        for (const std::size_t length : dividedLengths()) {
            const std::span<const int> values = elements.subspan(offset, length);
            ASSERT_EQ(arraySumParallel(values), arraySum(values))
                << length << " elements from " << offset * sizeof(int) << " bytes past a line";
        }
    }
}

// The threads that entered an arena while a ThreadsSeen watched it, and the arena's slots that
// they took. A worker may leave an arena and another take its slot, so over many calls more
// threads than slots may pass through: the slots are what the arena limits. Made before main,
// and so before oneTBB starts any thread, which ThreadSanitizer then sees come after it.
struct ThreadLog {
    std::mutex mutex;
    std::set<std::thread::id> seen;
    std::set<int> slots;
};
ThreadLog threadLog;

// Records the distinct threads that enter an arena, from none, while it lives.
class ThreadsSeen : public tbb::task_scheduler_observer {
public:
    explicit ThreadsSeen(tbb::task_arena& arena) : tbb::task_scheduler_observer(arena)
    {
        {
            const std::lock_guard lock(threadLog.mutex);
            threadLog.seen.clear();
            threadLog.slots.clear();
        }
        observe(true);
    }
    ThreadsSeen(const ThreadsSeen&) = delete;
    ThreadsSeen& operator=(const ThreadsSeen&) = delete;
    ~ThreadsSeen() override { observe(false); }

    void on_scheduler_entry(bool /*is_worker*/) override
    {
        const std::lock_guard lock(threadLog.mutex);
        threadLog.seen.insert(std::this_thread::get_id());
        threadLog.slots.insert(tbb::this_task_arena::current_thread_index());
    }

    static std::size_t count()
    {
        const std::lock_guard lock(threadLog.mutex);
        return threadLog.seen.size();
    }

    static std::size_t slotCount()
    {
        const std::lock_guard lock(threadLog.mutex);
        return threadLog.slots.size();
    }
};

constexpr std::size_t longLength = 8 * threshold;

// Calls the parallel total on a long span in the arena until `wanted` slots have been taken or
// many calls have passed, and then a few calls more, each call checked against the one-core
// total: the threads and the slots that it used, as many as the arena lets it have, whatever
// the machine's load.
struct Used {
    std::size_t threads;
    std::size_t slots;
};
Used threadsUsed(tbb::task_arena& arena, std::size_t wanted)
{
    const std::span<const int> values = randomElements().first(longLength);
    const int expected = arraySum(values);
    const auto round = [&] {
        arena.execute([&] { EXPECT_EQ(arraySumParallel(values), expected); });
    };
    const ThreadsSeen seen(arena);
    for (int rounds = 0; rounds < 5000 && ThreadsSeen::slotCount() < wanted; ++rounds) {
        round();
    }
    for (int rounds = 0; rounds < 20; ++rounds) {
        round();
    }
    return {ThreadsSeen::count(), ThreadsSeen::slotCount()};
}

// The caller's arena limits the threads: the work goes to that arena's threads, as many as it
// allows, and no more.
TEST(ParallelTotal, RunsInTheCallersArena)
{
    for (const int concurrency : {1, 2, 4}) {
        tbb::task_arena arena(concurrency);
        EXPECT_EQ(threadsUsed(arena, static_cast<std::size_t>(concurrency)).slots,
                  static_cast<std::size_t>(concurrency))
            << "an arena of " << concurrency;
    }
}

// A global_control limits the threads as well, in an arena that would allow more.
TEST(ParallelTotal, KeepsToTheGlobalLimit)
{
    const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 2);
    tbb::task_arena arena(8);
    EXPECT_EQ(threadsUsed(arena, 2).threads, 2U);
}

// Below the threshold the total is arraySum's on the calling thread: no other thread wakes.
TEST(ParallelTotal, StaysOnTheCallingThreadBelowTheThreshold)
{
    const std::span<const int> values = randomElements().first(threshold - 1);
    const int expected = arraySum(values);
    tbb::task_arena arena(4);
    const ThreadsSeen seen(arena);
    for (int call = 0; call < 50; ++call) {
        arena.execute([&] { EXPECT_EQ(arraySumParallel(values), expected); });
    }
    EXPECT_EQ(ThreadsSeen::count(), 1U);
}

// oneTBB hands the bodies of a loop to its threads inside its library, where ThreadSanitizer
// cannot see it. So the nested loop's bodies capture nothing of the caller's frame: they take
// the elements' address through an atomic and give their totals back through atomics.
constexpr std::size_t nestedBodies = 16;
std::atomic<const int*> nestedElements{nullptr};
std::array<std::atomic<int>, nestedBodies> nestedTotals{};

std::span<const int> nestedSpan(const int* elements, std::size_t body)
{
    return {elements + body * (perLine + 1), threshold + body * (piece + 5)};
}

// Called from the bodies of a parallel loop, on spans of their own, each call gives its own
// span's total: the calls share the arena's threads and nothing else.
TEST(ParallelTotal, NestedInAParallelLoop)
{
    const int* const elements = randomElements().data();
    nestedElements.store(elements, std::memory_order_release);
    tbb::task_arena arena(4);
    arena.execute([] {
        tbb::parallel_for(std::size_t{0}, nestedBodies, [](std::size_t body) {
            const int* const first = nestedElements.load(std::memory_order_acquire);
            nestedTotals.at(body).store(arraySumParallel(nestedSpan(first, body)),
                                        std::memory_order_release);
        });
    });
    for (std::size_t body = 0; body < nestedBodies; ++body) {
        EXPECT_EQ(nestedTotals.at(body).load(std::memory_order_acquire),
                  arraySum(nestedSpan(elements, body)))
            << "body " << body;
    }
}

// Threads of the caller's own, each totalling spans of its own at once, in the one arena that
// they share: every total is the one-core total.
TEST(ParallelTotal, ManyCallersAtOnce)
{
    const std::span<const int> elements = randomElements();
    constexpr std::size_t callers = 8;
    std::array<std::span<const int>, callers> spans;
    std::array<int, callers> expected{};
    for (std::size_t i = 0; i < callers; ++i) {
        spans[i] = elements.subspan(i * (perLine + 1), threshold + i * (piece + 3));
        expected[i] = arraySum(spans[i]);
    }
    std::array<int, callers> wrong{};
    std::vector<std::thread> threads;
    threads.reserve(callers);
    for (std::size_t i = 0; i < callers; ++i) {
        threads.emplace_back([&, i] {
            for (int call = 0; call < 10; ++call) {
                wrong[i] += arraySumParallel(spans[i]) == expected[i] ? 0 : 1;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong, (std::array<int, callers>{}));
}

// Zero-filled pages that are never written but where a test sets an element: a span of many
// GiB costs no memory. Null where the kernel refuses the mapping, as under
// vm.overcommit_memory=2, which counts it against its limit.
struct Unmap {
    std::size_t bytes;
    void operator()(int* mapped) const { munmap(mapped, bytes); }
};
using Zeros = std::unique_ptr<int[], Unmap>;  // NOLINT(modernize-avoid-c-arrays): an array's owner
Zeros zeros(std::size_t count)
{
    const std::size_t bytes = count * sizeof(int);
    void* const mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapped == MAP_FAILED) {
        return Zeros(nullptr, Unmap{bytes});
    }
    // Where transparent huge pages are on, 2 MiB of zeros take one page fault.
    madvise(mapped, bytes, MADV_HUGEPAGE);
    return Zeros(static_cast<int*>(mapped), Unmap{bytes});
}

// Every element of a span longer than 2^32 counts, in whichever piece it falls: the total is not
// that of the length modulo 2^32, and it wraps over all of them.
TEST(ParallelLongSpan, WrapsOverEveryElement)
{
    if constexpr (sizeof(std::size_t) < 8) {
        GTEST_SKIP() << "a span of int cannot be longer than INT_MAX on a 32-bit system";
    } else {
        const std::size_t length = (std::size_t{1} << 32) + 3;
        const Zeros values = zeros(length);
        if (!values) {
            GTEST_SKIP() << "the kernel refused a mapping of " << (length * sizeof(int) >> 30U)
                         << " GiB that is never written (is vm.overcommit_memory 2?)";
        }
        constexpr int big = std::numeric_limits<int>::max();
        const std::array<std::size_t, 7> indices{
            0,          piece - 1, piece, std::size_t{1} << 31, std::size_t{1} << 32,
            length - 2, length - 1};
        std::int64_t wide = 0;
        for (const std::size_t index : indices) {
            values[index] = big;
            wide += big;
        }
        const auto expected = static_cast<int>(static_cast<std::uint32_t>(wide));
        const std::span<const int> all(values.get(), length);
        EXPECT_EQ(arraySumParallel(all), expected);
        EXPECT_EQ(arraySumParallel(all.subspan(1)),
                  static_cast<int>(static_cast<std::uint32_t>(wide - big)));
    }
}

}  // namespace
