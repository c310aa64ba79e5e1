/*
 * The command line and the run: read the image, count it, build the map,
 * remap, write.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cpu.h"
#include "equalize.h"

#ifndef EQUALIZE_VERSION
#define EQUALIZE_VERSION "unknown"
#endif

static const char usage[] =
    "[-gray] [-verbose] [-each | -smooth N | -stack] [-rmap pgmfile] "
    "[-wmap pgmfile] [-output pnmfile] [pnmfile]";

/* What --help adds to the usage line: each option, where the image comes
 * from and goes, and where to read more. */
static const char help[] =
    "Histogram-equalise a PBM, PGM or PPM image (plain or raw) or a PAM\n"
    "image, or every image of a stream of them.  PAM tuple types read:\n"
    "GRAYSCALE, RGB and BLACKANDWHITE, with or without _ALPHA; the opacity\n"
    "passes unchanged, and pixels with opacity 0 are not counted.\n"
    "\n"
    "  -gray          in a colour image, count and remap only the neutral pixels\n"
    "                 (red = green = blue); the others pass unchanged\n"
    "  -verbose       print the luminosity map and the pixel counts on\n"
    "                 standard error\n"
    "  -each          every image of the input in turn, each by its own map\n"
    "                 (by default only the first image is read)\n"
    "  -smooth N      every image, each by the map of the summed counts of\n"
    "                 the last N images (itself included), so that a video\n"
    "                 does not flicker; all must share one maxval\n"
    "  -stack         every image by one map, made from the summed counts of\n"
    "                 all of them (the input is read twice)\n"
    "  -rmap pgmfile  remap through the map in pgmfile instead of one\n"
    "                 computed from the image\n"
    "  -wmap pgmfile  write the map to pgmfile (\"-\": standard output, after\n"
    "                 the image)\n"

    "  -output pnmfile\n"
    "                 write the image to pnmfile, whole or not at all: it is\n"
    "                 replaced only once the run has succeeded (it may be\n"
    "                 the image file itself)\n"
    "  -help, -h      print this help and exit (also --help)\n"
    "  -version       print the version and exit (also --version)\n"
    "\n"
    "The image is read from pnmfile, or from standard input when it is not\n"
    "named or is \"-\"; the result goes to standard output (or the -output\n"
    "file), in the format and encoding the image came in.  Options come\n"
    "before the file name and may be shortened (-g, -v, -e, -sm, -st, -r,\n"
    "-w, -o); -help and -version are written in full.\n"
    "\n"
    "EQUALIZE_THREADS  how many threads count and remap (a whole number from\n"
    "                  1 up; by default one for each processor, at most 16)\n"
    "TMPDIR            where an image from a pipe, or a plain one, is kept\n"
    "                  beyond 32 MiB for the second pass (default /tmp)\n"
    "\n"
    "See equalize(1) for the map file, the report and the messages.\n"
    "PNG, JPEG and others go through a converter: see the README's pipelines.\n";

/* The file name after "-rmap", "-wmap" or "-output", or the reason there
 * is none. */
static const char *
file_name(int argc, char **argv, int i, const char *option, bool dash_ok)
{
	if (i == argc)
		pm_usage_because(usage, "%s needs a%s file name", option,
		    strcmp(option, "-output") == 0 ? "n image" : " map");
	if (!dash_ok && strcmp(argv[i], "-") == 0)
		pm_usage_because(usage,
		    "%s needs a file name other than \"-\"", option);
	return argv[i];
}

/* The number after "-smooth": a whole number of images from 1 up.  One
 * beyond any stream's length only means every image so far. */
static uint64_t
window_size(int argc, char **argv, int i)
{
	if (i == argc)
		pm_usage_because(usage, "-smooth needs a number of images");
	const char *n = argv[i];
	bool digits = n[0] >= '1' && n[0] <= '9';
	for (const char *p = n; digits && *p != '\0'; p++)
		digits = *p >= '0' && *p <= '9';
	if (!digits)
		pm_usage_because(usage, "-smooth needs a whole number of images "
					"from 1 up, not %s",
		    pm_quoted(n).c_str());
	return strlen(n) > 18 ? UINT64_MAX : strtoull(n, nullptr, 10);
}

/* A lone "-" is a file name, standard input, and ends the options, as
 * does "--".  The argument after "-rmap", "-wmap" or "-output" is always a
 * file name,
 * so "--help" and "--version" are answered only where an option may
 * stand.  An argument that does not fit is named before the usage line. */
