#pragma once
// What libtiff and the libraries under it will hold, found from the file's
// own bytes before they allocate it (the first directory's tags, what a
// strip's own header says of the memory its codec will need), and the
// checks of every strip or tile against the file before any is read.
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

struct tiff;
typedef struct tiff TIFF;  // as tiffio.h has it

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
};

// Walks the directory of `file` (classic or BigTIFF, either byte order),
// every count and offset bounded by `file_size`. Throws Error{too_big}
// when the used tags' values are over kMaxTagBytes, or when libtiff's
// tables of strips or tiles (sized by the image, whatever the file stores
// of them) and their check would not fit the budget.
Directory read_first_directory(std::FILE* file, std::uint64_t file_size);

// The most that opening a TIFF whose first directory is `directory` holds
// before its rows are read: libtiff's strip or tile tables with their
// check, and the values of the used tags.
std::uint64_t opening_bytes(const Directory& directory);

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

// How the decoder reads the image libtiff has opened.
struct Reading {
  bool tiles = false;      // tile by tile
  bool scanlines = false;  // strips a row at a time: libtiff holds each strip's bytes whole
  std::uint32_t width = 0, height = 0;
  std::uint32_t tile_width = 0, tile_height = 0;
  int samples = 1;         // samples of a pixel in one strip or tile
};

// Checks every strip or tile of `tif` against the file, the others and its
// rows (see the .cpp) before any is read. Returns the most compressed bytes
// libtiff will read whole for one of them.
std::uint64_t check_striles(TIFF* tif, const Reading& reading, const Directory& directory, std::uint64_t file_size);

// What the codec of `tif` keeps of its own while it decodes one strip or
// tile, beyond the buffer it decodes into; where the worst case is large,
// read from each strip's first bytes in `file`.
std::uint64_t codec_bytes(TIFF* tif, const Reading& reading, std::FILE* file);

}  // namespace imaging::tiff
