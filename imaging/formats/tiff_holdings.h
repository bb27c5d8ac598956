#pragma once
// What libtiff and the libraries under it will hold, found from the file's
// own bytes before they allocate it: the first directory's tags, and what
// a strip's own header says of the memory its codec will need.
//
// libtiff reads and keeps the values of every tag it is shown, unknown
// ones included, so a private tag claiming 900 MB (a sparse file costs the
// attacker nothing) would be held twice over. The walk finds the tags the
// decoder uses; libtiff is shown only those, and what it will hold for
// them is bounded here before it allocates anything.

#include <cstdint>
#include <cstdio>
#include <span>
#include <vector>

namespace imaging::tiff {

// The values of the used tags, other than the strip and tile tables, may
// hold at most this much (a 16-bit ColorMap is 384 KiB, JPEG tables a few
// KiB).
inline constexpr std::uint64_t kMaxTagBytes = std::uint64_t{4} << 20;

struct Directory {
  // The entry table as libtiff is to read it, in place of the file's bytes
  // at `shown_at`: the used entries, then no next directory. Empty when the
  // table could not be walked; libtiff then meets the damage itself.
  std::uint64_t shown_at = 0;
  std::vector<std::uint8_t> shown;
  // The StripByteCounts value as the file stores it, when it is a single
  // one (libtiff replaces a single count that looks wrong); 0 otherwise.
  std::uint64_t single_strip_bytes = 0;
  // How many strips or tiles libtiff will size its tables for, at most.
  std::uint64_t striles = 0;
  bool tiled = false;
};

// Walks the directory of `file` (classic or BigTIFF, either byte order),
// every count and offset bounded by `file_size`. Throws Error{too_big}
// when the used tags' values are over kMaxTagBytes.
Directory read_first_directory(std::FILE* file, std::uint64_t file_size);

// Copies into `buffer` (`size` bytes read from offset `at`) the part of the
// shown table that it overlaps.
void show(const Directory& directory, std::uint64_t at, std::uint8_t* buffer, std::uint64_t size);

// How many bytes of a strip's start the header readers below look at.
inline constexpr std::size_t kStripHeadBytes = 4096;

// The coefficient buffer libjpeg holds whole to decode a JPEG stream that
// starts with `head`: none for a single interleaved scan, every
// component's blocks for a progressive stream or one of several scans.
// `unknown` when the frame and first scan headers are not in `head`.
std::uint64_t jpeg_coefficient_bytes(std::span<const std::uint8_t> head, std::uint64_t unknown);

// Whether a WebP stream that starts with `head` is lossless (VP8L), whose
// decoder holds 4 bytes a pixel of its own.
bool webp_lossless(std::span<const std::uint8_t> head);

}  // namespace imaging::tiff
