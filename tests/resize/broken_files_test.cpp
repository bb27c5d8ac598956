// Broken files of every format through the real batch run, with the suffix
// on and off. Each broken variant is made from a valid file written by our
// own encoders (lossless WebP by libwebp's, which ours does not write), or,
// for the run-length and palette faults, from a small BMP built here.
//
// Every variant must come back as exactly one log line: an err line with a
// description, or an ok line where the damage leaves a valid image (a flip in
// uncompressed pixels, a GIF index past its palette, a changed colour in a
// palette; such cases say so in their table). After an err line nothing has
// been written: the folder holds the source alone, byte for byte as it was,
// with no temporary file beside it. Files that claim huge sizes keep the
// process's memory within a stated bound.
//
// Sections:
//   [bytes]     reading and patching fields
//   [anatomy]   where each format's headers, pixel data and tail lie
//   [sweep]     truncations at many offsets and bit flips, for every format
//   [faults]    the named faults of each format
//   [runner]    one variant through the batch run, suffix on and off
//   [tests]

#include <gtest/gtest.h>
#include <webp/encode.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "app/ornavel.h"
#include "imaging/io.h"
#include "tests/app/window.h"
#include "tests/imaging/testing.h"
#include "tests/resize/hostile.h"

namespace ornavel {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using imaging::testing::read_bytes;
using imaging::testing::ScratchDir;
using imaging::testing::write_bytes;
using testing::listing;

// ---------------------------------------------------------------- [bytes]

std::uint32_t be16(const Bytes& b, std::size_t at) { return std::uint32_t(b.at(at) << 8 | b.at(at + 1)); }
std::uint32_t be32(const Bytes& b, std::size_t at) { return be16(b, at) << 16 | be16(b, at + 2); }
std::uint32_t le16(const Bytes& b, std::size_t at) { return std::uint32_t(b.at(at) | b.at(at + 1) << 8); }
std::uint32_t le32(const Bytes& b, std::size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }
void put_be16(Bytes& b, std::size_t at, std::uint32_t v) {
  b.at(at) = std::uint8_t(v >> 8);
  b.at(at + 1) = std::uint8_t(v);
}
void put_be32(Bytes& b, std::size_t at, std::uint32_t v) {
  put_be16(b, at, v >> 16);
  put_be16(b, at + 2, v);
}
void put_le16(Bytes& b, std::size_t at, std::uint32_t v) {
  b.at(at) = std::uint8_t(v);
  b.at(at + 1) = std::uint8_t(v >> 8);
}
void put_le32(Bytes& b, std::size_t at, std::uint32_t v) {
  put_le16(b, at, v);
  put_le16(b, at + 2, v >> 16);
}

// A copy of `b` with `change` applied.
Bytes patched(Bytes b, const std::function<void(Bytes&)>& change) {
  change(b);
  return b;
}

// ---------------------------------------------------------------- [anatomy]

// A valid file, and where its pixel data lies: [data_begin, data_end).
// Before it are the headers, after it the tail (end markers, a TIFF's
// directory).
struct Anatomy {
  std::string label;  // "png"; also the start of each variant's file name
  std::string ext;
  Bytes bytes;
  std::size_t data_begin = 0, data_end = 0;
  // A file cut at or after this offset may still hold the whole image (a
  // GIF without its trailer); cut anywhere before, it does not.
  std::size_t needed = 0;
};

// The file our encoder writes for a 24 x 16 pattern.
Bytes encoded(const std::string& ext) {
  ScratchDir dir;
  const std::string path = dir.file("valid" + ext);
  testing::write_image(path, 24, 16);
  return read_bytes(path);
}

struct PngChunk {
  std::size_t at;  // of its length field
  std::uint32_t length;
  std::string type;
};

std::vector<PngChunk> png_chunks(const Bytes& b) {
  std::vector<PngChunk> chunks;
  for (std::size_t p = 8; p + 12 <= b.size(); p += 12 + be32(b, p)) {
    const auto type = b.begin() + std::ptrdiff_t(p) + 4;
    chunks.push_back({p, be32(b, p), std::string(type, type + 4)});
  }
  return chunks;
}

PngChunk png_chunk(const Bytes& b, const std::string& type) {
  for (const PngChunk& c : png_chunks(b)) {
    if (c.type == type) return c;
  }
  ADD_FAILURE() << "no " << type << " chunk";
  return {0, 0, ""};
}

void png_fix_crc(Bytes& b, const std::string& type) {
  const PngChunk c = png_chunk(b, type);
  put_be32(b, c.at + 8 + c.length, std::uint32_t(::crc32(::crc32(0, nullptr, 0), b.data() + c.at + 4, c.length + 4)));
}

struct JpegSegment {
  std::size_t at;  // of its 0xFF
  std::uint8_t marker;
  std::size_t length;  // the segment's length field: itself and what follows
};

std::vector<JpegSegment> jpeg_segments(const Bytes& b) {
  std::vector<JpegSegment> segments;
  for (std::size_t p = 2; p + 4 <= b.size() && b[p] == 0xFF; p += 2 + be16(b, p + 2)) {
    segments.push_back({p, b[p + 1], be16(b, p + 2)});
    if (b[p + 1] == 0xDA) break;  // start of scan: entropy-coded data follows
  }
  return segments;
}

JpegSegment jpeg_segment(const Bytes& b, std::uint8_t marker) {
  for (const JpegSegment& s : jpeg_segments(b)) {
    if (s.marker == marker) return s;
  }
  ADD_FAILURE() << "no marker " << int(marker);
  return {0, 0, 0};
}

struct GifLayout {
  std::size_t palette_at = 0, palette_size = 0;  // the global colour table
  std::size_t descriptor_at = 0;                 // the image descriptor's 0x2C
  std::size_t code_size_at = 0;                  // the LZW minimum code size
  std::size_t data_end = 0;                      // after the block terminator
};

GifLayout gif_layout(const Bytes& b) {
  GifLayout g;
  std::size_t p = 13;
  if (b.at(10) & 0x80) {
    g.palette_at = 13;
    g.palette_size = std::size_t(3) << ((b[10] & 7) + 1);
    p += g.palette_size;
  }
  const auto skip_blocks = [&] {
    while (b.at(p) != 0) p += std::size_t(b[p]) + 1;
    ++p;
  };
  while (b.at(p) == 0x21) {
    p += 2;
    skip_blocks();
  }
  EXPECT_EQ(b.at(p), 0x2C) << "no image descriptor";
  g.descriptor_at = p;
  const std::uint8_t flags = b.at(p + 9);
  p += 10;
  if (flags & 0x80) p += std::size_t(3) << ((flags & 7) + 1);
  g.code_size_at = p++;
  skip_blocks();
  g.data_end = p;
  return g;
}

struct TiffEntry {
  std::size_t at;  // of the 12-byte entry
  std::uint32_t tag, type, count;
};

std::vector<TiffEntry> tiff_entries(const Bytes& b) {
  const std::size_t ifd = le32(b, 4);
  std::vector<TiffEntry> entries;
  for (std::uint32_t i = 0, n = le16(b, ifd); i < n; ++i) {
    const std::size_t at = ifd + 2 + 12 * std::size_t(i);
    entries.push_back({at, le16(b, at), le16(b, at + 2), le32(b, at + 4)});
  }
  return entries;
}

TiffEntry tiff_entry(const Bytes& b, std::uint32_t tag) {
  for (const TiffEntry& e : tiff_entries(b)) {
    if (e.tag == tag) return e;
  }
  ADD_FAILURE() << "no TIFF tag " << tag;
  return {0, 0, 0, 0};
}

std::uint32_t tiff_value(const Bytes& b, std::uint32_t tag) {
  const TiffEntry e = tiff_entry(b, tag);
  EXPECT_EQ(e.count, 1u) << "tag " << tag;
  return e.type == 3 ? le16(b, e.at + 8) : le32(b, e.at + 8);
}

// Sets a one-value tag, as a LONG so that any value fits.
void tiff_set(Bytes& b, std::uint32_t tag, std::uint32_t value) {
  const TiffEntry e = tiff_entry(b, tag);
  put_le16(b, e.at + 2, 4);
  put_le32(b, e.at + 4, 1);
  put_le32(b, e.at + 8, value);
}

constexpr std::uint32_t kTiffWidth = 256, kTiffHeight = 257, kTiffStripOffsets = 273, kTiffStripByteCounts = 279;

Anatomy bmp_anatomy() {
  Anatomy a{"bmp", ".bmp", encoded(".bmp")};
  a.data_begin = le32(a.bytes, 10);
  a.data_end = a.bytes.size();
  return a;
}

Anatomy gif_anatomy() {
  Anatomy a{"gif", ".gif", encoded(".gif")};
  const GifLayout g = gif_layout(a.bytes);
  a.data_begin = g.code_size_at + 1;
  a.data_end = g.data_end;
  a.needed = g.data_end;
  return a;
}

Anatomy jpeg_anatomy() {
  Anatomy a{"jpeg", ".jpg", encoded(".jpg")};
  const JpegSegment sos = jpeg_segment(a.bytes, 0xDA);
  a.data_begin = sos.at + 2 + sos.length;
  a.data_end = a.bytes.size() - 2;  // the end-of-image marker
  return a;
}

Anatomy png_anatomy() {
  Anatomy a{"png", ".png", encoded(".png")};
  const PngChunk idat = png_chunk(a.bytes, "IDAT");
  a.data_begin = idat.at + 8;
  a.data_end = idat.at + 8 + idat.length;
  return a;
}

Anatomy tiff_anatomy() {
  Anatomy a{"tiff", ".tif", encoded(".tif")};
  a.data_begin = tiff_value(a.bytes, kTiffStripOffsets);
  a.data_end = a.data_begin + tiff_value(a.bytes, kTiffStripByteCounts);
  return a;
}

// Lossy: RIFF header, the "VP8 " chunk header, and its 10-byte frame header.
Anatomy webp_lossy_anatomy() {
  Anatomy a{"vp8", ".webp", encoded(".webp")};
  EXPECT_EQ(std::string(a.bytes.begin() + 12, a.bytes.begin() + 16), "VP8 ");
  a.data_begin = 30;
  a.data_end = a.bytes.size();
  return a;
}

// Lossless: RIFF header, the "VP8L" chunk header, its signature and sizes.
Anatomy webp_lossless_anatomy() {
  const imaging::Image image = imaging::testing::pattern_image(24, 16, {imaging::ColorModel::rgb, 8});
  std::uint8_t* out = nullptr;
  const std::size_t size = WebPEncodeLosslessRGB(image.data(), 24, 16, int(image.stride()), &out);
  Anatomy a{"vp8l", ".webp", Bytes(out, out + size)};
  WebPFree(out);
  EXPECT_EQ(std::string(a.bytes.begin() + 12, a.bytes.begin() + 16), "VP8L");
  a.data_begin = 25;
  a.data_end = a.bytes.size();
  return a;
}

// ---------------------------------------------------------------- [sweep]

// What a variant may come back as.
enum class Want { err, ok, either };

struct Variant {
  std::string label;  // the file's stem
  Bytes bytes;
  Want want = Want::err;
  std::string says = "";  // a part of the err line's description, where it matters
};

// Every offset of the first 64 bytes of the headers and of the first 256 of
// the tail (a TIFF's whole directory), and an even spread over the rest of
// the headers (tables and palettes) and over the pixel data.
std::vector<std::size_t> probe_offsets(const Anatomy& a) {
  std::vector<std::size_t> at;
  const auto every = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) at.push_back(i);
  };
  const auto spread = [&](std::size_t begin, std::size_t end, std::size_t count) {
    for (std::size_t k = 0; k < count && begin < end; ++k) at.push_back(begin + (end - begin) * k / count);
  };
  const std::size_t head = std::min<std::size_t>(a.data_begin, 64);
  every(0, head);
  spread(head, a.data_begin, 32);
  spread(a.data_begin, a.data_end, 24);
  const std::size_t tail = std::min(a.bytes.size(), a.data_end + 256);
  every(a.data_end, tail);
  spread(tail, a.bytes.size(), 16);
  return at;
}

