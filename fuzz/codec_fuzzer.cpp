// Opens and decodes one format's bytes as the program does: by content,
// through open_image, from a file. Built once per format (ORNAVEL_FUZZ_FORMAT
// names it); inputs that another codec would claim are rejected, so that each
// target spends its time in its own codec.
//
// Beyond "no crash, no leak, no undefined behaviour", three oracles:
// - the header stays within the side limits, and decoding writes only the
//   rows it is asked for (rows are spaced wider than needed, and the spare
//   bytes must be untouched);
// - the only failures are imaging::Error; anything else escapes and is a
//   crash of the run;
// - an image that decodes whole is written back with the same codec and read
//   again: same size, the same EXIF bytes where the format stores them, and
//   the same pixels for the lossless formats when nothing was converted.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "imaging/formats/codec.h"
#include "imaging/error.h"
#include "imaging/exif.h"
#include "imaging/io.h"
#include "imaging/limits.h"

#define ORNAVEL_CODEC_OF(format) imaging::format##_codec
#define ORNAVEL_CODEC(format) ORNAVEL_CODEC_OF(format)

namespace {

using namespace imaging;

// Pixels decoded per input at most: enough for every layout, while a small
// file that claims a huge image cannot make one run take seconds.
constexpr std::uint64_t kDecodeBudget = std::uint64_t{1} << 22;
// Images up to this many pixels are also written and read back.
constexpr std::uint64_t kRoundTripPixels = std::uint64_t{1} << 16;
constexpr std::size_t kSlack = 16;
constexpr std::uint8_t kUntouched = 0xA5;

const Codec& subject() { return ORNAVEL_CODEC(ORNAVEL_FUZZ_FORMAT)(); }

bool lossless(Format format) { return format == Format::png || format == Format::tiff || format == Format::bmp; }

// The codec open_image would choose for these bytes.
const Codec* sniffed(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> head(data, std::min(size, kSniffBytes));
  for (const Codec& codec : codecs()) {
    if (codec.sniff(head)) return &codec;
  }
  return nullptr;
}

void check_header(const Header& h) {
  // Streamed sources may have any size within the side limit; what a
  // decoder holds whole is bounded by the budget when it is allocated.
  fuzz::check(h.width >= 1 && h.height >= 1 && h.width <= kMaxSide && h.height <= kMaxSide,
              "header size " + std::to_string(h.width) + "x" + std::to_string(h.height) + " outside the limits");
  fuzz::check(h.pixels.depth == 8 || h.pixels.depth == 16 || h.pixels.depth == 32,
              "header depth " + std::to_string(h.pixels.depth));
}

// Decodes in bands of 1, 2, 4, ... rows (up to 64), each row followed by
// spare bytes that must stay untouched. Returns the whole image when it is
// small enough to keep, and nothing when it was not kept or the decode
// budget ran out first.
std::optional<Image> decode_in_bands(Decoder& decoder) {
  const Header& h = decoder.header();
  const std::size_t row = std::size_t(h.width) * h.pixels.bytes_per_pixel();
  const std::size_t stride = row + kSlack;
  std::optional<Image> image;
  if (std::uint64_t(h.width) * std::uint64_t(h.height) <= kRoundTripPixels) image.emplace(h.width, h.height, h.pixels);
  std::vector<std::uint8_t> band;
  std::uint64_t budget = kDecodeBudget;
  for (int y = 0, count = 1; y < h.height; y += count, count = std::min(count * 2, 64)) {
    count = std::min(count, h.height - y);
    const std::uint64_t pixels = std::uint64_t(count) * std::uint64_t(h.width);
    if (pixels > budget) return std::nullopt;
    budget -= pixels;
    band.assign(stride * std::size_t(count), kUntouched);
    decoder.read_rows(band.data(), stride, count);
    for (int i = 0; i < count; ++i) {
      const std::uint8_t* spare = band.data() + stride * std::size_t(i) + row;
      fuzz::check(std::all_of(spare, spare + kSlack, [](std::uint8_t b) { return b == kUntouched; }),
                  "read_rows wrote past the end of row " + std::to_string(y + i));
      if (image) std::memcpy(image->row(y + i), band.data() + stride * std::size_t(i), row);
    }
  }
  return image;
}

void round_trip(const Codec& codec, const Header& header, const Image& image) {
  static fuzz::MemoryFile written;
  const Image converted = convert_for(codec, image);
  const Image& pixels = converted.empty() ? image : converted;
  const std::span<const std::uint8_t> exif =
      codec.exif == ExifKept::none ? std::span<const std::uint8_t>() : std::span<const std::uint8_t>(header.exif);
  {
    File out(std::fopen(written.path().c_str(), "w+b"));
    fuzz::check(out != nullptr, "cannot open the scratch file");
    try {
      codec.encode(pixels, exif, out.get());
    } catch (const Error& e) {
      fuzz::fail(std::string("encoding a decoded image failed: ") + e.what());
    }
    fuzz::check(std::fflush(out.get()) == 0, "flushing the scratch file failed");
  }
  std::unique_ptr<Decoder> again;
  Image back;
  try {
    again = codec.open(File(std::fopen(written.path().c_str(), "rb")));
    back = decode(*again);
  } catch (const Error& e) {
    fuzz::fail(std::string("reading back what the encoder wrote failed: ") + e.what());
  }
  const Header& h = again->header();
  fuzz::check(h.width == image.width() && h.height == image.height(),
              "read back " + std::to_string(h.width) + "x" + std::to_string(h.height) + ", wrote " +
                  std::to_string(image.width()) + "x" + std::to_string(image.height()));
  if (codec.exif == ExifKept::whole_block) {
    fuzz::check(h.exif == header.exif, "the EXIF block changed on the way through");
  } else if (codec.exif == ExifKept::orientation) {
    fuzz::check(orientation_of(h.exif) == orientation_of(header.exif), "the orientation changed on the way through");
  }
  if (lossless(codec.format) && back.format() == pixels.format()) {
    for (int y = 0; y < pixels.height(); ++y) {
      fuzz::check(std::memcmp(back.row(y), pixels.row(y), pixels.stride()) == 0,
                  "lossless round trip changed row " + std::to_string(y));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::MemoryFile input;
  const Codec& codec = subject();
  const Codec* chosen = sniffed(data, size);
  if (!chosen || chosen->format != codec.format) return -1;

  input.assign(data, size);
  std::unique_ptr<Decoder> decoder;
  std::optional<Image> image;
  try {
    decoder = open_image(input.path());
    fuzz::check(decoder->header().format == codec.format, "open_image chose another codec than sniffing did");
    check_header(decoder->header());
    image = decode_in_bands(*decoder);
  } catch (const Error&) {
    return 0;
  }
  if (image) round_trip(codec, decoder->header(), *image);
  return 0;
}
