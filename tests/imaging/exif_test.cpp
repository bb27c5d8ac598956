#include "imaging/exif.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace imaging {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A one-directory block in either byte order, the Orientation entry written
// with the given type, count and value.
Bytes block(bool little, std::uint16_t type, std::uint32_t count, std::uint16_t value) {
  if (little) {
    return {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, std::uint8_t(type), 0,
            std::uint8_t(count), 0, 0, 0, std::uint8_t(value), std::uint8_t(value >> 8), 0, 0, 0, 0, 0, 0};
  }
  return {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, std::uint8_t(type),
          0, 0, 0, std::uint8_t(count), std::uint8_t(value >> 8), std::uint8_t(value), 0, 0, 0, 0, 0, 0};
}

TEST(ExifTest, OrientationIsReadOnlyFromAWellFormedEntry) {
  // Two entries before the Orientation, in a block whose directory is not
  // right after the header.
  const Bytes later = {'M', 'M', 0, 42, 0, 0, 0, 10, 0xAB, 0xCD,           // directory at 10
                       0, 3,                                               // three entries
                       0x01, 0x0F, 0, 2, 0, 0, 0, 4, 'O', 'r', 'n', 0,    // Make, ASCII
                       0x01, 0x10, 0, 2, 0, 0, 0, 4, 'X', '1', 0, 0,      // Model, ASCII
                       0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, 5, 0, 0,          // Orientation = 5
                       0, 0, 0, 0};
  Bytes cut = later;
  cut.resize(later.size() - 10);  // the third entry runs past the end
  Bytes far = block(true, 3, 1, 6);
  far[4] = 25;  // directory at 25: its count would be read past the end
  Bytes not_42 = block(true, 3, 1, 6);
  not_42[2] = 43;
  Bytes mixed = block(true, 3, 1, 6);
  mixed[1] = 'M';  // "IM" is no byte order

  struct Case {
    const char* name;
    Bytes exif;
    std::uint16_t want;
  };
  const Case cases[] = {
      {"little-endian", block(true, 3, 1, 6), 6},
      {"big-endian", block(false, 3, 1, 8), 8},
      {"after other entries", later, 5},
      {"lowest value", block(true, 3, 1, 1), 1},
      {"value 0", block(true, 3, 1, 0), 0},
      {"value 9", block(false, 3, 1, 9), 0},
      {"a LONG, not a SHORT", block(true, 4, 1, 6), 0},
      {"two values", block(false, 3, 2, 6), 0},
      {"entry cut short", cut, 0},
      {"directory past the end", far, 0},
      {"magic 43", not_42, 0},
      {"mixed byte order", mixed, 0},
      {"header only", {'I', 'I', 42, 0, 8, 0, 0, 0}, 0},
      {"shorter than a header", {'I', 'I', 42, 0, 8, 0, 0}, 0},
      {"empty", {}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(orientation_of(c.exif), c.want) << c.name;
  }
}

TEST(ExifTest, OrientationBlockIsATiffStructureWithThatTagAlone) {
  const Bytes want = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0,
                      0, 0, 6, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(orientation_block(6), want);
  for (std::uint16_t orientation = 1; orientation <= 8; ++orientation) {
    const Bytes exif = orientation_block(orientation);
    EXPECT_TRUE(starts_tiff_header(exif));
    EXPECT_EQ(orientation_of(exif), orientation);
  }
}

TEST(ExifTest, TiffHeaderIsIIOrMM) {
  struct Case {
    Bytes exif;
    bool want;
  };
  const Case cases[] = {
      {{'I', 'I'}, true},      {{'M', 'M', 0, 42}, true}, {{'I', 'M'}, false},
      {{'M', 'I'}, false},     {{'I'}, false},            {{}, false},
      {{'E', 'x', 'i', 'f', 0, 0, 'I', 'I'}, false},      {{'i', 'i', 42, 0}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(starts_tiff_header(c.exif), c.want) << std::string(c.exif.begin(), c.exif.end());
  }
}

}  // namespace
}  // namespace imaging
