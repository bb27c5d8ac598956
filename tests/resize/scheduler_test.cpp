// The batch run with its jobs side by side: whatever runs at once, a drop
// gives exactly the lines, the counter, the status line and the files of the
// same drop handled one file after the other, with every worker stalled at
// random at each handover.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/ornavel.h"
#include "imaging/io.h"
#include "imaging/limits.h"
#include "imaging/parallel.h"
#include "resize/rules.h"
#include "resize/scale.h"
#include "tests/app/window.h"
#include "tests/imaging/handmade.h"
#include "tests/imaging/testing.h"
#include "tests/resize/hostile.h"

namespace ornavel {
namespace {

namespace fs = std::filesystem;
using imaging::ColorModel;
using imaging::testing::read_bytes;
using imaging::testing::ScratchDir;
using imaging::testing::write_bytes;
using Lines = std::vector<OrnavelApp::LogLine>;

using testing::write_image;

// Every file of a folder, by name, with its bytes.
std::map<std::string, std::vector<std::uint8_t>> contents(const fs::path& folder) {
  std::map<std::string, std::vector<std::uint8_t>> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    files[entry.path().filename().string()] = read_bytes(entry.path().string());
  }
  return files;
}

// An interlaced PNG of `side` x `side` pixels of 64 bits, cut short in its
// image data.
void write_cut_interlaced_png(const std::string& path, int side) {
  const std::uint8_t high = std::uint8_t(side >> 8), low = std::uint8_t(side);
  write_bytes(path, imaging::testing::png_file({{"IHDR", {0, 0, high, low, 0, 0, high, low, 16, 6, 0, 0, 1}},
                                                {"IDAT", {0x78, 0x9c, 0x62, 0x60}}}));
}

// The largest such PNG whose job at `width` the budget still admits: its
// decoder would hold the whole image, so with the job's own buffers its
// estimated peak is over the budget, and it runs alone (and then fails on
// its first rows).
void write_over_budget_png(const std::string& path, std::int64_t width, bool suffix) {
  int fits = 1, over = 65536;
  while (over - fits > 1) {
    const int side = fits + (over - fits) / 2;
    write_cut_interlaced_png(path, side);
    try {
      ScaleJob job(path, width, suffix);
      fits = side;
    } catch (const imaging::Error&) {
      over = side;
    }
  }
  write_cut_interlaced_png(path, fits);
  ASSERT_GT(ScaleJob(path, width, suffix).peak_bytes(), imaging::job_memory_budget());
}

// Tk's side of a run: its log lines, the counter and the status line.
struct Outcome {
  Lines lines;
  std::string counter, status;
  bool operator==(const Outcome&) const = default;
};

class SideBySide : public testing::Window, public ::testing::WithParamInterface<bool> {
 protected:
  bool suffix() const { return GetParam(); }

  // The same drop made in two folders, one for each run.
  void SetUp() override {
    Window::SetUp();
#ifdef _WIN32
    GTEST_SKIP() << "the drop holds symbolic links, which Wine cannot make";
#endif
    app()._suffix_var.set(suffix());
    for (const fs::path& folder : {side_.path(), alone_.path()}) drops_.push_back(make_drop(folder, suffix()));
  }
  void TearDown() override {
    imaging::set_stall(false);
    Window::TearDown();
  }

