// The resize job on real files: sizes, names, EXIF, the report lines, and
// every way a file can fail.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "app/ornavel.h"
#include "imaging/io.h"
#include "tests/app/window.h"
#include "tests/imaging/testing.h"
#include "tests/resize/hostile.h"

namespace ornavel {
namespace {

namespace fs = std::filesystem;
using imaging::testing::read_bytes;
using imaging::testing::ScratchDir;
using imaging::testing::write_bytes;
using testing::ok_line;
using testing::write_image;
using Lines = std::vector<OrnavelApp::LogLine>;

std::pair<int, int> size_of(const std::string& path) {
  const auto decoder = imaging::open_image(path);
  return {decoder->header().width, decoder->header().height};
}

// A minimal little-endian EXIF block: one IFD holding the orientation tag,
// set to "rotate 90", which must travel unchanged.
const std::vector<std::uint8_t> kExif = {'I', 'I', 42, 0, 8, 0, 0, 0,  // TIFF header, IFD at 8
                                         1, 0,                         // one entry
                                         0x12, 0x01, 3, 0, 1, 0, 0, 0, 6, 0, 0, 0,  // Orientation = 6
                                         0, 0, 0, 0};                  // no next IFD

class ResizeJob : public testing::Window {
 protected:
  ScratchDir dir_;
};

TEST_F(ResizeJob, ScalesToTheWidthBesideTheOriginal) {
  const struct {
    const char* name;
    int width, height;
    int want_height;
    const char* out_name;
    const char* counter;  // after this file
  } cases[] = {
      {"shrink.png", 1600, 1200, 936, "shrink_resized.png", "1 image processed"},
      {"enlarge.png", 800, 600, 936, "enlarge_resized.png", "2 images processed"},
      {"tall.png", 102, 153, 1871, "tall_resized.png", "3 images processed"},  // 1871.99... truncated
      {"sliver.png", 60000, 10, 1, "sliver_resized.png", "4 images processed"},  // 0.208 rows: at least one
      {"Photo.JPG", 400, 300, 936, "Photo_resized.JPG", "5 images processed"},
#ifdef _WIN32
      // NTFS would take photo_resized.jpg for Photo_resized.JPG, the result
      // above; and no Windows name holds a quote.
      {"shot_resized.jpg", 400, 300, 936, "shot_resized_resized.jpg", "6 images processed"},
      {"caf\u00e9 [1] {x} $y;`q` %y% \U0001F600.png", 50, 50, 1248,
       "caf\u00e9 [1] {x} $y;`q` %y% \U0001F600_resized.png", "7 images processed"},
#else
      {"photo_resized.jpg", 400, 300, 936, "photo_resized_resized.jpg", "6 images processed"},
      {"caf\u00e9 [1] {x} $y;\"q\" \U0001F600.png", 50, 50, 1248, "caf\u00e9 [1] {x} $y;\"q\" \U0001F600_resized.png", "7 images processed"},
#endif
  };
  Lines want;
  int count = 0;
  for (const auto& c : cases) {
    const std::string source = dir_.file(c.name);
    write_image(source, c.width, c.height);
    const std::vector<std::uint8_t> original = read_bytes(source);

    app()._resize(source, 1248);
    ++count;
    want.push_back({ok_line(c.name, 1248, c.want_height, c.out_name), "ok"});
    EXPECT_EQ(app().log_lines(), want);
    EXPECT_EQ(size_of(dir_.file(c.out_name)), std::pair(1248, c.want_height)) << c.name;
    EXPECT_EQ(read_bytes(source), original) << c.name;
    EXPECT_EQ(app()._processed, count);
    EXPECT_EQ(app()._counter_var.get().str(), c.counter);
    EXPECT_EQ(app()._status_var.get().str(), std::string("Last: ") + c.name);
  }
  // The format follows the name: the upper-case .JPG came out a JPEG.
  EXPECT_EQ(imaging::open_image(dir_.file("Photo_resized.JPG"))->header().format, imaging::Format::jpeg);
  update();
  EXPECT_EQ(str({".status.counter", "cget", "-text"}), "7 images processed");
}

// The widest image there can be is a width like any other; one more is
// refused in words (EveryFailureIsOneErrorLineAndChangesNothing).
TEST_F(ResizeJob, TheWidestImageIsAWidthLikeAnyOther) {
  write_image(dir_.file("row.png"), 1000, 1);
  app()._resize(dir_.file("row.png"), 65535);
  EXPECT_EQ(app().log_lines(), (Lines{{ok_line("row.png", 65535, 65, "row_resized.png"), "ok"}}));
  EXPECT_EQ(size_of(dir_.file("row_resized.png")), std::pair(65535, 65));
}

TEST_F(ResizeJob, ReplacesAnEarlierResultAndCountsAgain) {
  const std::string source = dir_.file("photo.jpg");
  write_image(source, 300, 200);
  write_bytes(dir_.file("photo_resized.jpg"), {'o', 'l', 'd'});
  app()._resize(source, 1248);
  app()._resize(source, 1248);
  EXPECT_EQ(size_of(dir_.file("photo_resized.jpg")), std::pair(1248, 832));
  EXPECT_EQ(app().log_lines(), (Lines{{ok_line("photo.jpg", 1248, 832, "photo_resized.jpg"), "ok"},
                                      {ok_line("photo.jpg", 1248, 832, "photo_resized.jpg"), "ok"}}));
  EXPECT_EQ(app()._counter_var.get().str(), "2 images processed");
}

TEST_F(ResizeJob, WithoutTheSuffixTheOriginalHoldsTheResult) {
  tcl({".settings.panel.suffix", "invoke"});
  const std::string source = dir_.file("over.png");
  write_image(source, 624, 100);
  app()._resize(source, 1248);
  EXPECT_EQ(size_of(source), std::pair(1248, 200));
  EXPECT_EQ(app().log_lines(), (Lines{{ok_line("over.png", 1248, 200, "over.png"), "ok"}}));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
}

// WebP holds at most 16383 pixels a side, so writing this one over its
// original fails after the original was opened and decoded.
TEST_F(ResizeJob, WithoutTheSuffixAFailedWriteKeepsTheOriginal) {
  tcl({".settings.panel.suffix", "invoke"});
  const std::string source = dir_.file("keep.webp");
  write_image(dir_.file("keep.png"), 1000, 1);
  fs::rename(dir_.file("keep.png"), source);  // PNG content: opened by content, written by name
  const std::vector<std::uint8_t> original = read_bytes(source);
  app()._resize(source, 16384);
  const Lines lines = app().log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].tag, "err");
  EXPECT_EQ(lines[0].text.rfind("\u2717  keep.webp: ", 0), 0u) << lines[0].text;
  EXPECT_EQ(read_bytes(source), original);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
  EXPECT_EQ(app()._processed, 0);
}

