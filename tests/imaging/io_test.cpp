#include "imaging/io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "imaging/error.h"
#include "testing.h"

namespace imaging {
namespace {

namespace fs = std::filesystem;
using testing::max_difference;
using testing::pattern_image;
using testing::read_bytes;
using testing::ScratchDir;
using testing::write_bytes;

const std::vector<std::uint8_t> kExif = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, 6, 0, 0, 0};

TEST(IoTest, OpensByContentAndWritesByName) {
  ScratchDir dir;
  const Image source = pattern_image(40, 30, {ColorModel::rgb, 8});
  struct Case {
    const char* write_as;  // the name that picks the encoder
    const char* rename_to; // a name that lies about the content
    Format content;
  };
  const Case cases[] = {
      {"a.jpg", "photo.png", Format::jpeg},
      {"b.png", "picture.jpg", Format::png},
      {"c.bmp", "scan.jpg", Format::bmp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rename_to);
    // EXIF only where this file's codec is the one tested here.
    write_image(dir.file(c.write_as), source, c.content == Format::jpeg ? kExif : std::vector<std::uint8_t>{});
    fs::rename(dir.file(c.write_as), dir.file(c.rename_to));
    auto decoder = open_image(dir.file(c.rename_to));
    EXPECT_EQ(decoder->header().format, c.content);
    EXPECT_EQ(decoder->header().width, 40);
    EXPECT_EQ(decoder->header().height, 30);
    const Image pixels = decode(*decoder);
    if (c.content == Format::jpeg) {
      EXPECT_EQ(decoder->header().exif, kExif);
    }
    if (c.content != Format::jpeg) {
      EXPECT_EQ(max_difference(source, pixels), 0) << "lossless";
    }

    // Written again under a JPEG name with upper-case extension, it is JPEG.
    write_image(dir.file("OUT.JPEG"), pixels, decoder->header().exif);
    EXPECT_EQ(open_image(dir.file("OUT.JPEG"))->header().format, Format::jpeg);
  }
}

TEST(IoTest, BadInputsGiveOneErrorWithADescription) {
  ScratchDir dir;
  write_image(dir.file("good.jpg"), pattern_image(64, 64, {ColorModel::rgb, 8}), {});
  const std::vector<std::uint8_t> good = read_bytes(dir.file("good.jpg"));
  std::vector<std::uint8_t> noise(3000);
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = std::uint8_t((i * 2654435761u) >> 13);
  noise[0] = 0x00;  // no format starts with a zero byte

  write_bytes(dir.file("empty.jpg"), {});
  write_bytes(dir.file("noise.png"), noise);
  write_bytes(dir.file("cut_header.jpg"), {good.begin(), good.begin() + 100});
  write_bytes(dir.file("cut_pixels.jpg"), {good.begin(), good.begin() + long(good.size() * 2 / 3)});
  fs::create_directory(dir.file("holiday.jpg"));
  ASSERT_EQ(::mkfifo(dir.file("pipe.jpg").c_str(), 0600), 0);  // must not hang waiting for a writer

  struct Case {
    const char* name;
    ErrorKind kind;
    const char* words;
  };
  const Case cases[] = {
      {"missing.jpg", ErrorKind::io, "No such file or directory"},
      {"holiday.jpg", ErrorKind::io, "Is a directory"},
      {"empty.jpg", ErrorKind::unsupported, "cannot identify image file"},
      {"noise.png", ErrorKind::unsupported, "cannot identify image file"},
      {"pipe.jpg", ErrorKind::unsupported, "not a regular file (a FIFO)"},
      {"cut_header.jpg", ErrorKind::truncated, "Premature end of JPEG file"},
      {"cut_pixels.jpg", ErrorKind::truncated, "Premature end of JPEG file"},
  };
  for (const Case& c : cases) {
    int errors = 0;
    try {
      auto decoder = open_image(dir.file(c.name));
      decode(*decoder);
    } catch (const Error& e) {
      ++errors;
      EXPECT_EQ(e.kind(), c.kind) << c.name << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(c.words), std::string::npos)
          << c.name << ": have \"" << e.what() << "\", want \"" << c.words << "\"";
    }
    EXPECT_EQ(errors, 1) << c.name;
  }
}

TEST(IoTest, CodecForPathUsesTheLowerCasedSuffixOfTheFinalComponent) {
  struct Case {
    const char* path;
    std::optional<Format> want;
  };
  const Case cases[] = {
      {"/photos/Photo.JPG", Format::jpeg}, {"a.jpeg", Format::jpeg},   {"x..png", Format::png},
      {"scan.TIFF", Format::tiff},         {"scan.tif", Format::tiff}, {"a.b.webp", Format::webp},
      {"anim.gif", Format::gif},           {"old.Bmp", Format::bmp},   {".png", std::nullopt},
      {"notes.", std::nullopt},            {"notes.txt", std::nullopt}, {"pics.jpg/readme", std::nullopt},
      {"jpg", std::nullopt},
  };
  for (const Case& c : cases) {
    const Codec* codec = codec_for_path(c.path);
    EXPECT_EQ(codec ? std::optional<Format>(codec->format) : std::nullopt, c.want) << c.path;
  }
}

// A codec whose encoder holds exactly the format the test names, to drive
// every conversion without depending on a real codec's choices.
PixelFormat g_writable;
Codec fake_codec() {
  Codec codec = jpeg_codec();
  codec.writable = [](PixelFormat) { return g_writable; };
  return codec;
}

