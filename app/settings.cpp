// The settings row: the target width and the suffix switch, with the warning
// that originals will be overwritten.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ornavel.h"

namespace ornavel {

namespace {

// At 96 DPI: the panel's own padding left and right, and the warning's gap
// after the check box.
constexpr int kPanelPadX = 16;
constexpr int kWarningGap = 10;

// The check box's indicator as Tk 8.6 draws it on PANEL at 96 DPI, whatever
// the DPI: an 11-pixel box with a 1-pixel ring, and the check mark's
// pixels, as runs [first, last] on each row, from the box's top left.
constexpr int kBoxSide = 11;
constexpr std::string_view kBoxRing = "#535362";
struct Run {
  int y, first, last;
};
constexpr Run kCheckMark[] = {{2, 8, 8}, {3, 7, 8}, {4, 2, 2}, {4, 6, 8}, {5, 2, 3}, {5, 5, 7},
                              {6, 2, 6}, {7, 3, 5}, {8, 4, 4}};
// The room between the box and the label, as Tk leaves it.
constexpr int kBoxGap = 6;

// Makes the indicator as a photo image `name`, ticked or not, each of its
// pixels `px` pixels wide, so that it stays sharp; the room after it is
// transparent.
void make_indicator(Tcl_Interp* interp, const std::string& name, bool ticked, const std::function<int(int)>& px) {
  const int side = px(kBoxSide);
  tk::call(interp, {"image", "create", "photo", name, "-width", side + px(kBoxGap), "-height", side});
  auto fill = [&](std::string_view colour, int x0, int y0, int x1, int y1) {
    tk::call(interp, {name, "put", colour, "-to", x0, y0, x1, y1});
  };
  fill(kBoxRing, 0, 0, side, side);
  fill(PANEL, px(1), px(1), side - px(1), side - px(1));
  if (!ticked) return;
  for (const Run& run : kCheckMark) fill(TEXT, px(run.first), px(run.y), px(run.last + 1), px(run.y + 1));
}

}  // namespace

void OrnavelApp::_build_settings() {
  const tk::Widget outer = root.make("frame", "settings", {"-bg", BG});
  outer.pack({"-side", "top", "-fill", "x", "-padx", _px(20), "-pady", tk::Obj::list({_px(14), 0})});
  const tk::Widget panel = outer.make("frame", "panel", {"-bg", PANEL, "-padx", _px(kPanelPadX), "-pady", _px(10)});
  panel.pack({"-fill", "x"});

  const tk::Obj font = _ui_font(10);
  panel.make("label", "label", {"-text", "Target width (px):", "-font", font, "-fg", TEXT, "-bg", PANEL})
      .pack({"-side", "left"});

  panel
      .make("entry", "width", {"-textvariable", _width_var.name(), "-font", font, "-width", 6,
                               "-bg", "#0d0d22", "-fg", TEXT, "-insertbackground", TEXT,
                               "-insertwidth", _px(2), "-relief", "flat",
                               "-highlightthickness", _px(1), "-highlightbackground", BORDER,
                               "-highlightcolor", ACCENT})
      .pack({"-side", "left", "-padx", tk::Obj::list({_px(8), 0}), "-ipady", _px(3)});

  panel
      .make("checkbutton", "suffix", {"-text", "Add _resized suffix", "-variable", _suffix_var.name(),
                                      "-font", font, "-fg", TEXT, "-bg", PANEL, "-activeforeground", TEXT,
                                      "-activebackground", PANEL, "-selectcolor", PANEL,
                                      "-highlightthickness", 0, "-cursor", "hand2"})
      .pack({"-side", "left", "-padx", tk::Obj::list({_px(22), 0})});
  // Tk draws its indicator 11 pixels wide at any DPI. Where the window is
  // scaled up beyond that, the box is drawn here at its scaled size, as
  // images that the check box shows instead of its own indicator. Without
  // an indicator Tk draws the box sunken while it is ticked: its border
  // goes, and its 1 pixel (beside Tk's 1 pixel of padding) becomes padding.
  if (_px(kBoxSide) > kBoxSide) {
    const auto px = [this](int pixels) { return _px(pixels); };
    make_indicator(root.interp(), "ornavel_box_off", false, px);
    make_indicator(root.interp(), "ornavel_box_on", true, px);
    tk::call(root.interp(), {panel.child_path("suffix"), "configure", "-image", "ornavel_box_off",
                             "-selectimage", "ornavel_box_on", "-compound", "left", "-indicatoron", 0,
                             "-offrelief", "flat", "-borderwidth", 0, "-padx", _px(2), "-pady", _px(2)});
  }

  _overwrite_lbl = panel.make("label", "warning", {"-text", "\u26a0 originals will be overwritten",
                                                   "-font", _ui_font(8), "-fg", "#e67e22", "-bg", PANEL});

  panel.bind("<Configure>", tk::Obj::list({fit_cmd_.name()}));
}

void OrnavelApp::_toggle_warn() {
  if (_suffix_var.get().as_bool()) {
    _overwrite_lbl.pack_forget();
  } else {
    _place_warning();
  }
}

void OrnavelApp::_place_warning() {
  if (_suffix_var.get().as_bool()) return;
  Tcl_Interp* interp = root.interp();
  auto winfo = [&](const char* what, const std::string& path) {
    return tk::call(interp, {"winfo", what, path}).as_int();
  };
  // The row's widgets are packed from the left edge and keep their places
  // whatever the panel's width, so the room after the check box is what is
  // left of the panel's width. Before the panel is first laid out its width
  // is 1, and the warning goes under the row until the panel's first
  // <Configure> places it again.
  const std::string panel = tk::call(interp, {"winfo", "parent", _overwrite_lbl.path()}).str();
  const std::string suffix = panel + ".suffix";
  const long long row_end = winfo("x", suffix) + winfo("reqwidth", suffix);
  const long long room = winfo("width", panel) - _px(kPanelPadX) - row_end;
  const bool on_row = room >= _px(kWarningGap) + winfo("reqwidth", _overwrite_lbl.path());

  // The side it is packed on now, "" while it is hidden. Packing it again
  // where it already is would only repeat the <Configure> that called this.
  std::string side;
  if (tk::call(interp, {"winfo", "manager", _overwrite_lbl.path()}).str() == "pack") {
    const std::vector<tk::Obj> info = tk::call(interp, {"pack", "info", _overwrite_lbl.path()}).elements();
    for (std::size_t i = 0; i + 1 < info.size(); i += 2) {
      if (info[i].str() == "-side") side = info[i + 1].str();
    }
  }
  if (side == (on_row ? "left" : "bottom")) return;
  _overwrite_lbl.pack_forget();
  if (on_row) {
    _overwrite_lbl.pack({"-side", "left", "-padx", tk::Obj::list({_px(kWarningGap), 0})});
  } else {
    // The bottom of the panel, below the row: packed before the row's first
    // widget, it takes the panel's whole width under the row.
    _overwrite_lbl.pack({"-side", "bottom", "-anchor", "w", "-pady", tk::Obj::list({_px(6), 0}),
                         "-before", panel + ".label"});
  }
}

}  // namespace ornavel
