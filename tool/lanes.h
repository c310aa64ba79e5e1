/*
 * What the x86 vector loops share.  Only functions compiled for the
 * instruction set they use call these, and only after the processor was
 * asked.
 */
#ifndef TOOL_LANES_H
#define TOOL_LANES_H

#include "cpu.h"
#include "equalize.h"

#if defined(PM_X86_VECTORS)
#include <immintrin.h>

/* Asks for the cache line at address a; never faults, wherever a points. */
PM_TARGET_AVX512 __attribute__((always_inline)) static inline void
prefetch(uintptr_t a)
{
	_mm_prefetch(reinterpret_cast<const char *>(a), _MM_HINT_T0);
}

#endif

#endif
