#include "tk/dnd.h"

#include <tcl.h>
#include <unistd.h>

#include <climits>
#include <stdexcept>
#include <string>

#include "tk/interp.h"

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

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

bool equal_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && starts_with_nocase(a, b);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes into the bytes they stand for. Returns false when the
// result would hold a NUL byte.
bool percent_decode(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_digit(text[i + 1]), lo = hex_digit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        const char byte = char(hi * 16 + lo);
        if (byte == '\0') return false;
        out += byte;
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return true;
}

// The local path that one URI names, or the entry itself when it names no
// local file.
std::string path_from_uri(std::string_view entry, std::string_view host_name) {
  if (!starts_with_nocase(entry, "file:")) return std::string(entry);
  std::string_view rest = entry.substr(5);
  if (rest.starts_with("//")) {
    // "file://" is followed by the host (empty for this machine) and then
    // the absolute path.
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::string(entry);
    const std::string_view host = rest.substr(0, slash);
    const bool local = host.empty() || equal_nocase(host, "localhost") ||
                       (!host_name.empty() && equal_nocase(host, host_name));
    if (!local) return std::string(entry);
    rest.remove_prefix(slash);
  }
  if (!rest.starts_with('/')) return std::string(entry);
  std::string path;
  if (!percent_decode(rest, path)) return std::string(entry);
  return path;
}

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
      const std::vector<std::string> paths = paths_from_uri_list(Obj(objv[2]).str(), this_host_name());
      std::vector<Obj> elements(paths.begin(), paths.end());
      Tcl_SetObjResult(interp, Obj::list(elements).get());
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

bool registered(Tcl_Interp* interp, const Obj& widget) {
  return !call(interp, {"bind", widget, "<<DropTargetTypes>>"}).str().empty();
}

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

// The registered drop target under the point (x, y): the innermost widget
// there with drop types, found by descending from the widget tkdnd offers.
// tkdnd 2.6 offers only the child of the toplevel under the pointer, so a
// drop target nested deeper would never get a drop, nor would the labels
// inside one. The descent uses Tk's own geometry rather than asking the X
// server what is under the pointer, since the drag source's icon window is
// there.
Obj drop_target_at(Tcl_Interp* interp, const Obj& offered, long long x, long long y) {
  Obj target = offered;
  for (Obj w = offered; !w.str().empty(); w = child_at(interp, w, x, y)) {
    if (registered(interp, w)) target = w;
  }
  return target;
}

// Takes the place of tkdnd's proc:
// "_HandleXdndPosition drop_target rootX rootY ?drag_source?".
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

}  // namespace

std::vector<std::string> paths_from_uri_list(std::string_view uri_list, std::string_view host_name) {
  std::vector<std::string> paths;
  size_t start = 0;
  while (start < uri_list.size()) {
    size_t end = uri_list.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = uri_list.size();
    const std::string_view line = uri_list.substr(start, end - start);
    if (!line.empty() && line[0] != '#') paths.push_back(path_from_uri(line, host_name));
    start = end + 1;
  }
  return paths;
}

void load_dnd(Tcl_Interp* interp) {
  call(interp, {"package", "require", "tkdnd"});
  // Mend once per interpreter, and only where tkdnd's X11 code is in use.
  const struct {
    const char* name;
    const char* stock;
    Tcl_ObjCmdProc* ours;
  } mends[] = {{kNormalise, kStockNormalise, normalise_data}, {kPosition, kStockPosition, handle_position}};
  for (const auto& m : mends) {
    if (!command_exists(interp, m.name) || command_exists(interp, m.stock)) continue;
    call(interp, {"rename", m.name, m.stock});
    Tcl_CreateObjCommand(interp, m.name, m.ours, nullptr, nullptr);
  }
}

}  // namespace tk
