#include "imaging/win32.h"

#include <cstdint>

#include "imaging/error.h"
#include "imaging/path.h"
#include "text/text.h"

namespace imaging::win32 {

namespace {

std::string ascii_upper(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) c = (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
  return upper;
}

}  // namespace

std::wstring wide(std::string_view text, const std::string& doing) {
  const auto fail = [&](const std::string& words) {
    throw Error(ErrorKind::io, doing.empty() ? words : doing + ": " + words);
  };
  if (text.find('\0') != std::string_view::npos) fail("a file name cannot hold a NUL byte");
  std::wstring out;
  out.reserve(text.size());
  const auto byte = [&](std::size_t i) { return i < text.size() ? unsigned(static_cast<unsigned char>(text[i])) : 0u; };
  bool after_high = false;  // the unit before is a high surrogate of its own
  while (!text.empty()) {
    std::size_t n = text::utf8_sequence(text);
    if (n == 0 && byte(0) == 0xED && byte(1) >= 0xA0 && byte(1) <= 0xBF && (byte(2) & 0xC0) == 0x80) n = 3;
    if (n == 0) fail("the name is not valid UTF-8");
    std::uint32_t cp = n == 1 ? byte(0) : byte(0) & (0x7F >> n);
    for (std::size_t i = 1; i < n; ++i) cp = cp << 6 | (byte(i) & 0x3F);
    const bool low = cp >= 0xDC00 && cp <= 0xDFFF;
    // A pair has one spelling, the four bytes of its code point: read as
    // two surrogates, the same name would have a second one.
    if (after_high && low) fail("the name is not valid UTF-8");
    after_high = cp >= 0xD800 && cp <= 0xDBFF;
    if (cp >= 0x10000) {
      out += wchar_t(0xD800 + ((cp - 0x10000) >> 10));
      out += wchar_t(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out += wchar_t(cp);
    }
    text.remove_prefix(n);
  }
  return out;
}

std::string narrow(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t cp = text[i];
    const bool paired = cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
                        text[i + 1] <= 0xDFFF;
    if (paired) cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00);
    text::append_utf8(out, cp);
  }
  return out;
}

void throw_error(const std::string& doing, DWORD code) {
  std::string words;
  if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION || code == ERROR_UNABLE_TO_REMOVE_REPLACED) {
    words = "it is open in another program";
  } else {
    wchar_t* text = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    if (length > 0) words = narrow({text, length});
    ::LocalFree(text);
    // The system's sentences end in a full stop and a line break, which
    // an err line, whose words go on after them, has no room for.
    while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == ' ' || words.back() == '.')) {
      words.pop_back();
    }
    if (words.empty()) words = "system error " + std::to_string(code);
  }
  throw Error(ErrorKind::io, doing.empty() ? words : doing + ": " + words);
}

std::string device_problem(std::string_view path) {
  const auto separator = [](char c) { return c == '\\' || c == '/'; };
  if (path.size() >= 4 && separator(path[0]) && separator(path[1]) && separator(path[3])) {
    if (path[2] == '.') return "a device path";
    if (path[2] == '?' && ascii_upper(path.substr(4, 10)) == "GLOBALROOT") return "a device path";
  }
  // Windows sets aside everything from the first dot and the spaces before
  // it: "nul.png", "NUL .tar.gz" and "Nul" are all the device.
  std::string_view name = base_name(path);
  name = name.substr(0, name.find('.'));
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  const std::string upper = ascii_upper(name);
  static constexpr std::string_view kDevices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (std::string_view device : kDevices) {
    if (upper == device) return "a device name";
  }
  if (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' && upper[3] <= '9') {
    return "a device name";
  }
  return "";
}

}  // namespace imaging::win32
