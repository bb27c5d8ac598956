#include "tk/dnd.h"

#include <tcl.h>
#include <tk.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "tk/interp.h"
#include "tk/selection.h"
#include "tk/targets.h"

namespace tk {
namespace {

// tkdnd's X11 code calls these procs by these names: the first to turn the
// dropped bytes of each data type into the value that <<Drop>> hands over as
// %D, the second for every move of a drag over one of our windows. Ours take
// their names, and tkdnd's own move to the names after them.
constexpr const char* kNormalise = "::tkdnd::xdnd::_normalise_data";
constexpr const char* kStockNormalise = "::tkdnd::xdnd::_normalise_data_stock";
constexpr const char* kPosition = "::tkdnd::xdnd::_HandleXdndPosition";
constexpr const char* kStockPosition = "::tkdnd::xdnd::_HandleXdndPosition_stock";
// And the proc that fetches a drop's data from its source.
constexpr const char* kGetData = "::tkdnd::xdnd::_GetDroppedData";
constexpr const char* kStockGetData = "::tkdnd::xdnd::_GetDroppedData_stock";

std::string this_host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

// Takes the place of tkdnd's proc: "_normalise_data type data". File lists
// are read here; every other type goes on to tkdnd's own proc unchanged.
int normalise_data(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc != 3) {
    Tcl_WrongNumArgs(interp, 1, objv, "type data");
    return TCL_ERROR;
  }
  if (Tcl_StringMatch(Tcl_GetString(objv[1]), "text/uri-list*")) {
    try {
      // tkdnd hands over the bytes of the X property as they came, as the
      // value's own bytes, so they are read as they stand: Tcl's conversion
      // to UTF-8 would read a source's unencoded name as Latin-1, and C0 80
      // as a NUL.
      int length = 0;
      const char* bytes = Tcl_GetStringFromObj(objv[2], &length);
      const std::size_t size = std::size_t(length);
      const DroppedList list = paths_from_uri_list(std::string_view(bytes, std::min(size, kMaxDropListBytes)),
                                                   this_host_name(), size <= kMaxDropListBytes);
      Tcl_SetObjResult(interp, path_list(interp, list).get());
      return TCL_OK;
    } catch (const std::exception& e) {
      Tcl_SetObjResult(interp, Obj(e.what()).get());
      return TCL_ERROR;
    }
  }
  const Obj name(kStockNormalise);
  Tcl_Obj* words[] = {name.get(), objv[1], objv[2]};
  return Tcl_EvalObjv(interp, 3, words, 0);
}

// The first of the drag's types that is a file list, or "".
std::string file_list_type(Tcl_Interp* interp) {
  for (const Obj& type : get_var(interp, "::tkdnd::xdnd::_common_drag_source_types").elements()) {
    if (Tcl_StringMatch(type.str().c_str(), "text/uri-list*")) return type.str();
  }
  return {};
}

// Whether the drag comes from another program: tkdnd's XDND code holds the
// X window of the drag's source.
bool from_another_program(Tcl_Interp* interp, Tk_Window main) {
  Tcl_WideInt source = 0;
  const Obj value = get_var(interp, "::tkdnd::xdnd::_drag_source");
  return Tcl_GetWideIntFromObj(nullptr, value.get(), &source) == TCL_OK && source > 0 &&
         !Tk_IdToWindow(Tk_Display(main), Window(source));
}

// Takes the place of tkdnd's proc "_GetDroppedData time", the time being
// the drop's. A file list from another program is read whole here; a drag
// from this program's own windows, and every other type, go on to tkdnd's
// own proc.
int get_dropped_data(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc != 2) {
    Tcl_WrongNumArgs(interp, 1, objv, "time");
    return TCL_ERROR;
  }
  note_cut(interp, false);
  try {
    const Tk_Window main = Tk_MainWindow(interp);
    const std::string type = file_list_type(interp);
    Tcl_WideInt time = 0;
    if (main && !type.empty() && from_another_program(interp, main) &&
        Tcl_GetWideIntFromObj(nullptr, objv[1], &time) == TCL_OK) {
      // What did come of a list cut short is handed over, its cut noted:
      // the files it names whole are the user's to have.
      const SelectionRead read =
          read_selection(main, "XdndSelection", type.c_str(), static_cast<unsigned long>(time), kMaxDropListBytes);
      Tcl_SetObjResult(interp, path_list(interp, paths_from_uri_list(read.bytes, this_host_name(), read.whole)).get());
      return TCL_OK;
    }
  } catch (const std::exception& e) {
    Tcl_SetObjResult(interp, Obj(e.what()).get());
    return TCL_ERROR;
  }
  const Obj name(kStockGetData);
  Tcl_Obj* words[] = {name.get(), objv[1]};
  return Tcl_EvalObjv(interp, 2, words, 0);
}

