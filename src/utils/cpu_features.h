// Which vector instruction sets the kernels may use. Every kernel that has a vector variant asks
// here when it chooses its row function, so one switch sends the whole library down the plain C
// rows, which define the results: tests run every suite that way once more.
//
// The environment variable ZLK_CPU_FLAGS caps the level for the process: "c" (plain C rows only)
// or "sse2" (no AVX2); unset, empty or anything else leaves what the processor has.
#pragma once

#if defined(__x86_64__) || defined(__i386__)
#define ZLK_X86 1
// Compiles one function for AVX2 while the rest of its file stays baseline; such a function may run
// only when utils::useAvx2() says so.
#define ZLK_TARGET_AVX2 __attribute__((target("avx2")))
// The same with fused multiply-add (useAvx2() means both are there).
#define ZLK_TARGET_AVX2_FMA __attribute__((target("avx2,fma")))
#else
#define ZLK_X86 0
#define ZLK_TARGET_AVX2
#define ZLK_TARGET_AVX2_FMA
#endif

namespace zlk::utils {

enum class VectorLevel { c = 0, sse2 = 1, avx2 = 2 };

// The processor's level, lowered by ZLK_CPU_FLAGS and by capVectorLevel.
VectorLevel vectorLevel() noexcept;

inline bool useSse2() noexcept { return vectorLevel() >= VectorLevel::sse2; }
inline bool useAvx2() noexcept { return vectorLevel() >= VectorLevel::avx2; }

// Caps the level from now on (it never rises above the processor's); returns the previous cap.
// For tests and benchmarks that compare paths in one process.
VectorLevel capVectorLevel(VectorLevel cap) noexcept;

// What the processor itself has, whatever the caps.
VectorLevel processorVectorLevel() noexcept;

}  // namespace zlk::utils
