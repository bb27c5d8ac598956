// The program: Tk with tkdnd in one interpreter, the window on its main
// window, and the event loop until the window is closed. It takes no
// arguments and prints nothing, except one line when the window cannot be
// made at all: on standard error, or on Windows in a message box.
#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>

#include "app/ornavel.h"
#include "tk/dnd.h"
#include "tk/interp.h"

namespace {

// Says why the program could not start. A program of the Windows desktop
// has no console, and what it writes to standard error reaches no one:
// there the same words come up in a message box.
void report_startup_failure(const std::string& line) {
#ifdef _WIN32
  std::wstring wide(std::size_t(MultiByteToWideChar(CP_UTF8, 0, line.data(), int(line.size()), nullptr, 0)), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, line.data(), int(line.size()), wide.data(), int(wide.size()));
  MessageBoxW(nullptr, wide.c_str(), L"Ornavel", MB_OK | MB_ICONERROR);
#else
  std::fprintf(stderr, "%s\n", line.c_str());
#endif
}

}  // namespace

int main() {
  try {
    const tk::Interp interp = tk::Interp::with_tk();
    tk::load_dnd(interp.get());
    const ornavel::OrnavelApp app(tk::Widget::root(interp.get()));
    interp.main_loop();
  } catch (const std::exception& e) {
    std::string message = e.what();
    std::replace(message.begin(), message.end(), '\n', ' ');
    report_startup_failure("ornavel: " + message);
    return 1;
  }
  return 0;
}
