#pragma once
// TIFF files of every sample layout that libtiff decodes, written at test
// time by libtiff itself (old-style JPEG by wrapping a JFIF stream made with
// libjpeg in a TIFF directory by hand), what each must decode to, and
// libtiff's own RGBA reader as the reference decoder.

#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdio>
// libjpeg's header needs <cstdio> first.
#include <jpeglib.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "imaging/image.h"
#include "tests/imaging/testing.h"

namespace imaging::testing {

struct TiffFile {
  void operator()(TIFF* t) const { TIFFClose(t); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffFile>;

struct TiffLayout {
  const char* name;
  std::uint16_t photometric;
  int bits;
  int samples;
  std::uint16_t sample_format = SAMPLEFORMAT_UINT;
  std::uint16_t compression = COMPRESSION_NONE;
  bool planar = false;
  bool tiled = false;
  std::uint16_t extra = 0;      // EXTRASAMPLE_* of the last sample; 0 for none
  int ycc = 1;                  // YCbCr subsampling, the same both ways
  bool reference = true;        // libtiff's RGBA reader decodes it
  PixelFormat delivered{};      // what the decoder gives
};

// Every layout the decoder reads: bit depths 1 to 16 and 32, signed and
// float, each photometric interpretation, strips and tiles, contiguous and
// planar, and the compressions that change how rows come out.
inline const std::vector<TiffLayout>& tiff_layouts() {
  using M = ColorModel;
  static const std::vector<TiffLayout> layouts = {
      {"bilevel_g4_min_is_white", PHOTOMETRIC_MINISWHITE, 1, 1, SAMPLEFORMAT_UINT, COMPRESSION_CCITTFAX4,
       false, false, 0, 1, true, {M::gray, 8}},
      {"gray2_planar_tiles", PHOTOMETRIC_MINISBLACK, 2, 2, SAMPLEFORMAT_UINT, COMPRESSION_NONE, true, true,
       EXTRASAMPLE_UNASSALPHA, 1, false, {M::gray_alpha, 8}},
      {"gray4_min_is_white_packbits", PHOTOMETRIC_MINISWHITE, 4, 1, SAMPLEFORMAT_UINT, COMPRESSION_PACKBITS,
       false, false, 0, 1, true, {M::gray, 8}},
      {"gray8_lzw_tiles", PHOTOMETRIC_MINISBLACK, 8, 1, SAMPLEFORMAT_UINT, COMPRESSION_LZW, false, true, 0, 1,
       true, {M::gray, 8}},
      {"gray12_lzw", PHOTOMETRIC_MINISBLACK, 12, 1, SAMPLEFORMAT_UINT, COMPRESSION_LZW, false, false, 0, 1,
       false, {M::gray, 16}},
      {"gray16_min_is_white_deflate", PHOTOMETRIC_MINISWHITE, 16, 1, SAMPLEFORMAT_UINT,
       COMPRESSION_ADOBE_DEFLATE, false, false, 0, 1, true, {M::gray, 16}},
      {"gray32_unsigned", PHOTOMETRIC_MINISBLACK, 32, 1, SAMPLEFORMAT_UINT, COMPRESSION_NONE, false, false, 0, 1,
       false, {M::gray, 16}},
      {"gray32_signed_zstd", PHOTOMETRIC_MINISBLACK, 32, 1, SAMPLEFORMAT_INT, COMPRESSION_ZSTD, false, false, 0,
       1, false, {M::gray, 16}},
      {"gray16_signed", PHOTOMETRIC_MINISBLACK, 16, 1, SAMPLEFORMAT_INT, COMPRESSION_NONE, false, false, 0, 1,
       false, {M::gray, 16}},
      {"gray_float32_min_is_white", PHOTOMETRIC_MINISWHITE, 32, 1, SAMPLEFORMAT_IEEEFP, COMPRESSION_ADOBE_DEFLATE,
       false, false, 0, 1, false, {M::gray, 32}},
      {"rgb_float32_alpha_tiles", PHOTOMETRIC_RGB, 32, 4, SAMPLEFORMAT_IEEEFP, COMPRESSION_NONE, false, true,
       EXTRASAMPLE_UNASSALPHA, 1, false, {M::rgba, 32}},
      {"rgb8_planar_tiles", PHOTOMETRIC_RGB, 8, 3, SAMPLEFORMAT_UINT, COMPRESSION_LZW, true, true, 0, 1, true,
       {M::rgb, 8}},
      {"rgb12_planar", PHOTOMETRIC_RGB, 12, 3, SAMPLEFORMAT_UINT, COMPRESSION_NONE, true, false, 0, 1, false,
       {M::rgb, 16}},
      {"rgba16_associated", PHOTOMETRIC_RGB, 16, 4, SAMPLEFORMAT_UINT, COMPRESSION_NONE, false, false,
       EXTRASAMPLE_ASSOCALPHA, 1, true, {M::rgba, 16}},
      {"rgb32_signed_planar", PHOTOMETRIC_RGB, 32, 3, SAMPLEFORMAT_INT, COMPRESSION_NONE, true, false, 0, 1,
       false, {M::rgb, 16}},
      {"palette4", PHOTOMETRIC_PALETTE, 4, 1, SAMPLEFORMAT_UINT, COMPRESSION_PACKBITS, false, false, 0, 1, true,
       {M::rgb, 8}},
      {"palette8_tiles", PHOTOMETRIC_PALETTE, 8, 1, SAMPLEFORMAT_UINT, COMPRESSION_LZW, false, true, 0, 1, true,
       {M::rgb, 8}},
      {"cmyk8", PHOTOMETRIC_SEPARATED, 8, 4, SAMPLEFORMAT_UINT, COMPRESSION_LZW, false, false, 0, 1, true,
       {M::cmyk, 8}},
      {"cmyk16_planar", PHOTOMETRIC_SEPARATED, 16, 4, SAMPLEFORMAT_UINT, COMPRESSION_NONE, true, false, 0, 1,
       false, {M::cmyk, 16}},
      {"ycbcr_subsampled", PHOTOMETRIC_YCBCR, 8, 3, SAMPLEFORMAT_UINT, COMPRESSION_NONE, false, false, 0, 2,
       true, {M::rgb, 8}},
      {"ycbcr_subsampled_tiles", PHOTOMETRIC_YCBCR, 8, 3, SAMPLEFORMAT_UINT, COMPRESSION_NONE, false, true, 0, 2,
       true, {M::rgb, 8}},
      {"ycbcr_jpeg", PHOTOMETRIC_YCBCR, 8, 3, SAMPLEFORMAT_UINT, COMPRESSION_JPEG, false, false, 0, 2, true,
       {M::rgb, 8}},
      {"old_style_jpeg", PHOTOMETRIC_YCBCR, 8, 3, SAMPLEFORMAT_UINT, COMPRESSION_OJPEG, false, false, 0, 2, true,
       {M::rgb, 8}},
      {"ycbcr_planar", PHOTOMETRIC_YCBCR, 8, 3, SAMPLEFORMAT_UINT, COMPRESSION_NONE, true, false, 0, 1, true,
       {M::rgb, 8}},
  };
  return layouts;
}

// The stored value of sample s at (x, y): a fraction of the full range
// (every fraction in [0, 1], floats included, and signed values across
// their whole range), the bits of a float as an integer.
using SampleValue = std::function<double(int x, int y, int s)>;

inline std::uint64_t stored(const TiffLayout& l, double fraction) {
  if (l.sample_format == SAMPLEFORMAT_IEEEFP) return std::bit_cast<std::uint32_t>(float(fraction));
  const double max = std::ldexp(1.0, l.bits) - 1;
  std::uint64_t v = std::uint64_t(std::llround(fraction * max));
  // Signed: the fraction runs from the most negative value to the most
  // positive one, stored in two's complement.
  if (l.sample_format == SAMPLEFORMAT_INT) v ^= std::uint64_t{1} << (l.bits - 1);
  return l.bits == 64 ? v : v & ((std::uint64_t{1} << l.bits) - 1);
}

// Appends `value` of `bits` bits to `out` at bit `at`: most significant
// bit first below 8 bits (and at 12), in native byte order at 8, 16 and 32.
inline void put_sample(std::vector<std::uint8_t>& out, std::size_t& at, int bits, std::uint64_t value) {
  if (bits == 8 || bits == 16 || bits == 32) {
    const std::size_t bytes = std::size_t(bits) / 8;
    if (bits == 8) out[at / 8] = std::uint8_t(value);
    if (bits == 16) { const std::uint16_t v = std::uint16_t(value); std::memcpy(&out[at / 8], &v, bytes); }
    if (bits == 32) { const std::uint32_t v = std::uint32_t(value); std::memcpy(&out[at / 8], &v, bytes); }
    at += std::size_t(bits);
    return;
  }
  for (int b = bits - 1; b >= 0; --b, ++at) {
    if (value >> b & 1) out[at / 8] |= std::uint8_t(0x80 >> (at % 8));
  }
}

// A JFIF stream of `width` x `height` RGB pixels, YCbCr 2x2 as libjpeg
// writes by default.
inline std::vector<std::uint8_t> jfif(int width, int height, const SampleValue& value) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buffer, &size);
  c.image_width = JDIMENSION(width);
  c.image_height = JDIMENSION(height);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 95, TRUE);
  jpeg_start_compress(&c, TRUE);
  std::vector<std::uint8_t> row(std::size_t(width) * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int s = 0; s < 3; ++s) row[std::size_t(x) * 3 + s] = std::uint8_t(std::lround(value(x, y, s) * 255));
    }
    JSAMPROW rows[] = {row.data()};
    jpeg_write_scanlines(&c, rows, 1);
  }
  jpeg_finish_compress(&c);
  std::vector<std::uint8_t> out(buffer, buffer + size);
  jpeg_destroy_compress(&c);
  std::free(buffer);
  return out;
}

