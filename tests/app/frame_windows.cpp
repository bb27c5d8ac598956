/*
 * Turns Tk's answer to `wm frame .` into a window handle, which the three functions look up afresh
 * on each call, then measures that window or sends it a message through the Win32 API.
 */
#include <windows.h>

#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "tests/app/frame.h"
#include "tk/interp.h"

namespace ornavel::testing {
namespace {

// Tk names a toplevel's frame by its handle, in hexadecimal.
HWND frame_of_main_window(Tcl_Interp* interp) {
  const std::string id = tk::call(interp, {"wm", "frame", "."}).str();
  const HWND frame = reinterpret_cast<HWND>(std::strtoull(id.c_str(), nullptr, 16));
  // Text that is not hexadecimal parses to 0, a null handle, so it also ends here.
  if (!IsWindow(frame)) throw std::runtime_error("the main window has no frame: " + id);
  return frame;
}

}  // namespace

ScreenRect frame_rect(Tcl_Interp* interp) {
  RECT r;
  if (!GetWindowRect(frame_of_main_window(interp), &r)) throw std::runtime_error("GetWindowRect failed");
  return {r.left, r.top, r.right, r.bottom};
}

ScreenRect scaled_frame(Tcl_Interp* interp, double factor, long dx, long dy) {
  const HWND frame = frame_of_main_window(interp);
  RECT outer, inside;
  if (!GetWindowRect(frame, &outer) || !GetClientRect(frame, &inside)) throw std::runtime_error("no frame rectangle");
  // A client rectangle starts at (0, 0), so its right and bottom are the inside's width and
  // height. An outer width of 656 around 640 leaves 16; at factor 2 the new width is 1280 + 16 =
  // 1296.
  const long around_x = (outer.right - outer.left) - inside.right;
  const long around_y = (outer.bottom - outer.top) - inside.bottom;
  const long left = outer.left + dx, top = outer.top + dy;
  return {left, top, left + std::lround(inside.right * factor) + around_x,
          top + std::lround(inside.bottom * factor) + around_y};
}

void send_dpi_changed(Tcl_Interp* interp, int dpi, const ScreenRect& suggested) {
  RECT r{suggested.left, suggested.top, suggested.right, suggested.bottom};
  // SendMessageW returns only once the message is handled, so the pointer to the local `r` stays
  // valid throughout.
  SendMessageW(frame_of_main_window(interp), WM_DPICHANGED, MAKEWPARAM(dpi, dpi), reinterpret_cast<LPARAM>(&r));
}

}  // namespace ornavel::testing
