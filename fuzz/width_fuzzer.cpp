// The width text parser against a second, independent reading of its rules:
// white space around one decimal integer, one optional sign, and single
// underscores only between two digits; numbers too large for 64 bits
// saturate. The second reading splits at the underscores and compares
// digit strings instead of scanning character by character.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz.h"
#include "resize/rules.h"

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

bool space(char c) { return c != '\0' && std::strchr(" \t\n\v\f\r", c) != nullptr; }

std::optional<std::int64_t> reference(std::string_view text) {
  const auto first = std::find_if_not(text.begin(), text.end(), space);
  const auto last = std::find_if_not(text.rbegin(), text.rend(), space).base();
  if (first >= last) return std::nullopt;
  std::string_view body(&*first, std::size_t(last - first));
  const bool negative = body.front() == '-';
  if (body.front() == '+' || body.front() == '-') body.remove_prefix(1);

  // Groups of digits joined by single underscores: no group may be empty.
  std::string digits;
  for (std::size_t start = 0;;) {
    const std::size_t end = std::min(body.find('_', start), body.size());
    const std::string_view group = body.substr(start, end - start);
    if (group.empty() || !std::all_of(group.begin(), group.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    digits += group;
    if (end == body.size()) break;
    start = end + 1;
  }
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
  const std::string limit = std::to_string(kMax);
  std::int64_t value = kMax;
  if (digits.size() < limit.size() || (digits.size() == limit.size() && digits <= limit)) {
    std::from_chars(digits.data(), digits.data() + digits.size(), value);
  }
  return negative ? -value : value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<std::int64_t> have = ornavel::parse_width(text);
  const std::optional<std::int64_t> want = reference(text);
  fuzz::check(have.has_value() == want.has_value(),
              std::string("parse_width ") + (have ? "read a number from" : "refused") + " \"" + std::string(text) +
                  "\"");
  // A negative number saturates by its magnitude, at -(2^63 - 1): every
  // negative width is refused alike, so the lowest int64 is not needed.
  if (have) {
    fuzz::check(*have == *want, "parse_width(\"" + std::string(text) + "\") is " + std::to_string(*have) +
                                    ", want " + std::to_string(*want));
  }
  return 0;
}
