#pragma once
// The size limits of the library, checked before any pixel buffer exists,
// and the one memory budget of a job.
//
// A side may be at most 65,535 pixels. A source read row by row may have
// any size within that: what the job holds whole (the output image, a
// decoder's whole-image buffers, a chunk or segment read from the file) is
// bounded by the memory budget instead. With sides below 2^16 and at most 4
// channels of 2 bytes, width * height * channels * 2 fits easily in 64 bits.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace imaging {

inline constexpr int kMaxSide = 65535;
// The largest EXIF block read or written in any format: far above any real
// one.
inline constexpr std::size_t kMaxExifBytes = std::size_t{64} << 20;
// What one JPEG APP1 segment holds after its "Exif\0\0": 65,535 less the
// length field and that prefix.
inline constexpr std::size_t kMaxJpegExifBytes = 65535 - 2 - 6;
// How many pixels a GIF screen or a WebP canvas may add around its first
// frame. Those pixels cost the file no bytes, so without a bound a few bytes
// could make a job resample billions of transparent pixels.
inline constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 28;

// Throws Error{too_big} naming the limit when a side is over kMaxSide, and
// Error{malformed} when a side is zero or negative.
void check_sides(std::int64_t width, std::int64_t height);

// The memory one job may hold: the smaller of 1 GiB and a quarter of the
// machine's physical memory, read once. Everything a file makes a job hold
// whole (the output image, a decoder's whole-image buffers, a chunk or segment
// read from the file) must fit in it, checked before it is allocated.
std::uint64_t job_memory_budget();

// Throws Error{too_big} when `bytes` is over the budget:
// "{what} needs 1536 MiB, over the memory budget of 1024 MiB".
void check_budget(std::uint64_t bytes, std::string_view what);

}  // namespace imaging
