// A thousand small files of all six formats (half as many under Wine)
// dropped at once through the drop handler: every one handled in drop order
// with one log line, the counter right, no file descriptor left open, and
// no memory kept from one batch to the next.

#include <gtest/gtest.h>

#include <cstdio>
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

using imaging::testing::ScratchDir;

// Under Wine a file through the window takes three times as long as on
// Linux, so the Windows run drops half as many: still far more than the
// workers, and a decoded source kept per file would still be 4.5 MiB.
#ifdef _WIN32
constexpr int kFiles = 500;
#else
constexpr int kFiles = 1000;
#endif
const char* const kExtensions[] = {".bmp", ".gif", ".jpg", ".png", ".tif", ".webp"};

std::string stem(int i) {
  char text[16];
  std::snprintf(text, sizeof text, "img-%04d", i);
  return text;
}

std::string ext(int i) { return kExtensions[i % std::size(kExtensions)]; }

class BigBatch : public testing::Window {
 protected:
  void SetUp() override {
    Window::SetUp();
    app()._width_var.set("16");
    const imaging::Image image = imaging::testing::pattern_image(64, 48, {imaging::ColorModel::rgb, 8});
    for (int i = 0; i < kFiles; ++i) {
      paths_.push_back(dir_.file(stem(i) + ext(i)));
      imaging::write_image(paths_.back().str(), image, {});
    }
  }

  // One drop of all the files; checks the batch's log lines, in order.
  void drop_all() {
    const std::size_t before = app().log_lines().size();
    app()._on_drop(tk::Obj::list(paths_));
    const std::vector<OrnavelApp::LogLine> lines = app().log_lines();
    ASSERT_EQ(lines.size(), before + kFiles);
    for (int i = 0; i < kFiles; ++i) {
      const OrnavelApp::LogLine want{
          testing::ok_line(stem(i) + ext(i), 16, 12, stem(i) + "_resized" + ext(i)), "ok"};
      ASSERT_EQ(lines[before + std::size_t(i)], want) << "line " << before + std::size_t(i);
    }
  }

  ScratchDir dir_;
  std::vector<tk::Obj> paths_;
};

TEST_F(BigBatch, EveryFileInDropOrderWithNothingLeftOpen) {
  const std::set<std::string> fds_before = testing::open_files();
  drop_all();
  EXPECT_EQ(app()._counter_var.get().str(), std::to_string(kFiles) + " images processed");
  EXPECT_EQ(app()._status_var.get().str(), "Last: " + stem(kFiles - 1) + ext(kFiles - 1));
  EXPECT_EQ(testing::listing(dir_.path()).size(), std::size_t(2 * kFiles));
  EXPECT_EQ(testing::open_files(), fds_before);
}

// The first batch warms up the allocator, the thread group and Tk's
// caches; the second, over the same files, must add no more than the text
// of its own log lines (about 250 KiB for a thousand) and a little slack.
// A decoded source kept per file would be 9 KiB, 9 MiB over a thousand.
TEST_F(BigBatch, ASecondBatchKeepsNoMemory) {
  if (!testing::kResidentSizeMeaningful) GTEST_SKIP() << "resident sizes under AddressSanitizer are not ours";
  // Jobs run on several threads, and how many allocator arenas a batch
  // touches depends on how the threads happened to be scheduled; freed
  // memory is handed back to the system before each reading, so that what
  // is measured is what the batch still holds.
  drop_all();
  testing::release_free_memory();
  const long long after_first = testing::resident_bytes();
  drop_all();
  testing::release_free_memory();
  const long long growth = testing::resident_bytes() - after_first;
  EXPECT_EQ(app()._counter_var.get().str(), std::to_string(2 * kFiles) + " images processed");
  constexpr long long kMargin = 3ll << 20;
  EXPECT_LT(growth, kMargin) << "have " << (growth >> 10) << " KiB more after the second batch, want under "
                             << (kMargin >> 10) << " KiB";
}

}  // namespace
}  // namespace ornavel
