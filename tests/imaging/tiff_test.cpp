/*
 * Checks the TIFF codec against files that libtiff writes or that are patched byte by byte, so
 * mistakes shared by the codec's reader and writer can still show. Local helpers turn raw samples
 * or an Image into a TIFF of a chosen layout inside a scratch directory. The tests then decode
 * that file through the codec and compare pixels, or expect an Error with a given kind or wording.
 * Damage tests take a good file, find a directory entry or strip by its byte position, alter a
 * copy and decode it. A libtiff handle has to be closed before its file is read back, which is why
 * handles live in short scopes.
 */
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "imaging/formats/codec.h"
#include "imaging/error.h"
#include "tests/imaging/handmade.h"
#include "tests/imaging/testing.h"
#include "tests/imaging/tiff_layouts.h"

namespace imaging {
namespace {

using testing::ScratchDir;
using testing::max_difference;
using testing::pattern_image;
using testing::read_bytes;
using testing::write_bytes;
using testing::write_tiff;

const Codec& codec() { return tiff_codec(); }

// The testing:: qualifier selects the shared helper that takes the codec as an argument; the bare
// name would mean this wrapper.
Image decode_sliced(const std::string& path) { return testing::decode_sliced(codec(), path); }
Error decode_error(const std::string& path) { return testing::decode_error(codec(), path); }

// Deleter that ties a libtiff handle to a unique_ptr. For a file being written, TIFFClose also
// flushes buffered data and the directory, so the file is complete only once the pointer has gone
// out of scope.
struct TiffCloser {
  void operator()(TIFF* t) const { TIFFClose(t); }
};

// Writes `samples` (rows of `width` pixels of `spp` samples, contiguous, at
// `bits` per sample) with libtiff itself, in strips of 3 rows or 16x16
// tiles, contiguous or planar. `fields` sets the remaining tags.
struct Layout {
  // The members are filled by position in the tests' braces, so their order matters:
  // {COMPRESSION_LZW, false, true, true} means LZW, contiguous, tiled, big-endian.
  std::uint16_t compression = COMPRESSION_NONE;
  bool planar = false;
  bool tiled = false;
  bool big_endian = false;
};

// The ASSERT macros return from this helper alone: a failure in here is recorded, but the calling
// test carries on with whatever file was left. The samples must be packed rows without padding.
// Depths below 8 bits work only as contiguous strips, because the other paths pick out samples at
// whole-byte positions.
void write_libtiff(const std::string& path, int width, int height, int spp, int bits, const std::uint8_t* samples,
                   const Layout& layout, const std::function<void(TIFF*)>& fields) {
  // In libtiff's open mode, "b" after the "w" asks for big-endian output and "l" for
  // little-endian, whatever the host is. The samples are handed over in host order and libtiff
  // swaps them when needed.
  std::unique_ptr<TIFF, TiffCloser> t(TIFFOpen(path.c_str(), layout.big_endian ? "wb" : "wl"));
  ASSERT_TRUE(t);
  TIFFSetField(t.get(), TIFFTAG_IMAGEWIDTH, std::uint32_t(width));
  TIFFSetField(t.get(), TIFFTAG_IMAGELENGTH, std::uint32_t(height));
  TIFFSetField(t.get(), TIFFTAG_BITSPERSAMPLE, std::uint16_t(bits));
  TIFFSetField(t.get(), TIFFTAG_SAMPLESPERPIXEL, std::uint16_t(spp));
  // Compression has to be set before the callback runs, because libtiff only knows codec tags such
  // as Predictor or JpegColorMode once the codec is chosen.
  TIFFSetField(t.get(), TIFFTAG_COMPRESSION, layout.compression);
  TIFFSetField(t.get(), TIFFTAG_PLANARCONFIG, layout.planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
  // Runs after the basic tags and before any pixel is written, since tags that shape the data
  // can't be changed once writing has begun. ExtraSamples also relies on SamplesPerPixel being set
  // already.
  fields(t.get());
  // Bytes per sample: 8 bits give 1 and 16 bits give 2. Below 8 bits the division yields 0 and is
  // replaced by 1, so that later sizes don't become zero.
  const std::size_t bytes = std::size_t(bits) / 8 ? std::size_t(bits) / 8 : 1;
  const std::size_t pixel = std::size_t(spp) * bytes;  // bytes per pixel for 8 and 16 bits
  // Packed rows are rounded up to a whole byte: 10 pixels of one 1-bit sample take (10 + 7) / 8 =
  // 2 bytes. At 8 or 16 bits no rounding is needed, so 24 RGB pixels of 8 bits take 72.
  const std::size_t row_bytes = bits < 8 ? (std::size_t(width) * spp * bits + 7) / 8 : width * pixel;
  const int planes = layout.planar ? spp : 1;
  const std::size_t unit = layout.planar ? bytes : pixel;  // bytes per pixel in one plane
  // Picks plane `p` of pixel (x, y) out of the contiguous samples.
  auto sample_at = [&](int p, int x, int y, std::uint8_t* out) {
    const std::uint8_t* src = samples + std::size_t(y) * row_bytes + std::size_t(x) * pixel;
    std::memcpy(out, layout.planar ? src + std::size_t(p) * bytes : src, unit);
  };
  if (layout.tiled) {
    // TIFF requires tile sides to be multiples of 16, so this is the smallest tile allowed and
    // keeps the test images small while still spanning several tiles.
    TIFFSetField(t.get(), TIFFTAG_TILEWIDTH, 16u);
    TIFFSetField(t.get(), TIFFTAG_TILELENGTH, 16u);
    std::vector<std::uint8_t> tile(16 * 16 * unit);
    for (int p = 0; p < planes; ++p) {
      for (int ty = 0; ty < height; ty += 16) {
        for (int tx = 0; tx < width; tx += 16) {
          // Tiles at the right and bottom edges are written at full size, so the part outside the
          // image must be cleared or it would hold pixels of the previous tile. libtiff may also
          // change the buffer it is given, another reason to refill it for each tile.
          std::fill(tile.begin(), tile.end(), 0);
          for (int y = ty; y < std::min(ty + 16, height); ++y) {
            for (int x = tx; x < std::min(tx + 16, width); ++x) {
              // The position inside the tile is relative to its corner: pixel (33, 17) lies in the
              // tile at (32, 16), at row 1 and column 1, which is index 1 * 16 + 1 = 17 times the
              // unit size.
              sample_at(p, x, y, &tile[(std::size_t(y - ty) * 16 + std::size_t(x - tx)) * unit]);
            }
          }
          ASSERT_GE(TIFFWriteTile(t.get(), tile.data(), std::uint32_t(tx), std::uint32_t(ty), 0, std::uint16_t(p)), 0);
        }
      }
    }
  } else {
    std::uint32_t rows = 0;
    // The lookup fails when the callback has not set RowsPerStrip, and only then do 3 rows apply.
    // Tests that need one strip for the whole image set the tag themselves.
    if (!TIFFGetField(t.get(), TIFFTAG_ROWSPERSTRIP, &rows)) TIFFSetField(t.get(), TIFFTAG_ROWSPERSTRIP, 3u);
    // Rows go through this copy because libtiff may swap or filter the buffer in place, while the
    // caller's samples are const and are compared with the decoded result later.
    std::vector<std::uint8_t> line(row_bytes);
    // Planes are the outer loop because they are stored one after another: all rows of plane 0 are
    // written before plane 1 starts. Contiguous data counts as a single plane holding whole
    // pixels.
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
  // Width, height, channels and depth come from the image itself, so its data must be laid out as
  // packed rows, which is how write_libtiff steps through it.
  const PixelFormat f = image.format();
  write_libtiff(path, image.width(), image.height(), f.channels(), f.depth, image.data(), layout, [&](TIFF* t) {
    const bool gray = f.model == ColorModel::gray || f.model == ColorModel::gray_alpha;
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, gray ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
    // The horizontal predictor stores differences between neighbouring pixels, so the decoder must
    // add them up again after decompression. Predictor is a codec tag that libtiff does not define
    // for uncompressed or PackBits files, so it is set just for these two.
    if (layout.compression == COMPRESSION_LZW || layout.compression == COMPRESSION_ADOBE_DEFLATE) {
      TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    }
    if (f.has_alpha()) {
      // Tells the reader that the last channel is alpha and of which kind. The default means
      // straight alpha, so the colours are to come back without any division.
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
      // The codec must accept the format as it is. If it substituted another one, the exact
      // comparison below would be between different formats.
      ASSERT_TRUE(codec().writable(format) == format);
      const Image source = pattern_image(45, 31, format);
      testing::encode_file(codec(), source, dir.file("out.tif"));
      EXPECT_EQ(max_difference(decode_sliced(dir.file("out.tif")), source), 0);
    }
  }
  // The writer offers RGB in place of CMYK. The extra parentheses keep the commas inside the
  // braces from splitting the macro's argument.
  EXPECT_TRUE((codec().writable({ColorModel::cmyk, 8}) == PixelFormat{ColorModel::rgb, 8}));
}

// The Orientation tag is reported as an EXIF block holding it alone, and a
// TIFF written with an EXIF block stores that block's orientation, so the
// tag survives a round trip; the pixels are not turned.
TEST(TiffTest, OrientationTagSurvivesAsTheExifOrientation) {
  ScratchDir dir;
  const Image source = pattern_image(6, 4, {ColorModel::rgb, 8});
  {
    // A 1x1 file without an Orientation tag, used at the end of the test. The enclosing block
    // closes the handle so that the file is complete before it is opened again.
    std::unique_ptr<TIFF, TiffCloser> t(TIFFOpen(dir.file("plain.tif").c_str(), "w"));
    TIFFSetField(t.get(), TIFFTAG_IMAGEWIDTH, 1u);
    TIFFSetField(t.get(), TIFFTAG_IMAGELENGTH, 1u);
    TIFFSetField(t.get(), TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t.get(), TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    const std::uint8_t pixel = 0;
    TIFFWriteScanline(t.get(), const_cast<std::uint8_t*>(&pixel), 0, 0);
  }
  write_libtiff(dir.file("turned.tif"), 6, 4, 3, 8, source.data(), {}, [](TIFF* t) {
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_RIGHTTOP);
  });
  File file(std::fopen(dir.file("turned.tif").c_str(), "rb"));
  auto decoder = codec().open(std::move(file));
  // A complete little-endian TIFF header and directory in 26 bytes: byte order, 42, directory
  // offset 8, one entry, then a zero next-directory offset. The entry is tag 0x0112, type 3
  // (SHORT), count 1, value 6, which is ORIENTATION_RIGHTTOP.
  const std::vector<std::uint8_t> want = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0,
                                          0, 0, 6, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(decoder->header().exif, want);
  const Image pixels = testing::decode_all(*decoder);
  EXPECT_EQ(max_difference(pixels, source), 0) << "rows as stored";

  testing::encode_file(codec(), pixels, dir.file("out.tif"), decoder->header().exif);
  // Read back through libtiff instead of the codec, so a mistake shared by the codec's reader and
  // writer can't hide. TIFFGetField fails when the tag is absent, so the ASSERT proves that it was
  // stored.
  std::unique_ptr<TIFF, TiffCloser> back(TIFFOpen(dir.file("out.tif").c_str(), "r"));
  std::uint16_t orientation = 0;
  ASSERT_TRUE(TIFFGetField(back.get(), TIFFTAG_ORIENTATION, &orientation));
  EXPECT_EQ(orientation, ORIENTATION_RIGHTTOP);

  // No tag, no block; and a big-endian EXIF block from another format
  // gives its orientation too.
  File plain(std::fopen(dir.file("plain.tif").c_str(), "rb"));
  EXPECT_TRUE(codec().open(std::move(plain))->header().exif.empty());
  // A SHORT sits at the front of the four-byte value field, so in big-endian order 8 is stored as
  // 0, 8, 0, 0. Reading the field as one 32-bit number would give 524288 instead of 8.
  const std::vector<std::uint8_t> big_endian = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0,
                                                0, 1, 0, 8, 0, 0, 0, 0, 0, 0};
  testing::encode_file(codec(), pixels, dir.file("out2.tif"), big_endian);
  std::unique_ptr<TIFF, TiffCloser> back2(TIFFOpen(dir.file("out2.tif").c_str(), "r"));
  ASSERT_TRUE(TIFFGetField(back2.get(), TIFFTAG_ORIENTATION, &orientation));
  EXPECT_EQ(orientation, ORIENTATION_LEFTBOT);
}

TEST(TiffTest, ReadsStripsTilesPlanesAndCompressionsDirectly) {
  struct Case {
    const char* name;
    PixelFormat format;
    Layout layout;
  };
  // Each row pairs a pixel format with a compression and a strip, tile or plane arrangement. LZMA
  // and LERC are optional parts of libtiff, so the library linked here must have been built with
  // them.
  const Case cases[] = {
      {"rgb8 lzw strips", {ColorModel::rgb, 8}, {COMPRESSION_LZW, false, false, false}},
      {"rgba16 deflate tiles", {ColorModel::rgba, 16}, {COMPRESSION_ADOBE_DEFLATE, false, true, false}},
      {"rgb16 planar strips big-endian", {ColorModel::rgb, 16}, {COMPRESSION_NONE, true, false, true}},
      {"rgba8 planar tiles packbits", {ColorModel::rgba, 8}, {COMPRESSION_PACKBITS, true, true, false}},
      {"gray16 lzw tiles big-endian", {ColorModel::gray, 16}, {COMPRESSION_LZW, false, true, true}},
      {"gray_alpha8 planar deflate strips", {ColorModel::gray_alpha, 8}, {COMPRESSION_ADOBE_DEFLATE, true, false, false}},
      {"rgb16 lzma strips", {ColorModel::rgb, 16}, {COMPRESSION_LZMA, false, false, false}},
      {"rgba8 lerc tiles", {ColorModel::rgba, 8}, {COMPRESSION_LERC, false, true, false}},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 37 x 21 leaves partial strips and tiles at the right and bottom.
    const Image source = pattern_image(37, 21, c.format);
    write_image_libtiff(dir.file("in.tif"), source, c.layout);
    const Image decoded = decode_sliced(dir.file("in.tif"));
    // No difference is tolerated because these compressions lose nothing as used here; LERC's
    // default error limit is zero.
    EXPECT_EQ(max_difference(decoded, source), 0);
  }
}

TEST(TiffTest, UndoesMinIsWhiteAndPremultipliedAlpha) {
  ScratchDir dir;
  // With MinIsWhite the scale runs backwards, so a decoded sample is 255 minus the stored one: 0
  // becomes 255, 255 becomes 0 and 100 becomes 155.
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
  // Straight colour is the stored value times 255 / alpha, rounded to nearest: 100 gives 199.2 and
  // so 199, 50 gives 99.6 and so 100, 128 gives 255. The second pixel has alpha 0, where no
  // division is possible, and its stored 7s must come out as 0.
  const std::uint8_t want[] = {199, 100, 255, 128, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(rgba.row(0), want, sizeof want), 0);
}

// Every layout libtiff decodes, in strips and tiles that end part-way into
// the image, decoded in uneven slices: each sample as the layout's rule says,
// and each pixel within one level of libtiff's own RGBA reader.
TEST(TiffTest, ReadsEveryLayoutAsTheReferenceDecoderDoes) {
  ScratchDir dir;
  for (const testing::TiffLayout& l : testing::tiff_layouts()) {
    SCOPED_TRACE(l.name);
    const testing::SampleValue value = testing::layout_pattern(l);
    const std::string path = dir.file(std::string(l.name) + ".tif");
    write_tiff(path, l, 37, 21, value);
    // Declared outside the try block because the checks after it need the image. An Error is
    // recorded as a failure of this layout and the loop moves on, so the remaining layouts are
    // still tested.
    Image decoded;
    try {
      decoded = decode_sliced(path);
    } catch (const Error& e) {
      ADD_FAILURE() << e.what();
      continue;
    }
    EXPECT_TRUE(decoded.format() == l.delivered) << "model " << int(decoded.format().model) << " depth "
                                                 << decoded.format().depth;
    const int n = decoded.format().channels();
    for (int y = 0; y < 21; ++y) {
      for (int x = 0; x < 37; ++x) {
        // An empty result means there is no exact expectation for this pixel, and the channel loop
        // is skipped. Otherwise the samples are compared as doubles without tolerance.
        const std::vector<double> want = testing::expected_pixel(l, value, x, y);
        for (int c = 0; c < n && !want.empty(); ++c) {
          const double have = testing::sample_of(decoded, x, y, c);
          if (have != want[std::size_t(c)]) {
            ADD_FAILURE() << "sample " << c << " at " << x << "," << y << ": have " << have << ", want "
                          << want[std::size_t(c)];
            // Leaves all three loops at once, so a wrong layout reports its first bad sample and
            // not hundreds. It also skips the comparison with the reference reader.
            goto next;
          }
        }
      }
    }
    if (!l.reference) continue;
    {
    // The extra block around this part is needed by the goto above: C++ forbids jumping past the
    // initialisation of a variable into its scope, and the block ends that scope before the label.
    const Image reference = testing::rgba_reference(path);
    for (int y = 0; y < 21; ++y) {
      for (int x = 0; x < 37; ++x) {
        const std::array<int, 4> have = testing::as_reference(decoded, x, y);
        for (int c = 0; c < 4; ++c) {
          // The reference holds four interleaved channels per pixel, hence 4 * x + c. One level of
          // difference is allowed for rounding that differs between the two converters.
          if (std::abs(have[std::size_t(c)] - reference.row(y)[4 * x + c]) > 1) {
            ADD_FAILURE() << "channel " << c << " at " << x << "," << y << ": have " << have[std::size_t(c)]
                          << ", want " << int(reference.row(y)[4 * x + c]) << " (reference)";
            goto next;
          }
        }
      }
    }
    }
  next:;
  }
}

TEST(TiffTest, ReadsTheFirstPageOnly) {
  ScratchDir dir;
  const std::string path = dir.file("pages.tif");
  {
    std::unique_ptr<TIFF, TiffCloser> t(TIFFOpen(path.c_str(), "w"));
    // Each page is filled with its own width as the pixel value, so both the size and the samples
    // reveal which page was decoded: 5 for the first, 9 for the second.
    for (std::uint32_t width : {5u, 9u}) {
      TIFFSetField(t.get(), TIFFTAG_IMAGEWIDTH, width);
      TIFFSetField(t.get(), TIFFTAG_IMAGELENGTH, 2u);
      TIFFSetField(t.get(), TIFFTAG_BITSPERSAMPLE, 8);
      TIFFSetField(t.get(), TIFFTAG_SAMPLESPERPIXEL, 1);
      TIFFSetField(t.get(), TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
      std::vector<std::uint8_t> row(width, std::uint8_t(width));
      for (std::uint32_t y = 0; y < 2; ++y) TIFFWriteScanline(t.get(), row.data(), y, 0);
      // Ends the current page and starts an empty directory, which is why the tags are set afresh
      // for each width.
      TIFFWriteDirectory(t.get());
    }
  }
  const Image image = decode_sliced(path);
  EXPECT_EQ(image.width(), 5);
  EXPECT_EQ(image.row(1)[4], 5);
}

using testing::set_tiff_entry;

// A small LZW file made by our own encoder's neighbour, libtiff, with the
// strip offset and size at hand for the broken-input tests.
struct Sample {
  std::vector<std::uint8_t> bytes;
  // Position and length of strip 0 in the file, as libtiff reports them, so that the damage can be
  // aimed at the compressed data.
  std::uint64_t strip_offset = 0, strip_size = 0;
};

Sample lzw_sample(const ScratchDir& dir) {
  // Three rows fit exactly into the writer's default strip height, which makes strip 0 the whole
  // image.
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
    // Changes the bytes in place. It gets a fresh copy of the good file for each case, so damage
    // does not add up from one case to the next.
    std::function<void(std::vector<std::uint8_t>&)> damage;
    ErrorKind kind;
    const char* words;  // part of the message
  };
  // These edits assume a little-endian file whose directory follows the strip data, as the sample
  // is written. Cutting the file in mid-strip therefore removes the directory too. Bytes 4 to 7 of
  // the header hold the directory offset, so the last case makes it 0x7ffffff0.
  const Case cases[] = {
      {"empty", [](auto& b) { b.clear(); }, ErrorKind::truncated, ""},
      {"header only", [](auto& b) { b.resize(8); }, ErrorKind::truncated, ""},
      {"cut before the directory", [&](auto& b) { b.resize(sample.strip_offset + sample.strip_size / 2); },
       ErrorKind::truncated, ""},
      {"strip running past the end", [](auto& b) { set_tiff_entry(b, TIFFTAG_STRIPOFFSETS, std::uint32_t(b.size() - 8)); },
       ErrorKind::truncated, "strip 0 runs past the end of the file"},
      {"strip offset pointing at the header", [](auto& b) { set_tiff_entry(b, TIFFTAG_STRIPOFFSETS, 0); },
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

// Where the values of directory entry `tag` (LONG or SHORT) lie in a
// little-endian classic TIFF, with their type.
std::pair<std::size_t, std::uint16_t> entry_values(const std::vector<std::uint8_t>& bytes, std::uint16_t tag) {
  // Header bytes 4 to 7 give the directory's offset. The fields are copied with memcpy because
  // they need not be aligned, and without swapping, so the host must be little-endian like the
  // file.
  std::uint32_t ifd = 0;
  std::memcpy(&ifd, &bytes[4], 4);
  std::uint16_t entries = 0;
  std::memcpy(&entries, &bytes[ifd], 2);
  for (std::uint16_t i = 0; i < entries; ++i) {
    // A directory is a two-byte entry count followed by 12-byte entries: tag at 0, type at 2,
    // value count at 4, and the value or its offset at 8.
    const std::size_t at = ifd + 2 + 12 * std::size_t(i);
    std::uint16_t have = 0, type = 0;
    std::uint32_t count = 0, value = 0;
    std::memcpy(&have, &bytes[at], 2);
    std::memcpy(&type, &bytes[at + 2], 2);
    std::memcpy(&count, &bytes[at + 4], 4);
    std::memcpy(&value, &bytes[at + 8], 4);
    if (have != tag) continue;
    // Values of up to four bytes are stored in the entry itself, longer ones elsewhere at the
    // given offset. Two SHORTs take 4 bytes and lie at `at + 8`; two LONGs take 8, so the field
    // holds their position.
    const std::size_t size = (type == TIFF_SHORT ? 2 : 4) * std::size_t(count);
    return {size <= 4 ? at + 8 : value, type};
  }
  ADD_FAILURE() << "no tag " << tag;
  return {0, 0};
}

std::uint32_t get_value(const std::vector<std::uint8_t>& bytes, std::uint16_t tag, int i) {
  const auto [at, type] = entry_values(bytes, tag);
  // Starting from zero matters for a SHORT: only the two low bytes are copied and the upper half
  // has to be 0. The index is not checked against the entry's count.
  std::uint32_t v = 0;
  std::memcpy(&v, &bytes[at + std::size_t(i) * (type == TIFF_SHORT ? 2 : 4)], type == TIFF_SHORT ? 2 : 4);
  return v;
}

// Overwrites value `i` in its existing type, so the file keeps its size and layout. For a SHORT
// only the low 16 bits of `v` are stored, so larger values would be cut.
void set_value(std::vector<std::uint8_t>& bytes, std::uint16_t tag, int i, std::uint32_t v) {
  const auto [at, type] = entry_values(bytes, tag);
  std::memcpy(&bytes[at + std::size_t(i) * (type == TIFF_SHORT ? 2 : 4)], &v, type == TIFF_SHORT ? 2 : 4);
}

// Damage is what the data says: a strip that ends before its rows do, or
// that overlaps another, fails the file; notices about tags and shared
// strips do not.
TEST(TiffTest, DamageIsWhatTheDataSays) {
  ScratchDir dir;
  // A row is 24 * 3 = 72 bytes, so a strip of 3 rows holds 216. Halving the byte count leaves the
  // 108 of 216 that the expected message names.
  const Image source = pattern_image(24, 6, {ColorModel::rgb, 8});
  write_image_libtiff(dir.file("two.tif"), source, {});  // two strips of 3 rows, uncompressed
  const std::vector<std::uint8_t> two = read_bytes(dir.file("two.tif"));
  write_libtiff(dir.file("one.tif"), 24, 6, 3, 8, source.data(), {}, [](TIFF* t) {
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 6u);
  });
  const std::vector<std::uint8_t> one = read_bytes(dir.file("one.tif"));
  // Old-style JPEG reads its stream by itself, and clips a strip's byte
  // count to the file: such a file's strip tags are often wrong.
  const std::vector<std::uint8_t> old_style =
      testing::old_style_jpeg(24, 6, [](int x, int y, int s) { return (x * 8 + y * 5 + s * 40) % 256 / 255.0; });
  struct Case {
    const char* name;
    // Points at one of the vectors above, which must outlive the table; the loop copies the bytes
    // before changing them.
    const std::vector<std::uint8_t>* base;
    std::function<void(std::vector<std::uint8_t>&)> change;
    bool readable;
    const char* words;
  };
  const Case cases[] = {
      {"second strip's byte count halved", &two,
       [](auto& b) { set_value(b, TIFFTAG_STRIPBYTECOUNTS, 1, get_value(b, TIFFTAG_STRIPBYTECOUNTS, 1) / 2); }, false,
       "strip 1 ends before its rows do (108 of 216 bytes)"},
      {"single strip's byte count halved", &one,
       [](auto& b) { set_value(b, TIFFTAG_STRIPBYTECOUNTS, 0, get_value(b, TIFFTAG_STRIPBYTECOUNTS, 0) / 2); }, false,
       "strip 0"},
      {"second strip overlapping the first", &two,
       [](auto& b) { set_value(b, TIFFTAG_STRIPOFFSETS, 1, get_value(b, TIFFTAG_STRIPOFFSETS, 0) + 4); }, false,
       "strips 0 and 1 overlap"},
      {"second strip starting where the first does, longer", &two,
       [](auto& b) {
         set_value(b, TIFFTAG_STRIPOFFSETS, 1, get_value(b, TIFFTAG_STRIPOFFSETS, 0));
         // Strips may share bytes only when they match exactly. Here both start at the same place,
         // but one is 216 bytes long and the other 228, which counts as an overlap; the later case
         // with equal lengths must be readable.
         set_value(b, TIFFTAG_STRIPBYTECOUNTS, 1, get_value(b, TIFFTAG_STRIPBYTECOUNTS, 0) + 12);
       },
       false, "strips 0 and 1 overlap"},
      {"old-style JPEG strip's byte count past the end of the file", &old_style,
       [](auto& b) { set_value(b, TIFFTAG_STRIPBYTECOUNTS, 0, std::uint32_t(b.size()) * 2); }, true, ""},
      {"both strips sharing the same bytes", &two,
       [](auto& b) { set_value(b, TIFFTAG_STRIPOFFSETS, 1, get_value(b, TIFFTAG_STRIPOFFSETS, 0)); }, true, ""},
      // Tag 284 (PlanarConfiguration, contiguous) renumbered to a private
      // one: an unknown tag, out of order, and the default in its place.
      {"an unknown tag out of order", &two,
       [](auto& b) {
         // A single SHORT is stored inside its entry, 8 bytes after the entry's start, so stepping
         // back 8 reaches the tag number. The two bytes written there make it 0xfde8, which is
         // 65000.
         const std::size_t at = entry_values(b, TIFFTAG_PLANARCONFIG).first - 8;
         b[at] = 0xe8, b[at + 1] = 0xfd;
       },
       true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> bytes = *c.base;
    c.change(bytes);
    write_bytes(dir.file("case.tif"), bytes);
    if (c.readable) {
      // Readable cases only have to decode without an exception; their pixels are not compared.
      EXPECT_NO_THROW(decode_sliced(dir.file("case.tif")));
      continue;
    }
    const Error e = decode_error(dir.file("case.tif"));
    // The exact kind is left open, but a damaged file must not be reported as one whose format the
    // codec lacks.
    EXPECT_NE(e.kind(), ErrorKind::unsupported) << e.what();
    EXPECT_NE(std::string(e.what()).find(c.words), std::string::npos) << e.what();
  }
}

TEST(TiffTest, CorruptJpegInsideTiffFailsOnTheDecoderWarning) {
  ScratchDir dir;
  const Image source = pattern_image(64, 16, {ColorModel::rgb, 8});
  write_libtiff(dir.file("j.tif"), 64, 16, 3, 8, source.data(), {COMPRESSION_JPEG}, [](TIFF* t) {
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
    // Lets the test hand over RGB samples while the file stores YCbCr; libtiff converts them
    // during compression.
    TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    // Overrides the writer's 3-row strips, which JPEG can't use because strip heights must be
    // multiples of its block height. It also puts the whole image into strip 0, the one damaged
    // below.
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
  // The second half of the strip is blanked without changing the file's length or its tags, so the
  // directory stays consistent and the trouble shows up only inside the JPEG stream.
  std::fill(bytes.begin() + long(cut), bytes.begin() + long(offset + size), 0);
  // 0xff 0xd9 is JPEG's end-of-image marker. Placed at the cut, it makes the stream end early,
  // although only about half of the compressed data has been read.
  bytes[cut] = 0xff;
  bytes[cut + 1] = 0xd9;
  write_bytes(dir.file("bad.tif"), bytes);
  const Error e = decode_error(dir.file("bad.tif"));
  EXPECT_NE(std::string(e.what()).find("JPEG"), std::string::npos) << e.what();
}

}  // namespace
}  // namespace imaging
