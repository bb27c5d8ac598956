// The resize job's image work as one process, without the window, so that
// it can be timed as a whole process beside other tools (job_compare.py,
// batch_compare.py).
//
//   ornavel_job [--width N] [--no-suffix] [--repeat N] [--side-by-side] FILE...
//
// Runs ornavel::scale_file(FILE, N, suffix) (width 1248 and the suffix on by
// default) on each FILE in turn, N times (once by default): the batch as it
// ran before its jobs ran side by side. With --side-by-side the files go
// through the batch scheduler (ornavel::run_jobs) instead, as the window's
// batch run sends them, and the log lines are kept in memory. Prints
// nothing on success. A failure is printed on standard error with the job's
// own words, and the exit status is 1. This is a developer tool: the program
// itself has no command line.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "resize/rules.h"
#include "resize/scale.h"
#include "resize/scheduler.h"

namespace {

int usage() {
  std::fputs("usage: ornavel_job [--width N] [--no-suffix] [--repeat N] [--side-by-side] FILE...\n", stderr);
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
  bool suffix = true, side_by_side = false;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--width" && i + 1 < argc) {
      if (!read_count(argv[++i], width)) return usage();
    } else if (arg == "--repeat" && i + 1 < argc) {
      if (!read_count(argv[++i], repeat)) return usage();
    } else if (arg == "--no-suffix") {
      suffix = false;
    } else if (arg == "--side-by-side") {
      side_by_side = true;
    } else if (!arg.empty() && arg[0] != '-') {
      paths.push_back(arg);
    } else {
      return usage();
    }
  }
  if (paths.empty()) return usage();

  int status = 0;
  for (long i = 0; i < repeat; ++i) {
    if (side_by_side) {
      std::vector<std::string> log;
      ornavel::run_jobs(paths, width, suffix, [&](std::size_t job, const ornavel::JobOutcome& outcome) {
        const std::string name(ornavel::base_name(paths[job]));
        try {
          if (outcome.error) std::rethrow_exception(outcome.error);
          log.push_back(name + " -> " + outcome.result.out_path);
        } catch (const std::exception& e) {
          std::fprintf(stderr, "%s: %s\n", name.c_str(), e.what());
          status = 1;
        }
      });
      continue;
    }
    for (const std::string& path : paths) {
      try {
        ornavel::scale_file(path, width, suffix);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", std::string(ornavel::base_name(path)).c_str(), e.what());
        status = 1;
      }
    }
  }
  return status;
}
