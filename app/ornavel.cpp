#include "app/ornavel.h"

namespace ornavel {

OrnavelApp::OrnavelApp(tk::Widget root_window) : root(std::move(root_window)) {
  tk::call(root.interp(), {"wm", "title", root.path(), "Ornavel - Vastmoor"});
  tk::call(root.interp(), {"wm", "geometry", root.path(), "620x560"});
  tk::call(root.interp(), {"wm", "minsize", root.path(), 520, 480});
  root.configure({"-bg", BG});
  _processed = 0;
  _build_ui();
}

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
  header.make("label", "title", {"-text", "Ornavel", "-font", tk::Obj::list({"Segoe UI", 22, "bold"}),
                                 "-fg", "white", "-bg", ACCENT})
      .pack({"-side", "top"});
  header.make("label", "subtitle", {"-text", "by Vastmoor, a Caldrith brand",
                                    "-font", tk::Obj::list({"Segoe UI", 14, "bold"}), "-fg", "#ffffff",
                                    "-bg", ACCENT})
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
