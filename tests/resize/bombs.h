#pragma once
// Hostile files, built here at run time: files that claim more than they
// hold (sizes, chunks, scans, markers) so that a reader trusting them spends
// memory or time that the file does not pay for, and legitimate images at
// the edge of what the job accepts. The test suite drops each one through
// the batch run (bombs_test.cpp); the benchmark writes the same files at
// their full sizes and times them (bench/make_bombs.cpp).
//
// Nothing here needs gtest, so that the benchmark can build the same files.
//
// Sections:
//   [bytes]   byte order, zlib, writing files
//   [png]     chunks and whole files, streamed large ones
//   [jpeg]    small files through libjpeg, their segments, streamed large ones
//   [sources] small valid files from our own encoders
//   [tiff]    one directory built by hand
//   [webp]    animations and lossless bitstreams claiming huge sizes
//   [gif]     interlaced frames, many frames, floods of extensions
//   [bmp]     run-length data for huge images
//   [table]   one row per class, grouped by format

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "imaging/image.h"
#include "imaging/io.h"
#include "tests/imaging/handmade.h"

namespace ornavel::bombs {

using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------- [bytes]

inline void put_be16(Bytes& b, std::uint32_t v) {
  b.push_back(std::uint8_t(v >> 8));
  b.push_back(std::uint8_t(v));
}
inline void put_be32(Bytes& b, std::uint32_t v) {
  put_be16(b, v >> 16);
  put_be16(b, v);
}
inline void append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }
inline Bytes text(const char* s) { return Bytes(s, s + std::strlen(s)); }

// The zlib stream of `count` zero bytes, made in pieces so that nothing of
// that size is ever held.
inline Bytes zlib_zeros(std::uint64_t count, int level = 9) {
  z_stream z{};
  if (deflateInit(&z, level) != Z_OK) throw std::runtime_error("deflateInit failed");
  static const std::uint8_t zeros[1 << 16] = {};
  Bytes out;
  std::uint8_t buffer[1 << 16];
  int flush = Z_NO_FLUSH;
  do {
    const std::uint64_t piece = count < sizeof zeros ? count : sizeof zeros;
    count -= piece;
    z.next_in = const_cast<std::uint8_t*>(zeros);
    z.avail_in = uInt(piece);
    flush = count == 0 ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = buffer;
      z.avail_out = sizeof buffer;
      deflate(&z, flush);
      out.insert(out.end(), buffer, buffer + (sizeof buffer - z.avail_out));
    } while (z.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&z);
  return out;
}

inline Bytes zlib_of(const Bytes& data) {
  uLongf size = compressBound(uLong(data.size()));
  Bytes out(size);
  if (compress(out.data(), &size, data.data(), uLong(data.size())) != Z_OK) throw std::runtime_error("compress failed");
  out.resize(size);
  return out;
}

inline void write_file(const std::string& path, const Bytes& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot create " + path);
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  if (std::fclose(f) != 0 || !ok) throw std::runtime_error("cannot write " + path);
}

// ---------------------------------------------------------------- [png]

using imaging::testing::png_chunk;

// colour type: 0 gray, 2 RGB, 6 RGBA.
inline Bytes png_ihdr(std::uint32_t width, std::uint32_t height, int depth = 8, int colour = 0, bool interlaced = false) {
  Bytes d;
  put_be32(d, width);
  put_be32(d, height);
  d.insert(d.end(), {std::uint8_t(depth), std::uint8_t(colour), 0, 0, std::uint8_t(interlaced ? 1 : 0)});
  return png_chunk("IHDR", d);
}

inline const Bytes& png_signature() {
  static const Bytes sig = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  return sig;
}

// A valid 8 x 8 gray PNG with `extra` chunks between IHDR and IDAT.
inline Bytes small_png(const std::vector<Bytes>& extra = {}) {
  Bytes b = png_signature();
  append(b, png_ihdr(8, 8));
  for (const Bytes& chunk : extra) append(b, chunk);
  append(b, png_chunk("IDAT", zlib_zeros(8 * 9)));
  append(b, png_chunk("IEND", {}));
  return b;
}

// Compressed text chunks that each inflate to `each` zero bytes (a text with
// no NUL after its keyword: nothing ends it early), `count` of them, zTXt and
// iTXt taking turns, in an otherwise valid image.
inline Bytes png_text_bomb(int count, std::uint64_t each) {
  const Bytes packed = zlib_zeros(each);
  Bytes ztxt = text("Comment");
  ztxt.insert(ztxt.end(), {0, 0});  // keyword end, deflate
  append(ztxt, packed);
  Bytes itxt = text("Description");
  itxt.insert(itxt.end(), {0, 1, 0, 0, 0});  // keyword end, compressed, deflate, no language, no translation
  append(itxt, packed);
  const Bytes z = png_chunk("zTXt", ztxt), i = png_chunk("iTXt", itxt);
  std::vector<Bytes> chunks;
  for (int k = 0; k < count; ++k) chunks.push_back(k % 2 ? i : z);
  return small_png(chunks);
}

// `count` tiny uncompressed text chunks in an otherwise valid image.
inline Bytes png_many_text_chunks(int count) {
  const Bytes chunk = png_chunk("tEXt", {'k', 0, 'v'});
  Bytes extra;
  extra.reserve(chunk.size() * std::size_t(count));
  for (int k = 0; k < count; ++k) append(extra, chunk);
  return small_png({extra});
}

// A 100-byte file whose chunk of `type` claims `length` bytes and holds a few.
inline Bytes png_huge_chunk(const char* type, std::uint32_t length = 0x3FFFFFF0) {
  Bytes b = png_signature();
  append(b, png_ihdr(8, 8));
  put_be32(b, length);
  b.insert(b.end(), type, type + 4);
  b.insert(b.end(), {'M', 'M', 0, 42});
  b.resize(100, 0);
  return b;
}

// An interlaced image of `width` x `height` (16-bit RGBA when `depth` is 16)
// whose pixel data is `data_bytes` of zeros: all of it when that is the
// size the image needs, or a cut-off start of it.
inline Bytes png_interlaced(std::uint32_t width, std::uint32_t height, int depth, std::uint64_t data_bytes) {
  Bytes b = png_signature();
  append(b, png_ihdr(width, height, depth, 6, true));
  append(b, png_chunk("IDAT", zlib_zeros(data_bytes, 1)));
  append(b, png_chunk("IEND", {}));
  return b;
}

