#pragma once
// Loading the tkdnd drag-and-drop extension, and mending two faults of
// Debian's tkdnd 2.6 in how files dropped from a file manager reach us.
// On Windows, where there is no tkdnd, load_dnd sets up an OLE drop target
// that offers the window the same command and events instead
// (dnd_windows.cpp), and reads its file lists with paths_from_drop_files.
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
// at white space instead of at line ends. Worse, it cuts every list sent
// in pieces (selection.h says why), which GTK does for a list over 256 KiB:
// a drop of 20,000 files arrived cut at 524,288 bytes, its last name cut
// short. load_dnd has file lists from other programs read whole by
// read_selection (selection.h) and every file list read by
// paths_from_uri_list below, and leaves every other kind of data to tkdnd.
//
// A list can still arrive cut: its source may quit or stall in the middle,
// or send more than a drop may hold (kMaxDropListBytes, kMaxDropEntries).
// Then only the entries before the cut are handed over, and the drop's
// handler learns of the cut from last_drop_cut.
//
// Carrying the names: a file name is bytes, any bytes but NUL and '/'
// within a component, and Tcl's strings are text. Tcl reads bytes that are
// not UTF-8 as Latin-1 and turns C0 80 into a real NUL on the way out, so
// one name could become another. Dropped names therefore travel in Tcl as
// path_obj makes them, and come back with path_bytes, byte for byte.
//
// Surviving the drag source: the program at the other end of a drag may
// quit at any moment, and every request that names its window (the XDND
// status and finished messages, reading its type list) then fails with an
// X error, which Tk's default handling turns into the end of this program.
// load_dnd notes the window of every drag source as the drag's messages
// arrive and has Tk ignore the errors that name it; and when that window
// is destroyed during its drag, the drag ends as if it had left, so the
// drop target does not stay lit.
//
// Drags of anything but files (text, colours) are refused by the drop
// target, as tkdnd does for types a target has not registered.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tk/interp.h"

struct Tcl_Interp;

namespace tk {

// Loads tkdnd into `interp` ("package require tkdnd") and mends its reading
// of dropped file lists; on Windows, provides "tkdnd::drop_target register
// widget DND_Files" and the <<DropEnter>>, <<DropLeave>> and <<Drop>>
// events with tkdnd's %A, %D, %W, %X and %Y. Throws std::runtime_error with
// Tcl's message when it cannot be loaded. Loading it again into the same
// interpreter is harmless.
void load_dnd(Tcl_Interp* interp);

// Whether the file list of the latest drop on a window of `interp` was cut
// (DroppedList::cut). The <<Drop>> handler asks, to say so in its log.
bool last_drop_cut(Tcl_Interp* interp);

// The three below are text and Tcl values alone, defined in names.cpp, which
// calls nothing of Tk.

// The Tcl value that carries the file name `bytes`: valid UTF-8 as its
// characters (U+0000 included), and each byte that is not part of valid
// UTF-8 (RFC 3629: overlong forms, surrogates, F5 to FF, stray or missing
// continuation bytes) as the lone surrogate U+DC80..U+DCFF of the same low
// byte. Valid UTF-8 never holds a surrogate, so no name's value can be
// another's. A name that is UTF-8 gives the same value as tk::Obj(name).
Obj path_obj(std::string_view bytes);

// The bytes that `value` carries as a file name: path_obj undone, so
// path_bytes(path_obj(b)) == b for every b. Any other Tcl text comes back as
// its UTF-8 (U+0000 as a NUL byte, which no file name can hold).
std::string path_bytes(const Obj& value);

// The most a drop hands over: the bytes of its file list, and its entries.
// A drop of a hundred thousand files, or of names averaging 160 bytes,
// is cut there, so that a drag source cannot take memory or time without
// bound.
inline constexpr std::size_t kMaxDropListBytes = std::size_t{16} << 20;
inline constexpr std::size_t kMaxDropEntries = 100'000;

struct DroppedList {
  std::vector<std::string> paths;
  // The list is not all the drop named: its transfer stopped before the
  // end, or it held more than kMaxDropEntries entries. `paths` holds the
  // entries before the cut.
  bool cut = false;
};

// The entries of a text/uri-list (RFC 2483), in order, as bytes, at most
// kMaxDropEntries of them. `transfer_whole` says whether the list arrived
// whole; when it did not, the list is cut, and its last line, unless a
// line end follows it, may be a name cut short and is left out. A whole
// list may lack its final line end (some sources leave it off), and its
// last line is an entry like any other.
// - A file URI naming this machine ("file:///p", "file:/p",
//   "file://localhost/p", or "file://<host_name>/p", the host compared
//   without case) becomes its path, the %XX escapes decoded as bytes, so the
//   bytes of a name come back exactly as the file system holds them, UTF-8
//   or not.
//   A '%' not followed by two hex digits stands for itself.
// - Every other entry is kept as it was sent: URIs of other schemes or
//   other hosts, plain paths, and file URIs whose path would hold a NUL
//   byte (no file can be named so; cutting the name at the NUL would name
//   a different file).
// - Lines may end in CRLF, LF or CR; empty lines and comment lines
//   (starting with '#') are left out. White space inside a line is kept:
//   some sources send names unencoded.
DroppedList paths_from_uri_list(std::string_view uri_list, std::string_view host_name, bool transfer_whole);

// The entries of a file list as Windows hands it over (CF_HDROP): a
// DROPFILES block, its 20-byte header giving where the names start and
// whether they are UTF-16, then the names, each ended by a NUL, and one
// more NUL after the last. Each name comes back as UTF-8, a lone
// surrogate (which NTFS names may hold) as the three bytes of its code
// point, so that no two names meet. Names that are not UTF-16 are in the
// program's code page, UTF-8 by its manifest, and are kept as bytes.
// The block comes from the drag source, and nothing past its end is read:
// a name running off the end is cut short and left out. The list is cut
// there, after kMaxDropEntries entries, or where its names' bytes would
// pass kMaxDropListBytes; a header that does not fit the block is a list
// cut before its first entry.
DroppedList paths_from_drop_files(std::string_view block);

}  // namespace tk