static options
scan_arguments(int argc, char **argv)
{
	options opt = {false, false, nullptr, nullptr, stdin, stdout, false, 1,
	    false};
	bool ended = false, output = false;
	const char *map_name = nullptr;
	int i = 1;

	for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; i++) {
		if (strcmp(argv[i], "--") == 0) {
			ended = true;
			i++;
			break;
		} else if (strcmp(argv[i], "--help") == 0 ||
		    strcmp(argv[i], "-help") == 0 ||
		    strcmp(argv[i], "-h") == 0) {
			pm_help(usage, help);
		} else if (strcmp(argv[i], "--version") == 0 ||
		    strcmp(argv[i], "-version") == 0) {
			/* The vector set in use on a second line, so that a
			 * report of a fault or a benchmark says which form ran. */
			std::string v = std::string(EQUALIZE_VERSION) +
			    "\nvectors: " + vector_set_name(vectors());
			pm_version(v.c_str());
		} else if (pm_keymatch(argv[i], "-gray", 1)) {
			opt.gray = true;
		} else if (pm_keymatch(argv[i], "-verbose", 1)) {
			opt.verbose = true;
		} else if (pm_keymatch(argv[i], "-each", 1)) {
			opt.each = true;
		} else if (pm_keymatch(argv[i], "-smooth", 1) &&
		    pm_keymatch(argv[i], "-stack", 1)) {
			pm_usage_because(usage, "%s could be -smooth or -stack",
			    pm_quoted(argv[i]).c_str());
		} else if (pm_keymatch(argv[i], "-smooth", 2)) {
			opt.each = true;
			i++;
			opt.window = window_size(argc, argv, i);
		} else if (pm_keymatch(argv[i], "-stack", 2)) {
			opt.each = opt.stack = true;
		} else if (pm_keymatch(argv[i], "-rmap", 1)) {
			if (opt.map_in != nullptr)
				pm_error("already specified an input map");
			i++;
			opt.map_in = pm_openr(file_name(argc, argv, i, "-rmap",
			    false));
		} else if (pm_keymatch(argv[i], "-wmap", 1)) {
			if (map_name != nullptr)
				pm_error("already specified an output map");
			i++;
			map_name = file_name(argc, argv, i, "-wmap", true);
		} else if (pm_keymatch(argv[i], "-output", 1)) {
			if (output)
				pm_error("already specified an output image");
			output = true;
			i++;
			opt.image_out = pm_openreplace(file_name(argc, argv, i,
			    "-output", true));
		} else {
			pm_usage_because(usage, "unknown option %s (see %s --help)",
			    pm_quoted(argv[i]).c_str(), pm_progname());
		}
	}

	/* After "--" every argument is a file name; otherwise one that looks
	 * like an option was most likely meant as one, in the wrong place. */
	if (argc - i > 1) {
		const char *extra = argv[i + 1];
		if (!ended && extra[0] == '-' && extra[1] != '\0')
			pm_usage_because(usage,
			    "%s after the image file: options come first",
			    pm_quoted(extra).c_str());
		pm_usage_because(usage,
		    "a second image file %s: one image a run (see the README "
		    "for batches)", pm_quoted(extra).c_str());
	}
	/* A map given is the map every image goes through: there is nothing
	 * to sum counts for. */
	if (opt.map_in != nullptr && (opt.window > 1 || opt.stack))
		pm_usage_because(usage, "-rmap cannot go with %s: the map is "
					"given, so there is none to build",
		    opt.stack ? "-stack" : "-smooth");
	if (opt.stack && opt.window > 1)
		pm_usage_because(usage, "-stack cannot go with -smooth: one map "
					"for all images, or one for each");
	/* With -output the image is written whole or not at all, and so is
	 * the map: a run that fails at the third image of a stream leaves
	 * both files as they were. */
	if (map_name != nullptr)
		opt.map_out = pm_replacing(opt.image_out) &&
			strcmp(map_name, "-") != 0
		    ? pm_openreplace(map_name, true)
		    : pm_openw(map_name);
	if (argc - i == 1)
		opt.image_in = pm_openr(argv[i]);
	return opt;
}

/*
 * The map file is opened (and created) as the options are met, so that a
 * name that cannot be written fails at once, but what it holds is left
 * until the map is written: a run that fails before then leaves an old
 * map as it was.  Written over the image or the map to be read, it would
 * destroy them before they are read, and written over the file that
 * standard output or error goes to, it would be mixed with the image or
 * the report; and the -output file would be renamed over it.  Such a
 * file is refused before anything is read.
 */
