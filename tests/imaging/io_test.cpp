/*
 * Exercises the route of a picture from file to file: open_image goes by the content, decode gives
 * the pixels, and write_image goes by the name and converts the pixels to what the format takes.
 * check_job is held to exact byte totals and to each format's limits without writing anything. The
 * conversion tests bypass files and drive convert_for through a fake codec, whose answer comes
 * from the shared g_writable, so that variable has to be set before each conversion. Failures are
 * expected as Error, matched by kind, by words or by both.
 */
#include "imaging/io.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "imaging/error.h"
#include "testing.h"

namespace imaging {
namespace {

namespace fs = std::filesystem;
using testing::max_difference;
using testing::pattern_image;
using testing::read_bytes;
using testing::ScratchDir;
using testing::write_bytes;

// A 22-byte little-endian TIFF block: the header with the directory at offset 8, then one entry,
// tag 0x0112 (orientation), type 3 (SHORT), count 1, value 6. It starts with II, as PNG requires,
// and its length enters the last total of the check_job test as 3 * 22.
const std::vector<std::uint8_t> kExif = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, 6, 0, 0, 0};

TEST(IoTest, OpensByContentAndWritesByName) {
  ScratchDir dir;
  const Image source = pattern_image(40, 30, {ColorModel::rgb, 8});
  struct Case {
    const char* write_as;  // the name that picks the encoder
    const char* rename_to; // a name that lies about the content
    Format content;
  };
  const Case cases[] = {
      {"a.jpg", "photo.png", Format::jpeg},
      {"b.png", "picture.jpg", Format::png},
      {"c.bmp", "scan.jpg", Format::bmp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rename_to);
    // EXIF only where this file's codec is the one tested here.
    write_image(dir.file(c.write_as), source, c.content == Format::jpeg ? kExif : std::vector<std::uint8_t>{});
    // The encoder has already been picked by the first name, so from here on only the bytes can
    // tell the format.
    fs::rename(dir.file(c.write_as), dir.file(c.rename_to));
    auto decoder = open_image(dir.file(c.rename_to));
    EXPECT_EQ(decoder->header().format, c.content);
    EXPECT_EQ(decoder->header().width, 40);
    EXPECT_EQ(decoder->header().height, 30);
    const Image pixels = decode(*decoder);
    if (c.content == Format::jpeg) {
      EXPECT_EQ(decoder->header().exif, kExif);
    }
    // JPEG changes samples, so only the PNG and BMP copies can be compared exactly with the
    // source.
    if (c.content != Format::jpeg) {
      EXPECT_EQ(max_difference(source, pixels), 0) << "lossless";
    }

    // Written again under a JPEG name with upper-case extension, it is JPEG.
    write_image(dir.file("OUT.JPEG"), pixels, decoder->header().exif);
    // The name is the same in each pass, so the second and third also show that an existing file
    // is written over.
    EXPECT_EQ(open_image(dir.file("OUT.JPEG"))->header().format, Format::jpeg);
  }
}

TEST(IoTest, BadInputsGiveOneErrorWithADescription) {
  ScratchDir dir;
  write_image(dir.file("good.jpg"), pattern_image(64, 64, {ColorModel::rgb, 8}), {});
  const std::vector<std::uint8_t> good = read_bytes(dir.file("good.jpg"));
  std::vector<std::uint8_t> noise(3000);
  // Depends on the index alone, so the noise is the same in every run and a failure can be
  // repeated.
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = std::uint8_t((i * 2654435761u) >> 13);
  noise[0] = 0x00;  // no format starts with a zero byte

  write_bytes(dir.file("empty.jpg"), {});
  write_bytes(dir.file("noise.png"), noise);
  write_bytes(dir.file("cut_header.jpg"), {good.begin(), good.begin() + 100});
  // Cut at two thirds rather than at 100 bytes, to lose pixel data instead of the header.
  write_bytes(dir.file("cut_pixels.jpg"), {good.begin(), good.begin() + long(good.size() * 2 / 3)});
  fs::create_directory(dir.file("holiday.jpg"));
#ifndef _WIN32
  ASSERT_EQ(::mkfifo(dir.file("pipe.jpg").c_str(), 0600), 0);  // must not hang waiting for a writer
#endif

  struct Case {
    const char* name;
    ErrorKind kind;
    const char* words;
  };
  const Case cases[] = {
#ifdef _WIN32
      {"missing.jpg", ErrorKind::io, "not found"},
      {"nul.jpg", ErrorKind::unsupported, "not a regular file (a device name)"},
#else
      {"missing.jpg", ErrorKind::io, "No such file or directory"},
      {"pipe.jpg", ErrorKind::unsupported, "not a regular file (a FIFO)"},
#endif
      {"holiday.jpg", ErrorKind::io, "Is a directory"},
      {"empty.jpg", ErrorKind::unsupported, "cannot identify image file"},
      {"noise.png", ErrorKind::unsupported, "cannot identify image file"},
      {"cut_header.jpg", ErrorKind::truncated, "Premature end of JPEG file"},
      {"cut_pixels.jpg", ErrorKind::truncated, "Premature end of JPEG file"},
  };
  for (const Case& c : cases) {
    int errors = 0;
    // Opening and decoding share one try because either step may be the one that finds the damage.
    // An exception of another type is not caught here and fails the test.
    try {
      auto decoder = open_image(dir.file(c.name));
      decode(*decoder);
    } catch (const Error& e) {
      ++errors;
      EXPECT_EQ(e.kind(), c.kind) << c.name << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(c.words), std::string::npos)
          << c.name << ": have \"" << e.what() << "\", want \"" << c.words << "\"";
    }
    // Catches the file that opens and decodes without complaint, for which the checks in the
    // handler never run.
    EXPECT_EQ(errors, 1) << c.name;
  }
}

