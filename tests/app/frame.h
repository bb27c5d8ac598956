#pragma once
// The main window's frame on Windows, Tk's wrapper window with the title
// bar: where it lies on the screen, and the message that Windows sends it
// when the window moves to a monitor of another DPI. In a file of its own,
// away from window.h, which needs no <windows.h> and its macros.

#include <ostream>

struct Tcl_Interp;

namespace ornavel::testing {

// A rectangle on the screen, as Windows gives one: right and bottom are
// one past the last pixel.
struct ScreenRect {
  long left, top, right, bottom;
  bool operator==(const ScreenRect&) const = default;
  friend void PrintTo(const ScreenRect& r, std::ostream* os) {
    *os << "(" << r.left << ", " << r.top << ")-(" << r.right << ", " << r.bottom << ")";
  }
};

// Where the main window's frame is.
ScreenRect frame_rect(Tcl_Interp* interp);

// The frame's rectangle with its top left moved by (dx, dy) and the
// window's inside scaled by `factor`, the frame around it as it is: the
// rectangle Windows suggests for a move to a monitor of `factor` times
// the DPI (Wine draws every frame at one DPI).
ScreenRect scaled_frame(Tcl_Interp* interp, double factor, long dx = 0, long dy = 0);

// Sends WM_DPICHANGED to the main window's frame, as Windows does: the
// new DPI across and down, and the rectangle it suggests.
void send_dpi_changed(Tcl_Interp* interp, int dpi, const ScreenRect& suggested);

}  // namespace ornavel::testing
