#include "engine/pool.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <new>
#include <system_error>
#include <thread>

#include <oneapi/tbb/global_control.h>

namespace korvendi::pool {

namespace {

int configured_threads() {
    if (const char* env = std::getenv("KORVENDI_NUM_THREADS")) {
        char* end = nullptr;
        const long n = std::strtol(env, &end, 10);
        if (end != env && *end == '\0' && n > 0 && n <= 4096) return static_cast<int>(n);
    }
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    // Only the CPUs this process may run on count (taskset, cpusets): oneTBB
    // never starts more workers than that, and warns on standard error,
    // every time the scheduler starts, when asked for more.
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        const long n = CPU_COUNT(&allowed);
        if (n > 0 && (online <= 0 || n < online)) online = n;
    }
    if (online > 0) return static_cast<int>(online);
    const unsigned hw = std::thread::hardware_concurrency();
    return hw > 0 ? static_cast<int>(hw) : 1;
}

int thread_setting() {
    static const int threads = configured_threads();
    return threads;
}

// Counts the outermost calls in progress and holds new ones back while a fork
// is being prepared.
struct Gate {
    std::mutex mutex;
    std::condition_variable drained;  // active fell to 0 during a fork
    std::condition_variable reopened;  // the fork is done
    std::size_t active = 0;
    bool forking = false;
};

// The scheduler behind the pool. oneTBB's worker threads do not survive a
// fork: a child that inherits them mid-flight waits for threads it does not
// have. So before a fork the scheduler is shut down completely (the arena
// released, the workers joined) and both processes start it again on their
// next call. Fields change only under the gate's mutex with no call active.
struct Scheduler {
    oneapi::tbb::task_arena* arena = nullptr;  // constructed once, never destroyed
    oneapi::tbb::task_scheduler_handle handle;
    bool live = false;        // arena initialised and handle attached
    bool clean_fork = true;   // the last shutdown before a fork joined every worker
    std::atomic<bool> inline_only{false};
};

// Neither is ever destroyed: the pool lives until the process ends, and
// tearing it down during static destruction would race with threads still
// using it.
Gate& gate() {
    static Gate* instance = new Gate;
    return *instance;
}

Scheduler& scheduler() {
    static Scheduler* instance = new Scheduler;
    return *instance;
}

// Whether this thread is the process's main thread (-1: not known yet).
thread_local int t_main = -1;

bool is_main_thread() {
    if (t_main < 0) t_main = static_cast<pid_t>(syscall(SYS_gettid)) == getpid() ? 1 : 0;
    return t_main == 1;
}

void before_fork();
void after_fork_in_parent();
void after_fork_in_child();

// Whether the fork handlers are in place. Set once, under the gate's mutex or
// while the library is loaded.
bool handlers_registered = false;

int register_fork_handlers() noexcept {
    const int e = pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    if (e == 0) handlers_registered = true;
    return e;
}

// The gate, the scheduler record and the fork handlers are all made while the
// library is loaded, never inside a call: a fork that landed in the middle of
// making them (another thread's first call) would be covered by no handler,
// and the child would inherit a half-made object, a locked mutex or a
// scheduler marked live without its workers. Loading runs on one thread (at
// program start, or in dlopen under the interpreter lock, which os.fork holds
// as well). The pool itself still starts on first use, and a fork while it has
// never started only passes through the gate.
[[maybe_unused]] const bool made_at_load = [] {
    // Out of memory this early: the first call tries again, and fails there
    // with the usual error.
    try {
        gate();
        scheduler();
    } catch (const std::bad_alloc&) {
        return false;
    }
    (void)register_fork_handlers();
    return true;
}();

// Called under the gate's mutex with no call active.
void start_scheduler(Scheduler& s) {
    if (!handlers_registered) {
        if (const int e = register_fork_handlers(); e != 0)
            throw std::system_error(e, std::generic_category(), "pthread_atfork");
    }
    if (s.arena == nullptr) s.arena = new oneapi::tbb::task_arena(thread_setting());
    // The handle keeps a claim on the scheduler so that it can be shut down
    // and its workers joined before a fork.
    if (!s.handle) s.handle = oneapi::tbb::task_scheduler_handle{oneapi::tbb::attach{}};
    s.arena->initialize();
    s.live = true;
}

void before_fork() {
    Gate& g = gate();
    Scheduler& s = scheduler();
    std::unique_lock lock(g.mutex);
    g.forking = true;
    if (detail::t_depth > 0) {
        // Forking from inside a call: the scheduler cannot be stopped under
        // our own feet, so the child will run its pool work inline.
        s.clean_fork = !s.live;
        return;
    }
    // The forking thread may hold the interpreter lock, but calls in progress
    // never need it (pool work touches no Python object), so they all reach
    // their end and this wait cannot deadlock. New calls wait at the gate.
    g.drained.wait(lock, [&] { return g.active == 0; });
    if (!s.live) {
        s.clean_fork = true;
        return;
    }
    s.arena->terminate();
    // Joins the workers. It fails only while another thread still holds
    // scheduler state of its own: every thread but the main one gives its
    // state back at the end of each outermost call, so that is the main
    // thread when another thread forks.
    s.clean_fork = oneapi::tbb::finalize(s.handle, std::nothrow);
    s.live = false;
}

void after_fork_in_parent() {
    Gate& g = gate();
    {
        std::lock_guard lock(g.mutex);
        g.forking = false;
    }
    g.reopened.notify_all();
}

void after_fork_in_child() {
    // Only this thread exists in the child. Threads of the parent that were
    // waiting at the gate left their traces in its mutex and condition
    // variables, so the gate starts afresh.
    new (&gate()) Gate;
    t_main = -1;
    Scheduler& s = scheduler();
    // The scheduler restarts on the next call. If the parent's could not be
    // shut down, its state here describes workers this process does not have;
    // pool work then runs on the calling thread, without the scheduler.
    if (!s.clean_fork) {
        s.live = false;
        s.inline_only.store(true, std::memory_order_relaxed);
    }
}

// Gives this thread's scheduler state back, so that an idle thread never keeps
// the scheduler from being shut down before a fork. The main thread keeps its
// state: setting it up again costs it far more (the scheduler reads the
// process's memory map to find the main thread's stack), and a fork usually
// comes from the main thread, whose state the shutdown releases itself.
void release_thread_state() noexcept {
    if (is_main_thread()) return;
    try {
        oneapi::tbb::task_scheduler_handle handle{oneapi::tbb::attach{}};
        (void)oneapi::tbb::finalize(handle, std::nothrow);
    } catch (...) {
        // Out of memory for the handle: the state stays, and the child of a
        // fork taken while this thread lives runs its pool work inline.
    }
}

}  // namespace

namespace detail {

void enter_outer() {
    Gate& g = gate();
    Scheduler& s = scheduler();
    std::unique_lock lock(g.mutex);
    g.reopened.wait(lock, [&] { return !g.forking; });
    if (!s.live && !s.inline_only.load(std::memory_order_relaxed)) start_scheduler(s);
    ++g.active;
}

void leave_outer() noexcept {
    if (t_entered) {
        t_entered = false;
        if (!inline_only()) release_thread_state();
    }
    Gate& g = gate();
    std::lock_guard lock(g.mutex);
    if (--g.active == 0 && g.forking) g.drained.notify_all();
}

bool inline_only() noexcept { return scheduler().inline_only.load(std::memory_order_relaxed); }

oneapi::tbb::task_arena& arena() noexcept { return *scheduler().arena; }

}  // namespace detail

std::size_t thread_count() { return static_cast<std::size_t>(thread_setting()); }

}  // namespace korvendi::pool
