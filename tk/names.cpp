// How dropped names travel: the bytes of a name as a Tcl value and back,
// and the entries of a text/uri-list (X11) and of a DROPFILES block
// (Windows). Text and Tcl values only: nothing here
// calls Tk, so a program that reads drop data without a window (the drop
// fuzzer) needs Tcl alone. Declared in dnd.h.
#include <tcl.h>

#include <climits>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "text/text.h"
#include "tk/dnd.h"

namespace tk {
namespace {

using text::append_utf8;
using text::equal_nocase;
using text::starts_with_nocase;
using text::utf8_sequence;

unsigned byte_at(std::string_view s, std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; }
bool continuation(std::string_view s, std::size_t i) { return (byte_at(s, i) & 0xC0u) == 0x80u; }

// A code point below U+10000 in three bytes or fewer, as Tcl 8.6 keeps
// strings: U+0000 as C0 80, and surrogates as three bytes of their own.
void append_tcl_char(std::string& out, std::uint32_t cp) {
  if (cp == 0) {
    out += "\xC0\x80";
  } else {
    append_utf8(out, cp);
  }
}

// The three-byte sequence at `i` as a code point, or -1.
long three_byte_char(std::string_view s, std::size_t i) {
  const unsigned b0 = byte_at(s, i);
  if (i + 2 >= s.size() || b0 < 0xE0 || b0 > 0xEF || !continuation(s, i + 1) || !continuation(s, i + 2)) {
    return -1;
  }
  return long(((b0 & 0x0F) << 12) | ((byte_at(s, i + 1) & 0x3F) << 6) | (byte_at(s, i + 2) & 0x3F));
}

constexpr std::uint32_t kEscapeBase = 0xDC00;  // byte b travels as U+DC00 + b (b >= 0x80)

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes into the bytes they stand for. Returns false when the
// result would hold a NUL byte.
bool percent_decode(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_digit(text[i + 1]), lo = hex_digit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        const char byte = char(hi * 16 + lo);
        if (byte == '\0') return false;
        out += byte;
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return true;
}

// The local path that one URI names, or the entry itself when it names no
// local file.
std::string path_from_uri(std::string_view entry, std::string_view host_name) {
  if (!starts_with_nocase(entry, "file:")) return std::string(entry);
  std::string_view rest = entry.substr(5);
  if (rest.starts_with("//")) {
    // "file://" is followed by the host (empty for this machine) and then
    // the absolute path.
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::string(entry);
    const std::string_view host = rest.substr(0, slash);
    const bool local = host.empty() || equal_nocase(host, "localhost") ||
                       (!host_name.empty() && equal_nocase(host, host_name));
    if (!local) return std::string(entry);
    rest.remove_prefix(slash);
  }
  if (!rest.starts_with('/')) return std::string(entry);
  std::string path;
  if (!percent_decode(rest, path)) return std::string(entry);
  return path;
}

}  // namespace

Obj path_obj(std::string_view bytes) {
  std::string tcl;
  tcl.reserve(bytes.size() + bytes.size() / 2);
  while (!bytes.empty()) {
    const std::size_t n = utf8_sequence(bytes);
    if (n == 0) {
      append_tcl_char(tcl, kEscapeBase + byte_at(bytes, 0));
      bytes.remove_prefix(1);
      continue;
    }
    if (n == 4) {
      // Beyond the BMP Tcl 8.6 holds a surrogate pair, as its own utf-8
      // encoding makes it.
      const std::uint32_t cp = ((byte_at(bytes, 0) & 0x07u) << 18) | ((byte_at(bytes, 1) & 0x3Fu) << 12) |
                               ((byte_at(bytes, 2) & 0x3Fu) << 6) | (byte_at(bytes, 3) & 0x3Fu);
      append_tcl_char(tcl, 0xD800 + ((cp - 0x10000) >> 10));
      append_tcl_char(tcl, 0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else if (n == 1 && bytes[0] == '\0') {
      append_tcl_char(tcl, 0);
    } else {
      tcl.append(bytes.substr(0, n));
    }
    bytes.remove_prefix(n);
  }
  if (tcl.size() > std::size_t(INT_MAX)) throw std::length_error("file name too long for Tcl");
  return Obj(Tcl_NewStringObj(tcl.data(), int(tcl.size())));
}

std::string path_bytes(const Obj& value) {
  int length = 0;
  const char* data = Tcl_GetStringFromObj(value.get(), &length);
  const std::string_view s(data, std::size_t(length));
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const unsigned b0 = byte_at(s, i);
    if (b0 < 0x80) {
      out += char(b0);
      ++i;
    } else if (b0 == 0xC0 && byte_at(s, i + 1) == 0x80) {
      out += '\0';
      i += 2;
    } else if (const long cp = three_byte_char(s, i); cp >= 0) {
      const long low = three_byte_char(s, i + 3);
      if (cp >= 0xD800 && cp <= 0xDBFF && low >= 0xDC00 && low <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((std::uint32_t(cp) - 0xD800) << 10) + (std::uint32_t(low) - 0xDC00));
        i += 6;
      } else if (cp >= long(kEscapeBase) + 0x80 && cp <= long(kEscapeBase) + 0xFF) {
        out += char(cp - long(kEscapeBase));
        i += 3;
      } else {
        out.append(s.substr(i, 3));
        i += 3;
      }
    } else if (const std::size_t n = utf8_sequence(s.substr(i)); n == 2 || n == 4) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      // Not Tcl's own form; Tcl itself reads such a byte as U+0080..U+00FF.
      append_utf8(out, b0);
      ++i;
    }
  }
  return out;
}

