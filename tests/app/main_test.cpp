// The program itself when it cannot make its window: one line on standard
// error, nothing on standard output, and a failing exit status.

#ifdef _WIN32
#include <gtest/gtest.h>

TEST(Program, WithoutADisplayItSaysSoInOneLineAndFails) {
  GTEST_SKIP() << "an X display to go without; Windows always has its desktop";
}
#else

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

extern char** environ;

namespace {

struct Outcome {
  int status = -1;
  std::string out, err;
};

std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, std::size_t(n));
  return text;
}

// Runs the program with the environment it inherited, DISPLAY set to
// `display` or removed when it is null.
Outcome run_program(const char* display) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (std::string(*e).rfind("DISPLAY=", 0) != 0) env.emplace_back(*e);
  }
  if (display) env.push_back(std::string("DISPLAY=") + display);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, err[0]);
  std::string program = ORNAVEL_PROGRAM;
  char* argv[] = {program.data(), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  Outcome outcome;
  if (spawned == 0) {
    outcome.out = read_all(out[0]);
    outcome.err = read_all(err[0]);
    waitpid(pid, &outcome.status, 0);
  }
  close(out[0]);
  close(err[0]);
  return outcome;
}

TEST(Program, WithoutADisplayItSaysSoInOneLineAndFails) {
  const struct {
    const char* display;
    const char* says;
  } cases[] = {
      {nullptr, "no display name and no $DISPLAY environment variable"},
      {":31999", "couldn't connect to display \":31999\""},
  };
  for (const auto& c : cases) {
    const Outcome outcome = run_program(c.display);
    ASSERT_TRUE(WIFEXITED(outcome.status)) << "status " << outcome.status;
    EXPECT_NE(WEXITSTATUS(outcome.status), 0);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, std::string("ornavel: ") + c.says + "\n");
  }
}

}  // namespace
#endif
