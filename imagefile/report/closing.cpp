/*
 * Closing output files, standard output among them: whatever was written
 * and lost ends the run with a report, and a file that replaces another
 * (replace.cpp) is renamed over it.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pm.h"

/* A map written to "-" shares standard output with the image, so the
 * program may close it twice: the second time there is nothing to do. */
static bool stdout_closed;

void
pm_closew(FILE *f)
{
	if (f == stdout && stdout_closed)
		return;
	std::string name = pm_filename(f);
	pm_forget_name(f);
	if (pm_replacing(f)) {
		pm_closereplace(f, name.c_str());
		return;
	}
	errno = 0;
	bool failed = fflush(f) != 0 || ferror(f);
	int err = errno;
	if (f == stdout)
		stdout_closed = true;
	if (fclose(f) != 0 && !failed) {
		failed = true;
		err = errno;
	}
	if (failed)
		pm_io_error("writing", name.c_str(), strerror(err ? err : EIO));
}

void
pm_closew_together(FILE *const files[], int n)
{
	std::vector<FILE *> replaced;
	std::vector<std::string> names;
	for (int i = 0; i < n; i++) {
		if (files[i] == nullptr)
			continue;
		if (!pm_replacing(files[i])) {
			pm_closew(files[i]);
			continue;
		}
		replaced.push_back(files[i]);
		names.push_back(pm_filename(files[i]));
	}
	if (replaced.size() == 1) {
		pm_closew(replaced[0]);
		return;
	}
	std::vector<const char *> name;
	for (size_t i = 0; i < replaced.size(); i++) {
		name.push_back(names[i].c_str());
		pm_forget_name(replaced[i]);
	}
	if (!replaced.empty())
		pm_closereplaced(replaced.data(), name.data(),
		    (int)replaced.size());
}

/* The answers to --help and --version go to standard output, which must
 * take them. */
void
pm_help(const char *usage, const char *text)
{
	printf("usage: %s %s\n%s", pm_progname(), usage, text);
	pm_closew(stdout);
	exit(0);
}

void
pm_version(const char *version)
{
	printf("%s %s\n", pm_progname(), version);
	pm_closew(stdout);
	exit(0);
}
