#include "imaging/replace.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <fcntl.h>
#include <signal.h>
#include <ucontext.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "imaging/error.h"
#include "imaging/io.h"
#include "testing.h"

namespace imaging {
namespace {

namespace fs = std::filesystem;
using testing::pattern_image;
using testing::read_bytes;
using testing::ScratchDir;
using testing::SmallTmpfs;
using testing::write_bytes;

const std::vector<std::uint8_t> kOriginal = {'o', 'l', 'd', 0, 0xFF, '\n'};

void put(std::FILE* out, const std::string& text) { std::fwrite(text.data(), 1, text.size(), out); }

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The error replace_file gives, or "" when it succeeds.
std::string replace_error(const std::string& path, const std::function<void(std::FILE*)>& write) {
  try {
    replace_file(path, write);
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}


TEST(ReplaceTest, FolderAtThePathFailsWithTheSystemsWords) {
  ScratchDir dir;
  fs::create_directory(dir.file("out.jpg"));
  EXPECT_EQ(replace_error(dir.file("out.jpg"), [](std::FILE* out) { put(out, "new"); }), "writing out.jpg: Is a directory");
  EXPECT_TRUE(fs::is_directory(dir.file("out.jpg")));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out.jpg"});
}

// Leaves the stream as a write that failed leaves it: its error flag set,
// and errno `err`. Its descriptor becomes one open only for reading (on the
// file `readable`), so that its next write is refused.
void fail_a_write(std::FILE* f, const std::string& readable, int err) {
  const int fd = ::open(readable.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << readable;
  ASSERT_NE(::dup2(fd, ::fileno(f)), -1);
  ::close(fd);
  put(f, "x");
  EXPECT_NE(std::fflush(f), 0);
  EXPECT_TRUE(std::ferror(f));
  errno = err;
}

TEST(ReplaceTest, FailedWriterLeavesTheOriginalAndNoTemporaryFile) {
  ScratchDir dir;
  const std::string out = dir.file("photo_resized.jpg");
  struct Case {
    const char* name;
    std::function<void(std::FILE*)> write;
    ErrorKind kind;
    std::string want;
  };
  const Case cases[] = {
      {"encoder fails at once", [](std::FILE*) { throw Error(ErrorKind::malformed, "bad pixels"); },
       ErrorKind::malformed, "writing photo_resized.jpg: bad pixels"},
      {"encoder fails half way",
       [](std::FILE* f) {
         put(f, std::string(100000, 'x'));
         throw Error(ErrorKind::unsupported, "no such layout");
       },
       ErrorKind::unsupported, "writing photo_resized.jpg: no such layout"},
      {"memory runs out", [](std::FILE*) { throw std::bad_alloc(); }, ErrorKind::too_big,
       "writing photo_resized.jpg: out of memory"},
      // The system's words, not the library's guess at why its write failed.
      {"encoder fails after a failed write",
       [&](std::FILE* f) {
         fail_a_write(f, out, ENOSPC);
         throw Error(ErrorKind::malformed, "corrupt output stream");
       },
       ErrorKind::io, "writing photo_resized.jpg: No space left on device"},
      {"encoder ignores a failed write", [&](std::FILE* f) { fail_a_write(f, out, ENOSPC); }, ErrorKind::io,
       "writing photo_resized.jpg: No space left on device"},
      {"encoder ignores a failed write and clears errno", [&](std::FILE* f) { fail_a_write(f, out, 0); }, ErrorKind::io,
       "writing photo_resized.jpg: Input/output error"},
  };
  for (const Case& c : cases) {
    write_bytes(out, kOriginal);
    try {
      replace_file(out, c.write);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), c.want) << c.name;
      EXPECT_EQ(e.kind(), c.kind) << c.name;
    }
    EXPECT_EQ(read_bytes(out), kOriginal) << c.name;
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"photo_resized.jpg"}) << c.name;
  }
}