// An old-style JPEG TIFF: a little-endian directory with Compression 6
// whose JPEGInterchangeFormat and one strip both hold the JFIF stream.
inline std::vector<std::uint8_t> old_style_jpeg(int width, int height, const SampleValue& value) {
  const std::vector<std::uint8_t> stream = jfif(width, height, value);
  std::vector<std::uint8_t> out = {'I', 'I', 42, 0, 0, 0, 0, 0};
  const auto u16 = [&](std::uint32_t v) { out.push_back(std::uint8_t(v)); out.push_back(std::uint8_t(v >> 8)); };
  const auto u32 = [&](std::uint32_t v) { u16(v & 0xffff); u16(v >> 16); };
  const std::uint32_t data = 8;
  out.insert(out.end(), stream.begin(), stream.end());
  if (out.size() % 2) out.push_back(0);
  const std::uint32_t bits_at = std::uint32_t(out.size());
  u16(8), u16(8), u16(8);
  const std::uint32_t ifd = std::uint32_t(out.size());
  std::memcpy(&out[4], &ifd, 4);
  struct Entry { std::uint16_t tag, type; std::uint32_t count, value; };
  const std::uint32_t length = std::uint32_t(stream.size());
  const Entry entries[] = {
      {TIFFTAG_IMAGEWIDTH, TIFF_LONG, 1, std::uint32_t(width)},
      {TIFFTAG_IMAGELENGTH, TIFF_LONG, 1, std::uint32_t(height)},
      {TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, 3, bits_at},
      {TIFFTAG_COMPRESSION, TIFF_SHORT, 1, COMPRESSION_OJPEG},
      {TIFFTAG_PHOTOMETRIC, TIFF_SHORT, 1, PHOTOMETRIC_YCBCR},
      {TIFFTAG_STRIPOFFSETS, TIFF_LONG, 1, data},
      {TIFFTAG_SAMPLESPERPIXEL, TIFF_SHORT, 1, 3},
      {TIFFTAG_ROWSPERSTRIP, TIFF_LONG, 1, std::uint32_t(height)},
      {TIFFTAG_STRIPBYTECOUNTS, TIFF_LONG, 1, length},
      {TIFFTAG_JPEGIFOFFSET, TIFF_LONG, 1, data},
      {TIFFTAG_JPEGIFBYTECOUNT, TIFF_LONG, 1, length},
      {TIFFTAG_YCBCRSUBSAMPLING, TIFF_SHORT, 2, 2 | 2 << 16},
  };
  u16(std::uint32_t(std::size(entries)));
  for (const Entry& e : entries) {
    u16(e.tag), u16(e.type), u32(e.count);
    if (e.type == TIFF_SHORT && e.count == 1) {
      u16(e.value), u16(0);
    } else {
      u32(e.value);
    }
  }
  u32(0);
  return out;
}

