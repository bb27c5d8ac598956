// The batch run on a system that gives the process no more threads (a pids
// cgroup or `ulimit -u` used up): the pool starts no worker, and every job
// still runs, on the thread that waits for it. This program has a test of
// its own, since its pthread_create fails for every thread it would start.

#include <gtest/gtest.h>
#include <pthread.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "imaging/io.h"
#include "imaging/parallel.h"
#include "resize/scheduler.h"
#include "tests/imaging/testing.h"

#ifndef _WIN32
// Stands in for the C library's: no thread can be created.
extern "C" int pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; }
#endif

namespace ornavel {
namespace {

using imaging::testing::ScratchDir;

TEST(NoThreads, EveryJobOfADropRunsOnTheWaitingThread) {
#ifdef _WIN32
  GTEST_SKIP() << "replaces the C library's pthread_create, which a static Windows program cannot";
#else
  const ScratchDir dir;
  // More files than the scheduler starts at once, one of them twice (the
  // second job waits for the first), and one that is no image.
  std::vector<std::string> paths;
  for (int i = 0; i < imaging::core_count() + 2; ++i) {
    paths.push_back(dir.file(std::to_string(i) + ".png"));
    imaging::write_image(paths.back(), imaging::testing::pattern_image(40, 20, {imaging::ColorModel::rgb, 8}), {});
  }
  paths.push_back(paths.front());
  paths.push_back(dir.file("broken.png"));
  imaging::testing::write_bytes(paths.back(), {'n', 'o', 't'});

  std::vector<JobHandle> jobs = run_jobs(paths, 20, true);
  // The last jobs first: they have not started when they are waited for.
  for (std::size_t i = jobs.size(); i-- > 0;) {
    SCOPED_TRACE(paths[i]);
    const JobOutcome outcome = jobs[i].wait();
    if (i + 1 == jobs.size()) {
      EXPECT_TRUE(outcome.error);
      continue;
    }
    ASSERT_FALSE(outcome.error);
    EXPECT_EQ(outcome.result.height, 10);
    EXPECT_TRUE(std::filesystem::exists(outcome.result.out_path));
  }
#endif
}

}  // namespace
}  // namespace ornavel
