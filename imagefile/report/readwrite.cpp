/*
 * What went wrong reading or writing an image, reported: the core's
 * error with the file's name, and for a file of another format the
 * converter's way to an anymap.
 */
#include <cstdlib>
#include <cstring>
#include <string>

#include "pm.h"

/*
 * The formats a newcomer most often hands over instead of an anymap, by
 * their first two bytes (all a bad magic number keeps, and all that is
 * needed to tell these apart).  Those that often carry transparency name
 * the round trip through PAM, which keeps it, with their file suffix.
 */
static const struct {
	unsigned char first, second;
	const char *what;
	const char *suffix; /* of one with transparency, or null */
} known_formats[] = {
	{0x89, 'P', "a PNG file", "png"},
	{0xff, 0xd8, "a JPEG file", nullptr},
	{'G', 'I', "a GIF file", "gif"},
	{'I', 'I', "a TIFF file", nullptr},
	{'M', 'M', "a TIFF file", nullptr},
	{'B', 'M', "a BMP file", nullptr},
	{'R', 'I', "a RIFF file, such as WebP", "webp"},
};

/* The hint that follows a bad magic number, or nothing. */
static std::string
format_hint(const pnm_error &e, const char *convert_to)
{
	if (e.status != PNM_BAD_MAGIC || e.value2 == 0)
		return "";
	for (const auto &k : known_formats) {
		if (e.value != ((uint64_t)k.first << 8 | k.second))
			continue;
		std::string hint = std::string(" (it looks like ") + k.what +
		    ": convert it to " + convert_to + " first";
		/* A map has no transparency to keep. */
		if (k.suffix != nullptr && strcmp(convert_to, "PPM") == 0)
			hint += std::string(", or to PAM to keep its "
					    "transparency: convert in.") +
			    k.suffix + " pam:- | equalize | convert pam:- out." +
			    k.suffix;
		return hint + ")";
	}
	return "";
}

/* "error reading x: why" when the system failed or the file changed under
 * us; "x: what is wrong" when the data is at fault, with a hint when it
 * is an image of another kind (`convert_to` says what it should be).  The
 * spool is named by its directory, the name being of no use. */
[[noreturn]] static void
die_named(const char *name, const pnm_error &e, const char *doing,
    const char *convert_to = "PPM")
{
	switch (e.status) {
	case PNM_READ_ERROR:
	case PNM_WRITE_ERROR:
		pm_io_error(doing, name, strerror(e.sys_errno));
	case PNM_CHANGED:
	case PNM_CUT_SHORT:
		pm_io_error(doing, name, pnm_strerror(e).c_str());
	case PNM_SPOOL_MAKE:
	case PNM_SPOOL_WRITE:
		pm_error("%s", pnm_strerror(e).c_str());
	case PNM_NO_MEMORY:
		pm_out_of_memory(e.value);
	default:
		pm_error("%s: %s%s", name, pnm_strerror(e).c_str(),
		    format_hint(e, convert_to).c_str());
	}
}

void
pm_image_error(const char *doing, const char *name, const pnm_error &e,
    const char *convert_to)
{
	die_named(name, e, doing, convert_to);
}



