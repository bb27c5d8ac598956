#include "imaging/error.h"

#include <cstring>

namespace imaging {

void throw_errno(const std::string& doing, int err) {
  throw Error(ErrorKind::io, doing.empty() ? std::string(std::strerror(err)) : doing + ": " + std::strerror(err));
}

}  // namespace imaging