// How a file cut short or with one bit flipped must come back, by format.
struct SweepRules {
  // A flip in the headers or the tail. PNG's chunk CRCs catch every one.
  Want header_flip;
  // A flip in the pixel data: uncompressed pixels just change colour,
  // compressed ones may still decode.
  Want data_flip;
};

std::vector<Variant> sweep(const Anatomy& a, SweepRules rules) {
  std::vector<Variant> variants;
  // The end markers of JPEG and PNG are read too, so a cut anywhere loses
  // something the decoder needs; a GIF's frame ends with its block
  // terminator, and only the trailer after it is not needed.
  for (std::size_t cut : probe_offsets(a)) {
    Bytes b(a.bytes.begin(), a.bytes.begin() + std::ptrdiff_t(cut));
    variants.push_back({a.label + "-cut-" + std::to_string(cut), b, cut >= a.needed ? Want::either : Want::err});
  }
  for (std::size_t at : probe_offsets(a)) {
    Bytes b = a.bytes;
    b[at] ^= std::uint8_t(1u << (at % 8));
    const bool in_data = at >= a.data_begin && at < a.data_end;
    variants.push_back({a.label + "-flip-" + std::to_string(at), b, in_data ? rules.data_flip : rules.header_flip});
  }
  return variants;
}

// ---------------------------------------------------------------- [faults]

