#pragma once
// Reading a selection that another program owns, whole, however it is sent
// (ICCCM section 2.7: in one property, or in pieces by the INCR protocol).
//
// tkdnd 2.6 cannot read a list sent in pieces: it registers its handler for
// the pieces with the event type PropertyNotify where Tk expects the mask
// PropertyChangeMask, so the handler never runs, and the pieces are read
// only by its timers' polls, the second of which takes whatever it finds as
// the end. GTK sends pieces of 262,144 bytes, so every file list over
// 524,288 bytes was cut there. load_dnd (dnd.cpp) reads file lists with
// read_selection instead.

#include <cstddef>
#include <string>

struct Tk_Window_;

namespace tk {

struct SelectionRead {
  std::string bytes;
  // False when the transfer stopped before its end: the owner refused it,
  // went quiet or away, or sent more than the limit. `bytes` then holds
  // what came before.
  bool whole = false;
};

// Asks the owner of `selection` for it as `target` (both atom names), on
// behalf of `requestor`'s display and with the time of the event that asked
// for it, and waits (running Tk's events, as Tk's own selection retrieval
// does) until the owner has sent it all, refused, or gone quiet for five
// seconds. Only 8-bit data is read; at most `limit` bytes are kept.
SelectionRead read_selection(Tk_Window_* requestor, const char* selection, const char* target, unsigned long time,
                             std::size_t limit);

}  // namespace tk