TEST(ReplaceTest, FullDiskLeavesTheOriginalAndNoTemporaryFile) {
  ScratchDir dir;
  SmallTmpfs disk(dir.path() / "disk", "size=64k,nr_inodes=64");
  if (!disk.mounted()) GTEST_SKIP() << disk.reason();
  const std::string out = disk.file("photo_resized.jpg");
  write_bytes(out, kOriginal);
  disk.fill();

  // Through a real encoder, whose failed fwrite must surface as the
  // system's words, and through one that ignores the failure.
  const Image big = pattern_image(300, 300, {ColorModel::rgb, 8});
  std::string words;
  try {
    write_image(out, big, {});
  } catch (const Error& e) {
    words = e.what();
  }
  EXPECT_EQ(words, "writing photo_resized.jpg: No space left on device");
  EXPECT_EQ(replace_error(out, [](std::FILE* f) { put(f, std::string(200000, 'x')); }),
            "writing photo_resized.jpg: No space left on device")
      << "an ignored write failure is still a failure";

  EXPECT_EQ(read_bytes(out), kOriginal);
  EXPECT_EQ(names_in(disk.path()), (std::vector<std::string>{".filler", "photo_resized.jpg"}));
}

TEST(ReplaceTest, ReadOnlyFolderLeavesTheOriginal) {
  ScratchDir dir;
  SmallTmpfs disk(dir.path() / "disk", "size=64k,nr_inodes=64");
  if (!disk.mounted()) GTEST_SKIP() << disk.reason();
  const std::string out = disk.file("photo.jpg");
  write_bytes(out, kOriginal);
  disk.make_read_only();
  EXPECT_EQ(replace_error(out, [](std::FILE* f) { put(f, "new"); }), "writing photo.jpg: Read-only file system");
  EXPECT_EQ(read_bytes(out), kOriginal);
  EXPECT_EQ(names_in(disk.path()), std::vector<std::string>{"photo.jpg"});
}

// Some faults show only in the system calls: a seccomp filter, which
#ifdef _WIN32
// Another program holds the file open without FILE_SHARE_DELETE, as an
// image viewer may: it cannot be replaced, the err line says why, and the
// file and its folder stay as they were.
TEST(ReplaceTest, FileHeldOpenByAnotherProgramIsLeftAsItWas) {
  ScratchDir dir;
  const std::string out = dir.file("photo.jpg");
  write_bytes(out, kOriginal);
  const HANDLE held = ::CreateFileW(dir.path().wstring().append(L"\\photo.jpg").c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_EQ(replace_error(out, [](std::FILE* f) { put(f, "new"); }), "writing photo.jpg: it is open in another program");
  ::CloseHandle(held);
  EXPECT_EQ(read_bytes(out), kOriginal);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"photo.jpg"});
}

// ReplaceFileW gives the new file the replaced one's attributes; a new
// file gets none of the temporary file's.
TEST(ReplaceTest, ReplacedFileKeepsItsAttributes) {
  ScratchDir dir;
  const std::wstring kept = dir.path().wstring() + L"\\kept.jpg";
  const std::wstring fresh = dir.path().wstring() + L"\\fresh.jpg";
  write_bytes(dir.file("kept.jpg"), kOriginal);
  ASSERT_TRUE(::SetFileAttributesW(kept.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
  replace_file(dir.file("kept.jpg"), [](std::FILE* f) { put(f, "new"); });
  replace_file(dir.file("fresh.jpg"), [](std::FILE* f) { put(f, "new"); });
  EXPECT_EQ(read_bytes(dir.file("kept.jpg")), (std::vector<std::uint8_t>{'n', 'e', 'w'}));
  EXPECT_TRUE(::GetFileAttributesW(kept.c_str()) & FILE_ATTRIBUTE_HIDDEN);
  EXPECT_FALSE(::GetFileAttributesW(fresh.c_str()) & FILE_ATTRIBUTE_HIDDEN);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"fresh.jpg", "kept.jpg"}));
}

