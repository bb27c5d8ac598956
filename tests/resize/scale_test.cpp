// The resize job, whose writer encodes output rows while the source is still
// being decoded: what it writes must not depend on that.

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "imaging/io.h"
#include "imaging/parallel.h"
#include "resize/scale.h"
#include "resize/scheduler.h"
#include "tests/imaging/testing.h"

namespace ornavel {
namespace {

using imaging::ColorModel;
using imaging::testing::ScratchDir;
using Bytes = std::vector<std::uint8_t>;

// One file's job through the batch scheduler, as the window runs it; its
// failure rethrown.
ScaleResult scale(const std::string& path, std::int64_t target_w, bool add_suffix) {
  const JobOutcome outcome = run_jobs({path}, target_w, add_suffix).front().wait();
  if (outcome.error) std::rethrow_exception(outcome.error);
  return outcome.result;
}

// The PNG file with a chunk put in right before IEND (its last 12 bytes).
Bytes with_chunk_before_end(Bytes png, const char* type, const Bytes& data) {
  Bytes chunk(8 + data.size() + 4);
  const auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) chunk[at + std::size_t(i)] = std::uint8_t(v >> (24 - 8 * i));
  };
  put32(0, std::uint32_t(data.size()));
  for (int i = 0; i < 4; ++i) chunk[4 + std::size_t(i)] = std::uint8_t(type[i]);
  std::copy(data.begin(), data.end(), chunk.begin() + 8);
  put32(8 + data.size(), std::uint32_t(crc32(crc32(0, nullptr, 0), chunk.data() + 4, uInt(4 + data.size()))));
  png.insert(png.end() - 12, chunk.begin(), chunk.end());
  return png;
}

TEST(ScaleJobTest, AnExifBlockAfterThePixelsStillReachesTheOutput) {
  imaging::set_stall(true);
  ScratchDir dir;
  const std::string plain = dir.file("plain.png");
  imaging::write_image(plain, imaging::testing::pattern_image(2000, 300, {ColorModel::rgb, 8}), {});
  const Bytes exif = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0, 1, 2, 3, 4, 5, 6};
  const std::string late = dir.file("late.png");
  imaging::testing::write_bytes(late, with_chunk_before_end(imaging::testing::read_bytes(plain), "eXIf", exif));

  const ScaleResult result = scale(late, 1248, true);
  EXPECT_EQ(result.out_path, dir.file("late_resized.png"));
  auto written = imaging::open_image(result.out_path);
  EXPECT_TRUE(written->header().exif == exif) << "have " << written->header().exif.size() << " bytes";
  EXPECT_EQ(written->header().width, 1248);
  EXPECT_EQ(written->header().height, 187);
  // Nothing else in the folder: the abandoned first write left no file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 3);
  imaging::set_stall(false);
}

// A PNG named .jpg whose eXIf chunk, after its image data, holds more than
// a JPEG can carry: the job fails at its check, before a pixel is decoded,
// although its image data is damaged too.
TEST(ScaleJobTest, AnExifBlockAfterThePixelsIsCheckedBeforeThem) {
  ScratchDir dir;
  const std::string plain = dir.file("plain.png");
  imaging::write_image(plain, imaging::testing::pattern_image(2000, 300, {ColorModel::rgb, 8}), {});
  Bytes exif(70000, 0);
  exif[0] = exif[1] = 'M';
  Bytes bytes = with_chunk_before_end(imaging::testing::read_bytes(plain), "eXIf", exif);
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  bytes[text.find("IDAT") + 20] ^= 0xff;  // the zlib data, and so the CRC
  const std::string path = dir.file("late.jpg");
  imaging::testing::write_bytes(path, bytes);
  try {
    ScaleJob job(path, 1248, true);
    ADD_FAILURE() << "have no error, want the EXIF block refused";
  } catch (const imaging::Error& e) {
    EXPECT_NE(std::string(e.what()).find("the EXIF block of 70000 bytes is over the 65527 bytes JPEG can carry"),
              std::string::npos)
        << e.what();
  }
}

