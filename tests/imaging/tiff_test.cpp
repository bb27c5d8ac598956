#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "imaging/codec.h"
#include "imaging/error.h"
#include "tests/imaging/testing.h"

namespace imaging {
namespace {

using testing::ScratchDir;
using testing::max_difference;
using testing::pattern_image;
using testing::read_bytes;
using testing::write_bytes;

const Codec& codec() { return tiff_codec(); }

Image decode_sliced(const std::string& path) { return testing::decode_sliced(codec(), path); }
Error decode_error(const std::string& path) { return testing::decode_error(codec(), path); }

struct TiffCloser {
  void operator()(TIFF* t) const { TIFFClose(t); }
};

// Writes `samples` (rows of `width` pixels of `spp` samples, contiguous, at
// `bits` per sample) with libtiff itself, in strips of 3 rows or 16x16
// tiles, contiguous or planar. `fields` sets the remaining tags.
struct Layout {
  std::uint16_t compression = COMPRESSION_NONE;
  bool planar = false;
  bool tiled = false;
  bool big_endian = false;
};

void write_libtiff(const std::string& path, int width, int height, int spp, int bits, const std::uint8_t* samples,
                   const Layout& layout, const std::function<void(TIFF*)>& fields) {
  std::unique_ptr<TIFF, TiffCloser> t(TIFFOpen(path.c_str(), layout.big_endian ? "wb" : "wl"));
  ASSERT_TRUE(t);
  TIFFSetField(t.get(), TIFFTAG_IMAGEWIDTH, std::uint32_t(width));
  TIFFSetField(t.get(), TIFFTAG_IMAGELENGTH, std::uint32_t(height));
  TIFFSetField(t.get(), TIFFTAG_BITSPERSAMPLE, std::uint16_t(bits));
  TIFFSetField(t.get(), TIFFTAG_SAMPLESPERPIXEL, std::uint16_t(spp));
  TIFFSetField(t.get(), TIFFTAG_COMPRESSION, layout.compression);
  TIFFSetField(t.get(), TIFFTAG_PLANARCONFIG, layout.planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
  fields(t.get());
  const std::size_t bytes = std::size_t(bits) / 8 ? std::size_t(bits) / 8 : 1;
  const std::size_t pixel = std::size_t(spp) * bytes;  // bytes per pixel for 8 and 16 bits
  const std::size_t row_bytes = bits < 8 ? (std::size_t(width) * spp * bits + 7) / 8 : width * pixel;
  const int planes = layout.planar ? spp : 1;
  const std::size_t unit = layout.planar ? bytes : pixel;  // bytes per pixel in one plane
  // Picks plane `p` of pixel (x, y) out of the contiguous samples.
  auto sample_at = [&](int p, int x, int y, std::uint8_t* out) {
    const std::uint8_t* src = samples + std::size_t(y) * row_bytes + std::size_t(x) * pixel;
    std::memcpy(out, layout.planar ? src + std::size_t(p) * bytes : src, unit);
  };
  if (layout.tiled) {
    TIFFSetField(t.get(), TIFFTAG_TILEWIDTH, 16u);
    TIFFSetField(t.get(), TIFFTAG_TILELENGTH, 16u);
    std::vector<std::uint8_t> tile(16 * 16 * unit);
    for (int p = 0; p < planes; ++p) {
      for (int ty = 0; ty < height; ty += 16) {
        for (int tx = 0; tx < width; tx += 16) {
          std::fill(tile.begin(), tile.end(), 0);
          for (int y = ty; y < std::min(ty + 16, height); ++y) {
            for (int x = tx; x < std::min(tx + 16, width); ++x) {
              sample_at(p, x, y, &tile[(std::size_t(y - ty) * 16 + std::size_t(x - tx)) * unit]);
            }
          }
          ASSERT_GE(TIFFWriteTile(t.get(), tile.data(), std::uint32_t(tx), std::uint32_t(ty), 0, std::uint16_t(p)), 0);
        }
      }
    }
  } else {
    std::uint32_t rows = 0;
    if (!TIFFGetField(t.get(), TIFFTAG_ROWSPERSTRIP, &rows)) TIFFSetField(t.get(), TIFFTAG_ROWSPERSTRIP, 3u);
    std::vector<std::uint8_t> line(row_bytes);
    for (int p = 0; p < planes; ++p) {
      for (int y = 0; y < height; ++y) {
        if (layout.planar) {
          for (int x = 0; x < width; ++x) sample_at(p, x, y, &line[std::size_t(x) * unit]);
        } else {
          std::memcpy(line.data(), samples + std::size_t(y) * row_bytes, row_bytes);
        }
        ASSERT_GE(TIFFWriteScanline(t.get(), line.data(), std::uint32_t(y), std::uint16_t(p)), 0);
      }
    }
  }
}

// Writes `image` (gray or RGB, with or without alpha) with libtiff.
void write_image_libtiff(const std::string& path, const Image& image, const Layout& layout,
                         std::uint16_t alpha_kind = EXTRASAMPLE_UNASSALPHA) {
  const PixelFormat f = image.format();
  write_libtiff(path, image.width(), image.height(), f.channels(), f.depth, image.data(), layout, [&](TIFF* t) {
    const bool gray = f.model == ColorModel::gray || f.model == ColorModel::gray_alpha;
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, gray ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
    if (layout.compression == COMPRESSION_LZW || layout.compression == COMPRESSION_ADOBE_DEFLATE) {
      TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    }
    if (f.has_alpha()) {
      const std::uint16_t extra[] = {alpha_kind};
      TIFFSetField(t, TIFFTAG_EXTRASAMPLES, std::uint16_t(1), extra);
    }
  });
}

TEST(TiffTest, RoundTripsEveryLayoutExactly) {
  ScratchDir dir;
  for (ColorModel model : {ColorModel::gray, ColorModel::gray_alpha, ColorModel::rgb, ColorModel::rgba}) {
    for (int depth : {8, 16}) {
      const PixelFormat format{model, depth};
      SCOPED_TRACE("model " + std::to_string(int(model)) + " depth " + std::to_string(depth));
      ASSERT_TRUE(codec().writable(format) == format);
      const Image source = pattern_image(45, 31, format);
      testing::encode_file(codec(), source, dir.file("out.tif"));
      EXPECT_EQ(max_difference(decode_sliced(dir.file("out.tif")), source), 0);
    }
  }
  EXPECT_TRUE((codec().writable({ColorModel::cmyk, 8}) == PixelFormat{ColorModel::rgb, 8}));
  EXPECT_FALSE(codec().stores_exif);
}

TEST(TiffTest, ReadsStripsTilesPlanesAndCompressionsDirectly) {
  struct Case {
    const char* name;
    PixelFormat format;
    Layout layout;
  };
  const Case cases[] = {
      {"rgb8 lzw strips", {ColorModel::rgb, 8}, {COMPRESSION_LZW, false, false, false}},
      {"rgba16 deflate tiles", {ColorModel::rgba, 16}, {COMPRESSION_ADOBE_DEFLATE, false, true, false}},
      {"rgb16 planar strips big-endian", {ColorModel::rgb, 16}, {COMPRESSION_NONE, true, false, true}},
      {"rgba8 planar tiles packbits", {ColorModel::rgba, 8}, {COMPRESSION_PACKBITS, true, true, false}},
      {"gray16 lzw tiles big-endian", {ColorModel::gray, 16}, {COMPRESSION_LZW, false, true, true}},
      {"gray_alpha8 planar deflate strips", {ColorModel::gray_alpha, 8}, {COMPRESSION_ADOBE_DEFLATE, true, false, false}},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 37 x 21 leaves partial strips and tiles at the right and bottom.
    const Image source = pattern_image(37, 21, c.format);
    write_image_libtiff(dir.file("in.tif"), source, c.layout);
    const Image decoded = decode_sliced(dir.file("in.tif"));
    EXPECT_EQ(max_difference(decoded, source), 0);
  }
}

TEST(TiffTest, UndoesMinIsWhiteAndPremultipliedAlpha) {
  ScratchDir dir;
  const std::uint8_t white_is_zero[] = {0, 255, 100};
  write_libtiff(dir.file("w.tif"), 3, 1, 1, 8, white_is_zero, {}, [](TIFF* t) {
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  });
  const Image gray = decode_sliced(dir.file("w.tif"));
  ASSERT_TRUE((gray.format() == PixelFormat{ColorModel::gray, 8}));
  EXPECT_EQ(gray.row(0)[0], 255);
  EXPECT_EQ(gray.row(0)[1], 0);
  EXPECT_EQ(gray.row(0)[2], 155);

  // Premultiplied 100 at alpha 128 is straight 199; at alpha 0 nothing.
  const std::uint8_t premultiplied[] = {100, 50, 128, 128, 7, 7, 7, 0};
  write_libtiff(dir.file("a.tif"), 2, 1, 4, 8, premultiplied, {}, [](TIFF* t) {
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    const std::uint16_t extra[] = {EXTRASAMPLE_ASSOCALPHA};
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, std::uint16_t(1), extra);
  });
  const Image rgba = decode_sliced(dir.file("a.tif"));
  ASSERT_TRUE((rgba.format() == PixelFormat{ColorModel::rgba, 8}));
  const std::uint8_t want[] = {199, 100, 255, 128, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(rgba.row(0), want, sizeof want), 0);
}

// Kinds the direct path leaves to libtiff's RGBA reader.
TEST(TiffTest, ReadsOtherKindsThroughTheRgbaReader) {
  ScratchDir dir;
  {
    SCOPED_TRACE("palette, tiled");
    // 37 x 21 in 16 x 16 tiles: rows are read across two tile rows.
    std::vector<std::uint8_t> indices;
    for (int y = 0; y < 21; ++y) {
      for (int x = 0; x < 37; ++x) indices.push_back(std::uint8_t((x + 2 * y) % 3));
    }
    write_libtiff(dir.file("p.tif"), 37, 21, 1, 8, indices.data(), {COMPRESSION_LZW, false, true}, [](TIFF* t) {
      TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE);
      std::vector<std::uint16_t> r(256, 0), g(256, 0), b(256, 0);
      r[0] = 65535;   // red
      g[1] = 65535;   // green
      b[2] = 0x8080;  // mid blue
      TIFFSetField(t, TIFFTAG_COLORMAP, r.data(), g.data(), b.data());
    });
    const Image image = decode_sliced(dir.file("p.tif"));
    ASSERT_TRUE((image.format() == PixelFormat{ColorModel::rgb, 8}));
    const std::uint8_t colors[3][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 128}};
    for (int y = 0; y < 21; ++y) {
      for (int x = 0; x < 37; ++x) {
        ASSERT_EQ(std::memcmp(image.row(y) + 3 * x, colors[(x + 2 * y) % 3], 3), 0) << "at " << x << "," << y;
      }
    }
  }
  {
    SCOPED_TRACE("bilevel");
    const std::uint8_t bits[] = {0b10100000};
    write_libtiff(dir.file("b.tif"), 3, 1, 1, 1, bits, {}, [](TIFF* t) {
      TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    });
    const Image image = decode_sliced(dir.file("b.tif"));
    ASSERT_TRUE((image.format() == PixelFormat{ColorModel::gray, 8}));
    EXPECT_EQ(image.row(0)[0], 255);
    EXPECT_EQ(image.row(0)[1], 0);
    EXPECT_EQ(image.row(0)[2], 255);
  }
  {
    SCOPED_TRACE("cmyk");
    const std::uint8_t inks[] = {0, 0, 0, 0, 255, 0, 0, 0, 0, 0, 0, 255};
    write_libtiff(dir.file("c.tif"), 3, 1, 4, 8, inks, {}, [](TIFF* t) {
      TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_SEPARATED);
      TIFFSetField(t, TIFFTAG_INKSET, INKSET_CMYK);
    });
    const Image image = decode_sliced(dir.file("c.tif"));
    ASSERT_TRUE((image.format() == PixelFormat{ColorModel::rgb, 8}));
    const std::uint8_t want[] = {255, 255, 255, 0, 255, 255, 0, 0, 0};  // white, cyan, black
    EXPECT_EQ(std::memcmp(image.data(), want, sizeof want), 0);
  }
  {
    SCOPED_TRACE("ycbcr jpeg");
    // A smooth ramp: JPEG keeps it within a few levels.
    Image source(40, 40, {ColorModel::rgb, 8});
    for (int y = 0; y < 40; ++y) {
      for (int x = 0; x < 40; ++x) {
        std::uint8_t* p = source.row(y) + 3 * x;
        p[0] = std::uint8_t(40 + 4 * x), p[1] = std::uint8_t(30 + 5 * y), p[2] = 128;
      }
    }
    write_libtiff(dir.file("j.tif"), 40, 40, 3, 8, source.data(), {COMPRESSION_JPEG}, [](TIFF* t) {
      TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
      TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
      TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 16u);
    });
    EXPECT_LE(max_difference(decode_sliced(dir.file("j.tif")), source), 12);
  }
}

