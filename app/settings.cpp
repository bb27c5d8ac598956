// The settings row: the target width and the suffix switch, with the warning
// that originals will be overwritten.
#include "app/ornavel.h"

namespace ornavel {

void OrnavelApp::_build_settings() {
  const tk::Widget outer = root.make("frame", "settings", {"-bg", BG});
  outer.pack({"-side", "top", "-fill", "x", "-padx", 20, "-pady", tk::Obj::list({14, 0})});
  const tk::Widget panel = outer.make("frame", "panel", {"-bg", PANEL, "-padx", 16, "-pady", 10});
  panel.pack({"-fill", "x"});

  const tk::Obj font = tk::Obj::list({"Segoe UI", 10});
  panel.make("label", "label", {"-text", "Target width (px):", "-font", font, "-fg", TEXT, "-bg", PANEL})
      .pack({"-side", "left"});

  _width_var = tk::Var(root.interp(), "ornavel_width", "1248");
  panel
      .make("entry", "width", {"-textvariable", _width_var.name(), "-font", font, "-width", 6,
                               "-bg", "#0d0d22", "-fg", TEXT, "-insertbackground", TEXT, "-relief", "flat",
                               "-highlightthickness", 1, "-highlightbackground", BORDER,
                               "-highlightcolor", ACCENT})
      .pack({"-side", "left", "-padx", tk::Obj::list({8, 0}), "-ipady", 3});

  _suffix_var = tk::Var(root.interp(), "ornavel_suffix", 1);
  panel
      .make("checkbutton", "suffix", {"-text", "Add _resized suffix", "-variable", _suffix_var.name(),
                                      "-font", font, "-fg", TEXT, "-bg", PANEL, "-activeforeground", TEXT,
                                      "-activebackground", PANEL, "-selectcolor", PANEL,
                                      "-highlightthickness", 0, "-cursor", "hand2"})
      .pack({"-side", "left", "-padx", tk::Obj::list({22, 0})});

  _overwrite_lbl = panel.make("label", "warning", {"-text", "\u26a0 originals will be overwritten",
                                                   "-font", tk::Obj::list({"Segoe UI", 8}), "-fg", "#e67e22",
                                                   "-bg", PANEL});

  suffix_trace_ = _suffix_var.trace_write([this] { _toggle_warn(); });
}

void OrnavelApp::_toggle_warn() {
  if (_suffix_var.get().as_bool()) {
    _overwrite_lbl.pack_forget();
  } else {
    _overwrite_lbl.pack({"-side", "left", "-padx", tk::Obj::list({10, 0})});
  }
}

}  // namespace ornavel
