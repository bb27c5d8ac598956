// The drop target on Windows: a small OLE IDropTarget in place of tkdnd,
// behind the same face (dnd.h). Windows has no tkdnd, so load_dnd provides
// the one tkdnd command the window uses, "tkdnd::drop_target register
// widget DND_Files", and runs the registered widget's <<DropEnter>>,
// <<DropLeave>> and <<Drop>> bindings with tkdnd's %-codes, so that the
// window's own code is the same on both platforms.
//
// Windows sends a drag to the window under the pointer or, when that one
// is not registered, to the nearest ancestor that is. Each toplevel with a
// drop target has one IDropTarget registered on its own HWND, the parent
// of every widget inside it, and that one finds the registered widget
// under the pointer with Tk's geometry, as load_dnd does on X11. Not on
// Tk's wrapper window (the frame with the title bar): Tk makes that only
// when the toplevel is first shown, after the window has registered its
// drop zone, and makes it afresh whenever some `wm` settings change.
//
// Only file lists (CF_HDROP) are taken. The drag source is another
// program: its list is read once, at the drop, bounded as
// paths_from_drop_files says, and each name goes to the <<Drop>> binding
// as one word of an argument vector, never as script text.
#include <windows.h>
#include <ole2.h>
// After windows.h, as Tk's own Windows code has them.
#include <tcl.h>
#include <tk.h>
#include <tkPlatDecls.h>

#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "tk/dnd.h"
#include "tk/interp.h"
#include "tk/targets.h"

namespace tk {
namespace {

FORMATETC file_list_format() { return {CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL}; }

// The file list of a drop. A source that cannot give it (it quit in the
// meantime, or offers it as something other than memory) gives an empty
// list, cut before its first entry.
DroppedList read_file_list(IDataObject* data) {
  FORMATETC format = file_list_format();
  STGMEDIUM medium{};
  if (data->GetData(&format, &medium) != S_OK) return {{}, true};
  DroppedList list{{}, true};
  if (medium.tymed == TYMED_HGLOBAL) {
    if (const void* block = GlobalLock(medium.hGlobal)) {
      list = paths_from_drop_files(std::string_view(static_cast<const char*>(block), GlobalSize(medium.hGlobal)));
      GlobalUnlock(medium.hGlobal);
    }
  }
  ReleaseStgMedium(&medium);
  return list;
}

// What tkdnd's %-codes stand for in one event.
struct EventValues {
  Obj widget;
  long long x = 0, y = 0;
  Obj data;
};

// Runs `widget`'s binding for `event` as one command, the way tkdnd runs
// it: the binding's words are taken as a Tcl list, and each word that is
// exactly one of tkdnd's codes %A (the action), %D (the dropped data), %W
// (the widget), %X or %Y (the pointer on the screen) becomes that value as
// one word of its own.
void run_binding(Tcl_Interp* interp, const char* event, const EventValues& values) {
  // A widget may go while a drag is over it, or before its drop arrives.
  if (!call(interp, {"winfo", "exists", values.widget}).as_bool()) return;
  const Obj script = call(interp, {"bind", values.widget, event});
  if (script.str().empty()) return;
  std::vector<Obj> words = script.elements();
  for (Obj& word : words) {
    const std::string code = word.str();
    if (code == "%A") word = Obj("copy");
    if (code == "%D") word = values.data;
    if (code == "%W") word = values.widget;
    if (code == "%X") word = Obj(values.x);
    if (code == "%Y") word = Obj(values.y);
  }
  call(interp, words);
}

// Reports an error of a binding as Tk reports those of its own bindings.
// Nothing may be thrown back to Windows through an OLE call.
template <typename F>
void guarded(Tcl_Interp* interp, F&& f) noexcept {
  try {
    f();
  } catch (const std::exception& e) {
    try {
      Tcl_SetObjResult(interp, Obj(e.what()).get());
    } catch (...) {
      Tcl_ResetResult(interp);
    }
    Tcl_BackgroundException(interp, TCL_ERROR);
  }
}

class DropTarget final : public IDropTarget {
 public:
  DropTarget(Tcl_Interp* interp, Tk_Window toplevel) : interp_(interp), toplevel_(toplevel) {}
  DropTarget(const DropTarget&) = delete;
  DropTarget& operator=(const DropTarget&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** out) override {
    if (id != IID_IUnknown && id != IID_IDropTarget) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    *out = static_cast<IDropTarget*>(this);
    AddRef();
    return S_OK;
  }
  // OLE calls a drop target on the thread that registered it, Tk's.
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

