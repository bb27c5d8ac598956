/*
 * Puts Tcl's values, commands, variables and interpreters behind C++ objects, and turns errors
 * into exceptions in one direction and exceptions into Tcl errors in the other. Text enters Tcl's
 * internal form in Obj's string constructor and leaves it in str(). call, get_var and set_var pass
 * such values to an interpreter and throw its result as an Error on failure. Command and Trace go
 * the other way: Tcl calls them back with a pointer to their State, whose `alive` flag tells the
 * destructor whether Tcl still holds anything to remove.
 */
#include "tk/interp.h"

#include <tcl.h>

#include <algorithm>
#include <exception>
#include <utility>

namespace tk {

namespace {

// Tcl's encodings (and the rest of its subsystems) exist only once
// Tcl_FindExecutable has run; every entry into this layer goes through here.
Tcl_Encoding utf8_encoding() {
  static const Tcl_Encoding encoding = [] {
    Tcl_FindExecutable(nullptr);
    return Tcl_GetEncoding(nullptr, "utf-8");
  }();
  return encoding;
}

// NUL counts as not plain, since Tcl's internal form writes it as the two bytes C0 80: "a", NUL,
// "b" has to go through the conversion. Empty text is plain.
bool plain_ascii(const char* bytes, std::size_t length) {
  return std::all_of(bytes, bytes + length, [](char c) { return c > 0 && static_cast<unsigned char>(c) < 0x80; });
}

class DString {
 public:
  DString() { Tcl_DStringInit(&ds_); }
  ~DString() { Tcl_DStringFree(&ds_); }
  DString(const DString&) = delete;
  DString& operator=(const DString&) = delete;
  Tcl_DString* get() { return &ds_; }
  std::string_view view() { return {Tcl_DStringValue(&ds_), std::size_t(Tcl_DStringLength(&ds_))}; }