static void
check_map_output(const options &opt)
{
	if (opt.map_out == nullptr)
		return;
	/* A map on standard output follows the image there, unless standard
	 * output goes to the -output file: the map would go into the file
	 * that the image is renamed over at the end, and be lost. */
	if (opt.map_out == stdout) {
		if (pm_replaces(opt.image_out, stdout))
			pm_error("map file standard output is the same file as "
				 "the output image %s",
			    pm_filename(opt.image_out));
		return;
	}
	const struct {
		FILE *f;
		const char *what;
	} others[] = {
		{opt.image_in, "the input image"},
		{opt.map_in, "the input map"},
		{opt.image_out != stdout ? opt.image_out : nullptr,
		    "the output image"},
		{stdout, "standard output"},
		{stderr, "standard error"},
	};
	for (const auto &o : others) {
		if (!pm_same_file(opt.map_out, o.f) &&
		    !pm_replaces(o.f, opt.map_out) &&
		    !pm_replaces(opt.map_out, o.f))
			continue;
		/* A file opened by name is named; the standard streams are
		 * named by what they are. */
		std::string also = o.f == stdin ? " on standard input"
		    : o.f == stdout || o.f == stderr ? ""
						     : std::string(" ") + pm_filename(o.f);
		pm_error("map file %s is the same file as %s%s",
		    pm_filename(opt.map_out), o.what, also.c_str());
	}
}

/*
 * "equalize x.ppm > x.ppm": the shell empties x.ppm before the program
 * starts, and all that is left to read is nothing.  Said as an empty
 * input, that would leave the user looking for what emptied the file.
 */
static void
check_emptied_input(FILE *in)
{
	struct stat sb;
	if (pnm_regular_file(fileno(in), &sb) &&
	    sb.st_size == 0 && pm_same_file(in, stdout)) {
		/* Read from a name, the name goes into the hint. */
		std::string file = in == stdin ? "FILE" : pm_filename(in);
		pm_error("%s is empty, and standard output goes to the same "
			 "file: the shell emptied it before the run (to "
			 "replace a file with its image, use -output %s %s)",
		    pm_filename(in), file.c_str(), file.c_str());
	}
}

/*
 * "equalize -each x.pgm >> x.pgm": the images written are appended to the
 * stream being read, and would be read back as more input, without end.
 * A single image, or a stack, is read whole before it is written.
 */
static void
check_stream_into_itself(const options &opt)
{
	if (opt.each && !opt.stack && pm_same_file(opt.image_in, stdout)) {
		std::string file = opt.image_in == stdin
		    ? "FILE" : pm_filename(opt.image_in);
		pm_error("%s is also standard output: with %s the images "
			 "written would be read back as input; write them to "
			 "another file, or replace it with -output %s %s",
		    pm_filename(opt.image_in),
		    opt.window > 1 ? "-smooth" : "-each", file.c_str(),
		    file.c_str());
	}
}

/*
 * Raw bytes written to a terminal can change its state (a control
 * sequence, a character set switched), and show nothing a user wants: a
 * raw image, or a map, which is always raw, is refused before anything is
 * written.  Text goes out as usual.
 */
static void
check_terminal_output(bool raw)
{
	if (raw && isatty(STDOUT_FILENO))
		pm_error("a raw image would be written to a terminal: redirect "
			 "standard output to a file or a pipe (or use -output)");
}

/* Where a pipe's spool may put what does not fit in memory. */
static const char *
temporary_directory()
{
	const char *dir = getenv("TMPDIR");
	return dir != nullptr && dir[0] != '\0' ? dir : "/tmp";
}

/* What a run holds; released whole, whether it ends well or not. */
struct held {
	pnm_input in;
	crew c;
	/* The counts of the images in the window, one histogram each (the
	 * image n in slot (n - 1) % window), and their sum, for the maxval
	 * they share. */
	std::vector<histogram> window;
	std::vector<count_t> counted;
	histogram sum;
	count_t sum_counted = 0;
	sample maxval = 0;
	lummap map;
	lummap given; /* -rmap, as read */
	sample given_maxval = 0;
	/* -stack: every image kept for the second pass, and that pass's
	 * image, whose rows come from the stack. */
	pnm_stack st;
	pnm_input again;
};

