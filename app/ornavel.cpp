#include "app/ornavel.h"

#include <algorithm>
#include <cstdint>
#include <span>

#include "text/text.h"

namespace ornavel {

// The program's icon as PNG files, made at build time from the ones the
// package installs into the icon theme.
extern const std::span<const std::span<const std::uint8_t>> WINDOW_ICONS;

namespace {

// The design's family where it is installed, else its counterpart where
// that is, else the design's name for Tk to substitute.
std::string pick(const std::vector<std::string>& installed, std::string_view design, std::string_view counterpart) {
  auto has = [&](std::string_view family) {
    return std::any_of(installed.begin(), installed.end(),
                       [&](const std::string& name) { return text::equal_nocase(name, family); });
  };
  return std::string(has(design) || !has(counterpart) ? design : counterpart);
}

// Gives the window its icon, so that window managers and task bars show it
// even where no menu entry ties the window to the icon theme. Each PNG goes
// to Tk as a byte array ("binary decode hex"), never as text.
void set_icon(const tk::Widget& root) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::vector<tk::Obj> words = {"wm", "iconphoto", root.path(), "-default"};
  for (std::size_t i = 0; i < WINDOW_ICONS.size(); ++i) {
    std::string hex;
    hex.reserve(WINDOW_ICONS[i].size() * 2);
    for (const std::uint8_t byte : WINDOW_ICONS[i]) {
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
  tk::call(root.interp(), {"wm", "title", root.path(), "Ornavel - Vastmoor"});
  tk::call(root.interp(), {"wm", "geometry", root.path(), "620x560"});
  tk::call(root.interp(), {"wm", "minsize", root.path(), 520, 480});
  root.configure({"-bg", BG});
  set_icon(root);
  _processed = 0;
  // The fonts are chosen once, from the families installed at start-up.
  std::vector<std::string> families;
  for (const tk::Obj& family : tk::call(root.interp(), {"font", "families"}).elements()) {
    families.push_back(family.str());
  }
  _fonts = pick_font_families(families);
  _build_ui();
}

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
  const tk::Widget header = root.make("frame", "header", {"-bg", ACCENT, "-pady", 14});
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
