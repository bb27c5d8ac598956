#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>
// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>

#include "imaging/formats/codec.h"
#include "imaging/formats/jpeg_scans.h"
#include "imaging/error.h"
#include "testing.h"

namespace imaging {
namespace {

using testing::decode_file;
using testing::encode_file;
using testing::exif_block;
using testing::max_difference;
using testing::mean_difference;
using testing::pattern_image;
using testing::read_bytes;
using testing::ScratchDir;
using testing::write_bytes;

const std::string kData = std::string(ORNAVEL_TEST_DATA) + "/jpeg/";

// libjpeg's default quality (75) on smooth gradients: how far a decoded
// sample may be from its source, on average and at worst.
constexpr double kMeanTolerance = 1.5;
constexpr int kMaxTolerance = 8;

// Gradients in every channel, each in its own direction, without the sharp
// edges of the shared pattern (which chroma subsampling smears by design).
Image gradient_image(int width, int height, ColorModel model) {
  Image image(width, height, {model, 8});
  const int n = image.format().channels();
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < n; ++c) {
        image.row(y)[x * n + c] = std::uint8_t((x * 255 / (width - 1) * (c + 1) + y * 255 / (height - 1) * (n - c)) / (n + 1));
      }
    }
  }
  return image;
}

// The offset of the first FF `code` marker in `bytes`, or npos.
std::size_t find_marker(const std::vector<std::uint8_t>& bytes, std::uint8_t code) {
  for (std::size_t i = 0; i + 1 < bytes.size(); ++i) {
    if (bytes[i] == 0xFF && bytes[i + 1] == code) return i;
  }
  return std::string::npos;
}

using Bytes = std::vector<std::uint8_t>;

// How libjpeg is to write a file: its components (1 gray, 3 YCbCr, 4 CMYK),
// the first component's sampling factors (the others 1x1), and its scans:
// libjpeg's own progression, a script of scans, or one baseline scan.
struct Scan {
  std::vector<int> components;
  int ss, se, ah, al;
};
struct Script {
  const char* name;
  int components;
  int h, v;
  bool simple_progression;
  std::vector<Scan> scans;
  int restart_interval = 0;  // MCUs between restart markers; 0 for none
};

// Writes `image` (in the script's component count) with libjpeg as the
// script says. The files are valid, so libjpeg's own error exit will do.
Bytes encode_script(const Image& image, const Script& script) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr err{};
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* mem = nullptr;
  unsigned long mem_size = 0;
  jpeg_mem_dest(&cinfo, &mem, &mem_size);
  cinfo.image_width = JDIMENSION(image.width());
  cinfo.image_height = JDIMENSION(image.height());
  cinfo.input_components = script.components;
  cinfo.in_color_space = script.components == 1 ? JCS_GRAYSCALE : script.components == 3 ? JCS_RGB : JCS_CMYK;
  jpeg_set_defaults(&cinfo);
  cinfo.comp_info[0].h_samp_factor = script.h;
  cinfo.comp_info[0].v_samp_factor = script.v;
  cinfo.restart_interval = JDIMENSION(script.restart_interval);
  std::vector<jpeg_scan_info> scans;
  for (const Scan& s : script.scans) {
    jpeg_scan_info info{};
    info.comps_in_scan = int(s.components.size());
    for (std::size_t c = 0; c < s.components.size(); ++c) info.component_index[c] = s.components[c];
    info.Ss = s.ss, info.Se = s.se, info.Ah = s.ah, info.Al = s.al;
    scans.push_back(info);
  }
  if (script.simple_progression) jpeg_simple_progression(&cinfo);
  if (!scans.empty()) {
    cinfo.scan_info = scans.data();
    cinfo.num_scans = int(scans.size());
  }
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(image.row(int(cinfo.next_scanline)));
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  Bytes bytes(mem, mem + mem_size);
  std::free(mem);
  return bytes;
}

