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

}  // namespace

FontFamilies pick_font_families(const std::vector<std::string>& installed) {
  return {pick(installed, "Segoe UI", "Open Sans"), pick(installed, "Consolas", "Inconsolata")};
}

OrnavelApp::OrnavelApp(tk::Widget root_window) : root(std::move(root_window)) {
  // One scale for the whole run, before anything is sized. A screen's own
  // DPI comes from its size in whole millimetres (a 96 DPI screen 1280
  // pixels wide reads as 95.9), so the DPI is taken in whole dots per inch.
  // Fonts are sized in points: `tk scaling` (pixels per point) makes them
  // follow the same DPI, Xft.dpi included, which Tk itself does not read.
  const double dpi = std::round(tk::desktop_dpi(root.interp()));
  _scale = dpi / 96;
  tk::call(root.interp(), {"tk", "scaling", "-displayof", root.path(), dpi / 72});

  tk::call(root.interp(), {"wm", "title", root.path(), "Ornavel - Vastmoor"});
  tk::call(root.interp(), {"wm", "geometry", root.path(), std::to_string(_px(620)) + "x" + std::to_string(_px(560))});
  tk::call(root.interp(), {"wm", "minsize", root.path(), _px(520), _px(480)});
  root.configure({"-bg", BG});
  set_icon(root, _scale);
  _processed = 0;
  // The fonts are chosen once, from the families installed at start-up.
  std::vector<std::string> families;
  for (const tk::Obj& family : tk::call(root.interp(), {"font", "families"}).elements()) {
    families.push_back(family.str());
  }
  _fonts = pick_font_families(families);
  _build_ui();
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
