// Stored TIFF samples to delivered pixels, on bytes alone: packed depths,
// signed and min-is-white values, premultiplied alpha, palettes and planar
// YCbCr, each row as a file would give it. (Whole files of every layout
// are in tiff_test.cpp.)

#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "imaging/error.h"
#include "imaging/formats/tiff_convert.h"

namespace imaging::tiff {
namespace {

TEST(TiffConvert, RowsBecomeTheDeliveredPixels) {
  Layout gray12;
  gray12.bits = 12;
  Layout white8;
  white8.bits = 8;
  white8.photometric = PHOTOMETRIC_MINISWHITE;
  Layout signed16;
  signed16.bits = 16;
  signed16.sample_format = SAMPLEFORMAT_INT;
  Layout premultiplied;
  premultiplied.bits = 8;
  premultiplied.samples = 4;
  premultiplied.photometric = PHOTOMETRIC_RGB;
  premultiplied.first_extra = EXTRASAMPLE_ASSOCALPHA;
  Layout palette2;
  palette2.bits = 2;
  palette2.photometric = PHOTOMETRIC_PALETTE;
  // 8-bit values in the 16-bit map, as some writers store them.
  palette2.colormap = {0, 10, 20, 255, 1, 11, 21, 254, 2, 12, 22, 253};
  struct Case {
    const char* name;
    Layout layout;
    std::vector<std::vector<std::uint8_t>> planes;  // each with 2 bytes to spare
    std::vector<std::uint16_t> want;                // samples at the delivered depth
  };
  const std::uint16_t s16[] = {0x8000, 0x0000, 0x7FFF};
  std::vector<std::uint8_t> signed_row(8, 0);
  std::memcpy(signed_row.data(), s16, sizeof s16);
  const Case cases[] = {
      {"12-bit gray, packed", gray12, {{0x00, 0x0F, 0xFF, 0x80, 0x00, 0, 0}}, {0, 65535, 32776}},
      {"min-is-white", white8, {{0, 255, 100, 0, 0}}, {255, 0, 155}},
      {"signed 16-bit", signed16, {signed_row}, {0, 32768, 65535}},
      {"premultiplied RGBA", premultiplied, {{100, 50, 0, 200, 0, 0}}, {128, 64, 0, 200}},
      {"palette", palette2, {{0b00011011, 0, 0}}, {0, 1, 2, 10, 11, 12, 20, 21, 22, 255, 254, 253}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Plan plan = make_plan(c.layout);
    const std::size_t width = c.want.size() / std::size_t(plan.pixels.channels());
    std::vector<std::uint8_t> out(width * plan.pixels.bytes_per_pixel());
    const std::uint8_t* rows[kMaxSamplesPerPixel] = {};
    for (std::size_t p = 0; p < c.planes.size(); ++p) rows[p] = c.planes[p].data();
    convert_row(plan, rows, width, out.data());
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      std::uint16_t have = out[i];
      if (plan.pixels.depth == 16) std::memcpy(&have, &out[2 * i], 2);
      EXPECT_EQ(have, c.want[i]) << "sample " << i;
    }
  }
}

// Planar YCbCr takes Cb from the second plane and Cr from the third: full
// red difference over mid luma is red, full blue difference blue.
TEST(TiffConvert, PlanarYCbCrReadsCbThenCr) {
  Layout layout;
  layout.bits = 8;
  layout.samples = 3;
  layout.photometric = PHOTOMETRIC_YCBCR;
  layout.planar = true;
  layout.ycbcr_h = layout.ycbcr_v = 1;
  const Plan plan = make_plan(layout);
  const std::vector<std::uint8_t> y = {128, 128, 0, 0}, cb = {128, 255, 0, 0}, cr = {255, 128, 0, 0};
  const std::uint8_t* rows[kMaxSamplesPerPixel] = {y.data(), cb.data(), cr.data()};
  std::uint8_t out[6] = {};
  convert_row(plan, rows, 2, out);
  EXPECT_EQ(out[0], 255) << "red";
  EXPECT_LT(out[2], 140) << "red has little blue";
  EXPECT_EQ(out[5], 255) << "blue";
  EXPECT_LT(out[3], 140) << "blue has little red";
}

TEST(TiffConvert, LayoutsThatCannotBeReadSaySo) {
  struct Case {
    const char* name;
    Layout layout;
    const char* words;
  };
  Layout nine_samples;
  nine_samples.samples = 9;
  Layout no_map;
  no_map.bits = 8;
  no_map.photometric = PHOTOMETRIC_PALETTE;
  Layout too_few;
  too_few.bits = 8;
  too_few.photometric = PHOTOMETRIC_RGB;
  Layout planar_subsampled;
  planar_subsampled.bits = 8;
  planar_subsampled.samples = 3;
  planar_subsampled.photometric = PHOTOMETRIC_YCBCR;
  planar_subsampled.planar = true;
  const Case cases[] = {
      {"nine samples", nine_samples, "9 samples per pixel is not supported"},
      {"palette without a map", no_map, "a palette image without a ColorMap"},
      {"RGB of one sample", too_few, "1 samples per pixel are too few"},
      {"planar YCbCr subsampled", planar_subsampled, "planar YCbCr with subsampling is not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      make_plan(c.layout);
      ADD_FAILURE() << "have a plan, want an error";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.words), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace imaging::tiff
