#include "app/ornavel.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>

#include "text/text.h"
#include "tk/screen.h"

namespace ornavel {

// The program's icon as PNG files, made at build time from the ones the
// package installs into the icon theme.
extern const std::span<const std::span<const std::uint8_t>> WINDOW_ICONS;

namespace {

// `wanted` where it is installed, else its counterpart where that is, else
// `wanted` for Tk to substitute.
std::string pick(const std::vector<std::string>& installed, std::string_view wanted, std::string_view counterpart) {
  auto has = [&](std::string_view family) {
    return std::any_of(installed.begin(), installed.end(),
                       [&](const std::string& name) { return text::equal_nocase(name, family); });
  };
  return std::string(has(wanted) || !has(counterpart) ? wanted : counterpart);
}

// A PNG's width, from its IHDR chunk (bytes 16 to 19, big-endian). The
// icons are made at build time, square, from the icon theme's files.
std::uint32_t png_width(std::span<const std::uint8_t> png) {
  if (png.size() < 24) return 0;
  return std::uint32_t(png[16]) << 24 | std::uint32_t(png[17]) << 16 | std::uint32_t(png[18]) << 8 | png[19];
}

// The icons for a window scaled by `scale`: for each of the sizes that
// window managers ask for at 96 DPI, the smallest icon at least that size
// scaled (the largest where none is), each once and smallest first. At 96
// DPI these are the icon theme's sizes from 16 to 128.
std::vector<std::span<const std::uint8_t>> icons_for(double scale) {
  std::vector<std::span<const std::uint8_t>> sizes(WINDOW_ICONS.begin(), WINDOW_ICONS.end());
  std::sort(sizes.begin(), sizes.end(), [](auto a, auto b) { return png_width(a) < png_width(b); });
  std::vector<std::span<const std::uint8_t>> chosen;
  if (sizes.empty()) return chosen;
  for (const int base : {16, 24, 32, 48, 64, 128}) {
    const double wanted = std::round(base * scale);
    auto icon = std::find_if(sizes.begin(), sizes.end(), [&](auto png) { return png_width(png) >= wanted; });
    if (icon == sizes.end()) --icon;
    if (chosen.empty() || chosen.back().data() != icon->data()) chosen.push_back(*icon);
  }
  return chosen;
}

// Gives the window its icon, so that window managers and task bars show it
// even where no menu entry ties the window to the icon theme. Each PNG goes
// to Tk as a byte array ("binary decode hex"), never as text.
void set_icon(const tk::Widget& root, double scale) {
  static constexpr char kHex[] = "0123456789abcdef";
  // The icons of an earlier scale go first: there may have been more.
  for (const tk::Obj& image : tk::call(root.interp(), {"image", "names"}).elements()) {
    if (image.str().starts_with("ornavel_icon_")) tk::call(root.interp(), {"image", "delete", image});
  }
  std::vector<tk::Obj> words = {"wm", "iconphoto", root.path(), "-default"};
  const std::vector<std::span<const std::uint8_t>> icons = icons_for(scale);
  for (std::size_t i = 0; i < icons.size(); ++i) {
    std::string hex;
    hex.reserve(icons[i].size() * 2);
    for (const std::uint8_t byte : icons[i]) {
      hex += kHex[byte >> 4];
      hex += kHex[byte & 15];
    }
    const tk::Obj png = tk::call(root.interp(), {"binary", "decode", "hex", hex});
    const std::string name = "ornavel_icon_" + std::to_string(i);
    tk::call(root.interp(), {"image", "create", "photo", name, "-format", "png", "-data", png});
    words.emplace_back(name);
  }
  tk::call(root.interp(), words);
}

// tkdnd takes the result of its event bindings as the drop action. The
// handlers choose none of their own, so the commands hand back the action
// tkdnd proposed (%A) and its default applies.
tk::Obj proposed_action(std::span<Tcl_Obj* const> args) { return args.empty() ? tk::Obj() : tk::Obj(args[0]); }

}  // namespace

FontFamilies pick_font_families(const std::vector<std::string>& installed) {
  return {pick(installed, "Segoe UI", "Open Sans"), pick(installed, "Consolas", "Inconsolata")};
}

OrnavelApp::OrnavelApp(tk::Widget root_window) : root(std::move(root_window)) {
  Tcl_Interp* interp = root.interp();
  // A screen's own DPI comes from its size in whole millimetres (a 96 DPI
  // screen 1280 pixels wide reads as 95.9), so the DPI is taken in whole
  // dots per inch.
  _set_scale(std::round(tk::desktop_dpi(interp)));
  tk::call(interp, {"wm", "title", root.path(), "Ornavel - Vastmoor"});
  tk::call(interp, {"wm", "geometry", root.path(), std::to_string(_px(620)) + "x" + std::to_string(_px(560))});
  root.configure({"-bg", BG});
  _processed = 0;
  // The fonts are chosen once, from the families installed at start-up.
  std::vector<std::string> families;
  for (const tk::Obj& family : tk::call(interp, {"font", "families"}).elements()) {
    families.push_back(family.str());
  }
  _fonts = pick_font_families(families);
  // What the user has set and what the run has done live in these, not in
  // the widgets that show them, which a change of DPI makes anew.
  _width_var = tk::Var(interp, "ornavel_width", "1248");
  _suffix_var = tk::Var(interp, "ornavel_suffix", 1);
  _status_var = tk::Var(interp, "ornavel_status", "Ready - drop images to resize");
  _counter_var = tk::Var(interp, "ornavel_counter", "0 images processed");
  // The commands and the trace that lead back into this object, made once
  // and bound by every build of the sections. Made again with them, the
  // drop's command could be replaced while it runs, as it does while its
  // error box is up.
  suffix_trace_ = _suffix_var.trace_write([this] { _toggle_warn(); });
  fit_cmd_ = tk::Command(interp, "ornavel_place_warning", [this](std::span<Tcl_Obj* const>) {
    _place_warning();
    return tk::Obj();
  });
  drop_cmd_ = tk::Command(interp, "ornavel_on_drop", [this](std::span<Tcl_Obj* const> args) {
    _on_drop(args.size() > 1 ? tk::Obj(args[1]) : tk::Obj());
    return proposed_action(args);
  });
  enter_cmd_ = tk::Command(interp, "ornavel_on_drag_enter", [this](std::span<Tcl_Obj* const> args) {
    _on_drag_enter();
    return proposed_action(args);
  });
  leave_cmd_ = tk::Command(interp, "ornavel_on_drag_leave", [this](std::span<Tcl_Obj* const> args) {
    _on_drag_leave();
    return proposed_action(args);
  });
  dpi_cmd_ = tk::Command(interp, "ornavel_dpi_changed", [this](std::span<Tcl_Obj* const> args) {
    if (args.size() != 1) throw tk::Error("usage: ornavel_dpi_changed dpi");
    _change_dpi(double(tk::Obj(args[0]).as_int()));
    return tk::Obj();
  });
  _build_ui();
  root.bind(tk::kDpiChanged, tk::Obj::list({dpi_cmd_.name(), "%d"}));
  tk::watch_dpi_changes(interp);
}

void OrnavelApp::_set_scale(double dpi) {
  _scale = dpi / 96;
  // Fonts are sized in points: `tk scaling` (pixels per point) makes them
  // follow the same DPI, Xft.dpi included, which Tk itself does not read.
  tk::call(root.interp(), {"tk", "scaling", "-displayof", root.path(), dpi / 72});
  tk::call(root.interp(), {"wm", "minsize", root.path(), _px(520), _px(480)});
  set_icon(root, _scale);
}

void OrnavelApp::_change_dpi(double dpi) {
  if (dpi / 96 == _scale) return;
  Tcl_Interp* interp = root.interp();
  // The log's lines and the keyboard focus are the widgets' own; they are
  // taken before the sections go and given to the new ones. The focus is
  // the window's own too while another program has the system's: Tk gives
  // it back to that widget when the window is active again.
  const std::vector<LogLine> lines = log_lines();
  const std::string focus = tk::call(interp, {"focus", "-lastfor", root.path()}).str();
  // The window keeps its size in pixels of 96 DPI, as the user left it.
  // Where the system gives it a place and size of its own for the new DPI
  // (tk::watch_dpi_changes), those come after.
  const double old_scale = _scale;
  const long long width = tk::call(interp, {"winfo", "width", root.path()}).as_int();
  const long long height = tk::call(interp, {"winfo", "height", root.path()}).as_int();
  // Tk keeps a font of one description at the size it had for as long as
  // a widget uses it. The sections go before they are built again, and so
  // every font is sized afresh at the new `tk scaling`.
  for (const tk::Obj& section : tk::call(interp, {"pack", "slaves", root.path()}).elements()) {
    tk::call(interp, {"destroy", section});
  }
  _set_scale(dpi);
  const auto scaled = [&](long long size) { return std::to_string(std::llround(double(size) * _scale / old_scale)); };
  tk::call(interp, {"wm", "geometry", root.path(), scaled(width) + "x" + scaled(height)});
  _build_ui();

  if (!lines.empty()) {
    std::vector<tk::Obj> insert = {_log.path(), "insert", "end"};
    for (const LogLine& line : lines) {
      insert.emplace_back(line.text + "\n");
      insert.emplace_back(line.tag);
    }
    _log.configure({"-state", "normal"});
    tk::call(interp, insert);
    _log.call({"see", "end"});
    _log.configure({"-state", "disabled"});
  }
  if (!focus.empty() && tk::call(interp, {"winfo", "exists", focus}).as_bool()) tk::call(interp, {"focus", focus});
}

int OrnavelApp::_px(int pixels) const { return int(std::lround(pixels * _scale)); }

tk::Obj OrnavelApp::_ui_font(int size, bool bold) const {
  return bold ? tk::Obj::list({_fonts.ui, size, "bold"}) : tk::Obj::list({_fonts.ui, size});
}

tk::Obj OrnavelApp::_log_font(int size) const { return tk::Obj::list({_fonts.mono, size}); }

void OrnavelApp::_build_ui() {
  _build_header();
  _build_settings();
  _build_dropzone();
  _build_log();
  _build_statusbar();
}

void OrnavelApp::_build_header() {
  const tk::Widget header = root.make("frame", "header", {"-bg", ACCENT, "-pady", _px(14)});
  header.pack({"-side", "top", "-fill", "x"});
  header.make("label", "title", {"-text", "Ornavel", "-font", _ui_font(22, true), "-fg", "white", "-bg", ACCENT})
      .pack({"-side", "top"});
  header.make("label", "subtitle", {"-text", "by Vastmoor, a Caldrith brand", "-font", _ui_font(14, true),
                                    "-fg", "#ffffff", "-bg", ACCENT})
      .pack({"-side", "top"});
}

std::vector<OrnavelApp::LogLine> OrnavelApp::log_lines() const {
  std::vector<LogLine> lines;
  // The widget always ends in one newline of its own, after the last line.
  const long long count = _log.call({"count", "-lines", "1.0", "end"}).as_int();
  for (long long i = 1; i < count; ++i) {
    const tk::Obj start(std::to_string(i) + ".0");
    const tk::Obj end(std::to_string(i) + ".0 lineend");
    LogLine line{_log.call({"get", start, end}).str(), {}};
    const std::vector<tk::Obj> tags = _log.call({"tag", "names", start}).elements();
    if (!tags.empty()) line.tag = tags.front().str();
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace ornavel