// Writes `layout` at `width` x `height` with the samples `value` gives:
// strips of 3 rows (packed YCbCr: of one unit's height), or 16 x 16 tiles.
// `more` sets further tags.
inline void write_tiff(const std::string& path, const TiffLayout& l, int width, int height, const SampleValue& value,
                       const std::function<void(TIFF*)>& more = {}) {
  if (l.compression == COMPRESSION_OJPEG) {
    write_bytes(path, old_style_jpeg(width, height, value));
    return;
  }
  TiffPtr t(TIFFOpen(path.c_str(), "w"));
  ASSERT_TRUE(t);
  TIFFSetField(t.get(), TIFFTAG_IMAGEWIDTH, std::uint32_t(width));
  TIFFSetField(t.get(), TIFFTAG_IMAGELENGTH, std::uint32_t(height));
  TIFFSetField(t.get(), TIFFTAG_BITSPERSAMPLE, std::uint16_t(l.bits));
  TIFFSetField(t.get(), TIFFTAG_SAMPLESPERPIXEL, std::uint16_t(l.samples));
  TIFFSetField(t.get(), TIFFTAG_SAMPLEFORMAT, l.sample_format);
  TIFFSetField(t.get(), TIFFTAG_COMPRESSION, l.compression);
  TIFFSetField(t.get(), TIFFTAG_PHOTOMETRIC, l.photometric);
  TIFFSetField(t.get(), TIFFTAG_PLANARCONFIG, l.planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
  if (l.extra) {
    const std::uint16_t extra[] = {l.extra};
    TIFFSetField(t.get(), TIFFTAG_EXTRASAMPLES, std::uint16_t(1), extra);
  }
  if (l.photometric == PHOTOMETRIC_SEPARATED) TIFFSetField(t.get(), TIFFTAG_INKSET, INKSET_CMYK);
  if (l.photometric == PHOTOMETRIC_PALETTE) {
    // A ramp of colours, each channel its own way.
    const std::size_t n = std::size_t(1) << l.bits;
    std::vector<std::uint16_t> r(n), g(n), b(n);
    for (std::size_t i = 0; i < n; ++i) {
      r[i] = std::uint16_t(i * 65535 / (n - 1));
      g[i] = std::uint16_t(65535 - i * 65535 / (n - 1));
      b[i] = std::uint16_t((i * 3 % n) * 65535 / (n - 1));
    }
    TIFFSetField(t.get(), TIFFTAG_COLORMAP, r.data(), g.data(), b.data());
  }
  if (l.compression == COMPRESSION_JPEG) {
    TIFFSetField(t.get(), TIFFTAG_JPEGQUALITY, 95);
    TIFFSetField(t.get(), TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  }
  if (more) more(t.get());
  const int planes = l.planar ? l.samples : 1;
  const int per_plane = l.planar ? 1 : l.samples;
  const bool packed_ycc = l.photometric == PHOTOMETRIC_YCBCR && l.compression == COMPRESSION_NONE && !l.planar;

  // The bytes of the region [x0, x0 + w) x [y0, y0 + h) of one plane, each
  // row padded to a byte; packed YCbCr in units of ycc x ycc.
  const auto region = [&](int plane, int x0, int y0, int w, int h) {
    std::vector<std::uint8_t> out;
    std::size_t at = 0;
    const auto clamp_x = [&](int x) { return std::min(x, width - 1); };
    const auto clamp_y = [&](int y) { return std::min(y, height - 1); };
    if (packed_ycc) {
      const int u = l.ycc;
      out.resize(std::size_t((w + u - 1) / u) * std::size_t((h + u - 1) / u) * std::size_t(u * u + 2));
      for (int uy = 0; uy < h; uy += u) {
        for (int ux = 0; ux < w; ux += u) {
          for (int j = 0; j < u; ++j) {
            for (int i = 0; i < u; ++i) put_sample(out, at, 8, stored(l, value(clamp_x(x0 + ux + i), clamp_y(y0 + uy + j), 0)));
          }
          put_sample(out, at, 8, stored(l, value(clamp_x(x0 + ux), clamp_y(y0 + uy), 1)));
          put_sample(out, at, 8, stored(l, value(clamp_x(x0 + ux), clamp_y(y0 + uy), 2)));
        }
      }
      return out;
    }
    const std::size_t row_bytes = (std::size_t(w) * std::size_t(per_plane) * std::size_t(l.bits) + 7) / 8;
    out.resize(row_bytes * std::size_t(h));
    for (int y = 0; y < h; ++y) {
      at = std::size_t(y) * row_bytes * 8;
      for (int x = 0; x < w; ++x) {
        for (int s = 0; s < per_plane; ++s) {
          const int sample = l.planar ? plane : s;
          const bool inside = x0 + x < width && y0 + y < height;
          put_sample(out, at, l.bits, inside ? stored(l, value(x0 + x, y0 + y, sample)) : 0);
        }
      }
    }
    return out;
  };

  if (l.tiled) {
    TIFFSetField(t.get(), TIFFTAG_TILEWIDTH, 16u);
    TIFFSetField(t.get(), TIFFTAG_TILELENGTH, 16u);
    if (packed_ycc) TIFFSetField(t.get(), TIFFTAG_YCBCRSUBSAMPLING, std::uint16_t(l.ycc), std::uint16_t(l.ycc));
    for (int p = 0; p < planes; ++p) {
      for (int ty = 0; ty < height; ty += 16) {
        for (int tx = 0; tx < width; tx += 16) {
          std::vector<std::uint8_t> tile = region(p, tx, ty, 16, 16);
          const std::uint32_t index = TIFFComputeTile(t.get(), std::uint32_t(tx), std::uint32_t(ty), 0, std::uint16_t(p));
          ASSERT_GE(TIFFWriteEncodedTile(t.get(), index, tile.data(), tmsize_t(tile.size())), 0) << l.name;
        }
      }
    }
    return;
  }
  const int rows = packed_ycc ? l.ycc : 3;
  if (l.photometric == PHOTOMETRIC_YCBCR) {
    TIFFSetField(t.get(), TIFFTAG_YCBCRSUBSAMPLING, std::uint16_t(l.ycc), std::uint16_t(l.ycc));
  }
  TIFFSetField(t.get(), TIFFTAG_ROWSPERSTRIP, std::uint32_t(l.compression == COMPRESSION_JPEG ? 16 : rows));
  if (l.compression == COMPRESSION_JPEG) {
    // libtiff's JPEG codec takes RGB rows and makes YCbCr of them.
    std::vector<std::uint8_t> line(std::size_t(width) * 3);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        for (int s = 0; s < 3; ++s) line[std::size_t(x) * 3 + s] = std::uint8_t(std::lround(value(x, y, s) * 255));
      }
      ASSERT_GE(TIFFWriteScanline(t.get(), line.data(), std::uint32_t(y), 0), 0);
    }
    return;
  }
  for (int p = 0; p < planes; ++p) {
    for (int y = 0; y < height; y += rows) {
      const int h = std::min(rows, height - y);
      std::vector<std::uint8_t> strip = region(p, 0, y, width, h);
      const std::uint32_t index = TIFFComputeStrip(t.get(), std::uint32_t(y), std::uint16_t(p));
      ASSERT_GE(TIFFWriteEncodedStrip(t.get(), index, strip.data(), tmsize_t(strip.size())), 0) << l.name;
    }
  }
}

