/*
 * Holds images to their size limits and their memory layout. A zero or negative side is malformed,
 * a side or byte total past its limit is too_big, and both reach the caller as an Error. The
 * budget is tried exactly at its edge and one byte past it.
 */
#include "imaging/image.h"

#include <gtest/gtest.h>

#include "imaging/error.h"
#include "imaging/limits.h"

namespace imaging {
namespace {

TEST(ImageTest, SizeLimitsAreCheckedBeforeAllocation) {
  struct Case { std::int64_t width, height; ErrorKind kind; };
  const Case cases[] = {
      {0, 10, ErrorKind::malformed},
      {10, -1, ErrorKind::malformed},
      {kMaxSide + 1, 1, ErrorKind::too_big},
      {100000, 100000, ErrorKind::too_big},
      {kMaxSide, kMaxSide, ErrorKind::too_big},  // each side fits, the bytes are over the budget
  };
  for (const Case& c : cases) {
    try {
      Image(int(c.width), int(c.height), {ColorModel::gray, 8});
      ADD_FAILURE() << c.width << "x" << c.height << ": have no error, want one";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.width << "x" << c.height << ": " << e.what();
    }
  }
  // Shows that the last case above failed on its bytes, since the same sides pass when checked
  // alone.
  EXPECT_NO_THROW(check_sides(kMaxSide, kMaxSide));
}

TEST(ImageTest, BudgetIsAtMostOneGibibyteAndNamesWhatIsOverIt) {
  const std::uint64_t budget = job_memory_budget();
  EXPECT_GT(budget, std::uint64_t{0});
  EXPECT_LE(budget, std::uint64_t{1} << 30);
  EXPECT_NO_THROW(check_budget(budget, "the output image"));
  try {
    check_budget(budget + 1, "the output image");
    ADD_FAILURE() << "have no error one byte over the budget, want too_big";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::too_big);
    EXPECT_EQ(std::string(e.what()).rfind("the output image needs ", 0), 0u) << e.what();
    EXPECT_NE(std::string(e.what()).find("over the memory budget of"), std::string::npos) << e.what();
  }
}

TEST(ImageTest, RowsAreTightlyPacked) {
  Image image(5, 3, {ColorModel::rgba, 16});
  // A pixel is 4 channels of 2 bytes, so 5 pixels make a 40-byte stride and row 2 starts 80 bytes
  // in.
  EXPECT_EQ(image.stride(), 5u * 8u);
  EXPECT_EQ(image.row(2) - image.data(), std::ptrdiff_t(2 * 5 * 8));
}

}  // namespace
}  // namespace imaging