// Windows will not replace a read-only file, where Linux replaces one
// whose bits forbid writing like any other: it is replaced all the same,
// and stays read-only with its other attributes. A replacement that fails,
// here for another program opened the file while the new one was written,
// leaves it as it was, read-only still.
TEST(ReplaceTest, ReadOnlyFileIsReplacedAndStaysReadOnly) {
  ScratchDir dir;
  const std::string out = dir.file("photo.jpg");
  const std::wstring name = dir.path().wstring() + L"\\photo.jpg";
  constexpr DWORD kReadOnlyHidden = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN;
  write_bytes(out, kOriginal);
  ASSERT_TRUE(::SetFileAttributesW(name.c_str(), kReadOnlyHidden));
  EXPECT_EQ(replace_error(out, [](std::FILE* f) { put(f, "new"); }), "");
  const std::vector<std::uint8_t> replaced = {'n', 'e', 'w'};
  EXPECT_EQ(read_bytes(out), replaced);
  EXPECT_EQ(::GetFileAttributesW(name.c_str()) & kReadOnlyHidden, kReadOnlyHidden);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"photo.jpg"});

  HANDLE held = INVALID_HANDLE_VALUE;
  const auto open_meanwhile = [&](std::FILE* f) {
    put(f, "newer");
    held = ::CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                         nullptr);
  };
  EXPECT_EQ(replace_error(out, open_meanwhile), "writing photo.jpg: it is open in another program");
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  ::CloseHandle(held);
  EXPECT_EQ(read_bytes(out), replaced);
  EXPECT_EQ(::GetFileAttributesW(name.c_str()) & kReadOnlyHidden, kReadOnlyHidden);
  // Wine's ReplaceFileW first moves the original aside to an empty file
  // "rf*.tmp" of its own making, and leaves that behind when it cannot.
  std::vector<std::string> names = names_in(dir.path());
  std::erase_if(names, [](const std::string& n) { return n.starts_with("rf") && n.ends_with(".tmp"); });
  EXPECT_EQ(names, std::vector<std::string>{"photo.jpg"});
}

// Linux's own rules of replacement.
TEST(ReplaceTest, WritesNewFileWithUmaskBitsAndReplacedFileKeepsItsOwn) { GTEST_SKIP() << "POSIX permission bits and umask"; }
TEST(ReplaceTest, ReplacedFileKeepsOwnerGroupAttributesAndAcl) { GTEST_SKIP() << "POSIX owners, xattrs and ACLs"; }
TEST(ReplaceTest, KilledWhileWritingLeavesTheFolderAsItWas) { GTEST_SKIP() << "O_TMPFILE and fork"; }
TEST(ReplaceTest, SymlinkIsReplacedItselfAndItsTargetKept) { GTEST_SKIP() << "POSIX symlinks and permission bits"; }
TEST(ReplaceTest, FolderWeMayWriteButNotReadTakesTheResult) { GTEST_SKIP() << "POSIX permission bits and seccomp"; }
TEST(ReplaceTest, FailedSyncLeavesTheOriginal) { GTEST_SKIP() << "seccomp makes fsync fail"; }
TEST(ReplaceTest, WithoutUnnamedFilesTheHiddenNameIsUsedFromTheStart) { GTEST_SKIP() << "O_TMPFILE and seccomp"; }
TEST(ReplaceTest, FolderIsSyncedAfterTheRename) { GTEST_SKIP() << "seccomp traps fsync"; }
#else
mode_t mode_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}


