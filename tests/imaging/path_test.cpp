// Path texts: the final component, its stem and suffix.

#include "imaging/path.h"

#include <gtest/gtest.h>

namespace imaging {
namespace {

TEST(PathParts, NameSuffixAndStemFollowTheFinalComponent) {
  const struct {
    const char* path;
    const char* name;
    // The suffix keeps its dot. Leading dots don't start one, so "..png" has none, while "x..png"
    // splits at its last dot into "x." and ".png".
    const char* suffix;
    // In each row stem plus suffix gives the name back, so a new row must split without losing a
    // dot.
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
    // Fed the expected name, not base_name's result, so a wrong base_name can't fail these two
    // checks as well.
    EXPECT_EQ(suffix_of(c.name), c.suffix) << c.path;
    EXPECT_EQ(stem_of(c.name), c.stem) << c.path;
  }
}

TEST(PathParts, FolderIsTheTextBeforeTheFinalComponent) {
  const struct {
    const char* path;
    // Doubled slashes before the final component are dropped, but the root keeps its own; a bare
    // name gives ".".
    const char* folder;
  } cases[] = {
      {"/tmp/photo.jpg", "/tmp"}, {"/tmp//photo.jpg", "/tmp"}, {"/photo.jpg", "/"},
      {"photo.jpg", "."},         {"a/b/c.png", "a/b"},        {"/tmp/holiday/", "/tmp"},
  };
  for (const auto& c : cases) EXPECT_EQ(folder_of(c.path), c.folder) << c.path;
}

}  // namespace
}  // namespace imaging
