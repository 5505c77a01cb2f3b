#include "engine/cpu.hpp"

namespace korvendi {

bool cpu_has_avx2() {
#ifdef KORVENDI_X86
    // The explicit init makes the answer right even before the runtime's own
    // constructors have run.
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
#else
    return false;
#endif
}

}  // namespace korvendi
