// The process-wide work-stealing pool. Everything in the engine and the module
// that forks work goes through these functions; nothing else names TBB.
//
// The pool is created on first use with one worker per online CPU, or with
// KORVENDI_NUM_THREADS workers when that variable holds a positive integer.
// Called from a thread outside the pool, the work runs in the pool and the
// caller takes part and waits; called from a pool task, it nests.
// A C++ exception thrown by a task (an internal fault, std::bad_alloc) is
// rethrown in the caller once the fork-join or loop has ended.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_invoke.h>
#include <oneapi/tbb/parallel_reduce.h>
#include <oneapi/tbb/task_arena.h>

namespace korvendi::pool {

// The pool's arena, created on first use.
oneapi::tbb::task_arena& arena();

// Number of threads that run pool work (workers plus the waiting caller).
std::size_t thread_count();

// execute() also runs `f` under the arena's own task group context, not the
// context of the task that calls it. Nested work is therefore never bound to
// an enclosing group that a failing sibling task has cancelled: a fork-join
// inside a cancelled task still runs both halves and a loop every index, so
// no caller reads results that were silently skipped. Keep every pool entry
// going through here.
template <class F>
decltype(auto) run(F&& f) {
    return arena().execute(std::forward<F>(f));
}

// Fork-join of two tasks: the caller runs `first` and offers `second`. Both
// always run to completion; an exception of either is rethrown afterwards
// (the first task's when both throw).
template <class F1, class F2>
void join(F1&& first, F2&& second) {
    std::exception_ptr e1, e2;
    run([&] {
        oneapi::tbb::parallel_invoke(
            [&] {
                try {
                    first();
                } catch (...) {
                    e1 = std::current_exception();
                }
            },
            [&] {
                try {
                    second();
                } catch (...) {
                    e2 = std::current_exception();
                }
            });
    });
    if (e1) std::rethrow_exception(e1);
    if (e2) std::rethrow_exception(e2);
}

// body(i) for i in [0, count), in parallel.
template <class F>
void for_range(std::size_t count, F&& body) {
    if (count == 0) return;
    run([&] {
        oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<std::size_t>(0, count),
                                  [&](const oneapi::tbb::blocked_range<std::size_t>& r) {
                                      for (std::size_t i = r.begin(); i != r.end(); ++i) body(i);
                                  });
    });
}

// body(begin, end) over fixed chunks [k*chunk, min((k+1)*chunk, count)).
template <class F>
void for_chunks(std::size_t count, std::size_t chunk, F&& body) {
    if (count == 0) return;
    chunk = std::max<std::size_t>(chunk, 1);
    const std::size_t chunks = (count + chunk - 1) / chunk;
    for_range(chunks, [&](std::size_t k) { body(k * chunk, std::min(count, (k + 1) * chunk)); });
}

// Sum of body(begin, end) over fixed chunks; T is an integer (or any type whose
// sum does not depend on the order of addition).
template <class T, class F>
T sum_chunks(std::size_t count, std::size_t chunk, F&& body) {
    if (count == 0) return T{};
    chunk = std::max<std::size_t>(chunk, 1);
    const std::size_t chunks = (count + chunk - 1) / chunk;
    return run([&] {
        return oneapi::tbb::parallel_reduce(
            oneapi::tbb::blocked_range<std::size_t>(0, chunks), T{},
            [&](const oneapi::tbb::blocked_range<std::size_t>& r, T acc) {
                for (std::size_t k = r.begin(); k != r.end(); ++k)
                    acc += body(k * chunk, std::min(count, (k + 1) * chunk));
                return acc;
            },
            [](T a, T b) { return a + b; });
    });
}

// Sum of body(i) for i in [0, count).
template <class T, class F>
T sum_range(std::size_t count, F&& body) {
    return sum_chunks<T>(count, 1, [&](std::size_t b, std::size_t e) {
        T acc{};
        for (std::size_t i = b; i < e; ++i) acc += body(i);
        return acc;
    });
}

// Ordered collection: result[i] = f(i).
template <class T, class F>
std::vector<T> map(std::size_t count, F&& f) {
    std::vector<std::optional<T>> slots(count);
    for_range(count, [&](std::size_t i) { slots[i].emplace(f(i)); });
    std::vector<T> out;
    out.reserve(count);
    for (auto& s : slots) out.push_back(std::move(*s));
    return out;
}

// Collection that keeps the first error: f(i) returns std::expected<T, E>.
// A failing worker stores its error only when it finds the slot's lock free at
// once and the slot empty; it then raises the stop flag. After that every
// worker finishes the item in hand, drops its result and takes no further item.
template <class T, class E, class F>
std::expected<std::vector<T>, E> collect(std::size_t count, F&& f) {
    std::vector<std::optional<T>> slots(count);
    std::atomic<bool> stop{false};
    std::mutex error_lock;
    std::optional<E> error;
    run([&] {
        oneapi::tbb::parallel_for(
            oneapi::tbb::blocked_range<std::size_t>(0, count, 1),
            [&](const oneapi::tbb::blocked_range<std::size_t>& r) {
                for (std::size_t i = r.begin(); i != r.end(); ++i) {
                    if (stop.load(std::memory_order_acquire)) return;
                    std::expected<T, E> item = f(i);
                    if (item) {
                        if (!stop.load(std::memory_order_acquire)) slots[i].emplace(std::move(*item));
                        continue;
                    }
                    if (error_lock.try_lock()) {
                        if (!error) error.emplace(std::move(item.error()));
                        error_lock.unlock();
                    }
                    stop.store(true, std::memory_order_release);
                    return;
                }
            },
            oneapi::tbb::simple_partitioner());
    });
    if (error) return std::unexpected(std::move(*error));
    std::vector<T> out;
    out.reserve(count);
    for (auto& s : slots) out.push_back(std::move(*s));
    return out;
}

}  // namespace korvendi::pool
