// The batch run on a file system that says no: an unreadable source, a
// source deleted between the drop and its turn, a read-only folder, a folder
// where the output should go, a symlink there, a full disk, and a folder
// path near PATH_MAX; each with the suffix on and off. A failure is one err
// line naming the file with the system's words, leaves no temporary file,
// and keeps the original intact.
//
// Root is not stopped by permission bits, so the unreadable source is shown
// with the permission override capabilities set aside for the moment of the
// batch; read-only and full file systems are small tmpfs mounts made here.
// Each skips with a message where it cannot be shown.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "app/ornavel.h"
#include "imaging/io.h"
#include "tests/app/window.h"
#include "tests/imaging/testing.h"
#include "tests/resize/hostile.h"

namespace ornavel {
namespace {

namespace fs = std::filesystem;
using imaging::testing::read_bytes;
using imaging::testing::ScratchDir;
using imaging::testing::SmallTmpfs;
using imaging::testing::write_bytes;
using testing::expect_err_line;
using testing::listing;
using testing::ok_line;
using testing::write_image;
using Names = std::set<std::string>;

// While alive, every thread's file accesses are checked against the
// permission bits even when the process runs as root: its effective user
// becomes nobody's (glibc changes it in every thread, and the jobs run on
// the pool's), which drops the capabilities that override the bits, and
// root's again after.
class PermissionBitsApply {
 public:
  PermissionBitsApply() {
    if (::geteuid() != 0) {
      active_ = true;  // the bits apply already
      return;
    }
    lowered_ = ::seteuid(kNobody) == 0;
    active_ = lowered_;
  }
  ~PermissionBitsApply() {
    if (lowered_ && ::seteuid(0) != 0) std::abort();
  }
  PermissionBitsApply(const PermissionBitsApply&) = delete;
  PermissionBitsApply& operator=(const PermissionBitsApply&) = delete;

  bool active() const { return active_; }

 private:
  static constexpr uid_t kNobody = 65534;
  bool lowered_ = false;
  bool active_ = false;
};

bool is_symlink(const fs::path& path) { return fs::is_symlink(fs::symlink_status(path)); }

class FailingFileSystem : public testing::Window, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    Window::SetUp();
    app()._width_var.set("40");
    app()._suffix_var.set(suffix() ? 1 : 0);
  }
  bool suffix() const { return GetParam(); }

  // The one new log line of a batch over `files`.
  OrnavelApp::LogLine run_one(const std::vector<std::string>& files) {
    const std::size_t before = app().log_lines().size();
    app()._process_files(files);
    const std::vector<OrnavelApp::LogLine> lines = app().log_lines();
    EXPECT_EQ(lines.size(), before + 1);
    return lines.empty() ? OrnavelApp::LogLine{} : lines.back();
  }

  // The counter and status line as before any file was written.
  void expect_nothing_counted() {
    EXPECT_EQ(app()._processed, 0);
    EXPECT_EQ(app()._counter_var.get().str(), "0 images processed");
    EXPECT_EQ(app()._status_var.get().str(), "Ready - drop images to resize");
  }

  ScratchDir dir_;
};

TEST_P(FailingFileSystem, UnreadableSource) {
  const std::string source = dir_.file("locked.png");
  write_image(source);
  const std::vector<std::uint8_t> original = read_bytes(source);
  fs::permissions(source, fs::perms::none);
  // Only the file is closed to others; its folder lets them look in.
  fs::permissions(dir_.path(), fs::perms::others_exec, fs::perm_options::add);
  OrnavelApp::LogLine line;
  {
    PermissionBitsApply bits;
    if (!bits.active()) GTEST_SKIP() << "cannot set aside root's permission override here";
    const int probe = ::open(source.c_str(), O_RDONLY);
    if (probe >= 0) {
      ::close(probe);
      GTEST_SKIP() << "a file without read permission still opens here";
    }
    line = run_one({source});
  }
  expect_err_line(line, "locked.png", "Permission denied");
  fs::permissions(source, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read_bytes(source), original);
  EXPECT_EQ(listing(dir_.path()), Names{"locked.png"});
  expect_nothing_counted();
}

