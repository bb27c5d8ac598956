#pragma once
// The one error type of the image library. Its text is the C library's or the
// file system's own words, prefixed with what we were doing where that helps
// ("writing photo_resized.jpg: No space left on device").

#include <cstdio>
#include <functional>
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

// Runs an encoder's `write` on `stream`, the new file of `doing` ("writing
// photo_resized.jpg"), and makes each way it fails an Error whose words
// follow "{doing}: ". An Error thrown by `write` keeps its kind and words,
// unless the stream saw a failed write: errno's words ("No space left on
// device") then take their place, for they name the cause and the
// library's words only guess at it. Running out of memory is
// Error{too_big} "{doing}: out of memory". A stream whose error flag is
// set when `write` returns is Error{io} too (errno's words, or EIO's): an
// encoder that ignored a failed fwrite does not pass for a success.
void write_stream(std::FILE* stream, const std::function<void(std::FILE*)>& write, const std::string& doing);

}  // namespace imaging
