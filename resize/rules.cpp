#include "resize/rules.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "imaging/file.h"
#include "imaging/io.h"
#include "text/text.h"

namespace ornavel {

namespace {

// Unicode's White_Space characters in UTF-8.
constexpr std::string_view kWhiteSpace[] = {
    " ", "\t", "\n", "\v", "\f", "\r",
    "\u0085", "\u00a0", "\u1680",  // next line, no-break space, Ogham space mark
    "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005",  // en quad to six-per-em space
    "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",  // ... to hair space
    "\u2028", "\u2029",  // line and paragraph separators
    "\u202f", "\u205f", "\u3000",  // narrow no-break, medium mathematical, ideographic space
};

// Removes the white space at both ends of `text`.
std::string_view trim_space(std::string_view text) {
  for (bool front : {true, false}) {
    for (bool found = true; found;) {
      found = false;
      for (const std::string_view space : kWhiteSpace) {
        if (front ? text.starts_with(space) : text.ends_with(space)) {
          front ? text.remove_prefix(space.size()) : text.remove_suffix(space.size());
          found = true;
        }
      }
    }
  }
  return text;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<std::int64_t> parse_width(std::string_view text) {
  text = trim_space(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;

  std::int64_t value = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_') {
      // An underscore only between two digits: not first, not last, not doubled.
      if (i == 0 || i + 1 == text.size() || !is_digit(text[i + 1])) return std::nullopt;
      continue;
    }
    if (!is_digit(c)) return std::nullopt;
    // Once over the widest image the number stays too large, whatever
    // digits follow, so the value never comes near overflowing.
    value = std::min(value * 10 + (c - '0'), kWidthTooLarge);
  }
  return negative ? -value : value;
}

std::string_view strip_braces(std::string_view element) {
  const auto first = element.find_first_not_of("{}");
  if (first == std::string_view::npos) return {};
  const auto last = element.find_last_not_of("{}");
  return element.substr(first, last - first + 1);
}

std::string clean_path(const std::string& element) {
  if (drop_entry_problem(element).empty() && imaging::entry_exists(element)) return element;
  return std::string(strip_braces(element));
}

bool is_supported(std::string_view path) { return imaging::codec_for_path(path) != nullptr; }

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
  // A valid image more than target_w times wider than high would truncate
  // to no rows at all; its result is one row high instead.
  return std::max<std::int64_t>(1, std::int64_t(std::trunc(product)));
}

// ---------------------------------------------------------------------------
// Dropped entries and how names are shown

std::string_view drop_entry_problem(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return "a file name cannot hold a NUL byte";
  if (imaging::is_absolute(path)) return {};
  // What the drop layer leaves as it came: URIs of other hosts and schemes,
  // "scheme:" first (RFC 3986: a letter, then letters, digits, "+-.").
  std::size_t i = 0;
  const auto letter = [&](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!path.empty() && letter(path[0])) {
    while (i < path.size() && (letter(path[i]) || is_digit(path[i]) || path[i] == '+' || path[i] == '-' || path[i] == '.')) ++i;
  }
  return i > 0 && i < path.size() && path[i] == ':' ? "not a file on this machine" : "not an absolute path";
}

namespace {

void append_hex(std::string& out, const char* prefix, unsigned value, int digits) {
  static const char hex[] = "0123456789ABCDEF";
  out += prefix;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += hex[(value >> shift) & 15];
}

}  // namespace

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::size_t n = text::utf8_sequence(text);
    const unsigned b0 = static_cast<unsigned char>(text[0]);
    if (n == 0) {
      append_hex(out, "\\x", b0, 2);
      text.remove_prefix(1);
      continue;
    }
    if (b0 == '\\') {
      // The escapes' own mark is escaped too, so that a name that holds the
      // text "\xE9" never reads like one that holds the byte E9.
      out += "\\\\";
    } else if (n == 1 && (b0 < 0x20 || b0 == 0x7F)) {
      switch (b0) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: append_hex(out, "\\x", b0, 2);
      }
    } else if (n == 2 && b0 == 0xC2 && static_cast<unsigned char>(text[1]) < 0xA0) {
      // U+0080..U+009F, the C1 controls (NEL among them).
      append_hex(out, "\\u", static_cast<unsigned char>(text[1]), 4);
    } else {
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  return out;
}

// ---------------------------------------------------------------------------
// The wording of the log, the status line and the counter

namespace {

// The shape of every err line.
std::string cross_line(std::string_view subject, std::string_view error) {
  return "\u2717  " + printable(subject) + ": " + printable(error);
}

}  // namespace

std::string unsupported_line(std::string_view path) {
  return "Skipped (unsupported format): " + printable(base_name(path));
}

std::string already_at_width_line(std::string_view path, std::int64_t width) {
  return "Already " + std::to_string(width) + "px - skipped: " + printable(base_name(path));
}

std::string written_line(std::string_view path, std::int64_t width, std::int64_t height,
                         std::string_view out_path) {
  return "\u2713  " + printable(base_name(path)) + "  \u2192  " + std::to_string(width) + "\u00d7" +
         std::to_string(height) + "px  \u2192  " + printable(base_name(out_path));
}

std::string failed_line(std::string_view path, std::string_view error) {
  return cross_line(base_name(path), error);
}

std::string entry_problem_line(std::string_view entry, std::string_view problem) {
  return cross_line(entry, problem);
}

std::string unreadable_drop_line(std::string_view error) {
  return cross_line("Dropped data is not a list of files", error);
}

std::string cut_drop_line(std::size_t count) {
  return "\u2717  The drop was cut after " + std::to_string(count) + (count == 1 ? " file" : " files") +
         ": drop the rest again";
}

std::string drop_failed_line(std::string_view error) { return "\u2717  " + printable(error); }

std::string status_text(std::string_view path) { return "Last: " + printable(base_name(path)); }

std::string counter_text(long long count) {
  return std::to_string(count) + " image" + (count == 1 ? "" : "s") + " processed";
}

}  // namespace ornavel
