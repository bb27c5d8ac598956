// The width text parser against a second, independent reading of its rules:
// Unicode white space around one decimal integer of ASCII digits, one
// optional sign, and single underscores only between two digits; a number
// over the widest image (65535) reads as 65536. The second reading decodes
// UTF-8 and compares code points where the parser compares bytes, splits at
// the underscores, and compares digit strings instead of scanning character
// by character.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/fuzz.h"
#include "resize/rules.h"

namespace {

// Unicode's White_Space property, as code points.
bool space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// The code point of the well-formed UTF-8 sequence that `text` begins with,
// and its length; 0 when it begins with none.
std::pair<char32_t, std::size_t> decode(std::string_view text) {
  const auto byte = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
  const unsigned lead = byte(0);
  const std::size_t length = lead < 0x80 ? 1 : lead >= 0xc2 && lead <= 0xdf ? 2 : lead >= 0xe0 && lead <= 0xef ? 3
                             : lead >= 0xf0 && lead <= 0xf4                  ? 4
                                                                              : 0;
  if (length == 0 || length > text.size()) return {0, 0};
  char32_t c = length == 1 ? lead : lead & (0x7f >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return {0, 0};
    c = (c << 6) | (byte(i) & 0x3f);
  }
  static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kLeast[length] || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return {0, 0};
  return {c, length};
}

std::optional<std::int64_t> reference(std::string_view text) {
  // The code points with the byte offset each starts at; where the text is
  // no longer UTF-8 the rest is one unit that is no white space.
  std::vector<std::pair<char32_t, std::size_t>> points;
  for (std::size_t at = 0; at < text.size();) {
    const auto [c, length] = decode(text.substr(at));
    if (length == 0) {
      points.push_back({0xfffd, at});
      break;
    }
    points.push_back({c, at});
    at += length;
  }
  std::size_t first = 0, last = points.size();
  while (first < last && space(points[first].first)) ++first;
  while (last > first && space(points[last - 1].first)) --last;
  if (first == last) return std::nullopt;
  std::string_view body =
      text.substr(points[first].second, (last == points.size() ? text.size() : points[last].second) - points[first].second);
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
  const std::string limit = "65535";
  std::int64_t value = 65536;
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
  if (have) {
    fuzz::check(*have == *want, "parse_width(\"" + std::string(text) + "\") is " + std::to_string(*have) +
                                    ", want " + std::to_string(*want));
  }
  return 0;
}
