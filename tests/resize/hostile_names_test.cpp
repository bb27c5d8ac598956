// File names that would do harm if they were ever taken as code, dropped on
// the window as tkdnd drops them: one Tcl list, quoted by Tcl's own list
// functions. Each name is handled as plain data: resized, skipped or failed
// like any other, with nothing evaluated, nothing run and nothing written
// anywhere but the output path.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "app/ornavel.h"
#include "imaging/io.h"
#include "tests/app/window.h"
#include "tests/imaging/testing.h"
#include "tests/resize/hostile.h"
#include "tk/dnd.h"

namespace ornavel {
namespace {

namespace fs = std::filesystem;
using imaging::testing::read_bytes;
using imaging::testing::ScratchDir;
using imaging::testing::write_bytes;
using testing::listing;
using Names = std::set<std::string>;

// A name of 255 bytes and 255 UTF-16 units, the longest that a Linux file
// system and NTFS take: with "_resized" added it is too long to create.
const std::string kLongName = std::string(251, 'x') + ".png";

// Each name and what the suffix makes of it ("" where no output is made),
// and how the log shows the two where that differs from the name.
struct Hostile {
  std::string name;
  std::string out;
  std::string shown_name = name;
  std::string shown_out = out;
};

const std::vector<Hostile> kNames = {
    {"[exec touch pwned].png", "[exec touch pwned]_resized.png"},
    {"[ornavel_trap].png", "[ornavel_trap]_resized.png"},
    {"$env(HOME).png", "$env(HOME)_resized.png"},
    {"${ornavel_trap}.png", "${ornavel_trap}_resized.png"},
    {"{.png", "{_resized.png"},
    {"}.png", "}_resized.png"},
    {"{a} {b}.png", "{a} {b}_resized.png"},
    {";.png", ";_resized.png"},
    {"%s%n%x%%.png", "%s%n%x%%_resized.png"},
    {" -nonewline $x; exit 1 .png", " -nonewline $x; exit 1 _resized.png"},
    {"`touch pwned`$(touch pwned).png", "`touch pwned`$(touch pwned)_resized.png"},
    {"nel\xC2\x85.png", "nel\xC2\x85_resized.png", "nel\\u0085.png", "nel\\u0085_resized.png"},
#ifdef _WIN32
    // What cmd.exe would expand, and characters outside the BMP, two
    // UTF-16 units each, just before and after where the suffix goes.
    {"%USERPROFILE% !PATH! ^&.png", "%USERPROFILE% !PATH! ^&_resized.png"},
    {"\U0001F600.png", "\U0001F600_resized.png"},
    {"\U0001F600.\U0001F600.png", "\U0001F600.\U0001F600_resized.png"},
    // The longest name that the suffix still fits: 255 units with it.
    {std::string(243, 'y') + ".png", std::string(243, 'y') + "_resized.png"},
#else
    {"a\\b.png", "a\\b_resized.png", "a\\\\b.png", "a\\\\b_resized.png"},
    {"\\.png", "\\_resized.png", "\\\\.png", "\\\\_resized.png"},
    {"\".png", "\"_resized.png"},
    {"new\nline.png", "new\nline_resized.png", "new\\nline.png", "new\\nline_resized.png"},
    // Names that are not UTF-8, of every kind, and names with control
    // characters: each is its own file, shown on one log line.
    {"caf\xE9.png", "caf\xE9_resized.png", "caf\\xE9.png", "caf\\xE9_resized.png"},
    {"a.png\xC0\x80.png", "a.png\xC0\x80_resized.png", "a.png\\xC0\\x80.png", "a.png\\xC0\\x80_resized.png"},
    {"\xE0\x80\xAF\xC1\xBF.png", "\xE0\x80\xAF\xC1\xBF_resized.png", "\\xE0\\x80\\xAF\\xC1\\xBF.png",
     "\\xE0\\x80\\xAF\\xC1\\xBF_resized.png"},
    {"\xED\xA0\x80\xED\xB3\xA9.png", "\xED\xA0\x80\xED\xB3\xA9_resized.png",
     "\\xED\\xA0\\x80\\xED\\xB3\\xA9.png", "\\xED\\xA0\\x80\\xED\\xB3\\xA9_resized.png"},
    {"\xF5\xF8\xFF.png", "\xF5\xF8\xFF_resized.png", "\\xF5\\xF8\\xFF.png", "\\xF5\\xF8\\xFF_resized.png"},
    {"\x80\xBF.png", "\x80\xBF_resized.png", "\\x80\\xBF.png", "\\x80\\xBF_resized.png"},
    {"cut\xE6\x97.png", "cut\xE6\x97_resized.png", "cut\\xE6\\x97.png", "cut\\xE6\\x97_resized.png"},
    {"\U0001F600\x80.png", "\U0001F600\x80_resized.png", "\U0001F600\\x80.png", "\U0001F600\\x80_resized.png"},
    {"cr\r tab\t.png", "cr\r tab\t_resized.png", "cr\\r tab\\t.png", "cr\\r tab\\t_resized.png"},
    {"esc\x1B[31m.png", "esc\x1B[31m_resized.png", "esc\\x1B[31m.png", "esc\\x1B[31m_resized.png"},
    {"del\x7F.png", "del\x7F_resized.png", "del\\x7F.png", "del\\x7F_resized.png"},
#endif
    {kLongName, ""},
};

class HostileNames : public testing::Window, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    Window::SetUp();
    app()._width_var.set("40");
    app()._suffix_var.set(suffix() ? 1 : 0);
    // Traps: a command named in two of the names, and "exec" itself, so
    // that an evaluated name is seen, and runs nothing.
    trap_ = tk::Command(interp(), "ornavel_trap", [this](std::span<Tcl_Obj* const>) {
      ++trapped_;
      return tk::Obj();
    });
    tcl({"rename", "exec", ""});
    exec_trap_ = tk::Command(interp(), "exec", [this](std::span<Tcl_Obj* const>) {
      ++trapped_;
      return tk::Obj();
    });
    // A relative "pwned" from an evaluated name would land here.
    fs::create_directory(cwd_.path() / "cwd");
    old_cwd_ = fs::current_path();
    fs::current_path(cwd_.path() / "cwd");
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    Window::TearDown();
  }
  bool suffix() const { return GetParam(); }

