// A real drag and drop, end to end: a separate drag-source process that
// offers files the way a GTK file manager does, xdotool moving the pointer
// from it onto the drop zone of the real window, and the resized files and
// log lines that result.
//
// Like every window test, it runs on an X server of its own (window.h): the
// pointer it moves and the windows it maps are no other test's.
//
// Sections: child processes; the test.

#ifdef _WIN32
#include <gtest/gtest.h>

// The drag source and xdotool speak X11's drag protocol; Windows takes
// drops through OLE, which `make test-windows-drop` drives with a real drag.
TEST(RealDrag, IsAnX11Drag) { GTEST_SKIP() << "an X11 drag (XDND, a GTK source and xdotool)"; }
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "imaging/io.h"
#include "tests/app/window.h"
#include "tests/imaging/testing.h"
#include "tests/resize/hostile.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------- child processes

// A pipe whose ends close on exec unless handed to a child explicitly.
struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    close_write();
    if (read >= 0) ::close(read);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  void close_write() {
    if (write >= 0) ::close(write);
    write = -1;
  }
};

// A child process started from an argument vector (never through a shell),
// searched for on PATH. Its standard output goes to `out_fd` (or /dev/null),
// `extra_fd` becomes its descriptor 3 when given, and its standard error is
// the test's. Stopped and reaped when the handle goes.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args, int out_fd = -1, int extra_fd = -1) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out_fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    if (extra_fd >= 0) posix_spawn_file_actions_adddup2(&actions, extra_fd, 3);
    const int err = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(err));
  }
  ~Child() {
    if (running()) {
      kill(pid_, SIGTERM);
      int status;
      waitpid(pid_, &status, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool running() {
    if (done_) return false;
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      done_ = true;
      status_ = status;
    }
    return !done_;
  }
  // The exit status once it has ended normally, or -1.
  int exit_code() { return !running() && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }
  // Ends it at once, as a crash or `kill -9` would, and reaps it.
  void kill_now() {
    if (!running()) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
    done_ = true;
  }

 private:
  pid_t pid_ = -1;
  bool done_ = false;
  int status_ = 0;
};

// Lines read from a pipe without blocking.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) { fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK); }
  // The next whole line, if one has come.
  std::optional<std::string> next() {
    char buf[4096];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) pending_.append(buf, std::size_t(n));
    const std::size_t end = pending_.find('\n');
    if (end == std::string::npos) return std::nullopt;
    std::string line = pending_.substr(0, end);
    pending_.erase(0, end + 1);
    return line;
  }

 private:
  int fd_;
  std::string pending_;
};

