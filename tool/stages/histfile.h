/*
 * The histogram file: the counts a map is built from, written as text, one
 * record after another, so that the counts of many runs add up by joining
 * their files.  A record is
 *
 *	equalize-histogram 1
 *	maxval 255
 *	gray no
 *	alpha no
 *	counted 6000
 *	levels 3
 *	0 1000
 *	17 2000
 *	255 3000
 *
 * each line ended by a line feed: the format and its version; the maxval;
 * whether only the neutral pixels were counted (-gray); whether any image
 * counted had an opacity channel, whose pixels of opacity 0 are not
 * counted; the pixels counted; how many levels follow; and each occupied
 * level, going up, with its count.  Counts are 64-bit, and the counts of
 * a record add up to its `counted`.
 */
#ifndef TOOL_HISTFILE_H
#define TOOL_HISTFILE_H

#include <cstdio>
#include <string>

#include "stages.h"

/* What a record says besides its counts. */
struct hist_meaning {
	sample maxval = 0;
	bool gray = false;
	bool alpha = false;
};

/* The record of a histogram, written to f as one piece; false, with
 * errno, when it could not be. */
bool hist_write(FILE *f, const hist_meaning &m, const histogram &h,
    count_t counted);

/* What is wrong with a file, at record `record` (from 1) and line `line`
 * (0 where no line is at fault): see hist_fault_text(). */
enum hist_fault_kind {
	hist_no_fault,
	hist_empty,       /* no record at all */
	hist_not_record,  /* a record's first line is not one */
	hist_version,     /* of a version this program does not read */
	hist_bad_line,    /* a line not as the format has it */
	hist_bad_maxval,  /* maxval 0, or above 65535 */
	hist_above,       /* a level above maxval */
	hist_order,       /* a level not above the one before */
	hist_cut,         /* the file ends within a record */
	hist_sum,         /* counts that do not add up to `counted` */
	hist_overflow,    /* counts that add up past 2^64 - 1 */
	hist_maxvals,     /* a record of another maxval than the first */
	hist_grays,       /* a record counted otherwise than the first */
	hist_read_error,  /* errno in `found` */
};
struct hist_fault {
	hist_fault_kind kind = hist_no_fault;
	uint64_t record = 0, line = 0;
	/* The value at fault, and what it is held against: the level and
	 * the maxval, a count and the header's, a maxval and the first
	 * record's, by kind (hist_fault_text() says which). */
	uint64_t found = 0, against = 0;
	std::string seen;      /* hist_bad_line: what the line holds */
	explicit operator bool() const { return kind != hist_no_fault; }
};
/* The message for a fault of the file `name`: what is wrong, where, and
 * what to do. */
std::string hist_fault_text(const hist_fault &f, const char *name);

/*
 * A file's records, read one at a time, each its head and then its levels.
 * Every record after the first must have its maxval and its gray; `total`
 * is what they count together, which must not pass 2^64 - 1.
 */
struct hist_reader {
	FILE *f = nullptr;
	uint64_t line = 0, records = 0;
	hist_meaning first;
	count_t total = 0;
	uint64_t levels = 0; /* the current record's */
	count_t counted = 0;
};
/* The next record's head: what it means, and the pixels it counts.  False
 * at the end of the file (when `why` holds no fault) or on a fault. */
bool hist_read_head(hist_reader &rd, hist_meaning &m, count_t *counted,
    hist_fault *why);
/* Its levels' counts, added to h, a histogram of the record's maxval;
 * false on a fault.  The counts added up over the whole file pass no
 * counter's 64 bits, since their sum does not. */
bool hist_read_levels(hist_reader &rd, histogram &h, hist_fault *why);

#endif
