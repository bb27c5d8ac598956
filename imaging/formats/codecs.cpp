/*
 * Copies the codecs that kFormats reaches by function into one contiguous array.
 */
#include <array>
#include <cstddef>

#include "imaging/formats/codec.h"

namespace imaging {

std::span<const Codec> codecs() {
  // Static, because the returned span only points into it.
  static const auto table = [] {
    std::array<Codec, std::size(kFormats)> all{};
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = kFormats[i].codec();
    return all;
  }();
  return table;
}

}  // namespace imaging