TEST(IoTest, CodecForPathUsesTheLowerCasedSuffixOfTheFinalComponent) {
  struct Case {
    const char* path;
    std::optional<Format> want;
  };
  // Only the last dot of the last component counts: "x..png" is a PNG, while "pics.jpg/readme" has
  // its dot in a directory name. A name that is nothing but a dot and letters, like ".png", has no
  // suffix, and neither has "jpg" without a dot.
  const Case cases[] = {
      {"/photos/Photo.JPG", Format::jpeg}, {"a.jpeg", Format::jpeg},   {"x..png", Format::png},
      {"scan.TIFF", Format::tiff},         {"scan.tif", Format::tiff}, {"a.b.webp", Format::webp},
      {"anim.gif", Format::gif},           {"old.Bmp", Format::bmp},   {".png", std::nullopt},
      {"notes.", std::nullopt},            {"notes.txt", std::nullopt}, {"pics.jpg/readme", std::nullopt},
      {"jpg", std::nullopt},
  };
  for (const Case& c : cases) {
    const Codec* codec = codec_for_path(c.path);
    // A null codec means that no format matches; it becomes nullopt so that both outcomes compare
    // as one type.
    EXPECT_EQ(codec ? std::optional<Format>(codec->format) : std::nullopt, c.want) << c.path;
  }
}

// The 100x10 size gives 1000 pixels, so the totals expected of check_job can be read as bytes per
// pixel times 1000.
Header source_of(PixelFormat pixels, std::vector<std::uint8_t> exif = {}, std::uint64_t decoder_holds = 0) {
  Header h;
  h.format = Format::png;
  h.width = 100;
  h.height = 10;
  h.pixels = pixels;
  h.exif = std::move(exif);
  h.held_bytes = decoder_holds;
  return h;
}

// What a job holds whole: the resized image, its converted copy where the
// writer takes other pixels, what the encoder holds besides (4 bytes a
// pixel for WebP and GIF, 1 for PNG), what the decoder holds and the EXIF
// block three times over.
TEST(IoTest, CheckJobCountsWhatTheJobHoldsWhole) {
  struct Case {
    const char* out;
    Header source;
    std::uint64_t want;
  };
  // The first term is the resized image in the source's own pixels. For 16-bit RGBA to JPEG that
  // is 1000 * 8 = 8000, plus an 8-bit RGB copy of 3000. Gray to WebP needs 1000, an RGB copy of
  // 3000 and 4000 in the encoder. The last case adds the decoder's 500 bytes and three EXIF blocks
  // of 22 to an image of 3000.
  const Case cases[] = {
      {"a.jpg", source_of({ColorModel::rgb, 8}), 3000},
      {"a.jpg", source_of({ColorModel::rgba, 16}), 8000 + 3000},
      {"a.jpg", source_of({ColorModel::cmyk, 16}), 8000 + 4000},
      {"a.png", source_of({ColorModel::rgb, 8}), 3000},
      {"a.png", source_of({ColorModel::cmyk, 8}), 4000 + 3000},
      {"a.webp", source_of({ColorModel::gray, 8}), 1000 + 3000 + 4000},
      {"a.gif", source_of({ColorModel::rgba, 8}), 4000 + 4000},
      {"a.bmp", source_of({ColorModel::gray_alpha, 16}), 4000 + 4000},
      {"a.tif", source_of({ColorModel::rgb, 32}), 12000},
      {"a.tif", source_of({ColorModel::rgb, 8}, kExif, 500), 3000 + 500 + 3 * 22},
  };
  for (const Case& c : cases) {
    const std::uint64_t have = check_job(c.source, 100, 10, c.out);
    EXPECT_EQ(have, c.want) << c.out << " from " << int(c.source.pixels.model) << "/" << c.source.pixels.depth
                            << ": have " << have << ", want " << c.want;
  }
}

