#include "imaging/error.h"

#include <cerrno>
#include <cstring>
#include <new>

namespace imaging {

void throw_errno(const std::string& doing, int err) {
  throw Error(ErrorKind::io, doing.empty() ? std::string(std::strerror(err)) : doing + ": " + std::strerror(err));
}

void write_stream(std::FILE* stream, const std::function<void(std::FILE*)>& write, const std::string& doing) {
  errno = 0;
  try {
    write(stream);
  } catch (const Error& e) {
    // A failed write leaves errno set by the write that failed; the C
    // libraries pass no system calls on their way back to us.
    const int err = errno;
    if (std::ferror(stream) && err != 0) throw_errno(doing, err);
    throw Error(e.kind(), doing + ": " + e.what());
  } catch (const std::bad_alloc&) {
    throw Error(ErrorKind::too_big, doing + ": out of memory");
  }
  if (std::ferror(stream)) throw_errno(doing, errno != 0 ? errno : EIO);
}

}  // namespace imaging
