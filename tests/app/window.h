#pragma once
// A fixture that builds the real window on the test's X display (xvfb-run
// provides one), with tkdnd loaded as the program loads it, and helpers to
// look at it through Tcl and to answer the error box.

#include <gtest/gtest.h>

#include <cstdlib>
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

class Window : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr)
        << "no X display: run the window tests under xvfb-run (make test does)";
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
