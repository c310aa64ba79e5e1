/*
 * Blocks of rows worked on by threads and handed on in order: each block
 * is fetched on the calling thread, in order (a stream can only be read
 * that way), worked on by whichever worker is free, and handed on (written)
 * on the calling thread, in order again.  Whatever the number of threads,
 * the same blocks are handed on in the same order, and a run stops at the
 * first block that failed: so output, messages and statuses never depend
 * on it.
 */
#include <sched.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "equalize.h"

workers
workers_wanted()
{
	/* Set to nothing is as good as not set, as with most variables. */
	const char *env = getenv("EQUALIZE_THREADS");
	if (env != nullptr && env[0] != '\0') {
		/* A whole number from 1 up, in digits only. */
		bool digits = env[0] >= '1' && env[0] <= '9';
		for (const char *p = env; digits && *p != '\0'; p++)
			digits = *p >= '0' && *p <= '9';
		if (!digits)
			pm_error("EQUALIZE_THREADS must be a whole number from "
				 "1 up, not \"%s\"",
			    pnm_printable(env).c_str());
		/* Past a few threads one writer sets the pace; a very large
		 * number is taken as the most that can help. */
		long n = strlen(env) > 6 ? (long)max_workers : strtol(env, nullptr, 10);
		return workers{n > max_workers ? max_workers : (int)n, true};
	}
	cpu_set_t set;
	if (sched_getaffinity(0, sizeof set, &set) != 0)
		return workers{1, false};
	int n = CPU_COUNT(&set);
	return workers{n < 1 ? 1 : n > max_workers ? max_workers : n, false};
}

uint64_t
run_blocks(uint64_t n, int threads, int slots, const block_steps &step)
{
	if (threads <= 1 || n < 2) {
		for (uint64_t i = 0; i < n; i++)
			if ((step.fetch && !step.fetch(i, 0)) ||
			    !step.work(i, 0, 0) ||
			    (step.emit && !step.emit(i, 0)))
				return i;
		return n;
	}

	enum { free_slot, busy, done, failed_slot };
	std::mutex m;
	std::condition_variable more_work, work_done;
	std::deque<uint64_t> queue;
	std::vector<int> state((size_t)slots, free_slot);
	bool stop = false;

	auto worker = [&](int w) {
		for (;;) {
			uint64_t i;
			{
				std::unique_lock<std::mutex> lock(m);
				more_work.wait(lock,
				    [&] { return stop || !queue.empty(); });
				if (stop)
					return;
				i = queue.front();
				queue.pop_front();
			}
			int slot = (int)(i % (uint64_t)slots);
			bool ok = step.work(i, slot, w);
			{
				std::lock_guard<std::mutex> lock(m);
				state[(size_t)slot] = ok ? done : failed_slot;
			}
			work_done.notify_all();
		}
	};
	std::vector<std::thread> pool;
	try {
		for (int w = 0; w < threads; w++)
			pool.emplace_back(worker, w);
	} catch (const std::system_error &) {
		/* The system had no more threads to give: those there are
		 * do the work. */
		if (pool.empty())
			return run_blocks(n, 1, slots, step);
	}

	/* Hands on the oldest block in flight, once it is done. */
	uint64_t next = 0, failed = n;
	auto hand_on = [&]() {
		int slot = (int)(next % (uint64_t)slots);
		int st;
		{
			std::unique_lock<std::mutex> lock(m);
			work_done.wait(lock, [&] {
				return state[(size_t)slot] == done ||
				    state[(size_t)slot] == failed_slot;
			});
			st = state[(size_t)slot];
			state[(size_t)slot] = free_slot;
		}
		bool ok = st == done && (!step.emit || step.emit(next, slot));
		if (!ok)
			failed = next;
		next++;
		return ok;
	};

	for (uint64_t i = 0; i < n && failed == n; i++) {
		if (i - next == (uint64_t)slots && !hand_on())
			break;
		int slot = (int)(i % (uint64_t)slots);
		if (step.fetch && !step.fetch(i, slot)) {
			/* The blocks before it come first. */
			while (next < i && hand_on())
				;
			if (failed == n)
				failed = i;
			break;
		}
		{
			std::lock_guard<std::mutex> lock(m);
			state[(size_t)slot] = busy;
			queue.push_back(i);
		}
		more_work.notify_one();
	}
	while (failed == n && next < n)
		hand_on();

	{
		std::lock_guard<std::mutex> lock(m);
		stop = true;
	}
	more_work.notify_all();
	for (std::thread &t : pool)
		t.join();
	return failed;
}
