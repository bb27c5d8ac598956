// Files by name on Linux: stat, open and fstatfs, before anything is read.
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "imaging/error.h"
#include "imaging/file.h"
#include "imaging/path.h"

namespace imaging {

namespace {

// What a file that is no regular file is, in the err line's words, or ""
// for a regular file. Only regular files are read: a FIFO, socket or device
// may never end, or block for ever, and so may the kernel's files under
// /proc and /sys (regular in name only: /proc/kmsg waits for messages).
std::string not_regular(const struct stat& st) {
  switch (st.st_mode & S_IFMT) {
    case S_IFREG: return "";
    case S_IFIFO: return "a FIFO";
    case S_IFSOCK: return "a socket";
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    default: return "not a file";
  }
}

bool kernel_file_system(int fd) {
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (fs.f_type) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
      return true;
    default:
      return false;
  }
}

[[noreturn]] void refuse(const std::string& what) {
  throw Error(ErrorKind::unsupported, "not a regular file (" + what + ")");
}

// The entry name of `path`: its folder's device and inode with its final
// name, which names a file whether or not it exists yet.
void add_entry_name(const std::string& path, std::vector<std::string>& names) {
  struct stat st;
  if (::stat(folder_of(path).c_str(), &st) == 0) {
    names.push_back("entry " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + "/" +
                    std::string(base_name(path)));
  }
}

}  // namespace

File open_regular(const std::string& path) {
  // The err line already names the file, so the system's words stand alone:
  // "No such file or directory".
  const std::string doing;
  if (path.find('\0') != std::string::npos) throw Error(ErrorKind::io, "a file name cannot hold a NUL byte");
  // Decided before anything is opened, by stat (symlinks followed), which
  // never waits on the file: opening a FIFO or a device can block, or do
  // something (a new pseudo-terminal for /dev/ptmx).
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) throw_errno(doing, errno);
  if (S_ISDIR(st.st_mode)) throw_errno(doing, EISDIR);
  if (const std::string what = not_regular(st); !what.empty()) refuse(what);
  // The name may be given to something else between stat and open, so the
  // opened file is checked again. O_NONBLOCK lets no open wait (a FIFO put
  // there meanwhile) and O_NOCTTY lets no terminal become ours; for a
  // regular file O_NONBLOCK means nothing, and it is cleared before reading.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) throw_errno(doing, errno);
  File file(::fdopen(fd, "rb"));
  if (!file) {
    const int err = errno;
    ::close(fd);
    throw_errno(doing, err);
  }
  if (::fstat(fd, &st) != 0) throw_errno(doing, errno);
  if (S_ISDIR(st.st_mode)) throw_errno(doing, EISDIR);
  if (const std::string what = not_regular(st); !what.empty()) refuse(what);
  if (kernel_file_system(fd)) refuse("a /proc or /sys entry");
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) throw_errno(doing, errno);
  return file;
}

std::int64_t file_size(std::FILE* file) {
  struct stat st;
  if (::fstat(::fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

std::int64_t read_at(std::FILE* file, void* data, std::size_t size, std::uint64_t offset) {
  return ::pread(::fileno(file), data, size, off_t(offset));
}

bool entry_exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A symlink whose target does not exist yet also goes by its target's
// entry name, so that it waits for the job that writes the target; a chain
// of such links is followed as the kernel follows one, at most 40 links
// deep.
std::vector<std::string> file_names(const std::string& path) {
  std::vector<std::string> names{"path " + path};
  struct stat st;
  const bool exists = ::stat(path.c_str(), &st) == 0;
  const bool dangling = !exists && errno == ENOENT;
  if (exists) names.push_back("file " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino));
  add_entry_name(path, names);
  if (!dangling) return names;
  std::string link = path;
  for (int depth = 0; depth < 40 && ::lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode); ++depth) {
    std::string text(std::size_t(PATH_MAX), '\0');
    const ssize_t length = ::readlink(link.c_str(), text.data(), text.size());
    if (length <= 0 || std::size_t(length) >= text.size()) break;
    text.resize(std::size_t(length));
    // The link's text is read from the link's own folder.
    link = text[0] == '/' ? text : folder_of(link) + "/" + text;
    add_entry_name(link, names);
  }
  return names;
}

}  // namespace imaging
