/*
 * Works out how many bytes an image needs and allocates them. The channel count and depth give the
 * bytes per pixel, the width then gives the stride, and the height the total. Both limits are
 * checked before the allocation, so an oversized image throws without taking memory.
 */
#include "imaging/image.h"

#include <new>
#include <string>

#include "imaging/error.h"
#include "imaging/limits.h"

namespace imaging {

int PixelFormat::channels() const {
  switch (model) {
    case ColorModel::gray: return 1;
    case ColorModel::gray_alpha: return 2;
    case ColorModel::rgb: return 3;
    case ColorModel::rgba: return 4;
    case ColorModel::cmyk: return 4;
  }
  return 0;
}

Image::Image(int width, int height, PixelFormat format) : width_(width), height_(height), format_(format) {
  // Must precede the casts below, which would turn a negative side into a huge unsigned number.
  check_sides(width, height);
  // Within the side limit the product cannot overflow: 2^32 pixels * 8 bytes.
  stride_ = std::size_t(width) * format.bytes_per_pixel();
  check_budget(std::uint64_t(stride_) * std::uint64_t(height),
               "a " + std::to_string(width) + "x" + std::to_string(height) + " image");
  // The nothrow form returns null on failure, which becomes an Error below. The samples start
  // uninitialised.
  data_.reset(new (std::nothrow) std::uint8_t[stride_ * std::size_t(height)]);
  if (!data_) {
    throw Error(ErrorKind::too_big, "out of memory for a " + std::to_string(width) + "x" +
                                        std::to_string(height) + " image");
  }
}

}  // namespace imaging
