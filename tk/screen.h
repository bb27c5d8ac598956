#pragma once
// The resolution of the desktop a Tk main window is on, as the desktop
// states it for the programs on its screen.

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

// An Xft.dpi value (X11 only) as the resource database holds it: a plain number,
// white space around it allowed, from 48 to 480 DPI (half to five times
// 96). Anything else, "nan" and "1e9" included, is nullopt.
std::optional<double> dpi_from_resource(std::string_view value);

}  // namespace tk
