// A cell that holds one 64-bit number, filled at most once. One thread
// computes while the others that need the number block until it is stored; a
// filled cell is read without taking any lock. A computation that throws
// leaves the cell empty, so the next caller computes again.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace korvendi {

class FingerprintCell {
public:
    FingerprintCell() = default;
    // Cells move only while nobody else can see them (a value being built).
    FingerprintCell(FingerprintCell&& other) noexcept
        : state_(other.state_.load(std::memory_order_relaxed)), value_(other.value_) {
        if (state_.load(std::memory_order_relaxed) == kComputing) state_.store(kEmpty, std::memory_order_relaxed);
    }
    FingerprintCell& operator=(FingerprintCell&&) = delete;
    FingerprintCell(const FingerprintCell&) = delete;
    FingerprintCell& operator=(const FingerprintCell&) = delete;

    // The stored number; when empty, `compute()` runs on this thread and its
    // result is stored, unless another thread is computing, then this one waits.
    template <class Compute>
    std::uint64_t get_or_compute(Compute&& compute) const {
        if (state_.load(std::memory_order_acquire) == kFilled) return value_;
        std::unique_lock lock(mutex_);
        for (;;) {
            const int s = state_.load(std::memory_order_relaxed);
            if (s == kFilled) return value_;
            if (s == kEmpty) break;
            changed_.wait(lock);
        }
        state_.store(kComputing, std::memory_order_relaxed);
        lock.unlock();
        std::uint64_t computed = 0;
        try {
            computed = compute();
        } catch (...) {
            {
                std::lock_guard relock(mutex_);
                state_.store(kEmpty, std::memory_order_relaxed);
            }
            changed_.notify_all();
            throw;
        }
        {
            std::lock_guard relock(mutex_);
            value_ = computed;
            state_.store(kFilled, std::memory_order_release);
        }
        changed_.notify_all();
        return computed;
    }

    // Stores `value` when the cell is empty; waits for a computation in
    // progress and keeps its result; does nothing to a filled cell.
    void offer(std::uint64_t value) const {
        if (state_.load(std::memory_order_acquire) == kFilled) return;
        std::unique_lock lock(mutex_);
        for (;;) {
            const int s = state_.load(std::memory_order_relaxed);
            if (s == kFilled) return;
            if (s == kEmpty) break;
            changed_.wait(lock);
        }
        value_ = value;
        state_.store(kFilled, std::memory_order_release);
        lock.unlock();
        changed_.notify_all();
    }

    bool filled() const { return state_.load(std::memory_order_acquire) == kFilled; }

private:
    static constexpr int kEmpty = 0;
    static constexpr int kComputing = 1;
    static constexpr int kFilled = 2;

    mutable std::atomic<int> state_{kEmpty};
    mutable std::uint64_t value_ = 0;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
};

}  // namespace korvendi