// The second file goes away between the drop and the batch.
TEST_P(FailingFileSystem, SourceDeletedBetweenDropAndOpen) {
  const std::string first = dir_.file("first.png"), second = dir_.file("second.png"), third = dir_.file("third.png");
  for (const std::string& path : {first, second, third}) write_image(path);
  // The jobs of a drop run side by side, so the file goes before the batch
  // starts: its path came with the drop, but the file is gone.
  ASSERT_TRUE(fs::remove(second));

  app()._process_files({first, second, third});
  const std::vector<OrnavelApp::LogLine> lines = app().log_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].tag, "ok") << lines[0].text;
  expect_err_line(lines[1], "second.png", "No such file or directory");
  EXPECT_EQ(lines[2].tag, "ok") << lines[2].text;
  const Names want = suffix() ? Names{"first.png", "first_resized.png", "third.png", "third_resized.png"}
                              : Names{"first.png", "third.png"};
  EXPECT_EQ(listing(dir_.path()), want);
  EXPECT_EQ(app()._counter_var.get().str(), "2 images processed");
  EXPECT_EQ(app()._status_var.get().str(), "Last: third.png");
}

TEST_P(FailingFileSystem, ReadOnlyFolder) {
  const fs::path folder = dir_.path() / "ro";
  SmallTmpfs disk(folder, "size=1m");
  if (!disk.mounted()) GTEST_SKIP() << disk.reason();
  const std::string source = (folder / "photo.png").string();
  write_image(source);
  const std::vector<std::uint8_t> original = read_bytes(source);
  disk.make_read_only();

  expect_err_line(run_one({source}), "photo.png",
                  std::string("writing ") + (suffix() ? "photo_resized.png" : "photo.png") + ": Read-only file system");
  EXPECT_EQ(read_bytes(source), original);
  EXPECT_EQ(listing(folder), Names{"photo.png"});
  expect_nothing_counted();
}

// With the suffix, a folder sits where the output goes; without it, the
// output is the source, so the source is the folder.
TEST_P(FailingFileSystem, FolderAtTheOutputPath) {
  std::string source;
  Names want;
  if (suffix()) {
    source = dir_.file("photo.png");
    write_image(source);
    fs::create_directory(dir_.file("photo_resized.png"));
    write_bytes(dir_.file("photo_resized.png/inside.txt"), {'k', 'e', 'e', 'p'});
    want = {"photo.png", "photo_resized.png"};
  } else {
    source = dir_.file("photo.png");
    fs::create_directory(source);
    want = {"photo.png"};
  }
  const std::vector<std::uint8_t> original = suffix() ? read_bytes(source) : std::vector<std::uint8_t>{};

  const OrnavelApp::LogLine line = run_one({source});
  expect_err_line(line, "photo.png", "Is a directory");
  EXPECT_EQ(listing(dir_.path()), want);
  if (suffix()) {
    EXPECT_EQ(read_bytes(source), original);
    EXPECT_EQ(listing(dir_.file("photo_resized.png")), Names{"inside.txt"});
  }
  expect_nothing_counted();
}

// With the suffix, a symlink at the output path is itself replaced by the
// new file; what it pointed to is left as it was. Without the suffix the
// link is the dropped name: the image it shows is resized, so its target is
// replaced in the target's own folder, and the link stays a link, through
// a chain of links, relative ones too.
TEST_P(FailingFileSystem, SymlinkAtTheOutputPath) {
  const fs::path elsewhere = dir_.path() / "elsewhere";
  fs::create_directory(elsewhere);
  const std::string target = (elsewhere / "target.png").string();
  write_image(target);
  const std::vector<std::uint8_t> target_bytes = read_bytes(target);

  if (!suffix()) {
    fs::create_symlink("elsewhere/target.png", dir_.file("middle.png"));
    fs::create_symlink("middle.png", dir_.file("photo.png"));
    app()._process_files({dir_.file("photo.png")});
    EXPECT_EQ(app().log_lines(),
              (std::vector<OrnavelApp::LogLine>{{ok_line("photo.png", 40, 26, "photo.png"), "ok"}}));
    EXPECT_EQ(fs::read_symlink(dir_.file("photo.png")), "middle.png");
    EXPECT_EQ(fs::read_symlink(dir_.file("middle.png")), "elsewhere/target.png");
    EXPECT_EQ(imaging::open_image(target)->header().width, 40);
    EXPECT_EQ(listing(elsewhere), Names{"target.png"});
    EXPECT_EQ(listing(dir_.path()), (Names{"elsewhere", "middle.png", "photo.png"}));
    return;
  }
  const std::string source = dir_.file("photo.png"), out = dir_.file("photo_resized.png");
  write_image(source);
  fs::create_symlink(target, out);
  fs::create_symlink(elsewhere / "missing.png", dir_.file("dangling_resized.png"));
  write_image(dir_.file("dangling.png"));

  app()._process_files({source, dir_.file("dangling.png")});
  const std::vector<OrnavelApp::LogLine> lines = app().log_lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) EXPECT_EQ(line.tag, "ok") << line.text;
  EXPECT_FALSE(is_symlink(out));
  EXPECT_EQ(imaging::open_image(out)->header().width, 40);
  EXPECT_EQ(read_bytes(target), target_bytes);
  EXPECT_EQ(listing(elsewhere), Names{"target.png"});
  EXPECT_FALSE(is_symlink(dir_.file("dangling_resized.png")));
  EXPECT_EQ(imaging::open_image(dir_.file("dangling_resized.png"))->header().width, 40);
  EXPECT_EQ(listing(dir_.path()),
            (Names{"dangling.png", "dangling_resized.png", "elsewhere", "photo.png", "photo_resized.png"}));
}

