#pragma once
// RAII for C stdio handles.

#include <cstdio>
#include <memory>

namespace imaging {

struct FileCloser {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace imaging