static void
forget_counts(held &r)
{
	for (histogram &h : r.window)
		histogram_free(h);
	r.window.clear();
	r.counted.clear();
	histogram_free(r.sum);
	r.sum_counted = 0;
}

static void
release(held &r)
{
	crew_end(r.c, r.in);
	pnm_input_close(r.in);
	pnm_input_close(r.again);
	pnm_stack_close(r.st);
	forget_counts(r);
	lummap_free(r.map);
	lummap_free(r.given);
}

[[noreturn]] static void
fail(held &r, const char *doing, const char *name, const pnm_error &e)
{
	std::string n = name;
	release(r);
	pm_image_error(doing, n.c_str(), e);
}

/*
 * Counts image n into its slot of the window, in place of the image that
 * leaves the window, and adds it to the sum.  A window of one image is
 * -each, whose images may differ in maxval; a longer one sums counts of
 * one maxval, which the caller has made sure of.
 */
/* A histogram for the image's levels, or the end of the run. */
static histogram
new_histogram(held &r, sample maxval)
{
	histogram h = histogram_new(maxval);
	if (h.count == nullptr) {
		release(r);
		pm_out_of_memory(((uint64_t)maxval + 1) * sizeof(count_t));
	}
	return h;
}

static void
count_image(const options &opt, held &r, uint64_t n, const pnm_header &img,
    const char *what, const block_hook &kept = {})
{
	if (r.sum.count == nullptr || img.maxval != r.maxval) {
		forget_counts(r);
		r.maxval = img.maxval;
		r.sum = new_histogram(r, img.maxval);
	}
	/* -stack sums every image: no image's counts leave the sum. */
	uint64_t slot = opt.stack ? 0 : (n - 1) % opt.window;
	if (slot == r.window.size()) {
		r.window.push_back(new_histogram(r, img.maxval));
		r.counted.push_back(0);
	} else if (opt.stack) {
		histogram_clear(r.window[slot]);
	} else {
		histogram_sub(r.sum, r.window[slot]);
		r.sum_counted -= r.counted[slot];
		histogram_clear(r.window[slot]);
	}
	histogram &hist = r.window[slot];
	pnm_error e = count_pass(r.in, r.c, opt.gray, hist, &r.counted[slot],
	    kept);
	if (e)
		fail(r, "reading", what, e);
	histogram_add(r.sum, hist);
	r.sum_counted += r.counted[slot];
}

/* The map made ready for the image, or the end of the run with what went
 * wrong. */
static void
setup_map(held &r, lummap &map, const pnm_header &img, FILE *map_in)
{
	lummap_fault why;
	if (lummap_setup(map, img, map_in, &why))
		return;
	std::string name = map_in != nullptr ? pm_filename(map_in) : "";
	int want = (int)img.maxval;
	release(r);
	switch (why.kind) {
	case lummap_no_memory:
		pm_out_of_memory(why.bytes);
	/* Each says which file, and how to get one that fits. */
	case lummap_maxval:
		pm_error("maxval in map file (%d) different from input (%d) in "
			 "%s: make the map from an image of the same maxval "
			 "(-wmap)",
		    why.maxval, want, name.c_str());
	case lummap_size:
		pm_error("map size (%d by %d) wrong; must be (%d by 1) in %s: "
			 "make the map with -wmap",
		    why.cols, why.rows, want, name.c_str());
	}
}

/* The map for the image: built from the counts, or the -rmap file's, read
 * once for the first image and taken again for each after it. */
static void
map_image(const options &opt, held &r, uint64_t n, const pnm_header &img)
{
	if (opt.map_in == nullptr) {
		setup_map(r, r.map, img, nullptr);
	} else if (r.given.entry == nullptr) {
		setup_map(r, r.given, img, opt.map_in);
		r.given_maxval = img.maxval;
	}
	if (opt.map_in != nullptr) {
		if (img.maxval != r.given_maxval) {
			std::string map_name = pm_filename(opt.map_in);
			sample mv = r.given_maxval, have = img.maxval;
			release(r);
			pm_error("image %" PRIu64 ": maxval in map file (%d) "
				 "different from input (%d) in %s: make the map "
				 "from an image of the same maxval (-wmap)",
			    n, (int)mv, (int)have, map_name.c_str());
		}
		size_t levels = (size_t)img.maxval + 1;
		lummap_free(r.map);
		r.map.entry = static_cast<gray *>(pm_alloc(levels,
		    sizeof(gray)));
		memcpy(r.map.entry, r.given.entry, levels * sizeof(gray));
		r.map.from_file = true;
	}
	lummap_build(r.map, r.sum, r.sum_counted, img.maxval);
}

