#pragma once
// The one error type of the image library. Its text is the C library's or the
// file system's own words, prefixed with what we were doing where that helps
// ("writing photo_resized.jpg: No space left on device").

#include <stdexcept>
#include <string>

namespace imaging {

// Broken, truncated, unsupported and over-limit inputs are different failures,
// and callers (and tests) can tell them apart.
enum class ErrorKind {
  malformed,    // the bytes break the format's rules
  truncated,    // the data ends before the image does
  unsupported,  // valid, but a kind of file or feature we do not handle
  too_big,      // over the size limits of limits.h, or memory ran out
  io,           // the file system refused: open, read, write, rename...
};

class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
  ErrorKind kind() const noexcept { return kind_; }

 private:
  ErrorKind kind_;
};

// An io error from errno: "{doing}: {strerror(errno)}", or the system's
// words alone when `doing` is empty.
[[noreturn]] void throw_errno(const std::string& doing, int err);

}  // namespace imaging
