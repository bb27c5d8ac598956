#pragma once
// The thin layer over the Tcl C API: owned Tcl values, one interpreter with
// Tk in it, commands called as argument vectors, variables and their write
// traces, and C++ callbacks registered as Tcl commands.
//
// No Tcl script is ever assembled from data here. Every call goes through
// Tcl_EvalObjv with one Tcl_Obj per word, so a word holding "[ ] $ { } \ ;"
// or spaces reaches the command exactly as it is and is never evaluated.
//
// Text crosses the boundary as UTF-8. Tcl 8.6 keeps strings in its own
// modified UTF-8 (U+0000 as two bytes, characters outside the BMP as
// surrogate pairs), so text going in and out is converted with Tcl's
// "utf-8" encoding rather than copied byte for byte.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// Tcl's handles, declared here so that this header need not include <tcl.h>:
// only the layer's own .cpp files see the Tcl and Tk C APIs.
struct Tcl_Interp;
struct Tcl_Obj;

namespace tk {

// A Tcl error as a C++ exception; what() is Tcl's own message.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One counted reference to a Tcl value. Copying adds a reference; moving
// passes it on and leaves the moved-from Obj a new empty value of its own, so
// that every Obj always holds a valid Tcl_Obj. A default Obj holds the empty
// string.
class Obj {
 public:
  Obj();
  explicit Obj(Tcl_Obj* obj);  // takes a new reference of its own
  Obj(std::string_view utf8);
  Obj(const char* utf8) : Obj(std::string_view(utf8)) {}
  Obj(const std::string& utf8) : Obj(std::string_view(utf8)) {}
  Obj(int value);
  Obj(long long value);
  Obj(double value);
  // A Tcl list of the given elements.
  static Obj list(std::initializer_list<Obj> elements);
  static Obj list(std::span<const Obj> elements);

  Obj(const Obj& other) noexcept;
  Obj(Obj&& other) noexcept;
  Obj& operator=(Obj other) noexcept;
  ~Obj();

  Tcl_Obj* get() const { return obj_; }
  // The value as UTF-8.
  std::string str() const;
  // The value as an integer or boolean by Tcl's rules; throws Error otherwise.
  long long as_int() const;
  bool as_bool() const;
  // The elements of the value as a Tcl list (braces removed, backslashes
  // resolved, exactly as Tcl splits lists); throws Error when it is not a
  // well-formed list.
  std::vector<Obj> elements() const;

 private:
  Tcl_Obj* obj_;
};

// A registered Tcl command that calls a C++ function. The command is deleted
// with this handle; if the interpreter goes first, the handle just lets go.
class Command {
 public:
  // The words after the command name; the result becomes the command's.
  using Function = std::function<Obj(std::span<Tcl_Obj* const> args)>;

  Command();
  Command(Tcl_Interp* interp, std::string name, Function fn);
  Command(Command&&) noexcept;
  Command& operator=(Command&&) noexcept;
  ~Command();

  const std::string& name() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// A write trace on a global variable that calls a C++ function. Removed with
// this handle; if the variable or the interpreter goes first, it lets go.
class Trace {
 public:
  Trace();
  Trace(Tcl_Interp* interp, std::string name, std::function<void()> on_write);
  Trace(Trace&&) noexcept;
  Trace& operator=(Trace&&) noexcept;
  ~Trace();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Calls one command: words[0] is its name, the rest its arguments, each
// passed as one word. Returns the result; throws Error with Tcl's message.
Obj call(Tcl_Interp* interp, std::span<const Obj> words);
inline Obj call(Tcl_Interp* interp, std::initializer_list<Obj> words) {
  return call(interp, std::span(words.begin(), words.size()));
}

// Global variables, read and written by name.
Obj get_var(Tcl_Interp* interp, const std::string& name);
void set_var(Tcl_Interp* interp, const std::string& name, const Obj& value);

// Handles all pending events and idle work, as "update" does.
void update(Tcl_Interp* interp);

// The Tcl interpreter. Owns it and deletes it when it goes.
class Interp {
 public:
  // A plain Tcl interpreter, without Tk.
  Interp();
  // An interpreter with Tk initialised on the default display. Throws Error
  // with Tk's message when there is no display to open. This and main_loop
  // are defined in widget.cpp, with the rest that needs Tk itself, so that a
  // program of Tcl values alone links no Tk.
  static Interp with_tk();

  Interp(Interp&&) noexcept = default;
  Interp& operator=(Interp&&) noexcept = default;
  ~Interp() = default;

  Tcl_Interp* get() const { return interp_.get(); }
  operator Tcl_Interp*() const { return interp_.get(); }

  // Runs Tk's event loop until the main window is closed.
  void main_loop() const;

 private:
  struct Deleter {
    void operator()(Tcl_Interp* interp) const noexcept;
  };
  std::unique_ptr<Tcl_Interp, Deleter> interp_;
};

// A global Tcl variable that widgets can show and edit (-textvariable,
// -variable), read and written from C++.
class Var {
 public:
  Var() = default;
  Var(Tcl_Interp* interp, std::string name, const Obj& initial);
  const std::string& name() const { return name_; }
  Obj get() const { return get_var(interp_, name_); }
  void set(const Obj& value) const { set_var(interp_, name_, value); }
  // Calls `on_write` after every write of the variable, changed or not.
  Trace trace_write(std::function<void()> on_write) const;

 private:
  Tcl_Interp* interp_ = nullptr;
  std::string name_;
};

}  // namespace tk
