#include "tk/widget.h"

#include <tcl.h>
#include <tk.h>

namespace tk {

// ---------------------------------------------------------------- Tk itself
//
// Everything that calls Tk's C API is here, so that interp.cpp needs Tcl alone.

Interp Interp::with_tk() {
  Interp interp;
  // Tk names the main window's class after argv0: "Ornavel", so that docks
  // and window managers tie the window to the program's menu entry.
  Tcl_SetVar2Ex(interp.get(), "argv0", nullptr, Tcl_NewStringObj("ornavel", -1), TCL_GLOBAL_ONLY);
#ifdef _WIN32
  // On Windows Tcl and Tk ship beside the program, their script libraries
  // in lib/ next to it. Tcl would look in the folder above the program's
  // instead, or where a TCL_LIBRARY or TK_LIBRARY that another Tcl set
  // points; Tcl_Init and Tk_Init take the libraries named here first.
  const Obj folder = call(interp, {"file", "dirname", call(interp, {"info", "nameofexecutable"})});
  set_var(interp, "tcl_library", call(interp, {"file", "join", folder, "lib", "tcl" TCL_VERSION}));
  set_var(interp, "tk_library", call(interp, {"file", "join", folder, "lib", "tk" TK_VERSION}));
#endif
  if (Tcl_Init(interp.get()) != TCL_OK || Tk_Init(interp.get()) != TCL_OK) {
    throw Error(Obj(Tcl_GetObjResult(interp.get())).str());
  }
  return interp;
}

void Interp::main_loop() const { Tk_MainLoop(); }

// ---------------------------------------------------------------- Widget

std::string Widget::child_path(std::string_view name) const {
  std::string path = path_ == "." ? std::string() : path_;
  path += '.';
  path += name;
  return path;
}

Obj Widget::run(std::initializer_list<Obj> head, std::initializer_list<Obj> tail) const {
  std::vector<Obj> words(head);
  words.insert(words.end(), tail.begin(), tail.end());
  return tk::call(interp_, words);
}

Widget Widget::make(std::string_view kind, std::string_view name, std::initializer_list<Obj> options) const {
  Widget child(interp_, child_path(name));
  run({Obj(kind), child.path_}, options);
  return child;
}

Obj Widget::call(std::initializer_list<Obj> words) const { return run({path_}, words); }

void Widget::configure(std::initializer_list<Obj> options) const { run({path_, "configure"}, options); }

Obj Widget::cget(std::string_view option) const { return run({path_, "cget", Obj(option)}, {}); }

void Widget::pack(std::initializer_list<Obj> options) const { run({"pack", path_}, options); }

void Widget::pack_forget() const { run({"pack", "forget", path_}, {}); }

void Widget::place(std::initializer_list<Obj> options) const { run({"place", path_}, options); }

void Widget::bind(std::string_view event, const Obj& script) const {
  run({"bind", path_, Obj(event), script}, {});
}

}  // namespace tk