constexpr const char* kLimit = "over the limit";

std::vector<Variant> png_faults(const Anatomy& a) {
  const Bytes& v = a.bytes;
  const PngChunk ihdr = png_chunk(v, "IHDR"), idat = png_chunk(v, "IDAT");
  const auto ihdr_field = [&](std::size_t offset, std::uint32_t value, bool four) {
    return patched(v, [&](Bytes& b) {
      four ? put_be32(b, ihdr.at + 8 + offset, value) : void(b.at(ihdr.at + 8 + offset) = std::uint8_t(value));
      png_fix_crc(b, "IHDR");
    });
  };
  return {
      {"png-crc-ihdr", patched(v, [&](Bytes& b) { b[ihdr.at + 8 + ihdr.length] ^= 0x55; }), Want::err, "CRC"},
      {"png-crc-idat", patched(v, [&](Bytes& b) { b[idat.at + 8 + idat.length + 3] ^= 1; }), Want::err, "CRC"},
      {"png-ihdr-length", patched(v, [&](Bytes& b) { put_be32(b, ihdr.at, 14); })},
      {"png-idat-length-huge", patched(v, [&](Bytes& b) { put_be32(b, idat.at, 0x7FFFFFF0); })},
      {"png-idat-length-short", patched(v, [&](Bytes& b) { put_be32(b, idat.at, idat.length / 2); })},
      {"png-zero-width", ihdr_field(0, 0, true)},
      {"png-zero-height", ihdr_field(4, 0, true)},
      {"png-huge", patched(ihdr_field(0, 100000, true), [&](Bytes& b) {
         put_be32(b, ihdr.at + 12, 100000);
         png_fix_crc(b, "IHDR");
       })},
      {"png-depth-7", ihdr_field(8, 7, false)},
      {"png-colour-type-5", ihdr_field(9, 5, false)},
      {"png-interlace-9", ihdr_field(12, 9, false)},
      // Deflate data that is no deflate stream, behind a correct CRC.
      {"png-bad-zlib", patched(v, [&](Bytes& b) {
         const auto data = b.begin() + std::ptrdiff_t(idat.at + 8);
         std::fill(data, data + idat.length, 0xFF);
         png_fix_crc(b, "IDAT");
       })},
      // Damage inside the deflate stream behind a correct CRC: zlib's own
      // check may or may not be what sees it.
      {"png-zlib-flip", patched(v, [&](Bytes& b) {
         b[idat.at + 8 + idat.length / 2] ^= 0x10;
         png_fix_crc(b, "IDAT");
       }), Want::either},
      {"png-no-idat", patched(v, [&](Bytes& b) {
         b.erase(b.begin() + std::ptrdiff_t(idat.at), b.begin() + std::ptrdiff_t(idat.at + 12 + idat.length));
       })},
  };
}

