// Reading another program's selection whole. Declared in selection.h.
//
// The requestor asks with XConvertSelection, naming a property on its own
// window; the owner puts the data there and sends SelectionNotify. Data too
// large for one request comes by INCR: the owner first puts a property of
// type INCR, and each time the requestor deletes the property the owner
// puts the next piece there, until an empty piece says the data is all sent.
// Each piece is announced by a PropertyNotify (PropertyNewValue) event.
#include "tk/selection.h"

#include <tcl.h>
#include <tk.h>

#include <memory>
#include <string>

namespace tk {
namespace {

// Longest wait for the owner's next answer, and for the whole transfer, in
// seconds. Tk's own selection retrieval gives an owner five seconds between
// answers; the whole bound keeps an owner that answers a byte at a time from
// holding the window for ever.
constexpr int kIdleSeconds = 5;
constexpr int kTotalSeconds = 30;

// A property is read in requests of this many 32-bit units (1 MiB).
constexpr long kPieceUnits = 1L << 18;

struct Retrieval {
  Display* display = nullptr;
  Window window = None;
  Atom selection = None, property = None, incr = None;
  std::size_t limit = 0;
  enum class Stage { asked, in_pieces, done } stage = Stage::asked;
  int idle_seconds = 0, seconds = 0;
  Tcl_TimerToken tick = nullptr;
  SelectionRead result;
};

struct XFreeDeleter {
  void operator()(unsigned char* data) const {
    if (data) XFree(data);
  }
};

// Appends the 8-bit data of the retrieval's property to what came before
// and deletes the property, which is the owner's cue to send the next
// piece. A property of type INCR is deleted unread: the size it gives is a
// lower bound only. False when the property is missing or not 8-bit, or
// when it takes the data over the limit (what fits is kept).
bool read_property(Retrieval& r, Atom& type, std::size_t& got) {
  got = 0;
  for (long offset = 0;;) {
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    const int status = XGetWindowProperty(r.display, r.window, r.property, offset, kPieceUnits, False,
                                          AnyPropertyType, &type, &format, &items, &after, &data);
    const std::unique_ptr<unsigned char, XFreeDeleter> held(data);
    if (status != Success || type == None) return false;
    if (type == r.incr) break;
    if (format != 8) return false;
    const std::size_t room = r.limit - r.result.bytes.size();
    if (items > room) {
      r.result.bytes.append(reinterpret_cast<const char*>(data), room);
      return false;
    }
    r.result.bytes.append(reinterpret_cast<const char*>(data), items);
    got += items;
    if (after == 0) break;
    // Every request but the last returns whole units.
    offset += long(items / 4);
  }
  XDeleteProperty(r.display, r.window, r.property);
  XFlush(r.display);
  return true;
}

// The owner has put the first answer (first) or the next piece.
void take_property(Retrieval& r, bool first) {
  r.idle_seconds = 0;
  Atom type = None;
  std::size_t got = 0;
  if (!read_property(r, type, got)) {
    r.stage = Retrieval::Stage::done;
  } else if (first && type == r.incr) {
    r.stage = Retrieval::Stage::in_pieces;
  } else if (first || got == 0) {
    r.result.whole = true;
    r.stage = Retrieval::Stage::done;
  }
}

// A Tk generic handler for the retrieval's own events, which Tk's event
// handlers never see (SelectionNotify goes to Tk's selection code alone).
int on_event(ClientData data, XEvent* event) {
  Retrieval& r = *static_cast<Retrieval*>(data);
  try {
    if (event->type == SelectionNotify) {
      const XSelectionEvent& e = event->xselection;
      if (r.stage != Retrieval::Stage::asked || e.display != r.display || e.requestor != r.window ||
          e.selection != r.selection) {
        return 0;
      }
      if (e.property == None) {
        r.stage = Retrieval::Stage::done;  // refused
      } else {
        take_property(r, true);
      }
      return 1;
    }
    if (event->type == PropertyNotify) {
      const XPropertyEvent& e = event->xproperty;
      if (r.stage != Retrieval::Stage::in_pieces || e.display != r.display || e.window != r.window ||
          e.atom != r.property || e.state != PropertyNewValue) {
        return 0;
      }
      take_property(r, false);
      return 1;
    }
  } catch (const std::exception&) {
    // Out of memory for the data: nothing may unwind through Tk's frames.
    r.stage = Retrieval::Stage::done;
  }
  return 0;
}

void on_tick(ClientData data) {
  Retrieval& r = *static_cast<Retrieval*>(data);
  r.tick = nullptr;
  ++r.idle_seconds;
  ++r.seconds;
  if (r.idle_seconds >= kIdleSeconds || r.seconds >= kTotalSeconds) {
    r.stage = Retrieval::Stage::done;
  } else {
    r.tick = Tcl_CreateTimerHandler(1000, on_tick, &r);
  }
}

}  // namespace

SelectionRead read_selection(Tk_Window requestor, const char* selection, const char* target, unsigned long time,
                             std::size_t limit) {
  Tk_MakeWindowExist(requestor);
  // One property from drop to drop, since the server never frees an atom:
  // a name for each would grow its table for as long as the session lasts.
  // An owner may still be sending the pieces of a transfer given up on
  // (refused, over the limit, or too slow), so the retrieval after one
  // takes a fresh name, where those pieces cannot reach it.
  static unsigned long given_up = 0;
  const std::string property = "_ORNAVEL_SELECTION_" + std::to_string(given_up);
  Retrieval r;
  r.display = Tk_Display(requestor);
  r.window = Tk_WindowId(requestor);
  r.selection = Tk_InternAtom(requestor, selection);
  r.property = Tk_InternAtom(requestor, property.c_str());
  r.incr = Tk_InternAtom(requestor, "INCR");
  r.limit = limit;
  Tk_CreateGenericHandler(on_event, &r);
  XConvertSelection(r.display, r.selection, Tk_InternAtom(requestor, target), r.property, r.window, Time(time));
  XFlush(r.display);
  r.tick = Tcl_CreateTimerHandler(1000, on_tick, &r);
  // Tcl_DoOneEvent blocks until an event or the tick comes.
  while (r.stage != Retrieval::Stage::done) Tcl_DoOneEvent(0);
  if (r.tick) Tcl_DeleteTimerHandler(r.tick);
  Tk_DeleteGenericHandler(on_event, &r);
  if (!r.result.whole) ++given_up;
  return std::move(r.result);
}

}  // namespace tk
