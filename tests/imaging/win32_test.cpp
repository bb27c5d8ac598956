// Names between the program's UTF-8 and the UTF-16 of the Win32 calls.

#include "imaging/win32.h"

#include <gtest/gtest.h>

#include <string>

#include "imaging/error.h"

namespace imaging::win32 {
namespace {

// NTFS takes any 16-bit units in a name. Each name has one UTF-8 spelling,
// a lone surrogate the three bytes of its code point as the drop reader
// gives it, and comes back from it unit for unit: none becomes U+FFFD, or
// any other name.
TEST(Win32Names, EachNameHasOneSpellingAndComesBackWhole) {
  const struct {
    std::wstring utf16;
    std::string utf8;
  } cases[] = {
      {L"C:\\caf\u00e9 \u65e5\u672c.png", "C:\\caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC.png"},
      {{wchar_t(0xD83D), wchar_t(0xDE00), L'.'}, "\xF0\x9F\x98\x80."},
      {{L'a', wchar_t(0xD83D), L'.'}, "a\xED\xA0\xBD."},
      {{wchar_t(0xDE00), L'b'}, "\xED\xB8\x80" "b"},
      {{L'a', wchar_t(0xD83D)}, "a\xED\xA0\xBD"},
      {{wchar_t(0xDE00), wchar_t(0xD83D)}, "\xED\xB8\x80\xED\xA0\xBD"},
      {{wchar_t(0xD83D), wchar_t(0xD83D), wchar_t(0xDE00)}, "\xED\xA0\xBD\xF0\x9F\x98\x80"},
      {{wchar_t(0xD83D), wchar_t(0xDE00), wchar_t(0xDE00)}, "\xF0\x9F\x98\x80\xED\xB8\x80"},
      {L"\uFFFD", "\xEF\xBF\xBD"},
      {L"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(narrow(c.utf16), c.utf8) << c.utf8;
    EXPECT_EQ(wide(c.utf8, "writing x"), c.utf16) << c.utf8;
  }
}

// Bytes that spell no name are refused, in words, never read as one: above
// all a pair of surrogates spelled as two, which would be a second spelling
// of the real pair's name.
TEST(Win32Names, BytesThatSpellNoNameAreRefused) {
  const struct {
    std::string bytes;
    const char* words;
  } cases[] = {
      {"\xED\xA0\xBD\xED\xB8\x80.png", "writing x: the name is not valid UTF-8"},
      {"caf\xE9.png", "writing x: the name is not valid UTF-8"},
      {"a\xC0\x80", "writing x: the name is not valid UTF-8"},
      {"\xF4\x90\x80\x80", "writing x: the name is not valid UTF-8"},
      {"cut\xED\xA0", "writing x: the name is not valid UTF-8"},
      {std::string("a\0b", 3), "writing x: a file name cannot hold a NUL byte"},
  };
  for (const auto& c : cases) {
    try {
      const std::wstring name = wide(c.bytes, "writing x");
      ADD_FAILURE() << c.bytes << ": have " << name.size() << " units, want \"" << c.words << "\"";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::io) << c.bytes;
      EXPECT_EQ(std::string(e.what()), c.words) << c.bytes;
    }
  }
}

}  // namespace
}  // namespace imaging::win32
