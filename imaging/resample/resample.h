#pragma once
// The Lanczos-3 resampler, streamed: the source rows go in top to bottom, and
// each output row is made as soon as the source rows under its kernel are in.
// It holds only those rows (as filtered floats), never the whole source, and
// works on the thread that gives it the rows.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "imaging/image.h"

namespace imaging {

class Resampler {
 public:
  // Scales a src_width x src_height source in `format` into `out`, an image
  // of the output's size in the same format, made by the caller. Throws
  // Error for a source size of 0 or over the limits, a format it cannot
  // filter, or an output in another format.
  Resampler(int src_width, int src_height, PixelFormat format, Image& out);
  ~Resampler();
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;

  // Filters the next `count` source rows, `stride` bytes apart, and makes
  // every output row they complete. Returns how many rows of `out`, from
  // the top, are now final: all of them once the last source row is in.
  int push(const std::uint8_t* rows, std::size_t stride, int count);

  int rows_made() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace imaging