TEST(ReplaceTest, WritesNewFileWithUmaskBitsAndReplacedFileKeepsItsOwn) {
  ScratchDir dir;
  const mode_t saved = ::umask(027);
  const std::string fresh = dir.file("fresh.jpg");
  EXPECT_EQ(replace_error(fresh, [](std::FILE* out) { put(out, "new"); }), "");
  ::umask(saved);
  EXPECT_EQ(mode_of(fresh) & 07777, 0640u) << "0666 & ~umask, not a temporary file's 0600";

  // A replaced file keeps its bits, but never set-user-ID or set-group-ID:
  // an image is no program to run as its owner. One that forbids writing
  // is replaced all the same (its folder allows it), and still forbids it.
  const std::string existing = dir.file("existing.jpg");
  const struct {
    mode_t before, after;
  } modes[] = {{0604, 0604}, {06755, 0755}, {0444, 0444}};
  for (const auto& m : modes) {
    write_bytes(existing, kOriginal);
    ASSERT_EQ(::chmod(existing.c_str(), m.before), 0);
    ASSERT_EQ(mode_of(existing) & 07777, m.before) << "this file system does not keep the bits";
    EXPECT_EQ(replace_error(existing, [](std::FILE* out) { put(out, "new"); }), "");
    EXPECT_EQ(mode_of(existing) & 07777, m.after) << std::oct << "from " << m.before;
    EXPECT_EQ(read_bytes(existing), (std::vector<std::uint8_t>{'n', 'e', 'w'}));
  }
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"existing.jpg", "fresh.jpg"})) << "no temporary file left";
}

// The value of one extended attribute, or nullopt when the file has none
// of that name.
std::optional<std::vector<char>> xattr_of(const std::string& path, const char* name) {
  std::vector<char> value(4096);
  const ssize_t got = ::lgetxattr(path.c_str(), name, value.data(), value.size());
  if (got < 0) return std::nullopt;
  value.resize(std::size_t(got));
  return value;
}

// A POSIX ACL as Linux stores it in system.posix_acl_access: a version
// word, then (tag, permissions, id) for each entry, little-endian. This one
// gives user 1234 read access beside the owner, group and others.
std::vector<char> acl_with_user_1234() {
  std::vector<char> acl;
  const auto u16 = [&](unsigned v) { acl.insert(acl.end(), {char(v & 0xFF), char(v >> 8)}); };
  const auto u32 = [&](unsigned v) { u16(v & 0xFFFF); u16(v >> 16); };
  u32(2);
  const unsigned kNoId = 0xFFFFFFFF;
  const unsigned entries[][3] = {{0x01, 6, kNoId}, {0x02, 4, 1234}, {0x04, 4, kNoId}, {0x10, 4, kNoId}, {0x20, 0, kNoId}};
  for (const auto& e : entries) {
    u16(e[0]);
    u16(e[1]);
    u32(e[2]);
  }
  return acl;
}

// Owner and group, an extended attribute and an ACL each survive the
// replacement, where this machine lets the test give them; the parts it
// cannot give are reported and the rest still checked.
TEST(ReplaceTest, ReplacedFileKeepsOwnerGroupAttributesAndAcl) {
  ScratchDir dir;
  const std::string path = dir.file("photo.jpg");
  write_bytes(path, kOriginal);
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  std::vector<std::string> skipped;

  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(path.c_str(), 1234, 5678), 0) << std::strerror(errno);
  } else {
    skipped.push_back("owner and group (needs root to give a file another owner)");
  }
  const std::string user_value("kept\0bytes\xFF", 11);
  const bool user_xattrs = ::setxattr(path.c_str(), "user.ornavel.test", user_value.data(), user_value.size(), 0) == 0;
  if (!user_xattrs) skipped.push_back(std::string("user xattrs (") + std::strerror(errno) + ")");
  const std::vector<char> acl = acl_with_user_1234();
  const bool acls = ::setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
  if (!acls) skipped.push_back(std::string("ACLs (") + std::strerror(errno) + ")");
  const std::optional<std::vector<char>> acl_before = xattr_of(path, "system.posix_acl_access");
  const mode_t mode_before = mode_of(path) & 07777;

  EXPECT_EQ(replace_error(path, [](std::FILE* out) { put(out, "new"); }), "");
  EXPECT_EQ(read_bytes(path), (std::vector<std::uint8_t>{'n', 'e', 'w'}));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, mode_before);
  if (root) {
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
  } else {
    EXPECT_EQ(st.st_uid, ::geteuid());
  }
  if (user_xattrs) {
    EXPECT_EQ(xattr_of(path, "user.ornavel.test"), std::vector<char>(user_value.begin(), user_value.end()));
  }
  if (acls) {
    EXPECT_EQ(xattr_of(path, "system.posix_acl_access"), acl_before);
  }
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"photo.jpg"});
  for (const std::string& what : skipped) std::cout << "[  SKIPPED ] not shown here: " << what << "\n";
}