/*
 * One image, the context's current one: counted, mapped, reported and
 * written, and its map written after it.  Each image goes out whole, down
 * to the system, before the next is read: a program that sends a frame
 * and waits gets it back without waiting on the next.
 */
/* Image n, the context's current one, made sure of before anything of it
 * is counted or written, and the crew made ready for it. */
static const pnm_header &
begin_image(const options &opt, held &r, uint64_t n, const char *name,
    workers threads)
{
	/* Whether standard output is a terminal is asked once a run. */
	static const bool terminal = isatty(STDOUT_FILENO);
	if (opt.image_out == stdout && !pnm_is_plain(r.in.h.format) &&
	    terminal) {
		release(r);
		check_terminal_output(true);
	}
	const pnm_header &img = r.in.h;
	if ((opt.window > 1 || opt.stack) && n > 1 && img.maxval != r.maxval) {
		std::string nm = name;
		sample before = r.maxval, have = img.maxval;
		release(r);
		pm_error("%s: image %" PRIu64 " has maxval %d, the images "
			 "before it %d (%s adds up the counts of one maxval: "
			 "use -each, or bring the images to one depth first, "
			 "e.g. with ffmpeg -pix_fmt rgb48be or gray16be)",
		    nm.c_str(), n, (int)have, (int)before,
		    opt.stack ? "-stack" : "-smooth");
	}
	uint64_t bytes;
	if (!crew_ready(r.c, r.in, img, threads, &bytes)) {
		release(r);
		pm_out_of_memory(bytes);
	}
	return img;
}

/* The map after the image (or after all of them, with -stack): the
 * file is emptied only once the first image has gone out whole. */
static void
write_map(const options &opt, held &r, uint64_t n, sample maxval)
{
	if (opt.map_out == nullptr)
		return;
	if (n == 1 && opt.map_out != stdout)
		pm_truncate(opt.map_out);
	lummap_write(opt.map_out, r.map, maxval);
	if (opt.each)
		fflush(opt.map_out);
}

static void
one_image(const options &opt, held &r, uint64_t n, const char *name,
    const char *what, workers threads)
{
	const pnm_header &img = begin_image(opt, r, n, name, threads);
	count_image(opt, r, n, img, what);
	map_image(opt, r, n, img);
	if (opt.verbose) {
		if (opt.each)
			fprintf(stderr, "image %" PRIu64 "\n", n);
		lummap_report(stderr, r.map, r.sum, img.maxval);
		pm_reported(stderr);
	}

	pnm_sink k;
	pnm_sink_file(k, opt.image_out);
	pnm_encode_header(k, r.in.h);
	pnm_error e = write_pass(r.in, r.c, img, r.map.entry, opt.gray, k);
	pnm_error written = pnm_sink_finish(k);
	if (e)
		fail(r, "reading", what, e);
	if (written)
		fail(r, "writing", opt.image_out == stdout ? "standard output" :
		    pm_filename(opt.image_out), written);

	write_map(opt, r, n, img.maxval);
}

/* Once a stream has a second image, its crew is kept for the images to
 * come, and their blocks are cut to suit it. */
static void
keep_crew(held &r, workers &threads)
{
	threads.kept = true;
	r.in.block = block_bytes(threads);
}

/* What is wrong, said of image n of a stream. */
static std::string
image_named(const options &opt, const char *name, uint64_t n,
    const pnm_error &e)
{
	std::string what = name;
	/* An input with no image at all has no image to name. */
	if (opt.each && e.status != PNM_EMPTY)
		what += ": image " + std::to_string(n);
	return what;
}

/*
 * -stack: the first pass counts every image into one sum and keeps it in
 * the stack; the map made from the sum then remaps every image, had again
 * from the stack, on the second.  Nothing is written until every image has
 * been read whole.
 */
