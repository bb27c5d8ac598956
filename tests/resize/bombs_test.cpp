// Every class of hostile file in bombs.h through the real batch run: one log
// line (err, or ok for a legitimate large image), the job's peak memory
// within the budget (or the row's own bound), nothing written beside a
// refused file, and a written file that opens again at the target width.
//
// Time is measured by the benchmark (`make bench`), not here; the hang
// guard only turns a runaway decoder into a failure.

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "imaging/io.h"
#include "imaging/limits.h"
#include "resize/rules.h"
#include "tests/app/window.h"
#include "tests/imaging/testing.h"
#include "tests/resize/bombs.h"
#include "tests/resize/hostile.h"

namespace ornavel {
namespace {

namespace fs = std::filesystem;
}  // namespace

namespace bombs {
// A failing row is named by its file, not dumped as bytes.
void PrintTo(const Bomb& bomb, std::ostream* out) { *out << bomb.name; }
}  // namespace bombs

namespace {
using bombs::Bomb;

class Bombs : public testing::Window, public ::testing::WithParamInterface<Bomb> {
 protected:
  imaging::testing::ScratchDir dir_;
};

TEST_P(Bombs, GiveOneLineWithinTheBudget) {
  const Bomb& bomb = GetParam();
  const std::string source = dir_.file(bomb.name);
  bomb.write(source);
  // What a refused file must still hold afterwards. (A legitimate one may
  // be a sparse file of gigabytes, not worth reading.)
  const auto written = bomb.ok ? std::vector<std::uint8_t>{} : imaging::testing::read_bytes(source);
  app()._width_var.set(std::to_string(bomb.width));
  app()._suffix_var.set(1);

  const bool measure = testing::kResidentSizeMeaningful && testing::reset_peak_resident();
  const long long before = testing::resident_bytes();
  const std::size_t lines_before = app().log_lines().size();
  {
    testing::HangGuard guard(bomb.name, 300);
    app()._process_files({source});
  }
  const long long growth = testing::peak_resident_bytes() - before;

  const std::vector<OrnavelApp::LogLine> lines = app().log_lines();
  ASSERT_EQ(lines.size(), lines_before + 1);
  const OrnavelApp::LogLine& line = lines.back();
  const std::string out_name = fs::path(output_path(source, true)).filename().string();
  if (bomb.ok) {
    EXPECT_EQ(line.tag, "ok") << "have \"" << line.text << "\", want an ok line";
    EXPECT_EQ(testing::listing(dir_.path()), (std::set<std::string>{bomb.name, out_name}));
    // Ornavel reads what Ornavel writes.
    if (line.tag == "ok") {
      EXPECT_EQ(imaging::open_image(dir_.file(out_name))->header().width, bomb.width);
    }
  } else {
    testing::expect_err_line(line, bomb.name, bomb.says);
    EXPECT_EQ(testing::listing(dir_.path()), std::set<std::string>{bomb.name});
    EXPECT_TRUE(imaging::testing::read_bytes(source) == written) << "the original changed";
  }

  const long long bound = bomb.peak_mib > 0 ? bomb.peak_mib << 20 : (long long)imaging::job_memory_budget();
  if (!measure) GTEST_SKIP() << "outcome checked; peak memory not measurable in this build or on this kernel";
  EXPECT_LT(growth, bound) << "have " << (growth >> 20) << " MiB, want under " << (bound >> 20) << " MiB";
}

std::string row_name(const ::testing::TestParamInfo<Bomb>& info) {
  std::string name;
  for (char c : info.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Classes, Bombs, ::testing::ValuesIn(bombs::bombs()), row_name);

// What a decoder must hold whole is known on opening, before any pixel is
// decoded, so that the batch can count it against the budget when it
// decides which jobs run side by side.
TEST(HeldBytes, DecodersThatHoldAWholeFrameSaySoOnOpening) {
  const std::uint64_t side = 4096, pixels = side * side;
  struct Case {
    const char* name;
    bombs::Bytes bytes;
    std::uint64_t at_least, at_most;
  };
  const Case cases[] = {
      {"interlaced.gif", bombs::gif_file(side, side, bombs::gif_image(side, side, true, 64)), pixels, pixels},
      {"plain.gif", bombs::gif_file(side, side, bombs::gif_image(side, side, false, 64)), 0, 0},
      {"rle8.bmp", bombs::bmp_rle8(side, side, {0, 1}), pixels, pixels},
      // The bitstream's decoded image at 4 bytes a pixel, and the frame's
      // rows at 3 or 4.
      {"lossless.webp", bombs::webp_lossless_claiming(side, side), pixels * 7, pixels * 9},
      // A TIFF's band of rows, all planes of a strip of 1024 x 1024 16-bit
      // samples, or a row of tiles and the tile it is decoded from, or a
      // band of RGB rows and the 2 x 2 YCbCr strip it is decoded from.
      {"planar-strips.tif", bombs::tiff_whole_image_chunks(1024, true, 4096), 16 << 20, (16 << 20) + 65536},
      {"one-tile.tif", bombs::tiff_whole_image_chunks(1024, false, 4096), 32 << 20, (32 << 20) + 65536},
      {"ycbcr-strip.tif", bombs::tiff_ycbcr_strip(1024), (3 << 20) + (3 << 19), (3 << 20) + (3 << 19) + 65536},
  };
  imaging::testing::ScratchDir dir;
  for (const Case& c : cases) {
    const std::string path = dir.file(c.name);
    imaging::testing::write_bytes(path, c.bytes);
    const std::uint64_t held = imaging::open_image(path)->header().held_bytes;
    EXPECT_GE(held, c.at_least) << c.name;
    EXPECT_LE(held, c.at_most) << c.name;
  }
}

// The fuzzers' minimised findings and small hand-made bombs, kept under
// tests/data/crashers/<format>/ (see fuzz/README.md): each, dropped as it is,
// gives one err line and leaves its folder as it was.
class Crashers : public testing::Window {};

TEST_F(Crashers, EachGivesOneErrLine) {
  const fs::path kept = fs::path(ORNAVEL_TEST_DATA) / "crashers";
  app()._width_var.set("40");
  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(kept)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(fs::relative(entry.path(), kept).string());
    imaging::testing::ScratchDir dir;
    fs::copy_file(entry.path(), dir.file(name));
    const std::size_t before = app().log_lines().size();
    {
      testing::HangGuard guard(name, 120);
      app()._process_files({dir.file(name)});
    }
    ASSERT_EQ(app().log_lines().size(), before + 1);
    testing::expect_err_line(app().log_lines().back(), name);
    EXPECT_EQ(testing::listing(dir.path()), std::set<std::string>{name});
  }
  EXPECT_GT(files, 0) << "no files under " << kept;
}

}  // namespace
}  // namespace ornavel