class RealDrag : public ornavel::testing::Window {
 protected:
  // Runs Tk's events until `done` holds or `limit` passes; true if it held.
  bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      update();
      if (done()) return true;
      poll(nullptr, 0, 10);
    }
    return false;
  }

  // A drag source offering `paths`, up and reporting its place on the
  // screen; its centre, where a drag starts, in `from`.
  struct Source {
    Pipe out;
    std::unique_ptr<Child> child;
    std::unique_ptr<LineReader> says;
    std::pair<long long, long long> from;
  };
  // `words` are the source's options and paths.
  void start_source(Source& source, const std::vector<std::string>& words) {
    // Beside the window, which opens at the screen's top left corner.
    const std::string at = std::to_string(num({"winfo", "width", "."}) + 80) + ",40";
    std::vector<std::string> args = {"/usr/bin/python3", kDragSourceScript(), "--at", at};
    args.insert(args.end(), words.begin(), words.end());
    source.child = std::make_unique<Child>(args, source.out.write);
    source.out.close_write();
    source.says = std::make_unique<LineReader>(source.out.read);
    std::optional<std::string> ready;
    ASSERT_TRUE(pump_until([&] { return bool(ready = source.says->next()); }, 30s)) << "the drag source never came up";
    long long sx, sy, sw, sh;
    std::string word;
    std::istringstream(*ready) >> word >> sx >> sy >> sw >> sh;
    ASSERT_EQ(word, "ready") << *ready;
    source.from = {sx + sw / 2, sy + sh / 2};
  }

  // xdotool's words for pressing the button at `from` and moving, in a
  // dozen steps, to `to`.
  static std::vector<std::string> press_and_move(std::pair<long long, long long> from,
                                                 std::pair<long long, long long> to) {
    const auto [sx, sy] = from;
    const auto [tx, ty] = to;
    std::vector<std::string> moves = {"xdotool", "mousemove", std::to_string(sx), std::to_string(sy), "sleep", "0.2",
                                      "mousedown", "1"};
    const int steps = 12;
    for (int i = 1; i <= steps; ++i) {
      moves.insert(moves.end(), {"mousemove", std::to_string(sx + (tx - sx) * i / steps),
                                 std::to_string(sy + (ty - sy) * i / steps), "sleep", "0.05"});
    }
    return moves;
  }

  // Each log line as "tag: text", so that a failure shows the texts.
  std::vector<std::string> log() {
    std::vector<std::string> lines;
    for (const auto& line : app().log_lines()) lines.push_back(line.tag + ": " + line.text);
    return lines;
  }

  static std::string kDragSourceScript();

  // The centre of a widget on the screen.
  std::pair<long long, long long> centre(const tk::Widget& w) {
    return {num({"winfo", "rootx", w.path()}) + num({"winfo", "width", w.path()}) / 2,
            num({"winfo", "rooty", w.path()}) + num({"winfo", "height", w.path()}) / 2};
  }
};

// ---------------------------------------------------------------- the test

const std::string kDragSource = (std::filesystem::path(__FILE__).parent_path() / "drag_source.py").string();
std::string RealDrag::kDragSourceScript() { return kDragSource; }

