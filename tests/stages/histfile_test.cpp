/*
 * The histogram file's reader (histfile.h) on its own: records read back
 * as hist_write() wrote them, one after another; every kind of bad record
 * refused with its fault and its message; and counts whose sum would pass
 * 64 bits refused wherever they are.  The program's -whist and -rhist are
 * tested in tests/program/histogram_files_test.cpp.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "files.h"
#include "histfile.h"

namespace {

/* What reading a file gave: each record's meaning, the pixels it says it
 * counted and its counts, a histogram of its own maxval; and the fault
 * that ended the reading, if any. */
struct read_back {
	std::vector<hist_meaning> meanings;
	std::vector<count_t> counted;
	std::vector<std::vector<count_t>> counts;
	hist_fault fault;
};

read_back
read_from(FILE *f)
{
	read_back r;
	hist_reader rd;
	rd.f = f;
	hist_meaning m;
	count_t counted;
	while (hist_read_head(rd, m, &counted, &r.fault)) {
		histogram h = histogram_new(m.maxval);
		if (h.count == nullptr) {
			ADD_FAILURE() << "no memory for a histogram";
			break;
		}
		bool whole = hist_read_levels(rd, h, &r.fault);
		r.meanings.push_back(m);
		r.counted.push_back(counted);
		r.counts.emplace_back(h.count, h.count + m.maxval + 1);
		histogram_free(h);
		if (!whole)
			break;
	}
	return r;
}

read_back
read_text(const std::string &text)
{
	FILE *f = file_holding(text);
	if (f == nullptr) {
		ADD_FAILURE() << "no temporary file: " << strerror(errno);
		return read_back();
	}
	read_back r = read_from(f);
	fclose(f);
	return r;
}

/* A record's meaning and its counts, level by level. */
struct record {
	hist_meaning m;
	std::vector<count_t> counts;
};

/* The text hist_write() makes of a record, and whether it could. */
std::string
written(const record &rec, bool *ok)
{
	histogram h = histogram_new(rec.m.maxval);
	count_t counted = 0;
	for (sample v = 0; v <= rec.m.maxval && h.count != nullptr; v++) {
		histogram_put(h, v, rec.counts[v]);
		counted += rec.counts[v];
	}
	char *text = nullptr;
	size_t len = 0;
	FILE *f = open_memstream(&text, &len);
	*ok = f != nullptr && h.count != nullptr &&
	    hist_write(f, rec.m, h, counted);
	if (f != nullptr)
		fclose(f);
	std::string s = text == nullptr ? "" : std::string(text, len);
	free(text);
	histogram_free(h);
	return s;
}

/* Counts of `maxval` with `levels` occupied levels spread over the range,
 * the k-th holding `count(k)`. */
template <class F>
std::vector<count_t>
spread(sample maxval, uint32_t levels, F count)
{
	std::vector<count_t> c(maxval + 1, 0);
	for (uint32_t k = 0; k < levels; k++)
		c[(uint64_t)k * (maxval + 1) / levels] = count(k);
	return c;
}

/*
 * Each record read back is the one written: its maxval, -gray, opacity,
 * pixels and every level's count; with no level, one level, the largest
 * count there is, and more levels than a histogram lists.  Records of one
 * maxval and one way of counting, joined, read one after another to the
 * end of the file, with no fault.
 */
TEST(HistogramFile, RecordsReadBackAsTheyWereWritten)
{
	const count_t most = UINT64_MAX;
	const std::vector<std::vector<record>> files = {
		{{{1, false, false}, {3, 5}}},
		{{{255, true, false}, std::vector<count_t>(256, 0)}},
		{{{65535, false, true}, spread(65535, 1, [&](uint32_t) {
			return most;
		})}},
		{{{65535, false, true}, spread(65535, histogram_few + 500,
			[](uint32_t k) { return (count_t)k * 7919 + 1; })}},
		{{{1000, true, false}, spread(1000, 3, [](uint32_t k) {
			 return (count_t)k + 1;
		 })},
		    {{1000, true, true}, std::vector<count_t>(1001, 0)},
		    {{1000, true, false}, spread(1000, 1001, [](uint32_t k) {
			     return (count_t)k % 3;
		     })}},
	};
	for (const std::vector<record> &file : files) {
		SCOPED_TRACE(testing::Message() << file.size() << " records of maxval "
					       << file[0].m.maxval);
		std::string text;
		for (const record &rec : file) {
			bool ok;
			text += written(rec, &ok);
			ASSERT_TRUE(ok);
		}
		read_back r = read_text(text);
		EXPECT_FALSE(r.fault) << hist_fault_text(r.fault, "h");
		ASSERT_EQ(r.meanings.size(), file.size());
		for (size_t i = 0; i < file.size(); i++) {
			const record &rec = file[i];
			EXPECT_EQ(r.meanings[i].maxval, rec.m.maxval) << i;
			EXPECT_EQ(r.meanings[i].gray, rec.m.gray) << i;
			EXPECT_EQ(r.meanings[i].alpha, rec.m.alpha) << i;
			count_t counted = 0;
			for (count_t c : rec.counts)
				counted += c;
			EXPECT_EQ(r.counted[i], counted) << i;
			EXPECT_TRUE(r.counts[i] == rec.counts) << "record " << i;
		}
	}
}