// The raw size of a non-interlaced image's rows, each with its filter byte.
inline std::uint64_t png_raw_size(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_per_pixel) {
  return (width * bytes_per_pixel + 1) * height;
}

// Writes a `width` x `height` PNG (gray or RGB) row by row: a smooth pattern
// of diagonal bands, so that the file is small and quick to make while every
// row differs. Nothing of the image is held.
inline void write_png_streamed(const std::string& path, std::uint32_t width, std::uint32_t height, bool rgb) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot create " + path);
  const auto put = [&](const Bytes& b) { std::fwrite(b.data(), 1, b.size(), f); };
  put(png_signature());
  put(png_ihdr(width, height, 8, rgb ? 2 : 0));
  const std::size_t channels = rgb ? 3 : 1;
  Bytes row(1 + std::size_t(width) * channels);
  z_stream z{};
  deflateInit(&z, 1);
  Bytes out(1 << 20);
  const auto flush_idat = [&](bool final) {
    const std::size_t have = out.size() - z.avail_out;
    if (have > 0 && (final || z.avail_out == 0)) {
      put(png_chunk("IDAT", Bytes(out.begin(), out.begin() + std::ptrdiff_t(have))));
      z.next_out = out.data();
      z.avail_out = uInt(out.size());
    }
  };
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  for (std::uint32_t y = 0; y <= height; ++y) {
    const bool last = y == height;
    if (!last) {
      // Filter Sub: a constant step along the row, a new start per row.
      row[0] = 1;
      for (std::size_t c = 0; c < channels; ++c) row[1 + c] = std::uint8_t(y * (c + 1));
      for (std::size_t i = 1 + channels; i < row.size(); ++i) row[i] = std::uint8_t(i % 97 == 0);
    }
    z.next_in = row.data();
    z.avail_in = last ? 0 : uInt(row.size());
    do {
      deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      flush_idat(false);
    } while (z.avail_in > 0 || (last && z.avail_out == 0));
  }
  flush_idat(true);
  deflateEnd(&z);
  put(png_chunk("IEND", {}));
  if (std::fclose(f) != 0) throw std::runtime_error("cannot write " + path);
}

// ---------------------------------------------------------------- [jpeg]

struct JpegScan {
  int first, last, high, low;  // Ss, Se, Ah, Al
};

// Calls fill(row, y) for each row of a `width` x `height` image with
// `components` (1 or 3) and writes it as JPEG, to `out_file` when given,
// into the returned bytes otherwise. Progressive when `scans` is not empty
// (every scan over all components); baseline otherwise.
inline Bytes jpeg_encode(std::uint32_t width, std::uint32_t height, int components,
                         const std::function<void(std::uint8_t*, std::uint32_t)>& fill,
                         const std::vector<JpegScan>& scans = {}, std::FILE* out_file = nullptr) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr err{};
  cinfo.err = jpeg_std_error(&err);  // the files made here are valid: libjpeg's own exit is enough
  jpeg_create_compress(&cinfo);
  unsigned char* mem = nullptr;
  unsigned long mem_size = 0;
  if (out_file) {
    jpeg_stdio_dest(&cinfo, out_file);
  } else {
    jpeg_mem_dest(&cinfo, &mem, &mem_size);
  }
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = components;
  cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  std::vector<jpeg_scan_info> script;
  if (!scans.empty()) {
    for (const JpegScan& s : scans) {
      jpeg_scan_info info{};
      info.comps_in_scan = s.first == 0 ? components : 1;
      for (int c = 0; c < info.comps_in_scan; ++c) info.component_index[c] = c;
      info.Ss = s.first;
      info.Se = s.last;
      info.Ah = s.high;
      info.Al = s.low;
      script.push_back(info);
    }
    cinfo.scan_info = script.data();
    cinfo.num_scans = int(script.size());
  }
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<std::uint8_t> row(std::size_t(width) * std::size_t(components));
  while (cinfo.next_scanline < height) {
    fill(row.data(), cinfo.next_scanline);
    JSAMPROW p = row.data();
    jpeg_write_scanlines(&cinfo, &p, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  Bytes bytes(mem, mem + mem_size);
  std::free(mem);
  return bytes;
}

inline void flat_row(std::uint8_t* row, std::size_t bytes) { std::memset(row, 128, bytes); }

// A small valid baseline JPEG, gray or RGB.
inline Bytes small_jpeg(std::uint32_t width = 16, std::uint32_t height = 16, int components = 1) {
  return jpeg_encode(width, height, components,
                     [&](std::uint8_t* row, std::uint32_t) { flat_row(row, std::size_t(width) * components); });
}

// Offsets of the markers of a JPEG file in order: each marker segment's
// 0xFF, and after a start of scan, the first marker that ends its
// entropy-coded data.
inline std::vector<std::size_t> jpeg_markers(const Bytes& b) {
  std::vector<std::size_t> at;
  std::size_t p = 2;
  while (p + 2 <= b.size() && b[p] == 0xFF) {
    at.push_back(p);
    const std::uint8_t marker = b[p + 1];
    if (marker == 0xD9 || p + 4 > b.size()) break;
    p += 2 + (std::size_t(b[p + 2]) << 8 | b[p + 3]);
    if (marker != 0xDA) continue;
    while (p + 1 < b.size() && !(b[p] == 0xFF && b[p + 1] != 0 && (b[p + 1] < 0xD0 || b[p + 1] > 0xD7))) ++p;
  }
  return at;
}

// A progressive gray JPEG of `width` x `height` whose one AC scan (all 63
// coefficients at full precision, so repeating it breaks no rule of the
// progression) comes `repeats` times. Each repeat is a few dozen bytes and
// makes the decoder visit every block of the image once more.
inline Bytes jpeg_repeated_scans(std::uint32_t width, std::uint32_t height, int repeats) {
  const Bytes file = jpeg_encode(width, height, 1, [&](std::uint8_t* row, std::uint32_t) { flat_row(row, width); },
                                 {{0, 0, 0, 0}, {1, 63, 0, 0}});
  // The AC scan, with the tables it brings, is what lies between the end of
  // the DC scan's data and the end marker.
  const std::vector<std::size_t> at = jpeg_markers(file);
  std::size_t dc = 0;
  while (file[at[dc] + 1] != 0xDA) ++dc;
  const std::size_t from = at[dc + 1], to = at.back();
  Bytes out(file.begin(), file.begin() + std::ptrdiff_t(to));
  for (int k = 1; k < repeats; ++k) out.insert(out.end(), file.begin() + std::ptrdiff_t(from), file.begin() + std::ptrdiff_t(to));
  out.insert(out.end(), {0xFF, 0xD9});
  return out;
}

// A small JPEG with `count` empty APP1 segments after its start marker.
inline Bytes jpeg_app1_flood(int count) {
  const Bytes file = small_jpeg();
  Bytes out(file.begin(), file.begin() + 2);
  out.reserve(file.size() + 4 * std::size_t(count));
  for (int k = 0; k < count; ++k) out.insert(out.end(), {0xFF, 0xE1, 0x00, 0x02});
  out.insert(out.end(), file.begin() + 2, file.end());
  return out;
}

// `file` with its frame header claiming `width` x `height`.
inline Bytes jpeg_claiming(Bytes file, std::uint32_t width, std::uint32_t height) {
  for (std::size_t p : jpeg_markers(file)) {
    const std::uint8_t m = file[p + 1];
    if (m >= 0xC0 && m <= 0xC2) {
      file[p + 5] = std::uint8_t(height >> 8);
      file[p + 6] = std::uint8_t(height);
      file[p + 7] = std::uint8_t(width >> 8);
      file[p + 8] = std::uint8_t(width);
    }
  }
  return file;
}

// A small progressive JPEG that claims `width` x `height`: its decoder would
// hold every coefficient of the claimed image.
inline Bytes jpeg_progressive_claiming(std::uint32_t width, std::uint32_t height) {
  return jpeg_claiming(jpeg_encode(16, 16, 1, [](std::uint8_t* row, std::uint32_t) { flat_row(row, 16); },
                                   {{0, 0, 0, 0}, {1, 63, 0, 0}}),
                       width, height);
}

// `file` with an APP1 segment holding "Exif\0\0" and then `block`.
inline Bytes jpeg_with_exif(const Bytes& file, const Bytes& block) {
  Bytes out(file.begin(), file.begin() + 2);
  out.insert(out.end(), {0xFF, 0xE1});
  put_be16(out, std::uint32_t(block.size() + 8));
  out.insert(out.end(), {'E', 'x', 'i', 'f', 0, 0});
  append(out, block);
  out.insert(out.end(), file.begin() + 2, file.end());
  return out;
}

// Writes a `width` x `height` baseline JPEG (RGB, or gray) row by row, from
// a smooth pattern, without holding the image.
inline void write_jpeg_streamed(const std::string& path, std::uint32_t width, std::uint32_t height, bool rgb) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot create " + path);
  const int channels = rgb ? 3 : 1;
  jpeg_encode(width, height, channels,
              [&](std::uint8_t* row, std::uint32_t y) {
                for (std::uint32_t x = 0; x < width; ++x) {
                  for (int c = 0; c < channels; ++c) {
                    row[std::size_t(x) * channels + c] = std::uint8_t((x / 64 + y / 64 + std::uint32_t(c) * 40) * 3);
                  }
                }
              },
              {}, f);
  if (std::fclose(f) != 0) throw std::runtime_error("cannot write " + path);
}

