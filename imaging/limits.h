#pragma once
// The size limits of the library, checked before any pixel buffer exists,
// and the one memory budget of a job.
//
// A side may be at most 65,535 pixels and an image at most 2^28 (268 million)
// pixels. With at most 4 channels of 2 bytes, every buffer is then below
// 2 GiB and width * height * channels * 2 fits easily in 64 bits.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace imaging {

inline constexpr int kMaxSide = 65535;
// The largest EXIF block read or written in any format: far above any real
// one. A JPEG's APP1 segment holds at most 65,527 bytes of it.
inline constexpr std::size_t kMaxExifBytes = std::size_t{64} << 20;
inline constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 28;

// Throws Error{too_big} naming the limit when width x height is over it, and
// Error{malformed} when a side is zero or negative.
void check_size(std::int64_t width, std::int64_t height);

// The memory one job may hold: the smaller of 1 GiB and a quarter of the
// machine's physical memory, read once. Everything a file makes a job hold
// whole (the output image, a decoder's whole-image buffers, a chunk or segment
// read from the file) must fit in it, checked before it is allocated.
std::uint64_t job_memory_budget();

// Throws Error{too_big} when `bytes` is over the budget:
// "{what} needs 1536 MiB, over the memory budget of 1024 MiB".
void check_budget(std::uint64_t bytes, std::string_view what);

}  // namespace imaging