// libjpeg's own decode of `bytes`, in the samples our decoder gives (CMYK
// as ink amounts, where libjpeg gives Adobe's inverted samples).
Image decode_with_libjpeg(const Bytes& bytes) {
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr err{};
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&cinfo, TRUE);
  const bool cmyk = cinfo.num_components == 4;
  cinfo.out_color_space = cinfo.num_components == 1 ? JCS_GRAYSCALE : cmyk ? JCS_CMYK : JCS_RGB;
  jpeg_start_decompress(&cinfo);
  const ColorModel model = cmyk ? ColorModel::cmyk : cinfo.num_components == 1 ? ColorModel::gray : ColorModel::rgb;
  Image image(int(cinfo.output_width), int(cinfo.output_height), {model, 8});
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = image.row(int(cinfo.output_scanline));
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  if (cmyk) {
    for (std::size_t i = 0; i < image.size_bytes(); ++i) image.data()[i] = std::uint8_t(255 - image.data()[i]);
  }
  return image;
}

// Every sample drawn at random: entropy-coded data full of FF bytes, which
// the encoder stuffs with 00.
Image noise_image(int width, int height, int channels) {
  Image image(width, height, {channels == 1 ? ColorModel::gray : channels == 3 ? ColorModel::rgb : ColorModel::cmyk, 8});
  std::uint32_t state = 12345;
  for (std::size_t i = 0; i < image.size_bytes(); ++i) {
    state = state * 1664525u + 1013904223u;
    image.data()[i] = std::uint8_t(state >> 24);
  }
  return image;
}

// The scans of a file libjpeg wrote: where each start-of-scan marker is,
// and where the marker that ends its entropy-coded data is. (In libjpeg's
// output an FF inside that data is followed by 00 or a restart code.)
struct ScanBytes {
  std::size_t at, end;
};
std::vector<ScanBytes> scans_of(const Bytes& b) {
  std::vector<ScanBytes> scans;
  for (std::size_t i = 0; i + 3 < b.size(); ++i) {
    if (b[i] != 0xFF || b[i + 1] != 0xDA) continue;
    std::size_t end = i + 2 + (std::size_t(b[i + 2]) << 8 | b[i + 3]);
    while (end + 1 < b.size() && !(b[end] == 0xFF && b[end + 1] != 0 && (b[end + 1] < 0xD0 || b[end + 1] > 0xD7))) ++end;
    scans.push_back({i, end});
    i = end - 1;
  }
  return scans;
}

// `file` with `copies` more of its scan number `scan` right after it.
Bytes with_repeats(const Bytes& file, std::size_t scan, int copies) {
  const ScanBytes s = scans_of(file).at(scan);
  Bytes out(file.begin(), file.begin() + std::ptrdiff_t(s.end));
  for (int k = 0; k < copies; ++k) out.insert(out.end(), file.begin() + std::ptrdiff_t(s.at), file.begin() + std::ptrdiff_t(s.end));
  out.insert(out.end(), file.begin() + std::ptrdiff_t(s.end), file.end());
  return out;
}

// Opens `path`, decodes it, and reports the one Error it gives, if any.
std::string decode_error(const std::string& path, ErrorKind* kind) {
  try {
    decode_file(jpeg_codec(), path);
  } catch (const Error& e) {
    *kind = e.kind();
    return e.what();
  }
  return "";
}

TEST(JpegTest, RoundTripKeepsLayoutWithinTolerance) {
  ScratchDir dir;
  for (ColorModel model : {ColorModel::gray, ColorModel::rgb, ColorModel::cmyk}) {
    SCOPED_TRACE(int(model));
    // Sides that are no multiple of the 8x8 or 16x16 blocks.
    const Image source = gradient_image(61, 37, model);
    const std::string path = dir.file("round.jpg");
    encode_file(jpeg_codec(), source, path);
    const Image back = decode_file(jpeg_codec(), path);
    EXPECT_LE(mean_difference(source, back), kMeanTolerance);
    EXPECT_LE(max_difference(source, back), kMaxTolerance);
  }
}

TEST(JpegTest, AdobeCmykIsReadAsInkAmounts) {
  // Written by another encoder: 8x8 full cyan beside 8x8 full black, stored
  // with an Adobe marker (inverted samples).
  const Image image = decode_file(jpeg_codec(), kData + "cmyk_adobe.jpg");
  ASSERT_EQ(image.format(), (PixelFormat{ColorModel::cmyk, 8}));
  const std::uint8_t* row = image.row(4);
  const int cyan[4] = {255, 0, 0, 0}, black[4] = {0, 0, 0, 255};
  for (int c = 0; c < 4; ++c) {
    EXPECT_NEAR(row[2 * 4 + c], cyan[c], 3) << "cyan half, channel " << c;
    EXPECT_NEAR(row[13 * 4 + c], black[c], 3) << "black half, channel " << c;
  }
}