static void
stack_images(const options &opt, held &r, const char *name, bool twice,
    workers threads)
{
	pnm_stack_open(r.st, temporary_directory());
	/* The stack keeps every raster for the second pass; the context
	 * keeps none of them a second time. */
	r.in.kept_elsewhere = true;
	uint64_t n = 1;
	for (;; n++) {
		pnm_error e = pnm_input_next(r.in, twice);
		if (e.status == PNM_EMPTY && n > 1)
			break;
		std::string what = image_named(opt, name, n, e);
		if (e || (e = pnm_stack_begin(r.st, r.in)))
			fail(r, "reading", what.c_str(), e);
		const pnm_header &img = begin_image(opt, r, n, name, threads);
		count_image(opt, r, n, img, what.c_str(),
		    [&](const pnm_block &b) { return pnm_stack_put(r.st, b); });
		keep_crew(r, threads);
	}
	const pnm_header &first = r.st.first;
	map_image(opt, r, 1, first);
	if (opt.verbose) {
		lummap_report(stderr, r.map, r.sum, first.maxval);
		pm_reported(stderr);
	}

	pnm_input_close(r.again);
	for (uint64_t k = 0; k < r.st.images; k++) {
		std::string what = image_named(opt, name, k + 1, pnm_error());
		pnm_stacked s;
		pnm_error got = pnm_stack_next(r.st, s);
		if (got)
			fail(r, "reading", what.c_str(), got);
		/* An image as the crew knows one, its rows from the stack;
		 * the buffers of the blocks in flight serve the next image
		 * of the same size. */
		r.again.h = s.h;
		r.again.kind = PNM_IMAGE_SPOOL;
		r.again.block_rows = s.block_rows;
		r.again.block_bytes = s.block_bytes;
		r.again.blocks = s.blocks;
		const pnm_header &img = s.h;
		uint64_t bytes;
		if (!crew_ready(r.c, r.again, img, threads, &bytes)) {
			release(r);
			pm_out_of_memory(bytes);
		}
		pnm_sink k2;
		pnm_sink_file(k2, opt.image_out);
		pnm_encode_header(k2, s.h);
		pnm_error e = write_pass(r.again, r.c, img, r.map.entry, opt.gray,
		    k2, [&](pnm_block &b, uint64_t i) {
			    return pnm_stack_reread(r.st, s, b, i);
		    });
		pnm_error written = pnm_sink_finish(k2);
		if (e)
			fail(r, "reading", what.c_str(), e);
		if (written)
			fail(r, "writing", opt.image_out == stdout ?
			    "standard output" : pm_filename(opt.image_out),
			    written);
	}
	crew_end(r.c, r.again);
	write_map(opt, r, 1, first.maxval);
}

int
equalize_main(int argc, char **argv)
{
	pnm_init(&argc, argv);
	options opt = scan_arguments(argc, argv);
	workers threads = workers_wanted();
	check_map_output(opt);
	check_emptied_input(opt.image_in);
	check_stream_into_itself(opt);
	if (opt.map_out == stdout)
		check_terminal_output(true);
	/* A program that waits on a terminal without a word looks hung. */
	if (isatty(fileno(opt.image_in)))
		pm_message("reading the image from the terminal (name a file or "
			   "pipe one in; Ctrl-D ends)");

	/* The rows may be read from the input twice, once to count and once
	 * to remap, unless the image or the report is written over that
	 * very file. */
	held r;
	const char *name = pm_filename(opt.image_in);
	bool twice = !pm_same_file(opt.image_in, opt.image_out) &&
	    !pm_same_file(opt.image_in, stderr);
	pnm_input_open(r.in, opt.image_in, temporary_directory());
	r.in.stream = opt.each;
	for (uint64_t n = 1; !opt.stack; n++) {
		pnm_error e = pnm_input_next(r.in, twice);
		if (e.status == PNM_EMPTY && n > 1)
			break;
		std::string what = image_named(opt, name, n, e);
		if (e)
			fail(r, "reading", what.c_str(), e);
		one_image(opt, r, n, name, what.c_str(), threads);
		if (!opt.each)
			break;
		keep_crew(r, threads);
	}
	if (opt.stack)
		stack_images(opt, r, name, twice, threads);
	crew_end(r.c, r.in);
	pnm_input_close(r.in);
	pm_close(opt.image_in);

	/* A map replaced with the image goes with it, at the end. */
	bool map_replaced = pm_replacing(opt.map_out);
	if (opt.map_out != nullptr && !map_replaced)
		pm_closew(opt.map_out);
	pm_closew(stdout);
	release(r);
	/* Last, once everything else has succeeded. */
	if (map_replaced)
		pm_closew_both(opt.map_out, opt.image_out);
	else if (opt.image_out != stdout)
		pm_closew(opt.image_out);
	return 0;
}
