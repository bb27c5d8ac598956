// Xft.dpi's value is data: a number within bounds, or nothing.

#include "tk/screen.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(DpiFromResource, TakesASaneNumberAndNothingElse) {
#ifdef _WIN32
  GTEST_SKIP() << "Xft.dpi is a resource of X11's; Windows gives the monitor's DPI";
#else
  const struct {
    // A std::string rather than a C string, so that the last row keeps its trailing NUL as a
    // fourth character instead of reading as plain "192".
    std::string value;
    // An empty optional means the text is refused. Both bounds are themselves accepted: 48 and 480
    // pass, 47.9 and 480.5 do not.
    std::optional<double> want;
  } cases[] = {
      {"192", 192},
      {" 144\t", 144},
      {"96.5", 96.5},
      {"48", 48},
      {"480", 480},
      {"47.9", std::nullopt},
      {"480.5", std::nullopt},
      {"0", std::nullopt},
      {"-192", std::nullopt},
      {"1e9", std::nullopt},
      {"nan", std::nullopt},
      {"inf", std::nullopt},
      {"", std::nullopt},
      {"192px", std::nullopt},
      {"192 96", std::nullopt},
      {"0x60", std::nullopt},
      {"[exit 3]", std::nullopt},
      {std::string("192\0", 4), std::nullopt},
  };
  for (const auto& c : cases) {
    // Exact comparison is fine, as 96.5 has an exact binary form; the quotes make blank or empty
    // values visible in a failure.
    EXPECT_EQ(tk::dpi_from_resource(c.value), c.want) << "\"" << c.value << "\"";
  }
#endif
}

}  // namespace
