// What the processor this process runs on can do, for kernels chosen at run
// time. The build itself targets the x86-64 baseline (SSE2); wider kernels are
// compiled per function with KORVENDI_AVX2 and only called when
// cpu_has_avx2() says so.
#pragma once

#if defined(__x86_64__) || defined(__i386__)
#define KORVENDI_X86 1
#define KORVENDI_AVX2 __attribute__((target("avx2")))
#else
#define KORVENDI_AVX2
#endif

namespace korvendi {

// Whether AVX2 instructions may be used. Asked once, then cached; safe to call
// from static initialisers. Always false off x86.
bool cpu_has_avx2();

}  // namespace korvendi
