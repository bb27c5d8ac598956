// The BMP codec: round trips, every header and pixel variant read from tiny
// files built here field by field, and broken files, each of which must give
// one imaging::Error of the right kind and never a crash.

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "imaging/formats/codec.h"
#include "imaging/error.h"
#include "imaging/limits.h"
#include "tests/imaging/testing.h"

namespace imaging {
namespace {

using testing::ScratchDir;
using Bytes = std::vector<std::uint8_t>;

// Least significant byte first, the order BMP stores its numbers in. Nothing checks the range: `at
// + 1` must already lie inside `b`, so bytes() sizes the vector before it puts a field. Bits of
// `v` above the low 16 are dropped, which put32 relies on.
void put16(Bytes& b, std::size_t at, std::uint32_t v) {
  b[at] = std::uint8_t(v);
  b[at + 1] = std::uint8_t(v >> 8);
}
// The low half goes first, so 0x11223344 ends up as 44 33 22 11.
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  put16(b, at, v);
  put16(b, at + 2, v >> 16);
}
// The inverse of put32. Each byte is widened to 32 unsigned bits before its shift; left as it is,
// it would promote to int, and a top byte of 0x80 or more would be shifted into the sign bit.
std::uint32_t get32(const Bytes& b, std::size_t at) {
  return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
         std::uint32_t(b[at + 3]) << 24;
}

// A BMP file put together field by field, so that each case states only what
// it changes from a plain 24-bit one.
struct Bmp {
  // Selects the layout in bytes(): 12 gives 16-bit sizes and 3-byte palette entries, any other
  // value 32-bit sizes and 4-byte entries. It also decides which of the later fields have room to
  // be written.
  std::uint32_t header_size = 40;
  // Signed, like the height, so that a case can store a negative size.
  std::int32_t width = 1;
  // Negative means that the rows are stored top to bottom.
  std::int32_t height = 1;
  std::uint16_t bpp = 24;
  std::uint32_t compression = 0;
  // Written as it stands and not derived from `palette`, so a case may give colours and still
  // leave the count at 0. Headers under 36 bytes have no such field and drop the value.
  std::uint32_t colors_used = 0;
  std::vector<std::uint32_t> masks;    // inside a V2+ header, after a 40-byte one
  std::vector<std::uint32_t> palette;  // 0xRRGGBB
  Bytes pixels;                        // exactly as stored
  // A value below the natural end of the palette changes only the header field; the pixels still
  // follow the palette. A larger one makes bytes() fill the space up to it.
  std::int64_t offset = -1;            // of the pixels; -1: right after the palette

