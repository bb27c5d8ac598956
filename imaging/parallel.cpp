#include "imaging/parallel.h"

#include <memory>

namespace imaging {

int thread_count(int requested) {
  if (requested > 0) return requested;
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : int(cores);
}

void parallel_run(int threads, int count, const std::function<void(int, int)>& task,
                  const std::function<void()>& own) {
  if (threads <= 1 || count == 0) {
    if (own) own();
    for (int i = 0; i < count; ++i) task(i, 0);
    return;
  }
  static std::mutex shared_mutex;
  // Never destroyed: at exit its threads are asleep between calls, and the
  // end of the process ends them. Joining them instead would cost every
  // process that resized one image several milliseconds more (each ending
  // thread unmaps its stack and malloc arena, and every core running the
  // process is interrupted to flush its view of them).
  static ThreadGroup* shared = nullptr;
  std::unique_lock lock(shared_mutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    ThreadGroup own_group(threads);
    own_group.run(count, task, own);
    return;
  }
  if (!shared || shared->size() < threads) {
    delete shared;
    shared = nullptr;
    shared = new ThreadGroup(threads);
  }
  shared->run(count, task, own);
}

ThreadGroup::ThreadGroup(int threads) {
  const int extra = threads > 1 ? threads - 1 : 0;
  workers_.resize(std::size_t(extra));
  if (extra == 0) return;
  // The first worker starts the others, so that the caller goes on with its
  // own work at once: starting a thread takes a hundred microseconds or more
  // under a hypervisor. A worker that starts late joins the loop under way,
  // if it is still open.
  workers_[0] = std::thread([this, extra] {
    spawn(extra);
    work(1);
  });
}

void ThreadGroup::spawn(int extra) {
  for (int slot = 2; slot <= extra; ++slot) {
    try {
      workers_[std::size_t(slot - 1)] = std::thread([this, slot] { work(slot); });
    } catch (...) {
      // The system has no more threads to give: the group goes on with
      // those it has (no loop waits for a worker that never came).
      return;
    }
  }
}

ThreadGroup::~ThreadGroup() {
  stopping_.store(true, std::memory_order_relaxed);
  generation_.fetch_add(1, std::memory_order_release);
  generation_.notify_all();
  // The first worker has started every other one before it returns.
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
}

void ThreadGroup::run(int count, const Task& task, const std::function<void()>& own) {
  if (workers_.empty()) {
    if (own) own();
    for (int i = 0; i < count; ++i) task(i, 0);
    return;
  }
  // No worker is inside a loop now (the last run waited for them all), so
  // these are safe to set before the loop opens.
  task_ = &task;
  count_ = count;
  error_ = nullptr;
  next_.store(0, std::memory_order_relaxed);
  const std::uint32_t generation = generation_.load(std::memory_order_relaxed) + 1;
  entry_.store(std::uint64_t(generation) << 32, std::memory_order_release);
  generation_.store(generation, std::memory_order_release);
  generation_.notify_all();

  if (own) {
    try {
      own();
    } catch (...) {
      fail(std::current_exception());
    }
  }
  take_tasks(0);

  // Every task is taken. Close the loop to the workers still waking up, and
  // wait for those inside, whose last tasks may still use the caller's data.
  std::uint64_t entry = entry_.fetch_or(kClosed, std::memory_order_acq_rel) | kClosed;
  while ((entry & (kClosed - 1)) != 0) {
    entry_.wait(entry, std::memory_order_acquire);
    entry = entry_.load(std::memory_order_acquire);
  }
  task_ = nullptr;
  if (error_) {
    std::exception_ptr error = error_;
    error_ = nullptr;
    std::rethrow_exception(error);
  }
}

void ThreadGroup::work(int slot) {
  std::uint32_t seen = 0;
  for (;;) {
    generation_.wait(seen, std::memory_order_acquire);
    seen = generation_.load(std::memory_order_acquire);
    if (stopping_.load(std::memory_order_relaxed)) return;
    if (!enter(seen)) continue;
    take_tasks(slot);
    leave();
  }
}

// Joins loop `generation` unless it is closed or over.
bool ThreadGroup::enter(std::uint32_t generation) {
  std::uint64_t entry = entry_.load(std::memory_order_acquire);
  for (;;) {
    if ((entry >> 32) != generation || (entry & kClosed) != 0) return false;
    if (entry_.compare_exchange_weak(entry, entry + 1, std::memory_order_acq_rel)) return true;
  }
}

void ThreadGroup::leave() {
  const std::uint64_t entry = entry_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if ((entry & kClosed) != 0 && (entry & (kClosed - 1)) == 0) entry_.notify_all();
}

void ThreadGroup::take_tasks(int slot) {
  for (;;) {
    const int i = next_.fetch_add(1, std::memory_order_relaxed);
    if (i >= count_) return;
    try {
      (*task_)(i, slot);
    } catch (...) {
      fail(std::current_exception());
    }
  }
}

void ThreadGroup::fail(std::exception_ptr error) {
  std::lock_guard lock(error_mutex_);
  if (!error_) error_ = error;
  next_.store(count_, std::memory_order_relaxed);  // skip the tasks not yet started
}

}  // namespace imaging