// The first image of `path` as libtiff's RGBA reader shows it, top row
// first: RGBA at 8 bits, the colour premultiplied by alpha.
inline Image rgba_reference(const std::string& path) {
  // Its notices (old-style JPEG's deprecation) stay off the test's output.
  std::unique_ptr<TIFFOpenOptions, void (*)(TIFFOpenOptions*)> options(TIFFOpenOptionsAlloc(), TIFFOpenOptionsFree);
  TIFFOpenOptionsSetWarningHandlerExtR(
      options.get(), [](TIFF*, void*, const char*, const char*, va_list) { return 1; }, nullptr);
  TiffPtr t(TIFFOpenExt(path.c_str(), "r", options.get()));
  if (!t) throw std::runtime_error("libtiff cannot open " + path);
  std::uint32_t width = 0, height = 0;
  TIFFGetField(t.get(), TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(t.get(), TIFFTAG_IMAGELENGTH, &height);
  std::vector<std::uint32_t> raster(std::size_t(width) * height);
  if (!TIFFReadRGBAImageOriented(t.get(), width, height, raster.data(), ORIENTATION_TOPLEFT, 1)) {
    throw std::runtime_error("libtiff's RGBA reader refuses " + path);
  }
  Image out(int(width), int(height), {ColorModel::rgba, 8});
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint32_t p = raster[std::size_t(y) * width + x];
      std::uint8_t* o = out.row(int(y)) + 4 * x;
      o[0] = std::uint8_t(TIFFGetR(p)), o[1] = std::uint8_t(TIFFGetG(p)), o[2] = std::uint8_t(TIFFGetB(p));
      o[3] = std::uint8_t(TIFFGetA(p));
    }
  }
  return out;
}

