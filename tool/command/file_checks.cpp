/*
 * The files the options name, checked against each other and against the
 * standard streams before anything is read: a file that would destroy
 * another, be mixed into it, or read back what the run writes is refused.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "arguments.h"
#include "command.h"
#include "pm.h"

/*
 * The map and histogram files are opened (and created) as the options are
 * met, so that a name that cannot be written fails at once, but what they
 * hold is left until they are written: a run that fails before then
 * leaves an old file as it was.  Written over the image or a file to be
 * read, one would destroy them before they are read, and written over the
 * file that standard output or error goes to, it would be mixed with the
 * image or the report; and the -output file would be renamed over it.
 * Such a file is refused before anything is read.
 */
static void
check_written(const options &opt, FILE *out, const char *what)
{
	if (out == nullptr)
		return;
	/* A file on standard output follows the image there, unless standard
	 * output goes to the -output file: it would go into the file that
	 * the image is renamed over at the end, and be lost. */
	if (out == stdout) {
		if (pm_replaces(opt.image_out, stdout))
			pm_error("%s standard output is the same file as the "
				 "output image %s",
			    what, pm_filename(opt.image_out));
		return;
	}
	const struct {
		FILE *f;
		const char *what;
	} others[] = {
		{opt.image_in, "the input image"},
		{opt.map_in, "the input map"},
		{opt.hist_in, "the input histogram"},
		{opt.image_out != stdout ? opt.image_out : nullptr,
		    "the output image"},
		{out != opt.map_out ? opt.map_out : nullptr, "the output map"},
		{stdout, "standard output"},
		{stderr, "standard error"},
	};
	for (const auto &o : others) {
		if (!pm_same_file(out, o.f) && !pm_replaces(o.f, out) &&
		    !pm_replaces(out, o.f))
			continue;
		/* A file opened by name is named; the standard streams are
		 * named by what they are. */
		std::string also = o.f == stdin ? " on standard input"
		    : o.f == stdout || o.f == stderr ? ""
						     : std::string(" ") + pm_filename(o.f);
		pm_error("%s %s is the same file as %s%s", what,
		    pm_filename(out), o.what, also.c_str());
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
	if (opt.stream() && opt.mode != mode_stack &&
	    pm_same_file(opt.image_in, stdout)) {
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
 * With standard output a pipe, "-whist /dev/stdout" (or /dev/fd/1, or any
 * name of that pipe) is "-whist -" by another name, and is held to the
 * same rules: its text records would go into the stream of images, or
 * between the map's bytes.
 */
static bool
on_standard_output(FILE *f)
{
	return f != nullptr && (f == stdout || pm_same_pipe(f, stdout));
}

static void
check_records_into_pipe(const options &opt)
{
	if (opt.hist_out == nullptr || opt.hist_out == stdout ||
	    !on_standard_output(opt.hist_out))
		return;
	const char *name = pm_filename(opt.hist_out);
	if (opt.write_images && opt.image_out == stdout)
		pm_usage_because(equalize_usage, "-whist %s would put the counts into "
					"the image on standard output: use "
					"-count, or write the image with "
					"-output",
		    name);
	if (on_standard_output(opt.map_out))
		pm_usage_because(equalize_usage, "-whist %s cannot go with a map on "
					"standard output: one of them can "
					"have it",
		    name);
}

void
check_files(const options &opt)
{
	check_written(opt, opt.map_out, "map file");
	check_written(opt, opt.hist_out, "histogram file");
	check_records_into_pipe(opt);
	check_emptied_input(opt.image_in);
	check_stream_into_itself(opt);
	if (opt.map_out == stdout && opt.raw_refused != nullptr)
		pm_error("%s", opt.raw_refused);
	/* A program that waits on a terminal without a word looks hung. */
	if (isatty(fileno(opt.image_in)))
		pm_message("reading the image from the terminal (name a file or "
			   "pipe one in; Ctrl-D ends)");
}
