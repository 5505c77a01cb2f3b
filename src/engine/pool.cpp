#include "engine/pool.hpp"

#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace korvendi::pool {

namespace {

int configured_threads() {
    if (const char* env = std::getenv("KORVENDI_NUM_THREADS")) {
        char* end = nullptr;
        const long n = std::strtol(env, &end, 10);
        if (end != env && *end == '\0' && n > 0 && n <= 4096) return static_cast<int>(n);
    }
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    if (online > 0) return static_cast<int>(online);
    const unsigned hw = std::thread::hardware_concurrency();
    return hw > 0 ? static_cast<int>(hw) : 1;
}

}  // namespace

oneapi::tbb::task_arena& arena() {
    // Never destroyed: the pool lives until the process ends, and tearing it
    // down during static destruction would race with threads still using it.
    static oneapi::tbb::task_arena* instance = [] {
        auto* a = new oneapi::tbb::task_arena(configured_threads());
        a->initialize();
        return a;
    }();
    return *instance;
}

std::size_t thread_count() { return static_cast<std::size_t>(arena().max_concurrency()); }

}  // namespace korvendi::pool
