#pragma once
// The batch scheduler: the resize jobs of one drop run side by side, as
// tasks of the shared pool (imaging/parallel.h), and each outcome is the
// one it would have been had the jobs run one after the other.
//
// Two jobs conflict when an input or output of one is the same file as an
// input or output of the other: the same path text, or the same device and
// inode with symlinks followed (of the file, or of its folder with the same
// final name, for a file not yet written). Conflicting jobs run in drop
// order; the others side by side, as many at once as there are cores, and
// only while their estimated peak memory fits the job memory budget
// (imaging/limits.h) beside the jobs already running. A job's memory is
// taken before its decoder holds anything. A job larger than what is left
// of the budget waits for it, and one larger than the whole budget runs
// alone. A job that waits holds no worker of the pool: each step of a job
// (reading what opening can hold, opening, running) goes on in the pool
// only once it can, in the task of the step before it when it can at once,
// and else as a task of its own.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "resize/scale.h"

namespace ornavel {

struct JobOutcome {
  ScaleResult result;
  std::exception_ptr error;  // the job's failure, when it failed
};

class Scheduler;

// One job of a batch.
class JobHandle {
 public:
  const std::string& path() const;

  // Returns the job's outcome once it is done; once only.
  JobOutcome wait();

 private:
  friend std::vector<JobHandle> run_jobs(const std::vector<std::string>&, std::int64_t, bool);
  JobHandle(std::shared_ptr<Scheduler> scheduler, std::size_t index);

  std::shared_ptr<Scheduler> scheduler_;
  std::size_t index_;
};

// Starts the job of each path (a ScaleJob of path, target_w, add_suffix)
// and hands back one handle per job, in the order of `paths`. When the last
// handle of a batch is gone, the jobs not yet started never start, and
// those under way are waited for.
std::vector<JobHandle> run_jobs(const std::vector<std::string>& paths, std::int64_t target_w, bool add_suffix);

}  // namespace ornavel
