#pragma once
// Helpers shared by the fuzz targets: a file held in memory that the image
// library opens by path like any other, and a way to stop the run with a
// message when an oracle disagrees.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz {

// Stops the run as a crash, so that libFuzzer keeps the input that made it.
[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "oracle failed: %s\n", what.c_str());
  std::abort();
}

inline void check(bool ok, const std::string& what) {
  if (!ok) fail(what);
}

// A memory-backed file (memfd) with a path, /proc/self/fd/N. The library
// opens it as it opens a file on disk (open, fstat, seek), but no disk is
// touched, and one file serves every run of the process.
class MemoryFile {
 public:
  MemoryFile() : fd_(memfd_create("ornavel-fuzz", MFD_CLOEXEC)) {
    check(fd_ >= 0, "memfd_create failed");
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  ~MemoryFile() { close(fd_); }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  // Replaces the contents with `size` bytes from `data`.
  void assign(const std::uint8_t* data, std::size_t size) {
    check(ftruncate(fd_, 0) == 0, "ftruncate failed");
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = pwrite(fd_, data + done, size - done, off_t(done));
      check(n > 0, "pwrite failed");
      done += std::size_t(n);
    }
  }

  const std::string& path() const { return path_; }

 private:
  int fd_;
  std::string path_;
};

}  // namespace fuzz