  HRESULT STDMETHODCALLTYPE DragEnter(IDataObject* data, DWORD, POINTL point, DWORD* effect) override {
    FORMATETC format = file_list_format();
    files_ = data && data->QueryGetData(&format) == S_OK;
    hover(point, effect);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE DragOver(DWORD, POINTL point, DWORD* effect) override {
    hover(point, effect);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE DragLeave() override {
    move_to(Obj(), {});
    return S_OK;
  }
  // The drop's list is read here, and handed to the <<Drop>> binding once
  // this call has returned, so that the source waits for no batch run.
  HRESULT STDMETHODCALLTYPE Drop(IDataObject* data, DWORD, POINTL point, DWORD* effect) override {
    hover(point, effect);
    if (*effect != DROPEFFECT_NONE && data) {
      auto drop = std::make_unique<PendingDrop>(PendingDrop{this, hovered_, point, read_file_list(data)});
      AddRef();
      Tcl_DoWhenIdle(deliver, drop.release());
    }
    // The <<Drop>> binding ends the hover; no <<DropLeave>> comes, as with tkdnd.
    hovered_ = Obj();
    return S_OK;
  }

  // The toplevel is going: drags end, and drops on their way are dropped.
  void forget() {
    move_to(Obj(), {});
    toplevel_ = nullptr;
  }

 private:
  struct PendingDrop {
    DropTarget* target;  // one reference, given back once delivered
    Obj widget;
    POINTL point;
    DroppedList list;
  };

  static void deliver(ClientData data) {
    const std::unique_ptr<PendingDrop> drop(static_cast<PendingDrop*>(data));
    DropTarget& target = *drop->target;
    if (target.toplevel_) {
      Tcl_Interp* interp = target.interp_;
      Tcl_Preserve(interp);
      guarded(interp, [&] {
        const Obj paths = path_list(interp, drop->list);
        run_binding(interp, "<<Drop>>", {drop->widget, drop->point.x, drop->point.y, paths});
      });
      Tcl_Release(interp);
    }
    target.Release();
  }

  // Follows the pointer from widget to widget, and answers the drag: a
  // copy where a registered widget is under it and the drag holds files.
  void hover(POINTL point, DWORD* effect) {
    Obj target;
    if (files_ && toplevel_) {
      guarded(interp_, [&] {
        target = drop_target_at(interp_, Obj(Tk_PathName(toplevel_)), point.x, point.y);
        if (!registered(interp_, target)) target = Obj();
      });
    }
    move_to(target, point);
    *effect = hovered_.str().empty() ? DROPEFFECT_NONE : *effect & DROPEFFECT_COPY;
  }

  void move_to(const Obj& target, POINTL point) {
    if (target.str() == hovered_.str()) return;
    Tcl_Preserve(interp_);
    if (!hovered_.str().empty()) {
      guarded(interp_, [&] { run_binding(interp_, "<<DropLeave>>", {hovered_, point.x, point.y, Obj()}); });
    }
    hovered_ = target;
    if (!hovered_.str().empty()) {
      guarded(interp_, [&] { run_binding(interp_, "<<DropEnter>>", {hovered_, point.x, point.y, Obj()}); });
    }
    Tcl_Release(interp_);
  }

  ULONG references_ = 1;
  Tcl_Interp* interp_;
  Tk_Window toplevel_;
  bool files_ = false;
  Obj hovered_;  // the registered widget under the drag, or ""
};

// The registration of a toplevel lasts as long as its window: a Tk event
// handler holds the drop target's first reference and revokes it when the
// window is destroyed, while its HWND still exists.
struct Registration {
  Tk_Window toplevel;
  HWND hwnd;
  DropTarget* target;
};

void on_toplevel_event(ClientData data, XEvent* event) {
  if (event->type != DestroyNotify) return;
  auto* registration = static_cast<Registration*>(data);
  if (event->xdestroywindow.window != Tk_WindowId(registration->toplevel)) return;
  RevokeDragDrop(registration->hwnd);
  registration->target->forget();
  registration->target->Release();
  Tk_DeleteEventHandler(registration->toplevel, StructureNotifyMask, on_toplevel_event, data);
  delete registration;
}

std::string windows_message(HRESULT result) { return std::system_category().message(int(result)); }

// Registers the drop target of `toplevel` with OLE unless it has one.
void register_toplevel(Tcl_Interp* interp, Tk_Window toplevel) {
  Tk_MakeWindowExist(toplevel);
  const HWND hwnd = Tk_GetHWND(Tk_WindowId(toplevel));
  auto* target = new DropTarget(interp, toplevel);
  const HRESULT result = RegisterDragDrop(hwnd, target);
  if (result != S_OK) {
    target->Release();
    if (result == DRAGDROP_E_ALREADYREGISTERED) return;
    throw Error(std::string("cannot take drops on ") + Tk_PathName(toplevel) + ": " + windows_message(result));
  }
  Tk_CreateEventHandler(toplevel, StructureNotifyMask, on_toplevel_event,
                        new Registration{toplevel, hwnd, target});
}

// "tkdnd::drop_target register widget types": the widget takes drops of
// `types`, of which only file lists, DND_Files, are known here.
int drop_target_command(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc != 4 || std::string_view(Tcl_GetString(objv[1])) != "register") {
    Tcl_WrongNumArgs(interp, 1, objv, "register widget types");
    return TCL_ERROR;
  }
  const Tk_Window main = Tk_MainWindow(interp);
  const Tk_Window widget = main ? Tk_NameToWindow(interp, Tcl_GetString(objv[2]), main) : nullptr;
  if (!widget) return TCL_ERROR;
  try {
    const Obj types(objv[3]);
    const std::vector<Obj> listed = types.elements();
    if (listed.size() != 1 || listed[0].str() != "DND_Files") {
      throw Error("only file lists (DND_Files) can be dropped here, not \"" + types.str() + "\"");
    }
    Tk_Window toplevel = widget;
    while (!Tk_IsTopLevel(toplevel)) toplevel = Tk_Parent(toplevel);
    register_toplevel(interp, toplevel);
    call(interp, {"bind", Obj(objv[2]), "<<DropTargetTypes>>", types});
  } catch (const std::exception& e) {
    Tcl_SetObjResult(interp, Obj(e.what()).get());
    return TCL_ERROR;
  }
  return TCL_OK;
}

}  // namespace

void load_dnd(Tcl_Interp* interp) {
  // Drop targets are called on the thread that initialised OLE for itself
  // and registered them: this one, Tk's.
  thread_local const HRESULT ole = OleInitialize(nullptr);
  if (FAILED(ole)) throw Error("cannot take drops: " + windows_message(ole));
  call(interp, {"namespace", "eval", "::tkdnd", ""});
  Tcl_CreateObjCommand(interp, "::tkdnd::drop_target", drop_target_command, nullptr, nullptr);
}

}  // namespace tk
