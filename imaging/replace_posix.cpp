#include "imaging/replace.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include "imaging/error.h"
#include "imaging/path.h"

namespace imaging {
namespace {

// 64 random bits as hex. O_EXCL makes a clash harmless (we try another
// name), so the fallback only has to differ between calls.
std::string random_tag() {
  std::uint64_t bits = 0;
  if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) != ssize_t(sizeof bits)) {
    static std::atomic<std::uint64_t> counter{0};
    bits = std::uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^
           (std::uint64_t(getpid()) << 32) ^ (counter++ * 0x9E3779B97F4A7C15u);
  }
  static const char digits[] = "0123456789abcdef";
  std::string tag(16, '0');
  for (char& c : tag) {
    c = digits[bits & 15];
    bits >>= 4;
  }
  return tag;
}

// A hidden name of fixed length, in the output's own folder, so that the
// rename stays on one file system.
std::string temp_name() { return ".ornavel-" + random_tag() + ".tmp"; }

// The output's folder, open for as long as the file is replaced. The
// temporary file is made, named, renamed and removed relative to it, so
// its name is only its own 30 bytes whatever the folder's path: by the
// full path, a folder of 4075 bytes would make it longer than PATH_MAX
// though the output's own path is not. A folder we may write in but not
// read is still opened (O_PATH), but cannot be synced.
class Folder {
 public:
  Folder(const std::string& path, const std::string& doing) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0 && errno == EACCES) {
      fd_ = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      syncable_ = false;
    }
    if (fd_ < 0) throw_errno(doing, errno);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder() { ::close(fd_); }

  int fd() const { return fd_; }

  // Syncs the folder, so that the rename is on disk: after a power cut it
  // holds the old file or the new one. A file system that cannot sync
  // folders is left as it is.
  void sync(const std::string& doing) const {
    if (syncable_ && ::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) throw_errno(doing, errno);
  }

 private:
  int fd_ = -1;
  bool syncable_ = true;
};

// The temporary file until it is renamed into place: closed, and removed
// when it has a name, on every other way out. An unnamed one (O_TMPFILE)
// goes with its last descriptor, so a killed job leaves nothing of it.
class TempFile {
 public:
  explicit TempFile(const Folder& folder) : folder_(folder) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (stream_) {
      std::fclose(stream_);
    } else if (fd_ >= 0) {
      ::close(fd_);
    }
    if (!name_.empty() && !kept_) ::unlinkat(folder_.fd(), name_.c_str(), 0);
  }

  const Folder& folder_;
  std::string name_;  // in folder_; empty while it has none
  int fd_ = -1;
  std::FILE* stream_ = nullptr;
  bool kept_ = false;
};