// Every encoder meets the full disk in its own way: libjpeg, libpng,
// libtiff and giflib through their write callbacks, WebP and BMP through
// stdio. Each must come back with the system's words.
TEST_P(FailingFileSystem, FullDisk) {
  const fs::path folder = dir_.path() / "full";
  SmallTmpfs disk(folder, "size=256k");
  if (!disk.mounted()) GTEST_SKIP() << disk.reason();
  const std::vector<std::string> names = {"a.bmp", "b.gif", "c.jpg", "d.png", "e.tif", "f.webp"};
  std::vector<std::string> files;
  std::vector<std::vector<std::uint8_t>> originals;
  for (const std::string& name : names) {
    files.push_back((folder / name).string());
    write_image(files.back());
    originals.push_back(read_bytes(files.back()));
  }
  disk.fill();
  // Larger outputs than fit in any slack that the filler left.
  app()._width_var.set("600");

  app()._process_files(files);
  const std::vector<OrnavelApp::LogLine> lines = app().log_lines();
  ASSERT_EQ(lines.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string out = names[i];
    if (suffix()) out.insert(out.find('.'), "_resized");
    expect_err_line(lines[i], names[i], "No space left on device");
    // The description starts with the output's name.
    EXPECT_EQ(lines[i].text.find("writing " + out + ": "), std::string("\u2717  " + names[i] + ": ").size())
        << lines[i].text;
    EXPECT_EQ(read_bytes(files[i]), originals[i]) << names[i];
  }
  Names want(names.begin(), names.end());
  want.insert(".filler");
  EXPECT_EQ(listing(folder), want);
  expect_nothing_counted();
}

// Names of image files that lead to what is no regular file: each is an err
// line at once, nothing is opened that could wait, and the batch goes on.
// The FIFO has a writer that sent a PNG signature and then stays silent;
// "stdin.png" leads to /dev/stdin while that is a pipe nobody writes to.
TEST_P(FailingFileSystem, SpecialFilesAreRefusedAtOnce) {
  const fs::path dir = dir_.path();
  fs::create_symlink("/dev/ptmx", dir / "t.png");
  fs::create_symlink("/dev/zero", dir / "zero.png");
  fs::create_symlink("/proc/self/status", dir / "status.png");
  fs::create_symlink("/dev/stdin", dir / "stdin.png");
  ASSERT_EQ(::mkfifo((dir / "silent.png").c_str(), 0600), 0) << std::strerror(errno);
  const int fifo = ::open((dir / "silent.png").c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(fifo, 0) << std::strerror(errno);
  const unsigned char signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  ASSERT_EQ(::write(fifo, signature, sizeof signature), ssize_t(sizeof signature));
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string sock_path = (dir / "sock.png").string();
  ASSERT_LT(sock_path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const int saved_stdin = ::dup(0);
  ::dup2(pipe_fds[0], 0);
  write_image(dir_.file("last.png"));

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"t.png", "a character device"}, {"silent.png", "a FIFO"},   {"stdin.png", "a FIFO"},
      {"sock.png", "a socket"},        {"zero.png", "a character device"},
      {"status.png", "a /proc or /sys entry"},
  };
  std::vector<std::string> files;
  for (const auto& c : cases) files.push_back(dir_.file(c.first));
  files.push_back(dir_.file("last.png"));
  {
    const testing::HangGuard guard("special files", 60);
    app()._process_files(files);
  }
  ::dup2(saved_stdin, 0);
  for (int fd : {saved_stdin, pipe_fds[0], pipe_fds[1], fifo, sock}) ::close(fd);

  const std::vector<OrnavelApp::LogLine> lines = app().log_lines();
  ASSERT_EQ(lines.size(), cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(lines[i], (OrnavelApp::LogLine{"\u2717  " + cases[i].first + ": not a regular file (" + cases[i].second + ")",
                                             "err"}));
  }
  EXPECT_EQ(lines.back().tag, "ok") << lines.back().text;
  EXPECT_EQ(app()._counter_var.get().str(), "1 image processed");
}

