#pragma once
// The face every format offers, and the table that lists them. Adding a
// format is one file and one row in kFormats below.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "imaging/file.h"
#include "imaging/image.h"

namespace imaging {

enum class Format { bmp, gif, jpeg, png, tiff, webp };

struct Header {
  Format format = Format::png;
  int width = 0;
  int height = 0;
  PixelFormat pixels;               // what read_rows delivers
  std::vector<std::uint8_t> exif;   // raw block from the TIFF header on; empty if none
  // What the decoder holds whole to deliver the rows (a progressive JPEG's
  // coefficients, an interlaced PNG), in bytes: checked against the budget
  // on opening, and counted with the output by check_job().
  std::uint64_t held_bytes = 0;
};

// One opened image file. Opening reads the header (and the EXIF block) only;
// pixels are decoded on request, top to bottom.
class Decoder {
 public:
  virtual ~Decoder() = default;
  const Header& header() const { return header_; }

  // Decodes the next `count` rows into dst, rows `stride` bytes apart, in
  // header().pixels. Throws Error when the data is damaged or truncated,
  // including where the C library would only warn.
  virtual void read_rows(std::uint8_t* dst, std::size_t stride, int count) = 0;

 protected:
  Header header_;
};

// Writes one image while its rows are still being made: the rows are handed
// over top to bottom as they become final, and each is encoded as it comes.
class RowWriter {
 public:
  virtual ~RowWriter() = default;

  // The rows of the image above `rows` that were not taken before hold
  // their final pixels now: they are encoded, and written as far as the
  // encoder's own buffers let it, before take() returns. Throws Error when
  // encoding or writing fails, and the writer can then do nothing more.
  virtual void take(int rows) = 0;
  // Writes what follows the last row, once every row was taken.
  virtual void finish() = 0;
};

// How many leading bytes sniff() is given (fewer for a shorter file).
inline constexpr std::size_t kSniffBytes = 16;

// What an output format keeps of the source's EXIF block.
enum class ExifKept {
  whole_block,  // byte for byte, up to the row's max_exif bytes
  orientation,  // its Orientation alone, in the format's own tag
  none,
};

struct Codec {
  Format format;
  std::string_view name;  // "JPEG"
  bool (*sniff)(std::span<const std::uint8_t> head);
  // Takes the file positioned at its start; reads the header and EXIF only.
  std::unique_ptr<Decoder> (*open)(File file);
  // The most that open() can make the decoder hold whole, for a file of
  // `file_size` bytes positioned at its start, where that can be more than
  // the largest EXIF block read (see opening_bytes in io.h). Null where it
  // cannot.
  std::uint64_t (*opening_bytes)(std::FILE* file, std::uint64_t file_size) = nullptr;
  // The format the encoder stores for an image in `have`: the same, or the
  // nearest it can hold (write_image converts to it before encode()).
  PixelFormat (*writable)(PixelFormat have);

  // The write contract: what check_job() holds an output to before a pixel
  // is decoded, so that a job the encoder would refuse, or run out of
  // memory in, fails first.
  //
  // The longest side the format holds, in pixels.
  int max_side;
  // The bytes of image data the format stores for an image of that size in
  // writable()'s format, at that many bytes a pixel; where the format (or
  // our writer) holds at most max_stored_bytes, said in the err line as
  // "over {stored_limit}". Null where only the sides bound it.
  std::uint64_t (*stored_bytes)(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_per_pixel) = nullptr;
  std::uint64_t max_stored_bytes = 0;
  std::string_view stored_limit = {};
  // What the encoder holds besides the image, in bytes a pixel.
  std::uint64_t encoder_bytes_per_pixel = 0;
  // What the format keeps of the EXIF block; for a whole block, the most
  // bytes it carries, and whether the block must be a TIFF structure
  // (start with "II" or "MM") for readers to keep it.
  ExifKept exif = ExifKept::none;
  std::uint64_t max_exif = 0;
  bool exif_needs_tiff_header = false;

  // Writes `image` (already in writable(image.format())) with the library's
  // defaults, and what the format keeps of a non-empty EXIF block: the
  // block unchanged (whole_block), or the orientation it gives, if any
  // (orientation). write_image hands over no block where exif is none.
  void (*encode)(const Image& image, std::span<const std::uint8_t> exif, std::FILE* out);
  // Where the encoder takes rows top to bottom: starts writing `image` as
  // encode() would (the same checks, the same bytes) and returns the writer
  // that takes its rows as they are made, so that the image can be written
  // while its later rows are still being made. Null for encoders that need
  // the whole image first.
  std::unique_ptr<RowWriter> (*start_writer)(const Image& image, std::span<const std::uint8_t> exif,
                                             std::FILE* out) = nullptr;
};

// The stored_bytes of a format that keeps rows as they are, side by side.
constexpr std::uint64_t packed_rows(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_per_pixel) {
  return width * bytes_per_pixel * height;
}

// One per format, each defined in its own file.
const Codec& bmp_codec();
const Codec& gif_codec();
const Codec& jpeg_codec();
const Codec& png_codec();
const Codec& tiff_codec();
const Codec& webp_codec();

// The table of formats: each with the file extensions that name it (lower
// case, with the dot; "" fills an unused place) and its codec. It is the one
// list of formats: open_image sniffs in its order, an output name finds its
// writer in it, and the extensions a dropped file may have are its own
// (extensions() below). The formats' signatures do not overlap, so the
// order decides nothing.
struct FormatRow {
  std::array<std::string_view, 2> extensions;
  const Codec& (*codec)();
};

inline constexpr FormatRow kFormats[] = {
    {{".bmp"}, bmp_codec},          {{".gif"}, gif_codec}, {{".jpg", ".jpeg"}, jpeg_codec},
    {{".png"}, png_codec},          {{".tif", ".tiff"}, tiff_codec}, {{".webp"}, webp_codec},
};

// Every extension of the table, in its order.
inline constexpr std::size_t kExtensionCount = [] {
  std::size_t count = 0;
  for (const FormatRow& row : kFormats) {
    for (const std::string_view& extension : row.extensions) count += extension.empty() ? 0 : 1;
  }
  return count;
}();
constexpr std::array<std::string_view, kExtensionCount> extensions() {
  std::array<std::string_view, kExtensionCount> all{};
  std::size_t next = 0;
  for (const FormatRow& row : kFormats) {
    for (const std::string_view& extension : row.extensions) {
      if (!extension.empty()) all[next++] = extension;
    }
  }
  return all;
}

// The codec of every row, in the table's order.
std::span<const Codec> codecs();

}  // namespace imaging
