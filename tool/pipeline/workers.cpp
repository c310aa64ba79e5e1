/*
 * Blocks of rows worked on by a crew of threads and handed on in order:
 * each block is read on the calling thread, in order (a stream can only be
 * read that way), worked on by whichever worker is free, and handed on
 * (recorded, or written) on the calling thread, in order again.  Whatever
 * the number of threads, the same blocks are handed on in the same order,
 * and a run stops at the first block that failed: so output, messages and
 * statuses never depend on it.
 *
 * The threads are started once for the run and wait between passes and
 * between images.  A worker never ends the process: what went wrong with
 * a block is kept in its job and reported when the block's turn comes.
 */
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "pipeline.h"

enum { free_job, queued, done };

/* The threads and what they share.  A worker calls nothing that takes or
 * gives back memory: it would take a heap of its own, from the memory the
 * run needs.  So the jobs waiting for a worker are a ring of fixed size:
 * there are never more of them than the crew's jobs, two a worker. */
struct crew_threads;
struct worker_start {
	crew_threads *t;
	int w;
};

struct crew_threads {
	std::vector<pthread_t> ids;
	std::vector<void *> stacks;
	worker_start starts[max_workers];
	std::mutex m;
	std::condition_variable more_work, work_done;
	job *queue[2 * max_workers];
	size_t first = 0, queued = 0; /* the ring's oldest, and how many */
	const block_steps *steps = nullptr;
	bool stop = false;
};

static void *
worker(void *arg)
{
	worker_start start = *static_cast<worker_start *>(arg);
	crew_threads &t = *start.t;
	for (;;) {
		job *j;
		const block_steps *steps;
		{
			std::unique_lock<std::mutex> lock(t.m);
			t.more_work.wait(lock,
			    [&] { return t.stop || t.queued > 0; });
			if (t.queued == 0)
				return nullptr;
			j = t.queue[t.first];
			t.first = (t.first + 1) % (2 * max_workers);
			t.queued--;
			steps = t.steps;
		}
		bool ok = steps->work(*j, start.w);
		{
			std::lock_guard<std::mutex> lock(t.m);
			j->ok = ok;
			j->state = done;
		}
		t.work_done.notify_all();
	}
}

/*
 * A worker's stack: its loops keep a block of pixels or two there, and
 * no more.  The system's default (often 8 MiB a thread) would be taken
 * from the address space the image needs; and the system keeps the stacks
 * of ended threads for threads to come, where a crew made smaller for
 * want of memory needs them given back.  So the stacks are the crew's
 * own, with a guard page below each.
 */
static const size_t worker_stack = 1u << 20, guard = 4096;

