#pragma once
// Shared helpers for the image library's tests: scratch folders, small
// file systems of their own, pattern images, and a round trip through one
// codec's encoder and decoder.

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/mount.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "imaging/formats/codec.h"
#include "imaging/error.h"
#include "imaging/image.h"
#include "imaging/resample/resample.h"

namespace imaging::testing {

// A fresh folder under the system's temporary folder, removed afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    // create_directory makes the folder only where nothing is: a name
    // taken already is passed over.
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
      path_ = std::filesystem::temp_directory_path() / ("ornavel-test-" + std::to_string(random()));
      if (std::filesystem::create_directory(path_)) return;
    }
    throw std::runtime_error("cannot make a scratch folder");
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The path of `name` in the folder, its bytes as they are: on Windows a
  // std::filesystem::path would take each byte of `name` for a character
  // of its own, not read it as UTF-8.
  std::string file(const std::string& name) const {
    return path_.string() + char(std::filesystem::path::preferred_separator) + name;
  }

 private:
  std::filesystem::path path_;
};

// Whether tests may change the machine they run on (mount a file system,
// install a package): only on CI (CI=true) or when `make test-system` asks
// for them (ORNAVEL_SYSTEM_TESTS=1). A plain `make test`, even as root,
// leaves a person's machine as it was.
inline bool may_change_the_machine() {
  const char* ci = std::getenv("CI");
  const char* asked = std::getenv("ORNAVEL_SYSTEM_TESTS");
  return (ci && std::string(ci) == "true") || (asked && std::string(asked) == "1");
}

// A small tmpfs mounted on `path` (made here) for as long as this lives, so
// that a test can fill it or make it read-only; unmounted on every way out.
// Needs root, a kernel that lets this process mount, and leave to change
// the machine; mounted() is false otherwise, and reason() says why.
class SmallTmpfs {
 public:
  SmallTmpfs(const std::filesystem::path& path, [[maybe_unused]] const std::string& options) : path_(path) {
    std::filesystem::create_directory(path_);
#ifdef _WIN32
    reason_ = "mounts a tmpfs, which is Linux's";
#else
    if (!may_change_the_machine()) {
      reason_ = "mounts a tmpfs: runs only with CI=true or under make test-system";
    } else if (::geteuid() != 0) {
      reason_ = "needs root to mount a tmpfs";
    } else if (::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      reason_ = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
    } else {
      mounted_ = true;
    }
#endif
  }
  ~SmallTmpfs() {
#ifndef _WIN32
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
#endif
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& reason() const { return reason_; }
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

  void make_read_only() {
#ifndef _WIN32
    ASSERT_EQ(::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
#endif
  }
  // Writes the file ".filler" until not one more byte fits.
  void fill() {
    std::FILE* f = std::fopen(file(".filler").c_str(), "wb");
    ASSERT_NE(f, nullptr) << std::strerror(errno);
    std::setvbuf(f, nullptr, _IONBF, 0);
    const std::vector<char> block(4096, 'x');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
    }
    while (std::fwrite(block.data(), 1, 1, f) == 1) {
    }
    std::fclose(f);
  }

 private:
  std::filesystem::path path_;
  std::string reason_;
  bool mounted_ = false;
};

// `path`, UTF-8 as every name in the program, for the standard library's
// streams: on Windows a stream opened by a plain char string would read the
// name in the code page instead.
inline std::filesystem::path utf8_path(const std::string& path) { return std::u8string(path.begin(), path.end()); }

inline std::vector<std::uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(utf8_path(path), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(utf8_path(path), std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Writes `bytes` to the file `name` in `dir`; returns its path.
inline std::string write_file(const ScratchDir& dir, const std::vector<std::uint8_t>& bytes,
                              const std::string& name = "in") {
  const std::string path = dir.file(name);
  write_bytes(path, bytes);
  return path;
}

// Opens `path` with `codec` directly (no sniffing): its header and EXIF only.
inline std::unique_ptr<Decoder> open_file(const Codec& codec, const std::string& path) {
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) throw std::runtime_error("cannot open " + path);
  return codec.open(std::move(file));
}

// An EXIF block of exactly `size` bytes: a big-endian TIFF header, then
// bytes of every value, zeros and 0xFF included, which no container may
// escape, end or cut a block at.
inline std::vector<std::uint8_t> exif_block(std::size_t size) {
  std::vector<std::uint8_t> b = {'M', 'M', 0, 42, 0, 0, 0, 8};
  while (b.size() < size) b.push_back(std::uint8_t(b.size() * 37));
  b.resize(size);
  return b;
}

// A smooth, photo-like pattern with every channel varying (alpha too), so
// that lossy codecs stay within a small tolerance and lossless ones must
// be exact.
inline Image pattern_image(int width, int height, PixelFormat format) {
  Image image(width, height, format);
  const int channels = format.channels();
  const int max = format.depth == 16 ? 65535 : 255;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < channels; ++c) {
        const int value = (x * (c + 1) * max / (width + 1) + y * (channels - c) * max / (height + 1)) / 2 % (max + 1);
        const std::size_t i = std::size_t(x) * channels + c;
        if (format.depth == 16) {
          reinterpret_cast<std::uint16_t*>(image.row(y))[i] = std::uint16_t(value);
        } else {
          image.row(y)[i] = std::uint8_t(value);
        }
      }
    }
  }
  return image;
}

inline Image decode_all(Decoder& decoder) {
  const Header& h = decoder.header();
  Image image(h.width, h.height, h.pixels);
  decoder.read_rows(image.data(), image.stride(), h.height);
  return image;
}

// Opens `path` with `codec` directly (no sniffing) and decodes it whole.
inline Image decode_file(const Codec& codec, const std::string& path) { return decode_all(*open_file(codec, path)); }