// One pixel of `image` (any format the library holds) as the RGBA reader
// would show it: 8 bits, colour premultiplied, CMYK as light.
inline std::array<int, 4> as_reference(const Image& image, int x, int y) {
  const PixelFormat f = image.format();
  const int n = f.channels();
  double v[4];
  for (int c = 0; c < n; ++c) {
    const std::size_t i = std::size_t(x) * std::size_t(n) + std::size_t(c);
    v[c] = f.depth == 16 ? reinterpret_cast<const std::uint16_t*>(image.row(y))[i] / 65535.0 : image.row(y)[i] / 255.0;
  }
  double rgba[4] = {0, 0, 0, 1};
  switch (f.model) {
    case ColorModel::gray: rgba[0] = rgba[1] = rgba[2] = v[0]; break;
    case ColorModel::gray_alpha: rgba[0] = rgba[1] = rgba[2] = v[0], rgba[3] = v[1]; break;
    case ColorModel::rgb: rgba[0] = v[0], rgba[1] = v[1], rgba[2] = v[2]; break;
    case ColorModel::rgba: rgba[0] = v[0], rgba[1] = v[1], rgba[2] = v[2], rgba[3] = v[3]; break;
    case ColorModel::cmyk:
      for (int c = 0; c < 3; ++c) rgba[c] = (1 - v[c]) * (1 - v[3]);
      break;
  }
  std::array<int, 4> out;
  for (int c = 0; c < 3; ++c) out[std::size_t(c)] = int(std::lround(rgba[c] * rgba[3] * 255));
  out[3] = int(std::lround(rgba[3] * 255));
  return out;
}