DroppedList paths_from_uri_list(std::string_view uri_list, std::string_view host_name, bool transfer_whole) {
  DroppedList list;
  list.cut = !transfer_whole;
  size_t start = 0;
  while (start < uri_list.size()) {
    size_t end = uri_list.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      if (!transfer_whole) break;  // perhaps a name cut short
      end = uri_list.size();
    }
    const std::string_view line = uri_list.substr(start, end - start);
    if (!line.empty() && line[0] != '#') {
      if (list.paths.size() == kMaxDropEntries) {
        list.cut = true;
        break;
      }
      list.paths.push_back(path_from_uri(line, host_name));
    }
    start = end + 1;
  }
  return list;
}

namespace {

std::uint32_t little_endian(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value |= std::uint32_t(byte_at(bytes, at + i)) << (8 * i);
  return value;
}

// One name of a DROPFILES list, from `at` to its NUL, as UTF-8 appended to
// `out`; `at` moves past the NUL. Returns false when the block ends before
// the NUL, or when `out` would pass `room` bytes.
bool read_drop_name(std::string_view block, std::size_t& at, bool wide, std::size_t room, std::string& out) {
  const std::size_t unit = wide ? 2 : 1;
  std::uint32_t high = 0;  // a high surrogate waiting for its low one
  while (at + unit <= block.size()) {
    const std::uint32_t u = little_endian(block, at, unit);
    at += unit;
    if (high && !(u >= 0xDC00 && u <= 0xDFFF)) {
      append_tcl_char(out, high);
      high = 0;
    }
    if (u == 0) return true;
    if (!wide) {
      out += char(u);
    } else if (u >= 0xD800 && u <= 0xDBFF) {
      high = u;
    } else if (high) {
      append_utf8(out, 0x10000 + ((high - 0xD800) << 10) + (u - 0xDC00));
      high = 0;
    } else {
      // U+0000 cannot occur here; a lone low surrogate is three bytes too.
      append_tcl_char(out, u);
    }
    if (out.size() > room) return false;
  }
  return false;
}

}  // namespace

DroppedList paths_from_drop_files(std::string_view block) {
  DroppedList list;
  constexpr std::size_t kHeader = 20;  // pFiles, pt.x, pt.y, fNC, fWide
  const std::size_t start = little_endian(block, 0, 4);
  if (block.size() < kHeader || start < kHeader || start > block.size()) {
    list.cut = true;
    return list;
  }
  const bool wide = little_endian(block, 16, 4) != 0;
  std::size_t at = start, bytes = 0;
  std::string name;
  while (at < block.size()) {
    name.clear();
    if (!read_drop_name(block, at, wide, kMaxDropListBytes - bytes, name)) {
      list.cut = true;
      break;
    }
    if (name.empty()) break;  // the list's closing NUL
    if (list.paths.size() == kMaxDropEntries) {
      list.cut = true;
      break;
    }
    bytes += name.size();
    list.paths.push_back(name);
  }
  return list;
}

}  // namespace tk