  // Builds the file in stored order: a 14-byte file header, the info header, masks that don't fit
  // in it, palette, gap, pixels. The offset and the file size are filled in late, once the parts
  // they measure are there. Nothing is validated, so that broken files can be built the same way
  // as good ones.
  Bytes bytes() const {
    // The zero fill gives every field not set below the value 0, such as the reserved words and
    // the image size.
    Bytes b(14 + header_size, 0);
    b[0] = 'B', b[1] = 'M';
    put32(b, 14, header_size);
    if (header_size == 12) {
      // Only the low 16 bits are stored here, so sizes for a 12-byte header must fit in them.
      put16(b, 18, std::uint32_t(width));
      put16(b, 20, std::uint32_t(height));
      put16(b, 22, 1);
      put16(b, 24, bpp);
    } else {
      // A short OS/2 2.x header holds only its first fields.
      put32(b, 18, std::uint32_t(width));
      // The cast keeps the two's complement bits: -2 is stored as FE FF FF FF.
      put32(b, 22, std::uint32_t(height));
      put16(b, 26, 1);
      put16(b, 28, bpp);
      // Each field is written only if the header reaches its end. The header starts at byte 14, so
      // one of 16 bytes ends at 30, just where the compression would begin; writing it there would
      // run past the vector. The colour count at 46 to 49 likewise needs 36 bytes.
      if (header_size >= 20) put32(b, 30, compression);
      if (header_size >= 36) put32(b, 46, colors_used);
      for (std::size_t i = 0; i < masks.size(); ++i) {
        // A 52-byte header ends at byte 66 and so holds three masks, at 54, 58 and 62. A fourth,
        // for alpha, needs a header of at least 56 bytes.
        if (header_size >= 52) {
          put32(b, 54 + 4 * i, masks[i]);
        } else {
          // After a shorter header the masks lengthen the file and so push back the palette and
          // the default pixel offset.
          b.resize(b.size() + 4);
          put32(b, b.size() - 4, masks[i]);
        }
      }
    }
    // Blue comes first in a stored entry, so 0x112233 is written as 33 22 11, with a fourth zero
    // byte unless the header is the 12-byte one.
    for (std::uint32_t rgb : palette) {
      b.push_back(std::uint8_t(rgb));
      b.push_back(std::uint8_t(rgb >> 8));
      b.push_back(std::uint8_t(rgb >> 16));
      if (header_size != 12) b.push_back(0);
    }
    // Taken before the pixels are added, when the size is still the end of the palette. A plain
    // 24-bit file gives 14 + 40 = 54; an explicit offset of 64 then leaves a gap of 10 bytes.
    const std::size_t at = offset < 0 ? b.size() : std::size_t(offset);
    put32(b, 10, std::uint32_t(at));
    if (at > b.size()) b.resize(at, 0xEE);  // a gap that must be skipped, not read as pixels
    b.insert(b.end(), pixels.begin(), pixels.end());
    // Has to come last, since the field counts the whole file, pixels included.
    put32(b, 2, std::uint32_t(b.size()));
    return b;
  }
};

// Decodes `bytes` as a BMP file, whole, through the file in.bmp of `dir`;
// errors propagate. A test of many variants gives them all one folder: a
// folder made and removed for each would cost more than the decoding, most
// of all under Wine, where each goes through its server.
Image decode_bytes(const ScratchDir& dir, const Bytes& bytes) {
  const std::string path = dir.file("in.bmp");
  testing::write_bytes(path, bytes);
  return testing::decode_file(bmp_codec(), path);
}

// Copies the samples as they lie in memory, row after row from the top. The expected lists have no
// row padding, so they match only if the image has none either.
Bytes pixel_bytes(const Image& image) {
  return {image.data(), image.data() + image.size_bytes()};
}

#ifndef _WIN32
// Runs a program with an argument vector (no shell) and returns its exit status.
int run(std::vector<std::string> args) {
  // The pointers lead into the strings of `args`, which is taken by value so that they are
  // writable and live until the exec. The list must end in a null pointer, or execv would read on
  // past it.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    execv(argv[0], argv.data());
    // Reached only if execv failed. _exit leaves out the exit handlers and the flushing of stdio
    // buffers, which the child shares as copies with the test process and would otherwise write
    // out a second time. 127 is the shell's status for a command not found.
    _exit(127);
  }
  int status = 0;
  // The test of `pid` comes first because waitpid(-1) would wait for any child at all.
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
#endif

// ---------------------------------------------------------------- writing

TEST(BmpTest, RoundTripIsExactAndRowsReadOneByOne) {
  struct Case { int width, height; ColorModel model; };
  // Widths 1, 2, 3 and 5 give every amount of row padding for 24 bits.
  const Case cases[] = {{1, 1, ColorModel::rgb},  {2, 3, ColorModel::rgb},  {3, 2, ColorModel::rgb},
                        {5, 4, ColorModel::rgb},  {64, 33, ColorModel::rgb}, {1, 1, ColorModel::rgba},
                        {3, 5, ColorModel::rgba}, {37, 20, ColorModel::rgba}};
  ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) +
                 (c.model == ColorModel::rgba ? " RGBA" : " RGB"));
    const Image image = testing::pattern_image(c.width, c.height, {c.model, 8});
    const std::string path = dir.file("out.bmp");
    testing::encode_file(bmp_codec(), image, path);

    File file(std::fopen(path.c_str(), "rb"));
    auto decoder = bmp_codec().open(std::move(file));
    ASSERT_EQ(decoder->header().width, c.width);
    ASSERT_EQ(decoder->header().height, c.height);
    ASSERT_TRUE(decoder->header().pixels == image.format());
    Image back(c.width, c.height, image.format());
    // Asks for a single row per call, so the decoder must keep its place between calls and hand
    // rows out from the top although the file stores the bottom one first.
    for (int y = 0; y < c.height; ++y) decoder->read_rows(back.row(y), back.stride(), 1);
    EXPECT_EQ(testing::max_difference(image, back), 0);

    // The stored layout other readers rely on: bottom-up rows padded to 4
    // bytes, 24-bit BI_RGB without alpha, 32-bit bitfields with an alpha mask.
    const Bytes file_bytes = testing::read_bytes(path);
    const bool alpha = c.model == ColorModel::rgba;
    // The file header plus a 108-byte V4 header with alpha, or a 40-byte one without: 122 or 54.
    // No palette or separate masks may come in between.
    const std::uint32_t offset = alpha ? 14 + 108 : 14 + 40;
    // Rounds the bits of a row up to whole 32-bit words. Width 5 at 24 bits: (120 + 31) / 32 = 4
    // words, 16 bytes, of which the last is padding. At 32 bits a row is already whole words.
    const std::uint32_t row_bytes = (std::uint32_t(c.width) * (alpha ? 32 : 24) + 31) / 32 * 4;
    EXPECT_EQ(file_bytes.size(), offset + row_bytes * std::uint32_t(c.height));
    EXPECT_EQ(get32(file_bytes, 2), file_bytes.size());
    EXPECT_EQ(get32(file_bytes, 10), offset);
    // The first field of the info header is its own size, so it must equal the distance from byte
    // 14 to the pixels.
    EXPECT_EQ(get32(file_bytes, 14), offset - 14);
    // Stored positive, which is what marks the rows as bottom-up.
    EXPECT_EQ(get32(file_bytes, 22), std::uint32_t(c.height));
    // The four bytes at 28 hold the bit count and the low half of the compression field, hence the
    // mask.
    EXPECT_EQ(get32(file_bytes, 28) & 0xFFFF, alpha ? 32u : 24u);
    EXPECT_EQ(get32(file_bytes, 30), alpha ? 3u : 0u);
    if (alpha) {
      // Byte 66 holds the fourth mask, after red, green and blue at 54, 58 and 62.
      EXPECT_EQ(get32(file_bytes, 14 + 52), 0xFF000000u);
    }
    // The first stored pixel belongs to the last image row. A writer that forgot to flip the rows,
    // paired with a reader that forgot too, would pass the round trip above but not this.
    const std::uint8_t* bottom_left = image.row(c.height - 1);
    EXPECT_EQ(file_bytes[offset], bottom_left[2]);  // blue first
    EXPECT_EQ(file_bytes[offset + 2], bottom_left[0]);
  }
}