// Takes the place of tkdnd's proc:
// "_HandleXdndPosition drop_target rootX rootY ?drag_source?". tkdnd 2.6
// offers only the child of the toplevel under the pointer, so a drop target
// nested deeper would never get a drop, nor would the labels inside one;
// the move goes to the innermost registered widget there instead.
int handle_position(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc < 4 || objc > 5) {
    Tcl_WrongNumArgs(interp, 1, objv, "drop_target rootX rootY ?drag_source?");
    return TCL_ERROR;
  }
  std::vector<Tcl_Obj*> words(objv, objv + objc);
  Obj name(kStockPosition), target;
  try {
    target = drop_target_at(interp, Obj(objv[1]), Obj(objv[2]).as_int(), Obj(objv[3]).as_int());
  } catch (const std::exception& e) {
    Tcl_SetObjResult(interp, Obj(e.what()).get());
    return TCL_ERROR;
  }
  words[0] = name.get();
  words[1] = target.get();
  return Tcl_EvalObjv(interp, objc, words.data(), 0);
}

bool command_exists(Tcl_Interp* interp, const char* name) {
  Tcl_CmdInfo info;
  return Tcl_GetCommandInfo(interp, name, &info) != 0;
}

// ---------------------------------------------------------------- the drag's peer

// The windows of drag sources (or, for a drag of ours, drop targets) that
// the XDND messages of this run have named: other programs' windows, which
// may be gone by the time we answer. The same file manager keeps its
// window from drag to drag, so the list stays short; it holds the latest.
std::vector<unsigned long>& peer_windows() {
  static std::vector<unsigned long> windows;
  return windows;
}

bool is_peer(unsigned long window) {
  const std::vector<unsigned long>& peers = peer_windows();
  return std::find(peers.begin(), peers.end(), window) != peers.end();
}

// The interpreters with tkdnd loaded by load_dnd, each until it is deleted.
std::vector<Tcl_Interp*>& dnd_interps() {
  static std::vector<Tcl_Interp*> interps;
  return interps;
}

void forget_interp(ClientData data, Tcl_Interp*) {
  std::vector<Tcl_Interp*>& interps = dnd_interps();
  interps.erase(std::remove(interps.begin(), interps.end(), static_cast<Tcl_Interp*>(data)), interps.end());
}

// A drag whose source window is gone ends as if it had left: tkdnd's leave
// handling restores the drop target. Only the drag that came from that
// window, in an interpreter on its display.
struct GoneSource {
  Display* display;
  unsigned long window;
};

void end_drag_of_gone_source(ClientData data) {
  const std::unique_ptr<GoneSource> gone(static_cast<GoneSource*>(data));
  for (Tcl_Interp* interp : dnd_interps()) {
    const Tk_Window main = Tk_MainWindow(interp);
    if (!main || Tk_Display(main) != gone->display) continue;
    Tcl_Obj* source = Tcl_GetVar2Ex(interp, "::tkdnd::xdnd::_drag_source", nullptr, TCL_GLOBAL_ONLY);
    Tcl_WideInt id = 0;
    if (!source || Tcl_GetWideIntFromObj(nullptr, source, &id) != TCL_OK || (unsigned long)(id) != gone->window) {
      continue;
    }
    const Obj leave("::tkdnd::xdnd::_HandleXdndLeave");
    Tcl_Obj* words[] = {leave.get()};
    if (Tcl_EvalObjv(interp, 1, words, TCL_EVAL_GLOBAL) != TCL_OK) Tcl_BackgroundError(interp);
  }
}

