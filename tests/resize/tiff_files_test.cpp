// TIFFs through the real batch run: the Orientation tag carried to the
// result unchanged, and damaged files refused with nothing written. (Every
// sample layout is in format_corners_test.cpp's table.)

#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "app/ornavel.h"
#include "imaging/io.h"
#include "tests/app/window.h"
#include "tests/imaging/testing.h"
#include "tests/imaging/tiff_layouts.h"
#include "tests/resize/hostile.h"

namespace ornavel {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using imaging::testing::read_bytes;
using imaging::testing::TiffLayout;
using imaging::testing::TiffPtr;
using imaging::testing::write_bytes;

const TiffLayout kRgb8 = {"rgb8", PHOTOMETRIC_RGB, 8, 3};

class TiffFiles : public testing::Window {
 protected:
  // Drops `name` at `width` and returns its one log line.
  OrnavelApp::LogLine drop(const std::string& name, int width) {
    app()._width_var.set(std::to_string(width));
    const std::size_t before = app().log_lines().size();
    app()._process_files({dir_.file(name)});
    const std::vector<OrnavelApp::LogLine> lines = app().log_lines();
    EXPECT_EQ(lines.size(), before + 1);
    return lines.empty() ? OrnavelApp::LogLine{} : lines.back();
  }
  imaging::testing::ScratchDir dir_;
};

TEST_F(TiffFiles, OrientationTagIsCarriedToTheResultUnchanged) {
  const imaging::testing::SampleValue value = [](int x, int y, int s) { return (x * 9 + y * 5 + s * 60) % 256 / 255.0; };
  for (std::uint16_t orientation = ORIENTATION_TOPLEFT; orientation <= ORIENTATION_LEFTBOT; ++orientation) {
    SCOPED_TRACE("orientation " + std::to_string(orientation));
    const std::string name = "turned" + std::to_string(orientation) + ".tif";
    imaging::testing::write_tiff(dir_.file(name), kRgb8, 30, 20, value,
                                 [&](TIFF* t) { TIFFSetField(t, TIFFTAG_ORIENTATION, orientation); });
    const OrnavelApp::LogLine line = drop(name, 15);
    // The target width is the stored pixels' width, whatever the tag says.
    EXPECT_EQ(line.text, testing::ok_line(name, 15, 10, "turned" + std::to_string(orientation) + "_resized.tif"));
    TiffPtr result(TIFFOpen(dir_.file("turned" + std::to_string(orientation) + "_resized.tif").c_str(), "r"));
    ASSERT_TRUE(result);
    std::uint16_t have = 0;
    std::uint32_t width = 0;
    EXPECT_TRUE(TIFFGetField(result.get(), TIFFTAG_ORIENTATION, &have));
    EXPECT_EQ(have, orientation);
    TIFFGetField(result.get(), TIFFTAG_IMAGEWIDTH, &width);
    EXPECT_EQ(width, 15u);
  }
  // A TIFF without the tag gives a result without it.
  imaging::testing::write_tiff(dir_.file("plain.tif"), kRgb8, 30, 20, value);
  EXPECT_EQ(drop("plain.tif", 15).tag, "ok");
  TiffPtr result(TIFFOpen(dir_.file("plain_resized.tif").c_str(), "r"));
  std::uint16_t have = 0;
  EXPECT_FALSE(TIFFGetField(result.get(), TIFFTAG_ORIENTATION, &have));
}

// Where one strip table entry lies in the file, and how wide it is.
struct Slot {
  std::size_t at = 0;
  std::size_t width = 4;
  std::uint32_t get(const Bytes& b) const {
    std::uint32_t v = 0;
    std::memcpy(&v, &b.at(at), width);
    return v;
  }
  void set(Bytes& b, std::uint32_t v) const { std::memcpy(&b.at(at), &v, width); }
};

// The first two strips' offsets and byte counts in a little-endian file
// written by write_tiff (more than two strips, so their tables lie outside
// the directory).
struct Strips {
  std::uint32_t offset0, count0;
  Slot offset1, count0_slot, count1;
};

Strips strips_of(const Bytes& bytes) {
  std::uint32_t ifd = 0;
  std::memcpy(&ifd, &bytes[4], 4);
  std::uint16_t entries = 0;
  std::memcpy(&entries, &bytes[ifd], 2);
  Slot offsets, counts;
  for (std::uint16_t i = 0; i < entries; ++i) {
    std::uint16_t tag = 0, type = 0;
    std::uint32_t at = 0;
    std::memcpy(&tag, &bytes[ifd + 2 + 12 * i], 2);
    std::memcpy(&type, &bytes[ifd + 2 + 12 * i + 2], 2);
    std::memcpy(&at, &bytes[ifd + 2 + 12 * i + 8], 4);
    if (tag == TIFFTAG_STRIPOFFSETS) offsets = {at, type == TIFF_SHORT ? 2u : 4u};
    if (tag == TIFFTAG_STRIPBYTECOUNTS) counts = {at, type == TIFF_SHORT ? 2u : 4u};
  }
  const Slot offset1{offsets.at + offsets.width, offsets.width};
  const Slot count1{counts.at + counts.width, counts.width};
  return {offsets.get(bytes), counts.get(bytes), offset1, counts, count1};
}

// Damage is what the data says: each file gets an err line naming it, and
// nothing is written beside it.
TEST_F(TiffFiles, DamagedFilesGiveAnErrLineAndNothingWritten) {
  const imaging::testing::SampleValue value = [](int x, int y, int s) { return (x * 9 + y * 5 + s * 60) % 256 / 255.0; };
  const TiffLayout lzw = {"lzw", PHOTOMETRIC_RGB, 8, 3, SAMPLEFORMAT_UINT, COMPRESSION_LZW};
  const TiffLayout jpeg = imaging::testing::tiff_layouts()[21];
  ASSERT_EQ(std::string(jpeg.name), "ycbcr_jpeg");
  struct Case {
    const char* name;
    const TiffLayout* layout;
    std::function<void(Bytes&, const Strips&)> damage;
    const char* says;
  };
  const Case cases[] = {
      {"short-strip", &kRgb8,
       [](Bytes& b, const Strips& s) { s.count1.set(b, s.count1.get(b) / 3); }, "ends before its rows do"},
      {"overlapping-strips", &kRgb8, [](Bytes& b, const Strips& s) { s.offset1.set(b, s.offset0 + 5); },
       "strips 0 and 1 overlap"},
      {"strip-past-the-end", &lzw, [](Bytes& b, const Strips& s) { s.offset1.set(b, std::uint32_t(b.size()) - 2); },
       "strip 1 runs past the end of the file"},
      {"cut-lzw-strip", &lzw, [](Bytes& b, const Strips& s) { s.count0_slot.set(b, s.count0 / 2); }, "LZW"},
      {"corrupt-jpeg-strip", &jpeg,
       [](Bytes& b, const Strips& s) {
         // The entropy-coded data ends early: libjpeg only warns, and would
         // pad the rows with grey.
         const std::size_t cut = s.offset0 + s.count0 / 2;
         std::fill(b.begin() + long(cut), b.begin() + long(s.offset0 + s.count0), 0);
         b[cut] = 0xff, b[cut + 1] = 0xd9;
       },
       "JPEG"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string(c.name) + ".tif";
    fs::create_directory(dir_.file(c.name));
    const std::string source = dir_.file(std::string(c.name) + "/" + name);
    imaging::testing::write_tiff(source, *c.layout, 40, 40, value);
    Bytes bytes = read_bytes(source);
    c.damage(bytes, strips_of(bytes));
    write_bytes(source, bytes);
    app()._width_var.set("20");
    const std::size_t before = app().log_lines().size();
    app()._process_files({source});
    const std::vector<OrnavelApp::LogLine> lines = app().log_lines();
    ASSERT_EQ(lines.size(), before + 1);
    testing::expect_err_line(lines.back(), name, c.says);
    EXPECT_EQ(testing::listing(dir_.file(c.name)), std::set<std::string>{name});
    EXPECT_TRUE(read_bytes(source) == bytes) << "the original changed";
  }
}

// Float samples that no image should hold: infinities, NaN and the largest
// floats. A PNG result keeps the rule for every float, below 0.0 black and
// above 1.0 white, NaN black; a float TIFF result holds only finite
// values, and a finite value within +-1e18 as it was.
TEST_F(TiffFiles, InfiniteNanAndHugeFloatSamplesStayFinite) {
  const TiffLayout gray_float = {"gray_float", PHOTOMETRIC_MINISBLACK, 32, 1, SAMPLEFORMAT_IEEEFP};
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  const double flt_max = std::numeric_limits<float>::max();
  struct Case {
    const char* name;
    imaging::testing::SampleValue value;
    int png_lo, png_hi;        // every sample of the 16-bit PNG result within these
    double tiff_lo, tiff_hi;   // every sample of the float TIFF result within these
  };
  const Case cases[] = {
      {"plus-inf", [=](int, int, int) { return inf; }, 65535, 65535, 1e17, 1.01e18},
      {"minus-inf", [=](int, int, int) { return -inf; }, 0, 0, -1.01e18, -1e17},
      {"nan", [=](int, int, int) { return nan; }, 0, 0, 0.0, 0.0},
      {"flt-max", [=](int, int, int) { return flt_max; }, 65535, 65535, 1e17, 1.01e18},
      {"minus-flt-max", [=](int, int, int) { return -flt_max; }, 0, 0, -1.01e18, -1e17},
      // Mid-grey with one NaN: it counts as 0, a dim spot, not a black hole.
      {"lone-nan", [=](int x, int y, int) { return x == 15 && y == 10 ? nan : 0.5; }, 16000, 36000, 0.24, 0.55},
      // Finite values, however far beyond 0.0 to 1.0, are kept.
      {"huge-finite", [=](int, int, int) { return 1e15; }, 65535, 65535, 1e15 * (1 - 1e-6), 1e15 * (1 + 1e-6)},
      {"negative", [=](int, int, int) { return -2.5; }, 0, 0, -2.5 * (1 + 1e-6), -2.5 * (1 - 1e-6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* suffix : {".png", ".tif"}) {
      const std::string name = std::string(c.name) + suffix;
      imaging::testing::write_tiff(dir_.file(name), gray_float, 30, 20, c.value);
      const OrnavelApp::LogLine line = drop(name, 15);
      ASSERT_EQ(line.tag, "ok") << line.text;
      const auto decoder = imaging::open_image(dir_.file(std::string(c.name) + "_resized" + suffix));
      const imaging::Image out = imaging::testing::decode_all(*decoder);
      ASSERT_EQ(out.width(), 15);
      ASSERT_EQ(out.height(), 10);
      const bool png = std::string(suffix) == ".png";
      ASSERT_EQ(out.format(), (imaging::PixelFormat{imaging::ColorModel::gray, png ? 16 : 32}));
      int outside = 0;
      std::string first;
      for (int y = 0; y < out.height(); ++y) {
        for (int x = 0; x < out.width(); ++x) {
          const double have = png ? reinterpret_cast<const std::uint16_t*>(out.row(y))[x]
                                  : reinterpret_cast<const float*>(out.row(y))[x];
          if (png ? have >= c.png_lo && have <= c.png_hi : have >= c.tiff_lo && have <= c.tiff_hi) continue;
          if (outside++ == 0) first = std::to_string(have) + " at " + std::to_string(x) + "," + std::to_string(y);
        }
      }
      EXPECT_EQ(outside, 0) << suffix << ": " << outside << " of 150 samples out of range, first " << first;
    }
  }
}

}  // namespace
}  // namespace ornavel