TEST(JpegTest, ProgressiveDecodesLikeItsBaselineOriginal) {
  // progressive.jpg is baseline.jpg losslessly rearranged into progressive
  // scans, so both hold the same coefficients and must decode identically.
  const Image baseline = decode_file(jpeg_codec(), kData + "baseline.jpg");
  const Image progressive = decode_file(jpeg_codec(), kData + "progressive.jpg");
  EXPECT_EQ(progressive.width(), 45);
  EXPECT_EQ(progressive.height(), 29);
  EXPECT_EQ(max_difference(baseline, progressive), 0);
}

TEST(JpegTest, ExifBlockIsCarriedByteForByte) {
  ScratchDir dir;
  const Image image = pattern_image(16, 16, {ColorModel::rgb, 8});
  // Sizes: none, small, and the largest an APP1 segment can hold.
  for (std::size_t size : {std::size_t{0}, std::size_t{300}, std::size_t{65527}}) {
    SCOPED_TRACE(size);
    const std::vector<std::uint8_t> exif = exif_block(size);
    const std::string path = dir.file("exif.jpg");
    encode_file(jpeg_codec(), image, path, size ? exif : std::vector<std::uint8_t>{});
    File file(std::fopen(path.c_str(), "rb"));
    auto decoder = jpeg_codec().open(std::move(file));
    EXPECT_EQ(decoder->header().exif, size ? exif : std::vector<std::uint8_t>{});
  }
}

// APP1 segments of other kinds (XMP, empty ones) are passed over, the first
// EXIF block is the one kept, and a segment cut by the end of the file or
// with an impossible length fails.
TEST(JpegTest, FirstExifSegmentAmongOthersIsKept) {
  ScratchDir dir;
  const std::string path = dir.file("plain.jpg");
  encode_file(jpeg_codec(), pattern_image(8, 8, {ColorModel::gray, 8}), path);
  const std::vector<std::uint8_t> plain = read_bytes(path);
  const auto app1 = [](const std::string& prefix, const std::vector<std::uint8_t>& body) {
    std::vector<std::uint8_t> s(4 + prefix.size() + body.size());
    s[0] = 0xFF;
    s[1] = 0xE1;
    s[2] = std::uint8_t((s.size() - 2) >> 8);
    s[3] = std::uint8_t(s.size() - 2);
    std::copy(prefix.begin(), prefix.end(), s.begin() + 4);
    std::copy(body.begin(), body.end(), s.begin() + 4 + std::ptrdiff_t(prefix.size()));
    return s;
  };
  const std::string exif_mark("Exif\0\0", 6);
  const std::vector<std::uint8_t> first = exif_block(500), second = exif_block(40);
  const auto with = [&](const std::vector<std::vector<std::uint8_t>>& segments) {
    std::vector<std::uint8_t> b(plain.begin(), plain.begin() + 2);
    for (const auto& s : segments) b.insert(b.end(), s.begin(), s.end());
    b.insert(b.end(), plain.begin() + 2, plain.end());
    return b;
  };
  const std::vector<std::uint8_t> empty = {0xFF, 0xE1, 0x00, 0x02};
  write_bytes(path, with({empty, app1("http://ns.adobe.com/xap/1.0/", {'<', 'x', '/', '>'}), app1("Exi", {}),
                          app1(exif_mark, first), empty, app1(exif_mark, second)}));
  EXPECT_EQ(jpeg_codec().open(File(std::fopen(path.c_str(), "rb")))->header().exif, first);

  struct Case { const char* name; std::vector<std::uint8_t> bytes; };
  std::vector<std::uint8_t> cut(plain.begin(), plain.begin() + 2);
  const std::vector<std::uint8_t> whole = app1(exif_mark, first);
  cut.insert(cut.end(), whole.begin(), whole.begin() + 200);
  const Case bad[] = {{"length 1", with({{0xFF, 0xE1, 0x00, 0x01}})}, {"cut by the end of the file", cut}};
  for (const Case& c : bad) {
    write_bytes(path, c.bytes);
    EXPECT_THROW(jpeg_codec().open(File(std::fopen(path.c_str(), "rb"))), Error) << c.name;
  }
}

