// The program itself when it cannot make its window: one line on standard
// error (on Windows, in a message box), nothing on standard output, and a
// failing exit status.

#ifdef _WIN32
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/imaging/testing.h"

namespace {

namespace fs = std::filesystem;

std::string utf8(const std::wstring& wide) {
  std::string text(std::size_t(WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), nullptr, 0, nullptr, nullptr)), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), text.data(), int(text.size()), nullptr, nullptr);
  return text;
}

// The first dialog box of `thread`, or null.
HWND dialog_of(DWORD thread) {
  HWND found = nullptr;
  EnumThreadWindows(
      thread,
      [](HWND window, LPARAM out) -> BOOL {
        wchar_t name[16] = {};
        GetClassNameW(window, name, 16);
        if (std::wstring(name) != L"#32770") return TRUE;
        *reinterpret_cast<HWND*>(out) = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

// A program of the Windows desktop has no standard error that anyone
// sees: when its window cannot be made, it says why in a message box. Here
// it is installed without Tcl's script library, and the box, once pressed,
// lets the program end with a failing status.
TEST(Program, WithoutItsLibrariesItSaysSoInAMessageBoxAndFails) {
  imaging::testing::ScratchDir scratch;
  const fs::path program = fs::absolute(ORNAVEL_PROGRAM);
  fs::copy_file(program, scratch.path() / "ornavel.exe");
  for (const auto& entry : fs::directory_iterator(program.parent_path())) {
    if (entry.path().extension() == ".dll") fs::copy_file(entry.path(), scratch.path() / entry.path().filename());
  }
  std::wstring command = L"\"" + (scratch.path() / "ornavel.exe").wstring() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
      << GetLastError();
  // Idle once the box waits for its button.
  EXPECT_EQ(WaitForInputIdle(process.hProcess, 20'000), 0u);
  const HWND box = dialog_of(process.dwThreadId);
  ASSERT_NE(box, nullptr) << "no message box";
  wchar_t title[64] = {}, text[4096] = {};
  GetWindowTextW(box, title, 64);
  GetDlgItemTextW(box, 0xFFFF, text, 4096);  // a message box's text
  EXPECT_EQ(utf8(title), "Ornavel");
  const std::string said = utf8(text);
  EXPECT_EQ(said.rfind("ornavel: Can't find a usable init.tcl", 0), 0u) << said;
  EXPECT_EQ(said.find('\n'), std::string::npos) << said;
  PostMessageW(box, WM_COMMAND, IDOK, 0);
  EXPECT_EQ(WaitForSingleObject(process.hProcess, 20'000), WAIT_OBJECT_0);
  DWORD status = 0;
  GetExitCodeProcess(process.hProcess, &status);
  EXPECT_EQ(status, 1u);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
}

}  // namespace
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
