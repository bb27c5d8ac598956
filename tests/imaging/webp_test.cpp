// The WebP codec: lossy and lossless input, alpha, the first frame of an
// animation as composed on its canvas, the EXIF chunk byte for byte, and
// broken or oversized files failing with one clear error.

#include <gtest/gtest.h>
#include <webp/encode.h>
#include <webp/demux.h>
#include <webp/mux.h>

#include <cstring>
#include <string>
#include <vector>

#include "imaging/formats/codec.h"
#include "imaging/error.h"
#include "tests/imaging/testing.h"

namespace imaging {
namespace {

using testing::exif_block;
using testing::open_file;
using testing::ScratchDir;
using testing::write_file;
using Bytes = std::vector<std::uint8_t>;

// Lossy round trips at libwebp's default quality on a smooth gradient stay
// within this many levels per colour sample (libwebp 1.2.4 gives 11 for an
// opaque image and 15 with varying alpha, which weights the chroma).
constexpr int kLossyTolerance = 20;

Bytes lossless(const Image& image) {
  std::uint8_t* out = nullptr;
  const int stride = int(image.stride());
  const std::size_t size = image.format().model == ColorModel::rgba
                               ? WebPEncodeLosslessRGBA(image.data(), image.width(), image.height(), stride, &out)
                               : WebPEncodeLosslessRGB(image.data(), image.width(), image.height(), stride, &out);
  Bytes bytes(out, out + size);
  WebPFree(out);
  if (bytes.empty()) throw std::runtime_error("WebPEncodeLossless failed");
  return bytes;
}

// A smooth picture with no edges, as lossy coding expects.
Image gradient(int width, int height, ColorModel model) {
  Image image(width, height, {model, 8});
  const int channels = image.format().channels();
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* px = image.row(y) + x * channels;
      px[0] = std::uint8_t(x * 255 / (width - 1));
      px[1] = std::uint8_t(y * 255 / (height - 1));
      px[2] = std::uint8_t((x + y) * 255 / (width + height - 2));
      if (channels == 4) px[3] = std::uint8_t(255 - (x + 2 * y) * 255 / (width + 2 * height - 3));
    }
  }
  return image;
}

// libwebp need not keep the colour of fully transparent pixels (lossless
// included, by default); this makes it black in a copy for comparing.
Image clear_transparent(const Image& image) {
  Image out(image.width(), image.height(), image.format());
  std::memcpy(out.data(), image.data(), image.size_bytes());
  if (image.format().model != ColorModel::rgba) return out;
  for (int y = 0; y < out.height(); ++y) {
    for (int x = 0; x < out.width(); ++x) {
      if (out.row(y)[4 * x + 3] == 0) std::memset(out.row(y) + 4 * x, 0, 3);
    }
  }
  return out;
}

Image solid(int width, int height, std::array<std::uint8_t, 4> rgba) {
  Image image(width, height, {ColorModel::rgba, 8});
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) std::memcpy(image.row(y) + 4 * x, rgba.data(), 4);
  }
  return image;
}

// A lossy bitstream at libwebp's default quality, with an ALPH chunk for RGBA.
Bytes lossy(const Image& image) {
  std::uint8_t* out = nullptr;
  const int stride = int(image.stride());
  const std::size_t size = image.format().model == ColorModel::rgba
                               ? WebPEncodeRGBA(image.data(), image.width(), image.height(), stride, 75, &out)
                               : WebPEncodeRGB(image.data(), image.width(), image.height(), stride, 75, &out);
  Bytes bytes(out, out + size);
  WebPFree(out);
  if (bytes.empty()) throw std::runtime_error("WebPEncode failed");
  return bytes;
}

struct AnimFrame {
  Bytes bitstream;  // a whole WebP file of one still image
  int x = 0, y = 0;
};

