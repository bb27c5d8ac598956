// The resize job's image work on one file, as one process: what the window
// does for a dropped file, without the window, so that it can be timed as a
// whole process beside other tools (job_compare.py).
//
//   ornavel_job [--width N] [--no-suffix] [--repeat N] FILE
//
// Runs ornavel::scale_file(FILE, N, suffix) (width 1248 and the suffix on by
// default) N times (once by default) and prints nothing on success. A
// failure is printed on standard error with the job's own words, and the
// exit status is 1. This is a developer tool: the program itself has no
// command line.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "resize/rules.h"
#include "resize/scale.h"

namespace {

int usage() {
  std::fputs("usage: ornavel_job [--width N] [--no-suffix] [--repeat N] FILE\n", stderr);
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
  bool suffix = true;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--width" && i + 1 < argc) {
      if (!read_count(argv[++i], width)) return usage();
    } else if (arg == "--repeat" && i + 1 < argc) {
      if (!read_count(argv[++i], repeat)) return usage();
    } else if (arg == "--no-suffix") {
      suffix = false;
    } else if (!path && (arg.empty() || arg[0] != '-')) {
      path = argv[i];
    } else {
      return usage();
    }
  }
  if (!path) return usage();

  try {
    for (long i = 0; i < repeat; ++i) ornavel::scale_file(path, width, suffix);
  } catch (const std::exception& e) {
    const std::string name(ornavel::base_name(path));
    std::fprintf(stderr, "%s: %s\n", name.c_str(), e.what());
    return 1;
  }
  return 0;
}