// Sample c of pixel x in row y, whatever the depth, and the same to set.
inline double sample_of(const Image& image, int x, int y, int c) {
  const std::size_t i = std::size_t(x) * std::size_t(image.format().channels()) + std::size_t(c);
  switch (image.format().depth) {
    case 32: return reinterpret_cast<const float*>(image.row(y))[i];
    case 16: return reinterpret_cast<const std::uint16_t*>(image.row(y))[i];
    default: return image.row(y)[i];
  }
}

inline void set_sample(Image& image, int x, int y, int c, double v) {
  const std::size_t i = std::size_t(x) * std::size_t(image.format().channels()) + std::size_t(c);
  switch (image.format().depth) {
    case 32: reinterpret_cast<float*>(image.row(y))[i] = float(v); break;
    case 16: reinterpret_cast<std::uint16_t*>(image.row(y))[i] = std::uint16_t(v); break;
    default: image.row(y)[i] = std::uint8_t(v);
  }
}

// The level a stored fraction of the full range decodes to at `depth`:
// integers scaled from their own range; floats kept as they are stored
// (at depth 32) or clamped to 0.0 to 1.0 and scaled.
inline double level(const TiffLayout& l, double fraction, int depth) {
  if (l.sample_format == SAMPLEFORMAT_IEEEFP && depth == 32) return float(fraction);
  const double out = depth == 16 ? 65535 : 255;
  if (l.sample_format == SAMPLEFORMAT_IEEEFP) return std::lround(std::clamp(double(float(fraction)), 0.0, 1.0) * out);
  const double max = std::ldexp(1.0, l.bits) - 1;
  return double(std::lround(std::round(fraction * max) * out / max));
}

