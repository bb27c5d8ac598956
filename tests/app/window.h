#pragma once
// A fixture that builds the real window on an X server of the test
// program's own (on Windows, on the desktop the program was started on),
// with tkdnd or the drop target loaded as the program loads it, and helpers
// to look at it through Tcl and to answer the error box.

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ornavel.h"
#ifdef _WIN32
#include "tests/app/frame.h"
#else
#include "tests/tk/xvfb.h"
#endif
#include "tk/dnd.h"
#include "tk/interp.h"
#include "tk/screen.h"
#include "tk/widget.h"

namespace ornavel::testing {

// What an error box showed before the test pressed its OK button. The
// icon is named as Tk's images of the four are (error, information,
// question, warning), "" when the box shows none.
struct MessageBox {
  std::string title;
  std::string message;
  std::string icon;
  std::vector<std::string> buttons;
};

#ifdef _WIN32
// The system's message box that this thread shows, recorded and closed
// with its OK button; none while no box stands ready for its button
// (message_box_windows.cpp).
std::optional<MessageBox> answer_system_message_box();

// Windows has one desktop, the one the program runs on (under Wine, the X
// server that Wine was started on), at the DPI that its settings give
// every program: the window opens there, and no other screen can be had.
inline const std::string& private_display() {
  static const std::string desktop;
  return desktop;
}
#else
using tk::testing::start_xvfb;

// Merges `resources` ("Xft.dpi: 192\n") into the resource database of
// `display`, as a desktop session does with xrdb at login. The server must
// outlive xrdb's connection with its properties kept (-noreset), or the
// database goes when xrdb does.
inline void merge_resources(const std::string& display, const std::string& resources) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  const char* argv[] = {"xrdb", "-display", display.c_str(), "-nocpp", "-merge", nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  pid_t pid;
  const int err = ::posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[0]);
  if (err == 0 && ::write(fds[1], resources.data(), resources.size()) != ssize_t(resources.size())) {
    ::close(fds[1]);
    throw std::runtime_error("cannot write to xrdb");
  }
  ::close(fds[1]);
  if (err != 0) throw std::runtime_error(std::string("cannot start xrdb: ") + std::strerror(err));
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("xrdb -merge failed on " + display);
  }
}

// The display of an Xvfb started for this test program on first use: a
// screen of 96 DPI, the one the window's sizes are given for (Xvfb's own
// default is 100). The tests run in parallel, each program on its own
// server, so none takes another's keyboard focus, moves its pointer or maps
// a window over it.
inline const std::string& private_display() {
  static const std::string display = start_xvfb({"-screen", "0", "1280x1024x24", "-dpi", "96"});
  return display;
}

// A HiDPI screen as the X server states it: 192 DPI, as a laptop at 200 %
// whose screen says so. Large enough for the window at twice its size with
// the tests' drag source beside it.
inline const std::string& display_at_192_dpi() {
  static const std::string display = start_xvfb({"-screen", "0", "2560x2048x24", "-dpi", "192"});
  return display;
}

// A monitor at 150 %: 144 DPI, stated by the X server, on a screen of the
// same size as private_display's, so that `tk scaling` rounds the same on
// both.
inline const std::string& display_at_144_dpi() {
  static const std::string display = start_xvfb({"-screen", "0", "1280x1024x24", "-dpi", "144"});
  return display;
}

// A HiDPI desktop as GNOME, KDE Plasma, Xfce and Cinnamon state it on X11:
// the screen at 96 DPI and Xft.dpi at 192 in the resource database. The
// server keeps the database between clients (-noreset) and ends 5 s after
// its last client goes.
inline const std::string& display_with_xft_dpi_192() {
  static const std::string display = [] {
    std::string name = start_xvfb({"-screen", "0", "2560x2048x24", "-dpi", "96", "-noreset", "-terminate", "5"});
    merge_resources(name, "Xft.dpi: 192\n");
    return name;
  }();
  return display;
}
#endif

class Window : public ::testing::Test {
 protected:
  // The display the window opens on; a fixture for another screen gives
  // its own.
  virtual const std::string& display() { return private_display(); }

  void SetUp() override {
#ifndef _WIN32
    ::setenv("DISPLAY", display().c_str(), 1);
#endif
    interp_.emplace(tk::Interp::with_tk());
    screen_scaling_ = tk::call(*interp_, {"tk", "scaling"}).str();
    tk::load_dnd(*interp_);
    app_.emplace(tk::Widget::root(*interp_));
    update();
  }
  void TearDown() override {
    app_.reset();
    // Tk keeps the display open for the program's next window on it, and
    // `tk scaling` with it, which a change of DPI set: it goes back to the
    // screen's own, for the next window to read the screen's DPI.
    if (interp_) tk::call(*interp_, {"tk", "scaling", screen_scaling_});
    interp_.reset();
  }

  OrnavelApp& app() { return *app_; }
  Tcl_Interp* interp() { return interp_->get(); }

  tk::Obj tcl(std::initializer_list<tk::Obj> words) { return tk::call(interp(), words); }
  std::string str(std::initializer_list<tk::Obj> words) { return tk::call(interp(), words).str(); }
  long long num(std::initializer_list<tk::Obj> words) { return tk::call(interp(), words).as_int(); }
  void update() { tk::update(interp()); }