std::vector<Variant> jpeg_faults(const Anatomy& a) {
  const Bytes& v = a.bytes;
  const JpegSegment sof = jpeg_segment(v, 0xC0), dqt = jpeg_segment(v, 0xDB), dht = jpeg_segment(v, 0xC4),
                    sos = jpeg_segment(v, 0xDA);
  return {
      {"jpeg-zero-width", patched(v, [&](Bytes& b) { put_be16(b, sof.at + 7, 0); })},
      {"jpeg-zero-height", patched(v, [&](Bytes& b) { put_be16(b, sof.at + 5, 0); })},
      // Over libjpeg's limit; below it the rows stream, and the data ends
      // long before the image does.
      {"jpeg-huge", patched(v, [&](Bytes& b) {
         put_be16(b, sof.at + 5, 65535);
         put_be16(b, sof.at + 7, 65535);
       }), Want::err, "65500"},
      {"jpeg-large-cut", patched(v, [&](Bytes& b) {
         put_be16(b, sof.at + 5, 65000);
         put_be16(b, sof.at + 7, 65000);
       }), Want::err, "premature end"},
      {"jpeg-no-components", patched(v, [&](Bytes& b) { b[sof.at + 9] = 0; })},
      {"jpeg-precision-3", patched(v, [&](Bytes& b) { b[sof.at + 4] = 3; })},
      {"jpeg-dqt-length", patched(v, [&](Bytes& b) { put_be16(b, dqt.at + 2, 2); })},
      {"jpeg-dht-counts", patched(v, [&](Bytes& b) { std::fill_n(b.begin() + std::ptrdiff_t(dht.at + 5), 16, 0xFF); })},
      {"jpeg-sos-length", patched(v, [&](Bytes& b) { put_be16(b, sos.at + 2, 60000); })},
      {"jpeg-sos-table", patched(v, [&](Bytes& b) { b[sos.at + 6] = 0x77; })},  // first component's tables
      // An end-of-image marker in the middle of the scan: the rest is gone.
      {"jpeg-early-eoi", patched(v, [&](Bytes& b) {
         const std::size_t mid = (a.data_begin + a.data_end) / 2;
         b[mid] = 0xFF;
         b[mid + 1] = 0xD9;
       })},
      {"jpeg-garbage-scan", patched(v, [&](Bytes& b) {
         for (std::size_t i = a.data_begin; i < a.data_end; ++i) b[i] = std::uint8_t(i * 37 % 255);
       }), Want::either},
  };
}

std::vector<Variant> gif_faults(const Anatomy& a) {
  const Bytes& v = a.bytes;
  const GifLayout g = gif_layout(v);
  const std::size_t d = g.descriptor_at;
  return {
      {"gif-zero-frame-width", patched(v, [&](Bytes& b) { put_le16(b, d + 5, 0); })},
      {"gif-zero-frame-height", patched(v, [&](Bytes& b) { put_le16(b, d + 7, 0); })},
      // A logical screen of 0 x 0 grows to hold its frame: a valid image.
      {"gif-zero-screen", patched(v, [&](Bytes& b) {
         put_le16(b, 6, 0);
         put_le16(b, 8, 0);
       }), Want::ok},
      {"gif-huge-screen", patched(v, [&](Bytes& b) {
         put_le16(b, 6, 65535);
         put_le16(b, 8, 65535);
       }), Want::err, kLimit},
      // A frame as large as a side allows is read row by row: its data ends.
      {"gif-huge-frame", patched(v, [&](Bytes& b) {
         put_le16(b, d + 5, 65535);
         put_le16(b, d + 7, 65535);
       }), Want::err, "before image complete"},
      {"gif-frame-off-screen", patched(v, [&](Bytes& b) { put_le16(b, d + 1, 65535); }), Want::err, kLimit},
      {"gif-code-size-12", patched(v, [&](Bytes& b) { b[g.code_size_at] = 12; }), Want::err,
       "LZW minimum code size 12 is outside"},
      {"gif-code-size-0", patched(v, [&](Bytes& b) { b[g.code_size_at] = 0; }), Want::err,
       "LZW minimum code size 0 is outside"},
      // All-ones codes name table entries that do not exist yet.
      {"gif-bad-lzw-codes", patched(v, [&](Bytes& b) {
         for (std::size_t p = g.code_size_at + 1; b[p] != 0; p += std::size_t(b[p]) + 1) {
           std::fill_n(b.begin() + std::ptrdiff_t(p + 1), b[p], 0xFF);
         }
       })},
      {"gif-lzw-block-past-end", patched(v, [&](Bytes& b) {
         b[g.code_size_at + 1] = 0xFF;
         b.resize(g.code_size_at + 40);
       })},
      // A palette of two colours for indices up to 255: the missing ones
      // show as black, as browsers show them.
      {"gif-indices-past-palette", patched(v, [&](Bytes& b) {
         b[10] = std::uint8_t(b[10] & ~7);
         const auto palette = b.begin() + std::ptrdiff_t(g.palette_at);
         b.erase(palette + 6, palette + std::ptrdiff_t(g.palette_size));
       }), Want::ok},
      // No colour table at all: read with a greyscale one.
      {"gif-no-palette", patched(v, [&](Bytes& b) {
         b[10] = std::uint8_t(b[10] & ~0x80);
         b.erase(b.begin() + std::ptrdiff_t(g.palette_at), b.begin() + std::ptrdiff_t(g.palette_at + g.palette_size));
       }), Want::ok},
      {"gif-no-image", patched(v, [&](Bytes& b) {
         b.resize(d);
         b.push_back(0x3B);
       }), Want::err, "no image"},
  };
}

