// Files by name: what is opened as a source, and when two names are one
// file, by each platform's own rules.

#include "imaging/file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "imaging/error.h"
#include "imaging/io.h"
#include "testing.h"

namespace imaging {
namespace {

namespace fs = std::filesystem;
using testing::pattern_image;
using testing::ScratchDir;

bool share_a_name(const std::string& a, const std::string& b) {
  const std::vector<std::string> names = file_names(a);
  for (const std::string& name : file_names(b)) {
    if (std::find(names.begin(), names.end(), name) != names.end()) return true;
  }
  return false;
}

// Spaces, accents, other scripts and characters outside the Basic
// Multilingual Plane (two UTF-16 units each on Windows) are written,
// found and read back by their UTF-8 names.
TEST(FileTest, NamesOfEveryScriptAreWrittenAndOpened) {
  ScratchDir dir;
  for (const char* name : {"a b \xC3\xBC.png", "\xE6\x97\xA5\xE6\x9C\xAC.jpg", "\xF0\x9F\x98\x80 smile.webp"}) {
    SCOPED_TRACE(name);
    const std::string path = (dir.path().string() + "/") + name;
    write_image(path, pattern_image(8, 4, {ColorModel::rgb, 8}), {});
    EXPECT_TRUE(fs::exists(dir.path() / fs::path(reinterpret_cast<const char8_t*>(name))));
    EXPECT_EQ(open_image(path)->header().width, 8);
    EXPECT_TRUE(entry_exists(path));
  }
}

// NTFS compares names without case, so "x.PNG" and "x.png" are one file
// there, whether it exists yet or not; on Linux they are two.
TEST(FileTest, NamesDifferingInCaseAreOneFileOnWindowsOnly) {
  ScratchDir dir;
  write_image(dir.file("x.PNG"), pattern_image(8, 4, {ColorModel::rgb, 8}), {});
#ifdef _WIN32
  const bool one_file = true;
#else
  const bool one_file = false;
#endif
  EXPECT_EQ(share_a_name(dir.file("x.PNG"), dir.file("x.png")), one_file);
  EXPECT_EQ(share_a_name(dir.file("new.JPG"), dir.file("New.jpg")), one_file);
  EXPECT_TRUE(share_a_name(dir.file("x.PNG"), dir.path().string() + "/./x.PNG")) << "the same file by its identity";
  EXPECT_FALSE(share_a_name(dir.file("x.PNG"), dir.file("y.PNG")));
}

// Windows opens a reserved device name in every folder, with any
// extension and in any case, and device paths reach past the file system:
// none of them is opened.
TEST(FileTest, DeviceNamesAndPathsAreRefusedOnWindows) {
#ifndef _WIN32
  GTEST_SKIP() << "Windows' reserved device names";
#else
  ScratchDir dir;
  struct Case {
    std::string path;
    const char* words;
  };
  const Case cases[] = {
      {dir.file("nul.png"), "not a regular file (a device name)"},
      {dir.file("CON"), "not a regular file (a device name)"},
      {dir.file("Aux.tar.jpg"), "not a regular file (a device name)"},
      {dir.file("com1.tif"), "not a regular file (a device name)"},
      {dir.file("LPT9 .webp"), "not a regular file (a device name)"},
      {"\\\\.\\pipe\\ornavel.png", "not a regular file (a device path)"},
      {"//./PhysicalDrive0", "not a regular file (a device path)"},
      {"\\\\?\\GLOBALROOT\\Device\\Null", "not a regular file (a device path)"},
  };
  for (const Case& c : cases) {
    try {
      open_image(c.path);
      ADD_FAILURE() << c.path << ": have no error, want \"" << c.words << "\"";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::unsupported) << c.path;
      EXPECT_EQ(std::string(e.what()), c.words) << c.path;
    }
    EXPECT_EQ(opening_bytes(c.path), 0u) << c.path;
  }
  // Names that only look like one are files.
  for (const char* name : {"com10.png", "nul_resized.png", "console.png"}) {
    write_image(dir.file(name), pattern_image(8, 4, {ColorModel::rgb, 8}), {});
    EXPECT_EQ(open_image(dir.file(name))->header().width, 8) << name;
  }
#endif
}

}  // namespace
}  // namespace imaging
