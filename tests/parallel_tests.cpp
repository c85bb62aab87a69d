// The parallel integer total against the one-core total: at the lengths where it starts to
// divide the span and where its pieces meet, from every offset within a cache line, over a span
// longer than 32 bits can count, within the caller's limits on threads, from many callers at
// once, and while the caller's own oneTBB work is cancelled. And the pieces that it hands to
// arraySum, which the build lets the tests see.

#include <arraysum_parallel.h>

#include <sys/mman.h>

#include <gtest/gtest.h>

#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>
#include <tbb/task_scheduler_observer.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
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
#include <utility>
#include <vector>

// The tests are linked with arraySum(std::span<const int>) wrapped (ld's --wrap): every call of
// it, the parallel total's among them, goes through loggedSpanTotal, which logs the span while
// a test records and then calls the routine itself. They have the symbols' names, and so
// external linkage.
int realSpanTotal(std::span<const int> values) asm("__real_" ARRAYSUM_SPAN_SYMBOL);
int loggedSpanTotal(std::span<const int> values) asm("__wrap_" ARRAYSUM_SPAN_SYMBOL);

namespace {

// The spans that arraySum(std::span<const int>) was called on while a PiecesLog lived.
class PiecesLog {
public:
    PiecesLog()
    {
        {
            const std::lock_guard lock(mutex);
            pieces.clear();
        }
        recording.store(true, std::memory_order_release);
    }
    PiecesLog(const PiecesLog&) = delete;
    PiecesLog& operator=(const PiecesLog&) = delete;
    ~PiecesLog() { recording.store(false, std::memory_order_release); }

    // The spans in the order of their first elements.
    [[nodiscard]] static std::vector<std::span<const int>> sorted()
    {
        std::vector<std::span<const int>> all;
        {
            const std::lock_guard lock(mutex);
            all = pieces;
        }
        std::sort(all.begin(), all.end(), [](std::span<const int> a, std::span<const int> b) {
            return a.data() < b.data();
        });
        return all;
    }

    static void log(std::span<const int> values)
    {
        if (recording.load(std::memory_order_acquire)) {
            const std::lock_guard lock(mutex);
            pieces.push_back(values);
        }
    }

private:
    static inline std::atomic<bool> recording{false};
    static inline std::mutex mutex;
    static inline std::vector<std::span<const int>> pieces;
};

}  // namespace

int loggedSpanTotal(std::span<const int> values)
{
    PiecesLog::log(values);
    return realSpanTotal(values);
}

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
// the machine's load. Between calls it sleeps a little: where the workers share the caller's
// CPU, a worker woken for one call may otherwise first run once the calls are over.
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
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    for (int rounds = 0; rounds < 20; ++rounds) {
        round();
    }
    return {ThreadsSeen::count(), ThreadsSeen::slotCount()};
}

// The threads that oneTBB lets the process run at once. Unless a global_control says otherwise,
// that is as many as the CPUs it may run on.
std::size_t allowedThreads()
{
    return tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
}

// Lets the process run more threads than any test's arena has slots, however few CPUs it may
// run on, so that an arena of 4 has its 4 threads on a machine of 1 CPU too.
tbb::global_control enoughThreads()
{
    return {tbb::global_control::max_allowed_parallelism, 8};
}