// An animation of these frames on a canvas of width x height.
Bytes animation_of(int width, int height, const std::vector<AnimFrame>& frames) {
  WebPMux* mux = WebPMuxNew();
  for (const AnimFrame& f : frames) {
    WebPMuxFrameInfo frame{};
    frame.id = WEBP_CHUNK_ANMF;
    frame.duration = 100;
    frame.dispose_method = WEBP_MUX_DISPOSE_NONE;
    frame.blend_method = WEBP_MUX_NO_BLEND;
    frame.bitstream = {f.bitstream.data(), f.bitstream.size()};
    frame.x_offset = f.x;
    frame.y_offset = f.y;
    EXPECT_EQ(WebPMuxPushFrame(mux, &frame, 1), WEBP_MUX_OK);
  }
  const WebPMuxAnimParams params{0, 0};
  EXPECT_EQ(WebPMuxSetAnimationParams(mux, &params), WEBP_MUX_OK);
  EXPECT_EQ(WebPMuxSetCanvasSize(mux, width, height), WEBP_MUX_OK);
  WebPData out{nullptr, 0};
  EXPECT_EQ(WebPMuxAssemble(mux, &out), WEBP_MUX_OK);
  Bytes bytes(out.bytes, out.bytes + out.size);
  WebPDataClear(&out);
  WebPMuxDelete(mux);
  return bytes;
}

// An animation on a 16x12 canvas: a lossless first frame of `first` placed
// at (x, y), then a solid green frame over the whole canvas.
Bytes animation(const Image& first, int x, int y) {
  return animation_of(16, 12, {{lossless(first), x, y}, {lossless(solid(16, 12, {0, 255, 0, 255}))}});
}

void put32le(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + std::size_t(i)] = std::uint8_t(v >> (8 * i));
}

// [pixels] -------------------------------------------------------------------

TEST(WebpTest, LossyRoundTripStaysWithinTolerance) {
  ScratchDir dir;
  for (ColorModel model : {ColorModel::rgb, ColorModel::rgba}) {
    const Image image = gradient(64, 48, model);
    const std::string path = dir.file("out.webp");
    testing::encode_file(webp_codec(), image, path);
    const Bytes bytes = testing::read_bytes(path);
    // libwebp's defaults are lossy: a VP8 bitstream, not VP8L.
    EXPECT_NE(std::search(bytes.begin(), bytes.end(), "VP8 ", "VP8 " + 4), bytes.end());
    const Image back = testing::decode_file(webp_codec(), path);
    ASSERT_EQ(back.format(), image.format());
    int worst = 0;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        const std::uint8_t* a = image.row(y) + x * image.format().channels();
        const std::uint8_t* b = back.row(y) + x * image.format().channels();
        if (model == ColorModel::rgba) {
          EXPECT_EQ(a[3], b[3]) << "alpha at " << x << "," << y;  // alpha is kept losslessly
          if (a[3] == 0) continue;  // libwebp may change colour under full transparency
        }
        for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(a[c] - b[c]));
      }
    }
    EXPECT_LE(worst, kLossyTolerance) << (model == ColorModel::rgba ? "RGBA" : "RGB");
  }
}

TEST(WebpTest, LosslessInputDecodesExactly) {
  ScratchDir dir;
  for (ColorModel model : {ColorModel::rgb, ColorModel::rgba}) {
    const Image image = testing::pattern_image(33, 17, {model, 8});
    const std::string path = write_file(dir, lossless(image));
    auto decoder = open_file(webp_codec(), path);
    EXPECT_EQ(decoder->header().width, 33);
    EXPECT_EQ(decoder->header().height, 17);
    EXPECT_EQ(testing::max_difference(clear_transparent(testing::decode_all(*decoder)), clear_transparent(image)), 0);
  }
}

