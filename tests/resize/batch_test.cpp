// The batch run: the width check with its error box, the extension filter,
// and drop order.

#include <gtest/gtest.h>

#include <filesystem>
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
using imaging::testing::ScratchDir;
using imaging::testing::write_bytes;
using testing::ok_line;
using testing::write_image;
using Lines = std::vector<OrnavelApp::LogLine>;

class BatchRun : public testing::Window {
 protected:
  // Runs one batch, answering any error box, and returns the boxes shown.
  std::vector<testing::MessageBox> run(const std::vector<std::string>& files) {
    return answering_message_boxes([&] { app()._process_files(files); });
  }
  ScratchDir dir_;
};

TEST_F(BatchRun, InvalidWidthShowsTheErrorBoxAndTouchesNothing) {
  write_image(dir_.file("a.png"), 100, 50);
  const std::vector<std::string> drop = {dir_.file("a.png"), dir_.file("notes.txt")};
  for (const char* width : {"0", "-5", "12.5", "12px", "_1248", "1248_", "1__248", "", "  ", "+", "-0"}) {
    app()._width_var.set(width);
    for (const auto& files : {drop, std::vector<std::string>{}}) {
      const std::vector<testing::MessageBox> boxes = run(files);
      ASSERT_EQ(boxes.size(), 1u) << "width \"" << width << "\"";
      EXPECT_EQ(boxes[0].title, "Invalid width");
      EXPECT_EQ(boxes[0].message, "Please enter a positive integer for target width.");
      EXPECT_EQ(boxes[0].icon, "error");
      EXPECT_EQ(boxes[0].buttons, std::vector<std::string>{"OK"});
    }
  }
  EXPECT_TRUE(app().log_lines().empty());
  EXPECT_EQ(app()._status_var.get().str(), "Ready - drop images to resize");
  EXPECT_EQ(app()._counter_var.get().str(), "0 images processed");
  EXPECT_FALSE(fs::exists(dir_.file("a_resized.png")));
}

TEST_F(BatchRun, WidthTextMayCarrySpacesASignAndUnderscores) {
  write_image(dir_.file("wide.png"), 1248, 10);
  // Pasted from a web page (no-break space) or a CRLF source.
  const char* widths[] = {" 1248 ", "\t+1248\n", "1_248", "+1_2_4_8", "1248\u00a0", "\u30001248\r\n"};
  for (const char* width : widths) {
    app()._width_var.set(width);
    EXPECT_TRUE(run({dir_.file("wide.png")}).empty()) << width;
  }
  EXPECT_EQ(app().log_lines(), Lines(std::size(widths), {"Already 1248px - skipped: wide.png", "skip"}));

  // A valid width and an empty drop: nothing at all.
  EXPECT_TRUE(run({}).empty());
  EXPECT_EQ(app().log_lines().size(), std::size(widths));
}

TEST_F(BatchRun, WidthBeyondAnyImageIsAnErrorLinePerFileInWords) {
  write_image(dir_.file("a.png"), 10, 10);
  write_image(dir_.file("b.png"), 10, 10);
  for (const char* width : {"65536", "99999999999999999999999", "9223372036854775807"}) {
    app()._width_var.set(width);
    EXPECT_TRUE(run({dir_.file("a.png"), dir_.file("b.png")}).empty()) << width;
  }
  Lines want;
  for (int i = 0; i < 3; ++i) {
    for (const char* name : {"a.png", "b.png"}) {
      want.push_back({std::string("\u2717  ") + name + ": target width too large: an image is at most 65535 pixels wide",
                      "err"});
    }
  }
  EXPECT_EQ(app().log_lines(), want);
  EXPECT_FALSE(fs::exists(dir_.file("a_resized.png")));
}