// While the new content is written, the folder holds nothing new: the
// temporary file has no name until it is complete. And a process killed
// in the middle of the write leaves the folder exactly as it was.
TEST(ReplaceTest, KilledWhileWritingLeavesTheFolderAsItWas) {
  ScratchDir dir;
  const std::string path = dir.file("photo.jpg");
  write_bytes(path, kOriginal);
  const int probe = ::open(dir.path().c_str(), O_TMPFILE | O_WRONLY, 0600);
  if (probe < 0) GTEST_SKIP() << "no unnamed temporary files on this file system: " << std::strerror(errno);
  ::close(probe);

  std::vector<std::string> during;
  EXPECT_EQ(replace_error(path, [&](std::FILE* out) {
              put(out, std::string(100000, 'x'));
              std::fflush(out);
              during = names_in(dir.path());
            }),
            "");
  EXPECT_EQ(during, std::vector<std::string>{"photo.jpg"});

  write_bytes(path, kOriginal);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    replace_file(path, [&](std::FILE* out) {
      put(out, std::string(1 << 20, 'x'));
      std::fflush(out);
      [[maybe_unused]] const ssize_t told = ::write(ready[1], "w", 1);
      for (;;) ::pause();
    });
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the writer never started";
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"photo.jpg"});
  EXPECT_EQ(read_bytes(path), kOriginal);
}

TEST(ReplaceTest, SymlinkIsReplacedItselfAndItsTargetKept) {
  ScratchDir dir;
  const std::string target = dir.file("target.jpg"), link = dir.file("link.jpg");
  write_bytes(target, kOriginal);
  ASSERT_EQ(::chmod(target.c_str(), 0604), 0);
  fs::create_symlink(target, link);
  EXPECT_EQ(replace_error(link, [](std::FILE* out) { put(out, "new"); }), "");
  EXPECT_TRUE(S_ISREG(mode_of(link))) << "the link became a regular file";
  EXPECT_EQ(mode_of(link) & 07777, 0604u) << "the target's bits, not the link's own 0777";
  EXPECT_EQ(read_bytes(target), kOriginal);
}

// cannot be lifted, makes chosen calls fail or traps them, in a child
// process that reports what replace_file said.
constexpr std::uint32_t audit_arch() {
#if defined(__x86_64__)
  return AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  return AUDIT_ARCH_AARCH64;
#else
  return 0;
#endif
}

// The start of every filter: a call of another architecture is let through.
std::vector<sock_filter> filter_of(std::initializer_list<sock_filter> rules) {
  std::vector<sock_filter> filter = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, audit_arch(), 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  filter.insert(filter.end(), rules);
  return filter;
}

