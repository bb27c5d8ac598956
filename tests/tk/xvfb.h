#pragma once
// An X server of a test program's own: the window tests and the drop
// target's tests each run on one, so that no test takes another's keyboard
// focus, pointer, windows or selections.

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace tk::testing {

// Starts an Xvfb on a display number it picks itself, with `options` (its
// screen, its DPI), and gives its display name. The server ends with the
// test program: -terminate stops it when its last client, our Tk, lets go
// (or as long after as `options` gives with a -terminate of their own).
inline std::string start_xvfb(const std::vector<std::string>& options) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  std::vector<std::string> args = {"Xvfb", "-displayfd", "3"};
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(), {"-nolisten", "tcp"});
  if (std::find(options.begin(), options.end(), "-terminate") == options.end()) args.push_back("-terminate");
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // Not the test's own standard error either: a server that outlives the
  // test program (-terminate with a delay) would hold ctest's pipe open.
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  pid_t pid;
  const int err = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string digits;
  char c;
  while (err == 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') digits += c;
  ::close(fds[0]);
  if (err != 0) throw std::runtime_error(std::string("cannot start Xvfb: ") + std::strerror(err));
  if (digits.empty()) throw std::runtime_error("Xvfb did not report its display");
  return ":" + digits;
}

}  // namespace tk::testing
