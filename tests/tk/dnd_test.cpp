// Reading dropped file lists on X11: tkdnd handing a list over once
// load_dnd has mended it, and the list read from a drag source's selection
// owner (an X client of the test's own).

#include "tk/dnd.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/tk/xvfb.h"
#include "tk/interp.h"

// After gtest: Xlib defines None, Bool and Status as macros.
#include <X11/Xlib.h>

namespace {

using Paths = std::vector<std::string>;

// tkdnd needs Tk, so these need a display; the test command provides one.
// The drop target's tests own XdndSelection and drag over their windows:
// on the display the whole suite shares, two such programs running side by
// side would take the selection from each other. Each gets an Xvfb of its
// own, named in DISPLAY before Tk or Xlib opens one.
bool use_private_display() {
  static const std::string display = tk::testing::start_xvfb({"-screen", "0", "1280x1024x24"});
  return ::setenv("DISPLAY", display.c_str(), 1) == 0;
}

class LoadDnd : public ::testing::Test {
 protected:
  const bool private_display_ = use_private_display();
  void SetUp() override {
    tk::load_dnd(interp_);
    tk::load_dnd(interp_);  // a second load must not break the first
  }
  // What tkdnd makes of dropped data of `type` before <<Drop>> sees it.
  tk::Obj normalise(const char* type, const std::string& data) {
    return tk::call(interp_, {"::tkdnd::xdnd::_normalise_data", type, data});
  }
  tk::Interp interp_ = tk::Interp::with_tk();
};

TEST_F(LoadDnd, FileListsArriveAsAListOfExactPaths) {
  const tk::Obj dropped =
      normalise("text/uri-list", "file:///tmp/%7Bx%7D%20%5B1%5D%24y/caf%C3%A9%20%F0%9F%98%80.jpg\r\nfile:///b\r\n");
  const std::vector<tk::Obj> paths = dropped.elements();
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[0].str(), "/tmp/{x} [1]$y/café 😀.jpg");
  EXPECT_EQ(paths[1].str(), "/b");
}

TEST_F(LoadDnd, NamesThatAreNotUTF8ArriveAsTheirBytes) {
  const tk::Obj dropped =
      normalise("text/uri-list", "file:///tmp/a.png%C0%80.png\r\nfile:///tmp/caf%E9.png\r\nfile:///tmp/caf%C3%A9.png\r\n");
  std::vector<std::string> paths;
  for (const tk::Obj& path : dropped.elements()) paths.push_back(tk::path_bytes(path));
  EXPECT_EQ(paths, (Paths{"/tmp/a.png\xC0\x80.png", "/tmp/caf\xE9.png", "/tmp/caf\u00e9.png"}));
}

TEST_F(LoadDnd, OtherTypesStillGoToTkdnd) {
  EXPECT_EQ(normalise("text/plain", "two\r\nlines").str(), "two\nlines");
  EXPECT_EQ(normalise("UTF8_STRING", "a {b").str(), "a {b");
}

// tkdnd reports a drag's moves against the child of the toplevel under the
// pointer; the drop target nested inside it, and the labels inside that,
// must still get the drag.
TEST_F(LoadDnd, DragsFindTheNestedDropTargetUnderThePointer) {
  const auto tcl = [&](std::initializer_list<tk::Obj> words) { return tk::call(interp_, words); };
  tcl({"wm", "geometry", ".", "300x200+0+0"});
  tcl({"frame", ".outer", "-width", 300, "-height", 200});
  tcl({"place", ".outer", "-x", 0, "-y", 0, "-width", 300, "-height", 200});
  tcl({"frame", ".outer.target"});
  tcl({"place", ".outer.target", "-x", 100, "-y", 50, "-width", 150, "-height", 100});
  tcl({"label", ".outer.target.caption", "-text", "here"});
  tcl({"place", ".outer.target.caption", "-x", 10, "-y", 10});
  tcl({"tkdnd::drop_target", "register", ".outer.target", "DND_Files"});
  tcl({"bind", ".outer.target", "<<DropEnter>>", "set ::entered %W"});
  tk::update(interp_);
  const long long x0 = tcl({"winfo", "rootx", "."}).as_int(), y0 = tcl({"winfo", "rooty", "."}).as_int();

  const struct {
    const char* what;
    int x, y;
    const char* action;
  } cases[] = {
      {"the label inside the target", 115, 60, "copy"},
      {"the target itself", 200, 120, "copy"},
      {"outside the target", 50, 50, "refuse_drop"},
  };
  for (const auto& c : cases) {
    tk::set_var(interp_, "::entered", "");
    tcl({"::tkdnd::xdnd::_HandleXdndEnter", ".", 42, "text/uri-list"});
    const tk::Obj action =
        tcl({"::tkdnd::xdnd::_HandleXdndPosition", ".outer", x0 + c.x, y0 + c.y, 42});
    EXPECT_EQ(action.str(), c.action) << c.what;
    EXPECT_EQ(tk::get_var(interp_, "::entered").str(), c.action == std::string("copy") ? ".outer.target" : "")
        << c.what;
    tcl({"::tkdnd::xdnd::_HandleXdndLeave"});
  }
}

