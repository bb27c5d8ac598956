// Writes seed files made by our own encoders: every pixel layout each codec
// writes, with and without an EXIF block where the format stores one.
//
//   make_seeds DIR    writes DIR/bmp/..., DIR/gif/..., one folder per format

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "imaging/formats/codec.h"
#include "imaging/error.h"
#include "imaging/io.h"

namespace {

using namespace imaging;

const char* folder(Format format) {
  switch (format) {
    case Format::bmp: return "bmp";
    case Format::gif: return "gif";
    case Format::jpeg: return "jpeg";
    case Format::png: return "png";
    case Format::tiff: return "tiff";
    case Format::webp: return "webp";
  }
  return "other";
}

// Each channel is a diagonal ramp, steeper by its number and wrapped into the sample range, so
// channels differ from one another. At 13x7 and 8 bits, pixel (1,0) gets 7 * 255 / 20 = 89 in
// channel 0, 178 in channel 1, and 267 wrapped to 11 in channel 2.
Image pattern(int width, int height, PixelFormat format) {
  Image image(width, height, format);
  const int channels = format.channels();
  const int max = format.depth == 16 ? 65535 : 255;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < channels; ++c) {
        const int value = ((x * 7 + y * 13) * (c + 1) * max / (width + height)) % (max + 1);
        // Counts samples, not bytes, so the 16-bit branch must cast the row pointer before
        // indexing.
        const std::size_t i = std::size_t(x) * channels + c;
        if (format.depth == 16) {
          reinterpret_cast<std::uint16_t*>(image.row(y))[i] = std::uint16_t(value);
        } else {
          image.row(y)[i] = std::uint8_t(value);
        }
      }
    }
  }
  return image;
}

// A little-endian TIFF header with one IFD entry: Orientation = 6.
const std::vector<std::uint8_t> kExif = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0,
                                         0, 0, 6, 0, 0, 0, 0, 0, 0, 0};

std::string model_name(ColorModel model) {
  switch (model) {
    case ColorModel::gray: return "gray";
    case ColorModel::gray_alpha: return "gray_alpha";
    case ColorModel::rgb: return "rgb";
    case ColorModel::rgba: return "rgba";
    case ColorModel::cmyk: return "cmyk";
  }
  return "other";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds DIR\n");
    return 2;
  }
  const std::filesystem::path root = argv[1];
  const ColorModel models[] = {ColorModel::gray, ColorModel::gray_alpha, ColorModel::rgb, ColorModel::rgba,
                               ColorModel::cmyk};
  int written = 0;
  for (const Codec& codec : codecs()) {
    const std::filesystem::path dir = root / folder(codec.format);
    std::filesystem::create_directories(dir);
    // Fresh for each codec: a layout already written for one format must still be written for the
    // next.
    std::set<std::pair<int, int>> done;
    for (ColorModel model : models) {
      for (int depth : {8, 16}) {
        // The encoder may store a near layout instead of the one asked for, so several requests
        // can land on the same one; only the first is written.
        const PixelFormat format = codec.writable({model, depth});
        if (!done.insert({int(format.model), format.depth}).second) continue;
        for (bool exif : {false, true}) {
          if (exif && codec.exif == ExifKept::none) continue;
          // For example ours_rgb8_exif_13x7. The size is spelled out here and must match the
          // pattern() call below.
          const std::string name = "ours_" + model_name(format.model) + std::to_string(format.depth) +
                                   (exif ? "_exif" : "") + "_13x7";
          File out(std::fopen((dir / name).c_str(), "wb"));
          if (!out) {
            std::perror("make_seeds");
            return 1;
          }
          try {
            // The pattern is made directly in the writable layout, since encode() expects an image
            // already converted to it.
            codec.encode(pattern(13, 7, format), exif ? kExif : std::vector<std::uint8_t>{}, out.get());
          } catch (const Error& e) {
            std::fprintf(stderr, "make_seeds: %s %s: %s\n", folder(codec.format), name.c_str(), e.what());
            // The first failure ends the run; seeds written earlier stay on disk, as does whatever
            // this file already holds.
            return 1;
          }
          ++written;
        }
      }
    }
  }
  std::printf("make_seeds: %d files\n", written);
  return 0;
}