  // The paths of kNames in dir_, written as small PNGs, plus the two
  // bare braces, which are no image names at all.
  std::vector<tk::Obj> make_files() {
    std::vector<tk::Obj> paths;
    for (const Hostile& h : kNames) {
      const std::string path = dir_.file(h.name);
      imaging::write_image(path, imaging::testing::pattern_image(24, 16, {imaging::ColorModel::rgb, 8}), {});
      // As the drop layer carries a name: its bytes, whatever they are.
      paths.push_back(tk::path_obj(path));
    }
    for (const char* brace : {"{", "}"}) {
      write_bytes(dir_.file(brace), {'x'});
      paths.push_back(tk::path_obj(dir_.file(brace)));
    }
    return paths;
  }

  // Checks that the log reads as it must after one drop of make_files():
  // one line per file, whatever its name holds.
  void expect_log() {
    using Line = OrnavelApp::LogLine;
    const std::vector<Line> lines = app().log_lines();
    ASSERT_EQ(lines.size(), kNames.size() + 2);
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      const Hostile& h = kNames[i];
      if (!suffix() || !h.out.empty()) {
        const std::string shown_out = suffix() ? h.shown_out : h.shown_name;
        EXPECT_EQ(lines[i], (Line{testing::ok_line(h.shown_name, 40, 26, shown_out), "ok"}));
        continue;
      }
      const std::string writing = "writing " + kLongName.substr(0, 251) + "_resized.png: ";
#ifdef _WIN32
      // In the system's words, which are not the same in Wine and on NTFS.
      testing::expect_err_line(lines[i], h.shown_name, writing);
#else
      EXPECT_EQ(lines[i], (Line{"\u2717  " + h.shown_name + ": " + writing + "File name too long", "err"}));
#endif
    }
    // A file named just "{" or "}" is that file, braces and all, and has no
    // image extension.
    EXPECT_EQ(lines[kNames.size()], (Line{"Skipped (unsupported format): {", "skip"}));
    EXPECT_EQ(lines[kNames.size() + 1], (Line{"Skipped (unsupported format): }", "skip"}));
  }

  Names expected_folder() const {
    Names names = {"{", "}"};
    for (const Hostile& h : kNames) {
      names.insert(h.name);
      if (suffix() && !h.out.empty()) names.insert(h.out);
    }
    return names;
  }

  void expect_nothing_evaluated() {
    EXPECT_EQ(trapped_, 0) << "a name was evaluated as Tcl";
    for (const fs::path& folder : {cwd_.path() / "cwd", dir_.path(), dir_.path().parent_path(), fs::path("/")}) {
      EXPECT_FALSE(fs::exists(folder / "pwned")) << folder;
    }
    if (const char* home = std::getenv("HOME")) {
      EXPECT_FALSE(fs::exists(fs::path(home) / "pwned"));
      EXPECT_FALSE(fs::exists(std::string(home) + ".png"));
      EXPECT_FALSE(fs::exists(std::string(home) + "_resized.png"));
    }
    EXPECT_TRUE(listing(cwd_.path() / "cwd").empty());
  }

  ScratchDir dir_;
  ScratchDir cwd_;
  fs::path old_cwd_;
  tk::Command trap_, exec_trap_;
  int trapped_ = 0;
};