TEST(TiffTest, ReadsTheFirstPageOnly) {
  ScratchDir dir;
  const std::string path = dir.file("pages.tif");
  {
    std::unique_ptr<TIFF, TiffCloser> t(TIFFOpen(path.c_str(), "w"));
    for (std::uint32_t width : {5u, 9u}) {
      TIFFSetField(t.get(), TIFFTAG_IMAGEWIDTH, width);
      TIFFSetField(t.get(), TIFFTAG_IMAGELENGTH, 2u);
      TIFFSetField(t.get(), TIFFTAG_BITSPERSAMPLE, 8);
      TIFFSetField(t.get(), TIFFTAG_SAMPLESPERPIXEL, 1);
      TIFFSetField(t.get(), TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
      std::vector<std::uint8_t> row(width, std::uint8_t(width));
      for (std::uint32_t y = 0; y < 2; ++y) TIFFWriteScanline(t.get(), row.data(), y, 0);
      TIFFWriteDirectory(t.get());
    }
  }
  const Image image = decode_sliced(path);
  EXPECT_EQ(image.width(), 5);
  EXPECT_EQ(image.row(1)[4], 5);
}

// Sets the value of the directory entry `tag` of a little-endian classic TIFF
// (the first directory) to one LONG `value`.
void set_entry(std::vector<std::uint8_t>& bytes, std::uint16_t tag, std::uint32_t value) {
  std::uint32_t ifd = 0;
  std::memcpy(&ifd, &bytes[4], 4);
  std::uint16_t entries = 0;
  std::memcpy(&entries, &bytes[ifd], 2);
  for (std::uint16_t i = 0; i < entries; ++i) {
    std::uint8_t* entry = &bytes[ifd + 2 + 12 * i];
    std::uint16_t have = 0;
    std::memcpy(&have, entry, 2);
    if (have != tag) continue;
    const std::uint16_t type = TIFF_LONG;
    const std::uint32_t count = 1;
    std::memcpy(entry + 2, &type, 2);
    std::memcpy(entry + 4, &count, 4);
    std::memcpy(entry + 8, &value, 4);
    return;
  }
  ADD_FAILURE() << "no tag " << tag;
}

// A small LZW file made by our own encoder's neighbour, libtiff, with the
// strip offset and size at hand for the broken-input tests.
struct Sample {
  std::vector<std::uint8_t> bytes;
  std::uint64_t strip_offset = 0, strip_size = 0;
};

Sample lzw_sample(const ScratchDir& dir) {
  const Image source = pattern_image(24, 3, {ColorModel::rgb, 8});  // one strip
  Layout layout{COMPRESSION_LZW};
  write_image_libtiff(dir.file("lzw.tif"), source, layout);
  Sample sample;
  sample.bytes = read_bytes(dir.file("lzw.tif"));
  std::unique_ptr<TIFF, TiffCloser> t(TIFFOpen(dir.file("lzw.tif").c_str(), "r"));
  sample.strip_offset = TIFFGetStrileOffset(t.get(), 0);
  sample.strip_size = TIFFGetStrileByteCount(t.get(), 0);
  return sample;
}

TEST(TiffTest, BrokenFilesFailWithLibtiffsWords) {
  ScratchDir dir;
  const Sample sample = lzw_sample(dir);
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    ErrorKind kind;
    const char* words;  // part of the message
  };
  const Case cases[] = {
      {"empty", [](auto& b) { b.clear(); }, ErrorKind::truncated, ""},
      {"header only", [](auto& b) { b.resize(8); }, ErrorKind::truncated, ""},
      {"cut before the directory", [&](auto& b) { b.resize(sample.strip_offset + sample.strip_size / 2); },
       ErrorKind::truncated, ""},
      {"strip running past the end", [](auto& b) { set_entry(b, TIFFTAG_STRIPOFFSETS, std::uint32_t(b.size() - 8)); },
       ErrorKind::truncated, "Read error"},
      {"strip offset pointing at the header", [](auto& b) { set_entry(b, TIFFTAG_STRIPOFFSETS, 0); },
       ErrorKind::malformed, ""},
      {"bad LZW codes", [&](auto& b) { std::fill_n(b.begin() + long(sample.strip_offset) + 1, 6, 0xff); },
       ErrorKind::malformed, "LZW"},
      {"directory offset past the end", [](auto& b) { b[4] = 0xf0; b[5] = 0xff; b[6] = 0xff; b[7] = 0x7f; },
       ErrorKind::truncated, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> bytes = sample.bytes;
    c.damage(bytes);
    write_bytes(dir.file("bad.tif"), bytes);
    const Error e = decode_error(dir.file("bad.tif"));
    EXPECT_EQ(e.kind(), c.kind) << e.what();
    EXPECT_NE(std::string(e.what()).find(c.words), std::string::npos) << e.what();
  }
}

TEST(TiffTest, CorruptJpegInsideTiffFailsOnTheDecoderWarning) {
  ScratchDir dir;
  const Image source = pattern_image(64, 16, {ColorModel::rgb, 8});
  write_libtiff(dir.file("j.tif"), 64, 16, 3, 8, source.data(), {COMPRESSION_JPEG}, [](TIFF* t) {
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
    TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 16u);
  });
  std::vector<std::uint8_t> bytes = read_bytes(dir.file("j.tif"));
  std::uint64_t offset = 0, size = 0;
  {
    std::unique_ptr<TIFF, TiffCloser> t(TIFFOpen(dir.file("j.tif").c_str(), "r"));
    offset = TIFFGetStrileOffset(t.get(), 0);
    size = TIFFGetStrileByteCount(t.get(), 0);
  }
  // Cut the entropy-coded data short: libjpeg only warns ("Premature end of
  // JPEG file") and pads the image with grey.
  const std::size_t cut = std::size_t(offset + size / 2);
  std::fill(bytes.begin() + long(cut), bytes.begin() + long(offset + size), 0);
  bytes[cut] = 0xff;
  bytes[cut + 1] = 0xd9;
  write_bytes(dir.file("bad.tif"), bytes);
  const Error e = decode_error(dir.file("bad.tif"));
  EXPECT_NE(std::string(e.what()).find("JPEG"), std::string::npos) << e.what();
}

