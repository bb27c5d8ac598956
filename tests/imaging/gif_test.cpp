#include <gif_lib.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "imaging/formats/codec.h"
#include "imaging/error.h"
#include "tests/imaging/handmade.h"
#include "tests/imaging/testing.h"

namespace imaging {
namespace {

using testing::ScratchDir;
using testing::max_difference;
using testing::plain_gif;
using testing::pattern_image;
using testing::read_bytes;
using testing::write_bytes;

const Codec& codec() { return gif_codec(); }

Image decode_sliced(const std::string& path) { return testing::decode_sliced(codec(), path); }
Error decode_error(const std::string& path) { return testing::decode_error(codec(), path); }

// A GIF written with giflib itself: frames with offsets, local colour maps,
// transparency and interlacing as the tests need them.
struct Frame {
  Frame(int left, int top, int width, int height, std::vector<GifByteType> indices = {}, int transparent = -1)
      : left(left), top(top), width(width), height(height), indices(std::move(indices)), transparent(transparent) {}
  int left, top, width, height;
  std::vector<GifByteType> indices;  // width * height, top to bottom
  int transparent;
  std::vector<GifColorType> local;  // empty: use the global map
  bool interlaced = false;
};

void write_gif(const std::string& path, int width, int height, const std::vector<GifColorType>& global,
               const std::vector<Frame>& frames) {
  int code = 0;
  GifFileType* gif = EGifOpenFileName(path.c_str(), false, &code);
  ASSERT_TRUE(gif) << GifErrorString(code);
  EGifSetGifVersion(gif, true);
  auto make_map = [](const std::vector<GifColorType>& colors) {
    return colors.empty() ? nullptr : GifMakeMapObject(int(colors.size()), colors.data());
  };
  ColorMapObject* global_map = make_map(global);
  EGifPutScreenDesc(gif, width, height, 8, 0, global_map);
  for (const Frame& f : frames) {
    if (f.transparent >= 0) {
      GraphicsControlBlock control{DISPOSAL_UNSPECIFIED, false, 10, f.transparent};
      GifByteType extension[4];
      EGifGCBToExtension(&control, extension);
      EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, extension);
    }
    ColorMapObject* local_map = make_map(f.local);
    EGifPutImageDesc(gif, f.left, f.top, f.width, f.height, f.interlaced, local_map);
    std::vector<int> order;
    if (f.interlaced) {
      constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass) {
        for (int r = kStart[pass]; r < f.height; r += kStep[pass]) order.push_back(r);
      }
    } else {
      for (int r = 0; r < f.height; ++r) order.push_back(r);
    }
    for (int r : order) {
      std::vector<GifByteType> line(f.indices.begin() + r * f.width, f.indices.begin() + (r + 1) * f.width);
      EGifPutLine(gif, line.data(), f.width);
    }
    GifFreeMapObject(local_map);
  }
  GifFreeMapObject(global_map);
  EGifCloseFile(gif, &code);
}

const std::vector<GifColorType> kFourColors = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};

// An image of 48 flat colour blocks, with every fifth block (by position)
// transparent when the format has alpha.
Image blocks(PixelFormat format) {
  Image image(40, 30, format);
  const int channels = format.channels();
  for (int y = 0; y < 30; ++y) {
    for (int x = 0; x < 40; ++x) {
      std::uint8_t* p = image.row(y) + x * channels;
      const int block = (y / 5) * 8 + x / 5;
      const std::uint8_t v[3] = {std::uint8_t(block * 5), std::uint8_t(255 - block * 3), std::uint8_t(x / 5 * 36)};
      for (int c = 0; c < (format.has_alpha() ? channels - 1 : channels); ++c) p[c] = v[c];
      if (format.has_alpha()) p[channels - 1] = block % 5 == 0 ? 0 : 255;
    }
  }
  return image;
}

