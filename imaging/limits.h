#pragma once
// The one size limit of the library, checked before any pixel buffer exists.
//
// A side may be at most 65,535 pixels and an image at most 2^28 (268 million)
// pixels. With at most 4 channels of 2 bytes, every buffer is then below
// 2 GiB and width * height * channels * 2 fits easily in 64 bits.

#include <cstddef>
#include <cstdint>

namespace imaging {

inline constexpr int kMaxSide = 65535;
inline constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 28;

// Throws Error{too_big} naming the limit when width x height is over it, and
// Error{malformed} when a side is zero or negative.
void check_size(std::int64_t width, std::int64_t height);

}  // namespace imaging
