// The desktop's DPI on Windows: that of the monitor the main window is on.
#include <windows.h>
// After windows.h, as Tk's own Windows code has them.
#include <tcl.h>
#include <tk.h>
#include <tkPlatDecls.h>

#include "tk/interp.h"
#include "tk/screen.h"

namespace tk {
namespace {

// Half and five times 96, as on X11: the range of DPI that a window can
// sensibly be scaled to.
constexpr double kLeastDpi = 48;
constexpr double kMostDpi = 480;

// The DPI of the monitor that `hwnd` is on, as a per-monitor DPI aware
// program sees it (Windows 10 1607 and later), or 0 where the system does
// not know it. Looked up at run time, so that the program starts on
// systems without it and falls back to the system DPI.
unsigned monitor_dpi(HWND hwnd) {
  using GetDpiForWindow = UINT(WINAPI*)(HWND);
  const HMODULE user32 = GetModuleHandleW(L"user32.dll");
  const FARPROC found = user32 ? GetProcAddress(user32, "GetDpiForWindow") : nullptr;
  if (!found) return 0;
  return reinterpret_cast<GetDpiForWindow>(reinterpret_cast<void*>(found))(hwnd);
}

// The system DPI, which Windows gives every monitor of a program that is
// not per-monitor aware.
unsigned system_dpi(HWND hwnd) {
  const HDC dc = GetDC(hwnd);
  if (!dc) return 0;
  const int dpi = GetDeviceCaps(dc, LOGPIXELSX);
  ReleaseDC(hwnd, dc);
  return dpi > 0 ? unsigned(dpi) : 0;
}

}  // namespace

double desktop_dpi(Tcl_Interp* interp) {
  const Tk_Window main = Tk_MainWindow(interp);
  if (main == nullptr) throw Error("desktop_dpi: Tk has no main window");
  Tk_MakeWindowExist(main);
  const HWND hwnd = Tk_GetHWND(Tk_WindowId(main));
  for (const unsigned dpi : {monitor_dpi(hwnd), system_dpi(hwnd)}) {
    if (dpi >= kLeastDpi && dpi <= kMostDpi) return dpi;
  }
  return 96;
}

}  // namespace tk