std::vector<Variant> tiff_faults(const Anatomy& a) {
  const Bytes& v = a.bytes;
  const std::size_t ifd = le32(v, 4);
  const auto tag = [&](std::uint32_t t, std::uint32_t value) {
    return patched(v, [&](Bytes& b) { tiff_set(b, t, value); });
  };
  return {
      {"tiff-ifd-past-end", patched(v, [&](Bytes& b) { put_le32(b, 4, std::uint32_t(b.size() + 4096)); })},
      {"tiff-ifd-at-zero", patched(v, [&](Bytes& b) { put_le32(b, 4, 0); })},
      {"tiff-ifd-in-header", patched(v, [&](Bytes& b) { put_le32(b, 4, 2); })},
      {"tiff-ifd-entries-huge", patched(v, [&](Bytes& b) { put_le16(b, ifd, 0xFFFF); })},
      // The next directory points back at this one; only the first is read.
      {"tiff-ifd-loop", patched(v, [&](Bytes& b) {
         put_le32(b, ifd + 2 + 12 * le16(b, ifd), std::uint32_t(ifd));
       }), Want::either},
      {"tiff-strip-past-end", tag(kTiffStripOffsets, std::uint32_t(v.size() + 100))},
      {"tiff-strip-at-end", tag(kTiffStripOffsets, std::uint32_t(v.size() - 10))},
      // libtiff works out the byte count of an uncompressed strip from the
      // image's size when it is missing or too small; the pixels are all in
      // the file, so the image may come out whole.
      {"tiff-strip-count-short", tag(kTiffStripByteCounts, 10), Want::either},
      {"tiff-strip-count-zero", tag(kTiffStripByteCounts, 0), Want::either},
      // More bytes than the strip needs: the rows it holds are all there.
      {"tiff-strip-count-huge", tag(kTiffStripByteCounts, 0x7FFFFFFF), Want::either},
      {"tiff-zero-width", tag(kTiffWidth, 0)},
      {"tiff-zero-height", tag(kTiffHeight, 0)},
      {"tiff-huge", patched(tag(kTiffWidth, 100000), [&](Bytes& b) { tiff_set(b, kTiffHeight, 100000); }), Want::err,
       kLimit},
      {"tiff-byte-order", patched(v, [&](Bytes& b) { b[1] = 'X'; }), Want::err, "cannot identify"},
      {"tiff-bigtiff-header", patched(v, [&](Bytes& b) { b[2] = 43; })},
  };
}

std::vector<Variant> webp_lossy_faults(const Anatomy& a) {
  const Bytes& v = a.bytes;
  return {
      {"vp8-riff-size-large", patched(v, [&](Bytes& b) { put_le32(b, 4, 0x7FFFFFF0); })},
      {"vp8-riff-size-small", patched(v, [&](Bytes& b) { put_le32(b, 4, 4); })},
      {"vp8-chunk-size-large", patched(v, [&](Bytes& b) { put_le32(b, 16, std::uint32_t(b.size() * 2)); })},
      {"vp8-chunk-size-zero", patched(v, [&](Bytes& b) { put_le32(b, 16, 0); })},
      {"vp8-start-code", patched(v, [&](Bytes& b) { b[23] = 0; })},
      {"vp8-interframe", patched(v, [&](Bytes& b) { b[20] |= 1; })},
      {"vp8-zero-width", patched(v, [&](Bytes& b) { put_le16(b, 26, 0); })},
      {"vp8-zero-height", patched(v, [&](Bytes& b) { put_le16(b, 28, 0); })},
      // The header disagrees with the bitstream's own size.
      {"vp8-bigger-than-data", patched(v, [&](Bytes& b) { put_le16(b, 26, 16383); put_le16(b, 28, 16383); })},
      {"vp8-partition-size", patched(v, [&](Bytes& b) { b[20] |= 0xE0; b[21] = 0xFF; b[22] = 0xFF; })},
      {"vp8-garbage", patched(v, [&](Bytes& b) {
         for (std::size_t i = a.data_begin; i < b.size(); ++i) b[i] = std::uint8_t(i * 91 % 253);
       }), Want::either},
  };
}

// The lossless header claiming the largest WebP, 16384 x 16384, over the
// few bytes of data of a small image.
Bytes vp8l_claiming_largest(const Bytes& v) {
  return patched(v, [&](Bytes& b) {
    b[21] = 0xFF;
    b[22] = 0xFF;
    b[23] = 0xFF;
    b[24] = std::uint8_t((b[24] & 0xF0) | 0x0F);
  });
}

std::vector<Variant> webp_lossless_faults(const Anatomy& a) {
  const Bytes& v = a.bytes;
  return {
      {"vp8l-signature", patched(v, [&](Bytes& b) { b[20] = 0; })},
      {"vp8l-version", patched(v, [&](Bytes& b) { b[24] |= 0x20; })},
      {"vp8l-chunk-size-large", patched(v, [&](Bytes& b) { put_le32(b, 16, std::uint32_t(b.size() * 2)); })},
      {"vp8l-bigger-than-data", vp8l_claiming_largest(v)},
      {"vp8l-all-ones", patched(v, [&](Bytes& b) { std::fill(b.begin() + 25, b.end(), 0xFF); })},
      {"vp8l-garbage", patched(v, [&](Bytes& b) {
         for (std::size_t i = a.data_begin; i < b.size(); ++i) b[i] = std::uint8_t(i * 91 % 253);
       }), Want::either},
  };
}

