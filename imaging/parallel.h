#pragma once
// A group of threads for the parallel loops of one call.
//
// The threads start with the group and are joined when it is destroyed, so a
// caller that makes a group inside a function call leaves nothing running
// after it returns. Between two run() calls the threads sleep, and each
// run() returns only when every task of it has finished.

#include <atomic>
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
  // Returns when all tasks are done: it waits for the threads running one,
  // not for those still waking up, which then find the loop closed. The
  // first exception thrown by `own` or by a task is rethrown here, after the
  // tasks still running have ended; tasks not yet started are then skipped.
  using Task = std::function<void(int index, int slot)>;
  void run(int count, const Task& task, const std::function<void()>& own = {});

 private:
  void spawn(int extra);
  void work(int slot);
  bool enter(std::uint32_t generation);
  void leave();
  void take_tasks(int slot);
  void fail(std::exception_ptr error);

  std::vector<std::thread> workers_;

  // The current loop. A worker reads task_ and count_ only after it has
  // entered the loop (see enter), and the caller returns only once every
  // worker that entered has left.
  const Task* task_ = nullptr;
  int count_ = 0;
  // Bumped for each loop, and to stop; the workers sleep on it.
  std::atomic<std::uint32_t> generation_{0};
  std::atomic<bool> stopping_{false};
  // The loop's generation in the high 32 bits, kClosed once the caller has
  // taken the last task, and below it the number of workers inside.
  static constexpr std::uint64_t kClosed = std::uint64_t(1) << 31;
  std::atomic<std::uint64_t> entry_{0};
  std::mutex error_mutex_;
  std::exception_ptr error_;
  alignas(64) std::atomic<int> next_{0};  // the next task index to take
};

}  // namespace imaging