// ---------------------------------------------------------------- [sources]

// A small valid file in the format that `path`'s extension names, written
// by our own encoder, `width` x `height` in `format`, with `exif`.
inline void write_small(const std::string& path, int width, int height,
                        imaging::PixelFormat format = {imaging::ColorModel::rgb, 8}, const Bytes& exif = {}) {
  imaging::Image image(width, height, format);
  std::memset(image.data(), 0x60, image.size_bytes());
  imaging::write_image(path, image, exif);
}

// An EXIF block of `size` bytes that starts as a big-endian TIFF header.
inline Bytes tiff_exif(std::size_t size) {
  Bytes b = {'M', 'M', 0, 42, 0, 0, 0, 8};
  b.resize(std::max<std::size_t>(size, b.size()), 0);
  return b;
}

// ---------------------------------------------------------------- [tiff]

struct TiffEntry {
  std::uint16_t tag, type;  // type 3 SHORT or 4 LONG
  std::vector<std::uint32_t> values;
  // When set, the entry instead claims `count` values of its type at `at`,
  // which tiff_file does not write.
  std::uint32_t count = 0, at = 0;
};

inline void put_le16(Bytes& b, std::uint32_t v) {
  b.push_back(std::uint8_t(v));
  b.push_back(std::uint8_t(v >> 8));
}
inline void put_le32(Bytes& b, std::uint32_t v) {
  put_le16(b, v & 0xffff);
  put_le16(b, v >> 16);
}
inline void put_le24(Bytes& b, std::uint32_t v) {
  put_le16(b, v & 0xffff);
  b.push_back(std::uint8_t(v >> 16));
}

// A little-endian classic TIFF: `data` at offset 8, then the values that do
// not fit in their entries, then one directory whose next-directory offset
// is none, or the directory itself when `loop` is set. Entries must come in
// tag order.
inline Bytes tiff_file(const Bytes& data, const std::vector<TiffEntry>& entries, bool loop = false) {
  Bytes b = {'I', 'I', 42, 0, 0, 0, 0, 0};
  append(b, data);
  if (b.size() % 2) b.push_back(0);
  std::vector<std::uint32_t> at;
  for (const TiffEntry& e : entries) {
    const std::size_t size = e.values.size() * (e.type == 3 ? 2 : 4);
    at.push_back(std::uint32_t(b.size()));
    if (size <= 4 || e.count != 0) continue;
    for (std::uint32_t v : e.values) e.type == 3 ? put_le16(b, v) : put_le32(b, v);
  }
  const std::uint32_t ifd = std::uint32_t(b.size());
  for (int i = 0; i < 4; ++i) b[4 + std::size_t(i)] = std::uint8_t(ifd >> (8 * i));
  put_le16(b, std::uint32_t(entries.size()));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const TiffEntry& e = entries[i];
    if (e.count != 0) {
      put_le16(b, e.tag), put_le16(b, e.type), put_le32(b, e.count), put_le32(b, e.at);
      continue;
    }
    put_le16(b, e.tag), put_le16(b, e.type), put_le32(b, std::uint32_t(e.values.size()));
    if (e.values.size() * (e.type == 3 ? 2 : 4) > 4) {
      put_le32(b, at[i]);
    } else if (e.type == 3) {
      put_le16(b, e.values[0]), put_le16(b, e.values.size() > 1 ? e.values[1] : 0);
    } else {
      put_le32(b, e.values[0]);
    }
  }
  put_le32(b, loop ? ifd : 0);
  return b;
}

