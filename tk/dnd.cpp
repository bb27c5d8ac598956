#include "tk/dnd.h"

#include <stdexcept>
#include <string>

namespace tk {

void load_dnd(Tcl_Interp* interp) {
  Tcl_Obj* words[] = {Tcl_NewStringObj("package", -1), Tcl_NewStringObj("require", -1),
                      Tcl_NewStringObj("tkdnd", -1)};
  for (Tcl_Obj* w : words) Tcl_IncrRefCount(w);
  const int status = Tcl_EvalObjv(interp, 3, words, TCL_EVAL_GLOBAL);
  for (Tcl_Obj* w : words) Tcl_DecrRefCount(w);
  if (status != TCL_OK) throw std::runtime_error(Tcl_GetStringResult(interp));
}

}  // namespace tk