// The list as an object, as tkdnd hands it to the binding.
TEST_P(HostileNames, DroppedAsAListAreHandledAsPlainData) {
  const std::vector<tk::Obj> paths = make_files();
  app()._on_drop(tk::Obj::list(paths));

  expect_log();
  EXPECT_EQ(listing(dir_.path()), expected_folder());
  const int written = int(kNames.size()) - (suffix() ? 1 : 0);
  EXPECT_EQ(app()._counter_var.get().str(), std::to_string(written) + " images processed");
  // With the suffix the long name, dropped last of the images, failed; the
  // status line names the last one written.
  EXPECT_EQ(app()._status_var.get().str(),
            "Last: " + (suffix() ? kNames[kNames.size() - 2].shown_name : kLongName));
  expect_nothing_evaluated();
}

// The same list as its text, as a binding's %D substitution passes it: Tcl
// quoted every name when it made the text, and splitting it gives each
// name back whole.
TEST_P(HostileNames, DroppedAsListTextAreHandledAsPlainData) {
  const std::vector<tk::Obj> paths = make_files();
  const std::string text = tk::Obj::list(paths).str();
  app()._on_drop(tk::Obj(text));

  expect_log();
  EXPECT_EQ(listing(dir_.path()), expected_folder());
  expect_nothing_evaluated();
}