/* The head of a record of maxval 9, counted without -gray. */
const std::string head = "equalize-histogram 1\nmaxval 9\ngray no\n"
			 "alpha no\n";
const std::string good = head + "counted 3\nlevels 2\n1 1\n4 2\n";

/* Where a fault is said to be, in the file "h". */
std::string
at(int record, int line = 0)
{
	std::string s = "h: record " + std::to_string(record);
	return line > 0 ? s + ", line " + std::to_string(line) : s;
}

const std::string again = ": write it again with -whist";

struct bad_case {
	const char *what;
	std::string file;
	hist_fault_kind kind;
	std::string message;
};

const bad_case bad_cases[] = {
	{"empty", "", hist_empty, "h is empty: a histogram file holds "
	    "one record or more, written with -whist"},
	{"not a record", "P2 3 1 9\n", hist_not_record, at(1, 1) +
	    ": \"P2 3 1 9\" is not the start of a histogram record "
	    "(\"equalize-histogram 1\")" + again},
	{"a blank line after a record", good + "\n", hist_not_record,
	    at(2, 9) + ": \"\" is not the start of a histogram record "
	    "(\"equalize-histogram 1\")" + again},
	{"carriage returns", "equalize-histogram 1\r\n", hist_not_record,
	    at(1, 1) + ": \"equalize-histogram 1?\" is not the start of "
	    "a histogram record (\"equalize-histogram 1\")" + again},
	{"another version", "equalize-histogram 10\n", hist_version,
	    at(1, 1) + ": a record of version 10 of the histogram "
	    "format, which this equalize does not read (it reads version "
	    "1): count again with this equalize"},
	{"maxval 0", "equalize-histogram 1\nmaxval 0\n", hist_bad_maxval,
	    at(1, 2) + ": maxval 0 is not from 1 to 65535" + again},
	{"maxval 65536", "equalize-histogram 1\nmaxval 65536\n",
	    hist_bad_maxval, at(1, 2) + ": maxval 65536 is not from 1 to "
	    "65535" + again},
	{"a sign", "equalize-histogram 1\nmaxval +9\n", hist_bad_line,
	    at(1, 2) + ": \"maxval +9\" is not a line of a histogram "
	    "record" + again},
	/* A NUL byte is no end of the line, and is shown. */
	{"a NUL byte after yes or no",
	    "equalize-histogram 1\nmaxval 9\ngray no" + std::string(1, '\0') +
		"x\n", hist_bad_line, at(1, 3) + ": \"gray no?x\" is not a line "
	    "of a histogram record" + again},
	{"a NUL byte after the version",
	    std::string("equalize-histogram 1\0\n", 22), hist_not_record,
	    at(1, 1) + ": \"equalize-histogram 1?\" is not the start of a "
	    "histogram record (\"equalize-histogram 1\")" + again},
	{"gray neither yes nor no",
	    "equalize-histogram 1\nmaxval 9\ngray maybe\n", hist_bad_line,
	    at(1, 3) + ": \"gray maybe\" is not a line of a histogram "
	    "record" + again},
	{"two spaces", head + "counted  3\n", hist_bad_line, at(1, 5) +
	    ": \"counted  3\" is not a line of a histogram record" + again},
	{"more levels than maxval allows", head + "counted 0\nlevels 11\n",
	    hist_bad_line, at(1, 6) + ": \"levels 11\" is not a line of "
	    "a histogram record" + again},
	{"a level without a count", head + "counted 1\nlevels 1\n4\n",
	    hist_bad_line, at(1, 7) + ": \"4\" is not a line of a "
	    "histogram record" + again},
	{"a count without a level", head + "counted 1\nlevels 1\n 1\n",
	    hist_bad_line, at(1, 7) + ": \" 1\" is not a line of a "
	    "histogram record" + again},
	{"a third number", head + "counted 1\nlevels 1\n4 1 2\n",
	    hist_bad_line, at(1, 7) + ": \"4 1 2\" is not a line of a "
	    "histogram record" + again},
	/* Cut to the 64 bytes that any line of the format fits. */
	{"a line longer than any", head + "counted " +
	    std::string(100, '1') + "\n", hist_bad_line, at(1, 5) +
	    ": \"counted " + std::string(56, '1') + "\" is not a line of a "
	    "histogram record" + again},
	{"a level above maxval", head + "counted 1\nlevels 1\n10 1\n",
	    hist_above, at(1, 7) + ": level 10 is above the record's "
	    "maxval 9" + again},
	{"levels going down", head + "counted 2\nlevels 2\n4 1\n1 1\n",
	    hist_order, at(1, 8) + ": level 1 comes after level 4 (levels "
	    "go up, each once)" + again},
	{"a level twice", head + "counted 2\nlevels 2\n4 1\n4 1\n",
	    hist_order, at(1, 8) + ": level 4 comes after level 4 (levels "
	    "go up, each once)" + again},
	{"cut within a record", good + head + "counted 3\nlevels 2\n1 1\n",
	    hist_cut, at(2) + ": the file ends within the record (cut "
	    "short?)" + again},
	{"cut within its last line", good.substr(0, good.size() - 1),
	    hist_cut, at(1) + ": the file ends within the record (cut "
	    "short?)" + again},
	{"counts that do not add up", head + "counted 4\nlevels 1\n1 3\n",
	    hist_sum, at(1) + ": its levels count 3 pixels, and its "
	    "header 4" + again},
	{"records of two maxvals", good + "equalize-histogram 1\nmaxval 7\n",
	    hist_maxvals, at(2, 10) + ": maxval 7, and the records before "
	    "it 9 (counts add up only at one maxval: bring the images to "
	    "one depth first)"},
	{"-gray after a record without", good + "equalize-histogram 1\n"
	    "maxval 9\ngray yes\n", hist_grays, at(2, 11) + ": counted "
	    "with -gray, and the records before it without (count every "
	    "part of the collection alike)"},
	{"no -gray after a record with it", "equalize-histogram 1\nmaxval 9\n"
	    "gray yes\nalpha no\ncounted 0\nlevels 0\n" + head, hist_grays,
	    at(2, 9) + ": counted without -gray, and the records before "
	    "it with it (count every part of the collection alike)"},
};