TEST_F(ResizeJob, CarriesTheExifBlockByteForByte) {
  write_image(dir_.file("exif.jpg"), 200, 100, {imaging::ColorModel::rgb, 8}, kExif);
  write_image(dir_.file("plain.jpg"), 200, 100);
  ASSERT_EQ(imaging::open_image(dir_.file("exif.jpg"))->header().exif, kExif);
  app()._resize(dir_.file("exif.jpg"), 1248);
  app()._resize(dir_.file("plain.jpg"), 1248);
  EXPECT_EQ(imaging::open_image(dir_.file("exif_resized.jpg"))->header().exif, kExif);
  EXPECT_TRUE(imaging::open_image(dir_.file("plain_resized.jpg"))->header().exif.empty());
  // The orientation tag is carried, not applied.
  EXPECT_EQ(size_of(dir_.file("exif_resized.jpg")), std::pair(1248, 624));
}

// The pixel data of a PNG cut short in its first IDAT chunk: the header
// still opens, decoding the pixels fails.
void write_cut_png(const std::string& path, int width, int height) {
  write_image(path, width, height);
  std::vector<std::uint8_t> bytes = read_bytes(path);
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const std::size_t idat = text.find("IDAT");
  ASSERT_NE(idat, std::string_view::npos);
  bytes.resize(idat + 40);
  write_bytes(path, bytes);
}

TEST_F(ResizeJob, AtTheWidthAlreadyIsSkippedWithoutDecoding) {
  write_cut_png(dir_.file("wide.png"), 1248, 900);
  app()._resize(dir_.file("wide.png"), 1248);
  EXPECT_EQ(app().log_lines(), (Lines{{"Already 1248px - skipped: wide.png", "skip"}}));
  EXPECT_FALSE(fs::exists(dir_.file("wide_resized.png")));
  EXPECT_EQ(app()._processed, 0);
  EXPECT_EQ(app()._counter_var.get().str(), "0 images processed");
  EXPECT_EQ(app()._status_var.get().str(), "Ready - drop images to resize");
}

