#pragma once
// How a TIFF's stored samples become the pixels its decoder delivers, as
// pure functions over bytes: the layout its first directory describes, the
// plan made of it once (levels, palette, colour conversions), and the
// conversion of a row. Nothing here reads a file: tiff.cpp gathers the
// tags through libtiff and hands over the decoded rows.
//
// Up to 8 bits per sample becomes 8 bits, deeper integers 16 bits; gray and
// RGB floats stay floats (depth 32), CMYK floats become 16 bits; palette,
// YCbCr and CIE L*a*b* become 8-bit RGB; CMYK stays CMYK; an alpha sample
// is kept, the colour no longer premultiplied by it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "imaging/image.h"

namespace imaging::tiff {

// More samples per pixel than this (multispectral scans and the like) are
// refused before any buffer is sized by them.
inline constexpr int kMaxSamplesPerPixel = 8;

// What the first directory says of the samples, libtiff's defaults filled
// in. `photometric` is what the codec delivers: new-style JPEG gives RGB
// for YCbCr, and SGILog gives RGB or gray for LogLuv and LogL.
struct Layout {
  int photometric = 1;     // PHOTOMETRIC_MINISBLACK
  int bits = 1;
  int samples = 1;
  int sample_format = 1;   // SAMPLEFORMAT_UINT
  bool planar = false;     // one plane per sample
  int first_extra = -1;    // EXTRASAMPLE_* of the first extra sample; -1 without one
  int inkset = 1;          // INKSET_CMYK
  std::vector<std::uint16_t> colormap;  // red, green, then blue, 2^bits each; empty without one
  std::array<float, 3> ycbcr_coefficients = {0.299F, 0.587F, 0.114F};  // libtiff's defaults
  std::array<float, 6> reference_black_white = {0, 255, 128, 255, 128, 255};
  int ycbcr_h = 2, ycbcr_v = 2;          // YCbCrSubsampling
  std::array<float, 2> white_point = {0, 0};  // x and y; none when y is not above 0
};

enum class Kind { gray, rgb, palette, cmyk, ycbcr, cielab };

struct ColourTables;  // libtiff's YCbCr and CIE L*a*b* conversions

// The conversion of one layout, made once.
struct Plan {
  Kind kind = Kind::gray;
  int bits = 8;
  int sample_format = 1;
  int samples = 1;          // per pixel, in the file
  int colours = 1;          // colour samples among them: 1, 3 or 4
  bool alpha = false;       // the first extra sample is alpha
  bool associated = false;  // ... and the colour is premultiplied by it
  bool inverted = false;    // min-is-white
  bool planar = false;
  int ycc_h = 0, ycc_v = 0; // packed YCbCr: units of h x v luma values and one Cb and Cr; 0 when not
  bool floats = false;      // delivered as floats
  bool copy_rows = false;   // rows are delivered as stored
  PixelFormat pixels;       // what is delivered
  std::uint32_t out_max = 255;
  std::vector<std::uint16_t> levels;   // integers up to 16 bits: value to level
  std::vector<std::uint8_t> palette;   // index to RGB
  std::shared_ptr<const ColourTables> tables;
};

// Throws Error{unsupported} for a layout that is not read, and
// Error{malformed} for one that makes no sense ("reading TIFF: ...").
Plan make_plan(const Layout& layout);

// Converts one row of `width` pixels into `out`, in plan.pixels. rows[p]
// is the row of plane p (the one row when contiguous); each may be read 2
// bytes past its last sample.
void convert_row(const Plan& plan, const std::uint8_t* const* rows, std::size_t width, std::uint8_t* out);

// Converts packed YCbCr, as decoded from one strip or tile `across` pixels
// wide (units of h x v luma values followed by Cb and Cr, a row of units
// side by side), into the RGB of its first `columns` x `rows` pixels, at
// `out`, rows `out_row` bytes apart.
void ycbcr_units(const Plan& plan, const std::uint8_t* data, std::uint32_t across, std::uint32_t columns,
                 std::uint32_t rows, std::uint8_t* out, std::size_t out_row);

}  // namespace imaging::tiff