// What `body` returns, run in a child process under `filter` (none when it
// is empty); nullopt where this machine has no seccomp filters (the caller
// skips).
std::optional<std::string> confined(std::vector<sock_filter> filter, const std::function<std::string()>& body) {
  if (!filter.empty() && audit_arch() == 0) return std::nullopt;
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return "";
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    if (!filter.empty() && (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
                            ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)) {
      ::_exit(77);
    }
    const std::string words = body();
    ::_exit(::write(pipe_fds[1], words.data(), words.size()) == ssize_t(words.size()) ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  std::string words;
  char buffer[256];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) words.append(buffer, std::size_t(n));
  ::close(pipe_fds[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return std::nullopt;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child ended with status " << status;
  return words;
}

// A folder that may be written but not read (a drop box, mode 0333) takes
// the result all the same; it cannot be opened to be synced, and is not.
// Root is not stopped by the bits, so the child sets aside the two
// capabilities that override them.
TEST(ReplaceTest, FolderWeMayWriteButNotReadTakesTheResult) {
  ScratchDir dir;
  const fs::path box = dir.path() / "box";
  fs::create_directory(box);
  const std::string out = (box / "photo.jpg").string();
  write_bytes(out, kOriginal);
  ASSERT_EQ(::chmod(box.c_str(), 0333), 0);
  const std::optional<std::string> words = confined({}, [&] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2] = {};
    if (::syscall(SYS_capget, &header, caps) == 0) {
      caps[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
      ::syscall(SYS_capset, &header, caps);
    }
    const int probe = ::open(box.c_str(), O_RDONLY | O_DIRECTORY);
    if (probe >= 0) {
      ::close(probe);
      return std::string("the folder still opens for reading");
    }
    return replace_error(out, [](std::FILE* f) { put(f, "new"); });
  });
  ASSERT_EQ(::chmod(box.c_str(), 0700), 0);
  ASSERT_TRUE(words);
  if (*words == "the folder still opens for reading") GTEST_SKIP() << *words;
  EXPECT_EQ(*words, "");
  EXPECT_EQ(read_bytes(out), (std::vector<std::uint8_t>{'n', 'e', 'w'}));
  EXPECT_EQ(names_in(box), std::vector<std::string>{"photo.jpg"});
}

// A crash soon after a rename can leave a file whose data never reached the
// disk: an overwritten original would be empty. So a failing fsync must fail
// the write.
TEST(ReplaceTest, FailedSyncLeavesTheOriginal) {
  ScratchDir dir;
  const std::string out = dir.file("photo.jpg");
  write_bytes(out, kOriginal);
  const std::optional<std::string> words = confined(
      filter_of({
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fsync, 1, 0),
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fdatasync, 0, 1),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      }),
      [&] { return replace_error(out, [](std::FILE* f) { put(f, "new"); }); });
  if (!words) GTEST_SKIP() << "no seccomp filters here";
  EXPECT_EQ(*words, "writing photo.jpg: Input/output error");
  EXPECT_EQ(read_bytes(out), kOriginal);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"photo.jpg"});
}

// Kernels and file systems without unnamed files refuse O_TMPFILE with
// EOPNOTSUPP, EISDIR or EINVAL; the new file then has its hidden name from
// the start, and the write goes on. Any other error is the folder's own,
// which a named file would meet too. Each error is given to every
// O_TMPFILE open in turn.
TEST(ReplaceTest, WithoutUnnamedFilesTheHiddenNameIsUsedFromTheStart) {
  ScratchDir dir;
  const std::string out = dir.file("photo.jpg");
  const struct {
    int error;
    const char* want;
  } cases[] = {
      {EOPNOTSUPP, ""},
      {EISDIR, ""},
      {EINVAL, ""},
      {EACCES, "writing photo.jpg: Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::strerror(c.error));
    write_bytes(out, kOriginal);
    const std::optional<std::string> seen = confined(
        filter_of({
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 3),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args) + 2 * sizeof(std::uint64_t)),
            BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_TMPFILE & ~O_DIRECTORY, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | std::uint32_t(c.error)),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        }),
        [&] {
          std::string during;
          const std::string words = replace_error(out, [&](std::FILE* f) {
            put(f, "new");
            std::fflush(f);
            for (const std::string& name : names_in(dir.path())) during += " " + name;
          });
          return words + "|" + during;
        });
    if (!seen) GTEST_SKIP() << "no seccomp filters here";
    const std::string words = seen->substr(0, seen->find('|')), during = seen->substr(seen->find('|') + 1);
    EXPECT_EQ(words, c.want);
    if (*c.want == '\0') {
      // " .ornavel-<16 hex digits>.tmp photo.jpg"
      const bool hidden = during.size() == 40 && during.rfind(" .ornavel-", 0) == 0 &&
                          during.find_first_not_of("0123456789abcdef", 10) == 26 &&
                          during.substr(26) == ".tmp photo.jpg";
      EXPECT_TRUE(hidden) << "have \"" << during << "\", want the hidden name beside photo.jpg while writing";
      EXPECT_EQ(read_bytes(out), (std::vector<std::uint8_t>{'n', 'e', 'w'}));
    } else {
      EXPECT_EQ(read_bytes(out), kOriginal);
    }
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"photo.jpg"});
  }
}

