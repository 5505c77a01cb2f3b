#include "engine/pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <oneapi/tbb/task.h>

#include "engine/fault.hpp"

using namespace korvendi;

TEST(Pool, JoinRunsBothAndRethrowsAfterwards) {
    std::atomic<int> ran{0};
    EXPECT_THROW(pool::join([&] { ran++; throw InternalFault("first"); },
                            [&] { ran++; }),
                 InternalFault);
    EXPECT_EQ(ran.load(), 2);
    ran = 0;
    try {
        pool::join([&] { ran++; }, [&] { ran++; throw std::bad_alloc(); });
        FAIL();
    } catch (const std::bad_alloc&) {
    }
    EXPECT_EQ(ran.load(), 2);
}

TEST(Pool, LoopsCoverEveryIndexOnce) {
    std::vector<std::atomic<int>> hits(10007);
    pool::for_chunks(hits.size(), 64, [&](std::size_t b, std::size_t e) {
        for (auto i = b; i < e; ++i) hits[i]++;
    });
    for (auto& h : hits) EXPECT_EQ(h.load(), 1);
    auto total = pool::sum_chunks<std::uint64_t>(100000, 4096, [](std::size_t b, std::size_t e) {
        std::uint64_t s = 0;
        for (auto i = b; i < e; ++i) s += i;
        return s;
    });
    EXPECT_EQ(total, 100000ull * 99999 / 2);
    auto squares = pool::map<std::uint64_t>(1000, [](std::size_t i) { return std::uint64_t(i) * i; });
    for (std::size_t i = 0; i < squares.size(); ++i) EXPECT_EQ(squares[i], i * i);
    EXPECT_EQ(pool::sum_range<int>(0, [](std::size_t) { return 1; }), 0);
}

TEST(Pool, NestedWorkFromAPoolTask) {
    auto sums = pool::map<std::uint64_t>(8, [](std::size_t k) {
        return pool::sum_range<std::uint64_t>(1000, [k](std::size_t i) { return i + k; });
    });
    for (std::size_t k = 0; k < 8; ++k) EXPECT_EQ(sums[k], 499500 + 1000 * k);
}

TEST(Pool, CollectKeepsOrderOrOneError) {
    using R = std::expected<int, std::string>;
    auto ok = pool::collect<int, std::string>(500, [](std::size_t i) -> R { return int(i) * 2; });
    ASSERT_TRUE(ok);
    for (int i = 0; i < 500; ++i) EXPECT_EQ((*ok)[i], i * 2);

    std::atomic<int> calls{0};
    auto bad = pool::collect<int, std::string>(100000, [&](std::size_t i) -> R {
        calls++;
        if (i % 1000 == 7) return std::unexpected("bad " + std::to_string(i));
        return int(i);
    });
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().rfind("bad ", 0), 0u);
    EXPECT_LT(calls.load(), 100000);  // items after the stop are skipped

    EXPECT_THROW((pool::collect<int, std::string>(64, [](std::size_t i) -> R {
                     if (i == 3) throw InternalFault("boom");
                     return 1;
                 })),
                 InternalFault);
    EXPECT_GE(pool::thread_count(), 1u);
}

// A pool task whose enclosing loop has been cancelled (what an exception in a
// sibling task does) still runs its own nested work to the end: a fork-join
// runs both halves and loops cover every index, so the code after them never
// reads results that were silently skipped.
TEST(Pool, NestedWorkCompletesInsideACancelledTask) {
    using R = std::expected<int, std::string>;
    int first = 0, second = 0;
    std::uint64_t sum = 0;
    std::vector<std::uint64_t> mapped;
    std::optional<std::expected<std::vector<int>, std::string>> collected;
    std::vector<int> hits(1000, 0);
    pool::for_range(1, [&](std::size_t) {
        oneapi::tbb::task::current_context()->cancel_group_execution();
        pool::join([&] { first = 1; }, [&] { second = 10; });
        sum = pool::sum_range<std::uint64_t>(1000, [](std::size_t i) { return std::uint64_t(i); });
        pool::for_chunks(hits.size(), 7, [&](std::size_t b, std::size_t e) {
            for (auto i = b; i < e; ++i) hits[i]++;
        });
        mapped = pool::map<std::uint64_t>(100, [](std::size_t i) { return std::uint64_t(i) + 1; });
        collected.emplace(pool::collect<int, std::string>(100, [](std::size_t i) -> R { return int(i); }));
    });
    EXPECT_EQ(first + second, 11);
    EXPECT_EQ(sum, 499500u);
    EXPECT_EQ(std::count(hits.begin(), hits.end(), 1), 1000);
    ASSERT_EQ(mapped.size(), 100u);
    EXPECT_EQ(mapped[99], 100u);
    ASSERT_TRUE(collected && *collected);
    EXPECT_EQ((**collected)[42], 42);
}

