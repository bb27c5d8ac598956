#pragma once
// What the drop machinery of every platform shares (tk/dnd.cpp on X11,
// tk/dnd_windows.cpp on Windows): finding the registered drop target under
// the pointer, and handing a dropped file list over with its cut noted.
// For tk/'s own files; the app sees dnd.h alone.

#include "tk/dnd.h"
#include "tk/interp.h"

struct Tcl_Interp;

namespace tk {

// Whether `widget` is registered as a drop target: tkdnd keeps a
// registered widget's drop types as its <<DropTargetTypes>> binding, and
// Tk drops the binding with the widget.
bool registered(Tcl_Interp* interp, const Obj& widget);

// The registered drop target under the point (x, y) on the screen: the
// innermost widget there with drop types, found by descending from
// `offered` (a widget or toplevel the pointer is over) through the
// children that Tk's own geometry places under the point, or `offered`
// itself when none below it is registered.
Obj drop_target_at(Tcl_Interp* interp, const Obj& offered, long long x, long long y);

// The Tcl list of a file list's paths, each carried as path_obj makes it,
// with its cut noted for last_drop_cut.
Obj path_list(Tcl_Interp* interp, const DroppedList& list);

// Notes whether the latest dropped file list was cut (last_drop_cut).
void note_cut(Tcl_Interp* interp, bool cut);

}  // namespace tk