TEST(WebpTest, WritesEightBitRgbOrRgba) {
  struct Case { PixelFormat have, want; };
  const Case cases[] = {
      {{ColorModel::gray, 8}, {ColorModel::rgb, 8}},     {{ColorModel::gray_alpha, 16}, {ColorModel::rgba, 8}},
      {{ColorModel::rgb, 16}, {ColorModel::rgb, 8}},     {{ColorModel::rgba, 8}, {ColorModel::rgba, 8}},
      {{ColorModel::cmyk, 8}, {ColorModel::rgb, 8}},
  };
  for (const Case& c : cases) EXPECT_EQ(webp_codec().writable(c.have), c.want) << int(c.have.model);
  EXPECT_THROW(webp_codec().encode(testing::pattern_image(4, 4, {ColorModel::gray, 8}), {}, nullptr), Error);
}

TEST(WebpTest, AnimationGivesItsFirstFrameAsComposedOnTheCanvas) {
  ScratchDir dir;
  // A full-canvas opaque frame: RGB; a smaller one at (4, 2): RGBA with the
  // uncovered canvas transparent.
  {
    const Image first = solid(16, 12, {200, 10, 30, 255});
    auto decoder = open_file(webp_codec(), write_file(dir, animation(first, 0, 0)));
    EXPECT_EQ(decoder->header().pixels, (PixelFormat{ColorModel::rgb, 8}));
    const Image have = testing::decode_all(*decoder);
    EXPECT_EQ(have.row(11)[15 * 3], 200);
    EXPECT_EQ(have.row(11)[15 * 3 + 1], 10);
  }
  {
    const Image first = testing::pattern_image(8, 6, {ColorModel::rgba, 8});
    auto decoder = open_file(webp_codec(), write_file(dir, animation(first, 4, 2)));
    ASSERT_EQ(decoder->header().pixels, (PixelFormat{ColorModel::rgba, 8}));
    EXPECT_EQ(decoder->header().width, 16);
    Image want = solid(16, 12, {0, 0, 0, 0});
    for (int y = 0; y < 6; ++y) std::memcpy(want.row(y + 2) + 4 * 4, first.row(y), 8 * 4);
    const Image have = testing::decode_all(*decoder);
    EXPECT_EQ(testing::max_difference(clear_transparent(have), clear_transparent(want)), 0);
  }
}

