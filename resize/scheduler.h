#pragma once
// The batch scheduler: the resize jobs of one drop run side by side, and
// their outcomes come back in drop order, exactly as if they had run one
// after the other.
//
// Two jobs conflict when an input or output of one is the same file as an
// input or output of the other: the same path text, or the same device and
// inode with symlinks followed (of the file, or of its folder with the same
// final name, for a file not yet written). Conflicting jobs run in drop
// order; the others side by side, as many at once as there are cores, and
// only while their estimated peak memory fits the job memory budget
// (imaging/limits.h) beside the jobs already running. A job larger than
// what is left of the budget waits for it, and one larger than the whole
// budget runs alone.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "resize/scale.h"

namespace ornavel {

struct JobOutcome {
  ScaleResult result;
  std::exception_ptr error;  // the job's failure, when it failed
};

// Runs the job of each path (scale_file(path, target_w, add_suffix)) and
// calls report(i, outcome) on the calling thread for i = 0, 1, ... in
// order, each as soon as that job and all before it are done. Returns once
// every job is reported. An exception from `report` ends the run: the jobs
// under way finish, none starts, and it is rethrown.
using ReportOutcome = std::function<void(std::size_t index, const JobOutcome& outcome)>;
void run_jobs(const std::vector<std::string>& paths, std::int64_t target_w, bool add_suffix,
              const ReportOutcome& report);

}  // namespace ornavel
