/* The inputs of tests/crashers, which once upset the reader, each with the
 * result pinned for it: its message, or for an image that is valid, "". */
#ifndef TESTS_CRASHERS_H
#define TESTS_CRASHERS_H

#include <dirent.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

inline const std::map<std::string, std::string> &
crasher_results()
{
	static const std::map<std::string, std::string> pinned = {
		{"claim-65000.ppm", "image data cut short: end of input at row 1, column 1"},
		{"long-token.pgm", ""},
		{"plain-end-after-digit.pgm", "image data cut short: end of input at row 1, column 3"},
		{"plain-nul-byte.ppm", "not a sample: 0x00 at row 1, column 1"},
		{"wide-bitmap.pbm", "image data cut short: end of input at row 1, column 9"},
	};
	return pinned;
}

/* The names of the inputs in the folder, which a test checks each
 * against its pinned result; empty when the folder cannot be read. */
inline std::vector<std::string>
crasher_names()
{
	std::vector<std::string> names;
	DIR *d = opendir(CRASHERS_DIR);
	if (d == nullptr)
		return names;
	while (struct dirent *ent = readdir(d)) {
		std::string name = ent->d_name;
		if (name[0] != '.' && name != "README")
			names.push_back(name);
	}
	closedir(d);
	return names;
}

/* f(name, pinned result) for each input in the folder; a failure for an
 * input with no pinned result, and for a result whose input is gone. */
template <class F>
inline void
each_crasher(F f)
{
	const std::map<std::string, std::string> &expected = crasher_results();
	size_t seen = 0;
	for (const std::string &name : crasher_names()) {
		auto want = expected.find(name);
		if (want == expected.end()) {
			ADD_FAILURE() << name << " has no pinned result";
			continue;
		}
		f(name, want->second);
		seen++;
	}
	EXPECT_EQ(seen, expected.size());
}

#endif
