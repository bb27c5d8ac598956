#pragma once
// The process's shared pool of worker threads, and the stall switch of the
// tests.
//
// The pool is for short pieces of work that wait for nothing (compressing a
// piece of a PNG, for instance). It has one thread per core but one, since
// the thread that waits for a task runs it itself when no worker has taken
// it yet: so a wait never depends on a free worker, and a pool kept busy by
// other work costs a task no more than running it in line. The threads start
// on first use and sleep on a condition variable between tasks; they are
// never joined, and end with the process.

#include <functional>
#include <memory>

namespace imaging {

// The number of cores this process may run on, at least 1.
int core_count();

// One piece of work handed to the shared pool.
class Task {
 public:
  explicit Task(std::function<void()> work);
  ~Task();  // waits for the work, dropping its exception
  Task(Task&&) noexcept;
  Task& operator=(Task&&) = delete;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // Returns once the work is done, and rethrows its exception, if any. When
  // no worker has started it, the calling thread runs it.
  void wait();

  struct State;  // shared with the pool, which may outlive the Task

 private:
  std::shared_ptr<State> state_;
};

// Work on a thread that does nothing else meanwhile, for work that waits on
// other threads (a job's decoder, the jobs of a batch), which the pool's
// tasks may not do: one of the threads that earlier such work left asleep,
// or a new one when none is. So a batch starts no thread per job, and its
// jobs allocate from the malloc arenas of threads that already have them.
// These threads too are never joined.
class Worker {
 public:
  // Throws std::system_error when no thread is asleep and none can be
  // started.
  explicit Worker(std::function<void()> work);
  ~Worker();  // waits for the work
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Returns once the work is done. The work must not throw.
  void wait();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// For tests only: with the switch on, every thread sleeps a short random
// while at each handover point (see stall()), so that the other side runs
// ahead and orders of events that are rare in use happen in every run. Off
// unless a test turns it on.
void set_stall(bool on);

// A handover point: a worker taking or finishing a task, a band passing
// from the decoder to the resampler, a job of a batch finishing. Nothing
// unless the stall switch is on.
void stall();

}  // namespace imaging
