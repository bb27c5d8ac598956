// The rules of the batch run and the resize job that need no window.

#include "resize/rules.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "app/ornavel.h"

namespace ornavel {
namespace {

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

TEST(ParseWidth, ReadsOneDecimalIntegerAndNothingElse) {
  const struct {
    const char* text;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"1248", 1248},
      {"  1248\t\n", 1248},
      {"+1248", 1248},
      {"-5", -5},
      {"0", 0},
      {"1_248", 1248},
      {"1_2_4_8", 1248},
      {"007", 7},
      {" +1_248 ", 1248},
      // Every ASCII white space, one at a time: "1248\r" comes from a CRLF source.
      {"1248\r", 1248},
      {"\r\n1248\r\n", 1248},
      {"\t1248", 1248},
      {"\v1248\v", 1248},
      {"\f1248\f", 1248},
      {"\n1248", 1248},
      // Unicode white space, as pasted from web pages and word processors.
      {"1248\u00a0", 1248},            // no-break space
      {"\u20031248\u2003", 1248},      // em space
      {"\u3000\u30001248\u3000", 1248},  // ideographic space
      {"\u202f+1_248\u2009", 1248},    // narrow no-break space, thin space
      {"\u0085\u16801248\u2028\u2029\u205f\u200a\u2000", 1248},
      {"\u200b1248", std::nullopt},  // zero width space is no white space
      {"\ufeff1248", std::nullopt},  // nor is a byte order mark
      {"12\u00a048", std::nullopt},  // white space only around the number
      {"+\u00a01248", std::nullopt},
      {"\xc2", std::nullopt},  // a cut sequence, not half a no-break space
      {"1248\xa0", std::nullopt},
      // Digits stay ASCII: fullwidth, Arabic-Indic and superscript ones are none.
      {"\uff11\uff12\uff14\uff18", std::nullopt},
      {"\u0661\u0662\u0664\u0668", std::nullopt},
      {"12\u00b2", std::nullopt},
      // The widest image, and anything over it, however long, is too large.
      {"65535", 65535},
      {"65536", 65536},
      {"1_000_000", 65536},
      {"9223372036854775807", 65536},
      {"99999999999999999999999", 65536},
      {"000000000000000000000000001248", 1248},
      {"-99999999999999999999999", -65536},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"\u00a0", std::nullopt},
      {"+", std::nullopt},
      {"+-5", std::nullopt},
      {"- 5", std::nullopt},
      {"12.5", std::nullopt},
      {"12px", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"12 48", std::nullopt},
      {"_1248", std::nullopt},
      {"1248_", std::nullopt},
      {"1__248", std::nullopt},
      {"+_1248", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_width(c.text), c.want) << "text \"" << c.text << "\"";
  }
}

