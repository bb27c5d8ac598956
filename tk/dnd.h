#pragma once
// Loading the tkdnd drag-and-drop extension, and mending two faults of
// Debian's tkdnd 2.6 in how files dropped from a file manager reach us.
//
// Finding the drop target: tkdnd 2.6 looks for it only among the direct
// children of the toplevel, so a registered frame nested deeper never gets a
// drag, and neither do the labels inside it. load_dnd has each move of a
// drag go to the innermost registered widget under the pointer instead.
//
// Reading the names: file managers on X11 offer dropped files as
// text/uri-list, one percent-encoded file:// URI per line, lines ended by
// CRLF. tkdnd 2.6 decodes every %XX escape as one Latin-1 character, so
// "caf%C3%A9" arrives as "cafÃ©" instead of "café"; it keeps the host of
// "file://host/path" as the first folder of the path; and it splits the list
// at white space instead of at line ends. load_dnd has file lists read by
// paths_from_uri_list below, and leaves every other kind of data to tkdnd.
//
// Drags of anything but files (text, colours) are refused by the drop
// target, as tkdnd does for types a target has not registered.

#include <string>
#include <string_view>
#include <vector>

struct Tcl_Interp;

namespace tk {

// Loads tkdnd into `interp` ("package require tkdnd") and mends its reading
// of dropped file lists. Throws std::runtime_error with Tcl's message when
// it cannot be loaded. Loading it again into the same interpreter is harmless.
void load_dnd(Tcl_Interp* interp);

// The entries of a text/uri-list (RFC 2483), in order, as UTF-8 text.
// - A file URI naming this machine ("file:///p", "file:/p",
//   "file://localhost/p", or "file://<host_name>/p", the host compared
//   without case) becomes its path, the %XX escapes decoded as bytes, so the
//   UTF-8 bytes of a name come back exactly as the file system holds them.
//   A '%' not followed by two hex digits stands for itself.
// - Every other entry is kept as it was sent: URIs of other schemes or
//   other hosts, plain paths, and file URIs whose path would hold a NUL
//   byte (no file can be named so; cutting the name at the NUL would name
//   a different file).
// - Lines may end in CRLF, LF or CR; empty lines and comment lines
//   (starting with '#') are left out. White space inside a line is kept:
//   some sources send names unencoded.
std::vector<std::string> paths_from_uri_list(std::string_view uri_list, std::string_view host_name);

}  // namespace tk
