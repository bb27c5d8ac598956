#pragma once
// A fixture that builds the real window on an X server of the test
// program's own, with tkdnd loaded as the program loads it, and helpers to
// look at it through Tcl and to answer the error box.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <unistd.h>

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
#include "tk/dnd.h"
#include "tk/interp.h"
#include "tk/widget.h"

namespace ornavel::testing {

// What an error box showed before the test pressed its OK button.
struct MessageBox {
  std::string title;
  std::string message;
  std::string icon;
  std::vector<std::string> buttons;
};

// The display of an Xvfb started for this test program on first use, on a
// display number it picks itself. The tests run in parallel, each program
// on its own server, so none takes another's keyboard focus, moves its
// pointer or maps a window over it. The server ends with the program:
// -terminate stops it when its last client, our Tk, lets go.
inline const std::string& private_display() {
  static const std::string display = [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    const char* argv[] = {"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-terminate",
                          nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    pid_t pid;
    const int err = ::posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string digits;
    char c;
    while (err == 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') digits += c;
    ::close(fds[0]);
    if (err != 0) throw std::runtime_error(std::string("cannot start Xvfb: ") + std::strerror(err));
    if (digits.empty()) throw std::runtime_error("Xvfb did not report its display");
    return ":" + digits;
  }();
  return display;
}

class Window : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::setenv("DISPLAY", private_display().c_str(), 1); }

  void SetUp() override {
    interp_.emplace(tk::Interp::with_tk());
    tk::load_dnd(*interp_);
    app_.emplace(tk::Widget::root(*interp_));
    update();
  }
  void TearDown() override {
    app_.reset();
    interp_.reset();
  }

  OrnavelApp& app() { return *app_; }
  Tcl_Interp* interp() { return interp_->get(); }

  tk::Obj tcl(std::initializer_list<tk::Obj> words) { return tk::call(interp(), words); }
  std::string str(std::initializer_list<tk::Obj> words) { return tk::call(interp(), words).str(); }
  long long num(std::initializer_list<tk::Obj> words) { return tk::call(interp(), words).as_int(); }
  void update() { tk::update(interp()); }

  std::string cget(const std::string& path, const char* option) { return str({path, "cget", option}); }
  // Whether a font family of this name is installed, as Tk lists them.
  bool has_font(std::string_view family) {
    for (const tk::Obj& name : tcl({"font", "families"}).elements()) {
      if (name.str() == family) return true;
    }
    return false;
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
  // and a press then would be missed and leave it waiting for ever.
  std::vector<MessageBox> answering_message_boxes(const std::function<void()>& action) {
    std::vector<MessageBox> boxes;
    const std::string box = ".__tk__messagebox";
    tk::Obj timer;
    tk::Command poll(interp(), "ornavel_test_poll_box", [&](std::span<Tcl_Obj* const>) {
      if (num({"winfo", "exists", box}) && num({"winfo", "ismapped", box})) {
        MessageBox seen{str({"wm", "title", box}), cget(box + ".msg", "-text"), cget(box + ".bitmap", "-image"), {}};
        for (const tk::Obj& child : tcl({"winfo", "children", box}).elements()) {
          if (str({"winfo", "class", child}) == "TButton") seen.buttons.push_back(cget(child.str(), "-text"));
        }
        boxes.push_back(seen);
        tcl({box + ".ok", "invoke"});
      }
      timer = tcl({"after", 20, "ornavel_test_poll_box"});
      return tk::Obj();
    });
    timer = tcl({"after", 20, "ornavel_test_poll_box"});
    action();
    tcl({"after", "cancel", timer});
    return boxes;
  }

 private:
  std::optional<tk::Interp> interp_;
  std::optional<OrnavelApp> app_;
};

}  // namespace ornavel::testing