// A `side` x `side` image of 8 samples of 16 bits, deflated, stored as one
// tile as large as the image, or planar with one strip per plane (every
// plane's strip the same bytes); its data is the deflate stream of
// `data_bytes` zeros.
inline Bytes tiff_whole_image_chunks(std::uint32_t side, bool planar, std::uint64_t data_bytes) {
  const Bytes data = zlib_zeros(data_bytes);
  const std::uint32_t size = std::uint32_t(data.size());
  std::vector<TiffEntry> e = {
      {256, 4, {side}}, {257, 4, {side}}, {258, 3, std::vector<std::uint32_t>(8, 16)}, {259, 3, {8}},
      {262, 3, {1}}};
  if (planar) {
    e.push_back({273, 4, std::vector<std::uint32_t>(8, 8)});
    e.push_back({277, 3, {8}});
    e.push_back({278, 4, {side}});
    e.push_back({279, 4, std::vector<std::uint32_t>(8, size)});
    e.push_back({284, 3, {2}});
  } else {
    e.push_back({277, 3, {8}});
    e.push_back({284, 3, {1}});
    e.push_back({322, 4, {side}});
    e.push_back({323, 4, {side}});
    e.push_back({324, 4, {8}});
    e.push_back({325, 4, {size}});
  }
  e.push_back({338, 3, std::vector<std::uint32_t>(7, 0)});
  return tiff_file(data, e);
}

// A `side` x `side` YCbCr image subsampled 2 x 2, its deflated zeros in
// one strip: packed YCbCr strips are decoded whole, as their rows come in
// units.
inline Bytes tiff_ycbcr_strip(std::uint32_t side) {
  const Bytes data = zlib_zeros(std::uint64_t(side) * side * 3 / 2);
  return tiff_file(data, {{256, 4, {side}},
                          {257, 4, {side}},
                          {258, 3, {8, 8, 8}},
                          {259, 3, {8}},
                          {262, 3, {6}},
                          {273, 4, {8}},
                          {277, 3, {3}},
                          {278, 4, {side}},
                          {279, 4, {std::uint32_t(data.size())}},
                          {530, 3, {2, 2}}});
}

// A `width` x `height` image, gray or RGB, in deflated strips of 16 rows
// of zeros, every strip the same bytes: a small file that is read a row at
// a time.
inline Bytes tiff_panorama(std::uint32_t width, std::uint32_t height, bool rgb) {
  const std::uint32_t samples = rgb ? 3 : 1, strips = (height + 15) / 16;
  const Bytes data = zlib_zeros(std::uint64_t(width) * samples * 16);
  return tiff_file(data, {{256, 4, {width}},
                          {257, 4, {height}},
                          {258, 3, std::vector<std::uint32_t>(samples, 8)},
                          {259, 3, {8}},
                          {262, 3, {rgb ? 2u : 1u}},
                          {273, 4, std::vector<std::uint32_t>(strips, 8)},
                          {277, 3, {samples}},
                          {278, 4, {16}},
                          {279, 4, std::vector<std::uint32_t>(strips, std::uint32_t(data.size()))}});
}

// An 8 x 8 gray image, deflated or not, whose one strip claims `claimed`
// bytes, and whose directory names itself as the next one when `loop` is
// set.
inline Bytes tiff_small(std::uint32_t claimed, bool deflated, bool loop) {
  const Bytes data = deflated ? zlib_zeros(64) : Bytes(64, 0x80);
  return tiff_file(data,
                   {{256, 4, {8}},
                    {257, 4, {8}},
                    {258, 3, {8}},
                    {259, 3, {deflated ? 8u : 1u}},
                    {262, 3, {1}},
                    {273, 4, {8}},
                    {277, 3, {1}},
                    {278, 4, {8}},
                    {279, 4, {claimed}}},
                   loop);
}

// Writes `data` and `entries` as tiff_file does, with `claims` added (in
// tag order), whose values lie one after another in a hole at the end of
// the file: a sparse file of a few KiB on disk.
inline void write_tiff_claiming(const std::string& path, const Bytes& data, std::vector<TiffEntry> entries,
                                const std::vector<TiffEntry>& claims) {
  std::uint64_t at = 1 << 20;
  for (TiffEntry claim : claims) {
    claim.at = std::uint32_t(at);
    at += std::uint64_t(claim.count) * (claim.type == 4 ? 4 : claim.type == 3 ? 2 : 1);
    entries.push_back(claim);
  }
  std::sort(entries.begin(), entries.end(), [](const TiffEntry& a, const TiffEntry& b) { return a.tag < b.tag; });
  write_file(path, tiff_file(data, entries));
  std::filesystem::resize_file(path, at);
}

// A 64 x 48 gray image, compressed by `compression` (its data zeros),
// whose directory also holds `tags`, each claiming `each` bytes of type 7
// (UNDEFINED) in a hole at the end of the file.
inline void write_tiff_claiming_tags(const std::string& path, const std::vector<std::uint16_t>& tags,
                                     std::uint32_t each, std::uint32_t compression = 1) {
  std::vector<TiffEntry> claims;
  for (std::uint16_t tag : tags) claims.push_back({.tag = tag, .type = 7, .values = {}, .count = each});
  write_tiff_claiming(path, Bytes(64 * 48, 0x80),
                      {{256, 4, {64}}, {257, 4, {48}}, {258, 3, {8}}, {259, 3, {compression}}, {262, 3, {1}},
                       {273, 4, {8}}, {277, 3, {1}}, {278, 4, {48}}, {279, 4, {64 * 48}}},
                      claims);
}

