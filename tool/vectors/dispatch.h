/*
 * Within a file of vector loops, after Highway's headers and outside the
 * targets' namespaces: DISPATCH(f) is the form of f, compiled in each
 * target's namespace, for the vector set in use (cpu.h).  The scalar set
 * takes the static form; a set that the build does not have (its form is
 * null) is never in use.
 */
#ifndef TOOL_DISPATCH_H
#define TOOL_DISPATCH_H

#include "cpu.h"
#include "targets.h"

#define DISPATCH_CASE(rank, set, target, f, v)                           \
	(v) == vectors_##set ? HWY_CHOOSE_##target(f) :

/* The form of f for the set `v`, which the processor must have. */
#define DISPATCH_SET(f, v)                                                \
	(EQUALIZE_TARGETS(DISPATCH_CASE, f, v) & HWY_STATIC_DISPATCH(f))

#define DISPATCH(f) DISPATCH_SET(f, vectors())

#endif
