// Finding the drop target under the pointer and handing a file list over:
// shared by the drop machinery of X11 (dnd.cpp) and of Windows
// (dnd_windows.cpp). Declared in targets.h.
#include "tk/targets.h"

#include <tcl.h>

#include <string>
#include <vector>

namespace tk {
namespace {

// Where an interpreter keeps whether its latest dropped file list was cut.
constexpr const char* kCutKey = "tk::dnd: latest drop cut";

// The child of `widget`, within its toplevel and shown, whose area holds the
// point (x, y) on the screen; the last such child in stacking order, or an
// empty Obj.
Obj child_at(Tcl_Interp* interp, const Obj& widget, long long x, long long y) {
  Obj found;
  for (const Obj& child : call(interp, {"winfo", "children", widget}).elements()) {
    if (call(interp, {"winfo", "toplevel", child}).str() == child.str()) continue;
    if (!call(interp, {"winfo", "ismapped", child}).as_bool()) continue;
    const long long left = call(interp, {"winfo", "rootx", child}).as_int();
    const long long top = call(interp, {"winfo", "rooty", child}).as_int();
    const long long width = call(interp, {"winfo", "width", child}).as_int();
    const long long height = call(interp, {"winfo", "height", child}).as_int();
    if (x >= left && x < left + width && y >= top && y < top + height) found = child;
  }
  return found;
}

}  // namespace

void note_cut(Tcl_Interp* interp, bool cut) { Tcl_SetAssocData(interp, kCutKey, nullptr, cut ? interp : nullptr); }

bool last_drop_cut(Tcl_Interp* interp) { return Tcl_GetAssocData(interp, kCutKey, nullptr) != nullptr; }

Obj path_list(Tcl_Interp* interp, const DroppedList& list) {
  std::vector<Obj> elements;
  elements.reserve(list.paths.size());
  for (const std::string& path : list.paths) elements.push_back(path_obj(path));
  note_cut(interp, list.cut);
  return Obj::list(elements);
}

bool registered(Tcl_Interp* interp, const Obj& widget) {
  return !call(interp, {"bind", widget, "<<DropTargetTypes>>"}).str().empty();
}

// The descent uses Tk's own geometry rather than asking the window system
// what is under the pointer, since on X11 the drag source's icon window is
// there.
Obj drop_target_at(Tcl_Interp* interp, const Obj& offered, long long x, long long y) {
  Obj target = offered;
  for (Obj w = offered; !w.str().empty(); w = child_at(interp, w, x, y)) {
    if (registered(interp, w)) target = w;
  }
  return target;
}

}  // namespace tk
