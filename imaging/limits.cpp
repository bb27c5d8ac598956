/*
 * Refuses work that is too large, by side length or by total bytes. Both checks return quietly
 * when the size fits and throw Error otherwise. The byte budget comes from the machine's physical
 * memory and is kept for the life of the process.
 */
#include "imaging/limits.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <string>

#include "imaging/error.h"

namespace imaging {

void check_sides(std::int64_t width, std::int64_t height) {
  if (width < 1 || height < 1) {
    throw Error(ErrorKind::malformed, "invalid image size " + std::to_string(width) + "x" +
                                          std::to_string(height));
  }
  if (width > kMaxSide || height > kMaxSide) {
    throw Error(ErrorKind::too_big, "image size " + std::to_string(width) + "x" + std::to_string(height) +
                                        " is over the limit of " + std::to_string(kMaxSide) + " pixels a side");
  }
}

std::uint64_t job_memory_budget() {
  // The lambda runs on the first call only.
  static const std::uint64_t budget = [] {
    constexpr std::uint64_t kCeiling = std::uint64_t{1} << 30;
#ifdef _WIN32
    MEMORYSTATUSEX status{};
    // Windows requires the structure's size to be set before the call.
    status.dwLength = sizeof status;
    if (!::GlobalMemoryStatusEx(&status) || status.ullTotalPhys == 0) return kCeiling;
    const std::uint64_t physical = status.ullTotalPhys;
#else
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    // sysconf returns -1 on failure, which the unsigned casts below would turn into an enormous
    // amount.
    if (pages <= 0 || page_size <= 0) return kCeiling;
    const std::uint64_t physical = std::uint64_t(pages) * std::uint64_t(page_size);
#endif
    // With 2 GiB of memory the budget is 512 MiB; from 4 GiB up it stays at 1 GiB.
    return std::min(kCeiling, physical / 4);
  }();
  return budget;
}

void check_budget(std::uint64_t bytes, std::string_view what) {
  const std::uint64_t budget = job_memory_budget();
  if (bytes <= budget) return;
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  // The need is rounded up and the budget down, so the two figures always differ: one byte over
  // 1024 MiB reads as 1025 MiB.
  throw Error(ErrorKind::too_big, std::string(what) + " needs " + std::to_string((bytes + kMiB - 1) / kMiB) +
                                      " MiB, over the memory budget of " + std::to_string(budget / kMiB) +
                                      " MiB");
}

}  // namespace imaging