// Opens the new file in its folder: unnamed where the file system can
// (O_TMPFILE), under a hidden name where it cannot.
void open_temp(TempFile& temp, mode_t mode, const std::string& doing) {
  const int folder = temp.folder_.fd();
  temp.fd_ = ::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  if (temp.fd_ >= 0) return;
  // Not supported here (EOPNOTSUPP; EISDIR or EINVAL from kernels and file
  // systems that do not know the flag): a named file instead. Every other
  // error is the folder's own, and a named file would meet it too.
  const int err = errno;
  if (err != EOPNOTSUPP && err != EISDIR && err != EINVAL) throw_errno(doing, err);
  for (int attempt = 0;; ++attempt) {
    temp.name_ = temp_name();
    temp.fd_ = ::openat(folder, temp.name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (temp.fd_ >= 0) return;
    const int open_err = errno;
    temp.name_.clear();  // not ours: nothing to remove
    if (open_err != EEXIST || attempt == 99) throw_errno(doing, open_err);
  }
}

// Gives the unnamed file a hidden name in its folder, ready to be renamed.
// Through /proc/self/fd (any user may), or by AT_EMPTY_PATH where /proc is
// missing (which needs CAP_DAC_READ_SEARCH).
void name_temp(TempFile& temp, const std::string& doing) {
  const int folder = temp.folder_.fd();
  const std::string fd_path = "/proc/self/fd/" + std::to_string(::fileno(temp.stream_));
  for (int attempt = 0;; ++attempt) {
    const std::string name = temp_name();
    int rc = ::linkat(AT_FDCWD, fd_path.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW);
    if (rc != 0 && errno == ENOENT) rc = ::linkat(::fileno(temp.stream_), "", folder, name.c_str(), AT_EMPTY_PATH);
    if (rc == 0) {
      temp.name_ = name;
      return;
    }
    if (errno != EEXIST || attempt == 99) throw_errno(doing, errno);
  }
}

// What a replaced file keeps besides its content, read before the new one
// is written and given to it before it takes the old one's place.
struct Kept {
  bool replacing = false;  // a file (or a symlink to one) is at the path
  bool regular = false;    // ... and it is a regular file itself
  struct stat st {};       // of the file, or of the symlink's target
  std::vector<std::pair<std::string, std::vector<char>>> xattrs;
};

// Extended attributes of the file at `path` (a regular file, not a link):
// user.*, security.*, trusted.* where this process may read them, and the
// POSIX ACL, which Linux keeps as the attribute system.posix_acl_access.
// What cannot be read (no permission, no support) is left out.
std::vector<std::pair<std::string, std::vector<char>>> read_xattrs(const std::string& path) {
  std::vector<std::pair<std::string, std::vector<char>>> attrs;
  ssize_t size = ::llistxattr(path.c_str(), nullptr, 0);
  if (size <= 0) return attrs;
  std::vector<char> names(static_cast<std::size_t>(size) + 1);
  size = ::llistxattr(path.c_str(), names.data(), names.size());
  if (size <= 0) return attrs;
  for (std::size_t at = 0; at < std::size_t(size);) {
    const std::string name(names.data() + at);
    at += name.size() + 1;
    if (name.empty()) continue;
    const ssize_t length = ::lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
    if (length < 0) continue;
    std::vector<char> value(static_cast<std::size_t>(length));
    const ssize_t got = ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
    if (got < 0) continue;
    value.resize(std::size_t(got));
    attrs.emplace_back(name, std::move(value));
  }
  return attrs;
}

// Owner, group and extended attributes, then the permission bits. Each is
// kept where this process may set it and left otherwise: the write does
// not fail for them. The bits come last, after chown (which clears set-id
// bits) and after the ACL (whose mask the group bits then agree with).
void give_kept(int fd, const Kept& kept, const std::string& doing) {
  if (kept.regular) {
    if (::fchown(fd, kept.st.st_uid, kept.st.st_gid) != 0) {
      // A user may give the file a group of their own, not another owner.
      [[maybe_unused]] const int ignored = ::fchown(fd, uid_t(-1), kept.st.st_gid);
    }
    for (const auto& [name, value] : kept.xattrs) {
      [[maybe_unused]] const int ignored = ::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0);
    }
  }
  // fchmod is not narrowed by the umask, so the bits are exactly the old
  // file's; set-user-ID and set-group-ID are not carried over.
  if (::fchmod(fd, kept.st.st_mode & 07777 & ~mode_t(S_ISUID | S_ISGID)) != 0) throw_errno(doing, errno);
}

}  // namespace

std::string link_target(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) throw_errno("writing " + std::string(base_name(path)), errno);
  return real.get();
}

void replace_file(const std::string& path, const std::function<void(std::FILE*)>& write) {
  const std::string doing = "writing " + std::string(base_name(path));
  if (path.find('\0') != std::string::npos) throw Error(ErrorKind::io, doing + ": a file name cannot hold a NUL byte");

  // What is there now decides what the new file keeps: a replaced regular
  // file its owner, group, attributes and bits; a symlink, which is itself
  // replaced, only its target's bits; a new file gets 0666 & ~umask as any
  // program's new file would.
  Kept kept;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) throw_errno(doing, EISDIR);
    struct stat target;
    if (S_ISREG(st.st_mode)) {
      kept.replacing = kept.regular = true;
      kept.st = st;
      kept.xattrs = read_xattrs(path);
    } else if (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &target) == 0 && S_ISREG(target.st_mode)) {
      kept.replacing = true;
      kept.st = target;
    }
  } else if (errno != ENOENT) {
    throw_errno(doing, errno);
  }

  const Folder folder(folder_of(path), doing);
  TempFile temp(folder);
  open_temp(temp, kept.replacing ? 0600 : 0666, doing);
  if (kept.replacing) give_kept(temp.fd_, kept, doing);

  temp.stream_ = ::fdopen(temp.fd_, "wb");
  if (!temp.stream_) throw_errno(doing, errno);
  temp.fd_ = -1;  // the stream owns it now

  write_stream(temp.stream_, write, doing);

  // A full disk may show only here: at the last flush, at fsync (delayed
  // allocation, network file systems) or at close.
  if (std::fflush(temp.stream_) != 0) throw_errno(doing, errno);
  if (::fsync(::fileno(temp.stream_)) != 0) throw_errno(doing, errno);
  // An unnamed file gets its name only now, complete and synced, so that
  // it is in the folder for the moment between link and rename alone.
  if (temp.name_.empty()) name_temp(temp, doing);
  std::FILE* stream = temp.stream_;
  temp.stream_ = nullptr;
  if (std::fclose(stream) != 0) throw_errno(doing, errno);

  // rename(2) replaces a symlink at `path` itself, never its target.
  const std::string name(base_name(path));
  if (::renameat(folder.fd(), temp.name_.c_str(), folder.fd(), name.c_str()) != 0) throw_errno(doing, errno);
  temp.kept_ = true;
  folder.sync(doing);
}

}  // namespace imaging