// ---------------------------------------------------------------- reading a drop's list from its owner

// A drag source's selection owner, on an X connection of its own and in a
// thread of its own: it offers `pieces` as text/uri-list, in one property
// when `by_incr` is false and otherwise one INCR piece at a time, and it
// closes its connection (as a program that quits does) once `quit_after`
// pieces are sent. With no pieces it refuses the request.
class SelectionOwner {
 public:
  SelectionOwner(std::vector<std::string> pieces, bool by_incr, std::size_t quit_after)
      : pieces_(std::move(pieces)), by_incr_(by_incr), quit_after_(quit_after) {
    display_ = XOpenDisplay(nullptr);
    if (!display_) throw std::runtime_error("cannot open the display");
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    selection_ = XInternAtom(display_, "XdndSelection", False);
    XSetSelectionOwner(display_, selection_, window_, CurrentTime);
    XSync(display_, False);
    thread_ = std::thread([this] { serve(); });
  }
  ~SelectionOwner() {
    if (thread_.joinable()) thread_.join();
    if (display_) XCloseDisplay(display_);
  }
  // The name of the property the requestor asked for, once the transfer
  // is over.
  std::string asked_property() {
    thread_.join();
    return asked_property_;
  }
  SelectionOwner(const SelectionOwner&) = delete;
  SelectionOwner& operator=(const SelectionOwner&) = delete;
  unsigned long window() const { return window_; }

