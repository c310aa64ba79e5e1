/* libFuzzer target: the histogram file's reader (histfile.h).  Whatever
 * it reads, a fault has its message and lies within the file; a record
 * it accepts counts what its head says, is written by hist_write() as a
 * record that reads back the same, and holds only the bytes the format
 * has; and the sum of the records is what the reader says it is. */
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_file.h"
#include "histfile.h"

/* The text hist_write() makes of a record. */
static std::string
written(const hist_meaning &m, const histogram &h, count_t counted)
{
	char *text = nullptr;
	size_t len = 0;
	FILE *f = open_memstream(&text, &len);
	if (f == nullptr || !hist_write(f, m, h, counted))
		abort();
	fclose(f);
	std::string s(text, len);
	free(text);
	return s;
}

/* A record as hist_write() wrote it must read back as the same record,
 * and be written again as the same text. */
static void
reads_back(const std::string &text, const hist_meaning &m,
    const histogram &h, count_t counted)
{
	FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
	if (f == nullptr)
		abort();
	hist_reader rd;
	rd.f = f;
	hist_meaning m2;
	count_t counted2;
	hist_fault why;
	histogram h2 = histogram_new(m.maxval);
	if (h2.count == nullptr || !hist_read_head(rd, m2, &counted2, &why) ||
	    !hist_read_levels(rd, h2, &why) || m2.maxval != m.maxval ||
	    m2.gray != m.gray || m2.alpha != m.alpha || counted2 != counted ||
	    memcmp(h2.count, h.count, (m.maxval + 1) * sizeof(count_t)) != 0 ||
	    hist_read_head(rd, m2, &counted2, &why) || why ||
	    written(m2, h2, counted2) != text)
		abort();
	histogram_free(h2);
	fclose(f);
}

/* The bytes of the format: lower-case words, digits, spaces, line feeds
 * and the dash of its first line. */
static bool
of_the_format(const uint8_t *data, size_t size)
{
	for (size_t i = 0; i < size; i++) {
		uint8_t c = data[i];
		if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
			c == ' ' || c == '\n' || c == '-'))
			return false;
	}
	return true;
}

/* A fault's message, and its place within the file: no record past the
 * ones begun, no line past the file's lines. */
static void
check_fault(const hist_fault &why, const hist_reader &rd,
    const uint8_t *data, size_t size)
{
	std::string text = hist_fault_text(why, "f");
	if (why.kind < hist_no_fault || why.kind > hist_read_error ||
	    text.empty() != !why || why.record > rd.records)
		abort();
	uint64_t lines = 0;
	for (size_t i = 0; i < size; i++)
		lines += data[i] == '\n';
	if (why.line > lines)
		abort();
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	hist_reader rd;
	rd.f = in_file(data, size);
	hist_meaning m;
	count_t counted, total = 0;
	hist_fault why;
	histogram own, sum;
	while (hist_read_head(rd, m, &counted, &why)) {
		if (sum.count == nullptr) {
			own = histogram_new(m.maxval);
			sum = histogram_new(m.maxval);
			if (own.count == nullptr || sum.count == nullptr)
				abort();
		}
		/* Every record after the first is of the first's maxval. */
		if (m.maxval != sum.maxval)
			abort();
		if (!hist_read_levels(rd, own, &why))
			break;
		count_t levels = 0;
		each_occupied(own, [&](sample v) { levels += own.count[v]; });
		if (levels != counted || __builtin_add_overflow(total, counted, &total))
			abort();
		reads_back(written(m, own, counted), m, own, counted);
		histogram_add(sum, own);
		histogram_clear(own);
	}
	check_fault(why, rd, data, size);
	if (!why && (rd.total != total || !of_the_format(data, size)))
		abort();
	histogram_free(own);
	histogram_free(sum);
	return 0;
}