TEST_F(RealDrag, FilesWithAwkwardNamesArriveIntactAndAreResized) {
  imaging::testing::ScratchDir scratch;
  const std::filesystem::path folder = scratch.path() / "dir [x] {y} $z \u00fc";
  std::filesystem::create_directory(folder);

  // In drop order. Every name holds something that Tcl, a shell or a URI
  // would read specially, or letters beyond ASCII (four-byte UTF-8 too).
  const std::vector<std::string> names = {
      "a b [1] {c} $d;e.png",
      "quote \"q\" 'x' back\\slash 50% lit%20 #1?.png",
      "caf\u00e9 Stra\u00dfe \u65e5\u672c \U0001F600.jpg",
      "notes {x}.txt",
      "un{bal.png",
  };
  std::vector<std::string> paths;
  for (const std::string& name : names) {
    paths.push_back((folder / name).string());
    if (name.ends_with(".txt")) {
      imaging::testing::write_bytes(paths.back(), {'h', 'i', '\n'});
    } else {
      imaging::write_image(paths.back(), imaging::testing::pattern_image(40, 30, {}), {});
    }
  }
  app()._width_var.set("32");
  update();

  Pipe source_out;
  std::vector<std::string> source_args = {"/usr/bin/python3", kDragSource, "--at", "700,40"};
  source_args.insert(source_args.end(), paths.begin(), paths.end());
  Child source(source_args, source_out.write);
  source_out.close_write();
  LineReader source_says(source_out.read);

  std::optional<std::string> ready;
  ASSERT_TRUE(pump_until([&] { return bool(ready = source_says.next()); }, 30s)) << "the drag source never came up";
  long long sx, sy, sw, sh;
  std::string word;
  std::istringstream(*ready) >> word >> sx >> sy >> sw >> sh;
  ASSERT_EQ(word, "ready") << *ready;
  sx += sw / 2;
  sy += sh / 2;

  // Aim at the caption: a label inside the drop target, not the target
  // itself, as a user would.
  const auto [tx, ty] = centre(app()._drop_lbl);
  std::vector<std::string> moves = {"xdotool", "mousemove", std::to_string(sx), std::to_string(sy), "sleep", "0.2",
                                    "mousedown", "1"};
  const int steps = 12;
  for (int i = 1; i <= steps; ++i) {
    moves.insert(moves.end(), {"mousemove", std::to_string(sx + (tx - sx) * i / steps),
                               std::to_string(sy + (ty - sy) * i / steps), "sleep", "0.05"});
  }
  moves.insert(moves.end(), {"sleep", "0.3", "mouseup", "1"});
  Child pointer(moves);

  bool hovered = false;
  std::optional<std::string> outcome;
  ASSERT_TRUE(pump_until(
      [&] {
        hovered = hovered || cget(app()._drop_frame.path(), "-bg") == "#1e2a45";
        return bool(outcome = source_says.next());
      },
      60s))
      << "the drag never ended";
  EXPECT_EQ(*outcome, "dropped copy");
  EXPECT_TRUE(pump_until([&] { return !pointer.running() && !source.running(); }, 10s));
  EXPECT_EQ(pointer.exit_code(), 0);

  EXPECT_TRUE(hovered) << "the zone never showed the hover colours";
  EXPECT_EQ(cget(app()._drop_frame.path(), "-bg"), "#1a1a2e");
  EXPECT_EQ(cget(app()._drop_frame.path(), "-highlightbackground"), "#2a2a45");

  // Each log line as "tag: text", so that a failure shows the texts.
  std::vector<std::string> log;
  for (const auto& line : app().log_lines()) log.push_back(line.tag + ": " + line.text);
  const auto ok = [](const std::string& name, const std::string& out) {
    return "ok: " + ornavel::testing::ok_line(name, 32, 24, out);
  };
  EXPECT_EQ(log, (std::vector<std::string>{
                     ok(names[0], "a b [1] {c} $d;e_resized.png"),
                     // The log doubles a backslash.
                     ok("quote \"q\" 'x' back\\\\slash 50% lit%20 #1?.png",
                        "quote \"q\" 'x' back\\\\slash 50% lit%20 #1?_resized.png"),
                     ok(names[2], "caf\u00e9 Stra\u00dfe \u65e5\u672c \U0001F600_resized.jpg"),
                     "skip: Skipped (unsupported format): notes {x}.txt",
                     ok(names[4], "un{bal_resized.png"),
                 }));
  EXPECT_EQ(app()._counter_var.get().str(), "4 images processed");
  EXPECT_EQ(app()._status_var.get().str(), "Last: un{bal.png");

  for (const std::string& path : paths) {
    if (path.ends_with(".txt")) continue;
    std::filesystem::path resized = path;
    resized.replace_filename(resized.stem().string() + "_resized" + resized.extension().string());
    ASSERT_TRUE(std::filesystem::exists(resized)) << resized;
    const auto image = imaging::open_image(resized.string());
    EXPECT_EQ(image->header().width, 32) << resized;
    EXPECT_EQ(image->header().height, 24) << resized;
  }
}

