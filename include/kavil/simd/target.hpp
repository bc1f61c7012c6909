#pragma once
// Opening and closing a stretch of code compiled for one x86 instruction set
// (GCC's target pragma, clang's attribute pragma, which the other ignores).
// Code in such a stretch may only run after the processor says it has the set.

#define KAVIL_SIMD_PRAGMA(text) _Pragma(#text)

#ifdef __clang__
#define KAVIL_SIMD_TARGET_BEGIN(isa) \
    KAVIL_SIMD_PRAGMA(clang attribute push(__attribute__((target(isa))), apply_to = function))
#define KAVIL_SIMD_TARGET_END KAVIL_SIMD_PRAGMA(clang attribute pop)
#else
#define KAVIL_SIMD_TARGET_BEGIN(isa) KAVIL_SIMD_PRAGMA(GCC push_options) KAVIL_SIMD_PRAGMA(GCC target(isa))
#define KAVIL_SIMD_TARGET_END KAVIL_SIMD_PRAGMA(GCC pop_options)
#endif