TEST(TiffTest, HugeClaimedSizeFailsAtOpenNamingTheLimit) {
  ScratchDir dir;
  const std::uint8_t pixel[] = {0};
  write_libtiff(dir.file("small.tif"), 1, 1, 1, 8, pixel, {}, [](TIFF* t) {
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  });
  // Patch the width and height entries to 100,000 each: the data stays one
  // byte, so nothing but the header check can stop this.
  std::vector<std::uint8_t> bytes = read_bytes(dir.file("small.tif"));
  set_entry(bytes, TIFFTAG_IMAGEWIDTH, 100000);
  set_entry(bytes, TIFFTAG_IMAGELENGTH, 100000);
  write_bytes(dir.file("huge.tif"), bytes);
  File file(std::fopen(dir.file("huge.tif").c_str(), "rb"));
  try {
    codec().open(std::move(file));
    FAIL() << "have no error, want too_big";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::too_big) << e.what();
    EXPECT_NE(std::string(e.what()).find("65535"), std::string::npos) << e.what();
  }
}

// Every single flipped byte, and random bytes after a valid header, give a
// clean result or an Error: never a crash, a hang or another exception.
TEST(TiffTest, FlippedAndRandomBytesNeverCrash) {
  ScratchDir dir;
  const Sample sample = lzw_sample(dir);
  const std::string path = dir.file("flip.tif");
  auto try_decode = [&](const std::vector<std::uint8_t>& bytes) {
    write_bytes(path, bytes);
    try {
      decode_sliced(path);
    } catch (const Error&) {
    }
  };
  for (std::size_t i = 0; i < sample.bytes.size(); ++i) {
    std::vector<std::uint8_t> bytes = sample.bytes;
    bytes[i] ^= 0xff;
    try_decode(bytes);
  }
  std::mt19937 random(7);
  for (int round = 0; round < 50; ++round) {
    std::vector<std::uint8_t> bytes = {'I', 'I', 42, 0, 8, 0, 0, 0};
    for (int i = 0; i < 300; ++i) bytes.push_back(std::uint8_t(random()));
    try_decode(bytes);
  }
}

TEST(TiffTest, FullDeviceFailsTheWriteWithTheSystemsWords) {
  testing::expect_full_device_fails(codec(), pattern_image(200, 200, {ColorModel::rgb, 8}));
}

}  // namespace
}  // namespace imaging
