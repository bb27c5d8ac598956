// The window as built: its sizes, sections, looks and handlers, checked
// through Tcl on a real display.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "app/ornavel.h"
#include "tests/app/window.h"

namespace ornavel {
namespace {

using testing::Window;
using Lines = std::vector<OrnavelApp::LogLine>;

TEST_F(Window, OpensAtItsSizeWithTheInitialValues) {
  EXPECT_EQ(str({"wm", "title", "."}), "Ornavel - Vastmoor");
  EXPECT_EQ(num({"winfo", "width", "."}), 620);
  EXPECT_EQ(num({"winfo", "height", "."}), 560);
  EXPECT_EQ(str({"wm", "minsize", "."}), "520 480");
  // The class ties the window to the menu entry's StartupWMClass.
  EXPECT_EQ(str({"winfo", "class", "."}), "Ornavel");
  EXPECT_EQ(cget(".", "-bg"), "#0f0f1a");

  EXPECT_EQ(app()._processed, 0);
  EXPECT_EQ(app()._width_var.get().str(), "1248");
  EXPECT_EQ(str({".settings.panel.width", "get"}), "1248");
  EXPECT_TRUE(app()._suffix_var.get().as_bool());
  EXPECT_EQ(app()._status_var.get().str(), "Ready - drop images to resize");
  EXPECT_EQ(app()._counter_var.get().str(), "0 images processed");
  EXPECT_EQ(cget(".status.text", "-text"), "Ready - drop images to resize");
  EXPECT_EQ(cget(".status.text", "-textvariable"), app()._status_var.name());
  EXPECT_EQ(cget(".status.counter", "-textvariable"), app()._counter_var.name());
  EXPECT_EQ(num({"winfo", "ismapped", app()._overwrite_lbl.path()}), 0);
  EXPECT_TRUE(app().log_lines().empty());
}

TEST_F(Window, SectionsArePackedInBuildOrder) {
  EXPECT_EQ(pack_slaves("."), (std::vector<std::string>{".header", ".settings", ".dropzone", ".log", ".status"}));
  const struct {
    const char* path;
    const char* side;
    const char* fill;
    const char* expand;
    const char* padx;
    const char* pady;
  } cases[] = {
      {".header", "top", "x", "0", "0", "0"},
      {".settings", "top", "x", "0", "20", "14 0"},
      {".dropzone", "top", "both", "1", "20", "14"},
      {".log", "top", "x", "0", "20", "0 6"},
      {".status", "bottom", "x", "0", "0", "0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pack_option(c.path, "-side"), c.side) << c.path;
    EXPECT_EQ(pack_option(c.path, "-fill"), c.fill) << c.path;
    EXPECT_EQ(pack_option(c.path, "-expand"), c.expand) << c.path;
    EXPECT_EQ(pack_option(c.path, "-padx"), c.padx) << c.path;
    EXPECT_EQ(pack_option(c.path, "-pady"), c.pady) << c.path;
  }
  EXPECT_EQ(pack_slaves(".settings.panel"),
            (std::vector<std::string>{".settings.panel.label", ".settings.panel.width", ".settings.panel.suffix"}));
  EXPECT_EQ(pack_option(".settings.panel.width", "-padx"), "8 0");
  EXPECT_EQ(pack_option(".settings.panel.width", "-ipady"), "3");
  EXPECT_EQ(pack_option(".settings.panel.suffix", "-padx"), "22 0");
  EXPECT_EQ(pack_slaves(".dropzone.target.inner"),
            (std::vector<std::string>{".dropzone.target.inner.arrow", ".dropzone.target.inner.caption",
                                      ".dropzone.target.inner.formats"}));
  EXPECT_EQ(pack_option(".dropzone.target.inner.caption", "-pady"), "4 2");
  EXPECT_EQ(str({"place", "info", ".dropzone.target.inner"}), "-in .dropzone.target -x 0 -relx 0.5 -y 0 -rely 0.5 "
                                                              "-width {} -relwidth {} -height {} -relheight {} "
                                                              "-anchor center -bordermode inside");
  EXPECT_EQ(pack_option(".log.caption", "-anchor"), "w");
  EXPECT_EQ(pack_option(".log.text", "-fill"), "x");
  EXPECT_EQ(pack_option(".status.text", "-side"), "left");
  EXPECT_EQ(pack_option(".status.counter", "-side"), "right");
  EXPECT_EQ(pack_option(".status.counter", "-padx"), "12");
}

TEST_F(Window, OnlyTheDropZoneGrowsWithTheWindow) {
  const char* sections[] = {".header", ".settings", ".dropzone", ".log", ".status"};
  auto heights = [&] {
    std::vector<long long> h;
    for (const char* s : sections) h.push_back(num({"winfo", "height", s}));
    return h;
  };
  const std::vector<long long> before = heights();
  tcl({"wm", "geometry", ".", "800x760"});
  update();
  const std::vector<long long> after = heights();
  for (int i : {0, 1, 3, 4}) EXPECT_EQ(after[i], before[i]) << sections[i];
  EXPECT_EQ(after[2], before[2] + 200);
  for (const char* s : sections) EXPECT_EQ(num({"winfo", "width", s}), std::string(s) == ".header" || std::string(s) == ".status" ? 800 : 760) << s;
  // The status bar stays on the bottom edge, the log right above it.
  EXPECT_EQ(num({"winfo", "y", ".status"}) + num({"winfo", "height", ".status"}), 760);
  EXPECT_EQ(num({"winfo", "y", ".log"}) + num({"winfo", "height", ".log"}) + 6, num({"winfo", "y", ".status"}));
  // The zone's content stays centred in it, to the pixel that rounding
  // allows: the placer rounds half the zone and halves the content, so the
  // margin on one side may be one pixel more than on the other.
  for (const auto& [pos, size] : {std::pair{"rootx", "width"}, {"rooty", "height"}}) {
    const long long margin = num({"winfo", pos, ".dropzone.target.inner"}) - num({"winfo", pos, ".dropzone.target"});
    const long long rest = num({"winfo", size, ".dropzone.target"}) - num({"winfo", size, ".dropzone.target.inner"});
    EXPECT_LE(std::abs(2 * margin - rest), 2) << size;
  }
}

TEST_F(Window, ColoursFontsAndTextsAreThePalettes) {
  const struct {
    const char* path;
    const char* option;
    std::string want;
  } cases[] = {
      {".header", "-bg", "#E51463"},
      {".header", "-pady", "14"},
      {".header.title", "-text", "Ornavel"},
      {".header.title", "-fg", "white"},
      {".header.title", "-bg", "#E51463"},
      {".header.subtitle", "-text", "by Vastmoor, a Caldrith brand"},
      {".header.subtitle", "-fg", "#ffffff"},
      {".settings", "-bg", "#0f0f1a"},
      {".settings.panel", "-bg", "#1a1a2e"},
      {".settings.panel", "-padx", "16"},
      {".settings.panel", "-pady", "10"},
      {".settings.panel.label", "-text", "Target width (px):"},
      {".settings.panel.label", "-fg", "#ffffff"},
      {".settings.panel.label", "-bg", "#1a1a2e"},
      {".settings.panel.width", "-width", "6"},
      {".settings.panel.width", "-bg", "#0d0d22"},
      {".settings.panel.width", "-fg", "#ffffff"},
      {".settings.panel.width", "-insertbackground", "#ffffff"},
      {".settings.panel.width", "-relief", "flat"},
      {".settings.panel.width", "-highlightthickness", "1"},
      {".settings.panel.width", "-highlightbackground", "#2a2a45"},
      {".settings.panel.width", "-highlightcolor", "#E51463"},
      {".settings.panel.suffix", "-text", "Add _resized suffix"},
      {".settings.panel.suffix", "-fg", "#ffffff"},
      {".settings.panel.suffix", "-bg", "#1a1a2e"},
      {".settings.panel.suffix", "-activeforeground", "#ffffff"},
      {".settings.panel.suffix", "-activebackground", "#1a1a2e"},
      {".settings.panel.suffix", "-selectcolor", "#1a1a2e"},
      {".settings.panel.suffix", "-highlightthickness", "0"},
      {".settings.panel.suffix", "-cursor", "hand2"},
      {".settings.panel.warning", "-text", "\u26a0 originals will be overwritten"},
      {".settings.panel.warning", "-fg", "#e67e22"},
      {".settings.panel.warning", "-bg", "#1a1a2e"},
      {".dropzone", "-bg", "#0f0f1a"},
      {".dropzone.target", "-bg", "#1a1a2e"},
      {".dropzone.target", "-highlightthickness", "2"},
      {".dropzone.target", "-highlightbackground", "#2a2a45"},
      {".dropzone.target.inner", "-bg", "#1a1a2e"},
      {".dropzone.target.inner.arrow", "-text", "\u2b07"},
      {".dropzone.target.inner.arrow", "-fg", "#E51463"},
      {".dropzone.target.inner.caption", "-text", "Drop images here"},
      {".dropzone.target.inner.caption", "-fg", "#ffffff"},
      {".dropzone.target.inner.formats", "-text", "JPG \u00b7 PNG \u00b7 WEBP \u00b7 BMP \u00b7 GIF \u00b7 TIFF"},
      {".dropzone.target.inner.formats", "-fg", "#ffffff"},
      {".log", "-bg", "#0f0f1a"},
      {".log.caption", "-text", "Activity Log"},
      {".log.caption", "-fg", "#ffffff"},
      {".log.caption", "-bg", "#0f0f1a"},
      {".log.text", "-height", "6"},
      {".log.text", "-width", "80"},  // Tk's default: the packer's fill sets the width
      {".log.text", "-bg", "#111120"},
      {".log.text", "-fg", "#ffffff"},
      {".log.text", "-relief", "flat"},
      {".log.text", "-wrap", "word"},
      {".log.text", "-highlightthickness", "1"},
      {".log.text", "-highlightbackground", "#2a2a45"},
      {".log.text", "-highlightcolor", "#E51463"},  // the ring while focused, as the entry's
      {".log.text", "-state", "disabled"},
      {".status", "-bg", "#09090f"},
      {".status", "-pady", "5"},
      {".status.text", "-fg", "#ffffff"},
      {".status.text", "-bg", "#09090f"},
      {".status.counter", "-fg", "#E51463"},
      {".status.counter", "-bg", "#09090f"},
  };
  for (const auto& c : cases) EXPECT_EQ(cget(c.path, c.option), c.want) << c.path << " " << c.option;
  for (const auto& [tag, colour] : {std::pair{"ok", "#27ae60"}, {"err", "#E51463"}, {"skip", "#ffffff"}}) {
    EXPECT_EQ(str({".log.text", "tag", "cget", tag, "-foreground"}), colour) << tag;
  }
  // The fonts, on a machine with Debian's fonts-open-sans and
  // fonts-inconsolata and neither Segoe UI nor Consolas, as this suite's
  // machines are (scripts/setup.sh): Segoe UI and Consolas where installed
  // is pick_font_families's own test, below.
  if (has_font("Segoe UI") || has_font("Consolas") || !has_font("Open Sans") || !has_font("Inconsolata")) {
    GTEST_SKIP() << "the fonts are checked where Open Sans and Inconsolata stand in for Segoe UI and Consolas";
  }
  const struct {
    const char* path;
    const char* want;
  } fonts[] = {
      {".header.title", "{Open Sans} 22 bold"},
      {".header.subtitle", "{Open Sans} 14 bold"},
      {".settings.panel.label", "{Open Sans} 10"},
      {".settings.panel.width", "{Open Sans} 10"},
      {".settings.panel.suffix", "{Open Sans} 10"},
      {".settings.panel.warning", "{Open Sans} 8"},
      {".dropzone.target.inner.arrow", "{Open Sans} 44"},
      {".dropzone.target.inner.caption", "{Open Sans} 16 bold"},
      {".dropzone.target.inner.formats", "{Open Sans} 9"},
      {".log.caption", "{Open Sans} 8 bold"},
      {".log.text", "Inconsolata 9"},
      {".status.text", "{Open Sans} 9"},
      {".status.counter", "{Open Sans} 9 bold"},
  };
  for (const auto& f : fonts) EXPECT_EQ(cget(f.path, "-font"), f.want) << f.path;
}

TEST(FontFamilies, SegoeUIAndConsolasWhereInstalledElseOpenSansAndInconsolata) {
  const struct {
    std::vector<std::string> installed;
    FontFamilies want;
  } cases[] = {
      {{"Segoe UI", "Consolas", "Open Sans", "Inconsolata"}, {"Segoe UI", "Consolas"}},
      {{"DejaVu Sans", "Open Sans", "Inconsolata"}, {"Open Sans", "Inconsolata"}},
      {{"open sans", "INCONSOLATA"}, {"Open Sans", "Inconsolata"}},
      {{"Segoe UI", "Inconsolata"}, {"Segoe UI", "Inconsolata"}},
      {{"Open Sans", "Consolas"}, {"Open Sans", "Consolas"}},
      // Neither: "Segoe UI" and "Consolas" stay, and Tk substitutes its default.
      {{"DejaVu Sans", "DejaVu Sans Mono", "Open Sans Condensed"}, {"Segoe UI", "Consolas"}},
      {{}, {"Segoe UI", "Consolas"}},
  };
  for (const auto& c : cases) {
    const FontFamilies have = pick_font_families(c.installed);
    EXPECT_EQ(have.ui, c.want.ui) << ::testing::PrintToString(c.installed);
    EXPECT_EQ(have.mono, c.want.mono) << ::testing::PrintToString(c.installed);
  }
}

TEST_F(Window, SetsItsIconInTheThemesSizes) {
  std::vector<std::string> sizes;
  for (int i = 0; i < 6; ++i) {
    const std::string image = "ornavel_icon_" + std::to_string(i);
    sizes.push_back(str({"image", "width", image}) + "x" + str({"image", "height", image}));
  }
  EXPECT_EQ(sizes, (std::vector<std::string>{"16x16", "24x24", "32x32", "48x48", "64x64", "128x128"}));
}

// With the fonts Debian brings in place of Segoe UI, the overwrite warning
// is never cut: at the initial size it ends the row after the check box, and
// where the row has no room for it, down to the smallest window, it reads
// whole on a line of its own under the row.
TEST_F(Window, WarningReadsWholeAtEverySize) {
  if (!has_font("Segoe UI")) {
    ASSERT_TRUE(has_font("Open Sans")) << "fonts-open-sans is not installed (scripts/setup.sh installs it)";
    EXPECT_EQ(str({"font", "actual", cget(".settings.panel.warning", "-font"), "-family"}), "Open Sans");
  }
  const std::string panel = ".settings.panel";
  const std::string warning = app()._overwrite_lbl.path();
  tcl({panel + ".suffix", "invoke"});
  const struct {
    const char* geometry;
    const char* side;  // where the warning is packed
  } cases[] = {
      {"620x560", "left"}, {"520x480", "bottom"}, {"560x480", "bottom"}, {"620x560", "left"}, {"900x600", "left"},
  };
  for (const auto& c : cases) {
    tcl({"wm", "geometry", ".", c.geometry});
    update();
    EXPECT_EQ(num({"winfo", "width", "."}) == 620, std::string(c.geometry).starts_with("620")) << c.geometry;
    EXPECT_EQ(num({"winfo", "ismapped", warning}), 1) << c.geometry;
    // Nothing of the row or the warning is cut: each widget has the width it
    // asks for, and lies inside the panel's padding.
    for (const char* name : {"label", "width", "suffix", "warning"}) {
      const std::string w = panel + "." + name;
      EXPECT_LE(num({"winfo", "reqwidth", w}), num({"winfo", "width", w})) << c.geometry << " " << name;
      EXPECT_LE(num({"winfo", "x", w}) + num({"winfo", "width", w}), num({"winfo", "width", panel}) - 16)
          << c.geometry << " " << name;
      EXPECT_LE(num({"winfo", "y", w}) + num({"winfo", "height", w}), num({"winfo", "height", panel}) - 10)
          << c.geometry << " " << name;
    }
    EXPECT_EQ(pack_option(warning, "-side"), c.side) << c.geometry;
    if (std::string(c.side) == "left") {
      // The warning after the check box, 10 px from it.
      EXPECT_EQ(pack_slaves(panel).back(), warning) << c.geometry;
      EXPECT_EQ(pack_option(warning, "-padx"), "10 0") << c.geometry;
      EXPECT_EQ(num({"winfo", "y", warning}) + num({"winfo", "height", warning}) / 2,
                num({"winfo", "y", panel + ".suffix"}) + num({"winfo", "height", panel + ".suffix"}) / 2)
          << c.geometry;
    } else {
      // Under the row, from its left edge.
      EXPECT_EQ(num({"winfo", "x", warning}), num({"winfo", "x", panel + ".label"})) << c.geometry;
      EXPECT_GE(num({"winfo", "y", warning}),
                num({"winfo", "y", panel + ".width"}) + num({"winfo", "height", panel + ".width"}))
          << c.geometry;
    }
  }
  tcl({panel + ".suffix", "invoke"});
  update();
  EXPECT_EQ(num({"winfo", "ismapped", warning}), 0);
}

TEST_F(Window, WarningFollowsTheSuffixSwitch) {
  const std::string warning = app()._overwrite_lbl.path();
  const std::vector<std::string> row = {".settings.panel.label", ".settings.panel.width", ".settings.panel.suffix"};
  std::vector<std::string> with_warning = row;
  with_warning.push_back(warning);

  for (int round = 0; round < 3; ++round) {
    tcl({".settings.panel.suffix", "invoke"});  // as a click does
    EXPECT_FALSE(app()._suffix_var.get().as_bool());
    EXPECT_EQ(pack_slaves(".settings.panel"), with_warning) << "round " << round;
    EXPECT_EQ(pack_option(warning, "-padx"), "10 0");
    EXPECT_EQ(pack_option(warning, "-side"), "left");
    app()._suffix_var.set(0);  // a write without a change keeps one warning
    EXPECT_EQ(pack_slaves(".settings.panel"), with_warning);
    tcl({".settings.panel.suffix", "invoke"});
    EXPECT_TRUE(app()._suffix_var.get().as_bool());
    EXPECT_EQ(pack_slaves(".settings.panel"), row) << "round " << round;
  }
  update();
  EXPECT_EQ(num({"winfo", "exists", warning}), 1);
}

TEST_F(Window, WidthEntryTakesAnyText) {
  for (const char* text : {"abc", "", "-5", "[exit 1] $x {"}) {
    tcl({".settings.panel.width", "delete", 0, "end"});
    tcl({".settings.panel.width", "insert", 0, text});
    EXPECT_EQ(app()._width_var.get().str(), text);
  }
  update();
  EXPECT_EQ(num({"winfo", "exists", ".__tk__messagebox"}), 0);
}

TEST_F(Window, LogAppendsColouredLinesAndStaysReadOnly) {
  const std::string log = app()._log.path();
  auto type_into_log = [&] {
    // Keys go to the focused window; without the focus they would test
    // nothing. On a desktop shared with other tests' windows (Windows) one
    // of them can take the focus back before ours has it: ask again, a
    // bounded number of times.
    for (int attempt = 0; attempt < 50 && str({"focus"}) != log; ++attempt) {
      tcl({"focus", "-force", log});
      update();
    }
    ASSERT_EQ(str({"focus"}), log);
    for (const char* key : {"a", "Return", "BackSpace"}) tcl({"event", "generate", log, "<KeyPress>", "-keysym", key});
    update();
  };
  type_into_log();
  EXPECT_TRUE(app().log_lines().empty());

  app()._log_msg("\u2713  a.png  \u2192  1248\u00d7936px  \u2192  a_resized.png", "ok");
  app()._log_msg("\u2717  b.png: broken", "err");
  app()._log_msg("Skipped (unsupported format): c.txt");
  app()._log_msg("text with [brackets] {braces} $dollar \\ and \"quotes\";", "err");
  const Lines want = {{"\u2713  a.png  \u2192  1248\u00d7936px  \u2192  a_resized.png", "ok"},
                      {"\u2717  b.png: broken", "err"},
                      {"Skipped (unsupported format): c.txt", "skip"},
                      {"text with [brackets] {braces} $dollar \\ and \"quotes\";", "err"}};
  EXPECT_EQ(app().log_lines(), want);
  // Each line carries its own tag only.
  EXPECT_EQ(str({log, "tag", "names", "1.3"}), "ok");
  EXPECT_EQ(str({log, "tag", "ranges", "ok"}), "1.0 2.0");
  EXPECT_EQ(cget(log, "-state"), "disabled");

  type_into_log();
  EXPECT_EQ(app().log_lines(), want);

  // A long line wraps at word boundaries, and the newest line is in view.
  std::string long_line;
  for (int i = 0; i < 40; ++i) long_line += "word" + std::to_string(i) + " ";
  for (int i = 0; i < 20; ++i) app()._log_msg("line " + std::to_string(i));
  app()._log_msg(long_line, "ok");
  update();
  EXPECT_GT(num({log, "count", "-displaylines", "end-2l", "end-1l"}), 1);
  EXPECT_EQ(tcl({log, "yview"}).elements().at(1).str(), "1.0");
  EXPECT_EQ(app().log_lines().back(), (OrnavelApp::LogLine{long_line, "ok"}));
}

TEST_F(Window, HoverLightsTheZoneAndEveryDropLeavesItIdle) {
  const std::string frame = app()._drop_frame.path();
  const std::string arrow = app()._arrow_lbl.path();
  const std::string caption = app()._drop_lbl.path();
  auto expect_state = [&](std::string_view bg, std::string_view border, const char* when) {
    EXPECT_EQ(cget(frame, "-bg"), bg) << when;
    EXPECT_EQ(cget(frame, "-highlightbackground"), border) << when;
    EXPECT_EQ(cget(frame, "-highlightcolor"), border) << when;  // the ring's colour while focused
    EXPECT_EQ(cget(arrow, "-bg"), bg) << when;
    EXPECT_EQ(cget(caption, "-bg"), bg) << when;
    EXPECT_EQ(cget(".dropzone.target.inner", "-bg"), "#1a1a2e") << when;
    EXPECT_EQ(cget(".dropzone.target.inner.formats", "-bg"), "#1a1a2e") << when;
  };
  expect_state("#1a1a2e", "#2a2a45", "at start");
  // tkdnd focuses the target on entering, and a focused ring is drawn in
  // -highlightcolor, which expect_state checks beside -highlightbackground.
  // So the test needs no keyboard focus of its own, which the other window
  // tests on the display could take from it.
  app()._on_drag_enter();
  update();
  expect_state("#1e2a45", "#E51463", "hovered");
  app()._on_drag_leave();
  expect_state("#1a1a2e", "#2a2a45", "after leaving");
  app()._on_drag_enter();
  app()._on_drop(tk::Obj::list({}));
  expect_state("#1a1a2e", "#2a2a45", "after a drop");
  app()._on_drag_enter();
  app()._on_drop(tk::Obj("{unbalanced"));
  expect_state("#1a1a2e", "#2a2a45", "after a bad drop");
}

// The drop target as tkdnd sees it: registered for files, with the three
// events bound to commands that take tkdnd's fields as words.
TEST_F(Window, DropsReachTheBatchAsExactPaths) {
  const std::string frame = app()._drop_frame.path();
#ifdef _WIN32
  // The drop target keeps the type it was registered for.
  EXPECT_EQ(str({"bind", frame, "<<DropTargetTypes>>"}), "DND_Files");
#else
  // tkdnd stores the file-list type under its X11 name.
  EXPECT_EQ(str({"bind", frame, "<<DropTargetTypes>>"}), "text/uri-list");
#endif
  EXPECT_EQ(str({"bind", ".dropzone.target.inner.caption", "<<DropTargetTypes>>"}), "");
  for (const char* event : {"<<DropEnter>>", "<<DropLeave>>"}) {
    const std::vector<tk::Obj> script = tcl({"bind", frame, event}).elements();
    ASSERT_EQ(script.size(), 2u) << event;
    EXPECT_EQ(script[1].str(), "%A") << event;
    EXPECT_EQ(str({script[0], "copy"}), "copy") << event;
  }
  const std::vector<tk::Obj> drop = tcl({"bind", frame, "<<Drop>>"}).elements();
  ASSERT_EQ(drop.size(), 3u);
  EXPECT_EQ(drop[1].str(), "%A");
  EXPECT_EQ(drop[2].str(), "%D");
  auto dropped = [&](const tk::Obj& data) {
    // The action tkdnd proposed comes back unchanged.
    EXPECT_EQ(str({drop[0], "copy", data}), "copy");
  };

  // Absolute paths of this system, which alone name a file.
#ifdef _WIN32
  const std::string folder = "C:\\odd dir\\";
  dropped(tk::Obj("{C:\\My Photos\\a.txt}"));
#else
  const std::string folder = "/tmp/odd dir/";
  // One path with spaces, as tkdnd quotes it.
  dropped(tk::Obj("{/tmp/My Photos/a.txt}"));
#endif
  // Names that would do harm if they were ever evaluated, in drop order.
  const char* names[] = {"[exit 3].txt", "$env(HOME) {x}.txt", "semi;colon \"q\".doc", "back\\slash.txt",
                         "caf\u00e9 \u65e5\u672c \U0001F600.txt", "holiday", "} {.txt"};
  std::vector<tk::Obj> paths;
  for (const char* name : names) paths.push_back(folder + name);
  dropped(tk::Obj::list(paths));

  Lines want = {{"Skipped (unsupported format): a.txt", "skip"}};
  for (const char* name : names) want.push_back({std::string("Skipped (unsupported format): ") + name, "skip"});
#ifdef _WIN32
  want[4].text = "Skipped (unsupported format): slash.txt";  // a backslash ends a folder's name
#else
  want[4].text = "Skipped (unsupported format): back\\\\slash.txt";  // the log doubles a backslash
#endif
  EXPECT_EQ(app().log_lines(), want);
}

TEST_F(Window, DropThatIsNoListIsOneErrorLine) {
  for (const char* data : {"{/tmp/a.png", "\"/tmp/a b.png", "{a}b.png"}) {
    app()._on_drop(tk::Obj(data));
  }
  update();
  const Lines lines = app().log_lines();
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) {
    EXPECT_EQ(line.tag, "err");
    EXPECT_EQ(line.text.rfind("\u2717  Dropped data is not a list of files: ", 0), 0u) << line.text;
  }
  EXPECT_NE(lines[0].text.find("unmatched open brace in list"), std::string::npos) << lines[0].text;
  EXPECT_EQ(num({"winfo", "exists", ".bgerrorDialog"}), 0);
}

// ---------------------------------------------------------------- every DPI
//
// The same window on three screens: 96 DPI, and twice that stated by the X
// screen or by the desktop's Xft.dpi; and the window started at 96 DPI and
// then moved to a monitor of 192, laid out anew there. Each row below
// holds its values at both, literally.

struct Dpi96 {
  static const std::string& display() { return testing::private_display(); }
  static constexpr bool hidpi = false;
  static constexpr bool moved = false;
};
#ifdef _WIN32
// Windows gives every program the DPI of its settings, which a test cannot
// change for itself alone: the screens at 192 DPI are X servers of their own.
struct ScreenAt192Dpi : Dpi96 {
  static constexpr bool hidpi = true;
};
struct XftDpi192 : Dpi96 {
  static constexpr bool hidpi = true;
};
#else
struct ScreenAt192Dpi {
  static const std::string& display() { return testing::display_at_192_dpi(); }
  static constexpr bool hidpi = true;
  static constexpr bool moved = false;
};
struct XftDpi192 {
  static const std::string& display() { return testing::display_with_xft_dpi_192(); }
  static constexpr bool hidpi = true;
  static constexpr bool moved = false;
};
#endif
struct MovedTo192Dpi : Dpi96 {
  static constexpr bool hidpi = true;
  static constexpr bool moved = true;
};

template <class Screen>
class AnyDpi : public Window {
 protected:
  const std::string& display() override { return Screen::display(); }
  void SetUp() override {
#ifdef _WIN32
    if (Screen::hidpi && !Screen::moved) {
      GTEST_SKIP() << "a screen at 192 DPI is an X server's or Xft.dpi's, which Windows has not";
    }
#endif
    Window::SetUp();
    if (Screen::moved) change_dpi(192);
  }
  // The value on this screen of a size that is `at96` at 96 DPI.
  static const char* at(const char* at96, const char* at192) { return Screen::hidpi ? at192 : at96; }
  static long long at(long long at96, long long at192) { return Screen::hidpi ? at192 : at96; }
};

struct ScreenNames {
  template <class Screen>
  static std::string GetName(int) {
    if (std::is_same_v<Screen, Dpi96>) return "Dpi96";
    if (std::is_same_v<Screen, MovedTo192Dpi>) return "MovedTo192Dpi";
    return std::is_same_v<Screen, ScreenAt192Dpi> ? "ScreenAt192Dpi" : "XftDpi192";
  }
};
using Screens = ::testing::Types<Dpi96, ScreenAt192Dpi, XftDpi192, MovedTo192Dpi>;
TYPED_TEST_SUITE(AnyDpi, Screens, ScreenNames);

TYPED_TEST(AnyDpi, EverySizeFollowsTheDpiAndEveryPartIsWhole) {
  EXPECT_EQ(this->num({"winfo", "width", "."}), this->at(620, 1240));
  EXPECT_EQ(this->num({"winfo", "height", "."}), this->at(560, 1120));
  EXPECT_EQ(this->str({"wm", "minsize", "."}), this->at("520 480", "1040 960"));
  // Pixels per point, so that fonts grow with the DPI, Xft.dpi's included.
  // Tk keeps it as the screen's size in whole millimetres, hence the margin.
  EXPECT_NEAR(std::stod(this->str({"tk", "scaling"})), this->at(96, 192) / 72.0, 0.01);

  // Options of the widgets themselves, and of the packer that places them.
  const struct {
    const char* path;
    const char* option;
    const char* at96;
    const char* at192;
  } options[] = {
      {".header", "-pady", "14", "28"},
      {".settings.panel", "-padx", "16", "32"},
      {".settings.panel", "-pady", "10", "20"},
      {".settings.panel.width", "-highlightthickness", "1", "2"},
      {".settings.panel.width", "-insertwidth", "2", "4"},
      {".dropzone.target", "-highlightthickness", "2", "4"},
      {".log.text", "-highlightthickness", "1", "2"},
      {".status", "-pady", "5", "10"},
  }, packed[] = {
      {".settings", "-padx", "20", "40"},
      {".settings", "-pady", "14 0", "28 0"},
      {".settings.panel.width", "-padx", "8 0", "16 0"},
      {".settings.panel.width", "-ipady", "3", "6"},
      {".settings.panel.suffix", "-padx", "22 0", "44 0"},
      {".dropzone", "-padx", "20", "40"},
      {".dropzone", "-pady", "14", "28"},
      {".dropzone.target.inner.caption", "-pady", "4 2", "8 4"},
      {".log", "-padx", "20", "40"},
      {".log", "-pady", "0 6", "0 12"},
      {".status.text", "-padx", "12", "24"},
      {".status.counter", "-padx", "12", "24"},
  };
  for (const auto& o : options) {
    EXPECT_EQ(this->cget(o.path, o.option), this->at(o.at96, o.at192)) << o.path << " " << o.option;
  }
  for (const auto& p : packed) {
    EXPECT_EQ(this->pack_option(p.path, p.option), this->at(p.at96, p.at192)) << p.path << " " << p.option;
  }

  for (const char* path : {".dropzone.target.inner.arrow", ".dropzone.target.inner.caption",
                           ".dropzone.target.inner.formats", ".settings.panel.label", ".settings.panel.width",
                           ".settings.panel.suffix", ".status.text", ".status.counter"}) {
    EXPECT_TRUE(this->shown_whole(path));
  }

  // The check box's indicator: Tk's own, 11 pixels wide, at 96 DPI; at 192
  // the same box drawn twice as large, each pixel 2 by 2.
  const std::string suffix = ".settings.panel.suffix";
  EXPECT_EQ(this->cget(suffix, "-indicatoron"), this->at("1", "0"));
  if (TypeParam::hidpi) {
    const std::string off = this->cget(suffix, "-image"), on = this->cget(suffix, "-selectimage");
    for (const std::string& box : {off, on}) {
      EXPECT_EQ(this->str({"image", "height", box}), "22") << box;
      EXPECT_EQ(this->str({box, "get", 1, 1}), "83 83 98") << box;     // the ring, 2 pixels wide
      EXPECT_EQ(this->str({box, "get", 21, 21}), "83 83 98") << box;
      EXPECT_EQ(this->str({box, "get", 2, 2}), "26 26 46") << box;     // PANEL inside
      EXPECT_EQ(this->str({box, "get", 19, 19}), "26 26 46") << box;
    }
    // The check mark's tip, top right, and its foot.
    for (const auto& [x, y] : {std::pair{17, 5}, {9, 17}}) {
      EXPECT_EQ(this->str({on, "get", x, y}), "255 255 255") << x << "," << y;
      EXPECT_EQ(this->str({off, "get", x, y}), "26 26 46") << x << "," << y;
    }
  }

  // The icon theme's sizes that the window's scaled icon sizes call for.
  std::vector<std::string> icons;
  const std::string images = this->str({"image", "names"});
  for (int i = 0; this->num({"lsearch", "-exact", images, "ornavel_icon_" + std::to_string(i)}) >= 0; ++i) {
    icons.push_back(this->str({"image", "width", "ornavel_icon_" + std::to_string(i)}));
  }
  const std::vector<std::string> want = TypeParam::hidpi
                                             ? std::vector<std::string>{"32", "48", "64", "128", "256"}
                                             : std::vector<std::string>{"16", "24", "32", "48", "64", "128"};
  EXPECT_EQ(icons, want);
}

// The overwrite warning reads whole at every window width, from the
// smallest up: after the check box with its gap while the row has room for
// both, else on a line of its own under the row.
TYPED_TEST(AnyDpi, WarningReadsWholeAtEveryWidth) {
  const std::string panel = ".settings.panel";
  const std::string warning = this->app()._overwrite_lbl.path();
  this->tcl({panel + ".suffix", "invoke"});
  bool seen_on_row = false, seen_under = false;
#ifdef _WIN32
  // Under Wine each resize of the window waits on the X server's answer,
  // up to a second on a loaded machine: every twentieth width.
  const long long step = 20;
#else
  const long long step = 1;
#endif
  for (long long width = this->at(520, 1040); width <= this->at(680, 1360); width += step) {
    this->tcl({"wm", "geometry", ".", std::to_string(width) + "x" + std::to_string(this->at(480, 960))});
    this->update();
    ASSERT_TRUE(this->shown_whole(warning)) << "at " << width;
    ASSERT_LE(this->num({"winfo", "x", warning}) + this->num({"winfo", "width", warning}),
              this->num({"winfo", "width", panel}) - this->at(16, 32))
        << "at " << width;
    if (this->pack_option(warning, "-side") == "left") {
      seen_on_row = true;
      const long long row_end = this->num({"winfo", "x", panel + ".suffix"}) + this->num({"winfo", "width", panel + ".suffix"});
      ASSERT_EQ(this->num({"winfo", "x", warning}) - row_end, this->at(10, 20)) << "at " << width;
    } else {
      seen_under = true;
      ASSERT_EQ(this->num({"winfo", "x", warning}), this->num({"winfo", "x", panel + ".label"})) << "at " << width;
      ASSERT_EQ(this->pack_option(warning, "-pady"), this->at("6 0", "12 0")) << "at " << width;
    }
  }
  EXPECT_TRUE(seen_on_row);
  EXPECT_TRUE(seen_under);
}

}  // namespace
}  // namespace ornavel