 private:
  Tcl_DString ds_;
};

// Takes the interpreter's current result as the text of an Error.
Error result_error(Tcl_Interp* interp) { return Error(Obj(Tcl_GetObjResult(interp)).str()); }

}  // namespace

// ---------------------------------------------------------------- Obj

Obj::Obj() : Obj(Tcl_NewObj()) {}

// Takes a reference of its own, so a fresh value with count 0 becomes owned here and a value
// shared with Tcl stays valid for as long as this Obj. Null becomes the empty value.
Obj::Obj(Tcl_Obj* obj) : obj_(obj ? obj : Tcl_NewObj()) { Tcl_IncrRefCount(obj_); }

Obj::Obj(std::string_view utf8) {
  // Fetched before the ASCII test, although only the other branch uses it, so that Tcl is
  // initialised before the first value is made from text.
  const Tcl_Encoding encoding = utf8_encoding();
  if (plain_ascii(utf8.data(), utf8.size())) {
    obj_ = Tcl_NewStringObj(utf8.data(), int(utf8.size()));
  } else {
    DString ds;
    Tcl_ExternalToUtfDString(encoding, utf8.data(), int(utf8.size()), ds.get());
    obj_ = Tcl_NewStringObj(ds.view().data(), int(ds.view().size()));
  }
  Tcl_IncrRefCount(obj_);
}

Obj::Obj(int value) : Obj(Tcl_NewIntObj(value)) {}
Obj::Obj(long long value) : Obj(Tcl_NewWideIntObj(Tcl_WideInt(value))) {}
Obj::Obj(double value) : Obj(Tcl_NewDoubleObj(value)) {}

Obj Obj::list(std::initializer_list<Obj> elements) { return list(std::span(elements.begin(), elements.size())); }

Obj Obj::list(std::span<const Obj> elements) {
  std::vector<Tcl_Obj*> objv;
  objv.reserve(elements.size());
  for (const Obj& e : elements) objv.push_back(e.get());
  // The new list takes its own reference to each element, so the pointer array need only last for
  // this call.
  return Obj(Tcl_NewListObj(int(objv.size()), objv.data()));
}

Obj::Obj(const Obj& other) noexcept : obj_(other.obj_) { Tcl_IncrRefCount(obj_); }

// The moved-from Obj gets a new empty value: every Obj, moved or not, holds a
// valid Tcl_Obj, at the cost of one small allocation per move.
Obj::Obj(Obj&& other) noexcept : obj_(other.obj_) {
  other.obj_ = Tcl_NewObj();
  Tcl_IncrRefCount(other.obj_);
}

// The argument is already a copy or a moved value, so swapping suffices: the old value is released
// with `other`, and assigning an Obj to itself is harmless.
Obj& Obj::operator=(Obj other) noexcept {
  std::swap(obj_, other.obj_);
  return *this;
}

Obj::~Obj() { Tcl_DecrRefCount(obj_); }

std::string Obj::str() const {
  const Tcl_Encoding encoding = utf8_encoding();
  int length = 0;
  const char* bytes = Tcl_GetStringFromObj(obj_, &length);
  if (plain_ascii(bytes, std::size_t(length))) return std::string(bytes, std::size_t(length));
  DString ds;
  Tcl_UtfToExternalDString(encoding, bytes, length, ds.get());
  return std::string(ds.view());
}

long long Obj::as_int() const {
  Tcl_WideInt value = 0;
  if (Tcl_GetWideIntFromObj(nullptr, obj_, &value) != TCL_OK) {
    throw Error("expected integer but got \"" + str() + "\"");
  }
  return value;
}

bool Obj::as_bool() const {
  int value = 0;
  if (Tcl_GetBooleanFromObj(nullptr, obj_, &value) != TCL_OK) {
    throw Error("expected boolean value but got \"" + str() + "\"");
  }
  return value != 0;
}

std::vector<Obj> Obj::elements() const {
  // Splitting needs no interpreter; a scratch one is made only to receive
  // Tcl's own message when the value is not a well-formed list.
  int count = 0;
  Tcl_Obj** items = nullptr;
  // `items` points into storage owned by the list value, so the return below copies each element
  // into an Obj with its own reference before anything can change that value.
  if (Tcl_ListObjGetElements(nullptr, obj_, &count, &items) != TCL_OK) {
    const Interp scratch;
    Tcl_ListObjGetElements(scratch, obj_, &count, &items);
    throw result_error(scratch);
  }
  return std::vector<Obj>(items, items + count);
}

// ---------------------------------------------------------------- Command

struct Command::State {
  // Tcl keeps the address of this State as callback data. It lives on the heap so that moving the
  // Command leaves that address unchanged.
  Tcl_Interp* interp = nullptr;
  Tcl_Command token = nullptr;
  std::string name;
  Function fn;
  bool alive = false;  // false once Tcl deleted the command, or the interpreter
};

namespace {

int run_command(ClientData data, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  auto* state = static_cast<Command::State*>(data);
  // Nothing may unwind through Tcl's C frames: every exception becomes a Tcl
  // error carrying its text.
  try {
    // objv[0] is the command's own name and is left out: for "greet a b", objc is 3 and the
    // function sees two arguments.
    Obj result = state->fn(std::span<Tcl_Obj* const>(objv + 1, std::size_t(objc - 1)));
    Tcl_SetObjResult(interp, result.get());
    return TCL_OK;
  } catch (const std::exception& e) {
    Tcl_SetObjResult(interp, Obj(e.what()).get());
  } catch (...) {
    Tcl_SetObjResult(interp, Obj("unknown C++ exception").get());
  }
  return TCL_ERROR;
}

// Tcl calls this on every deletion, including the one ~Command asks for; the State still exists
// then, because members are destroyed after the destructor's body.
void forget_command(ClientData data) { static_cast<Command::State*>(data)->alive = false; }

}  // namespace

Command::Command(Tcl_Interp* interp, std::string name, Function fn) : state_(std::make_unique<State>()) {
  state_->interp = interp;
  state_->name = std::move(name);
  state_->fn = std::move(fn);
  state_->token = Tcl_CreateObjCommand(interp, state_->name.c_str(), run_command, state_.get(), forget_command);
  state_->alive = true;
}

Command::Command() = default;
Command::Command(Command&&) noexcept = default;

Command& Command::operator=(Command&& other) noexcept {
  if (this != &other) {
    // The old State moves into a local whose destructor deletes its Tcl command. Overwriting
    // state_ directly would free the State while Tcl still pointed at it.
    Command dropped(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

Command::~Command() {
  if (state_ && state_->alive) Tcl_DeleteCommandFromToken(state_->interp, state_->token);
}

const std::string& Command::name() const {
  static const std::string none;
  return state_ ? state_->name : none;
}

// ---------------------------------------------------------------- Trace

struct Trace::State {
  Tcl_Interp* interp = nullptr;
  std::string name;
  std::function<void()> on_write;
  std::string error;   // the text Tcl reports when on_write threw
  bool alive = false;  // false once Tcl dropped the trace with the variable
};

namespace {

// Tcl finds a trace to remove by its flags, function and data together, so setting and removing
// must use the same flags.
constexpr int kTraceFlags = TCL_GLOBAL_ONLY | TCL_TRACE_WRITES | TCL_TRACE_UNSETS;

char* run_trace(ClientData data, Tcl_Interp*, const char*, const char*, int flags) {
  auto* state = static_cast<Trace::State*>(data);
  // Unsets are traced only to learn that the trace itself is gone, after which the destructor must
  // not remove it. on_write does not run for them.
  if (flags & TCL_TRACE_UNSETS) {
    if (flags & TCL_TRACE_DESTROYED) state->alive = false;
    return nullptr;
  }
  try {
    state->on_write();
    return nullptr;
  } catch (const std::exception& e) {
    state->error = e.what();
  } catch (...) {
    state->error = "unknown C++ exception";
  }
  // Tcl reads this text after the function has returned, so it has to live in the State and not in
  // a local.
  return state->error.data();
}

}  // namespace

Trace::Trace(Tcl_Interp* interp, std::string name, std::function<void()> on_write)
    : state_(std::make_unique<State>()) {
  state_->interp = interp;
  state_->name = std::move(name);
  state_->on_write = std::move(on_write);
  if (Tcl_TraceVar2(interp, state_->name.c_str(), nullptr, kTraceFlags, run_trace, state_.get()) != TCL_OK) {
    throw result_error(interp);
  }
  state_->alive = true;
}

Trace::Trace() = default;
Trace::Trace(Trace&&) noexcept = default;

Trace& Trace::operator=(Trace&& other) noexcept {
  if (this != &other) {
    Trace dropped(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

Trace::~Trace() {
  if (state_ && state_->alive) {
    Tcl_UntraceVar2(state_->interp, state_->name.c_str(), nullptr, kTraceFlags, run_trace, state_.get());
  }
}

// ---------------------------------------------------------------- calls and variables

Obj call(Tcl_Interp* interp, std::span<const Obj> words) {
  std::vector<Tcl_Obj*> objv;
  objv.reserve(words.size());
  for (const Obj& w : words) objv.push_back(w.get());
  // The words go in as an argument vector with no further parsing, so a word such as "[exit]" or
  // "$x" arrives literally. Any code but TCL_OK throws, including a stray break or continue.
  if (Tcl_EvalObjv(interp, int(objv.size()), objv.data(), TCL_EVAL_GLOBAL) != TCL_OK) throw result_error(interp);
  // Takes its reference before the reset, which drops the interpreter's own.
  Obj result(Tcl_GetObjResult(interp));
  Tcl_ResetResult(interp);
  return result;
}

Obj get_var(Tcl_Interp* interp, const std::string& name) {
  Tcl_Obj* value = Tcl_GetVar2Ex(interp, name.c_str(), nullptr, TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG);
  if (!value) throw result_error(interp);
  return Obj(value);
}

void set_var(Tcl_Interp* interp, const std::string& name, const Obj& value) {
  // This also fails when a write trace reports an error, so an exception thrown by a Trace's
  // on_write comes out here as an Error. The variable already holds the new value by then.
  if (!Tcl_SetVar2Ex(interp, name.c_str(), nullptr, value.get(), TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG)) {
    throw result_error(interp);
  }
}

// Runs pending events, so bindings and commands may run, and change the caller's state, before
// this returns.
void update(Tcl_Interp* interp) { call(interp, {"update"}); }

// ---------------------------------------------------------------- Interp

void Interp::Deleter::operator()(Tcl_Interp* interp) const noexcept { Tcl_DeleteInterp(interp); }

Interp::Interp() {
  // Called for its side effect: Tcl_FindExecutable has to run before the first interpreter is
  // created.
  utf8_encoding();
  interp_.reset(Tcl_CreateInterp());
}

// ---------------------------------------------------------------- Var

Var::Var(Tcl_Interp* interp, std::string name, const Obj& initial) : interp_(interp), name_(std::move(name)) {
  set(initial);
}

// The trace lasts only as long as the returned Trace, so discarding the result removes it at once.
Trace Var::trace_write(std::function<void()> on_write) const { return Trace(interp_, name_, std::move(on_write)); }

}  // namespace tk
