// A real drag and drop, end to end: a separate drag-source process that
// offers files the way a GTK file manager does, xdotool moving the pointer
// from it onto the drop zone of the real window, and the resized files and
// log lines that result.
//
// The test runs on an X server of its own. The window tests beside it run in
// parallel on a shared display, each opening its window at the same place;
// one of their windows mapped over ours would take the drop.
//
// Sections: child processes; the private X server; the test.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "imaging/io.h"
#include "tests/app/window.h"
#include "tests/imaging/testing.h"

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

// ---------------------------------------------------------------- the private X server

// One Xvfb for the whole test program, started on first use on a display
// number it picks itself. It is left running until the program exits: Tk
// keeps its connection to a display after the interpreter is gone, and would
// end the program when that connection broke.
const std::string& private_display() {
  static std::unique_ptr<Child> server;
  static const std::string display = [] {
    Pipe number;
    server = std::make_unique<Child>(std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0",
                                                              "1280x1024x24", "-nolisten", "tcp"},
                                     -1, number.write);
    number.close_write();
    std::string digits;
    char c;
    while (::read(number.read, &c, 1) == 1 && c != '\n') digits += c;
    if (digits.empty()) throw std::runtime_error("Xvfb did not report its display");
    return ":" + digits;
  }();
  return display;
}

class RealDrag : public ornavel::testing::Window {
 protected:
  static void SetUpTestSuite() {
    if (const char* d = std::getenv("DISPLAY")) saved_display_ = d;
    setenv("DISPLAY", private_display().c_str(), 1);
  }
  static void TearDownTestSuite() {
    if (saved_display_) {
      setenv("DISPLAY", saved_display_->c_str(), 1);
    } else {
      unsetenv("DISPLAY");
    }
  }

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

  // The centre of a widget on the screen.
  std::pair<long long, long long> centre(const tk::Widget& w) {
    return {num({"winfo", "rootx", w.path()}) + num({"winfo", "width", w.path()}) / 2,
            num({"winfo", "rooty", w.path()}) + num({"winfo", "height", w.path()}) / 2};
  }

 private:
  static inline std::optional<std::string> saved_display_;
};

// ---------------------------------------------------------------- the test

const std::string kDragSource = (std::filesystem::path(__FILE__).parent_path() / "drag_source.py").string();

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
  EXPECT_EQ(cget(app()._drop_frame.path(), "-bg"), ornavel::PANEL);
  EXPECT_EQ(cget(app()._drop_frame.path(), "-highlightbackground"), ornavel::BORDER);

  // Each log line as "tag: text", so that a failure shows the texts.
  std::vector<std::string> log;
  for (const auto& line : app().log_lines()) log.push_back(line.tag + ": " + line.text);
  const auto ok = [](const std::string& name, const std::string& out) {
    return "ok: \u2713  " + name + "  \u2192  32\u00d724px  \u2192  " + out;
  };
  EXPECT_EQ(log, (std::vector<std::string>{
                     ok(names[0], "a b [1] {c} $d;e_resized.png"),
                     ok(names[1], "quote \"q\" 'x' back\\slash 50% lit%20 #1?_resized.png"),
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

}  // namespace
