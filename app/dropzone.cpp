// The drop zone: the bordered panel that takes file drops from tkdnd, lights
// up while a drag hovers over it, and hands each drop to the batch run.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "app/ornavel.h"
#include "resize/rules.h"
#include "tk/dnd.h"

namespace ornavel {

namespace {

constexpr std::string_view kHover = "#1e2a45";

}  // namespace

void OrnavelApp::_build_dropzone() {
  const tk::Widget outer = root.make("frame", "dropzone", {"-bg", BG});
  outer.pack({"-side", "top", "-fill", "both", "-expand", 1, "-padx", _px(20), "-pady", _px(14)});

  // On X11 tkdnd gives the drop target the keyboard focus when a drag
  // enters it, and Tk draws a focused widget's ring in -highlightcolor, not
  // -highlightbackground. The two are kept equal so that the border shows
  // the hover state whether or not the frame has the focus.
  _drop_frame = outer.make("frame", "target", {"-bg", PANEL, "-highlightthickness", _px(2),
                                               "-highlightbackground", BORDER, "-highlightcolor", BORDER});
  _drop_frame.pack({"-fill", "both", "-expand", 1});

  const tk::Widget inner = _drop_frame.make("frame", "inner", {"-bg", PANEL});
  inner.place({"-relx", 0.5, "-rely", 0.5, "-anchor", "center"});

  _arrow_lbl = inner.make("label", "arrow", {"-text", "\u2b07", "-font", _ui_font(44),
                                             "-fg", ACCENT, "-bg", PANEL});
  _arrow_lbl.pack({"-side", "top"});
  _drop_lbl = inner.make("label", "caption", {"-text", "Drop images here",
                                              "-font", _ui_font(16, true), "-fg", TEXT,
                                              "-bg", PANEL});
  _drop_lbl.pack({"-side", "top", "-pady", tk::Obj::list({_px(4), _px(2)})});
  inner
      .make("label", "formats", {"-text", "JPG \u00b7 PNG \u00b7 WEBP \u00b7 BMP \u00b7 GIF \u00b7 TIFF",
                                 "-font", _ui_font(9), "-fg", SUBTEXT, "-bg", PANEL})
      .pack({"-side", "top"});

  Tcl_Interp* interp = root.interp();
  tk::call(interp, {"tkdnd::drop_target", "register", _drop_frame.path(), "DND_Files"});

  // Tk's bindings fill in %A and %D, quoted as list elements, when the event
  // fires; the scripts themselves are constant.
  _drop_frame.bind("<<Drop>>", tk::Obj::list({drop_cmd_.name(), "%A", "%D"}));
  _drop_frame.bind("<<DropEnter>>", tk::Obj::list({enter_cmd_.name(), "%A"}));
  _drop_frame.bind("<<DropLeave>>", tk::Obj::list({leave_cmd_.name(), "%A"}));
}

void OrnavelApp::_on_drag_enter() {
  _drop_frame.configure({"-bg", kHover, "-highlightbackground", ACCENT, "-highlightcolor", ACCENT});
  _drop_lbl.configure({"-bg", kHover});
  _arrow_lbl.configure({"-bg", kHover});
}

void OrnavelApp::_on_drag_leave() { _reset_dropzone(); }

void OrnavelApp::_reset_dropzone() {
  _drop_frame.configure({"-bg", PANEL, "-highlightbackground", BORDER, "-highlightcolor", BORDER});
  _drop_lbl.configure({"-bg", PANEL});
  _arrow_lbl.configure({"-bg", PANEL});
}

void OrnavelApp::_on_drop(const tk::Obj& data) {
  // An error escaping here would reach Tk as a background error and its
  // error dialog; everything that goes wrong in a drop is a log line instead.
  try {
    _reset_dropzone();
    const bool cut = tk::last_drop_cut(root.interp());
    std::vector<std::string> files;
    try {
      // Each name as the bytes it carries, never as text that Tcl would
      // convert (and might turn into another name).
      for (const tk::Obj& element : data.elements()) files.push_back(tk::path_bytes(element));
    } catch (const tk::Error& e) {
      _log_msg(unreadable_drop_line(e.what()), "err");
      return;
    }
    _process_files(files);
    // After the files that did arrive, so that the line says where the
    // drop stopped. A width that is not a number ends the drop at its error
    // box with nothing logged, and so the cut is not logged either; the
    // width cannot change while the batch runs, so it reads the same here.
    const std::optional<std::int64_t> width = parse_width(_width_var.get().str());
    if (cut && width && *width >= 1) _log_msg(cut_drop_line(files.size()), "err");
  } catch (const std::exception& e) {
    _log_msg(drop_failed_line(e.what()), "err");
  }
}

}  // namespace ornavel
