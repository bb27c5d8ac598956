// The names a folder holds; the process's open files and resident memory
// as Linux shows them in /proc.

#include <malloc.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/resize/hostile.h"

namespace ornavel::testing {
namespace {

// One "VmXxx:" field of /proc/self/status, in bytes.
long long status_bytes(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string key;
  long long kib = 0;
  while (in >> key) {
    if (key == field) {
      in >> kib;
      return kib * 1024;
    }
    in.ignore(1 << 20, '\n');
  }
  ADD_FAILURE() << "no " << field << " in /proc/self/status";
  return 0;
}

}  // namespace

std::set<std::string> listing(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

std::set<std::string> open_files() {
  std::set<std::string> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    fds.insert(entry.path().filename().string() + " -> " + target.string());
  }
  return fds;
}

long long resident_bytes() { return status_bytes("VmRSS:"); }
long long peak_resident_bytes() { return status_bytes("VmHWM:"); }

// Writing 5 to clear_refs resets VmHWM (Linux 4.0 and later).
bool reset_peak_resident() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return bool(out);
}

// glibc keeps freed memory in each thread's arena until told otherwise.
void release_free_memory() { ::malloc_trim(0); }
void write_out_all_files() { ::sync(); }

}  // namespace ornavel::testing