// Each format's own limits, at and just past them: its sides, the image
// data it stores (BMP's rows padded to four bytes) and the EXIF block it
// carries. Past a limit, its words come
// before the budget's.
TEST(IoTest, CheckJobHoldsTheOutputToItsFormatsLimits) {
  // The second block puts JPEG's "Exif" prefix before its II, so it does not start with a TIFF
  // header.
  const std::vector<std::uint8_t> none, not_tiff = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I'};
  // An APP1 segment's length field reaches 65535 and counts its own 2 bytes and the 6 of the
  // "Exif" prefix, which leaves 65527. The larger limit is 64 MiB, or 67108864 bytes.
  std::vector<std::uint8_t> jpeg_most(65527, 0), jpeg_over(65528, 0), most(std::size_t{64} << 20, 0);
  // Starting with MM makes these blocks pass as TIFF data, so length is the only thing that can be
  // refused. The copy below is taken after this and so starts the same way.
  jpeg_most[0] = jpeg_most[1] = jpeg_over[0] = jpeg_over[1] = most[0] = most[1] = 'M';
  std::vector<std::uint8_t> over = most;
  over.push_back(0);
  const PixelFormat gray{ColorModel::gray, 8}, rgb{ColorModel::rgb, 8}, rgba16{ColorModel::rgba, 16};
  struct Case {
    const char* out;
    PixelFormat pixels;
    // A reference, so that the 64 MiB blocks are not copied into every case; the vectors above
    // outlive the table.
    const std::vector<std::uint8_t>& exif;
    std::int64_t width, height;
    const char* says;  // "" when the job fits
  };
  // The BMP width is chosen so that padding decides. A row of 65534 RGB pixels is 196602 bytes,
  // stored as 196604; 21846 rows come to 4294967292 bytes unpadded, 4 short of 4 GiB, but
  // 4295010984 padded, which is over. For TIFF, 65535 pixels of 8 bytes make 524280 a row: 8192
  // rows stay 65536 bytes under 4 GiB, and one more row passes it.
  const Case cases[] = {
      {"a.jpg", gray, none, 65500, 2, ""},
      {"a.jpg", gray, none, 2, 65501, "JPEG holds at most 65500 pixels a side, and the output is 2x65501"},
      {"a.webp", gray, none, 16383, 2, ""},
      {"a.webp", gray, none, 16384, 2, "WebP holds at most 16383 pixels a side, and the output is 16384x2"},
      {"a.gif", gray, none, 65535, 2, ""},
      // PNG caps no image data: its largest image is over the budget alone.
      {"a.png", gray, none, 65535, 65535, "resizing to 65535x65535 needs 4096 MiB, over the memory budget"},
      {"a.png", gray, none, 65535, 32767, "needs 2048 MiB, over the memory budget"},
      {"a.bmp", rgb, none, 65534, 21846,
       "the image data of a 65534x21846 BMP would be over 4 GiB, more than a BMP file's size field holds"},
      {"a.bmp", rgb, none, 65534, 21845, "over the memory budget"},
      {"a.tif", rgba16, none, 65535, 8193,
       "the image data of a 65535x8193 TIFF would be over 4 GiB, more than a TIFF file's offsets reach"},
      {"a.tif", rgba16, none, 65535, 8192, "over the memory budget"},
      {"a.jpg", rgb, jpeg_most, 10, 10, ""},
      {"a.jpg", rgb, jpeg_over, 10, 10,
       "writing a.jpg: the EXIF block of 65528 bytes is over the 65527 bytes JPEG can carry"},
      {"a.webp", rgb, most, 10, 10, ""},
      {"a.webp", rgb, over, 10, 10, "the EXIF block of 67108865 bytes is over the 67108864 bytes WebP can carry"},
      {"a.png", rgb, over, 10, 10, "over the 67108864 bytes PNG can carry"},
      {"a.png", rgb, not_tiff, 10, 10,
       "writing a.png: PNG carries only an EXIF block that starts with a TIFF header (II or MM), and this one does not"},
      // The block goes whole where it is kept whole; only its orientation
      // goes to a TIFF, so any block will do there, and nothing to GIF or
      // BMP.
      {"a.webp", rgb, not_tiff, 10, 10, ""},
      {"a.tif", rgb, over, 10, 10, ""},
      {"a.gif", rgb, over, 10, 10, ""},
      {"a.bmp", rgb, not_tiff, 10, 10, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.out) + " " + std::to_string(c.width) + "x" + std::to_string(c.height));
    Header source = source_of(c.pixels);
    source.exif = c.exif;
    std::string have;
    try {
      // The sides given are the output's; the source stays 100x10, so a refusal can only come from
      // what is to be written.
      check_job(source, c.width, c.height, c.out);
    } catch (const Error& e) {
      have = e.what();
    }
    if (*c.says == '\0') {
      EXPECT_EQ(have, "") << "want the job to fit";
    } else {
      EXPECT_NE(have.find(c.says), std::string::npos) << "have \"" << have << "\", want \"" << c.says << "\"";
    }
  }
}