TEST(JpegTest, ExifBlockTooLargeForApp1FailsTheWrite) {
  ScratchDir dir;
  try {
    encode_file(jpeg_codec(), pattern_image(8, 8, {ColorModel::rgb, 8}), dir.file("big.jpg"), exif_block(65528));
    FAIL() << "have success, want an error";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("65527"), std::string::npos) << e.what();
  }
}

TEST(JpegTest, DamagedDataFailsWithLibjpegsWords) {
  ScratchDir dir;
  const std::string good_path = dir.file("good.jpg");
  encode_file(jpeg_codec(), pattern_image(64, 64, {ColorModel::rgb, 8}), good_path);
  const std::vector<std::uint8_t> good = read_bytes(good_path);
  const std::size_t sos = find_marker(good, 0xDA);
  ASSERT_NE(sos, std::string::npos);
  const std::size_t scan = sos + 14;  // past a 3-component SOS header
  const std::size_t middle = scan + (good.size() - scan) / 2;

  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* words;
    ErrorKind kind;
  };
  std::vector<Case> cases;
  cases.push_back({"cut in the scan", {good.begin(), good.begin() + long(middle)}, "Premature end of JPEG file",
                   ErrorKind::truncated});
  cases.push_back({"cut in the header", {good.begin(), good.begin() + 40}, "Premature end of JPEG file",
                   ErrorKind::truncated});
  cases.push_back({"end marker missing", {good.begin(), good.end() - 2}, "Premature end of JPEG file",
                   ErrorKind::truncated});
  std::vector<std::uint8_t> marker = good;
  marker[middle] = 0xFF;
  marker[middle + 1] = 0xD5;  // a restart marker where none belongs
  cases.push_back({"stray marker in the scan", marker, "Corrupt JPEG data", ErrorKind::malformed});
  std::vector<std::uint8_t> junk = good;
  junk.insert(junk.begin() + long(sos), {1, 2, 3});
  cases.push_back({"junk between markers", junk, "Corrupt JPEG data: 3 extraneous bytes", ErrorKind::malformed});
  // A run of one bits is no code of any Huffman table: libjpeg goes on with
  // a zero coefficient after warning, so the warning alone shows the damage.
  std::vector<std::uint8_t> bad_code = good;
  for (std::size_t i = 0; i < 32; i += 2) {
    bad_code[middle + i] = 0xFF;
    bad_code[middle + i + 1] = 0x00;  // a stuffed zero: FF is data here
  }
  cases.push_back({"bad Huffman code", bad_code, "Corrupt JPEG data: bad Huffman code", ErrorKind::malformed});
  // After the last row: only reading on to the end marker finds this.
  std::vector<std::uint8_t> tail = good;
  tail.insert(tail.end() - 2, 100, 0x55);
  cases.push_back({"junk after the scan", tail, "extraneous bytes before marker 0xd9", ErrorKind::malformed});

  for (const Case& c : cases) {
    const std::string path = dir.file("bad.jpg");
    write_bytes(path, c.bytes);
    ErrorKind kind{};
    const std::string words = decode_error(path, &kind);
    EXPECT_NE(words.find(c.words), std::string::npos) << c.name << ": have \"" << words << "\", want \"" << c.words << "\"";
    EXPECT_EQ(kind, c.kind) << c.name << ": " << words;
  }
}

