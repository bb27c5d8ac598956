// The resize job's image work as one process, without the window, so that
// it can be timed as a whole process beside other tools (job_compare.py,
// batch_compare.py).
//
//   ornavel_job [--width N] [--no-suffix] [--repeat N] [--one-at-a-time] FILE...
//
// Runs the files as one drop through the batch scheduler (ornavel::run_jobs),
// as the window's batch run does, waiting for each job in drop order, N
// times (once by default), at width 1248 with the suffix on unless told
// otherwise. With --one-at-a-time each file is a drop of its own, so the
// jobs run one after the other. Prints nothing on success. A failure is
// printed on standard error with the job's own words, and the exit status
// is 1. This is a developer tool: the program itself has no command line.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "resize/rules.h"
#include "resize/scheduler.h"

namespace {

int usage() {
  std::fputs("usage: ornavel_job [--width N] [--no-suffix] [--repeat N] [--one-at-a-time] FILE...\n", stderr);
  return 2;
}

bool read_count(const char* text, long& value) {
  char* end = nullptr;
  value = std::strtol(text, &end, 10);
  return end != text && *end == '\0' && value > 0;
}

}  // namespace

int main(int argc, char** argv) {
  long width = 1248, repeat = 1;
  bool suffix = true, one_at_a_time = false;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--width" && i + 1 < argc) {
      if (!read_count(argv[++i], width)) return usage();
    } else if (arg == "--repeat" && i + 1 < argc) {
      if (!read_count(argv[++i], repeat)) return usage();
    } else if (arg == "--no-suffix") {
      suffix = false;
    } else if (arg == "--one-at-a-time") {
      one_at_a_time = true;
    } else if (!arg.empty() && arg[0] != '-') {
      paths.push_back(arg);
    } else {
      return usage();
    }
  }
  if (paths.empty()) return usage();

  int status = 0;
  const auto report = [&](ornavel::JobHandle& job) {
    const ornavel::JobOutcome outcome = job.wait();
    if (!outcome.error) return;
    try {
      std::rethrow_exception(outcome.error);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: %s\n", std::string(ornavel::base_name(job.path())).c_str(), e.what());
      status = 1;
    }
  };
  for (long i = 0; i < repeat; ++i) {
    if (one_at_a_time) {
      for (const std::string& path : paths) report(ornavel::run_jobs({path}, width, suffix).front());
    } else {
      for (ornavel::JobHandle& job : ornavel::run_jobs(paths, width, suffix)) report(job);
    }
  }
  return status;
}