// writable() maps the format a caller has to the one the file will take: 16-bit samples drop to 8,
// gray widens to RGB, alpha is kept wherever there is some, and CMYK becomes RGB.
TEST(BmpTest, WritesEightBitRgbOrRgba) {
  struct Case { PixelFormat have, want; };
  const Case cases[] = {
      {{ColorModel::gray, 8}, {ColorModel::rgb, 8}},        {{ColorModel::gray_alpha, 16}, {ColorModel::rgba, 8}},
      {{ColorModel::rgb, 16}, {ColorModel::rgb, 8}},        {{ColorModel::rgba, 8}, {ColorModel::rgba, 8}},
      {{ColorModel::cmyk, 8}, {ColorModel::rgb, 8}},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(bmp_codec().writable(c.have) == c.want) << int(c.have.model) << "/" << c.have.depth;
  }
  EXPECT_EQ(bmp_codec().exif, ExifKept::none);
}

// Another program's reader and writer agree with ours, so that a mistake made
// the same way in both of ours (a swapped mask, upside-down rows) shows.
TEST(BmpTest, AgreesWithImageMagickBothWays) {
#ifdef _WIN32
  GTEST_SKIP() << "runs the machine's ImageMagick, which the Linux build has";
#else
  const std::string convert = "/usr/bin/convert";
  // A machine without the program skips the test and doesn't fail it.
  if (access(convert.c_str(), X_OK) != 0) GTEST_SKIP() << "ImageMagick is not installed";
  ScratchDir dir;
  for (ColorModel model : {ColorModel::rgb, ColorModel::rgba}) {
    const bool alpha = model == ColorModel::rgba;
    SCOPED_TRACE(alpha ? "RGBA" : "RGB");
    // The prefix makes ImageMagick treat the file as bare interleaved samples without a header,
    // the same layout that pixel_bytes gives.
    const std::string raw = std::string(alpha ? "rgba:" : "rgb:");
    // A width of 7 makes 21-byte RGB rows that need 3 bytes of padding, so a disagreement about
    // padding would show as well.
    const Image image = testing::pattern_image(7, 5, {model, 8});

    const std::string ours = dir.file("ours.bmp"), read_back = dir.file("ours.raw");
    testing::encode_file(bmp_codec(), image, ours);
    ASSERT_EQ(run({convert, ours, "-depth", "8", raw + read_back}), 0);
    EXPECT_TRUE(testing::read_bytes(read_back) == pixel_bytes(image));

    const std::string source = dir.file("source.raw"), theirs = dir.file("theirs.bmp");
    testing::write_bytes(source, pixel_bytes(image));
    // Raw samples carry no dimensions, so they are given on the command line and must match the
    // pattern image.
    ASSERT_EQ(run({convert, "-size", "7x5", "-depth", "8", raw + source, theirs}), 0);
    const Image decoded = testing::decode_file(bmp_codec(), theirs);
    EXPECT_EQ(testing::max_difference(image, decoded), 0);
  }
#endif
}

// ---------------------------------------------------------------- reading