TEST(JpegTest, OversizedHeaderFailsAtOpenNamingTheLimit) {
  ScratchDir dir;
  const std::string path = dir.file("huge.jpg");
  encode_file(jpeg_codec(), pattern_image(8, 8, {ColorModel::gray, 8}), path);
  std::vector<std::uint8_t> bytes = read_bytes(path);
  const std::size_t at = find_marker(bytes, 0xC0);
  ASSERT_NE(at, std::string::npos);
  std::uint8_t* sof = bytes.data() + at;
  // SOF0: FF C0, length (2), precision (1), height (2), width (2).
  sof[5] = sof[7] = 0xFF;
  sof[6] = sof[8] = 0xFF;  // 65535 x 65535, over libjpeg's 65500
  write_bytes(path, bytes);
  File file(std::fopen(path.c_str(), "rb"));
  try {
    jpeg_codec().open(std::move(file));
    FAIL() << "have success, want an error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::too_big) << e.what();
    EXPECT_NE(std::string(e.what()).find("65500"), std::string::npos) << e.what();
  }
  // Within it, a baseline file of any size opens: its rows stream, and it
  // makes the decoder hold nothing whole.
  sof[5] = sof[7] = 0xFD;
  sof[6] = sof[8] = 0xE8;  // 65000 x 65000
  write_bytes(path, bytes);
  const auto decoder = jpeg_codec().open(File(std::fopen(path.c_str(), "rb")));
  EXPECT_EQ(decoder->header().width, 65000);
  EXPECT_EQ(decoder->header().held_bytes, 0u);
}

TEST(JpegTest, WritableDropsAlphaAndDepthButKeepsCmyk) {
  struct Case { PixelFormat have, want; };
  const Case cases[] = {
      {{ColorModel::gray, 16}, {ColorModel::gray, 8}},
      {{ColorModel::gray_alpha, 8}, {ColorModel::gray, 8}},
      {{ColorModel::rgba, 16}, {ColorModel::rgb, 8}},
      {{ColorModel::cmyk, 8}, {ColorModel::cmyk, 8}},
  };
  for (const Case& c : cases) EXPECT_EQ(jpeg_codec().writable(c.have), c.want) << int(c.have.model) << "/" << c.have.depth;
}

// The progressions that encoders write open, and decode exactly as libjpeg
// itself decodes them: libjpeg's own (cjpeg -progressive, GIMP and
// ImageMagick call it) at one, three and four components, for 4:4:4 and
// 4:2:0; successive approximation as deep as mozjpeg's scan search goes;
// and sequential files of one scan, or of one scan per component.
TEST(JpegTest, EncodersProgressionsDecodeAsLibjpegDecodesThem) {
  const std::vector<Scan> deep = {
      {{0, 1, 2}, 0, 0, 0, 0},
      {{0}, 1, 8, 0, 3}, {{0}, 9, 63, 0, 3}, {{0}, 1, 63, 3, 2}, {{0}, 1, 63, 2, 1}, {{0}, 1, 63, 1, 0},
      {{1}, 1, 8, 0, 2}, {{1}, 9, 63, 0, 2}, {{1}, 1, 63, 2, 1}, {{1}, 1, 63, 1, 0},
      {{2}, 1, 8, 0, 2}, {{2}, 9, 63, 0, 2}, {{2}, 1, 63, 2, 1}, {{2}, 1, 63, 1, 0},
  };
  const Script scripts[] = {
      {"baseline, gray", 1, 1, 1, false, {}},
      {"baseline, 4:2:0", 3, 2, 2, false, {}},
      {"a scan per component", 3, 2, 2, false, {{{0}, 0, 63, 0, 0}, {{1}, 0, 63, 0, 0}, {{2}, 0, 63, 0, 0}}},
      {"libjpeg's progression, gray", 1, 1, 1, true, {}},
      {"libjpeg's progression, 4:4:4", 3, 1, 1, true, {}},
      {"libjpeg's progression, 4:2:0", 3, 2, 2, true, {}},
      {"libjpeg's progression, CMYK", 4, 1, 1, true, {}},
      {"deep successive approximation, 4:2:0", 3, 2, 2, false, deep},
  };
  ScratchDir dir;
  for (const Script& script : scripts) {
    SCOPED_TRACE(script.name);
    const ColorModel model = script.components == 1 ? ColorModel::gray
                             : script.components == 3 ? ColorModel::rgb
                                                      : ColorModel::cmyk;
    const Bytes bytes = encode_script(pattern_image(123, 77, {model, 8}), script);
    const std::string path = dir.file("script.jpg");
    write_bytes(path, bytes);
    EXPECT_EQ(max_difference(decode_file(jpeg_codec(), path), decode_with_libjpeg(bytes)), 0);
  }
}

