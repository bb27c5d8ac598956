#pragma once
// The face every format offers, and the table that lists them. Adding a
// format is one file and one row in codecs.cpp.

#include <cstddef>
#include <cstdint>
#include <functional>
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

// For writing an image while its rows are still being made: waits until the
// first `rows` rows hold their final pixels and returns how many rows do (at
// least `rows`, at most the image's height). It may throw to abandon the
// write.
using RowsReady = std::function<int(int rows)>;

// How many leading bytes sniff() is given (fewer for a shorter file).
inline constexpr std::size_t kSniffBytes = 16;

struct Codec {
  Format format;
  std::string_view name;                    // "JPEG"
  std::span<const std::string_view> extensions;  // lower case, with the dot
  bool (*sniff)(std::span<const std::uint8_t> head);
  // Takes the file positioned at its start; reads the header and EXIF only.
  std::unique_ptr<Decoder> (*open)(File file);
  // The format the encoder stores for an image in `have`: the same, or the
  // nearest it can hold (write_image converts to it before encode()).
  PixelFormat (*writable)(PixelFormat have);
  bool stores_exif;
  // Writes `image` (already in writable(image.format())) with the library's
  // defaults, and the EXIF block unchanged when stores_exif and non-empty.
  void (*encode)(const Image& image, std::span<const std::uint8_t> exif, std::FILE* out);
  // Where the encoder takes rows top to bottom: encode, reading row y only
  // once ready(y + 1) has returned, so that the image can be written while
  // its later rows are still being made. Null for encoders that need the
  // whole image first.
  void (*encode_rows)(const Image& image, std::span<const std::uint8_t> exif, std::FILE* out,
                      const RowsReady& ready) = nullptr;
};

std::span<const Codec> codecs();

}  // namespace imaging

namespace imaging {

// One per format, each defined in its own file.
const Codec& bmp_codec();
const Codec& gif_codec();
const Codec& jpeg_codec();
const Codec& png_codec();
const Codec& tiff_codec();
const Codec& webp_codec();

}  // namespace imaging