static void *
stack_new()
{
	void *p = mmap(nullptr, worker_stack + guard, PROT_READ | PROT_WRITE,
	    MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
	if (p == MAP_FAILED)
		return nullptr;
	mprotect(p, guard, PROT_NONE);
	return p;
}

int
crew_start(crew &c, int n)
{
	/* Each thread counts into the tally of its number, so no more may
	 * run than there are workers. */
	if (c.threads != nullptr && (int)c.threads->ids.size() > n)
		crew_stop(c);
	if (c.threads == nullptr) {
		c.threads = new (std::nothrow) crew_threads;
		if (c.threads == nullptr)
			return 0;
	}
	crew_threads &t = *c.threads;
	while ((int)t.ids.size() < n) {
		pthread_attr_t attr;
		void *stack = stack_new();
		if (stack == nullptr)
			break;
		worker_start *arg = &t.starts[t.ids.size()];
		*arg = worker_start{&t, (int)t.ids.size()};
		pthread_t id;
		bool started = pthread_attr_init(&attr) == 0;
		if (started) {
			started = pthread_attr_setstack(&attr,
			    static_cast<char *>(stack) + guard,
			    worker_stack) == 0 &&
			    pthread_create(&id, &attr, worker, arg) == 0;
			pthread_attr_destroy(&attr);
		}
		if (!started) {
			/* The system had no more threads to give: those
			 * there are do the work. */
			munmap(stack, worker_stack + guard);
			break;
		}
		t.ids.push_back(id);
		t.stacks.push_back(stack);
	}
	return (int)t.ids.size();
}

void
crew_stop(crew &c)
{
	if (c.threads == nullptr)
		return;
	{
		std::lock_guard<std::mutex> lock(c.threads->m);
		c.threads->stop = true;
	}
	c.threads->more_work.notify_all();
	for (pthread_t id : c.threads->ids)
		pthread_join(id, nullptr);
	for (void *stack : c.threads->stacks)
		munmap(stack, worker_stack + guard);
	delete c.threads;
	c.threads = nullptr;
}

/* The steps on the calling thread alone. */
static pnm_error
run_alone(crew &c, uint64_t n, const block_steps &step)
{
	job &j = c.jobs[0];
	for (uint64_t i = 0; i < n; i++) {
		j.i = i;
		if ((step.read && !step.read(j)) || !step.work(j, 0) ||
		    (step.hand_on && !step.hand_on(j)))
			return j.err;
	}
	return pnm_error();
}

namespace {
/* A run of the steps over n blocks on the crew's threads: the blocks in
 * flight are those from `next` (the oldest, to be handed on next) up to
 * the last read, at most one a job. */
struct block_run {
	crew &c;
	crew_threads &t;
	const block_steps &step;
	const uint64_t n, slots;
	uint64_t next = 0, failed;

	block_run(crew &cr, uint64_t blocks, const block_steps &s)
	    : c(cr), t(*cr.threads), step(s), n(blocks),
	      slots(cr.jobs.size()), failed(blocks)
	{
	}

	/* Hands on the oldest block in flight, once it is done. */
	bool
	hand_on()
	{
		job &j = c.jobs[next % slots];
		{
			std::unique_lock<std::mutex> lock(t.m);
			t.work_done.wait(lock, [&] { return j.state == done; });
			j.state = free_job;
		}
		bool ok = j.ok && (!step.hand_on || step.hand_on(j));
		if (!ok)
			failed = next;
		next++;
		return ok;
	}

	/* Block i read and queued for a worker; false when it could not be
	 * read, the blocks before it having been handed on first. */
	bool
	read(uint64_t i)
	{
		job &j = c.jobs[i % slots];
		j.i = i;
		if (step.read && !step.read(j)) {
			while (next < i && hand_on())
				;
			if (failed == n)
				failed = i;
			return false;
		}
		{
			std::lock_guard<std::mutex> lock(t.m);
			j.state = queued;
			t.queue[(t.first + t.queued++) % (2 * max_workers)] = &j;
		}
		t.more_work.notify_one();
		return true;
	}

	/* After a failure, the blocks still in the workers' hands are waited
	 * for: nothing of this pass may run on once it has returned. */
	void
	settle()
	{
		std::unique_lock<std::mutex> lock(t.m);
		for (job &j : c.jobs) {
			t.work_done.wait(lock, [&] { return j.state != queued; });
			j.state = free_job;
		}
		t.steps = nullptr;
	}
};
}

pnm_error
run_blocks(crew &c, uint64_t n, const block_steps &step)
{
	if (c.workers <= 1 || c.threads == nullptr || n < 2)
		return run_alone(c, n, step);
	/* The ring holds every job queued at once. */
	if (c.jobs.size() > 2 * max_workers)
		abort();
	block_run r(c, n, step);
	{
		std::lock_guard<std::mutex> lock(r.t.m);
		r.t.steps = &step;
	}
	for (uint64_t i = 0; i < n && r.failed == n; i++)
		if ((i - r.next == r.slots && !r.hand_on()) || !r.read(i))
			break;
	while (r.failed == n && r.next < n)
		r.hand_on();
	r.settle();
	return r.failed < n ? c.jobs[r.failed % r.slots].err : pnm_error();
}
