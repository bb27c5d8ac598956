#include "resize/rules.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/ornavel.h"

namespace ornavel {

namespace {

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<std::int64_t> parse_width(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;

  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t value = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_') {
      // An underscore only between two digits: not first, not last, not doubled.
      if (i == 0 || i + 1 == text.size() || !is_digit(text[i + 1])) return std::nullopt;
      continue;
    }
    if (!is_digit(c)) return std::nullopt;
    const int digit = c - '0';
    value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
  }
  return negative ? -value : value;
}

std::string_view strip_braces(std::string_view element) {
  const auto first = element.find_first_not_of("{}");
  if (first == std::string_view::npos) return {};
  const auto last = element.find_last_not_of("{}");
  return element.substr(first, last - first + 1);
}

std::string_view base_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view suffix_of(std::string_view name) {
  const auto start = name.find_first_not_of('.');
  if (start == std::string_view::npos) return {};
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot < start) return {};
  return name.substr(dot);
}

std::string_view stem_of(std::string_view name) { return name.substr(0, name.size() - suffix_of(name).size()); }

bool is_supported(std::string_view path) {
  std::string suffix(suffix_of(base_name(path)));
  std::transform(suffix.begin(), suffix.end(), suffix.begin(),
                 [](unsigned char c) { return char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return std::find(OrnavelApp::SUPPORTED.begin(), OrnavelApp::SUPPORTED.end(), suffix) !=
         OrnavelApp::SUPPORTED.end();
}

std::string output_path(std::string_view path, bool add_suffix) {
  if (!add_suffix) return std::string(path);
  const std::string_view name = base_name(path);
  // The folder is everything before the final component, kept as it was.
  const std::size_t folder = std::size_t(name.data() - path.data());
  std::string out(path.substr(0, folder));
  out += stem_of(name);
  out += "_resized";
  out += suffix_of(name);
  return out;
}

std::int64_t new_height(std::int64_t width, std::int64_t height, std::int64_t target_w) {
  const double ratio = double(target_w) / double(width);
  const double product = double(height) * ratio;
  // 2^63 is exactly representable; anything at or above it would overflow
  // the conversion, which is undefined behaviour.
  if (!(product < 9223372036854775808.0)) return std::numeric_limits<std::int64_t>::max();
  return std::int64_t(std::trunc(product));
}

std::string counter_text(long long count) {
  return std::to_string(count) + " image" + (count == 1 ? "" : "s") + " processed";
}

}  // namespace ornavel
