// The names a folder holds; the process's resident memory as Windows shows
// it, the working set.

#include <windows.h>
#include <malloc.h>
#include <psapi.h>

#include "imaging/win32.h"
#include "tests/resize/hostile.h"

namespace ornavel::testing {
namespace {

PROCESS_MEMORY_COUNTERS memory_counters() {
  PROCESS_MEMORY_COUNTERS counters{};
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters))
    ADD_FAILURE() << "GetProcessMemoryInfo failed: error " << GetLastError();
  return counters;
}

}  // namespace

// The standard library's UTF-8 of a name that holds a lone surrogate fails.
std::set<std::string> listing(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.insert(imaging::win32::narrow(entry.path().filename().native()));
  }
  return names;
}

std::set<std::string> open_files() { return {}; }

long long resident_bytes() { return (long long)memory_counters().WorkingSetSize; }
long long peak_resident_bytes() { return (long long)memory_counters().PeakWorkingSetSize; }

// Windows keeps a process's peak working set for its whole life.
bool reset_peak_resident() { return false; }

void release_free_memory() { _heapmin(); }
void write_out_all_files() {}

}  // namespace ornavel::testing