// The decoder fails while the resampler waits for its next band, or before
// it comes to wait: with the threads stalled at random at each handover,
// both happen. The job ends with the decoder's error, and never hangs.
TEST(ScaleJobTest, DamageFoundAfterRowsWereWrittenLeavesTheOriginal) {
  imaging::set_stall(true);
  ScratchDir dir;
  // Cut in its last part: the first rows decode, and are encoded, before the
  // decoder finds the end.
  for (const char* name : {"photo.jpg", "photo.png"}) {
    const std::string full = dir.file(std::string("full-") + name);
    imaging::write_image(full, imaging::testing::pattern_image(3000, 800, {ColorModel::rgb, 8}), {});
    Bytes bytes = imaging::testing::read_bytes(full);
    bytes.resize(bytes.size() * 9 / 10);
    const std::string path = dir.file(name);
    imaging::testing::write_bytes(path, bytes);

    for (int run = 0; run < 4; ++run) {
      EXPECT_THROW(scale(path, 1248, false), imaging::Error) << name;
      EXPECT_TRUE(imaging::testing::read_bytes(path) == bytes) << name << ": the original changed";
    }
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 4);
  imaging::set_stall(false);
}

}  // namespace
}  // namespace ornavel

namespace ornavel {
namespace {

// Every format the job writes opens again in Ornavel at the size the job
// reported, with the source's EXIF block where the format stores one whole
// and none where it does not. The source is a JPEG with EXIF under each name:
// the output's format follows the name.
TEST(ScaleJobTest, EveryOutputOpensAgainWithItsSizeAndExif) {
  ScratchDir dir;
  const std::string jpeg = dir.file("source.jpg");
  const Bytes exif = {'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  imaging::write_image(jpeg, imaging::testing::pattern_image(90, 60, {ColorModel::rgb, 8}), exif);
  const Bytes bytes = imaging::testing::read_bytes(jpeg);
  for (const imaging::FormatRow& row : imaging::kFormats) {
    const imaging::Codec& codec = row.codec();
    const std::string source = dir.file("photo" + std::string(row.extensions.front()));
    SCOPED_TRACE(source);
    imaging::testing::write_bytes(source, bytes);
    const ScaleResult result = scale(source, 37, true);
    const auto again = imaging::open_image(result.out_path);
    EXPECT_EQ(again->header().format, codec.format);
    EXPECT_EQ(again->header().width, 37);
    EXPECT_EQ(again->header().height, result.height);
    // A TIFF keeps only the block's orientation tag, and this one has none.
    const bool kept = codec.exif == imaging::ExifKept::whole_block;
    EXPECT_EQ(again->header().exif, kept ? exif : Bytes{});
  }
}

// A 65535 x 65535 TIFF of 16 x 16 tiles: libtiff's tile tables for its 16.7
// million tiles take 256 MiB, far more than the file's size would suggest
// were it read as an EXIF bound. The tables' own bytes in the file are left
// as a hole (every tile missing), so the file takes a few KiB of disk.
TEST(OpeningBytes, CoverWhatOpeningATiffHolds) {
  const ScratchDir dir;
  const std::string path = dir.file("tiles.tif");
  constexpr std::uint32_t kTiles = 4096 * 4096, kTables = 256;
  Bytes file;
  file.reserve(kTables);
  const auto put = [&](std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) file.push_back(std::uint8_t(v >> (8 * i)));
  };
  put('I' | 'I' << 8, 2), put(42, 2), put(8, 4);  // little-endian, first directory at 8
  const std::vector<std::array<std::uint32_t, 4>> entries = {
      {256, 4, 1, 65535}, {257, 4, 1, 65535}, {258, 3, 1, 8},  {259, 3, 1, 1},      {262, 3, 1, 1},
      {277, 3, 1, 1},     {322, 3, 1, 16},    {323, 3, 1, 16}, {324, 4, kTiles, kTables}, {325, 4, kTiles, kTables + 4 * kTiles}};
  put(entries.size(), 2);
  for (const auto& [tag, type, count, value] : entries) {
    put(tag, 2), put(type, 2), put(count, 4), put(value, 4);
  }
  put(0, 4);
  imaging::testing::write_bytes(path, file);
  std::filesystem::resize_file(path, kTables + 8 * std::uint64_t(kTiles));

  const std::uint64_t held = imaging::open_image(path)->header().held_bytes;
  EXPECT_GE(held, 16 * std::uint64_t(kTiles));
  EXPECT_GE(imaging::opening_bytes(path), held);
}

}  // namespace
}  // namespace ornavel
