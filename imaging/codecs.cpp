/*
 * Copies the six codecs into one static table on first use, so the returned span stays valid.
 */
#include <array>
#include <functional>

#include "imaging/codec.h"

namespace imaging {

std::span<const Codec> codecs() {
  static const std::array<Codec, 6> table{jpeg_codec(), png_codec(),  gif_codec(),
                                          bmp_codec(),  tiff_codec(), webp_codec()};
  return table;
}

}  // namespace imaging
