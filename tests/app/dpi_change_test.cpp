// The window moved to a monitor of another DPI: laid out anew, it looks as
// one started at that DPI, and keeps what the user has.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <map>
#include <ostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/ornavel.h"
#include "tests/app/window.h"
#include "tests/imaging/testing.h"
#include "tests/resize/hostile.h"
#include "tk/dnd.h"
#include "tk/interp.h"
#include "tk/widget.h"

namespace ornavel {
namespace {

using testing::Window;
using Lines = std::vector<OrnavelApp::LogLine>;

// Everything of the window that its scale decides, by name: each widget's
// every option, how it is packed or placed, the size it asks for and the
// place and size it has, its font's height in pixels and the size of its
// images; the main window's size and minimum size, `tk scaling` and the
// sizes of its icons.
std::map<std::string, std::string> look(Tcl_Interp* interp) {
  auto str = [&](std::initializer_list<tk::Obj> words) { return tk::call(interp, words).str(); };
  std::map<std::string, std::string> seen;
  seen["size"] = str({"winfo", "width", "."}) + "x" + str({"winfo", "height", "."});
  seen["minsize"] = str({"wm", "minsize", "."});
  char scaling[32];
  std::snprintf(scaling, sizeof scaling, "%.2f", std::stod(str({"tk", "scaling"})));
  seen["tk scaling"] = scaling;
  std::vector<std::string> icons;
  for (const tk::Obj& image : tk::call(interp, {"image", "names"}).elements()) {
    if (image.str().starts_with("ornavel_icon_")) icons.push_back(str({"image", "width", image}));
  }
  std::sort(icons.begin(), icons.end(), [](auto& a, auto& b) { return std::stoi(a) < std::stoi(b); });
  for (const std::string& icon : icons) seen["icons"] += icon + " ";

  std::function<void(const std::string&)> visit = [&](const std::string& path) {
    for (const tk::Obj& option : tk::call(interp, {path, "configure"}).elements()) {
      const std::vector<tk::Obj> spec = option.elements();
      if (spec.size() != 5) continue;  // an alias, as -bd is of -borderwidth
      const std::string name = spec[0].str(), value = spec[4].str();
      seen[path + " " + name] = value;
      if (name == "-font") {
        seen[path + " font linespace"] = str({"font", "metrics", value, "-displayof", path, "-linespace"});
      }
      if ((name == "-image" || name == "-selectimage") && !value.empty()) {
        seen[path + " " + name + " size"] = str({"image", "width", value}) + "x" + str({"image", "height", value});
      }
    }
    const std::string manager = str({"winfo", "manager", path});
    if (manager == "pack" || manager == "place") seen[path + " " + manager] = str({manager, "info", path});
    for (const char* what : {"reqwidth", "reqheight", "x", "y", "width", "height"}) {
      seen[path + " " + what] = str({"winfo", what, path});
    }
    for (const tk::Obj& child : tk::call(interp, {"winfo", "children", path}).elements()) visit(child.str());
  };
  for (const tk::Obj& child : tk::call(interp, {"winfo", "children", "."}).elements()) visit(child.str());
  return seen;
}

// Each name whose value differs, with both values: "have X, want Y".
std::vector<std::string> differences(const std::map<std::string, std::string>& have,
                                     const std::map<std::string, std::string>& want) {
  std::vector<std::string> found;
  for (const auto& [name, value] : want) {
    const auto it = have.find(name);
    if (it == have.end()) found.push_back(name + ": missing, want \"" + value + "\"");
    else if (it->second != value) found.push_back(name + ": have \"" + it->second + "\", want \"" + value + "\"");
  }
  for (const auto& [name, value] : have) {
    if (!want.contains(name)) found.push_back(name + ": have \"" + value + "\", want none");
  }
  return found;
}

// A window of its own on `display`, beside the fixture's.
class OpenWindow {
 public:
  explicit OpenWindow([[maybe_unused]] const std::string& display) {
#ifndef _WIN32
    const std::string before = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    ::setenv("DISPLAY", display.c_str(), 1);
#endif
    interp_.emplace(tk::Interp::with_tk());
    tk::load_dnd(*interp_);
    app_.emplace(tk::Widget::root(*interp_));
#ifndef _WIN32
    ::setenv("DISPLAY", before.c_str(), 1);
#endif
    tk::update(*interp_);
  }
  // Its DPI never changes, and its `tk scaling` stays the screen's.
  ~OpenWindow() {
    app_.reset();
    interp_.reset();
  }
  Tcl_Interp* interp() { return interp_->get(); }

