// Files by name on Windows: UTF-16 names at the Win32 calls, and only disk
// files, never a device, a pipe or a folder.
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <optional>

#include "imaging/error.h"
#include "imaging/file.h"
#include "imaging/path.h"
#include "imaging/win32.h"

namespace imaging {

namespace {

[[noreturn]] void refuse(const std::string& what) {
  throw Error(ErrorKind::unsupported, "not a regular file (" + what + ")");
}

HANDLE handle_of(std::FILE* file) { return reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(file))); }

// The volume serial and file index of what `name` names, folders too,
// without reading it or taking its share modes from anyone.
std::optional<std::string> file_id(const std::wstring& name) {
  const win32::Handle h(::CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION info;
  if (!h.valid() || !::GetFileInformationByHandle(h.get(), &info)) return std::nullopt;
  const std::uint64_t index = std::uint64_t(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
  return std::to_string(info.dwVolumeSerialNumber) + ":" + std::to_string(index);
}

// A name as NTFS compares names: one separator, and no case.
std::string folded(std::wstring name) {
  for (wchar_t& c : name) {
    if (c == L'/') c = L'\\';
  }
  if (!name.empty()) ::CharUpperBuffW(name.data(), DWORD(name.size()));
  return win32::narrow(name);
}

}  // namespace

File open_regular(const std::string& path) {
  // The err line already names the file, so the system's words stand alone.
  const std::string doing;
  const std::wstring name = win32::wide(path, doing);
  // Decided by the name alone: opening a device can block, or do something.
  if (const std::string what = win32::device_problem(path); !what.empty()) refuse(what);
  const DWORD attributes = ::GetFileAttributesW(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) win32::throw_error(doing, ::GetLastError());
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) throw_errno(doing, EISDIR);
  // Others may read, write, rename and remove the file while it is open,
  // as they could on Linux: replacing it in place is one of those.
  win32::Handle h(::CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!h.valid()) win32::throw_error(doing, ::GetLastError());
  // The name may be given to something else between the two calls, so the
  // opened file is checked again.
  switch (::GetFileType(h.get())) {
    case FILE_TYPE_DISK: break;
    case FILE_TYPE_PIPE: refuse("a pipe");
    case FILE_TYPE_CHAR: refuse("a character device");
    default: refuse("not a file");
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h.get(), &info)) win32::throw_error(doing, ::GetLastError());
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) throw_errno(doing, EISDIR);
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h.get()), _O_RDONLY | _O_BINARY);
  if (fd < 0) throw_errno(doing, errno);
  h.release();  // the descriptor owns it now
  File file(::_fdopen(fd, "rb"));
  if (!file) {
    const int err = errno;
    ::_close(fd);
    throw_errno(doing, err);
  }
  return file;
}

std::int64_t file_size(std::FILE* file) {
  const HANDLE h = handle_of(file);
  LARGE_INTEGER size;
  if (h == INVALID_HANDLE_VALUE || ::GetFileType(h) != FILE_TYPE_DISK || !::GetFileSizeEx(h, &size)) return -1;
  return size.QuadPart;
}

std::int64_t read_at(std::FILE* file, void* data, std::size_t size, std::uint64_t offset) {
  // A read at an offset moves the file pointer of a handle opened for
  // synchronous reads, under the stream's feet: it is put back after.
  const HANDLE h = handle_of(file);
  LARGE_INTEGER zero{}, position;
  if (!::SetFilePointerEx(h, zero, &position, FILE_CURRENT)) {
    errno = EIO;
    return -1;
  }
  OVERLAPPED at{};
  at.Offset = DWORD(offset);
  at.OffsetHigh = DWORD(offset >> 32);
  DWORD got = 0;
  const DWORD want = size > 0x40000000 ? 0x40000000 : DWORD(size);
  const bool ok = ::ReadFile(h, data, want, &got, &at) || ::GetLastError() == ERROR_HANDLE_EOF;
  ::SetFilePointerEx(h, position, nullptr, FILE_BEGIN);
  if (!ok) {
    errno = EIO;
    return -1;
  }
  return got;
}

bool entry_exists(const std::string& path) {
  try {
    return ::GetFileAttributesW(win32::wide(path, "").c_str()) != INVALID_FILE_ATTRIBUTES;
  } catch (const Error&) {
    return false;
  }
}

// Links are not followed as on Linux: Windows programs rarely meet them,
// and the file ID of an existing one is its target's.
std::vector<std::string> file_names(const std::string& path) {
  std::wstring name, folder, final;
  try {
    name = win32::wide(path, "");
    folder = win32::wide(folder_of(path), "");
    final = win32::wide(base_name(path), "");
  } catch (const Error&) {
    return {"path " + path};  // never opened: its text is all it is
  }
  std::vector<std::string> names{"path " + folded(name)};
  if (!win32::device_problem(path).empty()) return names;
  if (const auto id = file_id(name)) names.push_back("file " + *id);
  if (const auto id = file_id(folder)) names.push_back("entry " + *id + "/" + folded(final));
  return names;
}

}  // namespace imaging
