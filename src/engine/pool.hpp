// The process-wide work-stealing pool. Everything in the engine and the module
// that forks work goes through these functions; nothing else names TBB.
//
// The pool is created on first use with one worker per online CPU that the
// process may run on, or with KORVENDI_NUM_THREADS workers when that variable
// holds a positive integer.
// Called from a thread outside the pool, the work runs in the pool and the
// caller takes part and waits; called from a pool task, it nests.
// The pool survives fork(): see `Call`.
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

namespace detail {

// How deep this thread is in pool work: raised by `Call` and by every task
// body the pool runs, so work started from inside never waits at the fork
// gate that its own enclosing call keeps open.
inline thread_local int t_depth = 0;

// Set by `run` on the thread that enters the scheduler; tells `Call` that this
// thread holds scheduler state to give back when its outermost call ends.
inline thread_local bool t_entered = false;

// Entry to and exit from the outermost call of a thread (see `Call`).
void enter_outer();
void leave_outer() noexcept;

// True in a child process whose scheduler could not be shut down cleanly
// before the fork: pool work then runs on the calling thread alone.
bool inline_only() noexcept;

oneapi::tbb::task_arena& arena() noexcept;

struct TaskScope {
    TaskScope() noexcept { ++t_depth; }
    ~TaskScope() { --t_depth; }
    TaskScope(const TaskScope&) = delete;
    TaskScope& operator=(const TaskScope&) = delete;
};

}  // namespace detail

// One call into the engine. A fork of the process waits until every call that
// has started has ended, and a call that starts while a fork is being prepared
// waits until the fork is done; both parent and child then have a working pool.
// Calls nest freely: only a thread's outermost call counts. Work done without
// the interpreter lock holds one for its whole length, so a fork never splits
// it; the pool functions below open one themselves when called outside.
class Call {
public:
    Call() : outer_(detail::t_depth == 0) {
        if (outer_) detail::enter_outer();
        ++detail::t_depth;
    }
    ~Call() {
        --detail::t_depth;
        if (outer_) detail::leave_outer();
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

private:
    bool outer_;
};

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
    Call call;
    detail::t_entered = true;
    return detail::arena().execute(std::forward<F>(f));
}

// Fork-join of two tasks: the caller runs `first` and offers `second`. Both
// always run to completion; an exception of either is rethrown afterwards
// (the first task's when both throw).
template <class F1, class F2>
void join(F1&& first, F2&& second) {
    std::exception_ptr e1, e2;
    auto guarded = [](auto& task, std::exception_ptr& slot) {
        detail::TaskScope scope;
        try {
            task();
        } catch (...) {
            slot = std::current_exception();
        }
    };
    if (detail::inline_only()) {
        Call call;
        guarded(first, e1);
        guarded(second, e2);
    } else {
        run([&] { oneapi::tbb::parallel_invoke([&] { guarded(first, e1); }, [&] { guarded(second, e2); }); });
    }
    if (e1) std::rethrow_exception(e1);
    if (e2) std::rethrow_exception(e2);
}

// body(i) for i in [0, count), in parallel.
template <class F>
void for_range(std::size_t count, F&& body) {
    if (count == 0) return;
    if (detail::inline_only()) {
        Call call;
        for (std::size_t i = 0; i != count; ++i) body(i);
        return;
    }
    run([&] {
        oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<std::size_t>(0, count),
                                  [&](const oneapi::tbb::blocked_range<std::size_t>& r) {
                                      detail::TaskScope scope;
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
    auto add_chunks = [&](std::size_t first, std::size_t last, T acc) {
        detail::TaskScope scope;
        for (std::size_t k = first; k != last; ++k) acc += body(k * chunk, std::min(count, (k + 1) * chunk));
        return acc;
    };
    if (detail::inline_only()) {
        Call call;
        return add_chunks(0, chunks, T{});
    }
    return run([&] {
        return oneapi::tbb::parallel_reduce(
            oneapi::tbb::blocked_range<std::size_t>(0, chunks), T{},
            [&](const oneapi::tbb::blocked_range<std::size_t>& r, T acc) {
                return add_chunks(r.begin(), r.end(), std::move(acc));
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
    auto take = [&](std::size_t first, std::size_t last) {
        detail::TaskScope scope;
        for (std::size_t i = first; i != last; ++i) {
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
    };
    if (detail::inline_only()) {
        Call call;
        take(0, count);
    } else {
        run([&] {
            oneapi::tbb::parallel_for(
                oneapi::tbb::blocked_range<std::size_t>(0, count, 1),
                [&](const oneapi::tbb::blocked_range<std::size_t>& r) { take(r.begin(), r.end()); },
                oneapi::tbb::simple_partitioner());
        });
    }
    if (error) return std::unexpected(std::move(*error));
    std::vector<T> out;
    out.reserve(count);
    for (auto& s : slots) out.push_back(std::move(*s));
    return out;
}

}  // namespace korvendi::pool
