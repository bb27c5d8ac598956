#pragma once
// The process's one pool of worker threads, and the stall switch of the
// tests.
//
// The pool has one thread per core. Every piece of work the program runs
// beside Tk's thread is a task on it: the jobs of a batch, the band a job
// decodes ahead of its resampler, a piece of a PNG's compressed stream.
// Tasks are handed out in the order they come, under one lock. A task may
// wait for work that other tasks are doing, since a wait for a task that no
// worker has taken yet runs it on the waiting thread: so no wait depends on
// a free worker, and a pool that every job keeps busy costs a task no more
// than running it in line. The threads start on first use and sleep on a
// condition variable between tasks; they are never joined, and end with the
// process.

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

// For tests only: with the switch on, every thread sleeps a short random
// while at each handover point (see stall()), so that the other side runs
// ahead and orders of events that are rare in use happen in every run. Off
// unless a test turns it on.
void set_stall(bool on);

// A handover point: a worker taking or finishing a task, a band passing
// from the decoder to the resampler, a job of a batch starting or
// finishing. Nothing unless the stall switch is on.
void stall();

}  // namespace imaging