// Names that are not UTF-8, dragged for real with the suffix off, from a
// source that encodes them as GLib does and from one that sends their raw
// bytes: each is resized in place, and its twin (the name Tcl's text would
// have made of it) keeps every byte.
TEST_F(RealDrag, NamesThatAreNotUTF8ReachTheirOwnFiles) {
  const struct {
    std::string dropped, twin, shown;
  } cases[] = {
      {"a.png\xC0\x80.png", "a.png", "a.png\\xC0\\x80.png"},
      {"caf\xE9.png", "caf\u00e9.png", "caf\\xE9.png"},
  };
  app()._width_var.set("32");
  app()._suffix_var.set(0);
  update();
  std::vector<std::string> want;
  for (const bool raw : {false, true}) {
    const char* how = raw ? "raw bytes" : "encoded";
    imaging::testing::ScratchDir scratch;
    const std::filesystem::path folder = scratch.path();
    std::vector<std::string> args;
    if (raw) args.push_back("--raw");
    std::vector<std::vector<std::uint8_t>> twins;
    for (const auto& c : cases) {
      imaging::write_image((folder / c.dropped).string(), imaging::testing::pattern_image(40, 30, {}), {});
      imaging::write_image((folder / c.twin).string(), imaging::testing::pattern_image(50, 20, {}), {});
      twins.push_back(imaging::testing::read_bytes((folder / c.twin).string()));
      args.push_back((folder / c.dropped).string());
    }

    Source source;
    start_source(source, args);
    std::vector<std::string> moves = press_and_move(source.from, centre(app()._drop_lbl));
    moves.insert(moves.end(), {"sleep", "0.3", "mouseup", "1"});
    Child pointer(moves);
    std::optional<std::string> outcome;
    ASSERT_TRUE(pump_until([&] { return bool(outcome = source.says->next()); }, 60s)) << "the drag never ended";
    EXPECT_EQ(*outcome, "dropped copy") << how;
    pump_until([&] { return !pointer.running(); }, 10s);

    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const auto& c = cases[i];
      want.push_back("ok: " + ornavel::testing::ok_line(c.shown, 32, 24, c.shown));
      EXPECT_EQ(imaging::open_image((folder / c.dropped).string())->header().width, 32) << c.shown << ", " << how;
      EXPECT_EQ(imaging::testing::read_bytes((folder / c.twin).string()), twins[i]) << c.twin << ", " << how;
    }
    EXPECT_EQ(log(), want) << how;
  }
}

