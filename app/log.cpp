// The activity log and the status bar: the program's only output besides the
// files it writes.
#include <string>

#include "app/ornavel.h"

namespace ornavel {

void OrnavelApp::_build_log() {
  const tk::Widget outer = root.make("frame", "log", {"-bg", BG});
  outer.pack({"-side", "top", "-fill", "x", "-padx", _px(20), "-pady", tk::Obj::list({0, _px(6)})});
  outer
      .make("label", "caption", {"-text", "Activity Log", "-font", _ui_font(8, true),
                                 "-fg", SUBTEXT, "-bg", BG})
      .pack({"-anchor", "w"});

  // The ring follows the width entry's: BORDER, and ACCENT while the log
  // has the keyboard focus (Tab reaches it), not Tk's default black.
  _log = outer.make("text", "text", {"-height", 6, "-bg", LOG_BG, "-fg", TEXT, "-font", _log_font(9),
                                     "-relief", "flat", "-wrap", "word", "-highlightthickness", _px(1),
                                     "-highlightbackground", BORDER, "-highlightcolor", ACCENT,
                                     "-state", "disabled"});
  _log.pack({"-fill", "x"});
  _log.call({"tag", "configure", "ok", "-foreground", SUCCESS});
  _log.call({"tag", "configure", "err", "-foreground", ACCENT});
  _log.call({"tag", "configure", "skip", "-foreground", SUBTEXT});
}

void OrnavelApp::_build_statusbar() {
  const tk::Widget bar = root.make("frame", "status", {"-bg", "#09090f", "-pady", _px(5)});
  bar.pack({"-side", "bottom", "-fill", "x"});
  bar.make("label", "text", {"-textvariable", _status_var.name(), "-font", _ui_font(9),
                             "-fg", SUBTEXT, "-bg", "#09090f"})
      .pack({"-side", "left", "-padx", _px(12)});
  bar.make("label", "counter", {"-textvariable", _counter_var.name(),
                                "-font", _ui_font(9, true), "-fg", ACCENT,
                                "-bg", "#09090f"})
      .pack({"-side", "right", "-padx", _px(12)});
}

void OrnavelApp::_log_msg(std::string_view text, std::string_view tag) {
  _log.configure({"-state", "normal"});
  _log.call({"insert", "end", std::string(text) + "\n", tag});
  _log.call({"see", "end"});
  _log.configure({"-state", "disabled"});
}

}  // namespace ornavel
