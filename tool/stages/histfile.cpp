/*
 * The histogram file (histfile.h): records written whole, and read line
 * by line, every line checked, so that a file cut short, joined wrongly
 * or edited by hand is refused with its record and line named.
 */
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "histfile.h"

static const char magic[] = "equalize-histogram";
static const int version = 1;

bool
hist_write(FILE *f, const hist_meaning &m, const histogram &h,
    count_t counted)
{
	std::string text;
	uint64_t levels = 0;
	each_occupied(h, [&](sample) { levels++; });
	text = std::string(magic) + " " + std::to_string(version) +
	    "\nmaxval " + std::to_string(m.maxval) + "\ngray " +
	    (m.gray ? "yes" : "no") + "\nalpha " + (m.alpha ? "yes" : "no") +
	    "\ncounted " + std::to_string(counted) + "\nlevels " +
	    std::to_string(levels) + "\n";
	text.reserve(text.size() + levels * 16);
	/* A level and its count: at most 5 and 20 digits. */
	char line[32];
	each_occupied(h, [&](sample v) {
		char *p = line, *end = line + sizeof line;
		p = std::to_chars(p, end, v).ptr;
		*p++ = ' ';
		p = std::to_chars(p, end, h.count[v]).ptr;
		*p++ = '\n';
		text.append(line, p);
	});
	return fwrite(text.data(), 1, text.size(), f) == text.size();
}

/* Lines are short: a keyword and a number, or two numbers. */
static const size_t longest_line = 64;

/* The next line, without its line feed, in buf (at most longest_line
 * bytes of it, with *whole false when it had more); false at the end of
 * the file, a line begun and not ended included, or on a failure to read
 * (then *err). */
static bool
next_line(hist_reader &rd, char *buf, size_t *len, bool *whole, int *err)
{
	size_t n = 0;
	int c;
	while ((c = getc_unlocked(rd.f)) != EOF && c != '\n') {
		if (n < longest_line)
			buf[n] = (char)c;
		n++;
	}
	*len = n < longest_line ? n : longest_line;
	buf[*len] = '\0';
	*whole = n <= longest_line;
	if (c == EOF && ferror(rd.f))
		*err = errno;
	if (c == EOF)
		return false;
	rd.line++;
	return true;
}

/* A whole number of decimal digits from s to end, at most 2^64 - 1; false
 * when it is not one, with *overflow when it is one too large. */
static bool
number(const char *s, const char *end, uint64_t *v, bool *overflow)
{
	*overflow = false;
	if (s == end || *s < '0' || *s > '9')
		return false;
	auto r = std::from_chars(s, end, *v);
	if (r.ec == std::errc::result_out_of_range) {
		*overflow = true;
		return false;
	}
	return r.ec == std::errc() && r.ptr == end;
}

/* The reading of one record: the reader, the line at hand and what is
 * wrong, if anything. */
struct record_reading {
	hist_reader &rd;
	hist_fault *why;
	char buf[longest_line + 1] = {};
	size_t len = 0;

	record_reading(hist_reader &reader, hist_fault *fault)
	    : rd(reader), why(fault)
	{
	}

	/* The next line of the record, or a fault: the file cut short, or
	 * unreadable, or a line longer than any the format has. */
	bool line()
	{
		bool whole;
		int err = 0;
		if (next_line(rd, buf, &len, &whole, &err))
			return whole || fault(hist_bad_line);
		fault(err != 0 ? hist_read_error : hist_cut, (uint64_t)err);
		return false;
	}
	bool fault(hist_fault_kind k, uint64_t found = 0, uint64_t against = 0)
	{
		why->kind = k;
		why->record = rd.records;
		why->line = k == hist_cut || k == hist_sum ? 0 : rd.line;
		why->found = found;
		why->against = against;
		/* The whole line as it was read, a NUL byte in it shown as
		 * any other control byte is. */
		std::string seen(buf, len);
		std::replace(seen.begin(), seen.end(), '\0', '?');
		why->seen = pnm_printable(seen.c_str());
		return false;
	}
	/* "keyword N": N, which must be a number; past 2^64 - 1, an
	 * overflow where it is a count, and otherwise a bad line. */
	bool keyword(const char *word, uint64_t *v, bool count = false)
	{
		size_t w = strlen(word);
		bool overflow = false;
		if (!line())
			return false;
		if (len <= w || memcmp(buf, word, w) != 0 || buf[w] != ' ' ||
		    !number(buf + w + 1, buf + len, v, &overflow))
			return fault(overflow && count ? hist_overflow
						       : hist_bad_line);
		return true;
	}
	/* "keyword yes" or "keyword no". */
	bool yes_no(const char *word, bool *v)
	{
		if (!line())
			return false;
		std::string s(buf, len);
		if (s == std::string(word) + " yes" || s == std::string(word) + " no") {
			*v = s.back() == 's';
			return true;
		}
		return fault(hist_bad_line);
	}
};

/* The lines before the levels: the format, maxval, gray, alpha, counted
 * and the number of levels. */