Image one_row(PixelFormat format, const std::vector<int>& samples) {
  Image image(int(samples.size()) / format.channels(), 1, format);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (format.depth == 16) {
      reinterpret_cast<std::uint16_t*>(image.row(0))[i] = std::uint16_t(samples[i]);
    } else {
      image.row(0)[i] = std::uint8_t(samples[i]);
    }
  }
  return image;
}

TEST(IoTest, ConvertForCompositesOverWhiteTurnsCmykToRgbAndRounds) {
  struct Case {
    const char* name;
    PixelFormat from, to;
    std::vector<int> have, want;
  };
  const Case cases[] = {
      {"alpha over white", {ColorModel::rgba, 8}, {ColorModel::rgb, 8},
       {10, 20, 30, 255, 10, 20, 30, 0, 0, 0, 0, 128, 200, 100, 0, 51},
       {10, 20, 30, 255, 255, 255, 127, 127, 127, 244, 224, 204}},
      {"16-bit gray alpha", {ColorModel::gray_alpha, 16}, {ColorModel::gray, 8},
       {65535, 0, 0, 65535, 0, 32768},
       {255, 0, 127}},
      {"16 to 8 rounds to nearest", {ColorModel::rgb, 16}, {ColorModel::rgb, 8},
       {25828, 25829, 65535, 0, 128, 129},
       {100, 101, 255, 0, 0, 1}},
      {"ink to light", {ColorModel::cmyk, 8}, {ColorModel::rgb, 8},
       {0, 0, 0, 0, 255, 0, 0, 0, 0, 0, 0, 255, 128, 0, 0, 128},
       {255, 255, 255, 0, 255, 255, 0, 0, 0, 63, 127, 127}},
      {"16-bit ink to 8", {ColorModel::cmyk, 16}, {ColorModel::cmyk, 8},
       {0, 65535, 32896, 25828}, {0, 255, 128, 100}},
      {"gray to RGB", {ColorModel::gray, 8}, {ColorModel::rgb, 8}, {77, 255}, {77, 77, 77, 255, 255, 255}},
      {"alpha kept, depth halved", {ColorModel::rgba, 16}, {ColorModel::rgba, 8},
       {65535, 0, 257, 32896}, {255, 0, 1, 128}},
  };
  for (const Case& c : cases) {
    g_writable = c.to;
    const Image out = convert_for(fake_codec(), one_row(c.from, c.have));
    ASSERT_EQ(out.format(), c.to) << c.name;
    EXPECT_EQ(max_difference(one_row(c.to, c.want), out), 0) << c.name;
  }
  g_writable = {ColorModel::rgb, 8};
  EXPECT_TRUE(convert_for(fake_codec(), one_row({ColorModel::rgb, 8}, {1, 2, 3})).empty()) << "nothing to change";
}

// Floats (kept only by TIFF) reach every other writer as 16 or 8 bits:
// 0.0 to 1.0 onto the full range, below black, above white, NaN black.
TEST(IoTest, ConvertForMapsFloatsOntoTheFullRange) {
  Image floats(3, 1, {ColorModel::gray_alpha, 32});
  const float samples[] = {-0.5f, 1.0f, 0.5f, 0.5f, 2.0f, std::nanf("")};
  std::memcpy(floats.row(0), samples, sizeof samples);
  g_writable = {ColorModel::gray_alpha, 16};
  EXPECT_EQ(max_difference(one_row(g_writable, {0, 65535, 32768, 32768, 65535, 0}), convert_for(fake_codec(), floats)), 0);
  g_writable = {ColorModel::rgb, 8};  // alpha over white as well
  EXPECT_EQ(max_difference(one_row(g_writable, {0, 0, 0, 191, 191, 191, 255, 255, 255}), convert_for(fake_codec(), floats)),
            0);
  EXPECT_EQ(tiff_codec().writable({ColorModel::rgba, 32}), (PixelFormat{ColorModel::rgba, 32}));
  EXPECT_EQ(png_codec().writable({ColorModel::rgba, 32}), (PixelFormat{ColorModel::rgba, 16}));
}

TEST(IoTest, WriteImageConvertsForTheFormatAndCarriesExif) {
  ScratchDir dir;
  // 16-bit RGBA: left half opaque red, right half fully transparent.
  Image image(8, 4, {ColorModel::rgba, 16});
  for (int y = 0; y < 4; ++y) {
    auto* p = reinterpret_cast<std::uint16_t*>(image.row(y));
    for (int x = 0; x < 8; ++x) {
      const bool left = x < 4;
      p[x * 4 + 0] = 65535;
      p[x * 4 + 1] = 0;
      p[x * 4 + 2] = 0;
      p[x * 4 + 3] = left ? 65535 : 0;
    }
  }
  const std::string path = dir.file("flat.jpg");
  write_image(path, image, kExif);
  auto decoder = open_image(path);
  EXPECT_EQ(decoder->header().exif, kExif);
  const Image back = decode(*decoder);
  ASSERT_EQ(back.format(), (PixelFormat{ColorModel::rgb, 8}));
  EXPECT_GT(back.row(1)[0], 200);
  EXPECT_LT(back.row(1)[1], 60);
  for (int c = 0; c < 3; ++c) EXPECT_GT(back.row(1)[7 * 3 + c], 230) << "transparent became white, channel " << c;

  try {
    write_image(dir.file("flat.xyz"), image, {});
    ADD_FAILURE() << "have success for an unknown extension, want an error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "writing flat.xyz: unknown file extension");
  }
  EXPECT_FALSE(fs::exists(dir.file("flat.xyz")));
}

}  // namespace
}  // namespace imaging
