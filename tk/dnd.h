#pragma once
// Loading the tkdnd drag-and-drop extension, and mending how it hands over
// the names of dropped files.

#include <tcl.h>

namespace tk {

// Loads tkdnd into `interp` ("package require tkdnd"). Throws
// std::runtime_error with Tcl's message when it cannot be loaded.
void load_dnd(Tcl_Interp* interp);

}  // namespace tk