// A small BMP of our own making: 40-byte info header, palette, then `data`.
Bytes bmp(int width, int height, int bpp, std::uint32_t compression, const std::vector<std::uint32_t>& palette,
          const Bytes& data) {
  const std::uint32_t offset = 14 + 40 + 4 * std::uint32_t(palette.size());
  Bytes b(offset, 0);
  b[0] = 'B', b[1] = 'M';
  put_le32(b, 2, offset + std::uint32_t(data.size()));
  put_le32(b, 10, offset);
  put_le32(b, 14, 40);
  put_le32(b, 18, std::uint32_t(width));
  put_le32(b, 22, std::uint32_t(height));
  put_le16(b, 26, 1);
  put_le16(b, 28, std::uint32_t(bpp));
  put_le32(b, 30, compression);
  put_le32(b, 34, std::uint32_t(data.size()));
  put_le32(b, 46, std::uint32_t(palette.size()));
  for (std::size_t i = 0; i < palette.size(); ++i) put_le32(b, 54 + 4 * i, palette[i]);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

std::vector<Variant> bmp_faults(const Anatomy& a) {
  const Bytes& v = a.bytes;
  const std::vector<std::uint32_t> two = {0x000000, 0xFFFFFF};
  constexpr std::uint32_t kRle8 = 1, kRle4 = 2;
  // 4 x 2 pixels, 8 bits: rows of 4 indices, no padding needed.
  const Bytes rows8 = {0, 1, 1, 0, 1, 0, 0, 1};
  // The same in RLE8: a run of 4, end of line, a literal run of 4, end of bitmap.
  const Bytes rle8 = {4, 1, 0, 0, 0, 4, 1, 0, 0, 1, 0, 1};
  return {
      // The hand-made files are valid apart from their one fault.
      {"bmp-8bit-valid", bmp(4, 2, 8, 0, two, rows8), Want::ok},
      {"bmp-rle8-valid", bmp(4, 2, 8, kRle8, two, rle8), Want::ok},
      {"bmp-rle4-valid", bmp(4, 2, 4, kRle4, two, {4, 0x01, 0, 0, 4, 0x10, 0, 1}), Want::ok},
      {"bmp-index-past-palette", bmp(4, 2, 8, 0, two, {0, 1, 5, 0, 1, 0, 0, 1}), Want::err, "palette index 5"},
      {"bmp-4bit-index-past-palette", bmp(4, 2, 4, 0, {0, 0xFF, 0xFF00}, {0x01, 0x2F, 0, 0, 0x10, 0x20, 0, 0}),
       Want::err, "palette index 15"},
      {"bmp-1bit-index-past-palette", bmp(8, 1, 1, 0, {0x123456}, {0x80, 0, 0, 0}), Want::err, "palette index 1"},
      {"bmp-rle8-index-past-palette", bmp(4, 2, 8, kRle8, two, {4, 9, 0, 0, 4, 1, 0, 1}), Want::err, "palette index 9"},
      {"bmp-rle8-run-past-row", bmp(4, 2, 8, kRle8, two, {200, 1, 0, 0, 0, 1}), Want::err,
       "past the end of stored row"},
      {"bmp-rle8-runs-past-row", bmp(4, 2, 8, kRle8, two, {3, 1, 3, 1, 0, 1}), Want::err, "past the end of stored row"},
      {"bmp-rle4-run-past-row", bmp(4, 2, 4, kRle4, two, {9, 0x01, 0, 1}), Want::err, "past the end of stored row"},
      {"bmp-rle8-literal-past-row", bmp(4, 2, 8, kRle8, two, {0, 6, 1, 1, 1, 1, 1, 1, 0, 1}), Want::err,
       "past the end of stored row"},
      {"bmp-rle8-rows-past-end", bmp(4, 2, 8, kRle8, two, {4, 1, 0, 0, 4, 1, 0, 0, 4, 1, 0, 0, 4, 1, 0, 1}), Want::err,
       "past"},
      {"bmp-rle8-delta-past-image", bmp(4, 2, 8, kRle8, two, {0, 2, 9, 0, 0, 1}), Want::err, "delta"},
      {"bmp-rle8-delta-past-last-row", bmp(4, 2, 8, kRle8, two, {0, 2, 0, 7, 0, 1}), Want::err, "delta"},
      {"bmp-rle8-cut-in-literal", bmp(4, 2, 8, kRle8, two, {0, 4, 1}), Want::err, "ends inside"},
      {"bmp-rle8-no-end", bmp(4, 2, 8, kRle8, two, {4, 1, 0, 0}), Want::err, "ends at stored row"},
      {"bmp-rle8-at-24-bits", patched(v, [&](Bytes& b) { put_le32(b, 30, kRle8); }), Want::err, "does not fit"},
      {"bmp-offset-past-end", patched(v, [&](Bytes& b) { put_le32(b, 10, std::uint32_t(b.size() + 10)); }), Want::err,
       "past the end of the file"},
      {"bmp-offset-in-headers", patched(v, [&](Bytes& b) { put_le32(b, 10, 20); }), Want::err, "inside its headers"},
      {"bmp-offset-near-end", patched(v, [&](Bytes& b) { put_le32(b, 10, std::uint32_t(b.size() - 100)); }), Want::err,
       "truncated"},
      {"bmp-palette-offset-short", bmp(4, 2, 8, 0, {}, rows8), Want::err, "palette is empty"},
      {"bmp-header-size-41", patched(v, [&](Bytes& b) { put_le32(b, 14, 41); }), Want::err, "not supported"},
      {"bmp-header-size-huge", patched(v, [&](Bytes& b) { put_le32(b, 14, 0xFFFFFFF0); }), Want::err, "not supported"},
      {"bmp-bpp-7", patched(v, [&](Bytes& b) { put_le16(b, 28, 7); }), Want::err, "not supported"},
      {"bmp-bpp-0", patched(v, [&](Bytes& b) { put_le16(b, 28, 0); }), Want::err, "not supported"},
      {"bmp-compression-9", patched(v, [&](Bytes& b) { put_le32(b, 30, 9); }), Want::err, "not supported"},
      {"bmp-bitfields-mask-gap", patched(bmp(2, 1, 32, 3, {}, Bytes(8, 0x7F)), [&](Bytes& b) {
         // BI_BITFIELDS after a 40-byte header: three masks before the pixels.
         b.insert(b.begin() + 54, 12, 0);
         put_le32(b, 54, 0x00F0F000);  // red: two runs of bits
         put_le32(b, 58, 0x0000FF00);
         put_le32(b, 62, 0x000000FF);
         put_le32(b, 10, 66);
       }), Want::err, "not one run of bits"},
      {"bmp-zero-width", patched(v, [&](Bytes& b) { put_le32(b, 18, 0); }), Want::err, "invalid image size"},
      {"bmp-zero-height", patched(v, [&](Bytes& b) { put_le32(b, 22, 0); }), Want::err, "invalid image size"},
      {"bmp-negative-width", patched(v, [&](Bytes& b) { put_le32(b, 18, 0xFFFFFFF0); }), Want::err,
       "invalid image size"},
      {"bmp-huge", patched(v, [&](Bytes& b) { put_le32(b, 18, 100000); put_le32(b, 22, 100000); }), Want::err, kLimit},
      {"bmp-most-negative-height", patched(v, [&](Bytes& b) { put_le32(b, 22, 0x80000000); }), Want::err, kLimit},
  };
}

// ---------------------------------------------------------------- [runner]

struct FormatCase {
  const char* name;
  Anatomy (*anatomy)();
  SweepRules rules;
  std::vector<Variant> (*faults)(const Anatomy&);
};

// Test names and failure messages show the format by its name.
void PrintTo(const FormatCase& format, std::ostream* os) { *os << format.name; }

// PNG checks every chunk's CRC, and its pixels pass through zlib's check.
// GIF's palette and the uncompressed pixels of BMP and TIFF can take any
// bit; a flip in the headers of the formats without checksums may still
// describe a valid image (a resolution, a reserved field).
const FormatCase kFormats[] = {
    {"bmp", bmp_anatomy, {Want::either, Want::ok}, bmp_faults},
    {"gif", gif_anatomy, {Want::either, Want::either}, gif_faults},
    {"jpeg", jpeg_anatomy, {Want::either, Want::either}, jpeg_faults},
    {"png", png_anatomy, {Want::err, Want::err}, png_faults},
    {"tiff", tiff_anatomy, {Want::either, Want::ok}, tiff_faults},
    {"webp_lossy", webp_lossy_anatomy, {Want::either, Want::either}, webp_lossy_faults},
    {"webp_lossless", webp_lossless_anatomy, {Want::either, Want::either}, webp_lossless_faults},
};

class BrokenFiles : public testing::Window, public ::testing::WithParamInterface<FormatCase> {
 protected:
  void SetUp() override {
    Window::SetUp();
    // Small outputs keep the few hundred cases quick; 40 is no source's width.
    app()._width_var.set("40");
  }

  // Drops `v` as the one file of a batch, once beside its output and once
  // to be written over, and checks the one line and the folder afterwards.
  void check(const Variant& v, const std::string& ext) {
    for (const bool suffix : {true, false}) {
      SCOPED_TRACE(v.label + ext + (suffix ? " with the suffix" : " written over"));
      const fs::path folder = dir_.path() / std::to_string(folders_++);
      fs::create_directory(folder);
      const std::string name = v.label + ext;
      const std::string source = (folder / name).string();
      write_bytes(source, v.bytes);
      app()._suffix_var.set(suffix ? 1 : 0);

      const std::size_t before = app().log_lines().size();
      {
        testing::HangGuard guard(name, 120);
        app()._process_files({source});
      }
      const std::vector<OrnavelApp::LogLine> lines = app().log_lines();
      ASSERT_EQ(lines.size(), before + 1);
      const OrnavelApp::LogLine& line = lines.back();
      if (line.tag == "err") {
        EXPECT_NE(v.want, Want::ok) << "have \"" << line.text << "\", want an ok line";
        testing::expect_err_line(line, name, v.says);
        EXPECT_EQ(listing(folder), std::set<std::string>{name});
        EXPECT_TRUE(read_bytes(source) == v.bytes) << "the original changed";
        ++errors_;
      } else {
        EXPECT_EQ(line.tag, "ok") << line.text;
        EXPECT_NE(v.want, Want::err) << "have \"" << line.text << "\", want an err line";
        const std::string out = v.label + "_resized" + ext;
        const std::set<std::string> want = suffix ? std::set<std::string>{name, out} : std::set<std::string>{name};
        EXPECT_EQ(listing(folder), want);
        if (suffix) {
          EXPECT_TRUE(read_bytes(source) == v.bytes) << "the original changed";
        }
      }
      fs::remove_all(folder);
    }
  }

  ScratchDir dir_;
  int folders_ = 0;
  int errors_ = 0;
};

// ---------------------------------------------------------------- [tests]

TEST_P(BrokenFiles, EachGivesOneLineAndLosesNothing) {
  const FormatCase& format = GetParam();
  Anatomy a = format.anatomy();
  if (a.needed == 0) a.needed = a.bytes.size();
  ASSERT_LT(a.data_begin, a.data_end);
  ASSERT_LE(a.data_end, a.bytes.size());
  // The untouched file is fine: the damage below is what fails.
  check({a.label + "-valid", a.bytes, Want::ok}, a.ext);
  std::vector<Variant> variants = sweep(a, format.rules);
  for (Variant& v : format.faults(a)) variants.push_back(std::move(v));
  for (const Variant& v : variants) check(v, a.ext);
  // Every err line left the counter where it was; the ok lines counted.
  const int oks = int(2 * (variants.size() + 1)) - errors_;
  EXPECT_EQ(app()._processed, oks);
}

INSTANTIATE_TEST_SUITE_P(AllFormats, BrokenFiles, ::testing::ValuesIn(kFormats),
                         [](const ::testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.name); });

