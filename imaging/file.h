#pragma once
// Files by name: opening a source, reading at an offset, and what a name
// refers to. Names are UTF-8 on every platform; file_posix.cpp and
// file_windows.cpp hold what differs, and nothing else in the library asks
// which platform it is on.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace imaging {

struct FileCloser {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Opens `path` for reading in binary mode, only when it is a regular file
// (a symlink is followed). Whatever else is at the name is refused before
// anything is read, so no open or read can wait for ever: a FIFO, socket or
// device, a /proc or /sys entry, a Windows device name ("nul.png", "COM1")
// or device path ("\\.\pipe\x"). Error{unsupported} "not a regular file (a
// FIFO)" for those, Error{io} with the system's words alone for a name that
// cannot be opened.
File open_regular(const std::string& path);

// The size of the regular file open in `file`, or -1 when it is none.
std::int64_t file_size(std::FILE* file);

// Reads up to `size` bytes at `offset` of `file` without moving its
// position: the count read, short at the end of the file, or -1 on an
// error (errno then says which). Not for two threads on one file at once.
std::int64_t read_at(std::FILE* file, void* data, std::size_t size, std::uint64_t offset);

// Whether anything is at `path`, a symlink itself counted (not followed).
bool entry_exists(const std::string& path);

// The names a file goes by, for telling whether two paths are one file:
// its path text, the file's own identity when it exists (device and inode,
// or volume serial and file index), and its entry name (its folder's
// identity and its final name), which also names a file not yet written.
// Two paths that share any name may be one file. On Windows the texts are
// compared as NTFS compares names, without case ("x.PNG" is "x.png").
std::vector<std::string> file_names(const std::string& path);

}  // namespace imaging
