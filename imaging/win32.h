#pragma once
// What the Windows files of the library share: names between UTF-8 and the
// UTF-16 of the Win32 calls, the system's words for an error, and the names
// that are devices rather than files. Only *_windows.cpp include it.

#include <windows.h>

#include <string>
#include <string_view>

namespace imaging::win32 {

// `text` in UTF-16. An NTFS name may hold a lone surrogate, which the
// program's UTF-8 carries as the three bytes of its code point, as the drop
// reader (tk/names.cpp) makes it; those bytes become that one unit again.
// Error{io} "{doing}: the name is not valid UTF-8" (or the words alone when
// `doing` is empty) for any other byte that is not UTF-8, and for a pair of
// surrogates spelled so, whose one spelling is the four bytes of its code
// point; "... a file name cannot hold a NUL byte" for a NUL.
std::wstring wide(std::string_view text, const std::string& doing);

// `text` in UTF-8, a lone surrogate as the three bytes of its code point:
// wide undone, so that no two names become one.
std::string narrow(std::wstring_view text);

// An io error from a Win32 error code: "{doing}: {the system's words}", or
// the words alone when `doing` is empty. A file another program holds open
// where this one must read, replace or remove it reads "... is open in
// another program".
[[noreturn]] void throw_error(const std::string& doing, DWORD code);

// Why `path` names a device rather than a file, or "" when it does not: a
// device path ("\\.\", "\\?\GLOBALROOT") or a reserved device name as its
// final component (CON, PRN, AUX, NUL, COM1 to COM9, LPT1 to LPT9, in any
// case, also with an extension: "nul.png"), which Windows opens as the
// device in every folder.
std::string device_problem(std::string_view path);

// Owns a Win32 file handle.
class Handle {
 public:
  explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (valid()) ::CloseHandle(h_);
  }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE get() const { return h_; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return h;
  }

 private:
  HANDLE h_;
};

}  // namespace imaging::win32
