/* Tests run once for every vector set: the fixture, and the sets with
 * their names for INSTANTIATE_TEST_SUITE_P. */
#ifndef TESTS_VECTORS_H
#define TESTS_VECTORS_H

#include <string>

#include <gtest/gtest.h>

#include "cpu.h"

/* Each test of Vectors runs once for every vector set, capping the
 * program's choice: a set that the processor or the build lacks is
 * reported as skipped. */
class Vectors : public testing::TestWithParam<vector_set> {
protected:
	void SetUp() override
	{
		if (limit_vectors(GetParam()) != GetParam())
			GTEST_SKIP() << "the processor or the build lacks this vector set";
	}
	void TearDown() override { limit_vectors(vectors_avx512); }
};

/* Every vector set, each case named by its set. */
inline auto
every_vector_set()
{
	return testing::Values(vectors_scalar, vectors_generic, vectors_avx2,
	    vectors_avx512);
}

inline std::string
vector_set_case(const testing::TestParamInfo<vector_set> &i)
{
	return vector_set_name(i.param);
}

#endif