TEST(StripBraces, RemovesBracesAtTheEndsOnly) {
  const struct {
    const char* element;
    const char* want;
  } cases[] = {
      {"/tmp/a.jpg", "/tmp/a.jpg"},
      {"{/tmp/My Photos/a.jpg}", "/tmp/My Photos/a.jpg"},
      {"{{}/tmp/a.jpg}}{", "/tmp/a.jpg"},
      {"/tmp/{x}/a{1}.jpg", "/tmp/{x}/a{1}.jpg"},
      {"{}{}", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_braces(c.element), c.want) << c.element;
}

TEST(IsSupported, ComparesTheSuffixInLowerCase) {
  // The class constant is the one list of the drop filter, made from the
  // image library's table of formats.
  EXPECT_EQ(OrnavelApp::SUPPORTED, (std::array<std::string_view, 8>{".bmp", ".gif", ".jpg", ".jpeg", ".png", ".tif",
                                                                    ".tiff", ".webp"}));
  for (const char* path : {"/a/b.bmp", "/a/b.gif", "/a/b.jpg", "/a/b.jpeg", "/a/b.png", "/a/b.tif", "/a/b.tiff",
                           "/a/b.webp", "/a/Photo.JPG", "/a/x.TiFf", "/a/x..png", "b.Jpeg"}) {
    EXPECT_TRUE(is_supported(path)) << path;
  }
  for (const char* path : {"/a/notes.txt", "/a/holiday", "/a/.png", "/a/png", "/a/b.png.txt", "/a/b.jpg~",
                           "/a/b.jpe", "/a/b.", "/a.png/readme"}) {
    EXPECT_FALSE(is_supported(path)) << path;
  }
}

TEST(OutputPath, InsertsTheSuffixBeforeTheExtensionOrKeepsThePath) {
  const struct {
    const char* path;
    bool add_suffix;
    const char* want;
  } cases[] = {
      {"/tmp/photo.jpg", true, "/tmp/photo_resized.jpg"},
      {"/tmp/Photo.JPG", true, "/tmp/Photo_resized.JPG"},
      {"/tmp/photo_resized.jpg", true, "/tmp/photo_resized_resized.jpg"},
      {"/tmp/x..png", true, "/tmp/x._resized.png"},
      {"/tmp/a.b/c.d.png", true, "/tmp/a.b/c.d_resized.png"},
      {"/tmp/My Photos/{x} $y;.webp", true, "/tmp/My Photos/{x} $y;_resized.webp"},
      {"photo.png", true, "photo_resized.png"},
      {"/tmp/photo.jpg", false, "/tmp/photo.jpg"},
  };
  for (const auto& c : cases) EXPECT_EQ(output_path(c.path, c.add_suffix), c.want) << c.path;
}

TEST(NewHeight, TruncatesTheDoubleProduct) {
  const struct {
    std::int64_t width, height, target;
    std::int64_t want;
  } cases[] = {
      {4000, 3000, 1248, 936},
      {800, 600, 1248, 936},
      {102, 153, 1248, 1871},  // exact arithmetic would give 1872
      {1248, 900, 1248, 900},
      {3, 1, 1, 1},            // under one row: one row high
      {2000, 1, 1248, 1},
      {60000, 10, 1248, 1},
      {1, 1, kInt64Max, kInt64Max},
      {1, 65535, kInt64Max, kInt64Max},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(new_height(c.width, c.height, c.target), c.want)
        << c.width << "x" << c.height << " at width " << c.target;
  }
}

// Every text the window shows about a file, with names that are not UTF-8
// and messages that hold line breaks: one line each, in its own words.
TEST(LogLines, WordEveryOutcome) {
  const struct {
    std::string have;
    std::string want;
  } cases[] = {
      {unsupported_line("/tmp/holiday"), "Skipped (unsupported format): holiday"},
      {unsupported_line("/tmp/caf\xE9.txt"), "Skipped (unsupported format): caf\\xE9.txt"},
      {already_at_width_line("/tmp/wide.png", 1248), "Already 1248px - skipped: wide.png"},
      {written_line("/tmp/a/Photo.JPG", 1248, 936, "/tmp/a/Photo_resized.JPG"),
       "\u2713  Photo.JPG  \u2192  1248\u00d7936px  \u2192  Photo_resized.JPG"},
      {written_line("/tmp/caf\xE9.png", 1248, 1871, "/tmp/caf\xE9.png"),
       "\u2713  caf\\xE9.png  \u2192  1248\u00d71871px  \u2192  caf\\xE9.png"},
      {failed_line("/tmp/two\nlines.png", "reading two\nlines.png: bad\x01 data"),
       "\u2717  two\\nlines.png: reading two\\nlines.png: bad\\x01 data"},
      {entry_problem_line("file://elsewhere/a.png", "not a file on this machine"),
       "\u2717  file://elsewhere/a.png: not a file on this machine"},
      {unreadable_drop_line("unmatched open brace in list"),
       "\u2717  Dropped data is not a list of files: unmatched open brace in list"},
      {cut_drop_line(14979), "\u2717  The drop was cut after 14979 files: drop the rest again"},
      {cut_drop_line(1), "\u2717  The drop was cut after 1 file: drop the rest again"},
      {drop_failed_line("out of memory\n"), "\u2717  out of memory\\n"},
      {status_text("/tmp/a/caf\xE9.png"), "Last: caf\\xE9.png"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.have, c.want);
}

TEST(CounterText, SingularOnlyForOne) {
  EXPECT_EQ(counter_text(0), "0 images processed");
  EXPECT_EQ(counter_text(1), "1 image processed");
  EXPECT_EQ(counter_text(2), "2 images processed");
  EXPECT_EQ(counter_text(11), "11 images processed");
  EXPECT_EQ(counter_text(21), "21 images processed");
}

// Every byte that is not valid UTF-8, and every control character, shows
// as an escape; everything else as itself. The table holds the bytes the
// file system may hand us for a name.
TEST(Printable, ShowsInvalidBytesAndControlsAsEscapes) {
  const struct {
    const char* what;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"plain", "photo 1 {x} [y] $z.png", "photo 1 {x} [y] $z.png"},
      {"UTF-8 of every length", "caf\u00e9 \u65e5\u672c \U0001F600 \U0010FFFF.png",
       "caf\u00e9 \u65e5\u672c \U0001F600 \U0010FFFF.png"},
      {"Latin-1", "caf\xE9.png", "caf\\xE9.png"},
      // The name that holds the four characters \xE9 never meets the one above.
      {"a backslash is escaped", "caf\\xE9.png \\", "caf\\\\xE9.png \\\\"},
      {"overlong NUL", "a.png\xC0\x80.png", "a.png\\xC0\\x80.png"},
      {"overlong slash", "\xE0\x80\xAF\xF0\x80\x80\xAF", "\\xE0\\x80\\xAF\\xF0\\x80\\x80\\xAF"},
      {"surrogates", "\xED\xA0\x80\xED\xBF\xBF", "\\xED\\xA0\\x80\\xED\\xBF\\xBF"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
      {"F5 to FF", "\xF5\xF8\xFC\xFE\xFF", "\\xF5\\xF8\\xFC\\xFE\\xFF"},
      {"stray continuation bytes", "\x80x\xBF", "\\x80x\\xBF"},
      {"cut sequences", "\xC3 \xE6\x97 \xF0\x9F\x98", "\\xC3 \\xE6\\x97 \\xF0\\x9F\\x98"},
      {"cut at the end", "a\xE6\x97", "a\\xE6\\x97"},
      {"line breaks and tabs", "two\nlines\r\tx", "two\\nlines\\r\\tx"},
      {"other C0 and DEL", std::string("\0\x01\x1B[31m\x7F", 8), "\\x00\\x01\\x1B[31m\\x7F"},
      {"C1 controls", "\xC2\x80\xC2\x85\xC2\x9B\xC2\x9F\xC2\xA0", "\\u0080\\u0085\\u009B\\u009F\u00a0"},
  };
  for (const auto& c : cases) EXPECT_EQ(printable(c.bytes), c.want) << c.what;
}

TEST(DropEntryProblem, OnlyAnAbsolutePathIsAFile) {
  const struct {
    std::string entry;
    std::string want;
  } cases[] = {
#ifdef _WIN32
      {"C:\\tmp\\a.png", ""},
      {"c:/tmp/caf\xC3\xA9 b.png", ""},
      {"C:\\", ""},
      {"\\\\server\\share\\a.png", ""},
      {"\\\\?\\C:\\a.png", ""},
      // The current drive's root, and a path from where the program
      // stands: neither names one file.
      {"\\a.png", "not an absolute path"},
      {"/tmp/a.png", "not an absolute path"},
      {".\\rel.png", "not an absolute path"},
#else
      {"/tmp/a.png", ""},
      {"/tmp/caf\xE9 \xC0\x80.png", ""},
      {"/", ""},
      {"./rel.png", "not an absolute path"},
#endif
      {"rel.png", "not an absolute path"},
      {"../up.png", "not an absolute path"},
      {"", "not an absolute path"},
      {":x.png", "not an absolute path"},
      {"file://elsewhere/a.png", "not a file on this machine"},
      {"file:relative.png", "not a file on this machine"},
      {"https://example.com/a.png", "not a file on this machine"},
      {"sftp://host/a.png", "not a file on this machine"},
      {std::string("/tmp/a.png\0.png", 15), "a file name cannot hold a NUL byte"},
      {std::string("C:\\a.png\0.png", 13), "a file name cannot hold a NUL byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(drop_entry_problem(c.entry), c.want) << c.entry;
}

}  // namespace
}  // namespace ornavel