  // A mix of formats and sizes, with every kind of conflict, a broken file
  // in the middle and one whose estimate is over the whole memory budget.
  static std::vector<std::string> make_drop(const fs::path& dir, bool suffix) {
    const std::vector<std::uint8_t> exif = {'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    write_image((dir / "photo.jpg").string(), 3000, 2000, {ColorModel::rgb, 8}, exif);
    write_image((dir / "wide.png").string(), 2600, 900, {ColorModel::rgba, 8});
    write_image((dir / "deep.png").string(), 1500, 1100, {ColorModel::rgb, 16});
    write_image((dir / "scan.tif").string(), 1400, 1000, {ColorModel::rgb, 16});
    write_image((dir / "web.webp").string(), 1600, 1000, {ColorModel::rgb, 8});
    write_image((dir / "icon.bmp").string(), 300, 200, {ColorModel::rgb, 8});
    write_image((dir / "anim.gif").string(), 200, 150, {ColorModel::rgb, 8});
    write_image((dir / "a.png").string(), 2000, 1500, {ColorModel::rgb, 8});
    write_image((dir / "target.png").string(), 1800, 1200, {ColorModel::rgb, 8});
    fs::create_symlink("target.png", dir / "link.png");
    // Dangling until the job of wide.png writes its result.
    fs::create_symlink("wide_resized.png", dir / "ahead.png");
    write_image((dir / "twice.jpg").string(), 2500, 1800, {ColorModel::rgb, 8});
    write_image((dir / "already.png").string(), 1248, 700, {ColorModel::rgb, 8});
    // Three jobs on b_resized.png: read, written (by the job of b.png, which
    // takes long), read again. The last waits for the second, not just the
    // first, or it reads the old file.
    write_image((dir / "b_resized.png").string(), 1300, 900, {ColorModel::rgb, 8});
    write_image((dir / "b.png").string(), 4000, 3000, {ColorModel::rgb, 8});
    // Cut in its last part: rows decode before the decoder finds the end.
    write_image((dir / "full.jpg").string(), 3000, 1600, {ColorModel::rgb, 8});
    std::vector<std::uint8_t> cut = read_bytes((dir / "full.jpg").string());
    cut.resize(cut.size() * 8 / 10);
    write_bytes((dir / "broken.jpg").string(), cut);
    fs::remove(dir / "full.jpg");
    write_bytes((dir / "notes.txt").string(), {'h', 'i'});
    write_over_budget_png((dir / "huge.png").string(), 1248, suffix);
    const auto in = [&](const char* name) { return (dir / name).string(); };
    return {in("photo.jpg"), in("a.png"),  in("wide.png"),  in("ahead.png"), in("broken.jpg"), in("a_resized.png"),
            in("notes.txt"), in("deep.png"), in("target.png"), in("scan.tif"), in("link.png"), in("web.webp"),
            in("twice.jpg"), in("icon.bmp"), in("twice.jpg"), in("anim.gif"), in("huge.png"), in("already.png"),
            in("b_resized.png"), in("b.png"), in("b_resized.png"), in("missing.png")};
  }

  Outcome outcome_since(std::size_t lines_before) {
    const Lines lines = app().log_lines();
    return {Lines(lines.begin() + std::ptrdiff_t(lines_before), lines.end()), app()._counter_var.get().str(),
            app()._status_var.get().str()};
  }

  // The drop through the batch run, its jobs side by side.
  Outcome side_by_side(const std::vector<std::string>& drop) {
    const std::size_t before = app().log_lines().size();
    app()._process_files(drop);
    return outcome_since(before);
  }

  // The same drop one file after the other, as the batch ran before it ran
  // jobs side by side, from a counter at zero.
  Outcome one_by_one(const std::vector<std::string>& drop) {
    app()._processed = 0;
    const std::size_t before = app().log_lines().size();
    for (const std::string& path : drop) {
      if (is_supported(path)) {
        app()._resize(path, 1248);
      } else {
        app()._log_msg("Skipped (unsupported format): " + std::string(base_name(path)), "skip");
      }
    }
    return outcome_since(before);
  }

  ScratchDir side_, alone_;
  std::vector<std::vector<std::string>> drops_;
};

TEST_P(SideBySide, GivesTheLinesAndFilesOfOneJobAfterAnother) {
  imaging::set_stall(true);
  const Outcome side = side_by_side(drops_[0]);
  imaging::set_stall(false);
  const Outcome alone = one_by_one(drops_[1]);
  ASSERT_EQ(side.lines.size(), drops_[0].size());
  EXPECT_EQ(side, alone);
  EXPECT_EQ(contents(side_.path()), contents(alone_.path()));

  // The conflicts kept their order: the file made by an earlier job was
  // there for the later one, and the file written over was already at the
  // width when its symlink came.
  if (suffix()) {
    EXPECT_EQ(side.lines[3].text, "Already 1248px - skipped: ahead.png");
    EXPECT_EQ(side.lines[5].text, "Already 1248px - skipped: a_resized.png");
    EXPECT_EQ(side.lines[20].text, "Already 1248px - skipped: b_resized.png");
  } else {
    EXPECT_EQ(side.lines[10].text, "Already 1248px - skipped: link.png");
  }
  testing::expect_err_line(side.lines[4], "broken.jpg");
}

// Jobs whose estimated memory adds up to several budgets (small images
// enlarged to a large output), and one over the whole budget on its own:
// they wait for each other, so that together they hold no more than the
// budget, and each outcome is what it would be alone.
TEST_P(SideBySide, ADropFarOverTheMemoryBudgetGivesEveryOutcomeInOrder) {
  const fs::path dir = side_.path() / "big";
  fs::create_directory(dir);
  constexpr int kWidth = 8000;
  app()._width_var.set(std::to_string(kWidth));
  write_image((dir / "small-0.jpg").string(), 160, 160, {ColorModel::rgb, 8});
  const std::uint64_t each = ScaleJob((dir / "small-0.jpg").string(), kWidth, suffix()).peak_bytes();
  const int count = int(3 * imaging::job_memory_budget() / each) + 1;
  std::vector<std::string> drop;
  Lines want;
  for (int i = 0; i < count; ++i) {
    const std::string stem = "small-" + std::to_string(i);
    if (i > 0) fs::copy_file(dir / "small-0.jpg", dir / (stem + ".jpg"));
    drop.push_back((dir / (stem + ".jpg")).string());
    want.push_back({"\u2713  " + stem + ".jpg  \u2192  8000\u00d78000px  \u2192  " + stem + (suffix() ? "_resized" : "") + ".jpg",
                    "ok"});
  }
  write_over_budget_png((dir / "huge.png").string(), kWidth, suffix());
  drop.insert(drop.begin() + 2, (dir / "huge.png").string());

  testing::release_free_memory();
  const bool measure = testing::kResidentSizeMeaningful && testing::reset_peak_resident();
  const long long before = testing::resident_bytes();
  imaging::set_stall(true);
  const Outcome side = side_by_side(drop);
  const long long growth = testing::peak_resident_bytes() - before;
  if (measure) {
    const long long budget = (long long)imaging::job_memory_budget();
    EXPECT_LE(growth, budget) << "have a peak of " << (growth >> 20) << " MiB over the resident size before, "
                              << "want at most the budget of " << (budget >> 20) << " MiB";
  }
  ASSERT_EQ(side.lines.size(), drop.size());
  testing::expect_err_line(side.lines[2], "huge.png");
  Lines rest = side.lines;
  rest.erase(rest.begin() + 2);
  EXPECT_EQ(rest, want);
  EXPECT_EQ(side.counter, std::to_string(count) + " images processed");
  EXPECT_EQ(side.status, "Last: small-" + std::to_string(count - 1) + ".jpg");
}

// Two jobs whose outputs take half the memory budget between them, and ten
// small PNGs after them, each with an EXIF block of a 16th of the budget
// (64 MiB) that opening reads whole. Opened at once while the first two
// run, those blocks would be 60% of the budget beyond what the running
// jobs took; and with jobs started whatever the budget, more again. Counted
// before they are read, they stay within it.
class BatchMemory : public testing::Window {};

TEST_F(BatchMemory, WhatOpeningReadsCountsBeforeItIsRead) {
  if (!testing::kResidentSizeMeaningful) GTEST_SKIP() << "resident sizes under a sanitizer are not ours";
  const std::uint64_t budget = imaging::job_memory_budget();
  ScratchDir dir;
  std::vector<std::string> drop;
  for (const char* stem : {"big-0", "big-1"}) {
    // 16-bit RGBA written as JPEG: the resized image and its 8-bit RGB copy,
    // 11 bytes a pixel, a quarter of the budget in each job.
    write_image((dir.path() / (std::string(stem) + ".png")).string(), 64, 48, {ColorModel::rgba, 16});
    drop.push_back((dir.path() / (std::string(stem) + ".jpg")).string());
    fs::rename(dir.path() / (std::string(stem) + ".png"), drop.back());
  }
  const int width = int(std::sqrt(0.25 * double(budget) / 11 / 0.75));
  std::vector<std::uint8_t> exif(budget / 16, 0);
  exif[0] = exif[1] = 'I';
  exif[2] = 42;
  exif[4] = 8;
  // One row, far wider than the width, so that each result is one small
  // row; named .bmp, it carries no EXIF block.
  write_image((dir.path() / "exif.png").string(), 60000, 1, {ColorModel::rgb, 8}, exif);
  exif = {};
  for (int i = 0; i < 10; ++i) {
    drop.push_back((dir.path() / ("exif-" + std::to_string(i) + ".bmp")).string());
    fs::copy_file(dir.path() / "exif.png", drop.back());
  }
  app()._width_var.set(std::to_string(width));
  // Written to disk now, so that no job's sync of its result waits for them.
  testing::write_out_all_files();
  testing::release_free_memory();
  const bool measure = testing::reset_peak_resident();
  const long long before = testing::resident_bytes();
  app()._process_files(drop);
  const long long growth = testing::peak_resident_bytes() - before;
  const Lines lines = app().log_lines();
  ASSERT_EQ(lines.size(), drop.size());
  for (const auto& line : lines) EXPECT_EQ(line.tag, "ok") << line.text;
  if (!measure) GTEST_SKIP() << "outcomes checked; the peak resident size cannot be reset on this system";
  EXPECT_LE(growth, (long long)budget) << "have a peak of " << (growth >> 20) << " MiB over the resident size before, "
                                       << "want at most the budget of " << (budget >> 20) << " MiB";
}

INSTANTIATE_TEST_SUITE_P(SuffixOnAndOff, SideBySide, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WithSuffix" : "WrittenOver"; });

}  // namespace
}  // namespace ornavel