// A codec whose encoder holds exactly the format the test names, to drive
// every conversion without depending on a real codec's choices.
PixelFormat g_writable;
// The replaced function reads g_writable when it is called, not when the codec is made, so a test
// may change the target between conversions.
Codec fake_codec() {
  Codec codec = jpeg_codec();
  codec.writable = [](PixelFormat) { return g_writable; };
  return codec;
}

// Builds a one-pixel-high image from interleaved samples, its width being their count over the
// channels: 12 samples in RGB make 4 pixels. The count has to be a multiple of the channels, or
// the loop would run past the row. Any depth but 16 is stored as single bytes, so float images
// cannot be built here.
Image one_row(PixelFormat format, const std::vector<int>& samples) {
  Image image(int(samples.size()) / format.channels(), 1, format);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (format.depth == 16) {
      reinterpret_cast<std::uint16_t*>(image.row(0))[i] = std::uint16_t(samples[i]);
    } else {
      image.row(0)[i] = std::uint8_t(samples[i]);
    }
  }
  return image;
}

TEST(IoTest, ConvertForCompositesOverWhiteTurnsCmykToRgbAndRounds) {
  struct Case {
    const char* name;
    PixelFormat from, to;
    std::vector<int> have, want;
  };
  // Over white, 200 at alpha 51 gives 200 * 51 / 255 + 204 = 244. Going from 16 to 8 bits divides
  // by 257 and rounds: 25828 is 100.498 and gives 100, 25829 is 100.502 and gives 101. Cyan 128
  // with black 128 leaves red 127 * 127 / 255, about 63, and green 127.
  const Case cases[] = {
      {"alpha over white", {ColorModel::rgba, 8}, {ColorModel::rgb, 8},
       {10, 20, 30, 255, 10, 20, 30, 0, 0, 0, 0, 128, 200, 100, 0, 51},
       {10, 20, 30, 255, 255, 255, 127, 127, 127, 244, 224, 204}},
      {"16-bit gray alpha", {ColorModel::gray_alpha, 16}, {ColorModel::gray, 8},
       {65535, 0, 0, 65535, 0, 32768},
       {255, 0, 127}},
      {"16 to 8 rounds to nearest", {ColorModel::rgb, 16}, {ColorModel::rgb, 8},
       {25828, 25829, 65535, 0, 128, 129},
       {100, 101, 255, 0, 0, 1}},
      {"ink to light", {ColorModel::cmyk, 8}, {ColorModel::rgb, 8},
       {0, 0, 0, 0, 255, 0, 0, 0, 0, 0, 0, 255, 128, 0, 0, 128},
       {255, 255, 255, 0, 255, 255, 0, 0, 0, 63, 127, 127}},
      {"16-bit ink to 8, rounded", {ColorModel::cmyk, 16}, {ColorModel::cmyk, 8},
       {0, 65535, 32896, 25828, 25829, 128, 129, 65534}, {0, 255, 128, 100, 101, 0, 1, 255}},
      {"gray to RGB", {ColorModel::gray, 8}, {ColorModel::rgb, 8}, {77, 255}, {77, 77, 77, 255, 255, 255}},
      {"alpha kept, depth halved", {ColorModel::rgba, 16}, {ColorModel::rgba, 8},
       {65535, 0, 257, 32896}, {255, 0, 1, 128}},
  };
  for (const Case& c : cases) {
    g_writable = c.to;
    const Image out = convert_for(fake_codec(), one_row(c.from, c.have));
    // Stops the test on a wrong format, since comparing samples means something only between
    // images of one layout.
    ASSERT_EQ(out.format(), c.to) << c.name;
    EXPECT_EQ(max_difference(one_row(c.to, c.want), out), 0) << c.name;
  }
  g_writable = {ColorModel::rgb, 8};
  // An empty image is the answer for pixels the codec already takes, so a caller has to test for
  // it before using the result.
  EXPECT_TRUE(convert_for(fake_codec(), one_row({ColorModel::rgb, 8}, {1, 2, 3})).empty()) << "nothing to change";
}

