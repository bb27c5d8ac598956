// The program: Tk with tkdnd in one interpreter, the window on its main
// window, and the event loop until the window is closed. It takes no
// arguments and prints nothing, except one line on standard error when the
// window cannot be made at all.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>

#include "app/ornavel.h"
#include "tk/dnd.h"
#include "tk/interp.h"

int main() {
  try {
    const tk::Interp interp = tk::Interp::with_tk();
    tk::load_dnd(interp.get());
    const ornavel::OrnavelApp app(tk::Widget::root(interp.get()));
    interp.main_loop();
  } catch (const std::exception& e) {
    std::string message = e.what();
    std::replace(message.begin(), message.end(), '\n', ' ');
    std::fprintf(stderr, "ornavel: %s\n", message.c_str());
    return 1;
  }
  return 0;
}
