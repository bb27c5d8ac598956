#include "imaging/replace.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <new>

#include "imaging/error.h"

namespace imaging {
namespace {

std::string base_name(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string folder_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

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

// The temporary file until it is renamed into place: closed and removed on
// every other way out.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (stream_) {
      std::fclose(stream_);
    } else if (fd_ >= 0) {
      ::close(fd_);
    }
    if (!path_.empty() && !kept_) ::unlink(path_.c_str());
  }

  std::string path_;
  int fd_ = -1;
  std::FILE* stream_ = nullptr;
  bool kept_ = false;
};

}  // namespace

void replace_file(const std::string& path, const std::function<void(std::FILE*)>& write) {
  const std::string doing = "writing " + base_name(path);

  // What is there now decides the permission bits: a replaced file keeps its
  // own (those of its target, for a symlink to one), a new one gets
  // 0666 & ~umask as any program's new file would.
  bool replacing = false;
  mode_t mode = 0;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) throw_errno(doing, EISDIR);
    struct stat target;
    if (S_ISREG(st.st_mode)) {
      replacing = true;
      mode = st.st_mode & 07777;
    } else if (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &target) == 0 && S_ISREG(target.st_mode)) {
      replacing = true;
      mode = target.st_mode & 07777;
    }
  } else if (errno != ENOENT) {
    throw_errno(doing, errno);
  }

  // A hidden name of fixed length in the output's own folder, so the rename
  // stays on one file system and a long output name cannot make it too long.
  TempFile temp;
  const std::string folder = folder_of(path);
  for (int attempt = 0;; ++attempt) {
    temp.path_ = folder + "/.ornavel-" + random_tag() + ".tmp";
    temp.fd_ = ::open(temp.path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, replacing ? 0600 : 0666);
    if (temp.fd_ >= 0) break;
    const int err = errno;
    temp.path_.clear();  // not ours: nothing to remove
    if (err != EEXIST || attempt == 99) throw_errno(doing, err);
  }
  // Set after creation: fchmod is not narrowed by the umask, so the bits are
  // exactly the old file's.
  if (replacing && ::fchmod(temp.fd_, mode & ~mode_t(S_ISUID | S_ISGID)) != 0) throw_errno(doing, errno);

  temp.stream_ = ::fdopen(temp.fd_, "wb");
  if (!temp.stream_) throw_errno(doing, errno);
  temp.fd_ = -1;  // the stream owns it now

  errno = 0;
  try {
    write(temp.stream_);
  } catch (const Error& e) {
    // A failed write leaves errno set by the write(2) that failed; the C
    // libraries pass no system calls on their way back to us. Its words
    // ("No space left on device") beat the library's guess at the cause.
    const int err = errno;
    if (std::ferror(temp.stream_) && err != 0) throw_errno(doing, err);
    throw Error(e.kind(), doing + ": " + e.what());
  } catch (const std::bad_alloc&) {
    throw Error(ErrorKind::too_big, doing + ": out of memory");
  }
  // An encoder that ignored a failed fwrite must not pass for a success.
  if (std::ferror(temp.stream_)) throw_errno(doing, errno != 0 ? errno : EIO);

  // A full disk may show only here: at the last flush, at fsync (delayed
  // allocation, network file systems) or at close.
  if (std::fflush(temp.stream_) != 0) throw_errno(doing, errno);
  if (::fsync(::fileno(temp.stream_)) != 0) throw_errno(doing, errno);
  std::FILE* stream = temp.stream_;
  temp.stream_ = nullptr;
  if (std::fclose(stream) != 0) throw_errno(doing, errno);

  // rename(2) replaces a symlink at `path` itself, never its target.
  if (::rename(temp.path_.c_str(), path.c_str()) != 0) throw_errno(doing, errno);
  temp.kept_ = true;
}

}  // namespace imaging
