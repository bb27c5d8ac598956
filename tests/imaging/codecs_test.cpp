// What every codec of the table does alike, tested once over codecs(): rows
// read in pieces are the rows of one read, a failed read or write says why
// in the system's words, and a size claimed over the side limit fails at
// opening, before any pixel buffer exists.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "imaging/error.h"
#include "imaging/formats/codec.h"
#include "tests/imaging/handmade.h"
#include "tests/imaging/testing.h"

namespace imaging {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::ScratchDir;

// Each codec's own output, and the forms our encoders do not write whose
// rows the decoder holds whole or in passes.
struct Sample {
  const Codec& codec;
  std::string path;
};

std::vector<Sample> samples(const ScratchDir& dir) {
  std::vector<Sample> all;
  for (const Codec& codec : codecs()) {
    const std::string path = dir.file("own-" + std::string(codec.name));
    testing::encode_file(codec, testing::pattern_image(23, 17, codec.writable({ColorModel::rgba, 8})), path);
    all.push_back({codec, path});
  }
  const std::string data = ORNAVEL_TEST_DATA;
  all.push_back({jpeg_codec(), data + "/jpeg/progressive.jpg"});
  all.push_back({png_codec(), data + "/png/interlaced.png"});
  all.push_back({webp_codec(), data + "/webp/animated.webp"});
  return all;
}

TEST(Codecs, RowsReadInPiecesMatchOneRead) {
  ScratchDir dir;
  for (const Sample& s : samples(dir)) {
    SCOPED_TRACE(s.path);
    const Image whole = testing::decode_file(s.codec, s.path);
    auto decoder = testing::open_file(s.codec, s.path);
    Image pieces(whole.width(), whole.height(), whole.format());
    for (int y = 0, n = 1; y < pieces.height(); y += n, ++n) {
      n = std::min(n, pieces.height() - y);
      decoder->read_rows(pieces.row(y), pieces.stride(), n);
    }
    EXPECT_EQ(testing::max_difference(whole, pieces), 0);
    // A row past the end is the caller's mistake, not the file's: any
    // exception will do, but nothing may be written for it.
    EXPECT_ANY_THROW(decoder->read_rows(pieces.row(0), pieces.stride(), 1)) << "a row past the end";
  }
}

#ifndef _WIN32
// A stream that gives the first `good` bytes of `bytes` and then fails every
// read with EIO, as a disk with a bad sector does. It is a stdio stream
// without a file descriptor, which only the codecs that read through stdio
// alone can take.
File failing_after(const Bytes& bytes, std::size_t good) {
  struct Disk {
    Bytes bytes;
    std::size_t good;
    off64_t at = 0;
  };
  cookie_io_functions_t io{};
  io.read = [](void* cookie, char* buffer, std::size_t size) -> ssize_t {
    auto* disk = static_cast<Disk*>(cookie);
    if (std::size_t(disk->at) >= disk->good) {
      errno = EIO;
      return -1;
    }
    const std::size_t n = std::min(size, disk->good - std::size_t(disk->at));
    std::memcpy(buffer, disk->bytes.data() + disk->at, n);
    disk->at += off64_t(n);
    return ssize_t(n);
  };
  io.seek = [](void* cookie, off64_t* offset, int whence) -> int {
    auto* disk = static_cast<Disk*>(cookie);
    const off64_t from = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? disk->at : off64_t(disk->bytes.size());
    disk->at = from + *offset;
    *offset = disk->at;
    return 0;
  };
  io.close = [](void* cookie) -> int {
    delete static_cast<Disk*>(cookie);
    return 0;
  };
  return File(fopencookie(new Disk{bytes, good}, "rb", io));
}
#endif

// A failed read (a folder read as a file, a bad sector halfway through the
// file) and a failed write (a full device) are io errors in the system's
// words; libjpeg words a failed write its own way.
TEST(Codecs, FailedReadsAndWritesSayWhy) {
  ScratchDir dir;
  for (const Codec& codec : codecs()) {
    SCOPED_TRACE(codec.name);
    testing::expect_folder_fails_to_open(codec);
    const Bytes exif = codec.exif == ExifKept::whole_block ? testing::exif_block(100) : Bytes{};
    testing::expect_full_device_fails(codec, testing::pattern_image(300, 300, {ColorModel::rgb, 8}), exif,
                                      codec.format == Format::jpeg ? "out of disk space" : "No space left on device");
  }
#ifdef _WIN32
  GTEST_SKIP() << "a stream that fails half way needs glibc's fopencookie";
#else
  for (const Codec* codec : {&bmp_codec(), &gif_codec(), &jpeg_codec(), &tiff_codec()}) {
    SCOPED_TRACE(codec->name);
    const std::string path = dir.file("bad-sector");
    testing::encode_file(*codec, testing::pattern_image(300, 300, {ColorModel::rgb, 8}), path);
    const Bytes bytes = testing::read_bytes(path);
    try {
      testing::decode_all(*codec->open(failing_after(bytes, bytes.size() / 2)));
      ADD_FAILURE() << "have no error, want io";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::io) << e.what();
      EXPECT_NE(std::string(e.what()).find(std::strerror(EIO)), std::string::npos) << e.what();
    }
  }
#endif
}