// What a decoded GIF holds for `image`: RGB or RGBA, transparent pixels all
// zero.
Image as_decoded(const Image& image) {
  const PixelFormat f = image.format();
  const bool gray = f.model == ColorModel::gray || f.model == ColorModel::gray_alpha;
  Image out(image.width(), image.height(), {f.has_alpha() ? ColorModel::rgba : ColorModel::rgb, 8});
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const std::uint8_t* p = image.row(y) + x * f.channels();
      std::uint8_t* q = out.row(y) + x * out.format().channels();
      for (int c = 0; c < 3; ++c) q[c] = gray ? p[0] : p[c];
      if (f.has_alpha()) {
        q[3] = p[f.channels() - 1] < 128 ? 0 : 255;
        if (q[3] == 0) q[0] = q[1] = q[2] = 0;
      }
    }
  }
  return out;
}

TEST(GifTest, FewColoursRoundTripExactly) {
  ScratchDir dir;
  for (ColorModel model : {ColorModel::gray, ColorModel::gray_alpha, ColorModel::rgb, ColorModel::rgba}) {
    SCOPED_TRACE("model " + std::to_string(int(model)));
    const Image source = blocks({model, 8});
    ASSERT_TRUE(codec().writable(source.format()) == source.format());
    testing::encode_file(codec(), source, dir.file("out.gif"));
    EXPECT_EQ(max_difference(decode_sliced(dir.file("out.gif")), as_decoded(source)), 0);
  }
  EXPECT_TRUE((codec().writable({ColorModel::rgba, 16}) == PixelFormat{ColorModel::rgba, 8}));
  EXPECT_TRUE((codec().writable({ColorModel::cmyk, 8}) == PixelFormat{ColorModel::rgb, 8}));
  EXPECT_EQ(codec().exif, ExifKept::none);
}

TEST(GifTest, ManyColoursAreQuantizedByMedianCut) {
  ScratchDir dir;
  // A smooth ramp of about 6,000 colours with a white and a black block on
  // the right; alpha 127 (left half) is transparent and 128 opaque.
  Image source(96, 64, {ColorModel::rgba, 8});
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 96; ++x) {
      std::uint8_t* p = source.row(y) + 4 * x;
      p[0] = std::uint8_t(x * 255 / 95), p[1] = std::uint8_t(y * 255 / 63), p[2] = 90, p[3] = x < 48 ? 127 : 128;
      if (x >= 80 && y < 16) p[0] = p[1] = p[2] = 255;
      if (x >= 80 && y >= 48) p[0] = p[1] = p[2] = 0;
    }
  }
  testing::encode_file(codec(), source, dir.file("out.gif"));
  const Image decoded = decode_sliced(dir.file("out.gif"));
  // Median cut works on colours cut to 5 bits; the palette must still hold
  // the true colours of flat areas, not their cut versions (248 for 255).
  EXPECT_EQ(std::memcmp(decoded.row(0) + 4 * 95, "\xff\xff\xff\xff", 4), 0) << "white is no longer white";
  EXPECT_EQ(std::memcmp(decoded.row(63) + 4 * 95, "\x00\x00\x00\xff", 4), 0) << "black is no longer black";
  // Median cut keeps boxes at the edges of the colour distribution long, so
  // the worst pixel can be off by a few tens of levels, the typical one by a
  // few.
  const Image want = as_decoded(source);
  EXPECT_LE(max_difference(decoded, want), 40);
  double total = 0;  // over the colour samples of the opaque half
  for (int y = 0; y < 64; ++y) {
    for (int i = 48 * 4; i < 96 * 4; ++i) {
      if (i % 4 != 3) total += std::abs(decoded.row(y)[i] - want.row(y)[i]);
    }
  }
  EXPECT_LE(total / (48 * 64 * 3), 3.5);
}

TEST(GifTest, FirstFrameStandsOnTheLogicalScreen) {
  ScratchDir dir;
  const Frame first(2, 3, 4, 2, {0, 1, 2, 3, 3, 2, 1, 0}, 3);
  const Frame second(0, 0, 10, 8, std::vector<GifByteType>(80, 1));
  write_gif(dir.file("anim.gif"), 10, 8, kFourColors, {first, second});
  const Image image = decode_sliced(dir.file("anim.gif"));
  ASSERT_EQ(image.width(), 10);
  ASSERT_EQ(image.height(), 8);
  ASSERT_TRUE((image.format() == PixelFormat{ColorModel::rgba, 8}));
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 10; ++x) {
      const std::uint8_t* p = image.row(y) + 4 * x;
      std::uint8_t want[4] = {0, 0, 0, 0};
      if (x >= 2 && x < 6 && y >= 3 && y < 5) {
        const int index = first.indices[std::size_t((y - 3) * 4 + (x - 2))];
        if (index != 3) {
          want[0] = kFourColors[std::size_t(index)].Red;
          want[1] = kFourColors[std::size_t(index)].Green;
          want[2] = kFourColors[std::size_t(index)].Blue;
          want[3] = 255;
        }
      }
      EXPECT_EQ(std::memcmp(p, want, 4), 0) << "at " << x << "," << y;
    }
  }
}