TEST(BmpTest, ReadsEveryHeaderAndPixelVariant) {
  // Index 0 is a dark gray and not black, so a pixel that got its colour from the palette can be
  // told from memory that was merely zeroed.
  const std::vector<std::uint32_t> four = {0x101010, 0xFF0000, 0x00FF00, 0x0000FF};
  // Masks for red, green, blue and alpha, in the order in which a header stores them.
  const std::uint32_t argb[] = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
  struct Case {
    const char* name;
    Bmp bmp;
    bool alpha;
    Bytes want;  // rows top to bottom
  };
  // Colours by palette index in `four`, for the palette cases.
  auto idx = [&](std::initializer_list<int> indices) {
    // Each index becomes three bytes, red first, as in a decoded RGB image.
    Bytes out;
    for (int i : indices) {
      out.push_back(std::uint8_t(four[i] >> 16));
      out.push_back(std::uint8_t(four[i] >> 8));
      out.push_back(std::uint8_t(four[i]));
    }
    return out;
  };
  // The description is taken by value, so a change made for one case can't reach another.
  auto with = [](Bmp b, auto change) { change(b); return b; };
  const Case cases[] = {
      {"core header, 24 bits, bottom-up",
       with(Bmp{}, [](Bmp& b) { b.header_size = 12, b.width = 2, b.height = 2;
                                // Two pixels take 6 bytes and 2 of padding. The first stored row
                                // is the bottom one, so its 1, 2, 3 comes out as 3, 2, 1 at the
                                // start of the second decoded row.
                                b.pixels = {1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12, 0, 0}; }),
       false, {9, 8, 7, 12, 11, 10, 3, 2, 1, 6, 5, 4}},
      {"core header, 8 bits, three-colour palette before the pixels",
       with(Bmp{}, [&](Bmp& b) { b.header_size = 12, b.width = 3, b.bpp = 8, b.palette = {0x112233, 0x445566, 0x778899};
                                 // This header has no colour count. The pixels start at 14 + 12 +
                                 // 9 = 35, which leaves room for three 3-byte entries.
                                 b.pixels = {2, 0, 1, 0}; }),
       false, {0x77, 0x88, 0x99, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}},
      {"1 bit, a row over two bytes",
       with(Bmp{}, [&](Bmp& b) { b.width = 10, b.bpp = 1, b.palette = {four[0], four[1]}; b.pixels = {0xB0, 0x40, 0, 0}; }),
       false, idx({1, 0, 1, 1, 0, 0, 0, 0, 0, 1})},
      {"4 bits, a palette of 3 of 16",
       with(Bmp{}, [&](Bmp& b) { b.width = 3, b.height = 2, b.bpp = 4, b.colors_used = 3;
                                 // The high nibble is the left pixel: 0x01 0x20 gives 0, 1, 2 for
                                 // the bottom row, and the low nibble of the second byte is
                                 // unused. With a count of 3 the pixels come right after three
                                 // entries, not sixteen.
                                 b.palette = {four[0], four[1], four[2]}; b.pixels = {0x01, 0x20, 0, 0, 0x21, 0x00, 0, 0}; }),
       false, idx({2, 1, 0, 0, 1, 2})},
      {"8 bits, top-down",
       with(Bmp{}, [&](Bmp& b) { b.height = -2, b.bpp = 8, b.colors_used = 2, b.palette = {four[0], four[1]};
                                 // With a negative height the first stored row is the top one, so
                                 // index 1 comes out first.
                                 b.pixels = {1, 0, 0, 0, 0, 0, 0, 0}; }),
       false, idx({1, 0})},
      {"16 bits, plain 5-5-5",
       with(Bmp{}, [](Bmp& b) { b.width = 3, b.bpp = 16; b.pixels = {0xFF, 0x7F, 0x00, 0x7C, 0x10, 0x42, 0, 0}; }),
       false, {255, 255, 255, 255, 0, 0, 132, 132, 132}},
      {"16 bits, 5-6-5 masks after the header",
       with(Bmp{}, [](Bmp& b) { b.width = 3, b.bpp = 16, b.compression = 3, b.masks = {0xF800, 0x07E0, 0x001F};
                                // The last pixel is 0x0820, with red 1 of 31 and green 1 of 63.
                                // Scaled to 255 these are 8.2 and 4.05, so 8 and 4: each channel
                                // is scaled by the width of its own mask.
                                b.pixels = {0xFF, 0xFF, 0xE0, 0x07, 0x20, 0x08, 0, 0}; }),
       false, {255, 255, 255, 0, 255, 0, 8, 4, 0}},
      {"16 bits, 5-6-5 masks in a V2 header",
       with(Bmp{}, [](Bmp& b) { b.header_size = 52, b.bpp = 16, b.compression = 3, b.masks = {0xF800, 0x07E0, 0x001F};
                                b.pixels = {0x00, 0xF8, 0, 0}; }),
       false, {255, 0, 0}},
      {"16 bits, 1-5-5-5 with alpha in a V5 header",
       with(Bmp{}, [](Bmp& b) { b.header_size = 124, b.width = 2, b.bpp = 16, b.compression = 3;
                                // 0xFC00 has the alpha bit and full red; 0x001F is full blue with
                                // the alpha bit clear. One bit of alpha scales to 255 or 0, and
                                // the colour under alpha 0 is kept.
                                b.masks = {0x7C00, 0x03E0, 0x001F, 0x8000}; b.pixels = {0x00, 0xFC, 0x1F, 0x00}; }),
       true, {255, 0, 0, 255, 0, 0, 255, 0}},
      {"32 bits, plain: the fourth byte is not alpha",
       with(Bmp{}, [](Bmp& b) { b.bpp = 32, b.pixels = {1, 2, 3, 0x80}; }),
       false, {3, 2, 1}},
      {"32 bits, V4 header with an alpha mask",
       with(Bmp{}, [&](Bmp& b) { b.header_size = 108, b.bpp = 32, b.compression = 3;
                                 // Read as one little-endian number the pixel is 0x04030201, so
                                 // the red mask picks 3 and the alpha mask 4.
                                 b.masks = {argb[0], argb[1], argb[2], argb[3]}; b.pixels = {1, 2, 3, 4}; }),
       true, {3, 2, 1, 4}},
      {"32 bits, alpha bitfields after a 40-byte header, masks in another order",
       with(Bmp{}, [](Bmp& b) { b.bpp = 32, b.compression = 6, b.masks = {0xFF, 0xFF00, 0xFF0000, 0xFF000000};
                                // Compression 6 puts four masks after the 40-byte header, where 3
                                // puts three. Red is in the lowest byte here, so the samples come
                                // out in stored order.
                                b.pixels = {1, 2, 3, 4}; }),
       true, {1, 2, 3, 4}},
      {"32 bits, 2-10-10-10 in a V3 header, scaled to 8 bits",
       with(Bmp{}, [](Bmp& b) { b.header_size = 56, b.bpp = 32, b.compression = 3;
                                b.masks = {0x3FF00000, 0x000FFC00, 0x000003FF, 0xC0000000};
                                // The pixel is 0x7FF80000. Green 512 of 1023 scales to 127.6 and
                                // must be rounded to 128, not cut to 127; alpha 1 of 3 gives 85.
                                b.pixels = {0x00, 0x00, 0xF8, 0x7F}; }),  // A 1, R 1023, G 512, B 0
       true, {255, 128, 0, 85}},
      {"pixel offset past a gap",
       with(Bmp{}, [](Bmp& b) { b.offset = 64, b.pixels = {1, 2, 3, 0}; }),
       false, {3, 2, 1}},
      // Bottom row: run of two 1s, then a delta one right and one up; the
      // middle row gets a 2 there; the top row is an absolute run with its
      // pad byte. Skipped pixels are index 0.
      {"RLE8 with runs, absolute run, delta, end of line and end of bitmap",
       with(Bmp{}, [&](Bmp& b) { b.width = 4, b.height = 3, b.bpp = 8, b.compression = 1, b.palette = four;
                                 // A delta counts from where the run stopped: the run of two ends
                                 // at column 2, so one right leads to column 3 of the middle row.
                                 b.pixels = {2, 1, 0, 2, 1, 1, 1, 2, 0, 0, 0, 3, 3, 2, 1, 0, 0, 1}; }),
       false, idx({3, 2, 1, 0, 0, 0, 0, 2, 1, 1, 0, 0})},
      {"RLE4 with runs of two nibbles, delta, and a padded absolute run",
       with(Bmp{}, [&](Bmp& b) { b.width = 5, b.height = 2, b.bpp = 4, b.compression = 2, b.palette = four;
                                 // A run alternates its two nibbles, so 3, 0x12 gives 1, 2, 1.
                                 // Five absolute nibbles fill three bytes, and a fourth pads them
                                 // to an even count.
                                 b.pixels = {3, 0x12, 0, 2, 1, 0, 1, 0x30, 0, 0, 0, 5, 0x31, 0x23, 0x10, 0, 0, 1}; }),
       false, idx({3, 1, 2, 3, 1, 1, 2, 1, 0, 3})},
      // OS/2 2.x headers share the first 40 bytes of the Windows one and are
      // cut after any field; the palette has 4-byte entries.
      {"OS/2 2.x, full 64-byte header, 8 bits",
       with(Bmp{}, [&](Bmp& b) { b.header_size = 64, b.width = 3, b.bpp = 8, b.colors_used = 4, b.palette = four;
                                 b.pixels = {2, 0, 3, 0}; }),
       false, idx({2, 0, 3})},
      {"OS/2 2.x, 16-byte header, 24 bits",
       with(Bmp{}, [](Bmp& b) { b.header_size = 16, b.width = 2, b.height = 2;
                                // The header ends before the compression field, so the pixels have
                                // to be taken as uncompressed.
                                b.pixels = {1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12, 0, 0}; }),
       false, {9, 8, 7, 12, 11, 10, 3, 2, 1, 6, 5, 4}},
      {"OS/2 2.x, 16-byte header, 4 bits, as many colours as fit before the pixels",
       with(Bmp{}, [&](Bmp& b) { b.header_size = 16, b.width = 3, b.bpp = 4, b.palette = four;
                                 // No colour count is stored, and a full 4-bit palette would take
                                 // 64 bytes. Only 16 lie between the header's end at 30 and the
                                 // pixels at 46, so there are four entries.
                                 b.pixels = {0x31, 0x20, 0, 0}; }),
       false, idx({3, 1, 2})},
      {"OS/2 2.x, 20-byte header, RLE8",
       with(Bmp{}, [&](Bmp& b) { b.header_size = 20, b.width = 3, b.bpp = 8, b.compression = 1, b.palette = four;
                                 // Twenty bytes are just enough to hold the compression, but not
                                 // the colour count.
                                 b.pixels = {2, 1, 1, 3, 0, 1}; }),
       false, idx({1, 1, 3})},
      {"OS/2 2.x, 36-byte header, 1 bit",
       with(Bmp{}, [&](Bmp& b) { b.header_size = 36, b.width = 3, b.bpp = 1, b.colors_used = 2;
                                 // The bits 1, 0, 1 select from the file's own two colours, which
                                 // are entries 2 and 0 of `four`; the expected indices refer to
                                 // `four`.
                                 b.palette = {four[0], four[2]}; b.pixels = {0xA0, 0, 0, 0}; }),
       false, idx({2, 0, 2})},
      {"RLE8 whose rows are complete without an end-of-bitmap mark",
       with(Bmp{}, [&](Bmp& b) { b.bpp = 8, b.compression = 1, b.palette = four; b.pixels = {1, 2, 0, 0}; }),
       false, idx({2})},
  };
  const ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An error is caught for each case, so one broken variant is reported under its name and the
    // rest still run.
    try {
      const Image image = decode_bytes(dir, c.bmp.bytes());
      EXPECT_EQ(image.width(), c.bmp.width);
      EXPECT_EQ(image.height(), c.bmp.height < 0 ? -c.bmp.height : c.bmp.height);
      EXPECT_TRUE(image.format() == (PixelFormat{c.alpha ? ColorModel::rgba : ColorModel::rgb, 8}));
      EXPECT_EQ(pixel_bytes(image), c.want);
    } catch (const Error& e) {
      ADD_FAILURE() << "have error \"" << e.what() << "\", want none";
    }
  }
}