// A file of a few dozen bytes claiming a side over 65535: nothing may be
// allocated for it, and the words name the limit. (A WebP bitstream cannot
// state a side over 16383.)
TEST(Codecs, HugeClaimedSizeFailsAtOpenNamingTheLimit) {
  ScratchDir dir;
  const auto own = [&](const Codec& codec) {
    const std::string path = dir.file("small");
    testing::encode_file(codec, testing::pattern_image(2, 2, {ColorModel::rgb, 8}), path);
    return testing::read_bytes(path);
  };
  const auto le32 = [](Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.at(at + std::size_t(i)) = std::uint8_t(v >> (8 * i));
  };
  const auto png_claiming = [](std::uint32_t width, std::uint32_t height) {
    Bytes ihdr;
    for (std::uint32_t v : {width, height}) {
      for (int shift = 24; shift >= 0; shift -= 8) ihdr.push_back(std::uint8_t(v >> shift));
    }
    ihdr.insert(ihdr.end(), {16, 6, 0, 0, 0});
    // No image data at all: only the header can be read before failing.
    return testing::png_file({{"IHDR", ihdr}, {"IEND", {}}});
  };
  Bytes bmp = own(bmp_codec());
  le32(bmp, 18, 100000);  // the info header's width and height
  le32(bmp, 22, 100000);
  Bytes gif = own(gif_codec());
  gif[6] = gif[7] = gif[8] = gif[9] = 0xff;  // a logical screen of 65535 x 65535
  Bytes tiff = own(tiff_codec());
  testing::set_tiff_entry(tiff, 256, 100000);  // ImageWidth, ImageLength
  testing::set_tiff_entry(tiff, 257, 100000);

  const struct {
    const char* what;
    const Codec& codec;
    Bytes bytes;
  } cases[] = {
      {"BMP 100000 x 100000", bmp_codec(), bmp},
      {"GIF screen 65535 x 65535", gif_codec(), gif},
      {"PNG 100000 x 100000", png_codec(), png_claiming(100000, 100000)},
      {"PNG 65536 x 65535", png_codec(), png_claiming(65536, 65535)},
      {"PNG 70000 x 1", png_codec(), png_claiming(70000, 1)},
      {"PNG 2^31-1 x 1", png_codec(), png_claiming(0x7FFFFFFF, 1)},
      {"TIFF 100000 x 100000", tiff_codec(), tiff},
  };
  for (const auto& c : cases) {
    const std::string path = testing::write_file(dir, c.bytes);
    try {
      testing::open_file(c.codec, path);
      ADD_FAILURE() << c.what << ": have no error, want too_big";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::too_big) << c.what << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find("65535"), std::string::npos) << c.what << ": " << e.what();
    }
  }
}

}  // namespace
}  // namespace imaging