TEST(GifTest, ReadsInterlacedFramesLocalMapsAndOversizedFrames) {
  ScratchDir dir;
  {
    SCOPED_TRACE("interlaced, local colour map");
    // Eleven rows touch all four passes; row r has index r % 4.
    Frame frame(0, 0, 3, 11);
    for (int r = 0; r < 11; ++r) frame.indices.insert(frame.indices.end(), 3, GifByteType(r % 4));
    frame.local = {{10, 0, 0}, {20, 0, 0}, {30, 0, 0}, {40, 0, 0}};
    frame.interlaced = true;
    write_gif(dir.file("i.gif"), 3, 11, kFourColors, {frame});
    const Image image = decode_sliced(dir.file("i.gif"));
    ASSERT_TRUE((image.format() == PixelFormat{ColorModel::rgb, 8}));
    for (int r = 0; r < 11; ++r) EXPECT_EQ(image.row(r)[6], 10 * (r % 4 + 1)) << "row " << r;
  }
  {
    SCOPED_TRACE("frame reaching past the screen");
    const Frame frame(1, 1, 4, 3, std::vector<GifByteType>(12, 2));
    write_gif(dir.file("o.gif"), 2, 2, kFourColors, {frame});
    const Image image = decode_sliced(dir.file("o.gif"));
    EXPECT_EQ(image.width(), 5);
    EXPECT_EQ(image.height(), 4);
    EXPECT_EQ(std::memcmp(image.row(3) + 4 * 4, "\x00\x00\xff\xff", 4), 0);
    EXPECT_EQ(image.row(0)[3], 0);  // outside the frame: transparent
  }
}

// A 16 x 16 GIF of 16 colours: a few hundred bytes with a real LZW stream.
std::vector<std::uint8_t> sample_gif(const ScratchDir& dir) {
  std::vector<GifColorType> colors;
  for (int i = 0; i < 16; ++i) colors.push_back({GifByteType(i * 16), GifByteType(255 - i * 16), 7});
  Frame frame(0, 0, 16, 16);
  for (int i = 0; i < 256; ++i) frame.indices.push_back(GifByteType((i * 7 + i / 16) % 16));
  write_gif(dir.file("sample.gif"), 16, 16, colors, {frame});
  return read_bytes(dir.file("sample.gif"));
}

TEST(GifTest, BrokenFilesFailWithGiflibsWords) {
  ScratchDir dir;
  const std::vector<std::uint8_t> sample = sample_gif(dir);
  // Layout: 6 signature, 7 screen, 48 global map, 10 image descriptor,
  // 1 code size, then the LZW sub-blocks.
  const std::size_t lzw = 6 + 7 + 48 + 10 + 1;
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    ErrorKind kind;
    const char* words;
  };
  const Case cases[] = {
      {"empty", [](auto& b) { b.clear(); }, ErrorKind::truncated, "read"},
      {"cut in the screen descriptor", [](auto& b) { b.resize(9); }, ErrorKind::truncated, ""},
      {"cut in the colour map", [](auto& b) { b.resize(30); }, ErrorKind::truncated, ""},
      {"cut in the image data", [&](auto& b) { b.resize(lzw + 20); }, ErrorKind::truncated, ""},
      {"bad LZW codes", [&](auto& b) { std::fill_n(b.begin() + long(lzw) + 1, 40, 0xff); }, ErrorKind::malformed, ""},
      {"not a GIF", [](auto& b) { b[0] = 'X'; }, ErrorKind::malformed, "GIF"},
      {"no image, only the trailer", [](auto& b) { b.resize(6 + 7 + 48); b.push_back(';'); },
       ErrorKind::malformed, "no image"},
      {"zero-width frame", [](auto& b) { b[61 + 5] = 0; b[61 + 6] = 0; }, ErrorKind::malformed, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> bytes = sample;
    c.damage(bytes);
    write_bytes(dir.file("bad.gif"), bytes);
    const Error e = decode_error(dir.file("bad.gif"));
    EXPECT_EQ(e.kind(), c.kind) << e.what();
    EXPECT_NE(std::string(e.what()).find(c.words), std::string::npos) << e.what();
  }
}