// The caller's arena limits the threads: the work goes to that arena's threads, as many as it
// allows, and no more.
TEST(ParallelTotal, RunsInTheCallersArena)
{
    const tbb::global_control enough = enoughThreads();
    for (const int concurrency : {1, 2, 4}) {
        tbb::task_arena arena(concurrency);
        const std::size_t wanted =
            std::min(static_cast<std::size_t>(concurrency), allowedThreads());
        EXPECT_EQ(threadsUsed(arena, wanted).slots, wanted) << "an arena of " << concurrency;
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
    const tbb::global_control enough = enoughThreads();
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

// What the calls of a cancellation test saw: how many returned while their caller's work was
// cancelled, and how many of those gave a wrong total. The tasks capture nothing of the test's
// frame (see NestedInAParallelLoop): they find the span here, and report here, through atomics.
struct CancelledCalls {
    std::atomic<const int*> elements{nullptr};
    std::atomic<std::size_t> length{0};
    std::atomic<int> expected{0};
    std::atomic<bool> started{false};
    std::atomic<int> cancelled{0};
    std::atomic<int> wrong{0};
};
CancelledCalls cancelledCalls;

// Thrown by a task beside the one that calls the parallel total. oneTBB hands it to the thread
// that waits inside its library, where ThreadSanitizer cannot see it: so the thread that makes
// it releases siblingsFailed, and the thread that catches it acquires it, before freeing it.
std::atomic<int> siblingsFailed{0};
struct SiblingFailed {
    SiblingFailed() { siblingsFailed.fetch_add(1, std::memory_order_release); }
};

// Whether work throws SiblingFailed.
template <class Work>
bool throwsSiblingFailed(const Work& work)
{
    try {
        work();
    } catch (const SiblingFailed&) {
        return siblingsFailed.load(std::memory_order_acquire) > 0;
    }
    return false;
}

// Sets the span that the tasks total, afresh for each round.
void prepareCancelledCalls()
{
    const std::span<const int> values = randomElements().first(longLength);
    cancelledCalls.elements.store(values.data(), std::memory_order_release);
    cancelledCalls.length.store(values.size(), std::memory_order_release);
    cancelledCalls.expected.store(arraySum(values), std::memory_order_release);
    cancelledCalls.started.store(false, std::memory_order_release);
}

// A task that calls the parallel total until its task group is being cancelled, and three times
// after that: the calls in flight as the cancellation comes, and calls made after it.
void callUntilCancelled()
{
    const std::span<const int> values(cancelledCalls.elements.load(std::memory_order_acquire),
                                      cancelledCalls.length.load(std::memory_order_acquire));
    const int expected = cancelledCalls.expected.load(std::memory_order_acquire);
    for (int after = 0; after < 3;) {
        cancelledCalls.started.store(true, std::memory_order_release);
        const int total = arraySumParallel(values);
        if (tbb::is_current_task_group_canceling()) {
            ++after;
            cancelledCalls.cancelled.fetch_add(1, std::memory_order_release);
            cancelledCalls.wrong.fetch_add(total == expected ? 0 : 1, std::memory_order_release);
        }
    }
}

void waitForACall()
{
    while (!cancelledCalls.started.load(std::memory_order_acquire)) {
        std::this_thread::yield();
    }
}

// The number of calls made while the caller's work was cancelled, and of wrong totals among them,
// over the rounds of a test; the counts start from zero.
std::pair<int, int> cancelledAndWrong()
{
    return {cancelledCalls.cancelled.exchange(0), cancelledCalls.wrong.exchange(0)};
}

constexpr int cancelledRounds = 4;

// A body of a parallel loop throws while the others call the parallel total: oneTBB cancels the
// loop, and every call still gives the whole total.
TEST(ParallelTotal, WholeWhenASiblingThrows)
{
    const tbb::global_control enough = enoughThreads();
    tbb::task_arena arena(4);
    cancelledAndWrong();
    for (int round = 0; round < cancelledRounds; ++round) {
        prepareCancelledCalls();
        EXPECT_TRUE(throwsSiblingFailed([&arena] {
            arena.execute([] {
                tbb::parallel_for(
                    0, 4, 1,
                    [](int body) {
                        if (body == 0) {
                            waitForACall();
                            throw SiblingFailed{};
                        }
                        callUntilCancelled();
                    },
                    tbb::simple_partitioner());
            });
        }));
    }
    const auto [cancelled, wrong] = cancelledAndWrong();
    EXPECT_GE(cancelled, 3 * cancelledRounds);
    EXPECT_EQ(wrong, 0) << "of " << cancelled << " calls in a cancelled loop";
}

// The caller's task group cancelled from another thread while its task calls the parallel
// total: every call still gives the whole total.
TEST(ParallelTotal, WholeWhenTheCallersGroupIsCancelled)
{
    const tbb::global_control enough = enoughThreads();
    tbb::task_arena arena(4);
    cancelledAndWrong();
    for (int round = 0; round < cancelledRounds; ++round) {
        prepareCancelledCalls();
        tbb::task_group group;
        std::thread canceller([&group] {
            waitForACall();
            group.cancel();
        });
        const tbb::task_group_status status = arena.execute([&group] {
            group.run(callUntilCancelled);
            return group.wait();
        });
        canceller.join();
        EXPECT_EQ(status, tbb::canceled);
    }
    const auto [cancelled, wrong] = cancelledAndWrong();
    EXPECT_GE(cancelled, 3 * cancelledRounds);
    EXPECT_EQ(wrong, 0) << "of " << cancelled << " calls in a cancelled task group";
}

// A task group's task calls the parallel total in one arena while the group's task in another
// arena throws: every call still gives the whole total.
TEST(ParallelTotal, WholeWhenATaskInAnotherArenaThrows)
{
    const tbb::global_control enough = enoughThreads();
    tbb::task_arena calling(4);
    tbb::task_arena throwing(4);
    cancelledAndWrong();
    for (int round = 0; round < cancelledRounds; ++round) {
        prepareCancelledCalls();
        tbb::task_group group;
        calling.execute([&group] { group.run(callUntilCancelled); });
        throwing.execute([&group] {
            group.run([] {
                waitForACall();
                throw SiblingFailed{};
            });
        });
        EXPECT_TRUE(throwsSiblingFailed([&] { throwing.execute([&group] { group.wait(); }); }));
    }
    const auto [cancelled, wrong] = cancelledAndWrong();
    EXPECT_GE(cancelled, 3 * cancelledRounds);
    EXPECT_EQ(wrong, 0) << "of " << cancelled << " calls in a task group cancelled elsewhere";
}

// The spans that arraySum added for a call of the parallel total in the arena, in order, the
// call checked against the one-core total.
std::vector<std::span<const int>> piecesOf(tbb::task_arena& arena, std::span<const int> values)
{
    const int expected = arraySum(values);
    const PiecesLog log;
    arena.execute([&values, expected] { EXPECT_EQ(arraySumParallel(values), expected); });
    return PiecesLog::sorted();
}

// What is wrong with the k-th of the pieces that arraySum added, which should start at `next`:
// each holds at least arraySumParallelPiece elements, the first and the last up to a cache line
// fewer, and every one but the first starts on a cache line. Empty where nothing is.
std::string pieceFault(const std::vector<std::span<const int>>& pieces, std::size_t k,
                       const int* next)
{
    const std::span<const int> each = pieces[k];
    const bool end = k == 0 || k + 1 == pieces.size();
    if (each.data() != next) {
        return "does not start where the piece before it ends";
    }
    if (each.size() < (end ? piece - (perLine - 1) : piece)) {
        return "holds " + std::to_string(each.size()) + " elements";
    }
    if (k != 0 && reinterpret_cast<std::uintptr_t>(each.data()) % cacheLine != 0) {
        return "starts within a cache line";
    }
    return {};
}

// The pieces that arraySum adds, in order: as pieceFault says, and together the whole span.
void expectPieces(tbb::task_arena& arena, std::span<const int> values)
{
    const std::vector<std::span<const int>> pieces = piecesOf(arena, values);
    ASSERT_GE(pieces.size(), 2U);
    const int* next = values.data();
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        ASSERT_EQ(pieceFault(pieces, k, next), "") << "piece " << k << " of " << pieces.size();
        next = pieces[k].data() + pieces[k].size();
    }
    EXPECT_EQ(next, values.data() + values.size());
}

// Pieces as the header says, from the first element at two offsets within a cache line, in
// arenas of two and four threads, from the shortest span that is divided to one of 64 MiB.
TEST(ParallelTotal, AddsPiecesOfAtLeastOnePieceLength)
{
    const tbb::global_control enough = enoughThreads();
    const std::size_t longest = std::size_t{1} << 24;
    const Zeros zeroes = zeros(longest + perLine);
    ASSERT_TRUE(zeroes) << "the kernel refused a mapping of 64 MiB that is never written";
    const std::span<const int> elements = randomElements();
    for (const int concurrency : {2, 4}) {
        tbb::task_arena arena(concurrency);
        for (const std::size_t offset : {std::size_t{0}, std::size_t{5}}) {
            for (const std::size_t length : {threshold, threshold + piece + 3, longLength}) {
                SCOPED_TRACE(testing::Message() << length << " elements from " << offset
                                                << " in an arena of " << concurrency);
                expectPieces(arena, elements.subspan(offset, length));
            }
            SCOPED_TRACE(testing::Message() << longest << " zeros from " << offset
                                            << " in an arena of " << concurrency);
            expectPieces(arena, std::span<const int>(zeroes.get() + offset, longest));
        }
    }
}

// In an arena of one thread, or under a global_control of one thread, the span is not divided:
// arraySum adds it whole, in one call.
TEST(ParallelTotal, OneThreadAddsTheSpanWhole)
{
    const std::span<const int> values = randomElements().first(longLength);
    const auto whole = [&values](tbb::task_arena& arena) {
        const std::vector<std::span<const int>> pieces = piecesOf(arena, values);
        return pieces.size() == 1 && pieces[0].data() == values.data() &&
               pieces[0].size() == values.size();
    };
    {
        const tbb::global_control enough = enoughThreads();
        tbb::task_arena one(1);
        EXPECT_TRUE(whole(one)) << "in an arena of one thread";
    }
    {
        const tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
        tbb::task_arena four(4);
        EXPECT_TRUE(whole(four)) << "under a global_control of one thread";
    }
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