// ---------------------------------------------------------------- broken files

Bmp palette8() {
  Bmp b;
  // Four pixels of 8 bits fill a row of 4 bytes without padding, so cutting 4 bytes from the file
  // removes exactly one row.
  b.width = 4, b.height = 2, b.bpp = 8, b.colors_used = 2, b.palette = {0x000000, 0xFFFFFF};
  b.pixels = {0, 1, 0, 1, 1, 0, 1, 0};
  return b;
}
Bmp rle8() {
  Bmp b = palette8();
  // With the count at 0, the two entries in front of the pixels are what limits the palette. The
  // case with index 9 depends on that, since 9 would be valid among 256 colours.
  b.compression = 1, b.colors_used = 0;
  // A run of four 1s, end of line, an absolute run of four that needs no pad byte, end of bitmap.
  // The cases below change byte 0, the run length, and byte 1, its index.
  b.pixels = {4, 1, 0, 0, 0, 4, 1, 0, 1, 0, 0, 1};
  return b;
}

TEST(BmpTest, BrokenFilesFailWithOneErrorOfTheirKind) {
  auto with = [](Bmp b, auto change) { change(b); return b; };
  // Meant for shortening: an `n` above the size would append zeros.
  auto cut = [](Bytes b, std::size_t n) { b.resize(n); return b; };
  // Changes the finished file, past the bookkeeping of bytes(). Setting `offset` to 200 would fill
  // the file up to there, while poking 200 into byte 10 leaves a 70-byte file whose pixels start
  // beyond its end.
  auto poke = [](Bytes b, std::size_t at, std::uint8_t v) { b[at] = v; return b; };
  struct Case { const char* name; Bytes bytes; ErrorKind kind; };
  const Case cases[] = {
      {"empty file", {}, ErrorKind::truncated},
      {"only the signature", {'B', 'M'}, ErrorKind::truncated},
      {"not a BMP", poke(Bmp{}.bytes(), 0, 'X'), ErrorKind::malformed},
      {"zero width", with(palette8(), [](Bmp& b) { b.width = 0; }).bytes(), ErrorKind::malformed},
      {"zero height", with(palette8(), [](Bmp& b) { b.height = 0; }).bytes(), ErrorKind::malformed},
      {"negative width", with(palette8(), [](Bmp& b) { b.width = -4; }).bytes(), ErrorKind::malformed},
      {"lowest negative height", with(palette8(), [](Bmp& b) { b.height = INT32_MIN; }).bytes(), ErrorKind::too_big},
      {"header size between OS/2 2.x fields", with(palette8(), [](Bmp& b) { b.header_size = 41; }).bytes(),
       ErrorKind::unsupported},
      {"OS/2 2.x Huffman 1D", with(palette8(), [](Bmp& b) { b.header_size = 64, b.bpp = 1, b.compression = 3; }).bytes(),
       ErrorKind::unsupported},
      {"OS/2 2.x RLE24", with(Bmp{}, [](Bmp& b) { b.header_size = 64, b.compression = 4; }).bytes(),
       ErrorKind::unsupported},
      {"2 bits a pixel", with(palette8(), [](Bmp& b) { b.bpp = 2; }).bytes(), ErrorKind::unsupported},
      {"embedded JPEG", with(Bmp{}, [](Bmp& b) { b.compression = 4; }).bytes(), ErrorKind::unsupported},
      {"RLE8 on 24 bits", with(Bmp{}, [](Bmp& b) { b.compression = 1; }).bytes(), ErrorKind::malformed},
      {"bitfields on 24 bits", with(Bmp{}, [](Bmp& b) { b.compression = 3, b.masks = {0xFF0000, 0xFF00, 0xFF}; }).bytes(),
       ErrorKind::unsupported},
      {"mask with a gap", with(Bmp{}, [](Bmp& b) { b.bpp = 16, b.compression = 3, b.masks = {0xF0F0, 0x0F00, 0x000F};
                                                   // 0xF0F0 has clear bits between set ones, so it
                                                   // names no single run of bits. The pixel row is
                                                   // complete, so that the mask is the only thing
                                                   // wrong.
                                                   b.pixels = {0, 0, 0, 0}; }).bytes(), ErrorKind::malformed},
      {"16-bit mask beyond 16 bits", with(Bmp{}, [](Bmp& b) { b.bpp = 16, b.compression = 3, b.masks = {0x10000, 0x3E0, 0x1F};
                                                             // 0x10000 is bit 16, just above the highest bit of a
                                                             // 16-bit pixel.
                                                             b.pixels = {0, 0, 0, 0}; }).bytes(), ErrorKind::malformed},
      {"pixel offset inside the headers", with(palette8(), [](Bmp& b) { b.offset = 30; }).bytes(), ErrorKind::malformed},
      {"no room for a palette", with(palette8(), [](Bmp& b) { b.palette.clear(); }).bytes(), ErrorKind::malformed},
      {"pixel offset past the end", poke(palette8().bytes(), 10, 200), ErrorKind::truncated},
      {"palette index past the palette", with(palette8(), [](Bmp& b) { b.pixels[5] = 2; }).bytes(), ErrorKind::malformed},
      {"a stored row missing", cut(palette8().bytes(), palette8().bytes().size() - 4), ErrorKind::truncated},
      {"RLE run past the row end", with(rle8(), [](Bmp& b) { b.pixels[0] = 5; }).bytes(), ErrorKind::malformed},
      {"RLE absolute run past the row end", with(rle8(), [](Bmp& b) { b.pixels = {0, 5, 1, 1, 1, 1, 1, 0}; }).bytes(),
       ErrorKind::malformed},
      {"RLE4 run past the row end", with(rle8(), [](Bmp& b) { b.bpp = 4, b.compression = 2, b.pixels = {5, 0x11}; }).bytes(),
       ErrorKind::malformed},
      {"RLE delta past the right edge", with(rle8(), [](Bmp& b) { b.pixels = {0, 2, 5, 0}; }).bytes(), ErrorKind::malformed},
      {"RLE delta past the last row", with(rle8(), [](Bmp& b) { b.pixels = {0, 2, 0, 3}; }).bytes(), ErrorKind::malformed},
      {"RLE end of line past the last row", with(rle8(), [](Bmp& b) { b.pixels = {0, 0, 0, 0, 0, 0}; }).bytes(),
       ErrorKind::malformed},
      {"RLE data ending early", with(rle8(), [](Bmp& b) { b.pixels = {4, 1, 0, 0}; }).bytes(), ErrorKind::truncated},
      {"RLE index past the palette", with(rle8(), [](Bmp& b) { b.pixels[1] = 9; }).bytes(), ErrorKind::malformed},
  };
  const ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // The image is dropped; only the throw matters. Coming back from the call is itself the
      // failure.
      decode_bytes(dir, c.bytes);
      ADD_FAILURE() << "have no error, want one";
    } catch (const Error& e) {
      EXPECT_EQ(int(e.kind()), int(c.kind)) << e.what();
      // A rough check that the message has words in it and is not empty or a bare code.
      EXPECT_GT(std::strlen(e.what()), 10u);
    }
  }
}