// What the scans cost is counted from their headers, whatever their
// entropy-coded data holds (stuffed FF bytes, a restart marker after every
// block), with fill bytes before a marker, and wherever the stream ends: up
// to 16 passes over the image's blocks are read, and one scan more is not.
TEST(JpegTest, ScansAreCountedUpToSixteenPasses) {
  // Gray: a DC scan and an AC scan, one pass over the image each.
  const Bytes gray = encode_script(noise_image(128, 128, 1),
                                   {"gray", 1, 1, 1, false, {{{0}, 0, 0, 0, 0}, {{0}, 1, 63, 0, 0}}, 1});
  // 4:2:0: a DC scan and an AC scan of each component, two passes; a scan
  // of Cb alone goes over a sixth of the blocks.
  const Bytes subsampled = encode_script(
      noise_image(48, 48, 3),
      {"4:2:0", 3, 2, 2, false, {{{0, 1, 2}, 0, 0, 0, 0}, {{0}, 1, 63, 0, 0}, {{1}, 1, 63, 0, 0}, {{2}, 1, 63, 0, 0}}});
  const auto filled = [](Bytes b) {
    const std::vector<ScanBytes> scans = scans_of(b);
    for (auto s = scans.rbegin(); s != scans.rend(); ++s) b.insert(b.begin() + std::ptrdiff_t(s->at), 3, 0xFF);
    return b;
  };
  const Bytes sixteen = with_repeats(gray, 1, 14), seventeen = with_repeats(gray, 1, 15);
  const ScanBytes last = scans_of(seventeen).back();
  struct Case {
    const char* name;
    Bytes bytes;
    bool refused;
  };
  const Case cases[] = {
      {"16 passes", sixteen, false},
      {"17 passes", seventeen, true},
      {"16 passes, fill bytes before each scan", filled(sixteen), false},
      {"17 passes, fill bytes before each scan", filled(seventeen), true},
      {"4:2:0, 16 passes", with_repeats(subsampled, 2, 84), false},
      {"4:2:0, a Cb scan over 16 passes", with_repeats(subsampled, 2, 85), true},
      {"17 passes, cut in the last scan's data", Bytes(seventeen.begin(), seventeen.begin() + std::ptrdiff_t((last.at + last.end) / 2)), true},
      {"17 passes, cut in the last scan's header", Bytes(seventeen.begin(), seventeen.begin() + std::ptrdiff_t(last.at + 6)), false},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome = [&](const std::function<void()>& check) -> std::string {
      try {
        check();
      } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::too_big) << e.what();
        return e.what();
      }
      return "";
    };
    const std::string want =
        c.refused ? "in memory: its scans would decode the image more than 16 times over, the most a JPEG is read with" : "";
    EXPECT_EQ(outcome([&] { check_jpeg_scans(c.bytes, "in memory"); }), want);
    // From a file, read in pieces (the larger streams are several), and left
    // where it was.
    const std::string path = dir.file("scans.jpg");
    write_bytes(path, c.bytes);
    File file(std::fopen(path.c_str(), "rb"));
    ASSERT_EQ(std::fseek(file.get(), 7, SEEK_SET), 0);
    const std::string from_file = outcome([&] { check_jpeg_scans(file.get(), "in memory"); });
    EXPECT_EQ(from_file, want) << "from a file";
    EXPECT_EQ(std::ftell(file.get()), 7) << "the file's position";
  }
}

// The scans are counted when the rows are first asked for, not on opening:
// a file that opens is refused before any pixel is decoded, and a file that
// is never decoded (skipped at its width) is never walked.
TEST(JpegTest, ScansAreCountedBeforeTheFirstRowsNotOnOpening) {
  const Bytes gray = encode_script(noise_image(128, 128, 1),
                                   {"gray", 1, 1, 1, false, {{{0}, 0, 0, 0, 0}, {{0}, 1, 63, 0, 0}}, 1});
  ScratchDir dir;
  const std::string path = dir.file("seventeen.jpg");
  write_bytes(path, with_repeats(gray, 1, 15));
  const std::unique_ptr<Decoder> decoder = testing::open_file(jpeg_codec(), path);
  EXPECT_EQ(decoder->header().width, 128);
  std::vector<std::uint8_t> row(128);
  try {
    decoder->read_rows(row.data(), row.size(), 1);
    ADD_FAILURE() << "17 passes decoded";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::too_big);
    EXPECT_NE(std::string(e.what()).find("its scans would decode the image more than 16 times over"), std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace imaging