// A `width` x `height` image of `samples` 8-bit samples whose one strip is
// `data`, compressed by `compression`.
inline Bytes tiff_one_strip(std::uint32_t width, std::uint32_t height, std::uint32_t samples,
                            std::uint32_t compression, const Bytes& data) {
  return tiff_file(data, {{256, 4, {width}},
                          {257, 4, {height}},
                          {258, 3, std::vector<std::uint32_t>(samples, 8)},
                          {259, 3, {compression}},
                          {262, 3, {samples == 1 ? 1u : 2u}},
                          {273, 4, {8}},
                          {277, 3, {samples}},
                          {278, 4, {height}},
                          {279, 4, {std::uint32_t(data.size())}}});
}

// ---------------------------------------------------------------- [webp]

// A RIFF chunk: fourcc, little-endian size, data, a pad byte to an even size.
inline Bytes riff_chunk(const char* fourcc, const Bytes& data) {
  Bytes b(fourcc, fourcc + 4);
  put_le32(b, std::uint32_t(data.size()));
  append(b, data);
  if (data.size() % 2) b.push_back(0);
  return b;
}

// The VP8L bitstream of one opaque pixel, as libwebp writes it, with its
// header set to claim `width` x `height` (at most 16384 each).
inline Bytes vp8l_claiming(std::uint32_t width, std::uint32_t height) {
  Bytes b = {0x2F, 0, 0, 0, 0, 0x07, 0x50, 0xB2, 0x22, 0x57, 0xA6, 0xFF, 0x81, 0x88, 0xE8, 0x7F, 0x00};
  const std::uint32_t size = (width - 1) | (height - 1) << 14;  // no alpha, version 0
  for (int i = 0; i < 4; ++i) b[1 + std::size_t(i)] = std::uint8_t(size >> (8 * i));
  return b;
}

inline Bytes webp_file(const Bytes& chunks) {
  Bytes b = text("RIFF");
  put_le32(b, std::uint32_t(4 + chunks.size()));
  append(b, text("WEBP"));
  append(b, chunks);
  return b;
}

// A still lossless image of `width` x `height` over a one-pixel bitstream.
inline Bytes webp_lossless_claiming(std::uint32_t width, std::uint32_t height) {
  return webp_file(riff_chunk("VP8L", vp8l_claiming(width, height)));
}

// An animation on a canvas of `width` x `height` whose first frame, at the
// top left, is a lossless bitstream of `frame_width` x `frame_height`
// (claimed, over one pixel's data), followed by `more` frames of one pixel.
inline Bytes webp_animation(std::uint32_t width, std::uint32_t height, std::uint32_t frame_width,
                            std::uint32_t frame_height, int more = 0) {
  Bytes vp8x = {0x02 | 0x10, 0, 0, 0};  // animation, alpha
  put_le24(vp8x, width - 1);
  put_le24(vp8x, height - 1);
  Bytes chunks = riff_chunk("VP8X", vp8x);
  append(chunks, riff_chunk("ANIM", {0, 0, 0, 0, 0, 0}));
  const auto frame = [](std::uint32_t w, std::uint32_t h) {
    Bytes anmf;
    put_le24(anmf, 0);
    put_le24(anmf, 0);
    put_le24(anmf, w - 1);
    put_le24(anmf, h - 1);
    put_le24(anmf, 100);  // duration
    anmf.push_back(0);
    append(anmf, riff_chunk("VP8L", vp8l_claiming(w, h)));
    return riff_chunk("ANMF", anmf);
  };
  append(chunks, frame(frame_width, frame_height));
  const Bytes one = frame(1, 1);
  for (int k = 0; k < more; ++k) append(chunks, one);
  return webp_file(chunks);
}

// ---------------------------------------------------------------- [gif]

// The LZW data sub-blocks of `count` indices of 0 at code size 2, each code
// a literal, a clear code after every two so that the codes stay 3 bits.
inline Bytes gif_zeros_data(std::uint64_t count) {
  Bytes data;
  std::uint32_t acc = 0;
  int filled = 0;
  const auto put = [&](std::uint32_t code) {
    acc |= code << filled;
    for (filled += 3; filled >= 8; filled -= 8, acc >>= 8) data.push_back(std::uint8_t(acc));
  };
  put(4);
  for (std::uint64_t i = 0; i < count; ++i) {
    put(0);
    if (i % 2 == 1) put(4);
  }
  put(5);
  if (filled > 0) data.push_back(std::uint8_t(acc));
  Bytes blocks = {2};  // the code size
  for (std::size_t at = 0; at < data.size(); at += 255) {
    const std::size_t n = data.size() - at < 255 ? data.size() - at : 255;
    blocks.push_back(std::uint8_t(n));
    blocks.insert(blocks.end(), data.begin() + std::ptrdiff_t(at), data.begin() + std::ptrdiff_t(at + n));
  }
  blocks.push_back(0);
  return blocks;
}

// An image descriptor at the top left with no local colour table, and its
// data: all `width` x `height` pixels, or only the first `pixels` of them.
inline Bytes gif_image(std::uint32_t width, std::uint32_t height, bool interlaced, std::uint64_t pixels) {
  Bytes b = {','};
  put_le16(b, 0);
  put_le16(b, 0);
  put_le16(b, width);
  put_le16(b, height);
  b.push_back(interlaced ? 0x40 : 0);
  append(b, gif_zeros_data(pixels));
  return b;
}

// A GIF89a with a 4-colour global table: `records` (extensions and images)
// and the trailer.
inline Bytes gif_file(std::uint32_t width, std::uint32_t height, const Bytes& records) {
  Bytes b = text("GIF89a");
  put_le16(b, width);
  put_le16(b, height);
  b.insert(b.end(), {0x81, 0, 0, 0, 0, 0, 255, 255, 255, 255, 0, 0, 0, 255, 0});
  append(b, records);
  b.push_back(';');
  return b;
}

// ---------------------------------------------------------------- [bmp]

