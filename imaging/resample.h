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

// The streaming form into `out`, an image of the output's size made by the
// caller in the source's format, so that another thread can take rows while
// later ones are still being made: rows_done(n) says that the first n rows
// of `out` are final. It is called from any of the resampler's threads,
// calls may overlap, and a later call may bring a smaller n than one before
// (take the largest seen); one with n = out.height() is made before the
// function returns. Throws
// as the other forms do; the rows of `out` are then unspecified.
using RowsDone = std::function<void(int rows)>;
void resample_rows(int src_width, int src_height, PixelFormat format, const ReadRows& read_rows, Image& out,
                   const RowsDone& rows_done, const ResampleOptions& options = {});

}  // namespace imaging
