/* Files for the tests: read whole, written whole, and bytes in a temporary
 * file. */
#ifndef TESTS_FILES_H
#define TESTS_FILES_H

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

inline std::string
read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream s;
	s << in.rdbuf();
	return s.str();
}

inline void
write_file(const std::string &path, const std::string &data)
{
	std::ofstream out(path, std::ios::binary);
	out << data;
}

/* A temporary file holding `bytes`, at its start; null when none could be
 * made. */
inline FILE *
file_holding(const std::string &bytes)
{
	FILE *f = tmpfile();
	if (f != nullptr) {
		fwrite(bytes.data(), 1, bytes.size(), f);
		rewind(f);
	}
	return f;
}

#endif
