// The rules of the batch run and the resize job that need no window.

#include "resize/rules.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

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
      // Saturates instead of wrapping: still a number, far over any image.
      {"99999999999999999999999", kInt64Max},
      {"9223372036854775807", kInt64Max},
      {"9223372036854775808", kInt64Max},
      {"", std::nullopt},
      {"   ", std::nullopt},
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

TEST(PathParts, NameSuffixAndStemFollowTheFinalComponent) {
  const struct {
    const char* path;
    const char* name;
    const char* suffix;
    const char* stem;
  } cases[] = {
      {"/tmp/photo.jpg", "photo.jpg", ".jpg", "photo"},
      {"/tmp/Photo.JPG", "Photo.JPG", ".JPG", "Photo"},
      {"/tmp/archive.tar.gz", "archive.tar.gz", ".gz", "archive.tar"},
      {"/tmp/.png", ".png", "", ".png"},
      {"/tmp/..png", "..png", "", "..png"},
      {"/tmp/x..png", "x..png", ".png", "x."},
      {"/tmp/notes.", "notes.", ".", "notes"},
      {"/tmp/holiday", "holiday", "", "holiday"},
      {"/tmp/holiday/", "holiday", "", "holiday"},
      {"/tmp/v1.2/README", "README", "", "README"},
      {"photo.png", "photo.png", ".png", "photo"},
      {"/tmp/café [1] {x}.png", "café [1] {x}.png", ".png", "café [1] {x}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base_name(c.path), c.name) << c.path;
    EXPECT_EQ(suffix_of(c.name), c.suffix) << c.path;
    EXPECT_EQ(stem_of(c.name), c.stem) << c.path;
  }
}

TEST(IsSupported, ComparesTheSuffixInLowerCase) {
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
      {3, 1, 1, 0},            // a height of 0 is left for the size check to refuse
      {2000, 1, 1248, 0},
      {1, 1, kInt64Max, kInt64Max},
      {1, 65535, kInt64Max, kInt64Max},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(new_height(c.width, c.height, c.target), c.want)
        << c.width << "x" << c.height << " at width " << c.target;
  }
}

TEST(CounterText, SingularOnlyForOne) {
  EXPECT_EQ(counter_text(0), "0 images processed");
  EXPECT_EQ(counter_text(1), "1 image processed");
  EXPECT_EQ(counter_text(2), "2 images processed");
  EXPECT_EQ(counter_text(11), "11 images processed");
  EXPECT_EQ(counter_text(21), "21 images processed");
}

}  // namespace
}  // namespace ornavel
