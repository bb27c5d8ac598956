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

// ---------------------------------------------------------------- names as bytes

unsigned byte_at(std::string_view s, std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; }
bool continuation(std::string_view s, std::size_t i) { return (byte_at(s, i) & 0xC0u) == 0x80u; }

// The length of the valid UTF-8 sequence at the start of `s` (RFC 3629: no
// overlong forms, no surrogates, nothing above U+10FFFF), or 0.
std::size_t utf8_length(std::string_view s) {
  const unsigned b0 = byte_at(s, 0), b1 = byte_at(s, 1);
  if (s.empty()) return 0;
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) return continuation(s, 1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
    return b1 >= lo && b1 <= hi && continuation(s, 2) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return b1 >= lo && b1 <= hi && continuation(s, 2) && continuation(s, 3) ? 4 : 0;
  }
  return 0;
}

// A code point below U+10000 in three bytes or fewer, as Tcl 8.6 keeps
// strings: U+0000 as C0 80, and surrogates as three bytes of their own.
void append_tcl_char(std::string& out, std::uint32_t cp) {
  if (cp != 0 && cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x10000) {
    if (cp == 0) {
      out += '\0';
    } else {
      append_tcl_char(out, cp);
    }
    return;
  }
  out += char(0xF0 | (cp >> 18));
  out += char(0x80 | ((cp >> 12) & 0x3F));
  out += char(0x80 | ((cp >> 6) & 0x3F));
  out += char(0x80 | (cp & 0x3F));
}

// The three-byte sequence at `i` as a code point, or -1.
long three_byte_char(std::string_view s, std::size_t i) {
  const unsigned b0 = byte_at(s, i);
  if (i + 2 >= s.size() || b0 < 0xE0 || b0 > 0xEF || !continuation(s, i + 1) || !continuation(s, i + 2)) {
    return -1;
  }
  return long(((b0 & 0x0F) << 12) | ((byte_at(s, i + 1) & 0x3F) << 6) | (byte_at(s, i + 2) & 0x3F));
}

constexpr std::uint32_t kEscapeBase = 0xDC00;  // byte b travels as U+DC00 + b (b >= 0x80)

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
      // tkdnd hands over the bytes of the X property as they came, as the
      // value's own bytes, so they are read as they stand: Tcl's conversion
      // to UTF-8 would read a source's unencoded name as Latin-1, and C0 80
      // as a NUL.
      int length = 0;
      const char* bytes = Tcl_GetStringFromObj(objv[2], &length);
      const std::vector<std::string> paths =
          paths_from_uri_list(std::string_view(bytes, std::size_t(length)), this_host_name());
      std::vector<Obj> elements;
      elements.reserve(paths.size());
      for (const std::string& path : paths) elements.push_back(path_obj(path));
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

Obj path_obj(std::string_view bytes) {
  std::string tcl;
  tcl.reserve(bytes.size() + bytes.size() / 2);
  while (!bytes.empty()) {
    const std::size_t n = utf8_length(bytes);
    if (n == 0) {
      append_tcl_char(tcl, kEscapeBase + byte_at(bytes, 0));
      bytes.remove_prefix(1);
      continue;
    }
    if (n == 4) {
      // Beyond the BMP Tcl 8.6 holds a surrogate pair, as its own utf-8
      // encoding makes it.
      const std::uint32_t cp = ((byte_at(bytes, 0) & 0x07u) << 18) | ((byte_at(bytes, 1) & 0x3Fu) << 12) |
                               ((byte_at(bytes, 2) & 0x3Fu) << 6) | (byte_at(bytes, 3) & 0x3Fu);
      append_tcl_char(tcl, 0xD800 + ((cp - 0x10000) >> 10));
      append_tcl_char(tcl, 0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else if (n == 1 && bytes[0] == '\0') {
      append_tcl_char(tcl, 0);
    } else {
      tcl.append(bytes.substr(0, n));
    }
    bytes.remove_prefix(n);
  }
  if (tcl.size() > std::size_t(INT_MAX)) throw std::length_error("file name too long for Tcl");
  return Obj(Tcl_NewStringObj(tcl.data(), int(tcl.size())));
}

std::string path_bytes(const Obj& value) {
  int length = 0;
  const char* data = Tcl_GetStringFromObj(value.get(), &length);
  const std::string_view s(data, std::size_t(length));
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const unsigned b0 = byte_at(s, i);
    if (b0 < 0x80) {
      out += char(b0);
      ++i;
    } else if (b0 == 0xC0 && byte_at(s, i + 1) == 0x80) {
      out += '\0';
      i += 2;
    } else if (const long cp = three_byte_char(s, i); cp >= 0) {
      const long low = three_byte_char(s, i + 3);
      if (cp >= 0xD800 && cp <= 0xDBFF && low >= 0xDC00 && low <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((std::uint32_t(cp) - 0xD800) << 10) + (std::uint32_t(low) - 0xDC00));
        i += 6;
      } else if (cp >= long(kEscapeBase) + 0x80 && cp <= long(kEscapeBase) + 0xFF) {
        out += char(cp - long(kEscapeBase));
        i += 3;
      } else {
        out.append(s.substr(i, 3));
        i += 3;
      }
    } else if (const std::size_t n = utf8_length(s.substr(i)); n == 2 || n == 4) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      // Not Tcl's own form; Tcl itself reads such a byte as U+0080..U+00FF.
      append_utf8(out, b0);
      ++i;
    }
  }
  return out;
}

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
  guard_against_peers(interp);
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
