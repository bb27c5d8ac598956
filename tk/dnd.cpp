#include "tk/dnd.h"

#include <unistd.h>

#include <climits>
#include <stdexcept>
#include <string>

#include "tk/interp.h"

namespace tk {
namespace {

// tkdnd's X11 code calls this proc, by this name, to turn the dropped bytes
// of each data type into the value that <<Drop>> hands over as %D.
constexpr const char* kNormalise = "::tkdnd::xdnd::_normalise_data";
// Where tkdnd's own proc goes once ours takes its name.
constexpr const char* kStockNormalise = "::tkdnd::xdnd::_normalise_data_stock";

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
  Tcl_Obj* words[] = {Tcl_NewStringObj(kStockNormalise, -1), objv[1], objv[2]};
  Tcl_IncrRefCount(words[0]);
  const int status = Tcl_EvalObjv(interp, 3, words, 0);
  Tcl_DecrRefCount(words[0]);
  return status;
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
  if (!command_exists(interp, kNormalise) || command_exists(interp, kStockNormalise)) return;
  call(interp, {"rename", kNormalise, kStockNormalise});
  Tcl_CreateObjCommand(interp, kNormalise, normalise_data, nullptr, nullptr);
}

}  // namespace tk
