// The shared pool: every task runs once, its failure reaches the one who
// waits, and a wait never depends on a free worker, so tasks may wait for
// tasks. The core count is the process's own.

#include "imaging/parallel.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>
#endif

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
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
  const int workers = core_count();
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

// Twice as many tasks as workers, each waiting for a task of its own that
// it started (as a job waits for the band it decodes ahead): every worker
// is taken, and the waits that find their task not yet started run it.
TEST(Pool, TasksThatWaitForTasksAllFinish) {
  Stalled stalled;
  std::atomic<int> done{0};
  {
    std::vector<Task> outer;
    for (int i = 0; i < 2 * core_count(); ++i) {
      outer.emplace_back([&done] {
        Task inner([&done] { ++done; });
        inner.wait();
        ++done;
      });
    }
    for (Task& task : outer) task.wait();
  }
  EXPECT_EQ(done.load(), 4 * core_count());
}

// taskset, or a container's CPU set, gives the process fewer cores than
// the machine has: the pool counts those it may run on.
TEST(CoreCount, CountsTheCoresTheAffinityMaskAllows) {
#ifdef _WIN32
  DWORD_PTR allowed = 0, system = 0;
  ASSERT_TRUE(::GetProcessAffinityMask(::GetCurrentProcess(), &allowed, &system));
  std::vector<DWORD_PTR> cpus;
  for (DWORD_PTR bit = 1; bit != 0; bit <<= 1) {
    if (allowed & bit) cpus.push_back(bit);
  }
  if (cpus.size() < 3) GTEST_SKIP() << "needs 3 cores to be allowed, has " << cpus.size();
  for (const std::size_t count : {std::size_t{1}, std::size_t{2}}) {
    DWORD_PTR fewer = 0;
    for (std::size_t i = 0; i < count; ++i) fewer |= cpus[i];
    ASSERT_TRUE(::SetProcessAffinityMask(::GetCurrentProcess(), fewer));
    EXPECT_EQ(core_count(), int(count)) << "have " << core_count() << " cores, want " << count;
  }
  ASSERT_TRUE(::SetProcessAffinityMask(::GetCurrentProcess(), allowed));
  EXPECT_EQ(core_count(), int(cpus.size()));
#else
  cpu_set_t allowed;
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  }
  if (cpus.size() < 3) GTEST_SKIP() << "needs 3 cores to be allowed, has " << cpus.size();
  for (const std::size_t count : {std::size_t{1}, std::size_t{2}}) {
    cpu_set_t fewer;
    CPU_ZERO(&fewer);
    for (std::size_t i = 0; i < count; ++i) CPU_SET(cpus[i], &fewer);
    ASSERT_EQ(::sched_setaffinity(0, sizeof fewer, &fewer), 0);
    EXPECT_EQ(core_count(), int(count)) << "have " << core_count() << " cores, want " << count;
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof allowed, &allowed), 0);
  EXPECT_EQ(core_count(), int(cpus.size()));
#endif
}

}  // namespace
}  // namespace imaging
