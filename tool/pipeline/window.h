/*
 * The counts that maps are built from, over a window of items: images,
 * and before them a histogram file's records.  The last `size` items'
 * counts are kept, each in a slot of its own, with their sum; an item
 * that leaves the window leaves the sum.  A window of one item (a single
 * image, -each) and a window of every item (-stack, size 0) need no
 * slots: their items are counted straight into the sum, which a window of
 * one clears for each.
 *
 * The counts are a histogram or the tiles' counts (C), made to a size by
 * a shape (S: a maxval, or tiles and a maxval); the functions named
 * counts_*() for C do the work:
 *
 *	counts_ready(c, shape, &bytes)	all 0, in memory for the shape,
 *					kept when it fits; false, with the
 *					bytes asked for, when memory ran out
 *	counts_add(to, from)		false when a sum would wrap
 *	counts_sub(to, from), counts_clear(c), counts_free(c)
 */
#ifndef TOOL_WINDOW_H
#define TOOL_WINDOW_H

#include <cstdint>
#include <new>
#include <vector>

template <class C> struct count_window {
	uint64_t size = 1;
	std::vector<C> slots;
	C sum;
	C *current = nullptr; /* what the last item was counted into */

	/* Where item n (from 1) is counted, made ready; null, with the
	 * bytes asked for, when memory ran out.  The first item begins the
	 * window afresh. */
	template <class S>
	C *
	take(uint64_t n, const S &shape, uint64_t *bytes)
	{
		current = nullptr;
		if (n == 1 || size == 1) {
			forget_slots();
			if (!counts_ready(sum, shape, bytes))
				return nullptr;
		}
		if (size <= 1)
			return current = &sum;
		size_t slot = (size_t)((n - 1) % size);
		if (slot < slots.size()) {
			counts_sub(sum, slots[slot]);
			counts_clear(slots[slot]);
			return current = &slots[slot];
		}
		try {
			slots.emplace_back();
		} catch (const std::bad_alloc &) {
			*bytes = sizeof(C);
			return nullptr;
		}
		if (!counts_ready(slots.back(), shape, bytes))
			return nullptr;
		return current = &slots.back();
	}

	/* The last item's counts added to the sum, when they went into a
	 * slot; false when the sum would wrap. */
	bool
	add()
	{
		return current == &sum || counts_add(sum, *current);
	}

	void
	forget_slots()
	{
		for (C &c : slots)
			counts_free(c);
		slots.clear();
	}

	void
	free()
	{
		forget_slots();
		counts_free(sum);
		current = nullptr;
	}
};

#endif
