/*
 * Within a file of vector loops, after Highway's headers and outside the
 * targets' namespaces: DISPATCH(f) is the form of f for the vector set in
 * use (cpu.h), f being a function compiled in each target's namespace,
 * equalize::HWY_NAMESPACE.  A set whose target the build compiles
 * (targets.h) takes that target's form, equalize::N_<target>::f; the
 * scalar set, and any other, takes the form of the compiler's baseline,
 * equalize::HWY_STATIC_DISPATCH(f).  cpu.cpp never puts in use a set
 * below that baseline nor one the build lacks.
 */
#ifndef TOOL_DISPATCH_H
#define TOOL_DISPATCH_H

#include "cpu.h"
#include "targets.h"

#define DISPATCH_CASE(rank, set, target, f, v)                           \
	(v) == vectors_##set ? &equalize::N_##target::f :

/* The form of f for the set `v`, which the processor must have. */
#define DISPATCH_SET(f, v)                                                \
	(EQUALIZE_COMPILED(DISPATCH_CASE, f, v)                           \
	    &equalize::HWY_STATIC_DISPATCH(f))

#define DISPATCH(f) DISPATCH_SET(f, vectors())

#endif