// Run-length data cannot be entered at a row, so its indices, one byte a
// pixel, are decoded whole before the first row. A 40000 x 40000 image
// whose data is only an end-of-bitmap mark would need 1526 MiB of them:
// the header says so, for the job's budget, and the first read refuses
// them in words before they are allocated.
TEST(BmpTest, RunLengthIndicesOverTheBudgetAreRefusedBeforeTheyAreHeld) {
  Bmp b = rle8();
  b.width = 40000, b.height = 40000;
  // An end-of-bitmap mark alone is valid and leaves all pixels at index 0, so a file this small
  // can declare any size, and only the budget stands against it.
  b.pixels = {0, 1};
  ScratchDir dir;
  const std::string path = dir.file("rle.bmp");
  testing::write_bytes(path, b.bytes());
  const auto decoder = bmp_codec().open(File(std::fopen(path.c_str(), "rb")));
  // 40000 x 40000 at one byte a pixel. Opening must succeed and report this, since the refusal is
  // expected from read_rows.
  EXPECT_EQ(decoder->header().held_bytes, 1600000000u);
  // One RGB row of 120000 bytes, all the caller has to hold.
  std::vector<std::uint8_t> row(40000 * 3);
  try {
    decoder->read_rows(row.data(), row.size(), 1);
    ADD_FAILURE() << "have no error, want one";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::too_big);
    // 1600000000 / 1048576 is 1525.9, shown rounded up to 1526. The search is for a part of the
    // message, so other text may surround it.
    EXPECT_NE(std::string(e.what()).find("the run-length pixels of a 40000x40000 image needs 1526 MiB, over the memory budget"),
              std::string::npos)
        << e.what();
  }
}

