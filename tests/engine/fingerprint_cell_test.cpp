/*
 * Exercises FingerprintCell, a once-only store for a 64-bit value. get_or_compute runs its
 * callback only while the cell is empty and afterwards returns the stored value; offer stores a
 * value only into an empty cell. The threaded tests use an atomic flag to hold a computation open.
 * This checks that concurrent callers and offers wait for it, that a throwing computation leaves
 * the cell empty so a waiting offer can fill it, and that moving a cell keeps its value.
 */
#include "module/fingerprint_cell.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace korvendi {
namespace {

TEST(FingerprintCell, ComputesOnceAndReusesTheValue) {
    FingerprintCell cell;
    int calls = 0;
    EXPECT_FALSE(cell.filled());
    EXPECT_EQ(cell.get_or_compute([&] { ++calls; return std::uint64_t{42}; }), 42u);
    // The second callback never runs, so its 7 is never seen and calls stays at 1.
    EXPECT_EQ(cell.get_or_compute([&] { ++calls; return std::uint64_t{7}; }), 42u);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(cell.filled());
}

TEST(FingerprintCell, ConcurrentCallersWaitForTheOneComputation) {
    FingerprintCell cell;
    std::atomic<int> calls{0};
    std::atomic<bool> release{false};
    std::vector<std::uint64_t> seen(8, 0);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&, i] {
            // All eight threads may reach get_or_compute while the first callback spins; only one
            // callback runs, and every thread receives its 99.
            seen[i] = cell.get_or_compute([&] {
                ++calls;
                // Hold the computation open until every thread has arrived.
                while (!release.load()) std::this_thread::yield();
                return std::uint64_t{99};
            });
        });
    }
    // The sleep gives the other threads time to arrive and wait on the cell before the computation
    // is released; it helps the timing but does not guarantee it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    release = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(calls.load(), 1);
    for (auto v : seen) EXPECT_EQ(v, 99u);
}

TEST(FingerprintCell, AFailedComputationLeavesTheCellEmpty) {
    FingerprintCell cell;
    EXPECT_THROW(cell.get_or_compute([]() -> std::uint64_t { throw std::runtime_error("fault"); }),
                 std::runtime_error);
    // The exception reaches the caller and nothing is stored, so the next call computes afresh and
    // gets 5.
    EXPECT_FALSE(cell.filled());
    EXPECT_EQ(cell.get_or_compute([] { return std::uint64_t{5}; }), 5u);
}

TEST(FingerprintCell, OfferFillsOnlyAnEmptyCell) {
    FingerprintCell empty;
    empty.offer(11);
    EXPECT_EQ(empty.get_or_compute([] { return std::uint64_t{0}; }), 11u);

    FingerprintCell filled;
    filled.get_or_compute([] { return std::uint64_t{3}; });
    // This offer is ignored because the cell already holds 3.
    filled.offer(4);
    EXPECT_EQ(filled.get_or_compute([] { return std::uint64_t{0}; }), 3u);
}

TEST(FingerprintCell, OfferWaitsForAComputationAndKeepsItsResult) {
    FingerprintCell cell;
    std::atomic<bool> started{false};
    std::atomic<bool> release{false};
    std::thread computer([&] {
        cell.get_or_compute([&] {
            started = true;
            while (!release.load()) std::this_thread::yield();
            return std::uint64_t{8};
        });
    });
    while (!started.load()) std::this_thread::yield();
    // The offer starts while the computation is still running; the final value of 8 shows the
    // offer neither replaced it nor got stored first.
    std::thread offerer([&] { cell.offer(9); });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    release = true;
    computer.join();
    offerer.join();
    EXPECT_EQ(cell.get_or_compute([] { return std::uint64_t{0}; }), 8u);
}

TEST(FingerprintCell, OfferAfterAFailedComputationFills) {
    FingerprintCell cell;
    std::atomic<bool> started{false};
    std::atomic<bool> release{false};
    std::thread computer([&] {
        try {
            cell.get_or_compute([&]() -> std::uint64_t {
                started = true;
                while (!release.load()) std::this_thread::yield();
                throw std::runtime_error("fault");
            });
        } catch (const std::runtime_error&) {
        }
    });
    while (!started.load()) std::this_thread::yield();
    // Once the computation throws, the waiting offer finds the cell still empty and stores 6.
    std::thread offerer([&] { cell.offer(6); });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    release = true;
    computer.join();
    offerer.join();
    EXPECT_EQ(cell.get_or_compute([] { return std::uint64_t{0}; }), 6u);
}

TEST(FingerprintCell, MovingAnUnsharedCellKeepsItsValue) {
    FingerprintCell cell;
    cell.offer(12);
    // The move is made while no other thread uses the cell, and the filled value moves with it.
    FingerprintCell moved(std::move(cell));
    EXPECT_TRUE(moved.filled());
    EXPECT_EQ(moved.get_or_compute([] { return std::uint64_t{0}; }), 12u);
}

}  // namespace
}  // namespace korvendi
