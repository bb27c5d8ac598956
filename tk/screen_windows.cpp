// The desktop's DPI on Windows: that of the monitor the main window is on,
// and its changes as the window goes from one monitor to another.
//
// Windows tells a per-monitor DPI aware program of a change by sending
// WM_DPICHANGED to the toplevel's frame, Tk's wrapper window. Tk makes the
// frame only when the toplevel is first shown, and makes it afresh after
// some `wm` changes, so a window procedure of ours put on the first frame
// would go with it. Tk maps the main window into each frame it makes, and
// ours goes before Tk's on each frame as it does. (A hook on the thread's
// sent messages would see the message whatever the frame, but under Wine
// it makes every message sent in the program a call to the Wine server,
// and the window's tests several times slower.)
#include <windows.h>
// After windows.h, as Tk's own Windows code has them.
#include <tcl.h>
#include <tk.h>
#include <tkPlatDecls.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tk/interp.h"
#include "tk/screen.h"

namespace tk {
namespace {

// Half and five times 96, as on X11: the range of DPI that a window can
// sensibly be scaled to.
constexpr unsigned kLeastDpi = 48;
constexpr unsigned kMostDpi = 480;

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

bool within_bounds(unsigned dpi) { return dpi >= kLeastDpi && dpi <= kMostDpi; }

// `dpi` where it is within bounds, else the system DPI where that is, else 96.
unsigned usable_dpi(unsigned dpi, HWND hwnd) {
  if (within_bounds(dpi)) return dpi;
  const unsigned system = system_dpi(hwnd);
  return within_bounds(system) ? system : 96;
}

// Tk's wrapper of `toplevel`, the frame with the title bar, or none before
// the toplevel has a window.
HWND wrapper_of(Tk_Window toplevel) {
  if (Tk_WindowId(toplevel) == None) return nullptr;
  return GetAncestor(Tk_GetHWND(Tk_WindowId(toplevel)), GA_ROOT);
}

// The main windows of this thread's interpreters whose DPI changes are
// watched.
struct Watched {
  Tcl_Interp* interp;
  Tk_Window main;
};
thread_local std::vector<Watched> watched;

std::vector<Watched>::iterator find_watched(Tcl_Interp* interp) {
  return std::find_if(watched.begin(), watched.end(), [&](const Watched& w) { return w.interp == interp; });
}

// A change of DPI on its way to the main window of `interp`, which is
// preserved until then.
struct DpiChange {
  Tcl_Interp* interp;
  unsigned dpi;
  RECT suggested;
};

// Runs the main window's kDpiChanged bindings, then puts the window where
// Windows suggests: after the bindings, so that the window's minimum size
// is already the new DPI's. Tk takes a size that Windows gives the frame as
// one that the user gave, as it does when the user drags the frame's edge.
void deliver(ClientData data) {
  const std::unique_ptr<DpiChange> change(static_cast<DpiChange*>(data));
  Tcl_Interp* interp = change->interp;
  const auto found = find_watched(interp);
  if (found != watched.end() && !Tcl_InterpDeleted(interp)) {
    const Tk_Window main = found->main;
    try {
      const unsigned dpi = usable_dpi(change->dpi, wrapper_of(main));
      call(interp, {"event", "generate", Tk_PathName(main), kDpiChanged, "-data", int(dpi)});
      const RECT& r = change->suggested;
      if (const HWND wrapper = wrapper_of(main)) {
        SetWindowPos(wrapper, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
      }
    } catch (const std::exception& e) {
      // Reported as Tk reports the errors of its own bindings.
      Tcl_SetObjResult(interp, Obj(e.what()).get());
      Tcl_BackgroundException(interp, TCL_ERROR);
    }
  }
  Tcl_Release(interp);
}

// Tk's window procedure of the frames, one for all of them, which ours
// hands every message on to.
WNDPROC tk_frame_proc = nullptr;

// Sees every message to a frame before Tk does. A change of DPI is handed
// on to Tk's event loop rather than acted on in here, in the middle of
// whatever sent the message.
LRESULT CALLBACK frame_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_DPICHANGED && lparam) {
    for (const Watched& w : watched) {
      if (wrapper_of(w.main) != hwnd) continue;
      // The DPI across (the low word) and down (the high word) are the same.
      Tcl_Preserve(w.interp);
      Tcl_DoWhenIdle(deliver, new DpiChange{w.interp, LOWORD(wparam), *reinterpret_cast<const RECT*>(lparam)});
    }
  }
  return CallWindowProcW(tk_frame_proc, hwnd, message, wparam, lparam);
}

// Puts frame_proc before Tk's on the frame of `main`, once Tk has made it.
void take_frame_messages(Tk_Window main) {
  const HWND frame = wrapper_of(main);
  wchar_t name[32];
  if (!frame || !GetClassNameW(frame, name, 32) || std::wstring_view(name) != L"TkTopLevel") return;
  const auto ours = reinterpret_cast<LONG_PTR>(frame_proc);
  const LONG_PTR tk_proc = GetWindowLongPtrW(frame, GWLP_WNDPROC);
  if (tk_proc == ours) return;
  tk_frame_proc = reinterpret_cast<WNDPROC>(tk_proc);
  SetWindowLongPtrW(frame, GWLP_WNDPROC, ours);
}

// The main window is shown, in the frame Tk has made for it; or it is
// going, and is watched no more.
void on_main_window_event(ClientData data, XEvent* event) {
  const auto main = static_cast<Tk_Window>(data);
  if (event->type == MapNotify) take_frame_messages(main);
  if (event->type != DestroyNotify || event->xdestroywindow.window != Tk_WindowId(main)) return;
  watched.erase(std::remove_if(watched.begin(), watched.end(), [&](const Watched& w) { return w.main == main; }),
                watched.end());
  Tk_DeleteEventHandler(main, StructureNotifyMask, on_main_window_event, data);
}

}  // namespace

double desktop_dpi(Tcl_Interp* interp) {
  const Tk_Window main = Tk_MainWindow(interp);
  if (main == nullptr) throw Error("desktop_dpi: Tk has no main window");
  Tk_MakeWindowExist(main);
  const HWND hwnd = Tk_GetHWND(Tk_WindowId(main));
  return usable_dpi(monitor_dpi(hwnd), hwnd);
}

void watch_dpi_changes(Tcl_Interp* interp) {
  const Tk_Window main = Tk_MainWindow(interp);
  if (main == nullptr) throw Error("watch_dpi_changes: Tk has no main window");
  if (find_watched(interp) != watched.end()) return;
  watched.push_back({interp, main});
  Tk_CreateEventHandler(main, StructureNotifyMask, on_main_window_event, main);
  take_frame_messages(main);
}

}  // namespace tk