// Opens `path` with `codec` and decodes it in uneven slices (1, 2, 3, ...
// rows at a time), so that rows crossing strip, tile and band boundaries
// are exercised.
inline Image decode_sliced(const Codec& codec, const std::string& path) {
  auto decoder = open_file(codec, path);
  const Header& h = decoder->header();
  Image image(h.width, h.height, h.pixels);
  for (int y = 0, n = 1; y < h.height; y += n, ++n) {
    n = std::min(n, h.height - y);
    decoder->read_rows(image.row(y), image.stride(), n);
  }
  return image;
}

// The error that opening and decoding `path` with `codec` ends in; fails
// the test when there is none, or when its text is empty.
inline Error decode_error(const Codec& codec, const std::string& path) {
  try {
    decode_sliced(codec, path);
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()), "");
    return e;
  }
  ADD_FAILURE() << path << ": have no error, want one";
  return Error(ErrorKind::malformed, "");
}

// Encodes `image` with `codec` into `path`.
inline void encode_file(const Codec& codec, const Image& image, const std::string& path,
                        std::span<const std::uint8_t> exif = {}) {
  File file(std::fopen(path.c_str(), "wb"));
  if (!file) throw std::runtime_error("cannot create " + path);
  codec.encode(image, exif, file.get());
}

// Opening a folder with `codec` must fail as an io error in the system's
// own words.
inline void expect_folder_fails_to_open(const Codec& codec) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows opens no stream on a folder";
#endif
  ScratchDir dir;
  File folder(std::fopen(dir.path().string().c_str(), "rb"));
  ASSERT_TRUE(folder);
  try {
    codec.open(std::move(folder));
    ADD_FAILURE() << codec.name << " on a folder: have no error, want io";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::io) << e.what();
    EXPECT_NE(std::string(e.what()).find(std::strerror(EISDIR)), std::string::npos) << e.what();
  }
}

// Encoding `image` with `codec` onto a full device (/dev/full) must fail as
// an io error in the system's own words (or in `words`, the library's own).
inline void expect_full_device_fails(const Codec& codec, const Image& image,
                                     std::span<const std::uint8_t> exif = {},
                                     const std::string& words = "No space left on device") {
  File full(std::fopen("/dev/full", "wb"));
  ASSERT_TRUE(full);
  try {
    codec.encode(image, exif, full.get());
    ADD_FAILURE() << codec.name << " on /dev/full: have no error, want io";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::io) << e.what();
    EXPECT_NE(std::string(e.what()).find(words), std::string::npos) << e.what();
  }
}

// The whole of `src` scaled to width x height by the streamed resampler,
// its rows given in bands of `band` rows.
inline Image resample(const Image& src, int width, int height, int band = 16) {
  Image out(width, height, src.format());
  Resampler resampler(src.width(), src.height(), src.format(), out);
  for (int y = 0; y < src.height(); y += band) {
    resampler.push(src.row(y), src.stride(), std::min(band, src.height() - y));
  }
  return out;
}

// The largest difference between two samples of two images of one size and
// format; fails the test when size or format differ. Floats count in
// steps of 1/65535 (rounded up), as if they were 16-bit samples.
inline int max_difference(const Image& a, const Image& b) {
  EXPECT_EQ(a.width(), b.width());
  EXPECT_EQ(a.height(), b.height());
  EXPECT_TRUE(a.format() == b.format());
  if (a.width() != b.width() || a.height() != b.height() || !(a.format() == b.format())) return 1 << 20;
  int worst = 0;
  const std::size_t samples = std::size_t(a.width()) * a.format().channels();
  for (int y = 0; y < a.height(); ++y) {
    for (std::size_t i = 0; i < samples; ++i) {
      int va, vb;
      if (a.format().depth == 32) {
        const double d = std::abs(double(reinterpret_cast<const float*>(a.row(y))[i]) -
                                  double(reinterpret_cast<const float*>(b.row(y))[i]));
        worst = std::max(worst, int(std::ceil(d * 65535)));
        continue;
      }
      if (a.format().depth == 16) {
        va = reinterpret_cast<const std::uint16_t*>(a.row(y))[i];
        vb = reinterpret_cast<const std::uint16_t*>(b.row(y))[i];
      } else {
        va = a.row(y)[i];
        vb = b.row(y)[i];
      }
      worst = std::max(worst, std::abs(va - vb));
    }
  }
  return worst;
}

}  // namespace imaging::testing

namespace imaging::testing {

// The mean absolute difference over all samples of two 8-bit or 16-bit
// images of one size and format: the fair measure for lossy codecs, whose
// largest error sits on the pattern's sharp edges.
inline double mean_difference(const Image& a, const Image& b) {
  if (a.width() != b.width() || a.height() != b.height() || !(a.format() == b.format())) {
    ADD_FAILURE() << "have " << b.width() << "x" << b.height() << ", want " << a.width() << "x" << a.height()
                  << " in the same format";
    return 1e9;
  }
  const std::size_t samples = std::size_t(a.width()) * a.format().channels();
  double sum = 0;
  for (int y = 0; y < a.height(); ++y) {
    for (std::size_t i = 0; i < samples; ++i) {
      const int va = a.format().depth == 16 ? reinterpret_cast<const std::uint16_t*>(a.row(y))[i] : a.row(y)[i];
      const int vb = b.format().depth == 16 ? reinterpret_cast<const std::uint16_t*>(b.row(y))[i] : b.row(y)[i];
      sum += std::abs(va - vb);
    }
  }
  return sum / double(samples * std::size_t(a.height()));
}

}  // namespace imaging::testing