// Runs in a fresh child process, whose pool is created with one worker: the
// collect then meets the pairs in input order, so the error it keeps is the
// first failing one, and nothing after it is started.
void collect_on_one_worker() {
    setenv("KORVENDI_NUM_THREADS", "1", 1);
    using R = std::expected<int, std::string>;
    if (pool::thread_count() != 1) std::_Exit(2);
    for (int round = 0; round < 20; ++round) {
        std::atomic<std::size_t> last{0};
        auto r = pool::collect<int, std::string>(5000, [&](std::size_t i) -> R {
            last = i;
            if (i % 211 == 100) return std::unexpected(std::to_string(i));
            return int(i);
        });
        if (r || r.error() != "100" || last.load() != 100) std::_Exit(1);
    }
    std::_Exit(0);
}

TEST(PoolDeathTest, OneWorkerKeepsTheFirstFailureInInputOrder) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a new process, so a new pool
    EXPECT_EXIT(collect_on_one_worker(), testing::ExitedWithCode(0), "");
}

namespace {

std::uint64_t sum_below(std::size_t n) {
    return pool::sum_chunks<std::uint64_t>(n, 1000, [](std::size_t b, std::size_t e) {
        std::uint64_t s = 0;
        for (auto i = b; i < e; ++i) s += i;
        return s;
    });
}

}  // namespace

// Forks while other threads are inside pool calls. Each child must get a pool
// that works (the alarm kills a child that hangs) and the same sums.
TEST(Pool, ForkWhileOtherThreadsUseThePool) {
    auto work = [] { return sum_below(300000); };
    const std::uint64_t expected = work();
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> busy;
    for (int t = 0; t < 3; ++t)
        busy.emplace_back([&] {
            while (!stop) wrong += work() != expected;
        });
    for (int round = 0; round < 10; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 4));
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            alarm(30);
            std::_Exit(work() == expected && pool::map<int>(64, [](std::size_t i) { return int(i); })[63] == 63 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round << " status " << status;
    }
    stop = true;
    for (auto& t : busy) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(work(), expected);
}

namespace {

// Waits for a child: whether it exited with 0.
bool child_succeeded(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One attempt, in a fresh child that has never used the pool: a thread makes
// the first pool call while this thread forks after `delay` spins, so the fork
// lands somewhere in the setup of that first call. The grandchild must finish
// a call of its own (the alarm ends one that hangs).
bool fork_during_first_call(unsigned delay) {
    constexpr std::size_t n = 200000;
    constexpr std::uint64_t expected = std::uint64_t(n) * (n - 1) / 2;
    const pid_t child = fork();
    if (child < 0) return false;
    if (child != 0) return child_succeeded(child);
    alarm(30);
    std::atomic<bool> started{false};
    std::atomic<bool> right{true};
    std::thread first([&] {
        started.store(true);
        right = sum_below(n) == expected;
    });
    while (!started.load()) {
    }
    for (unsigned i = 0; i < delay; ++i) std::atomic_signal_fence(std::memory_order_seq_cst);  // kept by the compiler
    const pid_t grandchild = fork();
    if (grandchild == 0) {
        alarm(10);
        std::_Exit(sum_below(n) == expected ? 0 : 1);
    }
    const bool finished = grandchild > 0 && child_succeeded(grandchild);
    first.join();
    std::_Exit(finished && right ? 0 : 1);
}

// Runs in a fresh process whose pool has never been used. Spreads the forks
// over the first call's setup with growing delays, for a few seconds or a
// thousand attempts.
void fork_during_first_calls() {
    setenv("KORVENDI_NUM_THREADS", "2", 1);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    for (unsigned attempt = 0; attempt < 1000 && std::chrono::steady_clock::now() < end; ++attempt) {
        const unsigned delay = (attempt * 37) % 4000;
        if (!fork_during_first_call(delay)) {
            std::fprintf(stderr, "attempt %u (delay %u) failed\n", attempt, delay);
            std::_Exit(1);
        }
    }
    std::_Exit(0);
}

}  // namespace

// A fork that lands while another thread makes the process's first pool call
// leaves the child a pool that works.
TEST(PoolDeathTest, ForkDuringTheFirstCallLeavesAWorkingPool) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a new process, so a pool never used
    EXPECT_EXIT(fork_during_first_calls(), testing::ExitedWithCode(0), "");
}
