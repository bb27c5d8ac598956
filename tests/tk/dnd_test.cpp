// Reading dropped file lists: the URI list decoder on its own, tkdnd
// handing its result over once load_dnd has mended it, and the list read
// from a drag source's selection owner (an X client of the test's own).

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

struct UriCase {
  const char* what;
  std::string uri_list;
  Paths want;
};

TEST(PathsFromUriList, DecodesLocalFileUrisAndKeepsEverythingElse) {
  const UriCase cases[] = {
      // What GLib's file managers send for awkward names: every byte that is
      // not plainly safe in a URI is escaped, including a literal "%20".
      {"awkward ASCII", "file:///tmp/a%20b%5B1%5D%7Bc%7D%24%5C%3B%22'%25%2520%23%3F.jpg\r\n",
       {"/tmp/a b[1]{c}$\\;\"'%%20#?.jpg"}},
      // Escaped bytes are UTF-8, not one Latin-1 letter each.
      {"UTF-8", "file:///tmp/caf%C3%A9%20Stra%C3%9Fe/%E6%97%A5%E6%9C%AC%20%F0%9F%98%80.png\r\n",
       {"/tmp/café Straße/日本 😀.png"}},
      {"unencoded source", "file:///tmp/a b/café {x}.jpg\r\n", {"/tmp/a b/café {x}.jpg"}},
      {"order, CRLF", "file:///c\r\nfile:///a\r\nfile:///b\r\n", {"/c", "/a", "/b"}},
      {"LF, CR, no last line end", "file:///a\nfile:///b\rfile:///c", {"/a", "/b", "/c"}},
      {"blank and comment lines", "# from a file manager\r\n\r\nfile:///a\r\n\r\n", {"/a"}},
      {"spaces at the ends are part of the name", "file:///a%20 \r\n", {"/a  "}},
      {"local hosts",
       "file://localhost/a\r\nfile://LocalHost/b\r\nfile://myhost/c\r\nfile://MYHOST/d\r\nfile:/e\r\nFILE:///f\r\n",
       {"/a", "/b", "/c", "/d", "/e", "/f"}},
      {"other host", "file://elsewhere/a%20b.jpg\r\n", {"file://elsewhere/a%20b.jpg"}},
      {"other scheme", "sftp://host/a%20b.jpg\r\nhttps://x/y.png\r\n", {"sftp://host/a%20b.jpg", "https://x/y.png"}},
      {"plain path", "/tmp/50%25 off.jpg\r\n", {"/tmp/50%25 off.jpg"}},
      {"not a path", "file://hostonly\r\nfile:relative.jpg\r\n", {"file://hostonly", "file:relative.jpg"}},
      // Cutting a name at a NUL byte would name another file, perhaps one
      // that a write then replaces.
      {"NUL byte", "file:///tmp/a.jpg%00.png\r\n", {"file:///tmp/a.jpg%00.png"}},
      {"stray percent signs", "file:///50%.jpg\r\nfile:///a%2g\r\nfile:///b%\r\nfile:///c%4\r\n",
       {"/50%.jpg", "/a%2g", "/b%", "/c%4"}},
      // The last three characters of an entry are an escape like any other,
      // with or without a line end after them.
      {"escape at the very end", "file:///tmp/a.pn%67\r\nfile:///%41", {"/tmp/a.png", "/A"}},
      // Escaped bytes that are not UTF-8 are the name's own bytes.
      {"bytes that are not UTF-8", "file:///tmp/a.png%C0%80.png\r\nfile:///tmp/caf%E9.png\r\n",
       {"/tmp/a.png\xC0\x80.png", "/tmp/caf\xE9.png"}},
      {"empty", "", {}},
  };
  for (const UriCase& c : cases) {
    const tk::DroppedList list = tk::paths_from_uri_list(c.uri_list, "myhost", true);
    EXPECT_EQ(list.paths, c.want) << c.what;
    EXPECT_FALSE(list.cut) << c.what;
  }
  // The machine's own name compares without regard to case on both sides.
  EXPECT_EQ(tk::paths_from_uri_list("file://myhost/a\r\n", "MyHost", true).paths, Paths{"/a"});
}

