/* Whether the tests run under AddressSanitizer or ThreadSanitizer, whose
 * own memory dwarfs the program's and whose checks make sweeps a hundred
 * times slower. */
#ifndef TESTS_SANITIZERS_H
#define TESTS_SANITIZERS_H

#include <gtest/gtest.h>

/* Resident memory under AddressSanitizer or ThreadSanitizer is mostly
 * theirs: a test that measures the program's skips itself there. */
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define EQUALIZE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define EQUALIZE_ASAN 1
#endif
#endif
#ifdef EQUALIZE_ASAN
#define SKIP_UNDER_ADDRESS_SANITIZER() \
	GTEST_SKIP() << "the sanitizer's own memory dwarfs the program's"
#else
#define SKIP_UNDER_ADDRESS_SANITIZER() (void)0
#endif

#endif