/* Each bad record gives its kind of fault, and a message that names the
 * record and the line at fault, what is wrong there and what to do. */
TEST(HistogramFile, BadRecordsGiveTheirFaultAndMessage)
{
	for (const bad_case &c : bad_cases) {
		SCOPED_TRACE(c.what);
		read_back r = read_text(c.file);
		EXPECT_EQ(r.fault.kind, c.kind);
		EXPECT_EQ(hist_fault_text(r.fault, "h"), c.message);
	}
	/* A file that cannot be read says why. */
	FILE *dir = fopen(".", "r");
	ASSERT_NE(dir, nullptr) << strerror(errno);
	read_back r = read_from(dir);
	fclose(dir);
	EXPECT_EQ(r.fault.kind, hist_read_error);
	EXPECT_EQ(hist_fault_text(r.fault, "h"),
	    std::string("error reading h: ") + strerror(EISDIR));
}

/*
 * Counts whose sum would pass 2^64 - 1 are refused where they pass it: a
 * count too large to read, two levels of one record, or the pixels of
 * two records; up to 2^64 - 1 itself, all is read.
 */
TEST(HistogramFile, SumsThatWouldWrapAreRefused)
{
	const std::string most = "18446744073709551615";
	auto rec = [&](const std::string &counted, const std::string &levels) {
		return head + "counted " + counted + "\n" + levels;
	};
	const std::string wrap = ": the counts add up past 2^64 - 1 pixels: "
				 "split the collection, and build a map for "
				 "each part";
	const struct {
		const char *what;
		std::string file;
		std::string message;
	} cases[] = {
		{"a count of pixels past 64 bits",
		    rec("18446744073709551616", ""), at(1, 5) + wrap},
		{"a level's count past 64 bits",
		    rec("1", "levels 1\n1 18446744073709551616\n"), at(1, 7) + wrap},
		{"two levels' counts",
		    rec("5", "levels 2\n1 " + most + "\n2 6\n"), at(1, 8) + wrap},
		{"two records' pixels",
		    rec(most, "levels 1\n2 " + most + "\n") +
			rec("1", "levels 1\n2 1\n"), at(2, 12) + wrap},
		{"up to the most there is",
		    rec("18446744073709551614", "levels 1\n2 18446744073709551614\n") +
			rec("1", "levels 1\n2 1\n"), ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		read_back r = read_text(c.file);
		EXPECT_EQ(r.fault.kind, c.message.empty() ? hist_no_fault
							  : hist_overflow);
		EXPECT_EQ(hist_fault_text(r.fault, "h"), c.message);
	}
}

} // namespace