// What the trapped fsync calls of FolderIsSyncedAfterTheRename saw: the
// output's path, the original's inode, and how many syncs of a folder came
// before and after the new file took the original's place.
const char* g_sync_path = nullptr;
ino_t g_original_inode = 0;
int g_folder_syncs_before = 0, g_folder_syncs_after = 0;

// The SIGSYS handler for a trapped fsync: notes the call, and returns 0 from
// it as though it had synced.
void on_fsync(int, siginfo_t*, void* context) {
  auto& registers = static_cast<ucontext_t*>(context)->uc_mcontext;
#if defined(__x86_64__)
  const int fd = int(registers.gregs[REG_RDI]);
  greg_t& result = registers.gregs[REG_RAX];
#elif defined(__aarch64__)
  const int fd = int(registers.regs[0]);
  auto& result = registers.regs[0];
#endif
  struct stat st, out;
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    const bool renamed = ::stat(g_sync_path, &out) == 0 && out.st_ino != g_original_inode;
    ++(renamed ? g_folder_syncs_after : g_folder_syncs_before);
  }
  result = 0;
}

// After the rename the folder is synced, or after a power cut it might
// hold neither file. Every fsync is trapped (SIGSYS) and noted, and
// passes for a success.
TEST(ReplaceTest, FolderIsSyncedAfterTheRename) {
  ScratchDir dir;
  const std::string out = dir.file("photo.jpg");
  write_bytes(out, kOriginal);
  struct stat st;
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  g_sync_path = out.c_str();
  g_original_inode = st.st_ino;
  const std::optional<std::string> seen = confined(
      filter_of({
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fsync, 0, 1),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      }),
      [&] {
        struct sigaction action {};
        action.sa_sigaction = on_fsync;
        action.sa_flags = SA_SIGINFO;
        ::sigaction(SIGSYS, &action, nullptr);
        const std::string words = replace_error(out, [](std::FILE* f) { put(f, "new"); });
        return words + "|" + std::to_string(g_folder_syncs_before) + " before, " +
               std::to_string(g_folder_syncs_after) + " after";
      });
  if (!seen) GTEST_SKIP() << "no seccomp filters here";
  EXPECT_EQ(*seen, "|0 before, 1 after") << "folder syncs before and after the rename";
  EXPECT_EQ(read_bytes(out), (std::vector<std::uint8_t>{'n', 'e', 'w'}));
}


// Windows' own rules of replacement.
TEST(ReplaceTest, FileHeldOpenByAnotherProgramIsLeftAsItWas) { GTEST_SKIP() << "Windows share modes"; }
TEST(ReplaceTest, ReplacedFileKeepsItsAttributes) { GTEST_SKIP() << "Windows file attributes (ReplaceFileW)"; }
TEST(ReplaceTest, ReadOnlyFileIsReplacedAndStaysReadOnly) { GTEST_SKIP() << "the Windows read-only attribute"; }
#endif

}  // namespace
}  // namespace imaging