// A drop of 20,000 files from a GTK source. GTK sends a list this long
// (2.2 MB) in pieces of 256 KiB, and tkdnd alone kept only the first two:
// some 15,000 files got no line, and the name cut in two was used as whole.
// Every file gets its line, in order, the last one too, and none says the
// drop was cut. Nearly all the names are of a format not handled, and need
// not exist, so that the batch costs little; three are real images, at the
// start, just after where the list was cut, and at the end.
TEST_F(RealDrag, TwentyThousandFilesEachGetTheirLine) {
  imaging::testing::ScratchDir scratch;
  const std::filesystem::path folder = scratch.path() / "a folder whose name makes each line longer";
  std::filesystem::create_directory(folder);
  constexpr int kFiles = 20'000;
  const std::set<int> images = {0, 4'810, kFiles - 1};
  std::string list;
  std::vector<std::string> want;
  for (int i = 0; i < kFiles; ++i) {
    const std::string stem = "photo " + std::to_string(100'000 + i);
    const std::string name = stem + (images.count(i) ? ".png" : ".raw");
    const std::string path = (folder / name).string();
    list += path + '\0';
    if (images.count(i)) {
      imaging::write_image(path, imaging::testing::pattern_image(40, 30, {}), {});
      want.push_back("ok: " + ornavel::testing::ok_line(name, 32, 24, stem + "_resized.png"));
    } else {
      want.push_back("skip: Skipped (unsupported format): " + name);
    }
  }
  const std::string list_file = scratch.file("names");
  imaging::testing::write_bytes(list_file, std::vector<std::uint8_t>(list.begin(), list.end()));
  app()._width_var.set("32");
  update();

  Source source;
  start_source(source, {"--list", list_file});
  std::vector<std::string> moves = press_and_move(source.from, centre(app()._drop_lbl));
  moves.insert(moves.end(), {"sleep", "0.3", "mouseup", "1"});
  Child pointer(moves);
  std::optional<std::string> outcome;
  ASSERT_TRUE(pump_until([&] { return bool(outcome = source.says->next()); }, 60s)) << "the drag never ended";
  EXPECT_EQ(*outcome, "dropped copy");
  pump_until([&] { return !pointer.running(); }, 10s);

  const std::vector<std::string> have = log();
  EXPECT_EQ(have.size(), want.size());
  // The first difference only: twenty thousand lines would drown it.
  const auto [at, _] = std::mismatch(have.begin(), have.end(), want.begin(), want.end());
  if (at != have.end()) {
    const std::size_t i = std::size_t(at - have.begin());
    ADD_FAILURE() << "line " << i << ": have \"" << *at << "\", want \"" << (i < want.size() ? want[i] : "") << "\"";
  }
  EXPECT_EQ(app()._counter_var.get().str(), "3 images processed");
}

// The drag source is killed while the batch runs, so tkdnd's XdndFinished
// goes to a window that no longer exists. The program keeps its window and
// its log, and takes the next drop.
TEST_F(RealDrag, SourceKilledDuringTheBatchLeavesTheAppRunning) {
  imaging::testing::ScratchDir scratch;
  std::vector<std::string> paths;
  for (int i = 0; i < 5; ++i) {
    paths.push_back(scratch.file("p" + std::to_string(i) + ".png"));
    imaging::write_image(paths.back(), imaging::testing::pattern_image(40, 30, {}), {});
  }
  app()._width_var.set("32");
  update();

  Source source;
  start_source(source, paths);
  // At the first file written: the source is gone before the batch ends.
  const tk::Trace killer = app()._status_var.trace_write([&] {
    if (source.child->running()) {
      source.child->kill_now();
      poll(nullptr, 0, 300);  // time for the server to close its windows
    }
  });
  std::vector<std::string> moves = press_and_move(source.from, centre(app()._drop_lbl));
  moves.insert(moves.end(), {"sleep", "0.3", "mouseup", "1"});
  Child pointer(moves);
  ASSERT_TRUE(pump_until([&] { return app().log_lines().size() == paths.size(); }, 60s)) << "no batch";
  EXPECT_FALSE(source.child->running());
  // Whatever errors the server has for the dead window arrive and are
  // handled in this time.
  pump_until([] { return false; }, 2s);
  tk::call(interp(), {"wm", "title", ".", "still here"});
  update();
  EXPECT_EQ(str({"wm", "title", "."}), "still here");
  EXPECT_EQ(app().log_lines().size(), paths.size());
  for (const auto& line : app().log_lines()) EXPECT_EQ(line.tag, "ok") << line.text;
}

// The drag source is killed while a drag hovers over the zone, with its
// last moves not yet answered: tkdnd's XdndStatus goes to a window that no
// longer exists. The program lives on, and the zone is idle again, as if
// the drag had left.
TEST_F(RealDrag, SourceKilledWhileHoveringLeavesTheAppRunning) {
  imaging::testing::ScratchDir scratch;
  const std::string path = scratch.file("p.png");
  imaging::write_image(path, imaging::testing::pattern_image(40, 30, {}), {});
  Source source;
  start_source(source, {path});
  const auto target = centre(app()._drop_lbl);
  {
    Child pointer(press_and_move(source.from, target));
    ASSERT_TRUE(pump_until([&] { return cget(app()._drop_frame.path(), "-bg") == "#1e2a45"; }, 30s))
        << "the drag never hovered";
    pump_until([&] { return !pointer.running(); }, 10s);
  }
  // Moves over the zone that this program does not answer yet, the source
  // killed, and only then the queued moves handled.
  Child wiggle({"xdotool", "mousemove", std::to_string(target.first + 5), std::to_string(target.second + 3), "sleep",
                "0.1", "mousemove", std::to_string(target.first + 9), std::to_string(target.second + 6), "sleep",
                "0.2"});
  while (wiggle.running()) poll(nullptr, 0, 20);
  source.child->kill_now();
  poll(nullptr, 0, 300);
  pump_until([] { return false; }, 2s);
  Child release({"xdotool", "mouseup", "1"});
  pump_until([&] { return !release.running(); }, 10s);

  tk::call(interp(), {"wm", "title", ".", "still here"});
  update();
  EXPECT_EQ(str({"wm", "title", "."}), "still here");
  EXPECT_EQ(cget(app()._drop_frame.path(), "-bg"), "#1a1a2e");
  EXPECT_EQ(cget(app()._drop_frame.path(), "-highlightbackground"), "#2a2a45");
  app()._log_msg("after the source went", "skip");
  EXPECT_EQ(log(), std::vector<std::string>{"skip: after the source went"});
}

// The window on a 192 DPI screen, twice its size: a drag onto its drop
// zone lands as it does at 96 DPI.
class RealDragAt192Dpi : public RealDrag {
 protected:
  const std::string& display() override { return ornavel::testing::display_at_192_dpi(); }
};

TEST_F(RealDragAt192Dpi, DropLandsOnTheScaledZone) {
  ASSERT_EQ(num({"winfo", "width", "."}), 1240);
  imaging::testing::ScratchDir scratch;
  const std::vector<std::string> paths = {scratch.file("a.png"), scratch.file("b.jpg")};
  for (const std::string& path : paths) imaging::write_image(path, imaging::testing::pattern_image(40, 30, {}), {});
  app()._width_var.set("32");
  update();

  Source source;
  start_source(source, paths);
  std::vector<std::string> moves = press_and_move(source.from, centre(app()._drop_lbl));
  moves.insert(moves.end(), {"sleep", "0.3", "mouseup", "1"});
  Child pointer(moves);
  std::optional<std::string> outcome;
  ASSERT_TRUE(pump_until([&] { return bool(outcome = source.says->next()); }, 60s)) << "the drag never ended";
  EXPECT_EQ(*outcome, "dropped copy");
  pump_until([&] { return !pointer.running(); }, 10s);
  EXPECT_EQ(log(), (std::vector<std::string>{"ok: " + ornavel::testing::ok_line("a.png", 32, 24, "a_resized.png"),
                                             "ok: " + ornavel::testing::ok_line("b.jpg", 32, 24, "b_resized.jpg")}));
}

// A file list over the 16 MiB a drop may hand over is cut there, as a
// list whose source quits in the middle is. The files before the cut get
// their lines, the name the cut runs through gets none, and one line says
// after how many files the drop was cut.
TEST_F(RealDrag, ACutListSaysWhereTheDropWasCut) {
  const std::string list = "file:///tmp/one.raw\r\nfile:///tmp/two.raw\r\nfile:///tmp/" +
                           std::string(std::size_t{16} << 20, 'x') + ".raw\r\n";
  app()._on_drop(tk::call(interp(), {"::tkdnd::xdnd::_normalise_data", "text/uri-list", list}));
  update();
  EXPECT_EQ(log(), (std::vector<std::string>{
                       "skip: Skipped (unsupported format): one.raw",
                       "skip: Skipped (unsupported format): two.raw",
                       "err: \u2717  The drop was cut after 2 files: drop the rest again",
                   }));
  // The next drop, whole, says nothing of a cut.
  app()._on_drop(tk::call(interp(), {"::tkdnd::xdnd::_normalise_data", "text/uri-list", "file:///tmp/three.raw"}));
  update();
  EXPECT_EQ(log().back(), "skip: Skipped (unsupported format): three.raw");
  EXPECT_EQ(log().size(), 4u);
}

// With a width that is not a number, a cut drop ends at the error box like
// any other: nothing is logged, the cut included.
TEST_F(RealDrag, ACutDropWithAnInvalidWidthLogsNothing) {
  app()._width_var.set("12px");
  const std::string list = "file:///tmp/one.raw\r\nfile:///tmp/" + std::string(std::size_t{16} << 20, 'x') + ".raw\r\n";
  const auto boxes = answering_message_boxes([&] {
    app()._on_drop(tk::call(interp(), {"::tkdnd::xdnd::_normalise_data", "text/uri-list", list}));
  });
  update();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].title, "Invalid width");
  EXPECT_EQ(log(), std::vector<std::string>{});
}

}  // namespace
#endif