// Floats (kept only by TIFF) reach every other writer as 16 or 8 bits:
// 0.0 to 1.0 onto the full range, below black, above white, NaN black.
TEST(IoTest, ConvertForMapsFloatsOntoTheFullRange) {
  Image floats(3, 1, {ColorModel::gray_alpha, 32});
  // Three pairs of gray and alpha: below black but opaque, half gray at half alpha, and above
  // white with a NaN alpha.
  const float samples[] = {-0.5f, 1.0f, 0.5f, 0.5f, 2.0f, std::nanf("")};
  std::memcpy(floats.row(0), samples, sizeof samples);
  g_writable = {ColorModel::gray_alpha, 16};
  // Half of 65535 is 32767.5 and rounds up to 32768. The NaN alpha becomes 0, fully transparent.
  EXPECT_EQ(max_difference(one_row(g_writable, {0, 65535, 32768, 32768, 65535, 0}), convert_for(fake_codec(), floats)), 0);
  g_writable = {ColorModel::rgb, 8};  // alpha over white as well
  // The middle pixel is 0.5 * 0.5 + 0.5 = 0.75 of white, or 191. The last is white because its
  // alpha counts as 0.
  EXPECT_EQ(max_difference(one_row(g_writable, {0, 0, 0, 191, 191, 191, 255, 255, 255}), convert_for(fake_codec(), floats)),
            0);
  EXPECT_EQ(tiff_codec().writable({ColorModel::rgba, 32}), (PixelFormat{ColorModel::rgba, 32}));
  EXPECT_EQ(png_codec().writable({ColorModel::rgba, 32}), (PixelFormat{ColorModel::rgba, 16}));
}

TEST(IoTest, WriteImageConvertsForTheFormatAndCarriesExif) {
  ScratchDir dir;
  // 16-bit RGBA: left half opaque red, right half fully transparent.
  Image image(8, 4, {ColorModel::rgba, 16});
  for (int y = 0; y < 4; ++y) {
    auto* p = reinterpret_cast<std::uint16_t*>(image.row(y));
    for (int x = 0; x < 8; ++x) {
      const bool left = x < 4;
      // The transparent half is red too, so a writer that merely dropped the alpha would leave
      // green and blue at 0 there instead of white.
      p[x * 4 + 0] = 65535;
      p[x * 4 + 1] = 0;
      p[x * 4 + 2] = 0;
      p[x * 4 + 3] = left ? 65535 : 0;
    }
  }
  const std::string path = dir.file("flat.jpg");
  write_image(path, image, kExif);
  auto decoder = open_image(path);
  EXPECT_EQ(decoder->header().exif, kExif);
  const Image back = decode(*decoder);
  ASSERT_EQ(back.format(), (PixelFormat{ColorModel::rgb, 8}));
  // Loose bounds, because JPEG is lossy and the sharp edge between the halves disturbs the samples
  // around it.
  EXPECT_GT(back.row(1)[0], 200);
  EXPECT_LT(back.row(1)[1], 60);
  for (int c = 0; c < 3; ++c) EXPECT_GT(back.row(1)[7 * 3 + c], 230) << "transparent became white, channel " << c;

  try {
    write_image(dir.file("flat.xyz"), image, {});
    ADD_FAILURE() << "have success for an unknown extension, want an error";
  } catch (const Error& e) {
    // The whole message is compared: it names the file without its directory.
    EXPECT_EQ(std::string(e.what()), "writing flat.xyz: unknown file extension");
  }
  // The refused write must not leave an empty or partial file behind.
  EXPECT_FALSE(fs::exists(dir.file("flat.xyz")));
}

}  // namespace
}  // namespace imaging
