// How dropped names travel: a name's bytes as a Tcl value and back, and
// the entries of the file lists that X11 (text/uri-list) and Windows
// (DROPFILES) hand over. Text alone, so every platform runs them all.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tk/dnd.h"
#include "tk/interp.h"

namespace {

using Paths = std::vector<std::string>;

struct UriCase {
  const char* what;
  std::string uri_list;
  Paths want;
};

TEST(PathsFromUriList, DecodesLocalFileUrisAndKeepsEverythingElse) {
  const UriCase cases[] = {
      // What GLib's file managers send for awkward names: every byte that is
      // not plainly safe in a URI is escaped, including a literal "%20".
      {"awkward ASCII", "file:///tmp/a%20b%5B1%5D%7Bc%7D%24%5C%3B%22'%25%2520%23%3F.jpg\r\n",
       {"/tmp/a b[1]{c}$\\;\"'%%20#?.jpg"}},
      // Escaped bytes are UTF-8, not one Latin-1 letter each.
      {"UTF-8", "file:///tmp/caf%C3%A9%20Stra%C3%9Fe/%E6%97%A5%E6%9C%AC%20%F0%9F%98%80.png\r\n",
       {"/tmp/café Straße/日本 😀.png"}},
      {"unencoded source", "file:///tmp/a b/café {x}.jpg\r\n", {"/tmp/a b/café {x}.jpg"}},
      {"order, CRLF", "file:///c\r\nfile:///a\r\nfile:///b\r\n", {"/c", "/a", "/b"}},
      {"LF, CR, no last line end", "file:///a\nfile:///b\rfile:///c", {"/a", "/b", "/c"}},
      {"blank and comment lines", "# from a file manager\r\n\r\nfile:///a\r\n\r\n", {"/a"}},
      {"spaces at the ends are part of the name", "file:///a%20 \r\n", {"/a  "}},
      {"local hosts",
       "file://localhost/a\r\nfile://LocalHost/b\r\nfile://myhost/c\r\nfile://MYHOST/d\r\nfile:/e\r\nFILE:///f\r\n",
       {"/a", "/b", "/c", "/d", "/e", "/f"}},
      {"other host", "file://elsewhere/a%20b.jpg\r\n", {"file://elsewhere/a%20b.jpg"}},
      {"other scheme", "sftp://host/a%20b.jpg\r\nhttps://x/y.png\r\n", {"sftp://host/a%20b.jpg", "https://x/y.png"}},
      {"plain path", "/tmp/50%25 off.jpg\r\n", {"/tmp/50%25 off.jpg"}},
      {"not a path", "file://hostonly\r\nfile:relative.jpg\r\n", {"file://hostonly", "file:relative.jpg"}},
      // Cutting a name at a NUL byte would name another file, perhaps one
      // that a write then replaces.
      {"NUL byte", "file:///tmp/a.jpg%00.png\r\n", {"file:///tmp/a.jpg%00.png"}},
      {"stray percent signs", "file:///50%.jpg\r\nfile:///a%2g\r\nfile:///b%\r\nfile:///c%4\r\n",
       {"/50%.jpg", "/a%2g", "/b%", "/c%4"}},
      // The last three characters of an entry are an escape like any other,
      // with or without a line end after them.
      {"escape at the very end", "file:///tmp/a.pn%67\r\nfile:///%41", {"/tmp/a.png", "/A"}},
      // Escaped bytes that are not UTF-8 are the name's own bytes.
      {"bytes that are not UTF-8", "file:///tmp/a.png%C0%80.png\r\nfile:///tmp/caf%E9.png\r\n",
       {"/tmp/a.png\xC0\x80.png", "/tmp/caf\xE9.png"}},
      {"empty", "", {}},
  };
  for (const UriCase& c : cases) {
    const tk::DroppedList list = tk::paths_from_uri_list(c.uri_list, "myhost", true);
    EXPECT_EQ(list.paths, c.want) << c.what;
    EXPECT_FALSE(list.cut) << c.what;
  }
  // The machine's own name compares without regard to case on both sides.
  EXPECT_EQ(tk::paths_from_uri_list("file://myhost/a\r\n", "MyHost", true).paths, Paths{"/a"});
}

// A list whose transfer stopped short: its last line may be a name cut in
// two, which could name another file, unless a line end follows it.
TEST(PathsFromUriList, ACutListLosesOnlyALastLineWithoutItsEnd) {
  const UriCase cases[] = {
      {"cut in a name", "file:///a\r\nfile:///b\r\nfile:///photo.jp", {"/a", "/b"}},
      {"cut in an escape", "file:///a\r\nfile:///caf%C", {"/a"}},
      {"cut after a line end", "file:///a\r\nfile:///b\r\n", {"/a", "/b"}},
      {"cut between CR and LF", "file:///a\r", {"/a"}},
      {"nothing came", "", {}},
  };
  for (const UriCase& c : cases) {
    const tk::DroppedList list = tk::paths_from_uri_list(c.uri_list, "myhost", false);
    EXPECT_EQ(list.paths, c.want) << c.what;
    EXPECT_TRUE(list.cut) << c.what;
  }
}

// A drop hands over at most 100,000 names; one more cuts it there.
TEST(PathsFromUriList, AHundredThousandEntriesAtMost) {
  std::string list;
  for (int i = 0; i < 100'000; ++i) list += "file:///x\r\n";
  const tk::DroppedList all = tk::paths_from_uri_list(list, "", true);
  EXPECT_EQ(all.paths.size(), 100'000u);
  EXPECT_FALSE(all.cut);
  const tk::DroppedList over = tk::paths_from_uri_list(list + "# a comment\r\nfile:///y", "", true);
  EXPECT_EQ(over.paths.size(), 100'000u);
  EXPECT_TRUE(over.cut);
}

// Names that Tcl's own conversion would turn into other names: bytes that
// are not UTF-8 of every kind, beside UTF-8 of every length and the
// surrogates that carry the escapes.
const std::vector<std::string> kNames = {
    "/tmp/plain.png",
    "/tmp/caf\u00e9 \u65e5\u672c \U0001F600 \U00010080 \U0010FFFF.png",
    "/tmp/caf\xE9.png",                             // Latin-1
    "/tmp/a.png\xC0\x80.png",                       // overlong NUL
    "/tmp/\xE0\x80\xAF\xF0\x80\x80\xAF\xC1\xBF",   // overlong forms
    "/tmp/\xED\xA0\x80\xED\xB2\x80\xED\xB3\xA9",   // surrogates written as UTF-8
    "/tmp/\xED\xA0\xBD\xED\xB8\x80",               // a surrogate pair written as UTF-8
    "/tmp/\xF4\x90\x80\x80\xF5\xF8\xFE\xFF",       // beyond U+10FFFF, F5 to FF
    "/tmp/\x80\xBF x \xC3 \xE6\x97 \xF0\x9F\x98",   // stray and cut sequences
    "/tmp/\U0001F600\x80",                         // an escape right after a pair
    "/tmp/two\nlines\r\t\x1B\x7F\xC2\x85.png",     // control characters
    std::string("/tmp/nul\0inside", 16),
};

TEST(PathObj, EveryNameComesBackByteForByteAndNoTwoMeet) {
  std::vector<std::string> seen;
  for (const std::string& name : kNames) {
    const tk::Obj value = tk::path_obj(name);
    EXPECT_EQ(tk::path_bytes(value), name);
    // Through a Tcl list's text and its split, as %D carries the drop.
    const std::vector<tk::Obj> split = tk::Obj(tk::Obj::list({value, "x"}).str()).elements();
    ASSERT_EQ(split.size(), 2u);
    EXPECT_EQ(tk::path_bytes(split[0]), name);
    seen.push_back(tk::Obj::list({value}).str());
  }
  for (std::size_t i = 0; i < seen.size(); ++i) {
    for (std::size_t j = i + 1; j < seen.size(); ++j) EXPECT_NE(seen[i], seen[j]) << kNames[i] << " and " << kNames[j];
  }
}

TEST(PathObj, UTF8NamesAreTheTextTheyRead) {
  for (const std::string name : {"/tmp/a b {c}.png", "/tmp/caf\u00e9 \U0001F600.png", ""}) {
    EXPECT_EQ(tk::path_obj(name).str(), name);
    EXPECT_EQ(tk::path_bytes(tk::Obj(name)), name);
  }
}

TEST(PathsFromUriList, UnknownHostNameMatchesOnlyTheLocalForms) {
  EXPECT_EQ(tk::paths_from_uri_list("file:///a\r\nfile://x/b\r\n", "", true).paths, (Paths{"/a", "file://x/b"}));
}

// A DROPFILES block as Windows hands it over: the 20-byte header (where
// the names start, the drop point, whether they are UTF-16), then each
// name ended by a NUL, then one more NUL.
std::string drop_files(const std::vector<std::u16string>& names, bool closed = true) {
  std::string block = {20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
  const auto unit = [&](char16_t u) {
    block += char(u & 0xFF);
    block += char(u >> 8);
  };
  for (const std::u16string& name : names) {
    for (const char16_t u : name) unit(u);
    unit(0);
  }
  if (closed) unit(0);
  return block;
}

struct DropFilesCase {
  const char* what;
  std::string block;
  Paths want;
  bool cut;
};

TEST(PathsFromDropFiles, NamesComeBackAsUTF8AndNothingPastTheBlockIsRead) {
  const std::string ansi_header = {20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const DropFilesCase cases[] = {
      {"names in order", drop_files({u"Z:\\tmp\\b.jpg", u"C:\\a b\\a.png"}),
       {"Z:\\tmp\\b.jpg", "C:\\a b\\a.png"}, false},
      {"every length of UTF-8", drop_files({u"C:\\caf\u00e9 \u65e5\u672c \U0001F600 \U0010FFFF.png"}),
       {"C:\\caf\u00e9 \u65e5\u672c \U0001F600 \U0010FFFF.png"}, false},
      // NTFS takes any 16-bit units, so a name may hold a lone surrogate;
      // each becomes the three bytes of its code point, and no two names
      // become one.
      {"lone surrogates",
       drop_files({std::u16string{u'a', char16_t(0xD83D)}, std::u16string{char16_t(0xDE00), u'b'},
                   std::u16string{char16_t(0xD83D), char16_t(0xD83D), char16_t(0xDE00)}}),
       {"a\xED\xA0\xBD", "\xED\xB8\x80" "b", "\xED\xA0\xBD\U0001F600"}, false},
      {"no names", drop_files({}), {}, false},
      {"no closing NUL", drop_files({u"C:\\a.png"}, false), {"C:\\a.png"}, false},
      {"a name running off the end", drop_files({u"C:\\a.png", u"C:\\b.png"}, false).substr(0, 20 + 18 + 8),
       {"C:\\a.png"}, true},
      {"half a unit at the end", drop_files({u"C:\\a.png"}, false) + "x", {"C:\\a.png"}, true},
      // Narrow names are in the program's code page, UTF-8.
      {"narrow names", ansi_header + "C:\\caf\u00e9.png" + std::string(1, '\0') + "D:\\b" + std::string(2, '\0'),
       {"C:\\caf\u00e9.png", "D:\\b"}, false},
      {"names after a gap", std::string{24, 0, 0, 0} + drop_files({u"C:\\a"}).substr(4, 16) + "gap!" +
           drop_files({u"C:\\a"}).substr(20), {"C:\\a"}, false},
      {"no header", std::string(19, '\0'), {}, true},
      {"names inside the header", std::string{16, 0, 0, 0} + drop_files({u"C:\\a"}).substr(4), {}, true},
      {"names past the end", std::string{100, 0, 0, 0} + drop_files({u"C:\\a"}).substr(4), {}, true},
      {"names start at the very end", std::string{20, 0, 0, 0} + std::string(16, '\0'), {}, false},
  };
  for (const DropFilesCase& c : cases) {
    const tk::DroppedList list = tk::paths_from_drop_files(c.block);
    EXPECT_EQ(list.paths, c.want) << c.what;
    EXPECT_EQ(list.cut, c.cut) << c.what;
  }
}

// A drop hands over at most 100,000 names, and at most 16 MiB of them.
TEST(PathsFromDropFiles, ACutListSaysSoAndKeepsTheNamesBeforeTheCut) {
  const tk::DroppedList all = tk::paths_from_drop_files(drop_files(std::vector<std::u16string>(100'000, u"x")));
  EXPECT_EQ(all.paths.size(), 100'000u);
  EXPECT_FALSE(all.cut);
  const tk::DroppedList over = tk::paths_from_drop_files(drop_files(std::vector<std::u16string>(100'001, u"x")));
  EXPECT_EQ(over.paths.size(), 100'000u);
  EXPECT_TRUE(over.cut);
  // Three names of 6 MiB: the third would pass 16 MiB.
  const std::u16string big(6 << 20, u'x');
  const tk::DroppedList huge = tk::paths_from_drop_files(drop_files({big, big, big}));
  EXPECT_EQ(huge.paths.size(), 2u);
  EXPECT_TRUE(huge.cut);
  // So does one name of 17 MiB in a block that never ends it.
  const tk::DroppedList endless = tk::paths_from_drop_files(drop_files({std::u16string(17 << 20, u'x')}, false));
  EXPECT_TRUE(endless.paths.empty());
  EXPECT_TRUE(endless.cut);
}

}  // namespace