TEST_F(BatchRun, FiltersByExtensionInDropOrder) {
  write_image(dir_.file("first.png"), 20, 10);
  write_image(dir_.file("Photo.JPG"), 20, 10);
  write_image(dir_.file("last.jpeg"), 20, 10);
  write_image(dir_.file("scan.tif"), 20, 10);
  write_image(dir_.file("scan2.tiff"), 20, 10);
  write_bytes(dir_.file("notes.txt"), {'x'});
  write_bytes(dir_.file(".png"), {'x'});
  write_bytes(dir_.file("damaged.png"), {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0});
  fs::create_directory(dir_.file("holiday"));

  EXPECT_TRUE(run({dir_.file("first.png"), dir_.file("notes.txt"), std::string("{").append(dir_.file("Photo.JPG")).append("}}"),
                   dir_.file("holiday"), dir_.file(".png"), dir_.file("damaged.png"), dir_.file("scan.tif"),
                   dir_.file("scan2.tiff"), dir_.file("last.jpeg")})
                  .empty());
  const Lines lines = app().log_lines();
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0], (OrnavelApp::LogLine{ok_line("first.png", 1248, 624, "first_resized.png"), "ok"}));
  EXPECT_EQ(lines[1], (OrnavelApp::LogLine{"Skipped (unsupported format): notes.txt", "skip"}));
  EXPECT_EQ(lines[2], (OrnavelApp::LogLine{ok_line("Photo.JPG", 1248, 624, "Photo_resized.JPG"), "ok"}));
  EXPECT_EQ(lines[3], (OrnavelApp::LogLine{"Skipped (unsupported format): holiday", "skip"}));
  EXPECT_EQ(lines[4], (OrnavelApp::LogLine{"Skipped (unsupported format): .png", "skip"}));
  EXPECT_EQ(lines[5].tag, "err");
  EXPECT_EQ(lines[5].text.rfind("\u2717  damaged.png: ", 0), 0u) << lines[5].text;
  EXPECT_EQ(lines[6].tag, "ok");
  EXPECT_EQ(lines[7].tag, "ok");
  EXPECT_EQ(lines[8], (OrnavelApp::LogLine{ok_line("last.jpeg", 1248, 624, "last_resized.jpeg"), "ok"}));
  EXPECT_EQ(app()._counter_var.get().str(), "5 images processed");
  EXPECT_EQ(app()._status_var.get().str(), "Last: last.jpeg");
}

// Braces at the ends are real characters of a name that exists as it is:
// "photo.png}" must never turn into its neighbour photo.png, which with the
// suffix off would be overwritten.
TEST_F(BatchRun, BracesThatBelongToAnExistingNameStay) {
  write_image(dir_.file("photo.png"), 20, 10);
  const std::vector<std::uint8_t> original = imaging::testing::read_bytes(dir_.file("photo.png"));
  write_bytes(dir_.file("photo.png}"), original);
  write_image(dir_.file("{cover}.png"), 20, 10);
  app()._suffix_var.set(false);

  run({dir_.file("photo.png}"), dir_.file("{cover}.png")});
  EXPECT_EQ(app().log_lines(),
            (Lines{{"Skipped (unsupported format): photo.png}", "skip"},
                   {ok_line("{cover}.png", 1248, 624, "{cover}.png"), "ok"}}));
  EXPECT_EQ(imaging::testing::read_bytes(dir_.file("photo.png")), original);
}

// The whole road from the drop event: tkdnd's list, split, filtered, resized.
TEST_F(BatchRun, DroppedListWithAwkwardNamesIsResized) {
  const std::string folder = "My Photos [2024] {x} $HOME";
  fs::create_directory(dir_.path() / folder);
  // Each name, and as the log shows it.
  const std::pair<std::string, std::string> names[] = {
      {"a b.png", "a b.png"},
      {"caf\u00e9 \u65e5\u672c \U0001F600.png", "caf\u00e9 \u65e5\u672c \U0001F600.png"},
#ifdef _WIN32
      // No Windows name holds a backslash or a quote.
      {"semi;colon 'q' %HOME% ^&.png", "semi;colon 'q' %HOME% ^&.png"},
#else
      // A backslash doubled.
      {"semi;colon \"q\" \\.png", "semi;colon \"q\" \\\\.png"},
#endif
  };
  std::vector<tk::Obj> paths;
  for (const auto& [name, shown] : names) {
    write_image(dir_.file(folder + "/" + name), 40, 20);
    paths.push_back(dir_.file(folder + "/" + name));
  }
  app()._on_drop(tk::Obj::list(paths));
  const Lines lines = app().log_lines();
  ASSERT_EQ(lines.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    std::string out = names[i].first, shown_out = names[i].second;
    out.insert(out.size() - 4, "_resized");
    shown_out.insert(shown_out.size() - 4, "_resized");
    EXPECT_EQ(lines[i].text, ok_line(names[i].second, 1248, 624, shown_out));
    EXPECT_TRUE(fs::exists(imaging::testing::utf8_path(dir_.file(folder + "/" + out)))) << out;
  }
}

// NTFS compares names without case: a name that differs from the result of
// an earlier file of the drop only in case is that result, not written yet
// when the drop arrives, and its job waits for it and finds it at the width
// already. On Linux it is a name of its own, which no file has.
TEST_F(BatchRun, ANameInAnotherCaseIsOneFileOnWindowsOnly) {
  write_image(dir_.file("shot.png"), 2000, 1000);
  EXPECT_TRUE(run({dir_.file("shot.png"), dir_.file("SHOT_RESIZED.PNG")}).empty());
  const Lines lines = app().log_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], (OrnavelApp::LogLine{ok_line("shot.png", 1248, 624, "shot_resized.png"), "ok"}));
#ifdef _WIN32
  EXPECT_EQ(lines[1], (OrnavelApp::LogLine{"Already 1248px - skipped: SHOT_RESIZED.PNG", "skip"}));
#else
  testing::expect_err_line(lines[1], "SHOT_RESIZED.PNG", "No such file or directory");
#endif
}

}  // namespace
}  // namespace ornavel