// An 8-bit run-length BMP of `width` x `height` with a two-colour palette
// and `data` as its compressed pixels.
inline Bytes bmp_rle8(std::uint32_t width, std::uint32_t height, const Bytes& data) {
  Bytes b = text("BM");
  put_le32(b, std::uint32_t(14 + 40 + 8 + data.size()));
  put_le32(b, 0);
  put_le32(b, 14 + 40 + 8);
  put_le32(b, 40);
  put_le32(b, width);
  put_le32(b, height);
  put_le16(b, 1);
  put_le16(b, 8);
  put_le32(b, 1);  // BI_RLE8
  put_le32(b, std::uint32_t(data.size()));
  put_le32(b, 2835);
  put_le32(b, 2835);
  put_le32(b, 2);
  put_le32(b, 0);
  put_le32(b, 0x00204080);
  put_le32(b, 0x00FFFFFF);
  append(b, data);
  return b;
}

// ---------------------------------------------------------------- [table]

// One class of hostile (or merely large) file.
struct Bomb {
  std::string name = {};  // the file's name; its extension picks the output format
  // Writes the file as the tests drop it, and (when the two differ) at the
  // size the benchmark times.
  std::function<void(const std::string& path)> write = nullptr;
  std::function<void(const std::string& path)> write_full = nullptr;
  // A legitimate image gives an ok line; a hostile one an err line whose
  // description contains `says`.
  bool ok = false;
  std::string says = {};
  long long width = 40;    // the target width it is dropped with
  long long peak_mib = 0;  // bound on the job's peak memory; 0: the job's budget
};

inline std::function<void(const std::string&)> bytes_of(std::function<Bytes()> make) {
  return [make](const std::string& path) { write_file(path, make()); };
}