// Small valid files of each stored kind: cut anywhere they are truncated,
// and with any one byte changed they decode or fail cleanly.
std::vector<Bytes> valid_files() {
  Bmp rgb;
  rgb.width = 4, rgb.height = 2;  // rows of 12 bytes, no padding to hide a cut
  rgb.pixels = Bytes(24, 0x5A);
  // The same pixels behind the 12-byte header, so cuts and changes also reach the 16-bit size
  // fields.
  Bmp core = rgb;
  core.header_size = 12;
  Bmp nibbles;
  // Eight nibbles fill 4 bytes, so these rows have no padding either. The three colours cover each
  // index used below.
  nibbles.width = 8, nibbles.height = 2, nibbles.bpp = 4, nibbles.palette = {0, 0xFFFFFF, 0xFF};
  nibbles.pixels = {0x01, 0x20, 0x12, 0x01, 0x22, 0x11, 0x00, 0x21};
  Bmp v5;
  // Covers top-down rows, and masks inside the header.
  v5.header_size = 124, v5.width = 2, v5.height = -2, v5.bpp = 16, v5.compression = 3;
  v5.masks = {0x7C00, 0x03E0, 0x001F, 0x8000};
  v5.pixels = {0x00, 0xFC, 0x1F, 0x00, 0xE0, 0x83, 0x00, 0x00};
  Bmp rle4;  // ends without an end of line, so every cut leaves a row short
  rle4.width = 5, rle4.height = 2, rle4.bpp = 4, rle4.compression = 2, rle4.palette = {0, 0xFF, 0xFF00, 0xFF0000};
  rle4.pixels = {3, 0x12, 0, 2, 1, 0, 1, 0x30, 0, 0, 0, 5, 0x31, 0x23, 0x10, 0, 0, 1};
  Bmp rle = rle8();
  // Two 1s, a delta over one pixel, a 0, then an absolute run of three with its pad byte. The
  // upper row stops one pixel short, so only the end-of-bitmap mark completes it and a cut before
  // that mark can't pass as whole.
  rle.pixels = {2, 1, 0, 2, 1, 0, 1, 0, 0, 0, 0, 3, 1, 0, 1, 0, 0, 1};
  return {rgb.bytes(), core.bytes(), nibbles.bytes(), v5.bytes(), rle4.bytes(), rle.bytes()};
}