// What pixel (x, y) must decode to, from the samples written; empty where
// only the reference decoder can tell (YCbCr, JPEG).
inline std::vector<double> expected_pixel(const TiffLayout& l, const SampleValue& value, int x, int y) {
  const int depth = l.delivered.depth;
  const double max = depth == 32 ? 1.0 : depth == 16 ? 65535 : 255;
  std::vector<double> out;
  switch (l.photometric) {
    case PHOTOMETRIC_MINISWHITE:
    case PHOTOMETRIC_MINISBLACK: {
      const double v = level(l, value(x, y, 0), depth);
      out.push_back(l.photometric == PHOTOMETRIC_MINISWHITE ? double(float(max - v)) : v);
      break;
    }
    case PHOTOMETRIC_RGB:
      for (int s = 0; s < 3; ++s) out.push_back(level(l, value(x, y, s), depth));
      break;
    case PHOTOMETRIC_SEPARATED:
      for (int s = 0; s < 4; ++s) out.push_back(level(l, value(x, y, s), depth));
      break;
    case PHOTOMETRIC_PALETTE: {
      // The ramps write_tiff stores.
      const std::size_t n = std::size_t(1) << l.bits;
      const std::size_t i = std::size_t(std::lround(value(x, y, 0) * double(n - 1)));
      const std::size_t map[3] = {i * 65535 / (n - 1), 65535 - i * 65535 / (n - 1), (i * 3 % n) * 65535 / (n - 1)};
      for (std::size_t m : map) out.push_back(double(std::lround(double(m) * 255 / 65535)));
      break;
    }
    default: return {};
  }
  if (l.extra) {
    double alpha = level(l, value(x, y, l.samples - 1), depth);
    if (depth == 32) alpha = std::clamp(alpha, 0.0, 1.0);  // alpha is coverage
    if (l.extra == EXTRASAMPLE_ASSOCALPHA) {
      for (double& c : out) {
        c = alpha == 0 ? 0 : std::min(max, double((std::int64_t(c) * std::int64_t(max) + std::int64_t(alpha) / 2) /
                                                  std::int64_t(alpha)));
      }
    }
    out.push_back(alpha);
  }
  return out;
}

// A pattern over the whole range of every sample, with colour premultiplied
// where the alpha is associated, and floats also past 0.0 and 1.0, which
// clamp. JPEG and CMYK get smooth ramps instead: JPEG to stay near its
// input; CMYK, with an even black and inks away from none and full, so
// that turning inks into light and resampling (whose overshoot is clamped)
// give the same whichever comes first.
inline SampleValue layout_pattern(const TiffLayout& l) {
  const bool smooth = l.compression == COMPRESSION_JPEG || l.compression == COMPRESSION_OJPEG ||
                      l.photometric == PHOTOMETRIC_SEPARATED;
  return [l, smooth](int x, int y, int s) {
    if (l.photometric == PHOTOMETRIC_SEPARATED) return s == 3 ? 0.25 : 0.2 + (x * 4 + y * 3 + s * 30) / 510.0;
    if (smooth) return (x * 4 + y * 3 + s * 30) % 256 / 255.0;
    const auto f = [&](int sample) { return double((x * 7919 + y * 104729 + sample * 1299709) % 1000) / 999.0; };
    if (l.extra == EXTRASAMPLE_ASSOCALPHA && s < l.samples - 1) return f(s) * f(l.samples - 1);
    return l.sample_format == SAMPLEFORMAT_IEEEFP ? f(s) * 1.2 - 0.1 : f(s);
  };
}

// What a TIFF result of `layout` written at `path` holds at its own size:
// libtiff's RGBA reader's pixels where it reads the layout and the result
// is 8-bit without alpha, else the samples as the layout's rule gives them;
// CMYK as RGB, as every writer but JPEG stores it. (The RGBA reader turns
// CMYK into RGB truncating, one level below the rounded value; resampled,
// that can grow to two, so CMYK takes the rule too.)
inline Image result_reference(const TiffLayout& l, const std::string& path, const SampleValue& value, int width,
                              int height) {
  PixelFormat format = l.delivered;
  if (format.model == ColorModel::cmyk) format.model = ColorModel::rgb;
  Image out(width, height, format);
  const bool from_reader =
      l.reference && format.depth == 8 && !format.has_alpha() && l.photometric != PHOTOMETRIC_SEPARATED;
  const Image reader = from_reader ? rgba_reference(path) : Image();
  const int n = format.channels();
  const double max = format.depth == 16 ? 65535 : 255;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::vector<double> v;
      if (from_reader) {
        v.assign(reader.row(y) + 4 * x, reader.row(y) + 4 * x + n);
      } else {
        v = expected_pixel(l, value, x, y);
        if (l.delivered.model == ColorModel::cmyk) {
          const double k = 1 - v[3] / max;
          for (int c = 0; c < 3; ++c) v[std::size_t(c)] = double(std::lround((max - v[std::size_t(c)]) * k));
          v.resize(3);
        }
      }
      for (int c = 0; c < n; ++c) set_sample(out, x, y, c, v[std::size_t(c)]);
    }
  }
  return out;
}

}  // namespace imaging::testing