// GIF89a leaves the colours of a file without any colour table to the
// decoder: a greyscale table of the code size, black to white. At code size
// 8 the index is the grey level, as Pillow reads such a file.
TEST(GifTest, NoColourTableReadsAsGreyOfItsCodeSize) {
  ScratchDir dir;
  const struct {
    int code_size;
    std::vector<int> indices, grey;
  } cases[] = {
      {2, {0, 1, 2, 3}, {0, 85, 170, 255}},
      {3, {0, 1, 6, 7}, {0, 36, 219, 255}},
      {8, {0, 1, 128, 254, 255}, {0, 1, 128, 254, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("code size " + std::to_string(c.code_size));
    const int width = int(c.indices.size());
    write_bytes(dir.file("grey.gif"), plain_gif(width, 2, [&] {
                  std::vector<int> both = c.indices;
                  both.insert(both.end(), c.indices.begin(), c.indices.end());
                  return both;
                }(), c.code_size));
    const Image image = decode_sliced(dir.file("grey.gif"));
    ASSERT_TRUE((image.format() == PixelFormat{ColorModel::rgb, 8}));
    for (int y = 0; y < 2; ++y) {
      for (int x = 0; x < width; ++x) {
        const std::uint8_t* p = image.row(y) + 3 * x;
        const int want = c.grey[std::size_t(x)];
        EXPECT_TRUE(p[0] == want && p[1] == want && p[2] == want)
            << "at " << x << "," << y << ": have " << int(p[0]) << "," << int(p[1]) << "," << int(p[2]) << ", want "
            << want;
      }
    }
  }
}

// The format allows LZW minimum code sizes 2 to 8. giflib takes 0, 1 and 9
// to 11, and refuses 12 and more only as "Failed to read from given file".
TEST(GifTest, CodeSizeOutsideTwoToEightIsRefusedInWords) {
  ScratchDir dir;
  for (int code_size : {0, 1, 9, 11, 12, 255}) {
    SCOPED_TRACE("code size " + std::to_string(code_size));
    write_bytes(dir.file("code.gif"), plain_gif(2, 1, {0, 1}, code_size));
    const Error e = decode_error(dir.file("code.gif"));
    EXPECT_EQ(e.kind(), ErrorKind::malformed) << e.what();
    const std::string want = "LZW minimum code size " + std::to_string(code_size) + " is outside the 2 to 8";
    EXPECT_NE(std::string(e.what()).find(want), std::string::npos) << "have \"" << e.what() << "\", want \"" << want << "\"";
  }
  write_bytes(dir.file("code.gif"), plain_gif(2, 1, {0, 1}, 2));
  EXPECT_NO_THROW(decode_sliced(dir.file("code.gif")));
}

// A frame's rows come one at a time, so a frame may be larger than the
// pixel limit (here 20000 x 15000, with data for its first row only).
TEST(GifTest, FrameOverThePixelLimitIsReadRowByRow) {
  ScratchDir dir;
  std::vector<int> row(20000);
  for (std::size_t x = 0; x < row.size(); ++x) row[x] = int(x % 4);
  write_bytes(dir.file("wide.gif"), plain_gif(20000, 15000, row, 2));
  auto decoder = codec().open(File(std::fopen(dir.file("wide.gif").c_str(), "rb")));
  ASSERT_EQ(decoder->header().width, 20000);
  ASSERT_EQ(decoder->header().height, 15000);
  Image first(20000, 1, decoder->header().pixels);
  decoder->read_rows(first.data(), first.stride(), 1);
  EXPECT_EQ(first.row(0)[3 * 19999], 255) << "index 3 of the grey table";
  EXPECT_THROW(decoder->read_rows(first.data(), first.stride(), 1), Error);
}

}  // namespace
}  // namespace imaging
