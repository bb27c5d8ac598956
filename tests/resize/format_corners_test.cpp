// Valid files in the odd corners of PNG, BMP and GIF, and TIFFs of every
// sample layout libtiff decodes, through the real batch run: each is resized
// with an ok line, and what was written holds the source's pixels as the
// format's reference decoder reads them, resampled. Files the format forbids
// get an err line in words that say why.
//
// Each source is small and enlarged to twice its width, so that the GIF
// result has fewer than 256 colours and is written without loss.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "app/ornavel.h"
#include "imaging/io.h"
#include "imaging/resample/resample.h"
#include "tests/app/window.h"
#include "tests/imaging/handmade.h"
#include "tests/imaging/testing.h"
#include "tests/imaging/tiff_layouts.h"
#include "tests/resize/hostile.h"

namespace ornavel {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using imaging::ColorModel;
using imaging::PixelFormat;

void put16(Bytes& b, std::size_t at, std::uint32_t v) {
  b.at(at) = std::uint8_t(v);
  b.at(at + 1) = std::uint8_t(v >> 8);
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  put16(b, at, v);
  put16(b, at + 2, v >> 16);
}

// A BMP with an OS/2 2.x info header of `header_size` bytes (16 to 64) that
// holds only its own fields, a colour table of 4-byte entries, and `rows`
// exactly as stored (bottom row first).
Bytes os2_bmp(std::uint32_t header_size, int width, int height, int bpp, const std::vector<std::uint32_t>& palette,
              const Bytes& rows) {
  Bytes b(14 + header_size, 0);
  b[0] = 'B', b[1] = 'M';
  put32(b, 14, header_size);
  put32(b, 18, std::uint32_t(width));
  put32(b, 22, std::uint32_t(height));
  put16(b, 26, 1);
  put16(b, 28, std::uint32_t(bpp));
  if (header_size >= 36) put32(b, 46, std::uint32_t(palette.size()));
  for (std::uint32_t rgb : palette) b.insert(b.end(), {std::uint8_t(rgb), std::uint8_t(rgb >> 8), std::uint8_t(rgb >> 16), 0});
  put32(b, 10, std::uint32_t(b.size()));
  b.insert(b.end(), rows.begin(), rows.end());
  put32(b, 2, std::uint32_t(b.size()));
  return b;
}

// A 1-bit grey PNG of 8 x 2, alternate pixels white, whose tRNS key 0x00FF
// has bits set above its bit depth.
Bytes grey_png_with_wide_key() {
  const Bytes ihdr = {0, 0, 0, 8, 0, 0, 0, 2, 1, 0, 0, 0, 0};
  return imaging::testing::png_file({{"IHDR", ihdr},
                                     {"tRNS", {0x00, 0xFF}},
                                     {"IDAT", imaging::testing::zlib_stored({0, 0xAA, 0, 0x55})},
                                     {"IEND", {}}});
}

Bytes twice(const std::vector<int>& row) {
  Bytes both(row.begin(), row.end());
  both.insert(both.end(), row.begin(), row.end());
  return both;
}

struct Corner {
  std::string name;
  Bytes bytes;
  // The pixels as the reference decoder named in the table reads them, rows
  // top to bottom; empty for a file that must be refused.
  int width = 0, height = 0;
  PixelFormat format;
  Bytes pixels;
  std::string says = "";  // a part of the err line, for a refused file
};

// A TIFF of `layout`, 20 x 18 (strips and tiles that end part-way in),
// with the pixels its TIFF result must hold before resampling: libtiff's
// RGBA reader's where it reads the layout, else the samples as the README's
// table maps them.
Corner tiff_corner(const imaging::testing::TiffLayout& layout, const fs::path& scratch) {
  const std::string path = (scratch / (std::string(layout.name) + ".tif")).string();
  const imaging::testing::SampleValue value = imaging::testing::layout_pattern(layout);
  imaging::testing::write_tiff(path, layout, 20, 18, value);
  const imaging::Image reference = imaging::testing::result_reference(layout, path, value, 20, 18);
  return {std::string(layout.name) + ".tif", imaging::testing::read_bytes(path), 20, 18, reference.format(),
          Bytes(reference.data(), reference.data() + reference.size_bytes())};
}

std::vector<Corner> corners(const fs::path& scratch) {
  const std::vector<std::uint32_t> four = {0x102030, 0xFF8000, 0x00FF7F, 0xFFFFFF};
  const Bytes grey2 = twice({0, 85, 170, 255});
  Bytes rgb_grey2;
  for (std::uint8_t v : grey2) rgb_grey2.insert(rgb_grey2.end(), {v, v, v});
  Bytes rgb_grey8;
  for (std::uint8_t v : twice({0, 1, 128, 254, 255})) rgb_grey8.insert(rgb_grey8.end(), {v, v, v});
  std::vector<Corner> rows = {
      // libpng masks the key to 1 (white) and says so in a warning; its
      // simplified reader reads the file so.
      {"wide-trns-key.png", grey_png_with_wide_key(), 8, 2, {ColorModel::gray_alpha, 8},
       {255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255,
        0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255, 0}},
      // As Pillow reads the full header; ImageMagick reads the same rows the
      // same way under a 40-byte Windows header.
      {"os2-64.bmp", os2_bmp(64, 3, 2, 8, four, {3, 0, 1, 0, 2, 1, 3, 0}), 3, 2, {ColorModel::rgb, 8},
       {0x00, 0xFF, 0x7F, 0xFF, 0x80, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x10, 0x20, 0x30, 0xFF, 0x80, 0x00}},
      {"os2-16.bmp", os2_bmp(16, 2, 2, 24, {}, {1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12, 0, 0}), 2, 2,
       {ColorModel::rgb, 8}, {9, 8, 7, 12, 11, 10, 3, 2, 1, 6, 5, 4}},
      // No colour table: a greyscale one of the code size, black to white;
      // at code size 8 the index is the grey level, as Pillow reads it.
      {"no-table-8.gif", imaging::testing::plain_gif(5, 2, {0, 1, 128, 254, 255, 0, 1, 128, 254, 255}, 8), 5, 2,
       {ColorModel::rgb, 8}, rgb_grey8},
      {"no-table-2.gif", imaging::testing::plain_gif(4, 2, {0, 1, 2, 3, 0, 1, 2, 3}, 2), 4, 2, {ColorModel::rgb, 8},
       rgb_grey2},
      {"code-size-12.gif", imaging::testing::plain_gif(2, 1, {0, 1}, 12), 0, 0, {}, {},
       "LZW minimum code size 12 is outside the 2 to 8 that the format allows"},
      {"code-size-1.gif", imaging::testing::plain_gif(2, 1, {0, 1}, 1), 0, 0, {}, {},
       "LZW minimum code size 1 is outside the 2 to 8 that the format allows"},
  };
  for (const auto& layout : imaging::testing::tiff_layouts()) rows.push_back(tiff_corner(layout, scratch));
  return rows;
}

class FormatCorners : public testing::Window {
 protected:
  imaging::testing::ScratchDir dir_;
};

TEST_F(FormatCorners, ReadAsTheirReferenceDecodersReadThem) {
  const imaging::testing::ScratchDir scratch;
  for (const Corner& c : corners(scratch.path())) {
    SCOPED_TRACE(c.name);
    const std::string source = dir_.file(c.name);
    imaging::testing::write_bytes(source, c.bytes);
    const int width = c.pixels.empty() ? 4 : 2 * c.width;
    app()._width_var.set(std::to_string(width));
    const std::size_t before = app().log_lines().size();
    app()._process_files({source});
    const std::vector<OrnavelApp::LogLine> lines = app().log_lines();
    ASSERT_EQ(lines.size(), before + 1);
    const fs::path out = fs::path(source).replace_filename(fs::path(c.name).stem().string() + "_resized" +
                                                           fs::path(c.name).extension().string());
    if (c.pixels.empty()) {
      testing::expect_err_line(lines.back(), c.name, c.says);
      EXPECT_FALSE(fs::exists(out));
      continue;
    }
    const int height = int(c.height * (double(width) / c.width));
    EXPECT_EQ(lines.back().text, testing::ok_line(c.name, width, height, out.filename().string()));
    EXPECT_EQ(lines.back().tag, "ok");
    if (lines.back().tag != "ok") continue;

    imaging::Image reference(c.width, c.height, c.format);
    ASSERT_EQ(c.pixels.size(), reference.size_bytes());
    std::copy(c.pixels.begin(), c.pixels.end(), reference.data());
    const imaging::Image want = imaging::testing::resample(reference, width, height);
    const auto decoder = imaging::open_image(out.string());
    const imaging::Image have = imaging::decode(*decoder);
    EXPECT_LE(imaging::testing::max_difference(have, want), 1);
  }
}

}  // namespace
}  // namespace ornavel