TEST(BmpTest, EveryCutIsTruncated) {
  const ScratchDir dir;
  for (const Bytes& whole : valid_files()) {
    // The whole file has to decode first; otherwise the errors below would say nothing about the
    // cut.
    ASSERT_NO_THROW(decode_bytes(dir, whole));
    // Runs from the empty file to the one lacking just its last byte, so cuts fall inside both
    // headers, the masks, the palette and the pixels.
    for (std::size_t n = 0; n < whole.size(); ++n) {
      try {
        decode_bytes(dir, Bytes(whole.begin(), whole.begin() + std::ptrdiff_t(n)));
        ADD_FAILURE() << "cut at " << n << " of " << whole.size() << ": have no error, want one";
      } catch (const Error& e) {
        // The kind must be truncated even where a cut header could look malformed, so missing data
        // has to be noticed before the fields are judged.
        EXPECT_EQ(int(e.kind()), int(ErrorKind::truncated)) << "cut at " << n << " of " << whole.size() << ": " << e.what();
      }
    }
  }
}

TEST(BmpTest, ChangedBytesDecodeOrFailCleanly) {
  const ScratchDir dir;
  int failures = 0, decoded = 0;
  for (const Bytes& whole : valid_files()) {
    for (std::size_t i = 0; i < whole.size(); ++i) {
      // All bits flipped, the lowest bit flipped, and a fixed 0x80. These can coincide: a byte of
      // 0x7F gives 0x80 twice, and one that is 0x80 already is left unchanged by the third.
      for (std::uint8_t value : {std::uint8_t(whole[i] ^ 0xFF), std::uint8_t(whole[i] ^ 0x01), std::uint8_t(0x80)}) {
        Bytes changed = whole;
        changed[i] = value;
        try {
          const Image image = decode_bytes(dir, changed);
          // A changed file may decode to other pixels or another size, so no more is asked of the
          // result than that it holds an image.
          EXPECT_FALSE(image.empty());
          ++decoded;
        } catch (const Error& e) {
          // Any kind of Error will do here, but only an Error: another exception type would escape
          // this catch and fail the test.
          EXPECT_GT(std::strlen(e.what()), 10u) << "byte " << i;
          ++failures;
        }
      }
    }
  }
  // Both outcomes must occur, or the changes did not reach the checks.
  EXPECT_GT(failures, 0);
  EXPECT_GT(decoded, 0);
}

}  // namespace
}  // namespace imaging
