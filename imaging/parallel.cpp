#include "imaging/parallel.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>
#endif

#include <algorithm>
#include <bit>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

namespace imaging {

int core_count() {
  // The cores this process may run on, which taskset or a container may
  // make fewer than the machine has (hardware_concurrency counts them all).
#ifdef _WIN32
  DWORD_PTR process = 0, system = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0) {
    return std::popcount(std::uint64_t(process));
  }
#else
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
#endif
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : int(cores);
}

struct Task::State {
  enum class Stage { queued, running, done };
  std::function<void()> work;
  Stage stage = Stage::queued;  // under the pool's mutex
  std::exception_ptr error;
  std::condition_variable finished;
};

namespace {

class Pool {
 public:
  static Pool& shared() {
    // Never destroyed: its threads sleep until the process ends.
    static Pool* pool = new Pool(core_count());
    return *pool;
  }

  void submit(const std::shared_ptr<Task::State>& task) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(task);
    }
    wake_.notify_one();
  }

  // Runs the task here if no worker has taken it, else waits for it.
  void wait(Task::State& task) {
    std::unique_lock lock(mutex_);
    if (task.stage == Task::State::Stage::queued) {
      queue_.erase(std::find_if(queue_.begin(), queue_.end(), [&](const auto& t) { return t.get() == &task; }));
      task.stage = Task::State::Stage::running;
      lock.unlock();
      run(task);
      lock.lock();
      task.stage = Task::State::Stage::done;
      task.finished.notify_all();
      return;
    }
    task.finished.wait(lock, [&] { return task.stage == Task::State::Stage::done; });
  }

 private:
  explicit Pool(int threads) {
    for (int i = 0; i < threads; ++i) {
      try {
        std::thread([this] { work(); }).detach();
      } catch (...) {
        // The system has no more threads to give: waiters run their tasks
        // themselves, so the pool goes on with those it has.
        break;
      }
    }
  }

  static void run(Task::State& task) {
    try {
      task.work();
    } catch (...) {
      task.error = std::current_exception();
    }
  }

  void work() {
    for (;;) {
      std::shared_ptr<Task::State> task;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return !queue_.empty(); });
        task = std::move(queue_.front());
        queue_.pop_front();
        task->stage = Task::State::Stage::running;
      }
      stall();
      run(*task);
      stall();
      {
        std::lock_guard lock(mutex_);
        task->stage = Task::State::Stage::done;
        // Notified under the lock: the waiter may destroy the task as soon
        // as it sees it done.
        task->finished.notify_all();
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Task::State>> queue_;
};

std::atomic<bool> stalling{false};

}  // namespace

Task::Task(std::function<void()> work) : state_(std::make_shared<State>()) {
  state_->work = std::move(work);
  Pool::shared().submit(state_);
}

Task::Task(Task&&) noexcept = default;

Task::~Task() {
  if (state_) Pool::shared().wait(*state_);
}

void Task::wait() {
  Pool::shared().wait(*state_);
  if (state_->error) std::rethrow_exception(std::exchange(state_->error, nullptr));
}

void set_stall(bool on) { stalling.store(on, std::memory_order_relaxed); }

void stall() {
  if (!stalling.load(std::memory_order_relaxed)) return;
  thread_local std::minstd_rand random(std::random_device{}());
  std::this_thread::sleep_for(std::chrono::microseconds(random() % 300));
}

}  // namespace imaging
