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
  // under a hypervisor. A worker that starts late takes part in the loop
  // under way, which cannot end without it.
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
      // those it has, and the loop under way stops counting on the others.
      std::lock_guard lock(mutex_);
      const int missing = extra - slot + 1;
      missing_ += missing;
      if (task_ && busy_.fetch_sub(missing, std::memory_order_acq_rel) == missing) done_.notify_one();
      return;
    }
  }
}

ThreadGroup::~ThreadGroup() { stop(); }

void ThreadGroup::stop() noexcept {
  {
    std::lock_guard lock(mutex_);
    stopping_.store(true, std::memory_order_relaxed);
    generation_.fetch_add(1, std::memory_order_release);
  }
  wake_.notify_all();
  // The first worker has started every other one before it returns.
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  workers_.clear();
}

void ThreadGroup::run(int count, const Task& task, const std::function<void()>& own) {
  if (workers_.empty()) {
    if (own) own();
    for (int i = 0; i < count; ++i) task(i, 0);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    task_ = &task;
    count_ = count;
    error_ = nullptr;
    next_.store(0, std::memory_order_relaxed);
    busy_.store(int(workers_.size()) - missing_, std::memory_order_relaxed);
    generation_.fetch_add(1, std::memory_order_release);
  }
  wake_.notify_all();

  if (own) {
    try {
      own();
    } catch (...) {
      fail(std::current_exception());
    }
  }
  take_tasks(0);

  // The workers may still be inside their last tasks, which use the caller's
  // buffers: wait for every one of them before returning or rethrowing.
  {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return busy_.load(std::memory_order_acquire) == 0; });
    task_ = nullptr;
  }
  if (error_) {
    std::exception_ptr error = error_;
    error_ = nullptr;
    std::rethrow_exception(error);
  }
}

void ThreadGroup::work(int slot) {
  std::uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return generation_.load(std::memory_order_acquire) != seen; });
    }
    seen = generation_.load(std::memory_order_acquire);
    if (stopping_.load(std::memory_order_relaxed)) return;
    take_tasks(slot);
    if (busy_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      std::lock_guard lock(mutex_);
      done_.notify_one();
    }
  }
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
  std::lock_guard lock(mutex_);
  if (!error_) error_ = error;
  next_.store(count_, std::memory_order_relaxed);  // skip the tasks not yet started
}

}  // namespace imaging