static bool
read_head(record_reading &r, hist_meaning &m, count_t *counted,
    uint64_t *levels)
{
	hist_reader &rd = r.rd;
	uint64_t v, maxval;
	if (!r.keyword(magic, &v)) {
		if (r.why->kind == hist_bad_line)
			r.why->kind = hist_not_record;
		return false;
	}
	if (v != version)
		return r.fault(hist_version, v);
	if (!r.keyword("maxval", &maxval))
		return false;
	if (maxval < 1 || maxval > PNM_OVERALLMAXVAL)
		return r.fault(hist_bad_maxval, maxval);
	m.maxval = (sample)maxval;
	bool first = rd.records == 1;
	if (!first && m.maxval != rd.first.maxval)
		return r.fault(hist_maxvals, m.maxval, rd.first.maxval);
	if (!r.yes_no("gray", &m.gray))
		return false;
	if (!first && m.gray != rd.first.gray)
		return r.fault(hist_grays, m.gray);
	if (!r.yes_no("alpha", &m.alpha) ||
	    !r.keyword("counted", counted, true))
		return false;
	if (rd.total + *counted < rd.total)
		return r.fault(hist_overflow);
	if (!r.keyword("levels", levels))
		return false;
	if (*levels > maxval + 1)
		return r.fault(hist_bad_line);
	if (first)
		rd.first = m;
	return true;
}

/* The levels, each above the one before, with their counts, which must
 * add up to `counted`. */
static bool
read_levels(record_reading &r, histogram &h, uint64_t levels, count_t counted)
{
	count_t sum = 0;
	int64_t last = -1;
	for (uint64_t k = 0; k < levels; k++) {
		if (!r.line())
			return false;
		char *space = static_cast<char *>(memchr(r.buf, ' ', r.len));
		uint64_t level, count;
		bool overflow = false;
		/* Only a count past 2^64 - 1 is an overflow. */
		if (space == nullptr || !number(r.buf, space, &level, &overflow))
			return r.fault(hist_bad_line);
		if (!number(space + 1, r.buf + r.len, &count, &overflow))
			return r.fault(overflow ? hist_overflow : hist_bad_line);
		if (level > h.maxval)
			return r.fault(hist_above, level, h.maxval);
		if ((int64_t)level <= last)
			return r.fault(hist_order, level, (uint64_t)last);
		if (sum + count < sum)
			return r.fault(hist_overflow);
		sum += count;
		last = (int64_t)level;
		histogram_put(h, (sample)level, count);
	}
	if (sum != counted)
		return r.fault(hist_sum, sum, counted);
	return true;
}

bool
hist_read_head(hist_reader &rd, hist_meaning &m, count_t *counted,
    hist_fault *why)
{
	*why = hist_fault();
	record_reading r{rd, why};
	/* The end of the file is the end of the records, unless there was
	 * none. */
	int c = getc_unlocked(rd.f);
	if (c == EOF) {
		if (ferror(rd.f))
			return r.fault(hist_read_error, (uint64_t)errno);
		if (rd.records == 0)
			return r.fault(hist_empty);
		return false;
	}
	ungetc(c, rd.f);
	rd.records++;
	if (!read_head(r, m, &rd.counted, &rd.levels))
		return false;
	*counted = rd.counted;
	return true;
}

bool
hist_read_levels(hist_reader &rd, histogram &h, hist_fault *why)
{
	*why = hist_fault();
	record_reading r{rd, why};
	if (!read_levels(r, h, rd.levels, rd.counted))
		return false;
	rd.total += rd.counted;
	return true;
}

/* Where the fault lies: the record, and the line when one is at fault. */
static std::string
place(const hist_fault &f, const char *name)
{
	std::string s = std::string(name) + ": record " +
	    std::to_string(f.record);
	if (f.line > 0)
		s += ", line " + std::to_string(f.line);
	return s;
}

std::string
hist_fault_text(const hist_fault &f, const char *name)
{
	const std::string at = place(f, name);
	const std::string again = ": write it again with -whist";
	switch (f.kind) {
	case hist_no_fault:
		return "";
	case hist_empty:
		return std::string(name) + " is empty: a histogram file holds "
					   "one record or more, written with -whist";
	case hist_not_record:
		return at + ": \"" + f.seen + "\" is not the start of a "
		    "histogram record (\"" + magic + " " +
		    std::to_string(version) + "\")" + again;
	case hist_version:
		return at + ": a record of version " + std::to_string(f.found) +
		    " of the histogram format, which this equalize does not "
		    "read (it reads version " + std::to_string(version) +
		    "): count again with this equalize";
	case hist_bad_line:
		return at + ": \"" + f.seen + "\" is not a line of a histogram "
		    "record" + again;
	case hist_bad_maxval:
		return at + ": maxval " + std::to_string(f.found) +
		    " is not from 1 to 65535" + again;
	case hist_above:
		return at + ": level " + std::to_string(f.found) +
		    " is above the record's maxval " + std::to_string(f.against) +
		    again;
	case hist_order:
		return at + ": level " + std::to_string(f.found) +
		    " comes after level " + std::to_string(f.against) +
		    " (levels go up, each once)" + again;
	case hist_cut:
		return at + ": the file ends within the record (cut short?)" +
		    again;
	case hist_sum:
		return at + ": its levels count " + std::to_string(f.found) +
		    " pixels, and its header " + std::to_string(f.against) + again;
	case hist_overflow:
		return at + ": the counts add up past 2^64 - 1 pixels: split "
			    "the collection, and build a map for each part";
	case hist_maxvals:
		return at + ": maxval " + std::to_string(f.found) +
		    ", and the records before it " + std::to_string(f.against) +
		    " (counts add up only at one maxval: bring the images to "
		    "one depth first)";
	case hist_grays:
		return at + (f.found ? ": counted with -gray, and the records "
				   "before it without"
				 : ": counted without -gray, and the records "
				   "before it with it") +
		    " (count every part of the collection alike)";
	case hist_read_error:
		return std::string("error reading ") + name + ": " +
		    strerror((int)f.found);
	}
	return "";
}