// A replaced file keeps what it was besides its pixels: with the suffix off
// the dropped file itself, with it an earlier result at the output path.
// Owner and group need root to give; an attribute needs a file system that
// holds user attributes. Each skips with a message where it cannot be shown.
TEST_P(FailingFileSystem, ReplacedFileKeepsOwnerGroupModeAndAttributes) {
  const std::string source = dir_.file("photo.png");
  write_image(source);
  const std::string out = suffix() ? dir_.file("photo_resized.png") : source;
  if (suffix()) write_image(out);
  ASSERT_EQ(::chmod(out.c_str(), 0604), 0);
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file another owner and group";
  ASSERT_EQ(::chown(out.c_str(), 1234, 5678), 0) << std::strerror(errno);
  if (::setxattr(out.c_str(), "user.ornavel.kept", "yes", 3, 0) != 0) {
    GTEST_SKIP() << "no user attributes on this file system: " << std::strerror(errno);
  }

  const OrnavelApp::LogLine line = run_one({source});
  EXPECT_EQ(line.tag, "ok") << line.text;
  struct stat st;
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(imaging::open_image(out)->header().width, 40);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  char value[8] = {};
  EXPECT_EQ(::getxattr(out.c_str(), "user.ornavel.kept", value, sizeof value), 3);
  EXPECT_STREQ(value, "yes");
  EXPECT_EQ(listing(dir_.path()), suffix() ? (Names{"photo.png", "photo_resized.png"}) : Names{"photo.png"});
}

// A folder whose path is 4075 bytes long holds a.png (4081) and
// a_resized.png (4089), both under PATH_MAX; the writer's hidden temporary
// name beside them, by its full path, would be over it. The result is
// written there all the same, and nothing else is left.
TEST_P(FailingFileSystem, FolderPathNearPathMax) {
  std::string folder = dir_.path().string();
  ASSERT_LT(folder.size(), 3000u);
  while (4075 - folder.size() > 250) {
    folder += "/" + std::string(200, 'd');
    fs::create_directory(folder);
  }
  folder += "/" + std::string(4075 - folder.size() - 1, 'e');
  fs::create_directory(folder);
  ASSERT_EQ(folder.size(), 4075u);
  const std::string source = folder + "/a.png";
  write_image(dir_.file("a.png"));
  fs::rename(dir_.file("a.png"), source);
  const std::vector<std::uint8_t> original = read_bytes(source);

  const OrnavelApp::LogLine line = run_one({source});
  EXPECT_EQ(line.text, ok_line("a.png", 40, 26, suffix() ? "a_resized.png" : "a.png"));
  EXPECT_EQ(imaging::open_image(folder + (suffix() ? "/a_resized.png" : "/a.png"))->header().width, 40);
  if (suffix()) {
    EXPECT_EQ(read_bytes(source), original);
  }
  EXPECT_EQ(listing(folder), suffix() ? (Names{"a.png", "a_resized.png"}) : Names{"a.png"});
}

INSTANTIATE_TEST_SUITE_P(SuffixOnAndOff, FailingFileSystem, ::testing::Bool(),
                         testing::suffix_run_name);

}  // namespace
}  // namespace ornavel