// Two names that one would become if a name were ever carried as text
// rather than bytes. The dropped file is resized; its twin keeps every byte.
// A dropped name that no file can hold here is one err line instead.
TEST_P(HostileNames, TwinsOfADroppedNameAreNeverTouched) {
  const struct {
    std::string dropped, twin, shown;
  } cases[] = {
#ifdef _WIN32
      // NTFS takes any 16-bit units, so a name may hold a lone surrogate,
      // which a lossy conversion would make U+FFFD (Wine keeps no such
      // name). And a pair of surrogates spelled as two, which no name is:
      // read as one, it would be the name of the real pair.
      {"lone\xED\xA0\xBD.png", "lone\uFFFD.png", "lone\\xED\\xA0\\xBD.png"},
      {"\xED\xB8\x80lone.png", "\uFFFDlone.png", "\\xED\\xB8\\x80lone.png"},
      {"\xED\xA0\xBD\xED\xB8\x80.png", "\U0001F600.png", "\\xED\\xA0\\xBD\\xED\\xB8\\x80.png"},
#else
      // The bytes C0 80, which Tcl reads as its own NUL, beside the name
      // they would be cut to, and a Latin-1 name beside its UTF-8 twin.
      {"a.png\xC0\x80.png", "a.png", "a.png\\xC0\\x80.png"},
      {"caf\xE9.png", "caf\u00e9.png", "caf\\xE9.png"},
#endif
  };
  std::vector<tk::Obj> drop;
  std::vector<bool> made;
  std::vector<std::vector<std::uint8_t>> twins;
  for (const auto& c : cases) {
    try {
      imaging::write_image(dir_.file(c.dropped),
                           imaging::testing::pattern_image(24, 16, {imaging::ColorModel::rgb, 8}), {});
      made.push_back(true);
    } catch (const imaging::Error&) {
      made.push_back(false);
    }
    imaging::write_image(dir_.file(c.twin), imaging::testing::pattern_image(30, 20, {imaging::ColorModel::rgb, 8}), {});
    twins.push_back(read_bytes(dir_.file(c.twin)));
    drop.push_back(tk::path_obj(dir_.file(c.dropped)));
  }
  app()._on_drop(tk::Obj::list(drop));

  const std::vector<OrnavelApp::LogLine> lines = app().log_lines();
  ASSERT_EQ(lines.size(), std::size(cases));
  Names folder;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(read_bytes(dir_.file(c.twin)), twins[i]) << c.twin;
    folder.insert(c.twin);
    if (!made[i]) {
      testing::expect_err_line(lines[i], c.shown);
      continue;
    }
    const std::string out = suffix() ? std::string(c.dropped).insert(c.dropped.size() - 4, "_resized") : c.dropped;
    const std::string shown_out = suffix() ? std::string(c.shown).insert(c.shown.size() - 4, "_resized") : c.shown;
    EXPECT_EQ(lines[i], (OrnavelApp::LogLine{testing::ok_line(c.shown, 40, 26, shown_out), "ok"}));
    EXPECT_EQ(imaging::open_image(dir_.file(out))->header().width, 40) << c.shown;
    folder.insert({c.dropped, out});
  }
  EXPECT_EQ(listing(dir_.path()), folder);
}

// An entry that is not an absolute path is never looked for in the working
// directory, though a file of that name is there; nor is a URI of another
// machine or scheme taken for a path.
TEST_P(HostileNames, EntriesThatAreNoAbsolutePathAreErrLines) {
  imaging::write_image("rel.png", imaging::testing::pattern_image(24, 16, {imaging::ColorModel::rgb, 8}), {});
  const std::vector<std::uint8_t> original = read_bytes("rel.png");
  app()._on_drop(tk::Obj::list({"rel.png", "{./rel.png}", "file://elsewhere/tmp/a.png", "https://example.com/b.png"}));
  EXPECT_EQ(app().log_lines(), (std::vector<OrnavelApp::LogLine>{
                                   {"\u2717  rel.png: not an absolute path", "err"},
                                   {"\u2717  ./rel.png: not an absolute path", "err"},
                                   {"\u2717  file://elsewhere/tmp/a.png: not a file on this machine", "err"},
                                   {"\u2717  https://example.com/b.png: not a file on this machine", "err"},
                               }));
  EXPECT_EQ(read_bytes("rel.png"), original);
  EXPECT_EQ(listing(fs::current_path()), Names{"rel.png"});
  EXPECT_EQ(app()._counter_var.get().str(), "0 images processed");
}

INSTANTIATE_TEST_SUITE_P(SuffixOnAndOff, HostileNames, ::testing::Bool(),
                         testing::suffix_run_name);

}  // namespace
}  // namespace ornavel
