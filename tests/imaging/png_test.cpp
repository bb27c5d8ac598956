// The PNG codec: every pixel layout a PNG file can have, interlaced or not,
// the EXIF block byte for byte, and damaged or oversized files failing with
// one clear error.
//
// Input files are built here chunk by chunk (stored deflate blocks, our own
// CRC), so a test can say exactly which bytes are wrong.

#include <gtest/gtest.h>
#include <png.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "imaging/formats/codec.h"
#include "imaging/error.h"
#include "tests/imaging/handmade.h"
#include "tests/imaging/testing.h"

namespace imaging {
namespace {

using testing::exif_block;
using testing::open_file;
using testing::ScratchDir;
using testing::write_file;
using Bytes = std::vector<std::uint8_t>;

// [a PNG builder] ------------------------------------------------------------

void put32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(std::uint8_t(v >> shift));
}

using Chunk = testing::PngChunk;
using testing::zlib_stored;

using testing::png_file;

// The samples of a PNG as stored: indices for palette images, gray keys and
// palette alphas in tRNS.
struct RawPng {
  int width = 0, height = 0, depth = 8, color_type = 0;
  bool interlaced = false;
  std::vector<int> samples;  // width * height * channels, row by row
  Bytes plte;                // RGB triples
  std::vector<int> trns;     // palette alphas, or one key per channel
  int channels() const {
    static constexpr int kChannels[] = {1, 0, 3, 1, 2, 0, 4};
    return kChannels[color_type];
  }
};

// The filtered (filter type 0) rows of one sub-image: every `dx`th pixel from
// `x0` of every `dy`th row from `y0`.
void append_rows(const RawPng& p, int x0, int y0, int dx, int dy, Bytes& out) {
  const int channels = p.channels();
  for (int y = y0; y < p.height; y += dy) {
    if (x0 >= p.width) return;
    out.push_back(0);
    int bits = 0, acc = 0;
    for (int x = x0; x < p.width; x += dx) {
      for (int c = 0; c < channels; ++c) {
        const int v = p.samples[std::size_t((y * p.width + x) * channels + c)];
        if (p.depth == 16) {
          out.push_back(std::uint8_t(v >> 8));
          out.push_back(std::uint8_t(v));
        } else {
          acc = (acc << p.depth) | v;
          bits += p.depth;
          if (bits == 8) {
            out.push_back(std::uint8_t(acc));
            bits = acc = 0;
          }
        }
      }
    }
    if (bits > 0) out.push_back(std::uint8_t(acc << (8 - bits)));
  }
}

Bytes filtered_data(const RawPng& p) {
  Bytes raw;
  if (!p.interlaced) {
    append_rows(p, 0, 0, 1, 1, raw);
  } else {
    static constexpr int kPasses[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                          {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    for (const auto& pass : kPasses) append_rows(p, pass[0], pass[1], pass[2], pass[3], raw);
  }
  return raw;
}

Chunk ihdr(std::uint32_t width, std::uint32_t height, int depth, int color_type, bool interlaced = false) {
  Bytes d;
  put32(d, width);
  put32(d, height);
  d.insert(d.end(), {std::uint8_t(depth), std::uint8_t(color_type), 0, 0, std::uint8_t(interlaced)});
  return {"IHDR", d};
}

// IHDR, PLTE and tRNS when given, `extra` (before the image data), IDAT, IEND.
std::vector<Chunk> chunks_of(const RawPng& p, std::vector<Chunk> extra = {}) {
  std::vector<Chunk> chunks = {ihdr(p.width, p.height, p.depth, p.color_type, p.interlaced)};
  if (!p.plte.empty()) chunks.push_back({"PLTE", p.plte});
  if (!p.trns.empty()) {
    Bytes d;
    for (int v : p.trns) {
      if (p.color_type == 3) {
        d.push_back(std::uint8_t(v));
      } else {
        d.push_back(std::uint8_t(v >> 8));
        d.push_back(std::uint8_t(v));
      }
    }
    chunks.push_back({"tRNS", d});
  }
  chunks.insert(chunks.end(), extra.begin(), extra.end());
  chunks.push_back({"IDAT", zlib_stored(filtered_data(p))});
  chunks.push_back({"IEND", {}});
  return chunks;
}

// What the decoder must deliver for `p`: low bit depths scaled up, palettes
// and tRNS expanded, 16-bit samples native.
Image expected(const RawPng& p) {
  const bool alpha = p.channels() == 2 || p.channels() == 4 || !p.trns.empty();
  const bool color = p.color_type == 2 || p.color_type == 3 || p.color_type == 6;
  const ColorModel model = color ? (alpha ? ColorModel::rgba : ColorModel::rgb)
                                 : (alpha ? ColorModel::gray_alpha : ColorModel::gray);
  const int depth = p.depth == 16 ? 16 : 8;
  Image image(p.width, p.height, {model, depth});
  const int out_channels = image.format().channels();
  const int max = (1 << depth) - 1;
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      const int* in = &p.samples[std::size_t((y * p.width + x) * p.channels())];
      std::array<int, 4> px{};
      if (p.color_type == 3) {
        for (int c = 0; c < 3; ++c) px[c] = p.plte[std::size_t(in[0] * 3 + c)];
        px[3] = std::size_t(in[0]) < p.trns.size() ? p.trns[std::size_t(in[0])] : 255;
      } else {
        const int scale = p.depth < 8 ? 255 / ((1 << p.depth) - 1) : 1;
        bool keyed = !p.trns.empty();
        for (int c = 0; c < p.channels(); ++c) {
          px[c] = in[c] * scale;
          if (keyed && in[c] != p.trns[std::size_t(c)]) keyed = false;
        }
        if (!p.trns.empty()) px[p.channels()] = keyed ? 0 : max;
      }
      for (int c = 0; c < out_channels; ++c) {
        const std::size_t i = std::size_t(x) * out_channels + c;
        if (depth == 16) {
          reinterpret_cast<std::uint16_t*>(image.row(y))[i] = std::uint16_t(px[c]);
        } else {
          image.row(y)[i] = std::uint8_t(px[c]);
        }
      }
    }
  }
  return image;
}

// Deterministic samples that use the whole range of each channel.
RawPng raw_png(int width, int height, int depth, int color_type, bool interlaced = false) {
  RawPng p{width, height, depth, color_type, interlaced, {}, {}, {}};
  const int max = color_type == 3 ? (1 << depth) - 1 : (1 << depth) - 1;
  for (int i = 0; i < width * height * p.channels(); ++i) p.samples.push_back(int((i * 2654435761u) >> 7) % (max + 1));
  if (color_type == 3) {
    for (int i = 0; i < (1 << depth); ++i) {
      p.plte.insert(p.plte.end(), {std::uint8_t(i * 37), std::uint8_t(255 - i), std::uint8_t(i * 11 + 3)});
    }
  }
  return p;
}

// [layouts] ------------------------------------------------------------------

TEST(PngTest, DecodesEveryLayoutInterlacedOrNot) {
  struct Case { int depth, color_type; std::vector<int> trns; };
  const std::vector<Case> cases = {
      {1, 0, {}}, {2, 0, {}}, {4, 0, {}}, {8, 0, {}}, {16, 0, {}},
      {8, 0, {7}}, {16, 0, {1000}}, {2, 0, {1}},                  // gray with a transparent key
      {8, 4, {}}, {16, 4, {}}, {8, 2, {}}, {16, 2, {}}, {8, 6, {}}, {16, 6, {}},
      {8, 2, {3, 5, 7}}, {16, 2, {3, 5, 7}},                       // RGB with a transparent key
      {1, 3, {}}, {2, 3, {}}, {4, 3, {}}, {8, 3, {}},
      {1, 3, {0}}, {4, 3, {0, 128, 255, 9}}, {8, 3, {10, 20, 30}},  // palette with tRNS
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    for (bool interlaced : {false, true}) {
      RawPng p = raw_png(13, 11, c.depth, c.color_type, interlaced);
      p.trns = c.trns;
      if (!p.trns.empty() && c.color_type != 3) {
        // Make the key occur: the first pixel takes the key's values.
        for (std::size_t i = 0; i < p.trns.size(); ++i) p.samples[i] = p.trns[i];
      }
      SCOPED_TRACE("depth " + std::to_string(c.depth) + " type " + std::to_string(c.color_type) + " trns " +
                   std::to_string(c.trns.size()) + (interlaced ? " interlaced" : ""));
      const std::string path = write_file(dir, png_file(chunks_of(p)));
      const Image want = expected(p);
      const Image have = testing::decode_file(png_codec(), path);
      EXPECT_EQ(testing::max_difference(have, want), 0);
    }
  }
}

TEST(PngTest, RoundTripsEveryWritableLayoutExactly) {
  ScratchDir dir;
  for (ColorModel model : {ColorModel::gray, ColorModel::gray_alpha, ColorModel::rgb, ColorModel::rgba}) {
    for (int depth : {8, 16}) {
      const PixelFormat format{model, depth};
      EXPECT_EQ(png_codec().writable(format), format);
      const Image image = testing::pattern_image(37, 21, format);
      const std::string path = dir.file("out.png");
      testing::encode_file(png_codec(), image, path);
      const Image back = testing::decode_file(png_codec(), path);
      EXPECT_EQ(testing::max_difference(back, image), 0) << int(model) << " at " << depth << " bits";
    }
  }
  EXPECT_EQ(png_codec().writable({ColorModel::cmyk, 16}), (PixelFormat{ColorModel::rgb, 16}));
}

// [EXIF] ---------------------------------------------------------------------

TEST(PngTest, ExifBlockIsCarriedByteForByte) {
  ScratchDir dir;
  const Image image = testing::pattern_image(8, 8, {ColorModel::rgb, 8});
  // The large block is over libpng's default chunk limit of 8 MB.
  for (std::size_t size : {std::size_t{0}, std::size_t{10}, std::size_t{70000}, std::size_t{9} << 20}) {
    const Bytes exif = exif_block(size);
    const std::string path = dir.file("exif.png");
    testing::encode_file(png_codec(), image, path, exif);
    auto decoder = open_file(png_codec(), path);
    EXPECT_TRUE(decoder->header().exif == exif) << size << " bytes: have " << decoder->header().exif.size();
    // The whole file must read back too: the block is written once, not
    // again after the image data.
    EXPECT_EQ(testing::max_difference(testing::decode_all(*decoder), image), 0) << size << " bytes";
    EXPECT_TRUE(decoder->header().exif == exif) << size << " bytes, after the last row";
  }
}

// The header is final once the file is open: an eXIf chunk after the image
// data is found then, without a row decoded; also behind thousands of small
// chunks, whose headers the walk reads in pieces and some of which straddle
// two pieces, and behind one chunk longer than a piece.
TEST(PngTest, ExifChunkAfterTheImageDataIsInTheHeaderOnOpening) {
  ScratchDir dir;
  const RawPng p = raw_png(4, 3, 8, 2);
  const Bytes exif = exif_block(40);
  for (const bool crowded : {false, true}) {
    SCOPED_TRACE(crowded ? "behind many chunks" : "right after the image data");
    std::vector<Chunk> chunks = chunks_of(p);
    if (crowded) {
      chunks.insert(chunks.end() - 1, 20000, Chunk{"abCd", Bytes(7, 1)});
      chunks.insert(chunks.end() - 1, Chunk{"abCd", Bytes(100000, 2)});
      chunks.insert(chunks.end() - 1, 20000, Chunk{"abCd", Bytes(5, 3)});
    }
    chunks.insert(chunks.end() - 1, Chunk{"eXIf", exif});
    auto decoder = open_file(png_codec(), write_file(dir, png_file(chunks)));
    EXPECT_TRUE(decoder->header().exif == exif) << "have " << decoder->header().exif.size() << " bytes";
    testing::decode_all(*decoder);
    EXPECT_TRUE(decoder->header().exif == exif);
  }
}

TEST(PngTest, ExifBlockThatCannotBeReadWholeFails) {
  const RawPng p = raw_png(4, 3, 8, 2);
  Bytes bad_order = exif_block(30);
  bad_order[1] = 'I';
  struct Case { const char* name; std::vector<Chunk> extra; };
  const Case cases[] = {
      {"bad CRC", {{"eXIf", exif_block(30), true}}},
      {"mixed byte order", {{"eXIf", bad_order}}},
      {"too short", {{"eXIf", {'M'}}}},
      {"two blocks", {{"eXIf", exif_block(30)}, {"eXIf", exif_block(31)}}},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    const std::string path = write_file(dir, png_file(chunks_of(p, c.extra)));
    try {
      testing::decode_file(png_codec(), path);
      ADD_FAILURE() << c.name << ": have no error, want one";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find("eXIf"), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

// [damage] -------------------------------------------------------------------

TEST(PngTest, AncillaryChunkTroubleIsNotDamage) {
  const RawPng p = raw_png(5, 4, 8, 2);
  const std::vector<Chunk> extras[] = {
      {{"tEXt", {'a', 0, 'b'}, true}},                        // CRC error in an ancillary chunk
      {{"iCCP", {'x', 0, 0, 0x78, 0x01, 0x01, 0, 0, 0xFF, 0xFF, 0, 0, 0, 1}}},  // an empty, broken profile
      {{"gAMA", {0, 0, 0, 0}}},                                // a zero gamma
  };
  ScratchDir dir;
  for (const auto& extra : extras) {
    const std::string path = write_file(dir, png_file(chunks_of(p, extra)));
    EXPECT_EQ(testing::max_difference(testing::decode_file(png_codec(), path), expected(p)), 0) << extra[0].type;
  }
}

// A transparent key with bits set above the bit depth (0x00FF in a 1-bit
// image) is read with those bits masked off, as libpng's own simplified
// reader reads it: the file is not damaged.
TEST(PngTest, TransparentKeyWithUnusedHighBitsIsMasked) {
  struct Case { int depth, color_type; std::vector<int> trns; };
  const std::vector<Case> cases = {
      {1, 0, {0x00FF}}, {2, 0, {0x00F6}}, {4, 0, {0x00F5}}, {8, 0, {0x0180}}, {8, 2, {0x0101, 0xFF02, 0x0203}},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE("depth " + std::to_string(c.depth) + " type " + std::to_string(c.color_type));
    RawPng p = raw_png(9, 3, c.depth, c.color_type);
    p.trns = c.trns;
    const int mask = (1 << c.depth) - 1;
    for (std::size_t i = 0; i < p.trns.size(); ++i) p.samples[i] = p.trns[i] & mask;  // the key occurs
    const std::string path = write_file(dir, png_file(chunks_of(p)));
    const Image have = testing::decode_file(png_codec(), path);

    RawPng masked = p;
    for (int& v : masked.trns) v &= mask;
    EXPECT_EQ(testing::max_difference(have, expected(masked)), 0);
    ASSERT_EQ(have.row(0)[have.format().channels() - 1], 0) << "the first pixel holds the key";

    png_image ref{};
    ref.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&ref, path.c_str())) << ref.message;
    ref.format = c.color_type == 0 ? PNG_FORMAT_GA : PNG_FORMAT_RGBA;
    Image want(int(ref.width), int(ref.height), have.format());
    ASSERT_TRUE(png_image_finish_read(&ref, nullptr, want.data(), int(want.stride()), nullptr)) << ref.message;
    EXPECT_EQ(testing::max_difference(have, want), 0) << "have other pixels than libpng's simplified reader";
  }
}

// One image whose file is damaged in each of the ways below; every one must
// give exactly one Error, of the kind named.
TEST(PngTest, DamagedFilesFailWithOneError) {
  const RawPng p = raw_png(6, 5, 8, 2);
  const Bytes good = png_file(chunks_of(p));
  const Bytes rows = filtered_data(p);

  auto with_idat = [&](const Bytes& idat_raw) {
    std::vector<Chunk> c = chunks_of(p);
    c[1].data = zlib_stored(idat_raw);
    return png_file(c);
  };
  auto with = [&](auto change) {
    std::vector<Chunk> c = chunks_of(p);
    change(c);
    return png_file(c);
  };
  Bytes extra_rows = rows;
  extra_rows.insert(extra_rows.end(), rows.begin(), rows.begin() + 19);
  Bytes bad_filter = rows;
  bad_filter[0] = 9;

  struct Case { const char* name; Bytes bytes; ErrorKind kind; };
  const Case cases[] = {
      {"empty", {}, ErrorKind::truncated},
      {"signature only", Bytes(good.begin(), good.begin() + 8), ErrorKind::truncated},
      {"cut in IHDR", Bytes(good.begin(), good.begin() + 20), ErrorKind::truncated},
      {"cut in IDAT", Bytes(good.begin(), good.begin() + 60), ErrorKind::truncated},
      {"no IEND", Bytes(good.begin(), good.end() - 12), ErrorKind::truncated},
      {"not a PNG", Bytes(64, 0x5A), ErrorKind::malformed},
      {"IHDR CRC", with([](auto& c) { c[0].bad_crc = true; }), ErrorKind::malformed},
      {"IDAT CRC", with([](auto& c) { c[1].bad_crc = true; }), ErrorKind::malformed},
      {"IEND CRC", with([](auto& c) { c[2].bad_crc = true; }), ErrorKind::malformed},
      {"missing rows", with_idat(Bytes(rows.begin(), rows.end() - 19)), ErrorKind::truncated},
      {"excess rows", with_idat(extra_rows), ErrorKind::malformed},
      {"tRNS CRC", with([](auto& c) { c.insert(c.begin() + 1, Chunk{"tRNS", {0, 1, 0, 2, 0, 3}, true}); }),
       ErrorKind::malformed},
      {"bad filter type", with_idat(bad_filter), ErrorKind::malformed},
      {"zero width", with([](auto& c) { c[0] = ihdr(0, 5, 8, 2); }), ErrorKind::malformed},
      {"bit depth 3", with([](auto& c) { c[0] = ihdr(6, 5, 3, 2); }), ErrorKind::malformed},
      {"palette without PLTE", with([](auto& c) { c[0] = ihdr(6, 5, 8, 3); }), ErrorKind::malformed},
      {"unknown critical chunk", with([](auto& c) { c.insert(c.begin() + 1, Chunk{"ABCD", {1, 2}}); }),
       ErrorKind::malformed},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    const std::string path = write_file(dir, c.bytes);
    try {
      testing::decode_file(png_codec(), path);
      ADD_FAILURE() << c.name << ": have no error, want one";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.name << ": " << e.what();
      EXPECT_GT(std::strlen(e.what()), 12u) << c.name;
    }
  }
}

// Every single flipped byte either still decodes or fails with an Error:
// nothing else escapes, nothing crashes.
TEST(PngTest, FlippedBytesNeverEscapeAsAnythingButError) {
  RawPng p = raw_png(5, 4, 4, 3, true);
  p.trns = {1, 2, 3};
  const Bytes good = png_file(chunks_of(p, {{"eXIf", exif_block(12)}}));
  ScratchDir dir;
  const std::string path = dir.file("flipped.png");
  int failures = 0;
  for (std::size_t i = 0; i < good.size(); ++i) {
    Bytes bytes = good;
    bytes[i] ^= 0x55;
    testing::write_bytes(path, bytes);
    try {
      testing::decode_file(png_codec(), path);
    } catch (const Error&) {
      ++failures;
    }
  }
  // Every byte is the signature's, a chunk length or covered by a CRC.
  EXPECT_EQ(failures, int(good.size()));
}

// Within the side limit (sizes over it: Codecs.HugeClaimedSize...) the rows
// stream: the header opens, holding nothing whole; interlaced, the whole
// image would be held, and reading it is refused by the budget before the
// buffer exists.
TEST(PngTest, OnlyAnInterlacedImageIsHeldWhole) {
  ScratchDir dir;
  for (const bool interlaced : {false, true}) {
    const std::string path = write_file(dir, png_file({ihdr(65535, 65535, 16, 6, interlaced), {"IDAT", {0x78, 0x01}}, {"IEND", {}}}));
    const auto decoder = open_file(png_codec(), path);
    EXPECT_EQ(decoder->header().held_bytes, interlaced ? std::uint64_t(65535) * 65535 * 8 : 0u);
    std::vector<std::uint8_t> row(65535 * 8);
    try {
      decoder->read_rows(row.data(), row.size(), 1);
      ADD_FAILURE() << "have a row, want an error";
    } catch (const Error& e) {
      // Without the budget's refusal, the cut data fails the row.
      const bool refused = std::string(e.what()).find("over the memory budget") != std::string::npos;
      EXPECT_EQ(refused, interlaced) << e.what();
    }
  }
}

}  // namespace
}  // namespace imaging