// Small files that claim the largest size we accept, 16384 x 16384 (WebP:
// 16383, its own limit), over a few bytes of pixel data, with the most their
// batch run may add to the peak resident size. Rows stream through the
// resampler, so a band of rows is all most formats hold. Run-length BMP and
// interlaced GIF data cannot be entered at a row: their decoders hold one
// palette index per claimed pixel, 256 MiB here, and nothing more.
struct Claim {
  Variant variant;
  const char* ext;
  long long bound;
};

std::vector<Claim> huge_claims() {
  constexpr std::uint32_t kSide = 16384;
  constexpr long long kBand = 32ll << 20;
  constexpr long long kIndices = (long long)kSide * kSide + kBand;
  const Anatomy png = png_anatomy(), jpeg = jpeg_anatomy(), gif = gif_anatomy(), tiff = tiff_anatomy(),
                vp8 = webp_lossy_anatomy(), vp8l = webp_lossless_anatomy(), bmp24 = bmp_anatomy();
  const GifLayout g = gif_layout(gif.bytes);
  const auto png_size = [&](bool interlaced) {
    return patched(png.bytes, [&](Bytes& b) {
      const PngChunk ihdr = png_chunk(b, "IHDR");
      put_be32(b, ihdr.at + 8, kSide);
      put_be32(b, ihdr.at + 12, kSide);
      b[ihdr.at + 20] = interlaced ? 1 : 0;
      png_fix_crc(b, "IHDR");
    });
  };
  const auto jpeg_size = [&](std::uint8_t sof) {
    return patched(jpeg.bytes, [&](Bytes& b) {
      const JpegSegment s = jpeg_segment(b, 0xC0);
      b[s.at + 1] = sof;
      put_be16(b, s.at + 5, kSide);
      put_be16(b, s.at + 7, kSide);
    });
  };
  const auto gif_frame = [&](bool interlaced) {
    return patched(gif.bytes, [&](Bytes& b) {
      put_le16(b, 6, kSide);
      put_le16(b, 8, kSide);
      put_le16(b, g.descriptor_at + 5, kSide);
      put_le16(b, g.descriptor_at + 7, kSide);
      if (interlaced) b[g.descriptor_at + 9] |= 0x40;
    });
  };
  const auto bmp_size = patched(bmp24.bytes, [&](Bytes& b) {
    put_le32(b, 18, kSide);
    put_le32(b, 22, kSide);
  });
  const auto gif_screen = patched(gif.bytes, [&](Bytes& b) {
    put_le16(b, 6, kSide);
    put_le16(b, 8, kSide);
  });
  const auto tiff_size = patched(tiff.bytes, [&](Bytes& b) {
    tiff_set(b, kTiffWidth, kSide);
    tiff_set(b, kTiffHeight, kSide);
  });
  const auto vp8_size = patched(vp8.bytes, [&](Bytes& b) {
    put_le16(b, 26, kSide - 1);
    put_le16(b, 28, kSide - 1);
  });
  return {
      {{"huge-bmp", bmp_size}, ".bmp", kBand},
      {{"huge-bmp-rle8", bmp(kSide, kSide, 8, 1, {0, 0xFFFFFF}, {4, 1, 0, 0})}, ".bmp", kIndices},
      {{"huge-gif", gif_frame(false)}, ".gif", kBand},
      {{"huge-gif-interlaced", gif_frame(true)}, ".gif", kIndices},
      // A huge screen with the small frame in its corner is a valid image.
      {{"huge-gif-screen", gif_screen, Want::ok}, ".gif", kBand},
      {{"huge-jpeg", jpeg_size(0xC0)}, ".jpg", kBand},
      {{"huge-jpeg-progressive", jpeg_size(0xC2)}, ".jpg", kBand},
      {{"huge-png", png_size(false)}, ".png", kBand},
      {{"huge-png-interlaced", png_size(true)}, ".png", kBand},
      {{"huge-tiff", tiff_size}, ".tif", kBand},
      {{"huge-vp8", vp8_size}, ".webp", kBand},
      {{"huge-vp8l", vp8l_claiming_largest(vp8l.bytes)}, ".webp", kBand},
  };
}

// Under a sanitizer the outcomes are still checked; the memory is not.
TEST_F(BrokenFiles, HugeClaimsKeepMemoryBounded) {
  const bool measure = testing::kResidentSizeMeaningful && testing::reset_peak_resident();
  for (const Claim& claim : huge_claims()) {
    testing::reset_peak_resident();
    const long long before = testing::resident_bytes();
    check(claim.variant, claim.ext);
    const long long growth = testing::peak_resident_bytes() - before;
    if (measure) {
      EXPECT_LT(growth, claim.bound) << claim.variant.label << ": have " << (growth >> 20) << " MiB, want under "
                                     << (claim.bound >> 20) << " MiB";
    }
  }
  if (!measure) GTEST_SKIP() << "outcomes checked; peak memory not measurable in this build or on this kernel";
}

}  // namespace
}  // namespace ornavel