TEST_F(ResizeJob, EveryFailureIsOneErrorLineAndChangesNothing) {
  fs::create_directory(dir_.file("folder.png"));
  write_bytes(dir_.file("text.png"), {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'});
  write_cut_png(dir_.file("cut.png"), 1248, 900);
  write_image(dir_.file("small.png"), 10, 10);
  // Taller than the bands a decoder runs ahead by: a write that fails at
  // once must still end the job.
  write_image(dir_.file("high.png"), 2000, 1100);
  fs::create_directory(dir_.file("high_resized.png"));
  write_image(dir_.file("one.png"), 1, 1);
  // Each line ends in the library's or the system's own words, with no
  // full stop or line break of the system's after them. On Windows the
  // words are those FormatMessage gives, here Wine's ("The system cannot
  // find the file specified" on Windows itself).
  const struct {
    const char* name;
    std::int64_t width;
    const char* ends;
  } cases[] = {
#ifdef _WIN32
      {"missing.png", 1248, ": File not found"},
#else
      {"missing.png", 1248, ": No such file or directory"},
#endif
      {"folder.png", 1248, ": Is a directory"},
      {"text.png", 1248, ": cannot identify image file"},
      {"cut.png", 600, ": the file ends before the image does"},
      {"high.png", 1248, ": writing high_resized.png: Is a directory"},  // the result's name is a folder's
      {"small.png", 70000, ": an image is at most 65535 pixels wide"},     // over the size limit
      {"one.png", INT64_MAX, ": an image is at most 65535 pixels wide"},   // a width no int can hold
  };
  Lines lines;
  for (const auto& c : cases) {
    app()._resize(dir_.file(c.name), c.width);
    lines = app().log_lines();
    ASSERT_FALSE(lines.empty());
    const std::string prefix = std::string("\u2717  ") + c.name + ": ";
    EXPECT_EQ(lines.back().tag, "err") << c.name;
    EXPECT_EQ(lines.back().text.rfind(prefix, 0), 0u) << lines.back().text;
    EXPECT_TRUE(lines.back().text.ends_with(c.ends))
        << "have \"" << lines.back().text << "\", want it to end \"" << c.ends << "\"";
  }
  EXPECT_EQ(lines.size(), std::size(cases));
  // No result and no temporary file of the writer's.
  EXPECT_EQ(testing::listing(dir_.path()), (std::set<std::string>{"cut.png", "folder.png", "high.png", "high_resized.png",
                                                                 "one.png", "small.png", "text.png"}));
  EXPECT_TRUE(fs::is_directory(dir_.file("high_resized.png")));
  EXPECT_TRUE(fs::is_empty(dir_.file("high_resized.png")));
  EXPECT_EQ(app()._processed, 0);
  EXPECT_EQ(app()._counter_var.get().str(), "0 images processed");
  EXPECT_EQ(app()._status_var.get().str(), "Ready - drop images to resize");
}

// A write that fails once its rows are under way ends the job at once: the
// source is cut short near its end, and that is never reached, for no band
// is decoded after the failed write but the one already under way. Noise,
// which PNG cannot compress, over 128 bands of 16 rows; the output's first
// compressed pieces meet the full disk within its first 20 bands.
TEST_F(ResizeJob, AWriteThatFailsMidwayStopsTheDecoding) {
  const fs::path folder = dir_.path() / "full";
  imaging::testing::SmallTmpfs disk(folder, "size=1m");
  if (!disk.mounted()) GTEST_SKIP() << disk.reason();
  imaging::Image noise(256, 2048, {imaging::ColorModel::gray, 8});
  std::uint32_t state = 1;
  for (std::size_t i = 0; i < noise.size_bytes(); ++i) {
    state = state * 1103515245u + 12345u;
    noise.data()[i] = std::uint8_t(state >> 24);
  }
  const std::string roomy = dir_.file("noise.png"), source = disk.file("noise.png");
  imaging::write_image(roomy, noise, {});
  std::vector<std::uint8_t> bytes = read_bytes(roomy);
  bytes.resize(bytes.size() - 2000);  // about the last 8 rows
  write_bytes(roomy, bytes);
  write_bytes(source, bytes);
  disk.fill();

  // Where there is room, decoding reaches the cut.
  app()._resize(roomy, 1024);
  ASSERT_EQ(app().log_lines().size(), 1u);
  testing::expect_err_line(app().log_lines()[0], "noise.png", "the file ends before the image does");

  app()._resize(source, 1024);
  ASSERT_EQ(app().log_lines().size(), 2u);
  const OrnavelApp::LogLine line = app().log_lines()[1];
  testing::expect_err_line(line, "noise.png", "writing noise_resized.png: No space left on device");
  EXPECT_EQ(line.text.find("ends before"), std::string::npos) << line.text;
  EXPECT_EQ(read_bytes(source), bytes);
  EXPECT_EQ(testing::listing(folder), (std::set<std::string>{".filler", "noise.png"}));
  EXPECT_EQ(app()._processed, 0);
}

}  // namespace
}  // namespace ornavel
