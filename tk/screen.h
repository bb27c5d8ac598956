#pragma once
// The resolution of the desktop a Tk main window is on, as the desktop
// states it for the programs on its screen, and its changes where the
// desktop tells of them.

#include <optional>
#include <string_view>

struct Tcl_Interp;

namespace tk {

// The desktop's DPI. On X11: Xft.dpi from the X resource database (the
// root window's RESOURCE_MANAGER property) where it is set and sane, else
// the X screen's own DPI where that is within the same bounds, else 96.
// Desktops on X11 (GNOME, KDE Plasma, Xfce, Cinnamon) say their scaling
// through Xft.dpi and usually leave the screen at 96 DPI. On Windows: the
// DPI of the monitor the main window is on, where the system knows it
// (Windows 10 1607 and later), else the system DPI, within the same
// bounds, else 96.
// Read before `tk scaling` is changed, which rewrites the screen's DPI as
// Tk sees it.
double desktop_dpi(Tcl_Interp* interp);

// The virtual event that tells the main window of its new DPI.
inline constexpr std::string_view kDpiChanged = "<<DpiChanged>>";

// From now on, the main window of `interp` gets kDpiChanged whenever the
// system moves it to a monitor of another DPI, with the new DPI as the
// event's data (%d), taken within desktop_dpi's bounds as desktop_dpi takes
// it. Once the event's bindings have run, the window goes to the place and
// size the system gives it at that DPI. Windows tells a per-monitor DPI
// aware program of the change (WM_DPICHANGED); X11 tells no program, and
// there the DPI stays the one desktop_dpi gave. Calling it again for the
// same interpreter is harmless.
void watch_dpi_changes(Tcl_Interp* interp);

// An Xft.dpi value (X11 only) as the resource database holds it: a plain number,
// white space around it allowed, from 48 to 480 DPI (half to five times
// 96). Anything else, "nan" and "1e9" included, is nullopt.
std::optional<double> dpi_from_resource(std::string_view value);

}  // namespace tk
