// Safe replacement on Windows: the new content goes into a temporary file in
// the target's folder, flushed to disk, then ReplaceFileW puts it in the
// target's place (keeping the target's attributes, security descriptor and
// alternate streams), or MoveFileExW moves a new file in, written through.
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <random>

#include "imaging/error.h"
#include "imaging/path.h"
#include "imaging/replace.h"
#include "imaging/win32.h"

namespace imaging {
namespace {

// 64 random bits as hex. CREATE_NEW makes a clash harmless (we try another
// name).
std::string random_tag() {
  static thread_local std::mt19937_64 bits(std::random_device{}() ^ ::GetCurrentProcessId() ^ ::GetTickCount64());
  std::uint64_t value = bits();
  static const char digits[] = "0123456789abcdef";
  std::string tag(16, '0');
  for (char& c : tag) {
    c = digits[value & 15];
    value >>= 4;
  }
  return tag;
}

// The temporary file until it has taken the target's place: closed, and
// removed on every other way out.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (stream_) std::fclose(stream_);
    if (!name_.empty() && !kept_) ::DeleteFileW(name_.c_str());
  }

  std::wstring name_;  // empty until it is created
  std::FILE* stream_ = nullptr;
  bool kept_ = false;
};

// Creates the temporary file beside the target, with `attributes`, and
// opens a stream on it.
void open_temp(TempFile& temp, const std::string& folder, DWORD attributes, const std::string& doing) {
  const std::wstring prefix = win32::wide(folder, doing) + L"\\.ornavel-";
  HANDLE h = INVALID_HANDLE_VALUE;
  for (int attempt = 0;; ++attempt) {
    const std::wstring name = prefix + win32::wide(random_tag(), doing) + L".tmp";
    // No sharing: nothing else opens the file while it is being written.
    h = ::CreateFileW(name.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW, attributes, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      temp.name_ = name;
      break;
    }
    const DWORD err = ::GetLastError();
    if ((err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) || attempt == 99) win32::throw_error(doing, err);
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    const int err = errno;
    ::CloseHandle(h);
    throw_errno(doing, err);
  }
  temp.stream_ = ::_fdopen(fd, "wb");
  if (!temp.stream_) {
    const int err = errno;
    ::_close(fd);
    throw_errno(doing, err);
  }
}

// Whether another program holds `name` open in a way that keeps it from
// being replaced (without FILE_SHARE_DELETE): asked before any work is
// spent on the new file.
bool held_open(const std::wstring& name) {
  const win32::Handle h(::CreateFileW(name.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return !h.valid() && ::GetLastError() == ERROR_SHARING_VIOLATION;
}

// The attributes a replaced file passes on. ReplaceFileW gives the new
// file the old one's; so does the temporary file, made with them, where
// ReplaceFileW is only a rename (Wine). Read-only is not among them: the
// temporary file must be written, and replace_in_place gives it back.
constexpr DWORD kKept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                        FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// Puts the complete temporary file `temp` in the place of the file `name`,
// whose attributes are `attributes`. ReplaceFileW refuses a read-only
// file, where Linux replaces a file whose bits forbid writing like any
// other (its folder decides) and the new file keeps the bits. So the
// attribute comes off the original only now that the new file is complete,
// for the moment of the replacement: it goes back on the original when
// the replacement fails (no backup name is given, so the original still
// has its name then) and onto the new file when it succeeds. A process
// killed in that moment leaves the original whole, but writable.
void replace_in_place(const std::wstring& name, const std::wstring& temp, DWORD attributes, const std::string& doing) {
  const DWORD kept = attributes & (kKept | FILE_ATTRIBUTE_READONLY);
  const bool read_only = kept & FILE_ATTRIBUTE_READONLY;
  const auto give = [&](DWORD given) {
    return ::SetFileAttributesW(name.c_str(), given != 0 ? given : FILE_ATTRIBUTE_NORMAL);
  };
  if (read_only && !give(kept & ~FILE_ATTRIBUTE_READONLY)) win32::throw_error(doing, ::GetLastError());
  if (!::ReplaceFileW(name.c_str(), temp.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)) {
    const DWORD err = ::GetLastError();
    if (read_only) give(kept);
    win32::throw_error(doing, err);
  }
  // The new file is in place: an attribute that cannot be given back now
  // does not fail the write, as an owner that cannot be kept does not on
  // Linux.
  if (read_only) give(kept);
}

}  // namespace

std::string link_target(const std::string& path) {
  const std::string doing = "writing " + std::string(base_name(path));
  const std::wstring name = win32::wide(path, doing);
  const DWORD attributes = ::GetFileAttributesW(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return path;
  const win32::Handle h(::CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) win32::throw_error(doing, ::GetLastError());
  std::wstring final(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetFinalPathNameByHandleW(h.get(), final.data(), DWORD(final.size()), FILE_NAME_NORMALIZED);
    if (length == 0) win32::throw_error(doing, ::GetLastError());
    if (length < final.size()) {
      final.resize(length);
      break;
    }
    final.resize(length);
  }
  // "\\?\C:\a\b.png" and "\\?\UNC\server\share\b.png": the names the rest
  // of the program writes are "C:\a\b.png" and "\\server\share\b.png".
  if (final.starts_with(L"\\\\?\\UNC\\")) {
    final.replace(0, 8, L"\\\\");
  } else if (final.starts_with(L"\\\\?\\") && final.size() >= 6 && final[5] == L':') {
    final.erase(0, 4);
  }
  return win32::narrow(final);
}

void replace_file(const std::string& path, const std::function<void(std::FILE*)>& write) {
  const std::string doing = "writing " + std::string(base_name(path));
  const std::wstring name = win32::wide(path, doing);
  if (const std::string what = win32::device_problem(path); !what.empty()) {
    throw Error(ErrorKind::unsupported, doing + ": not a regular file (" + what + ")");
  }
  const DWORD attributes = ::GetFileAttributesW(name.c_str());
  const bool replacing = attributes != INVALID_FILE_ATTRIBUTES;
  if (!replacing && ::GetLastError() != ERROR_FILE_NOT_FOUND) win32::throw_error(doing, ::GetLastError());
  if (replacing && (attributes & FILE_ATTRIBUTE_DIRECTORY)) throw_errno(doing, EISDIR);
  if (replacing && held_open(name)) win32::throw_error(doing, ERROR_SHARING_VIOLATION);

  const DWORD kept = replacing ? attributes & kKept : 0;
  TempFile temp;
  open_temp(temp, folder_of(path), kept != 0 ? kept : FILE_ATTRIBUTE_NORMAL, doing);
  write_stream(temp.stream_, write, doing);
  // A full disk may show only here: at the last flush, or at the flush of
  // the system's buffers to the disk.
  if (std::fflush(temp.stream_) != 0) throw_errno(doing, errno);
  if (!::FlushFileBuffers(reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(temp.stream_))))) {
    win32::throw_error(doing, ::GetLastError());
  }
  std::FILE* stream = temp.stream_;
  temp.stream_ = nullptr;
  if (std::fclose(stream) != 0) throw_errno(doing, errno);

  if (replacing) {
    replace_in_place(name, temp.name_, attributes, doing);
  } else if (!::MoveFileExW(temp.name_.c_str(), name.c_str(), MOVEFILE_WRITE_THROUGH)) {
    win32::throw_error(doing, ::GetLastError());
  }
  temp.kept_ = true;
}

}  // namespace imaging
