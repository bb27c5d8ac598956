// Writes the hostile inputs of tests/resize/bombs.h into a folder, at the
// sizes the benchmark times (the tests drop smaller stand-ins of some), and
// prints one line per file: its name and the width it is resized to.
//
//   make_bombs FOLDER [NAME...]    (every class by default)
//
// hostile_compare.py runs it and then times each file through each tool.

#include <cstdio>
#include <exception>
#include <set>
#include <string>

#include "tests/resize/bombs.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: make_bombs FOLDER [NAME...]\n", stderr);
    return 2;
  }
  const std::string folder = argv[1];
  const std::set<std::string> only(argv + 2, argv + argc);
  try {
    for (const ornavel::bombs::Bomb& bomb : ornavel::bombs::bombs()) {
      if (!only.empty() && !only.count(bomb.name)) continue;
      const std::string path = folder + "/" + bomb.name;
      (bomb.write_full ? bomb.write_full : bomb.write)(path);
      std::printf("%s %lld %s\n", bomb.name.c_str(), bomb.width, bomb.ok ? "ok" : "err");
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_bombs: %s\n", e.what());
    return 1;
  }
  return 0;
}
