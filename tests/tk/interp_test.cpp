// The Tcl layer: words pass through unevaluated, errors carry Tcl's words,
// callbacks and traces come back into C++, and handles outlive nothing.

#include "tk/interp.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Text that would do harm if it were ever evaluated as a script, and text
// that Tcl stores differently from UTF-8 (NUL, characters outside the BMP).
const std::string kAwkward[] = {
    "/tmp/My Photos/a.jpg",
    "[exit 3]",
    "$env(HOME) ${x}",
    "{unbalanced",
    "} {",
    "back\\slash \\n",
    "semi;colon \"quoted\"",
    "caf\u00e9 \u65e5\u672c \U0001F600",
    std::string("nul\0byte", 8),
    "",
};

TEST(Interp, WordsReachCommandsExactlyAsGiven) {
  const tk::Interp interp;
  std::vector<std::string> received;
  const tk::Command echo(interp, "echo", [&](std::span<Tcl_Obj* const> args) {
    for (Tcl_Obj* arg : args) received.push_back(tk::Obj(arg).str());
    return tk::Obj(args.empty() ? nullptr : args[0]);
  });
  for (const std::string& text : kAwkward) {
    received.clear();
    EXPECT_EQ(tk::call(interp, {"echo", text, text}).str(), text);
    EXPECT_EQ(received, (std::vector<std::string>{text, text}));
    // Through a variable and a Tcl command that copies it.
    tk::set_var(interp, "v", text);
    EXPECT_EQ(tk::get_var(interp, "v").str(), text);
    EXPECT_EQ(tk::call(interp, {"set", "w", text}).str(), text);
    EXPECT_EQ(tk::get_var(interp, "w").str(), text);
    EXPECT_EQ(tk::call(interp, {"string", "equal", text, tk::get_var(interp, "v")}).as_int(), 1);
  }
  EXPECT_EQ(tk::call(interp, {"info", "exists", "env(HOME)x"}).as_int(), 0);
}

TEST(Interp, ListsSplitByTclsRules) {
  const struct {
    const char* text;
    std::vector<std::string> want;
  } cases[] = {
      {"{/tmp/My Photos/a.jpg}", {"/tmp/My Photos/a.jpg"}},
      {"/a.png {/b c.png} /d\\ e.png", {"/a.png", "/b c.png", "/d e.png"}},
      {"\"/a b.png\" {x{y}z}", {"/a b.png", "x{y}z"}},
      {"  ", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> have;
    for (const tk::Obj& e : tk::Obj(c.text).elements()) have.push_back(e.str());
    EXPECT_EQ(have, c.want) << c.text;
  }
  std::vector<tk::Obj> awkward(std::begin(kAwkward), std::end(kAwkward));
  const std::vector<tk::Obj> back = tk::Obj(tk::Obj::list(awkward).str()).elements();
  ASSERT_EQ(back.size(), awkward.size());
  for (std::size_t i = 0; i < back.size(); ++i) EXPECT_EQ(back[i].str(), awkward[i].str());

  for (const char* bad : {"{a", "{a}b", "\"a"}) {
    try {
      tk::Obj(bad).elements();
      ADD_FAILURE() << "no error for " << bad;
    } catch (const tk::Error& e) {
      EXPECT_NE(std::string(e.what()).find("list"), std::string::npos) << e.what();
    }
  }
}

TEST(Interp, ErrorsCarryTclsMessage) {
  const tk::Interp interp;
  auto message_of = [&](std::initializer_list<tk::Obj> words) -> std::string {
    try {
      tk::call(interp, words);
    } catch (const tk::Error& e) {
      return e.what();
    }
    return "no error";
  };
  EXPECT_EQ(message_of({"no_such_command", "x"}), "invalid command name \"no_such_command\"");
  EXPECT_EQ(message_of({"error", "caf\u00e9 [failed]"}), "caf\u00e9 [failed]");
  EXPECT_EQ(message_of({"set", "never_set"}), "can't read \"never_set\": no such variable");
  EXPECT_THROW(tk::get_var(interp, "never_set"), tk::Error);
  EXPECT_THROW(tk::Obj("12px").as_int(), tk::Error);
  EXPECT_THROW(tk::Obj("maybe").as_bool(), tk::Error);
  EXPECT_TRUE(tk::Obj("yes").as_bool());
  EXPECT_EQ(tk::Obj(" 42 ").as_int(), 42);

  // A C++ exception in a callback is a Tcl error with its text, and leaves
  // the interpreter usable.
  const tk::Command fails(interp, "fails", [](std::span<Tcl_Obj* const>) -> tk::Obj {
    throw std::runtime_error("writing x.png: No space left on device");
  });
  EXPECT_EQ(message_of({"fails"}), "writing x.png: No space left on device");
  EXPECT_EQ(tk::call(interp, {"catch", "fails", "msg"}).as_int(), 1);
  EXPECT_EQ(tk::get_var(interp, "msg").str(), "writing x.png: No space left on device");
}

TEST(Interp, TracesFireOnEveryWriteUntilTheirHandleGoes) {
  const tk::Interp interp;
  const tk::Var var(interp, "flag", 1);
  int writes = 0;
  {
    const tk::Trace trace = var.trace_write([&] { ++writes; });
    var.set(1);
    var.set(1);
    tk::call(interp, {"set", "flag", 0});
    EXPECT_EQ(writes, 3);
  }
  var.set(0);
  EXPECT_EQ(writes, 3);

  // A failing callback makes the write report its error.
  const tk::Trace failing = var.trace_write([] { throw std::runtime_error("refused"); });
  EXPECT_EQ(tk::call(interp, {"catch", tk::Obj::list({"set", "flag", 2}), "msg"}).as_int(), 1);
  EXPECT_EQ(tk::get_var(interp, "msg").str(), "can't set \"flag\": refused");
}

TEST(Interp, CommandsGoWithTheirHandles) {
  const tk::Interp interp;
  {
    const tk::Command cmd(interp, "temporary", [](std::span<Tcl_Obj* const>) { return tk::Obj("here"); });
    EXPECT_EQ(tk::call(interp, {"temporary"}).str(), "here");
  }
  EXPECT_EQ(tk::call(interp, {"info", "commands", "temporary"}).str(), "");
  // A command Tcl deleted first is simply let go of.
  tk::Command renamed(interp, "doomed", [](std::span<Tcl_Obj* const>) { return tk::Obj(); });
  tk::call(interp, {"rename", "doomed", ""});
}

TEST(Interp, HandlesMayOutliveTheirInterpreter) {
  tk::Command cmd;
  tk::Trace trace;
  {
    const tk::Interp interp;
    const tk::Var var(interp, "v", 0);
    const tk::Trace unset_first = var.trace_write([] {});
    tk::call(interp, {"unset", "v"});  // Tcl drops the trace with the variable
  }
  {
    const tk::Interp interp;
    const tk::Var var(interp, "v", 0);
    cmd = tk::Command(interp, "c", [](std::span<Tcl_Obj* const>) { return tk::Obj(); });
    trace = var.trace_write([] {});
  }
  SUCCEED();  // the handles' destructors must not touch the deleted interpreter
}

}  // namespace
