#pragma once
// Tk widgets by path name, so that code building a window reads like Tk:
// create a widget with its options, pack it, bind it.
//
//   tk::Widget panel = outer.make("frame", "panel", {"-bg", PANEL, "-padx", 16});
//   panel.pack({"-fill", "x"});
//
// Options are given as alternating words ("-bg", value, ...), each passed as
// one word of the Tk command.
//
// widget.cpp also holds Tk's start and its event loop (Interp::with_tk,
// Interp::main_loop): the only calls into Tk's own C API.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "tk/interp.h"

namespace tk {

class Widget {
 public:
  Widget() = default;
  Widget(Tcl_Interp* interp, std::string path) : interp_(interp), path_(std::move(path)) {}
  // The main window, ".".
  static Widget root(Tcl_Interp* interp) { return Widget(interp, "."); }

  Tcl_Interp* interp() const { return interp_; }
  const std::string& path() const { return path_; }
  // The path name of a child called `name`.
  std::string child_path(std::string_view name) const;

  // Creates the child `name` of this widget with the Tk command `kind`
  // ("frame", "label", "entry"...) and the given options.
  Widget make(std::string_view kind, std::string_view name, std::initializer_list<Obj> options = {}) const;

  // Calls the widget's own command: "{path} {words...}".
  Obj call(std::initializer_list<Obj> words) const;
  void configure(std::initializer_list<Obj> options) const;
  Obj cget(std::string_view option) const;

  // Geometry managers: "pack {path} {options}", "pack forget {path}",
  // "place {path} {options}".
  void pack(std::initializer_list<Obj> options = {}) const;
  void pack_forget() const;
  void place(std::initializer_list<Obj> options) const;

  // "bind {path} {event} {script}". Give the script as a list of words
  // (Obj::list), naming a registered command and Tk's %-fields; the fields
  // are filled in by Tk, properly quoted, when the event fires.
  void bind(std::string_view event, const Obj& script) const;

 private:
  Obj run(std::initializer_list<Obj> head, std::initializer_list<Obj> tail) const;

  Tcl_Interp* interp_ = nullptr;
  std::string path_;
};

}  // namespace tk
