#pragma once
// The Lanczos-3 resampler.

#include <cstddef>
#include <cstdint>
#include <functional>

#include "imaging/image.h"

namespace imaging {

struct ResampleOptions {
  int threads = 0;  // 0: one per core
};

// Scales `src` to exactly width x height. Throws Error for a size of 0 or one
// over the limits.
Image resample(const Image& src, int width, int height, const ResampleOptions& options = {});

// The same, with the source rows read top to bottom by `read_rows(dst,
// stride, count)` (a Decoder's read_rows) instead of held in one image.
using ReadRows = std::function<void(std::uint8_t* dst, std::size_t stride, int count)>;
Image resample_rows(int src_width, int src_height, PixelFormat format, const ReadRows& read_rows,
                    int width, int height, const ResampleOptions& options = {});

}  // namespace imaging
