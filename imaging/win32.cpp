#include "imaging/win32.h"

#include "imaging/error.h"
#include "imaging/path.h"

namespace imaging::win32 {

namespace {

std::string ascii_upper(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) c = (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
  return upper;
}

}  // namespace

std::wstring wide(std::string_view text, const std::string& doing) {
  const std::string words = "the name is not valid UTF-8";
  const auto fail = [&] { throw Error(ErrorKind::io, doing.empty() ? words : doing + ": " + words); };
  if (text.find('\0') != std::string_view::npos) {
    throw Error(ErrorKind::io, doing.empty() ? std::string("a file name cannot hold a NUL byte")
                                             : doing + ": a file name cannot hold a NUL byte");
  }
  if (text.empty()) return {};
  if (text.size() > 0x7fffffff) fail();
  const int size = int(text.size());
  const int length = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (length <= 0) fail();
  std::wstring out(std::size_t(length), L'\0');
  if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, out.data(), length) != length) fail();
  return out;
}

std::string narrow(std::wstring_view text) {
  if (text.empty() || text.size() > 0x7fffffff) return {};
  const int size = int(text.size());
  const int length = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return {};
  std::string out(std::size_t(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), length, nullptr, nullptr);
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
