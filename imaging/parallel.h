#pragma once
// A group of threads for the parallel loops of one call.
//
// The threads start with the group and are joined when it is destroyed, so a
// caller that makes a group inside a function call leaves nothing running
// after it returns. Between two run() calls the threads sleep, and each
// run() returns only when every task of it has finished.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace imaging {

// The number of threads to use for a request: `requested` when positive,
// otherwise one per core.
int thread_count(int requested);

class ThreadGroup;

// Runs one parallel loop, as ThreadGroup::run, on `threads` threads counting
// the calling one. It borrows the process's shared group, whose threads are
// started on first use and then sleep between calls, since starting and
// ending threads on every call costs more than a small loop (their stacks are
// unmapped at exit, which interrupts every core running the process). When
// another call holds the shared group, this one starts a group of its own.
// The shared group is never destroyed: its threads sleep until the process
// ends.
void parallel_run(int threads, int count, const std::function<void(int index, int slot)>& task,
                  const std::function<void()>& own = {});

class ThreadGroup {
 public:
  // `threads` counts the calling thread too: a group of 1 starts no thread
  // and runs everything on the caller.
  explicit ThreadGroup(int threads);
  ~ThreadGroup();
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  int size() const { return int(workers_.size()) + 1; }

  // Runs task(i, slot) for every i in [0, count), spread over the threads;
  // `slot` in [0, size()) tells which thread runs it, for per-thread scratch
  // memory. The calling thread first runs `own` (when given; the other
  // threads start on the tasks meanwhile) and then takes tasks as well.
  // Returns when all tasks are done. The first exception thrown by `own` or
  // by a task is rethrown here, after the tasks still running have ended;
  // tasks not yet started are then skipped.
  using Task = std::function<void(int index, int slot)>;
  void run(int count, const Task& task, const std::function<void()>& own = {});

 private:
  void spawn(int extra);
  void stop() noexcept;
  void work(int slot);
  void take_tasks(int slot);
  void fail(std::exception_ptr error);

  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;

  // The current loop. A worker reads task_ and count_ only after it has
  // seen generation_ change under the mutex.
  const Task* task_ = nullptr;
  int count_ = 0;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<int> busy_{0};  // workers that have not yet finished the current loop
  int missing_ = 0;           // workers that could not be started (under mutex_)
  std::exception_ptr error_;
  alignas(64) std::atomic<int> next_{0};  // the next task index to take
};

}  // namespace imaging