// A list whose transfer stopped short: its last line may be a name cut in
// two, which could name another file, unless a line end follows it.
TEST(PathsFromUriList, ACutListLosesOnlyALastLineWithoutItsEnd) {
  const UriCase cases[] = {
      {"cut in a name", "file:///a\r\nfile:///b\r\nfile:///photo.jp", {"/a", "/b"}},
      {"cut in an escape", "file:///a\r\nfile:///caf%C", {"/a"}},
      {"cut after a line end", "file:///a\r\nfile:///b\r\n", {"/a", "/b"}},
      {"cut between CR and LF", "file:///a\r", {"/a"}},
      {"nothing came", "", {}},
  };
  for (const UriCase& c : cases) {
    const tk::DroppedList list = tk::paths_from_uri_list(c.uri_list, "myhost", false);
    EXPECT_EQ(list.paths, c.want) << c.what;
    EXPECT_TRUE(list.cut) << c.what;
  }
}

// A drop hands over at most 100,000 names; one more cuts it there.
TEST(PathsFromUriList, AHundredThousandEntriesAtMost) {
  std::string list;
  for (int i = 0; i < 100'000; ++i) list += "file:///x\r\n";
  const tk::DroppedList all = tk::paths_from_uri_list(list, "", true);
  EXPECT_EQ(all.paths.size(), 100'000u);
  EXPECT_FALSE(all.cut);
  const tk::DroppedList over = tk::paths_from_uri_list(list + "# a comment\r\nfile:///y", "", true);
  EXPECT_EQ(over.paths.size(), 100'000u);
  EXPECT_TRUE(over.cut);
}

// Names that Tcl's own conversion would turn into other names: bytes that
// are not UTF-8 of every kind, beside UTF-8 of every length and the
// surrogates that carry the escapes.
const std::vector<std::string> kNames = {
    "/tmp/plain.png",
    "/tmp/caf\u00e9 \u65e5\u672c \U0001F600 \U00010080 \U0010FFFF.png",
    "/tmp/caf\xE9.png",                             // Latin-1
    "/tmp/a.png\xC0\x80.png",                       // overlong NUL
    "/tmp/\xE0\x80\xAF\xF0\x80\x80\xAF\xC1\xBF",   // overlong forms
    "/tmp/\xED\xA0\x80\xED\xB2\x80\xED\xB3\xA9",   // surrogates written as UTF-8
    "/tmp/\xED\xA0\xBD\xED\xB8\x80",               // a surrogate pair written as UTF-8
    "/tmp/\xF4\x90\x80\x80\xF5\xF8\xFE\xFF",       // beyond U+10FFFF, F5 to FF
    "/tmp/\x80\xBF x \xC3 \xE6\x97 \xF0\x9F\x98",   // stray and cut sequences
    "/tmp/\U0001F600\x80",                         // an escape right after a pair
    "/tmp/two\nlines\r\t\x1B\x7F\xC2\x85.png",     // control characters
    std::string("/tmp/nul\0inside", 16),
};

TEST(PathObj, EveryNameComesBackByteForByteAndNoTwoMeet) {
  std::vector<std::string> seen;
  for (const std::string& name : kNames) {
    const tk::Obj value = tk::path_obj(name);
    EXPECT_EQ(tk::path_bytes(value), name);
    // Through a Tcl list's text and its split, as %D carries the drop.
    const std::vector<tk::Obj> split = tk::Obj(tk::Obj::list({value, "x"}).str()).elements();
    ASSERT_EQ(split.size(), 2u);
    EXPECT_EQ(tk::path_bytes(split[0]), name);
    seen.push_back(tk::Obj::list({value}).str());
  }
  for (std::size_t i = 0; i < seen.size(); ++i) {
    for (std::size_t j = i + 1; j < seen.size(); ++j) EXPECT_NE(seen[i], seen[j]) << kNames[i] << " and " << kNames[j];
  }
}

TEST(PathObj, UTF8NamesAreTheTextTheyRead) {
  for (const std::string name : {"/tmp/a b {c}.png", "/tmp/caf\u00e9 \U0001F600.png", ""}) {
    EXPECT_EQ(tk::path_obj(name).str(), name);
    EXPECT_EQ(tk::path_bytes(tk::Obj(name)), name);
  }
}

TEST(PathsFromUriList, UnknownHostNameMatchesOnlyTheLocalForms) {
  EXPECT_EQ(tk::paths_from_uri_list("file:///a\r\nfile://x/b\r\n", "", true).paths, (Paths{"/a", "file://x/b"}));
}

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