 private:
  void notify(const XSelectionRequestEvent& request, Atom property) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.requestor = request.requestor;
    reply.xselection.selection = request.selection;
    reply.xselection.target = request.target;
    reply.xselection.property = property;
    reply.xselection.time = request.time;
    XSendEvent(display_, request.requestor, False, 0, &reply);
  }
  void put(const std::string& bytes) {
    XChangeProperty(display_, requestor_, property_, XInternAtom(display_, "text/uri-list", False), 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
  }
  // Until the transfer is over, or ten seconds without an event.
  void serve() {
    std::size_t sent = 0;
    for (bool done = false; !done;) {
      XFlush(display_);
      pollfd fd = {ConnectionNumber(display_), POLLIN, 0};
      if (!XPending(display_) && poll(&fd, 1, 10'000) <= 0) return;
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == SelectionRequest) {
        const XSelectionRequestEvent& request = event.xselectionrequest;
        requestor_ = request.requestor;
        property_ = request.property;
        if (char* name = XGetAtomName(display_, property_)) {
          asked_property_ = name;
          XFree(name);
        }
        if (pieces_.empty()) {
          notify(request, None);
          done = true;
        } else if (!by_incr_) {
          put(pieces_[0]);
          notify(request, property_);
          done = true;
        } else {
          XSelectInput(display_, requestor_, PropertyChangeMask);
          const long size = 1;  // a lower bound, as the protocol allows
          XChangeProperty(display_, requestor_, property_, XInternAtom(display_, "INCR", False), 32, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(&size), 1);
          notify(request, property_);
        }
      } else if (event.type == PropertyNotify && event.xproperty.window == requestor_ &&
                 event.xproperty.atom == property_ && event.xproperty.state == PropertyDelete) {
        // The requestor has taken the last piece: the cue for the next.
        if (sent == quit_after_) {
          XCloseDisplay(display_);
          display_ = nullptr;
          return;
        }
        put(sent < pieces_.size() ? pieces_[sent] : std::string());
        done = sent++ == pieces_.size();
      }
    }
    XFlush(display_);
  }

  std::vector<std::string> pieces_;
  bool by_incr_;
  std::size_t quit_after_;
  Display* display_ = nullptr;
  Window window_ = None, requestor_ = None;
  Atom selection_ = None, property_ = None;
  std::string asked_property_;
  std::thread thread_;
};

// A drop from another program: its list read from the owner of the drag's
// selection, whole however it is sent, or cut as far as it came.
TEST_F(LoadDnd, DroppedListsAreReadWholeOrSaidToBeCut) {
  constexpr std::size_t kNever = std::size_t(-1);
  const struct {
    const char* what;
    std::vector<std::string> pieces;
    bool by_incr;
    std::size_t quit_after;
    Paths want;
    bool cut;
  } cases[] = {
      // A short list may lack its final line end, and its last name is whole.
      {"one property without the last line end", {"file:///a\r\nfile:///b.png"}, false, kNever, {"/a", "/b.png"}, false},
      {"in pieces, a name split between two",
       {"file:///a\r\nfile:///b", "c\r\nfile:///d\r\n", "file:///e.png"}, true, kNever, {"/a", "/bc", "/d", "/e.png"},
       false},
      {"the source quits after two pieces",
       {"file:///a\r\n", "file:///b\r\nfile:///photo.jp", "g\r\n"}, true, 2, {"/a", "/b"}, true},
      {"refused", {}, false, kNever, {}, true},
  };
  for (const auto& c : cases) {
    SelectionOwner owner(c.pieces, c.by_incr, c.quit_after);
    // What tkdnd has noted of the drag by the time it drops.
    tk::set_var(interp_, "::tkdnd::xdnd::_drop_target", ".");
    tk::set_var(interp_, "::tkdnd::xdnd::_drag_source", tk::Obj(static_cast<long long>(owner.window())));
    tk::set_var(interp_, "::tkdnd::xdnd::_common_drag_source_types", tk::Obj::list({"text/uri-list"}));
    Paths have;
    for (const tk::Obj& path : tk::call(interp_, {"::tkdnd::xdnd::_GetDroppedData", 0}).elements()) {
      have.push_back(tk::path_bytes(path));
    }
    EXPECT_EQ(have, c.want) << c.what;
    EXPECT_EQ(tk::last_drop_cut(interp_), c.cut) << c.what;
  }
}

// The server never frees an atom, so drops share one property; only after
// a transfer given up on does the next one take a fresh name, where the
// late pieces of the old one cannot reach it.
TEST_F(LoadDnd, DropsShareOnePropertyUntilATransferIsGivenUp) {
  constexpr std::size_t kNever = std::size_t(-1);
  const auto drop = [&](std::vector<std::string> pieces, bool by_incr, std::size_t quit_after) {
    SelectionOwner owner(std::move(pieces), by_incr, quit_after);
    tk::set_var(interp_, "::tkdnd::xdnd::_drop_target", ".");
    tk::set_var(interp_, "::tkdnd::xdnd::_drag_source", tk::Obj(static_cast<long long>(owner.window())));
    tk::set_var(interp_, "::tkdnd::xdnd::_common_drag_source_types", tk::Obj::list({"text/uri-list"}));
    tk::call(interp_, {"::tkdnd::xdnd::_GetDroppedData", 0});
    return owner.asked_property();
  };
  const std::string first = drop({"file:///a\r\n"}, false, kNever);
  EXPECT_EQ(drop({"file:///a\r\n", "file:///b\r\n"}, true, kNever), first);
  EXPECT_EQ(drop({"file:///a\r\n", "file:///b\r\n"}, true, 1), first) << "the transfer given up on";
  const std::string fresh = drop({"file:///a\r\n"}, false, kNever);
  EXPECT_NE(fresh, first);
  EXPECT_EQ(drop({"file:///a\r\n"}, false, kNever), fresh);
}

}  // namespace
