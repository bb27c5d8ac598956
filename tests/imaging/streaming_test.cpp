// Writing an image while its rows are still being made, and the pieces of the
// parallel zlib stream.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>

#include "imaging/formats/deflate.h"
#include "imaging/error.h"
#include "imaging/io.h"
#include "imaging/parallel.h"
#include "tests/imaging/testing.h"

namespace imaging {
namespace {

using testing::ScratchDir;

TEST(StreamingTest, AWriteWhileRowsAreMadeGivesTheSameFileAsOneAfter) {
  ScratchDir dir;
  const std::vector<std::uint8_t> exif(40, 7);
  struct Case {
    const char* name;
    PixelFormat format;
  } cases[] = {
      {"out.png", {ColorModel::rgb, 8}},
      {"out.png", {ColorModel::rgba, 16}},
      {"out.png", {ColorModel::gray, 8}},
      {"out.jpg", {ColorModel::rgb, 8}},
      {"out.jpg", {ColorModel::rgba, 8}},  // converted: waits for all rows, then writes
      {"out.tif", {ColorModel::rgb, 16}},  // waits for all rows, then writes
  };
  for (const Case& c : cases) {
    // Tall enough for several compressed pieces of a PNG.
    const Image source = testing::pattern_image(301, 900, c.format);
    const std::string whole = dir.file(std::string("whole-") + c.name), streamed = dir.file(c.name);
    write_image(whole, source, exif);

    // Rows still zero when read before they are made would show in the
    // file. They come in uneven slices, the first of them empty.
    Image made(source.width(), source.height(), source.format());
    std::memset(made.data(), 0, made.size_bytes());
    write_image(streamed, made, exif, [&](const RowsMade& rows_made) {
      for (int y = 0, n = 0; y < source.height(); y += n, n = n * 2 + 1) {
        n = std::min(n, source.height() - y);
        std::memcpy(made.row(y), source.row(y), source.stride() * std::size_t(n));
        rows_made(y + n);
      }
    });
    EXPECT_TRUE(testing::read_bytes(streamed) == testing::read_bytes(whole)) << c.name << " " << int(c.format.model);
  }
}

// What stops the making of the rows, say a decoder's failure, stops the
// write: the file stays as it was, and the failure comes back in its own
// words, not as one of the write's.
TEST(StreamingTest, AnAbandonedWriteLeavesTheFileAsItWas) {
  ScratchDir dir;
  const Image image = testing::pattern_image(64, 64, {ColorModel::rgb, 8});
  for (const char* name : {"photo.png", "photo.jpg", "photo.tif"}) {
    const std::string out = dir.file(name);
    testing::write_bytes(out, {'o', 'l', 'd'});
    try {
      write_image(out, image, {}, [](const RowsMade& made) {
        made(10);
        throw Error(ErrorKind::truncated, "the file ends too soon");
      });
      ADD_FAILURE() << name << ": have no error, want the one thrown";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "the file ends too soon") << name;
    }
    EXPECT_EQ(testing::read_bytes(out), (std::vector<std::uint8_t>{'o', 'l', 'd'})) << name;
  }
  // Nothing but the originals: no temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 3);
}

// Sizes around the 128 KiB pieces, fed in uneven slices, with the workers
// stalled at random: the pieces come out in order, each one whole, and the
// same input always gives the same stream.
TEST(StreamingTest, ChunkedDeflateInflatesToItsInput) {
  set_stall(true);
  for (std::size_t size : {std::size_t{1}, std::size_t{1000}, (std::size_t{128} << 10) - 1, std::size_t{128} << 10,
                           (std::size_t{256} << 10) + 5, std::size_t{3} << 20}) {
    std::vector<std::uint8_t> input(size);
    std::uint32_t noise = 12345;
    for (std::size_t i = 0; i < size; ++i) {
      noise = noise * 1103515245u + 12345u;
      // Runs and repeats for the matcher, noise for the coder.
      input[i] = std::uint8_t(i % 4096 < 2048 ? (i / 7) & 0xff : noise >> 24);
    }
    std::vector<std::uint8_t> streams[2];
    int parts = 0;
    for (std::size_t slice : {std::size_t{1}, std::size_t{70000}}) {
      std::vector<std::uint8_t>& stream = streams[slice == 1 ? 0 : 1];
      ChunkedDeflate deflate(Z_DEFAULT_COMPRESSION, Z_FILTERED, [&](std::span<const std::uint8_t> part) {
        stream.insert(stream.end(), part.begin(), part.end());
        ++parts;
      });
      for (std::size_t at = 0, n = slice; at < size; at += n, n = n * 3 + 1) {
        n = std::min(n, size - at);
        deflate.write(input.data() + at, n);
      }
      deflate.finish();
    }
    EXPECT_EQ(parts, 2 * int((size + (128 << 10) - 1) / (128 << 10))) << size << " bytes: one part a piece";
    EXPECT_TRUE(streams[0] == streams[1]) << size << " bytes: the slices changed the stream";
    std::vector<std::uint8_t> back(size + 1);
    uLongf got = uLongf(back.size());
    ASSERT_EQ(uncompress(back.data(), &got, streams[0].data(), uLong(streams[0].size())), Z_OK) << size << " bytes";
    back.resize(got);
    EXPECT_TRUE(back == input) << size << " bytes";
  }
  set_stall(false);
}

}  // namespace
}  // namespace imaging
