// The shared pool: every task runs once, its failure reaches the one who
// waits, and a wait never depends on a free worker. Workers: work that
// waits on other work always gets a thread, and threads are reused.

#include "imaging/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace imaging {
namespace {

struct Stalled {
  Stalled() { set_stall(true); }
  ~Stalled() { set_stall(false); }
};

TEST(Pool, EveryTaskRunsOnceAndItsFailureReachesTheWaiter) {
  Stalled stalled;
  std::vector<std::atomic<int>> runs(200);
  std::vector<Task> tasks;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    tasks.emplace_back([&runs, i] {
      ++runs[i];
      if (i % 7 == 3) throw std::runtime_error("task " + std::to_string(i));
    });
  }
  // Waited for from the last: most are still queued and run here.
  for (std::size_t i = tasks.size(); i-- > 0;) {
    if (i % 7 == 3) {
      try {
        tasks[i].wait();
        ADD_FAILURE() << "task " << i << ": its failure was lost";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), "task " + std::to_string(i));
      }
    } else {
      tasks[i].wait();
    }
  }
  for (std::size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].load(), 1) << "task " << i;
}

TEST(Pool, AWaitRunsTheTaskItselfWhenEveryWorkerIsBusy) {
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  int blocked = 0;
  std::vector<Task> busy;
  const int workers = std::max(1, core_count() - 1);
  for (int i = 0; i < workers; ++i) {
    busy.emplace_back([&] {
      std::unique_lock lock(mutex);
      ++blocked;
      changed.notify_all();
      changed.wait(lock, [&] { return release; });
    });
  }
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return blocked == workers; });
  }
  bool ran = false;
  Task task([&] { ran = true; });
  task.wait();
  EXPECT_TRUE(ran);
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
}

// More workers waiting on each other at once than there are cores: each is
// on a thread of its own, so all of them finish; and the threads left
// asleep take the next round's work instead of new ones.
TEST(Worker, WorkThatWaitsOnOtherWorkAlwaysGetsAThread) {
  Stalled stalled;
  const int count = 2 * core_count() + 2;
  std::set<std::thread::id> first_round;
  for (int round = 0; round < 2; ++round) {
    std::mutex mutex;
    std::condition_variable changed;
    int arrived = 0;
    std::set<std::thread::id> threads;
    {
      std::vector<std::unique_ptr<Worker>> workers;
      for (int i = 0; i < count; ++i) {
        workers.push_back(std::make_unique<Worker>([&] {
          std::unique_lock lock(mutex);
          threads.insert(std::this_thread::get_id());
          ++arrived;
          changed.notify_all();
          changed.wait(lock, [&] { return arrived == count; });
        }));
      }
    }
    EXPECT_EQ(arrived, count);
    EXPECT_EQ(int(threads.size()), count);
    if (round == 0) {
      first_round = threads;
    } else {
      EXPECT_EQ(threads, first_round) << "the second round started threads of its own";
    }
  }
}

}  // namespace
}  // namespace imaging