 private:
  std::optional<tk::Interp> interp_;
  std::optional<OrnavelApp> app_;
};

// A window started on one screen and moved from monitor to monitor, and
// the screen of the window it must then look like.
struct Moves {
  const char* name;
  const std::string& (*start)();
  // Each DPI that Windows sends, and the one the window takes for it.
  std::vector<std::pair<int, int>> dpis;
  const std::string& (*fresh)();
  friend void PrintTo(const Moves& moves, std::ostream* os) { *os << moves.name; }
};

class DpiChange : public Window, public ::testing::WithParamInterface<Moves> {
 protected:
  const std::string& display() override { return GetParam().start(); }
};

TEST_P(DpiChange, LooksAsAWindowStartedAtTheNewDpi) {
  std::map<std::string, std::string> want;
  {
    OpenWindow fresh(GetParam().fresh());
    want = look(fresh.interp());
  }
  for (const auto& [sent, taken] : GetParam().dpis) {
#ifdef _WIN32
    // The rectangle that Windows would suggest for the DPI taken.
    testing::send_dpi_changed(interp(), sent, testing::scaled_frame(interp(), taken / (96 * app()._scale)));
    update();
#else
    ASSERT_EQ(sent, taken) << "X11 sends no DPI of its own: the bounds are Windows'";
    change_dpi(sent);
#endif
    EXPECT_EQ(app()._scale, taken / 96.0) << "after " << sent;
  }
  EXPECT_EQ(differences(look(interp()), want), std::vector<std::string>{});
}

const Moves kMoves[] = {
#ifdef _WIN32
    // Windows has one desktop, at the DPI of its settings (96 under Wine):
    // a move there and back, and moves out of bounds, which the window
    // takes as it takes an out-of-bounds DPI at start: as the system's DPI.
    {"From96To144AndBack", testing::private_display, {{144, 144}, {96, 96}}, testing::private_display},
    {"From144To1000", testing::private_display, {{144, 144}, {1000, 96}}, testing::private_display},
    {"From144To20", testing::private_display, {{144, 144}, {20, 96}}, testing::private_display},
#else
    {"From96To144", testing::private_display, {{144, 144}}, testing::display_at_144_dpi},
    {"From192To96", testing::display_at_192_dpi, {{96, 96}}, testing::private_display},
    {"From96To192To144", testing::private_display, {{192, 192}, {144, 144}}, testing::display_at_144_dpi},
#endif
};
INSTANTIATE_TEST_SUITE_P(, DpiChange, ::testing::ValuesIn(kMoves),
                         [](const ::testing::TestParamInfo<Moves>& info) { return std::string(info.param.name); });

// What the user has outlives a move: the settings, the log's lines with
// their colours, the counter and the status line, the keyboard focus, and
// a batch under way, which goes on writing into the log laid out anew.
TEST_F(Window, ChangeOfDpiKeepsWhatTheUserHas) {
  imaging::testing::ScratchDir scratch;
  std::vector<std::string> files;
  for (const char* name : {"a.png", "b.png", "c.png"}) {
    files.push_back(scratch.file(name));
    testing::write_image(files.back(), 40, 30);
  }
  const std::string log = app()._log.path();
  const std::string warning = app()._overwrite_lbl.path();
  app()._width_var.set("20");
  tcl({".settings.panel.suffix", "invoke"});
  app()._process_files({files[0], scratch.file("notes.txt")});
  app()._log_msg("text with [brackets] {braces} $dollar \\ and \"quotes\";", "err");
  tcl({"focus", "-force", ".settings.panel.width"});
  update();
  const Lines before = {{testing::ok_line("a.png", 20, 15, "a.png"), "ok"},
                        {"Skipped (unsupported format): notes.txt", "skip"},
                        {"text with [brackets] {braces} $dollar \\ and \"quotes\";", "err"}};
  ASSERT_EQ(app().log_lines(), before);

  change_dpi(144);
  EXPECT_EQ(app()._scale, 1.5);
  EXPECT_EQ(str({".settings.panel.width", "get"}), "20");
  EXPECT_FALSE(app()._suffix_var.get().as_bool());
  EXPECT_TRUE(shown_whole(warning));
  EXPECT_EQ(pack_option(warning, "-padx"), "15 0");
  EXPECT_EQ(app().log_lines(), before);
  for (const auto& [tag, colour] : {std::pair{"ok", "#27ae60"}, {"err", "#E51463"}, {"skip", "#ffffff"}}) {
    EXPECT_EQ(str({log, "tag", "cget", tag, "-foreground"}), colour) << tag;
  }
  EXPECT_EQ(cget(log, "-state"), "disabled");
  EXPECT_EQ(cget(".status.counter", "-text"), "1 image processed");
  EXPECT_EQ(cget(".status.text", "-text"), "Last: a.png");
  // The window's own focus, which another test's window on a shared
  // desktop cannot take from it.
  EXPECT_EQ(str({"focus", "-lastfor", "."}), ".settings.panel.width");

  // Back to 96 DPI while a batch runs: as its first file is counted.
  bool moved = false;
  const tk::Trace move_back = app()._counter_var.trace_write([&] {
    if (!std::exchange(moved, true)) change_dpi(96);
  });
  app()._process_files({files[1], files[2]});
  update();
  EXPECT_TRUE(moved);
  EXPECT_EQ(app()._scale, 1.0);
  Lines want = before;
  want.push_back({testing::ok_line("b.png", 20, 15, "b.png"), "ok"});
  want.push_back({testing::ok_line("c.png", 20, 15, "c.png"), "ok"});
  EXPECT_EQ(app().log_lines(), want);
  EXPECT_EQ(cget(".status.counter", "-text"), "3 images processed");
  EXPECT_EQ(cget(".status.text", "-text"), "Last: c.png");
  EXPECT_EQ(pack_option(warning, "-padx"), "10 0");
}

#ifdef _WIN32
// Windows suggests where the window goes at its new DPI, so that it lands
// on the monitor that told of it: the frame goes there, and its inside
// takes the size Windows gave, over the window's own. The message reaches
// the window through whichever frame Tk has made for it last.
TEST_F(Window, GoesWhereWindowsSuggests) {
  const std::string first_frame = str({"wm", "frame", "."});
  tcl({"wm", "attributes", ".", "-toolwindow", 1});
  update();
  ASSERT_NE(str({"wm", "frame", "."}), first_frame) << "Tk kept the frame: the test shows nothing";

  const testing::ScreenRect suggested = testing::scaled_frame(interp(), 1.6, 40, 30);
  testing::send_dpi_changed(interp(), 144, suggested);
  update();
  EXPECT_EQ(app()._scale, 1.5);
  EXPECT_EQ(testing::frame_rect(interp()), suggested);
  EXPECT_EQ(num({"winfo", "width", "."}), 992);
  EXPECT_EQ(num({"winfo", "height", "."}), 896);
  EXPECT_EQ(str({"wm", "minsize", "."}), "780 720");
}
#endif

}  // namespace
}  // namespace ornavel