inline std::vector<Bomb> bombs() {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  std::vector<Bomb> rows;

  // PNG
  rows.push_back({.name = "png-text-chunks.png",
                  .write = bytes_of([] { return png_text_bomb(20, 60 * kMiB); }),
                  .write_full = bytes_of([] { return png_text_bomb(100, 60 * kMiB); }),
                  .ok = true, .peak_mib = 64});
  rows.push_back({.name = "png-many-text-chunks.png",
                  .write = bytes_of([] { return png_many_text_chunks(200000); }),
                  .write_full = bytes_of([] { return png_many_text_chunks(2000000); }),
                  .ok = true, .peak_mib = 64});
  for (const char* type : {"eXIf", "iCCP", "zTXt", "iTXt", "tEXt", "sPLT"}) {
    rows.push_back({.name = std::string("png-huge-") + type + "-chunk.png",
                    .write = bytes_of([type] { return png_huge_chunk(type); }),
                    .says = "chunk claims 1073741808 bytes, but the file has only",
                    .peak_mib = 64});
  }

  // A cut interlaced image: the whole 2 GiB would be held before a row is
  // complete. The benchmark's has all its (zero) data.
  rows.push_back({.name = "png-interlaced-16bit.png",
                  .write = bytes_of([] { return png_interlaced(16384, 16384, 16, 1 << 16); }),
                  .write_full = bytes_of([] { return png_interlaced(16384, 16384, 16, std::uint64_t{2} << 30); }),
                  .says = "with the 2048 MiB the decoder holds whole, needs 2049 MiB, over the memory budget"});
  // Streamed, so larger than 2^28 pixels is fine; the tests' stand-in is
  // gray and just over that.
  rows.push_back({.name = "png-panorama.png",
                  .write = [](const std::string& p) { write_png_streamed(p, 16400, 16400, false); },
                  .write_full = [](const std::string& p) { write_png_streamed(p, 20000, 15000, true); },
                  .ok = true, .width = 1248, .peak_mib = 100});
  // Before any pixel: the output's size against the budget, and an EXIF
  // block that PNG cannot hold.
  rows.push_back({.name = "png-output-over-budget.png",
                  .write = [](const std::string& p) { write_small(p, 2, 2); },
                  .says = "resizing to 20000x20000 needs 1145 MiB, over the memory budget",
                  .width = 20000});
  rows.push_back({.name = "png-output-data-over-2gib.png",
                  .write = [](const std::string& p) { write_small(p, 2, 2, {imaging::ColorModel::rgba, 16}); },
                  .says = "resizing to 16384x16384 needs 2048 MiB, over the memory budget",
                  .width = 16384});
  rows.push_back({.name = "jpeg-exif-not-tiff.png",
                  .write = bytes_of([] { return jpeg_with_exif(small_jpeg(), text("not a TIFF structure")); }),
                  .says = "PNG carries only an EXIF block that starts with a TIFF header"});

  // JPEG
  rows.push_back({.name = "jpeg-repeated-scans.jpg",
                  .write = bytes_of([] { return jpeg_repeated_scans(2048, 2048, 300); }),
                  .write_full = bytes_of([] { return jpeg_repeated_scans(4096, 4096, 20000); }),
                  .says = "its scans would decode the image more than 16 times over"});
  // Flat grey, a DC scan and 255 or 256 AC scans over the whole image: a
  // few hundred kilobytes that would keep the decoder busy for tens of
  // seconds.
  rows.push_back({.name = "jpeg-256-scans.jpg",
                  .write = bytes_of([] { return jpeg_repeated_scans(16000, 16000, 255); }),
                  .write_full = bytes_of([] { return jpeg_repeated_scans(23000, 23000, 255); }),
                  .says = "its scans would decode the image more than 16 times over"});
  rows.push_back({.name = "jpeg-257-scans.jpg",
                  .write = bytes_of([] { return jpeg_repeated_scans(16000, 16000, 256); }),
                  .says = "its scans would decode the image more than 16 times over"});
  rows.push_back({.name = "jpeg-app1-flood.jpg",
                  .write = bytes_of([] { return jpeg_app1_flood(200000); }),
                  .write_full = bytes_of([] { return jpeg_app1_flood(1000000); }),
                  .ok = true});
  rows.push_back({.name = "jpeg-progressive-claim.jpg",
                  .write = bytes_of([] { return jpeg_progressive_claiming(65000, 65000); }),
                  .says = "with the 8059 MiB the decoder holds whole, needs 8059 MiB, over the memory budget"});
  rows.push_back({.name = "jpeg-panorama.jpg",
                  .write = [](const std::string& p) { write_jpeg_streamed(p, 16400, 16400, false); },
                  .write_full = [](const std::string& p) { write_jpeg_streamed(p, 20000, 15000, true); },
                  .ok = true, .width = 1248, .peak_mib = 100});
  // The widest JPEG there is in the tests; a gigapixel in the benchmark.
  rows.push_back({.name = "jpeg-gigapixel.jpg",
                  .write = [](const std::string& p) { write_jpeg_streamed(p, 65500, 4100, false); },
                  .write_full = [](const std::string& p) { write_jpeg_streamed(p, 32768, 32768, true); },
                  .ok = true, .width = 1248, .peak_mib = 100});
  rows.push_back({.name = "jpeg-output-too-wide.jpg",
                  .write = [](const std::string& p) { write_small(p, 100, 1); },
                  .says = "JPEG holds at most 65500 pixels a side, and the output is 65510x655",
                  .width = 65510});
  rows.push_back({.name = "png-exif-too-long.jpg",
                  .write = [](const std::string& p) {
                    const std::string png = p + ".png";
                    write_small(png, 8, 8, {imaging::ColorModel::rgb, 8}, tiff_exif(70000));
                    std::rename(png.c_str(), p.c_str());
                  },
                  .says = "the EXIF block of 70000 bytes is over the 65527 bytes JPEG can carry"});

  // WebP
  rows.push_back({.name = "webp-output-too-tall.webp",
                  .write = [](const std::string& p) { write_small(p, 100, 200); },
                  .says = "WebP holds at most 16383 pixels a side, and the output is 16383x32766",
                  .width = 16383});
  // An animation is its first frame on a transparent canvas that is
  // never held; what libwebp holds whole is bounded by the budget.
  rows.push_back({.name = "webp-animation-huge-canvas.webp",  // 94 bytes
                  .write = bytes_of([] { return webp_animation(16383, 16383, 1, 1); }),
                  .ok = true,
                  .peak_mib = 64});
  rows.push_back({.name = "webp-animation-many-frames.webp",
                  .write = bytes_of([] { return webp_animation(64, 64, 64, 64, 20000); }),
                  .write_full = bytes_of([] { return webp_animation(64, 64, 64, 64, 1000000); }),
                  .ok = true,
                  .peak_mib = 64});
  rows.push_back({.name = "webp-animation-huge-frame.webp",
                  .write = bytes_of([] { return webp_animation(16383, 16383, 16383, 16383); }),
                  .says = "with the 2048 MiB the decoder holds whole"});
  rows.push_back({.name = "webp-canvas-beyond-its-frame.webp",
                  .write = bytes_of([] { return webp_animation(20000, 20000, 1, 1); }),
                  .says = "is over the limit of 268435456 pixels beyond its first frame"});
  rows.push_back({.name = "webp-lossless-16383.webp",  // 38 bytes
                  .write = bytes_of([] { return webp_lossless_claiming(16383, 16383); }),
                  .says = "with the 1792 MiB the decoder holds whole"});

  // TIFF: a tile or a planar strip of 4 GiB is refused before a byte of
  // it is decoded; a strip's compressed bytes are never read past the end
  // of the file; only the first directory is ever read.
  constexpr std::uint64_t kWhole = std::uint64_t{16384} * 16384 * 16;
  rows.push_back({.name = "tiff-one-huge-tile.tif",
                  .write = bytes_of([] { return tiff_whole_image_chunks(16384, false, 4096); }),
                  .write_full = bytes_of([] { return tiff_whole_image_chunks(16384, false, kWhole); }),
                  .says = "a row of TIFF tiles needs 8192 MiB, over the memory budget"});
  rows.push_back({.name = "tiff-planar-whole-strips.tif",
                  .write = bytes_of([] { return tiff_whole_image_chunks(16384, true, 4096); }),
                  .write_full = bytes_of([] { return tiff_whole_image_chunks(16384, true, kWhole / 8); }),
                  .says = "a TIFF strip needs 4096 MiB, over the memory budget"});
  rows.push_back({.name = "tiff-huge-strip-claim.tif",
                  .write = bytes_of([] { return tiff_small(0x40000000, true, false); }),
                  .says = "strip 0 runs past the end of the file"});
  // Uncompressed, libtiff takes the strip's size from the image instead,
  // and the image is whole.
  rows.push_back({.name = "tiff-huge-raw-strip-claim.tif",
                  .write = bytes_of([] { return tiff_small(0x40000000, false, false); }),
                  .ok = true,
                  .width = 4});
  // Read a row at a time, so a panorama needs a few rows of memory.
  rows.push_back({.name = "tiff-panorama.tif",
                  .write = bytes_of([] { return tiff_panorama(16400, 16400, false); }),
                  .write_full = bytes_of([] { return tiff_panorama(20000, 15000, true); }),
                  .ok = true, .width = 1248, .peak_mib = 100});
  // Tags the decoder does not use are never read, however large they
  // claim to be; the ones it uses, and libtiff's tables of strips and
  // tiles, are bounded before libtiff reads them.
  rows.push_back({.name = "tiff-private-tag.tif",
                  .write = [](const std::string& p) { write_tiff_claiming_tags(p, {65000}, 900000000); },
                  .ok = true,
                  .peak_mib = 64});
  // 3.4 GiB in all: read only where its offsets of over 2 GiB are seen whole.
  rows.push_back({.name = "tiff-four-private-tags.tif",
                  .write = [](const std::string& p) { write_tiff_claiming_tags(p, {65000, 65001, 65002, 65003}, 900000000); },
                  .ok = true,
                  .peak_mib = 64});
  rows.push_back({.name = "tiff-huge-jpeg-tables.tif",
                  .write = [](const std::string& p) { write_tiff_claiming_tags(p, {347}, 100000000, 7); },
                  .says = "reading TIFF: the values of its tags take 96 MiB, over the limit of 4 MiB",
                  .peak_mib = 64});
  // 27,852,800 tiles of one pixel: libtiff's tables of them, and the
  // check that sorts them, would take 1063 MiB.
  rows.push_back({.name = "tiff-one-pixel-tiles.tif",
                  .write = [](const std::string& p) {
                    constexpr std::uint32_t kTiles = 16384 * 1700;
                    write_tiff_claiming(p, Bytes(1, 0),
                                        {{256, 4, {16384}}, {257, 4, {1700}}, {258, 3, {8}}, {259, 3, {1}},
                                         {262, 3, {1}}, {277, 3, {1}}, {322, 4, {1}}, {323, 4, {1}}},
                                        {{.tag = 324, .type = 3, .values = {}, .count = kTiles},
                                         {.tag = 325, .type = 3, .values = {}, .count = kTiles}});
                  },
                  .says = "the TIFF tile table needs 1063 MiB, over the memory budget",
                  .peak_mib = 64});
  // What a strip's codec holds of its own counts with the rest: a
  // lossless WebP strip decoded whole, a progressive JPEG's coefficients.
  rows.push_back({.name = "tiff-webp-strip.tif",
                  .write = bytes_of([] { return tiff_one_strip(16383, 16383, 3, 50001, webp_lossless_claiming(16383, 16383)); }),
                  .says = "with the 1792 MiB the decoder holds whole"});
  // One JPEG strip whose AC scan comes 98 times, with its DC scan just
  // under the 100 scans libtiff stops at: libjpeg would go over the
  // strip's blocks 98 times.
  rows.push_back({.name = "tiff-jpeg-strip-repeated-scans.tif",
                  .write = bytes_of([] { return tiff_one_strip(2048, 2048, 1, 7, jpeg_repeated_scans(2048, 2048, 98)); }),
                  .says = "reading TIFF: its scans would decode the image more than 16 times over"});
  rows.push_back({.name = "tiff-progressive-jpeg-strip.tif",
                  .write = bytes_of([] { return tiff_one_strip(30000, 30000, 1, 7, jpeg_progressive_claiming(30000, 30000)); }),
                  .says = "with the 1717 MiB the decoder holds whole"});
  // Planar strips that RowsPerStrip says hold the whole image (2^31 + 1
  // rows) but whose byte counts hold 29 rows: libtiff would read each as
  // the plane's size, the following strips' bytes included.
  rows.push_back({.name = "tiff-planar-short-strips.tif",
                  .write = bytes_of([] {
                    std::vector<std::uint32_t> offsets;
                    for (std::uint32_t i = 0; i < 39; ++i) offsets.push_back(8 + i * 20 * 29);
                    return tiff_file(Bytes(39 * 20 * 29, 0x80),
                                     {{256, 4, {20}}, {257, 4, {374}}, {258, 3, {8, 8, 8}}, {259, 3, {1}}, {262, 3, {2}},
                                      {273, 4, offsets}, {277, 3, {3}}, {278, 4, {0x80000001}},
                                      {279, 4, std::vector<std::uint32_t>(39, 20 * 29)}, {284, 3, {2}}});
                  }),
                  .says = "reading TIFF: strip 0 ends before its rows do (580 of 7480 bytes)"});
  // Without a PhotometricInterpretation, one sample is min-is-black and
  // three are RGB.
  for (std::uint32_t samples : {1u, 3u}) {
    rows.push_back({.name = "tiff-no-photometric-" + std::to_string(samples) + ".tif",
                    .write = bytes_of([samples] {
                      return tiff_file(Bytes(64 * samples, 0x80),
                                       {{256, 4, {8}}, {257, 4, {8}}, {258, 3, std::vector<std::uint32_t>(samples, 8)},
                                        {259, 3, {1}}, {273, 4, {8}}, {277, 3, {samples}}, {278, 4, {8}},
                                        {279, 4, {64 * samples}}});
                    }),
                    .ok = true,
                    .width = 4});
  }
  rows.push_back({.name = "tiff-directory-loop.tif",
                  .write = bytes_of([] { return tiff_small(64, false, true); }),
                  .ok = true,
                  .width = 4});

  // GIF: only the first frame is read; an interlaced one is held whole, one
  // byte a pixel, within the budget, and a cut one costs only the rows it
  // holds.
  rows.push_back({.name = "gif-interlaced-huge.gif",
                  .write = bytes_of([] { return gif_file(16384, 16384, gif_image(16384, 16384, true, 64)); }),
                  .says = "reading GIF",
                  .peak_mib = 64});
  rows.push_back({.name = "gif-screen-beyond-its-frame.gif",
                  .write = bytes_of([] { return gif_file(20000, 20000, gif_image(64, 64, false, 64 * 64)); }),
                  .says = "is over the limit of 268435456 pixels beyond its frame"});
  rows.push_back({.name = "gif-many-frames.gif",
                  .write = bytes_of([] {
                    Bytes records = gif_image(64, 64, false, 64 * 64);
                    const Bytes more = gif_image(64, 64, false, 64 * 64);
                    for (int k = 0; k < 2000; ++k) append(records, more);
                    return gif_file(64, 64, records);
                  }),
                  .ok = true,
                  .peak_mib = 64});
  rows.push_back({.name = "gif-comment-flood.gif",
                  .write = bytes_of([] {
                    Bytes records;
                    for (int k = 0; k < 200000; ++k) records.insert(records.end(), {'!', 0xFE, 1, 'x', 0});
                    append(records, gif_image(64, 64, false, 64 * 64));
                    return gif_file(64, 64, records);
                  }),
                  .ok = true,
                  .peak_mib = 64});

  // BMP: run-length data cannot be entered at a row; its indices, one byte a
  // pixel, are held within the budget, and what no run reaches costs
  // nothing.
  rows.push_back({.name = "bmp-rle8-huge-cut.bmp",
                  .write = bytes_of([] { return bmp_rle8(16384, 16384, {4, 1, 0, 0}); }),
                  .says = "ends at stored row 1 of 16384",
                  .peak_mib = 64});
  // Over 2^28 pixels, each row a few runs: held whole, within the budget.
  rows.push_back({.name = "bmp-rle8-over-pixel-limit.bmp",
                  .write = bytes_of([] {
                    Bytes data;
                    for (int y = 0; y < 16400; ++y) {
                      for (int x = 0; x < 16400; x += 200) data.insert(data.end(), {std::uint8_t(std::min(200, 16400 - x)), std::uint8_t(x / 200 % 2)});
                      data.insert(data.end(), {0, 0});
                    }
                    data.insert(data.end(), {0, 1});
                    return bmp_rle8(16400, 16400, data);
                  }),
                  .ok = true,
                  .peak_mib = 400});
  rows.push_back({.name = "bmp-rle8-huge-empty.bmp",
                  .write = bytes_of([] { return bmp_rle8(16384, 16384, {0, 1}); }),
                  .ok = true,
                  .peak_mib = 64});

  return rows;
}

}  // namespace ornavel::bombs
