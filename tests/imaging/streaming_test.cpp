// Writing an image while its rows are still being made, and the pieces of the
// parallel zlib stream.

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "imaging/formats/deflate.h"
#include "imaging/error.h"
#include "imaging/io.h"
#include "imaging/parallel.h"
#include "tests/imaging/testing.h"

namespace imaging {
namespace {

using testing::ScratchDir;

// Copies `from` into `to` row by row on a thread of its own, and says how far
// it has got; the writer's RowsReady waits on it.
class RowMaker {
 public:
  RowMaker(const Image& from, Image& to)
      : thread_([this, &from, &to] {
          for (int y = 0; y < from.height(); ++y) {
            std::memcpy(to.row(y), from.row(y), from.stride());
            done_.store(y + 1, std::memory_order_release);
            done_.notify_all();
          }
        }) {}
  ~RowMaker() { thread_.join(); }

  int wait(int rows) {
    for (int have = done_.load(std::memory_order_acquire);; have = done_.load(std::memory_order_acquire)) {
      if (have >= rows) return have;
      done_.wait(have);
    }
  }

 private:
  std::atomic<int> done_{0};
  std::thread thread_;
};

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
      {"out.tif", {ColorModel::rgb, 16}},  // waits for all rows, then writes
  };
  for (const Case& c : cases) {
    // Tall enough for several compressed pieces of a PNG.
    const Image source = testing::pattern_image(301, 900, c.format);
    const std::string whole = dir.file(std::string("whole-") + c.name), streamed = dir.file(c.name);
    write_image(whole, source, exif);

    // Rows still zero when read too early would show in the file.
    Image made(source.width(), source.height(), source.format());
    std::memset(made.data(), 0, made.size_bytes());
    {
      RowMaker maker(source, made);
      write_image(streamed, made, exif, [&](int rows) { return maker.wait(rows); });
    }
    EXPECT_TRUE(testing::read_bytes(streamed) == testing::read_bytes(whole)) << c.name << " " << int(c.format.model);
  }
}

TEST(StreamingTest, AnAbandonedWriteLeavesTheFileAsItWas) {
  ScratchDir dir;
  const std::string path = dir.file("photo.png");
  testing::write_bytes(path, {'o', 'l', 'd'});
  const Image image = testing::pattern_image(64, 64, {ColorModel::rgb, 8});
  struct Stop {};
  for (const char* name : {"photo.png", "photo.jpg"}) {
    const std::string out = dir.file(name);
    if (!std::filesystem::exists(out)) testing::write_bytes(out, {'o', 'l', 'd'});
    EXPECT_THROW(write_image(out, image, {}, [](int rows) -> int {
                   if (rows > 10) throw Stop{};
                   return rows;
                 }),
                 Stop)
        << name;
    EXPECT_EQ(testing::read_bytes(out), (std::vector<std::uint8_t>{'o', 'l', 'd'})) << name;
  }
  // Nothing but the two originals: no temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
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
