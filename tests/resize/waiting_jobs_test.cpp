// Jobs that wait for memory give their workers back: while one job holds
// the memory budget, those waiting for it hold no thread of the pool, so
// another task (a running job's decode-ahead band, a piece of a PNG's
// compressed stream) still finds a free worker. This program has a test of
// its own, since it makes the machine's memory small for the whole process
// (the budget is a quarter of it) and holds the first job that syncs its
// result until a task handed to the pool then has run.

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "imaging/error.h"
#include "imaging/io.h"
#include "imaging/limits.h"
#include "imaging/parallel.h"
#include "resize/scale.h"
#include "resize/scheduler.h"
#include "tests/imaging/testing.h"

namespace {

constexpr long kMachineBytes = 32l << 20;

std::atomic<bool> hold_armed{false};
std::mutex mutex;
std::condition_variable changed;
bool hold_over = false;
bool probe_found_a_worker = false;

// The first sync after the switch is armed: it hands a probe to the pool
// and lets the job go on once the probe has run. A free worker takes it at
// once; with none free, the job runs it itself after ten seconds.
void hold_for_a_probe() {
  if (!hold_armed.exchange(false)) return;
  std::promise<std::thread::id> ran_on;
  std::future<std::thread::id> ran = ran_on.get_future();
  imaging::Task probe([&] { ran_on.set_value(std::this_thread::get_id()); });
  ran.wait_for(std::chrono::seconds(10));
  probe.wait();
  std::lock_guard lock(mutex);
  probe_found_a_worker = ran.get() != std::this_thread::get_id();
  hold_over = true;
  changed.notify_all();
}

}  // namespace

extern "C" long __sysconf(int name);

// Stand in for the C library's. The sanitizers' runtimes call sysconf
// before they are ready, so it is left out of their instrumentation.
extern "C" __attribute__((no_sanitize("address", "thread", "undefined"))) long sysconf(int name) {
  if (name == _SC_PHYS_PAGES) return kMachineBytes / __sysconf(_SC_PAGESIZE);
  return __sysconf(name);
}
extern "C" int fsync(int fd) {
  hold_for_a_probe();
  return int(::syscall(SYS_fsync, fd));
}

namespace ornavel {
namespace {

using imaging::testing::ScratchDir;

// One more job than the pool has workers, each needing more than half the
// budget (or more than all of it, and then it runs alone): one runs, and
// the others wait for its memory.
TEST(WaitingJobs, HoldNoWorkerWhileOneJobHoldsTheBudget) {
  const int workers = imaging::core_count();
  if (workers < 2) GTEST_SKIP() << "needs a worker beside the one that runs the job";
  const std::uint64_t budget = imaging::job_memory_budget();
  ASSERT_EQ(budget, std::uint64_t(kMachineBytes / 4));
  const ScratchDir dir;
  std::vector<std::string> paths = {dir.file("0.png")};
  imaging::write_image(paths[0], imaging::testing::pattern_image(32, 32, {imaging::ColorModel::rgb, 8}), {});
  // The narrowest width whose job needs over half the budget (or is refused).
  std::int64_t fits = 1, over = imaging::kMaxSide;
  while (over - fits > 1) {
    const std::int64_t width = fits + (over - fits) / 2;
    try {
      (ScaleJob(paths[0], width, true).peak_bytes() > budget / 2 ? over : fits) = width;
    } catch (const imaging::Error&) {
      over = width;
    }
  }
  // Taken on, not refused: else no job would wait for memory.
  ASSERT_NO_THROW(ScaleJob(paths[0], over, true));
  for (int i = 1; i <= workers; ++i) {
    paths.push_back(dir.file(std::to_string(i) + ".png"));
    std::filesystem::copy_file(paths[0], paths.back());
  }

  imaging::set_stall(true);
  hold_armed = true;
  std::vector<JobHandle> jobs = run_jobs(paths, over, true);
  // Not waited for before the hold is over: a wait may run a job's step on
  // this thread, which would leave a worker free.
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [] { return hold_over; });
  }
  for (JobHandle& job : jobs) {
    SCOPED_TRACE(job.path());
    EXPECT_FALSE(job.wait().error);
  }
  imaging::set_stall(false);
  EXPECT_TRUE(probe_found_a_worker) << "have a task run by the job it held, after ten seconds with no free worker; "
                                    << "want it run by one of the " << workers - 1 << " workers of the waiting jobs";
}

}  // namespace
}  // namespace ornavel
