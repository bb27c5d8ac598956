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

// A 255-byte name, the longest a Linux file system takes: with "_resized"
// added it is too long to create.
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
    {"a\\b.png", "a\\b_resized.png", "a\\\\b.png", "a\\\\b_resized.png"},
    {"\\.png", "\\_resized.png", "\\\\.png", "\\\\_resized.png"},
    {";.png", ";_resized.png"},
    {"\".png", "\"_resized.png"},
    {"new\nline.png", "new\nline_resized.png", "new\\nline.png", "new\\nline_resized.png"},
    {"%s%n%x%%.png", "%s%n%x%%_resized.png"},
    {" -nonewline $x; exit 1 .png", " -nonewline $x; exit 1 _resized.png"},
    {"`touch pwned`$(touch pwned).png", "`touch pwned`$(touch pwned)_resized.png"},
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
    {"nel\xC2\x85.png", "nel\xC2\x85_resized.png", "nel\\u0085.png", "nel\\u0085_resized.png"},
    {"del\x7F.png", "del\x7F_resized.png", "del\\x7F.png", "del\\x7F_resized.png"},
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

  // The log as it must read after one drop of make_files(): one line per
  // file, whatever its name holds.
  std::vector<OrnavelApp::LogLine> expected_log() const {
    std::vector<OrnavelApp::LogLine> lines;
    for (const Hostile& h : kNames) {
      if (suffix() && h.out.empty()) {
        lines.push_back({"\u2717  " + h.shown_name + ": writing " + kLongName.substr(0, 251) + "_resized.png" +
                             ": File name too long",
                         "err"});
      } else {
        lines.push_back({testing::ok_line(h.shown_name, 40, 26, suffix() ? h.shown_out : h.shown_name),
                         "ok"});
      }
    }
    // A file named just "{" or "}" is that file, braces and all, and has no
    // image extension.
    for (const char* brace : {"{", "}"}) lines.push_back({std::string("Skipped (unsupported format): ") + brace, "skip"});
    return lines;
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
#ifdef _WIN32
  GTEST_SKIP() << "FIXME: the names hold characters that Windows does not allow in a file name";
#endif
  const std::vector<tk::Obj> paths = make_files();
  app()._on_drop(tk::Obj::list(paths));

  EXPECT_EQ(app().log_lines(), expected_log());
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
#ifdef _WIN32
  GTEST_SKIP() << "FIXME: the names hold characters that Windows does not allow in a file name";
#endif
  const std::vector<tk::Obj> paths = make_files();
  const std::string text = tk::Obj::list(paths).str();
  app()._on_drop(tk::Obj(text));

  EXPECT_EQ(app().log_lines(), expected_log());
  EXPECT_EQ(listing(dir_.path()), expected_folder());
  expect_nothing_evaluated();
}

// Two names that Tcl's text would make one: the bytes C0 80 (which Tcl
// reads as its own NUL) beside the name they would be cut to, and a Latin-1
// name beside its UTF-8 twin. The dropped file is resized; its twin keeps
// every byte.
TEST_P(HostileNames, TwinsOfADroppedNameAreNeverTouched) {
#ifdef _WIN32
  GTEST_SKIP() << "FIXME: the names hold characters that Windows does not allow in a file name";
#endif
  const struct {
    std::string dropped, twin, shown;
  } cases[] = {
      {"a.png\xC0\x80.png", "a.png", "a.png\\xC0\\x80.png"},
      {"caf\xE9.png", "caf\u00e9.png", "caf\\xE9.png"},
  };
  std::vector<tk::Obj> drop;
  std::vector<std::vector<std::uint8_t>> twins;
  for (const auto& c : cases) {
    imaging::write_image(dir_.file(c.dropped), imaging::testing::pattern_image(24, 16, {imaging::ColorModel::rgb, 8}),
                         {});
    imaging::write_image(dir_.file(c.twin), imaging::testing::pattern_image(30, 20, {imaging::ColorModel::rgb, 8}), {});
    twins.push_back(read_bytes(dir_.file(c.twin)));
    drop.push_back(tk::path_obj(dir_.file(c.dropped)));
  }
  app()._on_drop(tk::Obj::list(drop));

  std::vector<OrnavelApp::LogLine> want;
  Names folder;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const std::string out = suffix() ? std::string(c.dropped).insert(c.dropped.size() - 4, "_resized") : c.dropped;
    const std::string shown_out = suffix() ? std::string(c.shown).insert(c.shown.size() - 4, "_resized") : c.shown;
    want.push_back({testing::ok_line(c.shown, 40, 26, shown_out), "ok"});
    EXPECT_EQ(read_bytes(dir_.file(c.twin)), twins[i]) << c.twin;
    EXPECT_EQ(imaging::open_image(dir_.file(out))->header().width, 40) << c.shown;
    folder.insert({c.dropped, c.twin, out});
  }
  EXPECT_EQ(app().log_lines(), want);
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