  std::string cget(const std::string& path, const char* option) { return str({path, "cget", option}); }

  // Moves the window to a monitor of `dpi`, as far as a test can, and
  // handles what follows. On Windows the window's frame is sent
  // WM_DPICHANGED, as Windows sends it when the window moves, suggesting
  // the frame where it is with its inside scaled to the new DPI. X11 tells
  // of no change, and there the main window gets the event that tk/ would
  // give it.
  void change_dpi(int dpi) {
#ifdef _WIN32
    send_dpi_changed(interp(), dpi, scaled_frame(interp(), dpi / (96 * app()._scale)));
#else
    tcl({"event", "generate", ".", tk::kDpiChanged, "-data", dpi});
#endif
    update();
  }
  // Whether a font family of this name is installed, as Tk lists them.
  bool has_font(std::string_view family) {
    for (const tk::Obj& name : tcl({"font", "families"}).elements()) {
      if (name.str() == family) return true;
    }
    return false;
  }
  // Whether `path` is shown whole: mapped, given at least the size it asks
  // for, and inside each of the windows it lies in, up to the main window.
  ::testing::AssertionResult shown_whole(const std::string& path) {
    if (num({"winfo", "ismapped", path}) != 1) return ::testing::AssertionFailure() << path << " is not mapped";
    const long long x = num({"winfo", "rootx", path}), y = num({"winfo", "rooty", path});
    const long long w = num({"winfo", "width", path}), h = num({"winfo", "height", path});
    const long long rw = num({"winfo", "reqwidth", path}), rh = num({"winfo", "reqheight", path});
    if (w < rw || h < rh) {
      return ::testing::AssertionFailure() << path << ": have " << w << "x" << h << ", want at least " << rw << "x" << rh;
    }
    for (std::string outer = path; outer != ".";) {
      outer = str({"winfo", "parent", outer});
      const long long ox = num({"winfo", "rootx", outer}), oy = num({"winfo", "rooty", outer});
      if (x < ox || y < oy || x + w > ox + num({"winfo", "width", outer}) ||
          y + h > oy + num({"winfo", "height", outer})) {
        return ::testing::AssertionFailure() << path << " sticks out of " << outer;
      }
    }
    return ::testing::AssertionSuccess();
  }

  // The value of one option in "pack info", "" when the widget is not packed.
  std::string pack_option(const std::string& path, const char* option) {
    const std::vector<tk::Obj> info = tcl({"pack", "info", path}).elements();
    for (std::size_t i = 0; i + 1 < info.size(); i += 2) {
      if (info[i].str() == option) return info[i + 1].str();
    }
    return "";
  }
  std::vector<std::string> pack_slaves(const std::string& path) {
    std::vector<std::string> slaves;
    for (const tk::Obj& s : tcl({"pack", "slaves", path}).elements()) slaves.push_back(s.str());
    return slaves;
  }

  // Runs `action` while a timer watches for Tk's error box; every box that
  // comes up is recorded and closed with its OK button. A timer rather than
  // an idle callback: the box handles idle work before it starts waiting,
  // and a press then would be missed and leave it waiting for ever. On
  // Windows the timer fires inside the system's modal loop, where Tk lets
  // Tcl serve its events while the box is up.
  std::vector<MessageBox> answering_message_boxes(const std::function<void()>& action) {
    std::vector<MessageBox> boxes;
    tk::Obj timer;
    tk::Command poll(interp(), "ornavel_test_poll_box", [&](std::span<Tcl_Obj* const>) {
      if (std::optional<MessageBox> seen = answer_message_box()) boxes.push_back(*seen);
      timer = tcl({"after", 20, "ornavel_test_poll_box"});
      return tk::Obj();
    });
    timer = tcl({"after", 20, "ornavel_test_poll_box"});
    action();
    tcl({"after", "cancel", timer});
    return boxes;
  }

  // The error box that is up, recorded and closed with its OK button, or
  // none. On X11 Tk draws the box itself, and Tcl reads it.
  std::optional<MessageBox> answer_message_box() {
#ifdef _WIN32
    return answer_system_message_box();
#else
    const std::string box = ".__tk__messagebox";
    if (!num({"winfo", "exists", box}) || !num({"winfo", "ismapped", box})) return std::nullopt;
    MessageBox seen{str({"wm", "title", box}), cget(box + ".msg", "-text"),
                    str({"namespace", "tail", cget(box + ".bitmap", "-image")}), {}};
    for (const tk::Obj& child : tcl({"winfo", "children", box}).elements()) {
      if (str({"winfo", "class", child}) == "TButton") seen.buttons.push_back(cget(child.str(), "-text"));
    }
    tcl({box + ".ok", "invoke"});
    return seen;
#endif
  }

 private:
  std::optional<tk::Interp> interp_;
  // Plain text, not a Tcl value: under Wine, a test program that made a
  // Tcl value before any interpreter (a test skipped before SetUp made
  // one) hangs as it exits.
  std::string screen_scaling_;
  std::optional<OrnavelApp> app_;
};

}  // namespace ornavel::testing