// libwebp's own animation decoder is the reference for the first frame:
// lossy with alpha, lossless, placed anywhere, with later frames that must
// change nothing.
TEST(WebpTest, FirstFrameIsWhatLibwebpsAnimationDecoderShows) {
  ScratchDir dir;
  const Image rgba = gradient(10, 7, ColorModel::rgba), rgb = gradient(24, 16, ColorModel::rgb);
  const AnimFrame later{lossless(solid(24, 16, {0, 255, 0, 255}))};
  const struct {
    const char* name;
    AnimFrame first;
  } cases[] = {
      {"lossy with alpha at 6,8", {lossy(rgba), 6, 8}},
      {"lossless at 14,0", {lossless(rgba), 14, 0}},
      {"lossy over the whole canvas", {lossy(rgb)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = animation_of(24, 16, {c.first, later, later});
    const std::string path = write_file(dir, bytes);

    WebPAnimDecoderOptions options;
    ASSERT_TRUE(WebPAnimDecoderOptionsInit(&options));
    options.color_mode = MODE_RGBA;
    const WebPData data{bytes.data(), bytes.size()};
    WebPAnimDecoder* reference = WebPAnimDecoderNew(&data, &options);
    ASSERT_TRUE(reference);
    std::uint8_t* canvas = nullptr;
    int timestamp = 0;
    ASSERT_TRUE(WebPAnimDecoderGetNext(reference, &canvas, &timestamp));
    const Image have = testing::decode_sliced(webp_codec(), path);
    const int channels = have.format().channels();
    Image want(24, 16, have.format());
    for (int i = 0; i < 24 * 16; ++i) std::memcpy(want.data() + i * channels, canvas + 4 * i, std::size_t(channels));
    WebPAnimDecoderDelete(reference);
    EXPECT_EQ(testing::max_difference(have, want), 0);
  }
}

// An ALPH chunk of odd size is followed by a pad byte before the bitstream
// chunk, in a still image and in an animation's frame alike.
TEST(WebpTest, AlphaChunkOfOddSizeKeepsItsPad) {
  ScratchDir dir;
  int odd = 0;
  for (int width = 5; width < 13; ++width) {
    SCOPED_TRACE(std::to_string(width) + " wide");
    const Image image = gradient(width, 7, ColorModel::rgba);
    const Bytes still = lossy(image);
    const auto alph = std::search(still.begin(), still.end(), "ALPH", "ALPH" + 4);
    ASSERT_NE(alph, still.end());
    odd += (alph[4] & 1);
    for (const Bytes& bytes : {still, animation_of(width, 7, {{still}})}) {
      const Image have = testing::decode_sliced(webp_codec(), write_file(dir, bytes));
      for (int y = 0; y < 7; ++y) {
        for (int x = 0; x < width; ++x) EXPECT_EQ(have.row(y)[4 * x + 3], image.row(y)[4 * x + 3]) << x << "," << y;
      }
    }
  }
  EXPECT_GT(odd, 0) << "no ALPH chunk of odd size among the cases";
}

// A canvas as large as we take, 16384 x 16384, with a 1x1 first frame in a
// file of about a hundred bytes: nothing of the size of the canvas is held,
// and its rows come out as they are asked for.
TEST(WebpTest, HugeCanvasHoldsOnlyTheFirstFrame) {
  ScratchDir dir;
  const Bytes bytes = animation_of(16384, 16384, {{lossless(solid(1, 1, {9, 8, 7, 255})), 5000, 3000},
                                                  {lossless(solid(2, 2, {1, 2, 3, 255}))}});
  EXPECT_LT(bytes.size(), 200u);
  auto decoder = open_file(webp_codec(), write_file(dir, bytes));
  ASSERT_EQ(decoder->header().pixels, (PixelFormat{ColorModel::rgba, 8}));
  constexpr int kBand = 512;
  Image band(16384, kBand, decoder->header().pixels);
  const std::vector<std::uint8_t> zeros(band.size_bytes(), 0);
  for (int y = 0; y < 16384; y += kBand) {
    decoder->read_rows(band.data(), band.stride(), kBand);
    if (y == 3000 / kBand * kBand) {
      std::uint8_t* pixel = band.row(3000 - y) + 4 * 5000;
      EXPECT_EQ(std::memcmp(pixel, "\x09\x08\x07\xff", 4), 0);
      std::memset(pixel, 0, 4);
    }
    ASSERT_EQ(std::memcmp(band.data(), zeros.data(), zeros.size()), 0) << "rows from " << y;
  }
}

// The canvas around the first frame costs the file nothing: beyond the
// frame it may hold at most 2^28 pixels.
TEST(WebpTest, CanvasOverThePixelLimitBeyondItsFrameFails) {
  ScratchDir dir;
  const Bytes bytes = animation_of(20000, 20000, {{lossless(solid(1, 1, {9, 8, 7, 255}))}});
  try {
    open_file(webp_codec(), write_file(dir, bytes));
    FAIL() << "have no error, want too_big";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::too_big) << e.what();
    EXPECT_NE(std::string(e.what()).find("the canvas of 20000x20000 is over the limit of 268435456 pixels beyond its "
                                         "first frame"),
              std::string::npos)
        << e.what();
  }
}

// A lossless bitstream claiming 16383 x 16383 in a file of a few dozen bytes:
// libwebp would hold the whole decoded image, so the budget refuses it
// before any of it exists.
TEST(WebpTest, LosslessImageOverTheBudgetFailsBeforeDecoding) {
  ScratchDir dir;
  Bytes bytes = lossless(solid(1, 1, {1, 2, 3, 255}));
  ASSERT_EQ(std::memcmp(bytes.data() + 12, "VP8L", 4), 0);
  // 14 bits each of width - 1 and height - 1 after the signature byte.
  bytes[21] = 0xFE, bytes[22] = 0xBF, bytes[23] = 0xFF, bytes[24] = std::uint8_t((bytes[24] & 0xF0) | 0x0F);
  EXPECT_LT(bytes.size(), 64u);
  auto decoder = open_file(webp_codec(), write_file(dir, bytes));
  ASSERT_EQ(decoder->header().width, 16383);
  Image row(16383, 1, decoder->header().pixels);
  try {
    decoder->read_rows(row.data(), row.stride(), 1);
    FAIL() << "have no error, want too_big";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::too_big) << e.what();
    EXPECT_NE(std::string(e.what()).find("a 16383x16383 lossless image needs"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("over the memory budget"), std::string::npos) << e.what();
  }
}

// [EXIF] ---------------------------------------------------------------------

TEST(WebpTest, ExifBlockIsCarriedByteForByte) {
  ScratchDir dir;
  for (ColorModel model : {ColorModel::rgb, ColorModel::rgba}) {
    for (std::size_t size : {std::size_t{0}, std::size_t{9}, std::size_t{70001}, std::size_t{1} << 20}) {
      const Bytes exif = exif_block(size);
      const std::string path = dir.file("exif.webp");
      testing::encode_file(webp_codec(), testing::pattern_image(20, 10, {model, 8}), path, exif);
      auto decoder = open_file(webp_codec(), path);
      EXPECT_TRUE(decoder->header().exif == exif) << size << " bytes: have " << decoder->header().exif.size();
      EXPECT_EQ(decoder->header().pixels.model, model);
      EXPECT_NO_THROW(testing::decode_all(*decoder));
    }
  }

  // Another writer's file: a colour profile of odd size, so one pad byte,
  // before the EXIF chunk.
  const Image image = testing::pattern_image(8, 6, {ColorModel::rgb, 8});
  const Bytes bitstream = lossless(image);
  const Bytes icc = {1, 2, 3}, exif = exif_block(40);
  const WebPData image_data{bitstream.data(), bitstream.size()}, icc_data{icc.data(), icc.size()},
      exif_data{exif.data(), exif.size()};
  WebPMux* mux = WebPMuxCreate(&image_data, 1);
  ASSERT_TRUE(mux);
  EXPECT_EQ(WebPMuxSetChunk(mux, "ICCP", &icc_data, 1), WEBP_MUX_OK);
  EXPECT_EQ(WebPMuxSetChunk(mux, "EXIF", &exif_data, 1), WEBP_MUX_OK);
  WebPData out{nullptr, 0};
  EXPECT_EQ(WebPMuxAssemble(mux, &out), WEBP_MUX_OK);
  const Bytes bytes(out.bytes, out.bytes + out.size);
  WebPDataClear(&out);
  WebPMuxDelete(mux);
  auto decoder = open_file(webp_codec(), write_file(dir, bytes));
  EXPECT_TRUE(decoder->header().exif == exif) << "after a 3-byte ICC chunk: have " << decoder->header().exif.size();
  EXPECT_EQ(testing::max_difference(testing::decode_all(*decoder), image), 0);
}

// [damage] -------------------------------------------------------------------

TEST(WebpTest, BrokenFilesFailWithOneError) {
  ScratchDir dir;
  const Bytes exif = exif_block(64);
  const std::string good_path = dir.file("good.webp");
  testing::encode_file(webp_codec(), testing::pattern_image(40, 30, {ColorModel::rgba, 8}), good_path, exif);
  const Bytes good = testing::read_bytes(good_path);
  const Bytes simple = lossless(testing::pattern_image(40, 30, {ColorModel::rgb, 8}));

  auto cut = [](const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + std::ptrdiff_t(n)); };
  auto patched = [](Bytes b, std::size_t at, std::uint32_t v) {
    put32le(b, at, v);
    return b;
  };
  // The image data cut short, with the chunk and RIFF sizes made to match,
  // so that only the bitstream itself is incomplete.
  auto cut_bitstream = [&](const Bytes& b) {
    Bytes out = cut(b, b.size() / 2 & ~std::size_t{1});
    put32le(out, 4, std::uint32_t(out.size() - 8));
    put32le(out, 16, std::uint32_t(out.size() - 20));
    return out;
  };
  const std::string lossy_path = dir.file("lossy.webp");
  testing::encode_file(webp_codec(), gradient(40, 30, ColorModel::rgb), lossy_path);
  const Bytes lossy = testing::read_bytes(lossy_path);
  // A VP8X header claiming a 100,000 x 100,000 canvas.
  Bytes huge = cut(good, 30);
  put32le(huge, 4, 22);
  huge[24] = huge[27] = 0;
  const std::uint32_t side = 100000 - 1;
  huge[24] = std::uint8_t(side), huge[25] = std::uint8_t(side >> 8), huge[26] = std::uint8_t(side >> 16);
  huge[27] = std::uint8_t(side), huge[28] = std::uint8_t(side >> 8), huge[29] = std::uint8_t(side >> 16);
  // The EXIF chunk (last in the file) claiming 4 GB.
  Bytes huge_exif = good;
  put32le(huge_exif, good.size() - exif.size() - 4, 0xFFFFFFF0u);

  struct Case { const char* name; Bytes bytes; ErrorKind kind; };
  const Case cases[] = {
      {"empty", {}, ErrorKind::truncated},
      {"RIFF only", cut(good, 4), ErrorKind::truncated},
      {"not WebP", Bytes(40, 'x'), ErrorKind::malformed},
      {"cut in the first chunk header", cut(good, 16), ErrorKind::truncated},
      {"cut in the image data", cut(good, good.size() / 2), ErrorKind::truncated},
      {"cut before the EXIF chunk", cut(good, good.size() - exif.size() - 8), ErrorKind::truncated},
      {"RIFF size over the file", patched(good, 4, 0xFFFFFF00u), ErrorKind::truncated},
      {"RIFF size too small", patched(good, 4, 4), ErrorKind::malformed},
      {"chunk size over the RIFF size", patched(simple, 16, 0x7FFFFFF0u), ErrorKind::malformed},
      {"EXIF chunk claiming 4 GB", huge_exif, ErrorKind::malformed},
      // libwebp's lossless decoder calls a cut bitstream a bitstream error.
      {"lossless bitstream cut short", cut_bitstream(simple), ErrorKind::malformed},
      {"lossy bitstream cut short", cut_bitstream(lossy), ErrorKind::truncated},
      {"huge canvas", huge, ErrorKind::too_big},
  };
  for (const Case& c : cases) {
    const std::string path = write_file(dir, c.bytes);
    try {
      testing::decode_file(webp_codec(), path);
      ADD_FAILURE() << c.name << ": have no error, want one";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.name << ": " << e.what();
      if (c.kind == ErrorKind::too_big) {
        EXPECT_NE(std::string(e.what()).find("65535"), std::string::npos) << e.what();
      }
    }
  }
}

TEST(WebpTest, WritesAtMost16383PixelsASide) {
  File full(std::fopen("/dev/full", "wb"));
  ASSERT_TRUE(full);
  try {
    webp_codec().encode(Image(16384, 2, {ColorModel::rgb, 8}), {}, full.get());
    ADD_FAILURE() << "16384 wide: have no error, want one";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::too_big);
    EXPECT_NE(std::string(e.what()).find("16383"), std::string::npos) << e.what();
  }
  // 16383 is within WebP's limit: this one gets as far as the full disk.
  try {
    webp_codec().encode(testing::pattern_image(16383, 2, {ColorModel::rgb, 8}), {}, full.get());
    ADD_FAILURE() << "16383 wide on /dev/full: have no error, want io";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::io) << "16383 wide: " << e.what();
  }
}

}  // namespace
}  // namespace imaging