// A Tk generic handler: it sees every X event before tkdnd's own handler
// does, so the peer is known before any request names its window. Each
// XDND client message names the window of the other side in data.l[0].
// When a drag enters, its source's window is watched, so that its end (the
// program quit or crashed) ends the drag here too instead of leaving the
// drop target lit until the next drag.
int note_peer(ClientData, XEvent* event) {
  if (event->type == DestroyNotify && is_peer(event->xdestroywindow.window)) {
    Tcl_DoWhenIdle(end_drag_of_gone_source,
                   new GoneSource{event->xdestroywindow.display, event->xdestroywindow.window});
    return 0;
  }
  if (event->type != ClientMessage) return 0;
  const XClientMessageEvent& message = event->xclient;
  const Tk_Window ours = Tk_IdToWindow(message.display, message.window);
  if (!ours || message.format != 32) return 0;
  const char* name = Tk_GetAtomName(ours, message.message_type);
  if (std::strncmp(name, "Xdnd", 4) != 0) return 0;
  const unsigned long peer = static_cast<unsigned long>(message.data.l[0]);
  if (peer == 0 || Tk_IdToWindow(message.display, peer)) return 0;
  if (!is_peer(peer)) {
    std::vector<unsigned long>& peers = peer_windows();
    constexpr std::size_t kKept = 64;
    if (peers.size() == kKept) peers.erase(peers.begin());
    peers.push_back(peer);
  }
  // Selecting events on another client's window changes only what this
  // client is sent; a window already gone gives an error that is ignored.
  if (std::strcmp(name, "XdndEnter") == 0) XSelectInput(message.display, peer, StructureNotifyMask);
  return 0;  // handled by tkdnd as before
}

// A Tk error handler for every request of the run: an error that names a
// peer's window is that program's doing (it quit, or closed the window)
// and is ignored; every other error goes on to Tk's own handling.
int ignore_peer_errors(ClientData, XErrorEvent* error) { return is_peer(error->resourceid) ? 0 : -1; }

void guard_against_peers(Tcl_Interp* interp) {
  const Tk_Window main = Tk_MainWindow(interp);
  if (!main) return;
  std::vector<Tcl_Interp*>& interps = dnd_interps();
  if (std::find(interps.begin(), interps.end(), interp) == interps.end()) {
    interps.push_back(interp);
    Tcl_CallWhenDeleted(interp, forget_interp, interp);
  }
  static bool watching = false;
  if (!watching) {
    Tk_CreateGenericHandler(note_peer, nullptr);
    watching = true;
  }
  // Tk keeps a display open once it has opened it, so one handler for each
  // display lasts as long as every interpreter on it.
  static std::vector<Display*> guarded;
  Display* display = Tk_Display(main);
  if (std::find(guarded.begin(), guarded.end(), display) != guarded.end()) return;
  Tk_CreateErrorHandler(display, -1, -1, -1, ignore_peer_errors, nullptr);
  guarded.push_back(display);
}

}  // namespace

void load_dnd(Tcl_Interp* interp) {
  call(interp, {"package", "require", "tkdnd"});
  guard_against_peers(interp);
  // Mend once per interpreter, and only where tkdnd's X11 code is in use.
  const struct {
    const char* name;
    const char* stock;
    Tcl_ObjCmdProc* ours;
  } mends[] = {{kNormalise, kStockNormalise, normalise_data},
               {kPosition, kStockPosition, handle_position},
               {kGetData, kStockGetData, get_dropped_data}};
  for (const auto& m : mends) {
    if (!command_exists(interp, m.name) || command_exists(interp, m.stock)) continue;
    call(interp, {"rename", m.name, m.stock});
    Tcl_CreateObjCommand(interp, m.name, m.ours, nullptr, nullptr);
  }
}

}  // namespace tk
