// The TIFF codec, over libtiff.
//
// Sections:
//   [plumbing]  the stream and message handlers between libtiff and our FILE
//   [layout]    what the first directory holds, and what the decoder delivers
//   [checks]    every strip or tile against the file, each other and the budget
//   [decoder]   rows by scanline, strip or tile, converted as they come
//   [encoder]
//
// Pixels are read with libtiff's scanline, strip and tile readers, never its
// RGBA reader, and converted here to the nearest layout the writers keep:
// up to 8 bits per sample becomes 8 bits, deeper integers 16 bits; gray and
// RGB floats stay floats (depth 32), CMYK floats become 16 bits; palette,
// YCbCr and CIE L*a*b* become 8-bit RGB; CMYK stays CMYK. Memory
// holds one row, one strip or one row of tiles, never the whole image unless
// the file stores it as one strip or tile, which the budget then bounds.
//
// Only the first image (directory) of a file is read: libtiff reads no other
// directory unless asked, and nothing here asks. Rows are delivered in the
// order they are stored; the Orientation tag is not applied, but it is
// reported as the image's EXIF block (a TIFF structure holding that one tag),
// and a TIFF result stores the orientation its EXIF block gives, so a TIFF's
// orientation survives into a TIFF result.
#include <tiffio.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <numeric>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "imaging/formats/codec.h"
#include "imaging/formats/tiff_holdings.h"
#include "imaging/error.h"
#include "imaging/exif.h"
#include "imaging/limits.h"

namespace imaging {
namespace {

// More samples per pixel than this (multispectral scans and the like) are
// refused before any buffer is sized by them.
constexpr int kMaxSamplesPerPixel = 8;

bool sniff(std::span<const std::uint8_t> head) {
  return head.size() >= 4 &&
         (std::memcmp(head.data(), "II*\0", 4) == 0 || std::memcmp(head.data(), "MM\0*", 4) == 0 ||
          std::memcmp(head.data(), "II+\0", 4) == 0 || std::memcmp(head.data(), "MM\0+", 4) == 0);
}

// ------------------------------------------------------------ [plumbing]
// libtiff reads and writes through the caller's FILE with these procedures,
// so there is one position and one buffer: stdio's. (Opening the descriptor
// with TIFFFdOpen instead would bypass bytes that stdio has already
// buffered, and libtiff would close the descriptor under the FILE.)

struct Channel {
  std::FILE* file = nullptr;
  bool hit_end = false;  // a read came back short: the file ends too soon
  int write_errno = 0;   // why a write or a seek failed (stdio may flush on a seek)

  // libtiff's words. The first error is kept, since later ones tend to be
  // its consequences. While pixels are decoded, a warning from a codec's
  // decode step also means damage; every other warning is a notice about
  // tags libtiff repaired or ignored, or about a codec's setup, and the
  // file stays readable.
  std::string error;
  std::string damage;
  bool decoding = false;

  // While libtiff reads the directory: the entry table it is shown in
  // place of the file's own.
  const tiff::Directory* directory = nullptr;
};

// The handle's name, which libtiff uses as the module of some messages.
constexpr const char* kHandleName = "TIFF";

std::string format_message(const char* module, const char* fmt, va_list ap) {
  char text[1024];
  std::vsnprintf(text, sizeof text, fmt, ap);
  if (module && *module && std::strcmp(module, kHandleName) != 0) return std::string(module) + ": " + text;
  return text;
}

// Whether `module`, as libtiff names the source of a message, is a codec's
// decode step: "LZWDecode", "Fax3Decode2D", "PackBitsDecode", libjpeg
// itself ("JPEGLib") while a JPEG strip is decoded. A codec's setup
// ("OJPEGSetupDecode", "JPEGPreDecode") and the directory reader are not.
bool is_decode_step(std::string_view module) {
  if (module == "JPEGLib") return true;
  const auto at = module.find("Decode");
  if (at == std::string_view::npos) return false;
  const std::string_view before = module.substr(0, at);
  return !before.ends_with("Setup") && !before.ends_with("Pre");
}

int on_error(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* channel = static_cast<Channel*>(user);
  if (channel->error.empty()) channel->error = format_message(module, fmt, ap);
  return 1;  // handled: libtiff's global handlers stay silent
}

int on_warning(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* channel = static_cast<Channel*>(user);
  if (channel->decoding && channel->damage.empty() && module && is_decode_step(module)) {
    channel->damage = format_message(module, fmt, ap);
  }
  return 1;
}

tmsize_t read_proc(thandle_t handle, void* buffer, tmsize_t size) {
  auto* channel = static_cast<Channel*>(handle);
  if (size <= 0) return 0;
  const off_t at = channel->directory ? ftello(channel->file) : 0;
  const std::size_t got = std::fread(buffer, 1, std::size_t(size), channel->file);
  if (got < std::size_t(size)) channel->hit_end = true;
  if (channel->directory && at >= 0) tiff::show(*channel->directory, std::uint64_t(at), static_cast<std::uint8_t*>(buffer), got);
  return tmsize_t(got);
}

tmsize_t write_proc(thandle_t handle, void* buffer, tmsize_t size) {
  auto* channel = static_cast<Channel*>(handle);
  if (size <= 0) return 0;
  errno = 0;
  const std::size_t put = std::fwrite(buffer, 1, std::size_t(size), channel->file);
  if (put < std::size_t(size) && channel->write_errno == 0) channel->write_errno = errno ? errno : EIO;
  return tmsize_t(put);
}

toff_t seek_proc(thandle_t handle, toff_t offset, int whence) {
  auto* channel = static_cast<Channel*>(handle);
  // libtiff passes backward relative moves as wrapped unsigned values; the
  // conversion to off_t turns them back into negative ones.
  if (fseeko(channel->file, off_t(offset), whence) != 0) {
    if (channel->write_errno == 0) channel->write_errno = errno;
    return toff_t(-1);
  }
  const off_t at = ftello(channel->file);
  return at < 0 ? toff_t(-1) : toff_t(at);
}

int close_proc(thandle_t) { return 0; }  // the FILE belongs to the caller

toff_t size_proc(thandle_t handle) {
  auto* channel = static_cast<Channel*>(handle);
  const off_t here = ftello(channel->file);
  if (here < 0 || fseeko(channel->file, 0, SEEK_END) != 0) return 0;
  const off_t end = ftello(channel->file);
  fseeko(channel->file, here, SEEK_SET);
  return end < 0 ? 0 : toff_t(end);
}

int map_proc(thandle_t, void**, toff_t*) { return 0; }  // never mapped
void unmap_proc(thandle_t, void*, toff_t) {}

struct TiffCloser {
  void operator()(TIFF* tif) const noexcept { TIFFClose(tif); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffCloser>;

struct OptionsFree {
  void operator()(TIFFOpenOptions* options) const noexcept { TIFFOpenOptionsFree(options); }
};

// Opens `channel` with our per-handle message handlers, so that no global
// libtiff state is touched. Returns null when libtiff refuses; its words are
// then in channel.error.
TiffHandle open_tiff(Channel& channel, const char* mode) {
  std::unique_ptr<TIFFOpenOptions, OptionsFree> options(TIFFOpenOptionsAlloc());
  if (!options) throw Error(ErrorKind::too_big, "TIFF: out of memory for the library handle");
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), on_error, &channel);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), on_warning, &channel);
  // No single buffer of libtiff's own (a tag's values, a strip's compressed
  // bytes, a decoded strip) may exceed the job's budget either.
  TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), tmsize_t(job_memory_budget()));
  // The name shows up in some of libtiff's messages, so it names the format;
  // the real file name is not known here.
  return TiffHandle(TIFFClientOpenExt(kHandleName, mode, &channel, read_proc, write_proc, seek_proc, close_proc,
                                      size_proc, map_proc, unmap_proc, options.get()));
}

[[noreturn]] void fail_read(const Channel& channel, const std::string& fallback) {
  const std::string words = !channel.error.empty()    ? "reading TIFF: " + channel.error
                            : !channel.damage.empty() ? "reading TIFF: " + channel.damage
                                                      : fallback;
  throw Error(channel.hit_end ? ErrorKind::truncated : ErrorKind::malformed, words);
}

[[noreturn]] void unsupported(const std::string& what) {
  throw Error(ErrorKind::unsupported, "reading TIFF: " + what + " is not supported");
}

// -------------------------------------------------------------- [layout]

enum class Kind { gray, rgb, palette, cmyk, ycbcr, cielab };
enum class Mode { scanlines, strips, tiles };

template <typename T>
T load(const std::uint8_t* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

std::uint32_t unpremultiply(std::uint32_t value, std::uint32_t alpha, std::uint32_t max) {
  if (alpha == 0) return 0;
  return std::min<std::uint32_t>(max, (value * max + alpha / 2) / alpha);
}

// libtiff's YCbCr conversion keeps its tables right after the struct.
constexpr std::size_t kYCbCrBytes = sizeof(TIFFYCbCrToRGB) + 4 * 256 * sizeof(TIFFRGBValue) + 2 * 256 * sizeof(int) +
                                    3 * 256 * sizeof(std::int32_t) + 64;

class TiffDecoder final : public Decoder {
 public:
  explicit TiffDecoder(File file);
  void read_rows(std::uint8_t* dst, std::size_t stride, int count) override;

 private:
  void read_layout();
  void plan_reading();
  void check_striles();
  std::uint64_t codec_bytes();
  std::uint64_t largest_of_striles(const std::function<std::uint64_t(std::span<const std::uint8_t>)>& bytes_for);
  void load_band(int y);
  void load_scanline(int y);
  void load_strips(int first, int rows);
  void load_tiles(int first, int rows);
  void ycbcr_units(const std::uint8_t* data, std::uint32_t columns, std::uint32_t rows, std::uint32_t x0);
  void convert_row(std::size_t in_band, std::uint8_t* out) const;
  std::uint32_t level(std::uint64_t raw) const;
  std::uint64_t raw(const std::uint8_t* base, std::size_t index) const;

  File file_;
  Channel channel_;
  tiff::Directory directory_;
  TiffHandle tif_;
  std::uint64_t file_size_ = 0;
  std::uint64_t largest_raw_ = 0;  // the compressed bytes libtiff reads whole, for the largest strip or tile

  // What the file holds.
  Kind kind_ = Kind::gray;
  int bits_ = 8;
  int sample_format_ = SAMPLEFORMAT_UINT;
  int samples_ = 1;           // per pixel, in the file
  int colours_ = 1;           // colour samples among them: 1, 3 or 4
  bool alpha_ = false;        // the first extra sample is alpha
  bool associated_ = false;   // ... and the colour is premultiplied by it
  bool inverted_ = false;     // PHOTOMETRIC_MINISWHITE
  bool planar_ = false;       // PLANARCONFIG_SEPARATE: one plane per sample
  std::uint16_t ycc_h_ = 0;   // packed YCbCr: samples in units of h x v
  std::uint16_t ycc_v_ = 0;   // luma values and one Cb and Cr; 0 when not
  bool ojpeg_ = false;
  bool floats_ = false;       // delivered as floats

  // How it is read.
  Mode mode_ = Mode::scanlines;
  std::uint32_t tile_width_ = 0, tile_height_ = 0;
  int band_rows_ = 1;                    // rows per strip, or per row of tiles
  std::size_t plane_row_ = 0;            // bytes of one row of one plane in a band
  std::vector<std::vector<std::uint8_t>> planes_;  // a band of rows, per plane
  std::vector<std::uint8_t> rgb_band_;   // packed YCbCr: the band converted
  std::vector<std::uint8_t> chunk_;      // one decoded strip or tile
  bool copy_rows_ = false;               // rows are delivered as stored

  // Conversions.
  std::vector<std::uint16_t> map_;       // integers up to 16 bits: value to level
  std::vector<std::uint8_t> palette_;    // index to RGB
  std::unique_ptr<std::uint8_t[]> ycbcr_storage_;
  TIFFYCbCrToRGB* ycbcr_ = nullptr;
  std::unique_ptr<TIFFCIELabToRGB> cielab_;
  std::uint32_t out_max_ = 255;

  int band_first_ = 0;
  int band_count_ = 0;
  int next_row_ = 0;
  std::string failure_;      // set once a read failed: later reads fail alike
  ErrorKind failure_kind_ = ErrorKind::malformed;
};

// One entry of the strip or tile table, as check_striles sorts them.
struct Span {
  std::uint64_t offset, size;
  std::uint32_t index;
};
// What one strip or tile costs in tables: libtiff's offset and byte count,
// 8 bytes each, and the Span that checks it.
constexpr std::uint64_t kStrileBytes = 16 + sizeof(Span);

TiffDecoder::TiffDecoder(File file) : file_(std::move(file)) {
  channel_.file = file_.get();
  file_size_ = size_proc(&channel_);
  directory_ = tiff::read_first_directory(file_.get(), file_size_);
  // libtiff sizes its tables by the image, whatever the file stores of them.
  check_budget(directory_.striles * kStrileBytes, directory_.tiled ? "the TIFF tile table" : "the TIFF strip table");
  if (fseeko(file_.get(), 0, SEEK_SET) != 0) throw_errno("reading TIFF", errno);
  channel_.directory = &directory_;
  tif_ = open_tiff(channel_, "r");
  channel_.directory = nullptr;
  if (!tif_) fail_read(channel_, "reading TIFF: cannot read the file header");

  std::uint32_t width = 0, height = 0;
  if (!TIFFGetField(tif_.get(), TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tif_.get(), TIFFTAG_IMAGELENGTH, &height)) {
    throw Error(ErrorKind::malformed, "reading TIFF: the image size is missing");
  }
  // Only the sides are bounded here: what the decoder holds (a row, a strip,
  // a row of tiles) is checked against the budget once the layout is known.
  check_sides(width, height);
  header_.format = Format::tiff;
  header_.width = int(width);
  header_.height = int(height);
  std::uint16_t orientation = 0;
  if (TIFFGetField(tif_.get(), TIFFTAG_ORIENTATION, &orientation) && orientation >= ORIENTATION_TOPLEFT &&
      orientation <= ORIENTATION_LEFTBOT) {
    header_.exif = orientation_block(orientation);
  }

  read_layout();
  plan_reading();
  check_striles();
  // What libtiff holds besides the rows: its tables, the compressed bytes
  // of a strip or tile, and what the codec keeps of its own.
  const std::uint64_t striles = mode_ == Mode::tiles ? TIFFNumberOfTiles(tif_.get()) : TIFFNumberOfStrips(tif_.get());
  header_.held_bytes += striles * 16 + largest_raw_ + codec_bytes();

  // Messages from reading the directory were about tags libtiff could
  // repair or skip; from here on only those of the pixel data count.
  channel_.error.clear();
  channel_.hit_end = false;
}

void TiffDecoder::read_layout() {
  TIFF* tif = tif_.get();
  std::uint16_t bits = 1, samples = 1, planar = PLANARCONFIG_CONTIG, sample_format = SAMPLEFORMAT_UINT;
  std::uint16_t photometric = 0, compression = COMPRESSION_NONE, extra_count = 0;
  std::uint16_t* extra = nullptr;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  if (!TIFFIsCODECConfigured(compression)) unsupported("compression scheme " + std::to_string(compression));
  ojpeg_ = compression == COMPRESSION_OJPEG;
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra);
  if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric)) {
    // As libtiff's own image reader takes it: one colour sample is
    // min-is-black, three are RGB.
    const int colour_samples = int(samples) - int(extra_count);
    if (colour_samples != 1 && colour_samples != 3) {
      throw Error(ErrorKind::malformed, "reading TIFF: the PhotometricInterpretation tag is missing");
    }
    photometric = colour_samples == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB;
  }
  // New-style JPEG converts YCbCr to RGB itself; LogLuv and LogL give 8-bit
  // RGB or gray. Each changes what a row holds, so it is asked for first.
  if (compression == COMPRESSION_JPEG && photometric == PHOTOMETRIC_YCBCR) {
    TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    photometric = PHOTOMETRIC_RGB;
  }
  if (photometric == PHOTOMETRIC_LOGLUV || photometric == PHOTOMETRIC_LOGL) {
    if (compression != COMPRESSION_SGILOG && compression != COMPRESSION_SGILOG24) {
      unsupported("LogLuv data without SGILog compression");
    }
    TIFFSetField(tif, TIFFTAG_SGILOGDATAFMT, SGILOGDATAFMT_8BIT);
    photometric = photometric == PHOTOMETRIC_LOGLUV ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
  }
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &sample_format);
  if (samples < 1 || samples > kMaxSamplesPerPixel) unsupported(std::to_string(samples) + " samples per pixel");
  samples_ = samples;
  bits_ = bits;
  sample_format_ = sample_format;
  planar_ = planar == PLANARCONFIG_SEPARATE && samples > 1;

  const bool integer = sample_format == SAMPLEFORMAT_UINT || sample_format == SAMPLEFORMAT_INT;
  const bool ieee = sample_format == SAMPLEFORMAT_IEEEFP;
  if (!(integer && ((bits >= 1 && bits <= 16) || bits == 32 || bits == 64)) && !(ieee && (bits == 32 || bits == 64))) {
    unsupported(std::to_string(bits) + "-bit " + (ieee ? "floating-point" : integer ? "integer" : "complex") +
                " samples");
  }

  switch (photometric) {
    case PHOTOMETRIC_MINISWHITE:
    case PHOTOMETRIC_MINISBLACK:
      kind_ = Kind::gray;
      inverted_ = photometric == PHOTOMETRIC_MINISWHITE;
      break;
    case PHOTOMETRIC_RGB: kind_ = Kind::rgb; colours_ = 3; break;
    case PHOTOMETRIC_PALETTE: kind_ = Kind::palette; break;
    case PHOTOMETRIC_SEPARATED: {
      std::uint16_t inkset = INKSET_CMYK;
      TIFFGetFieldDefaulted(tif, TIFFTAG_INKSET, &inkset);
      if (inkset != INKSET_CMYK) unsupported("a separated image with InkSet " + std::to_string(inkset));
      kind_ = Kind::cmyk;
      colours_ = 4;
      break;
    }
    case PHOTOMETRIC_YCBCR: kind_ = Kind::ycbcr; colours_ = 3; break;
    case PHOTOMETRIC_CIELAB: kind_ = Kind::cielab; colours_ = 3; break;
    default: unsupported("photometric interpretation " + std::to_string(photometric));
  }
  if (samples_ < colours_) {
    throw Error(ErrorKind::malformed, "reading TIFF: " + std::to_string(samples_) + " samples per pixel are too few");
  }
  if ((kind_ == Kind::palette || kind_ == Kind::ycbcr || kind_ == Kind::cielab) && (!integer || bits > 16)) {
    unsupported(std::to_string(bits) + "-bit samples in this photometric interpretation");
  }
  if ((kind_ == Kind::ycbcr || kind_ == Kind::cielab) && bits != 8) {
    unsupported(std::to_string(bits) + "-bit " + (kind_ == Kind::ycbcr ? "YCbCr" : "CIE L*a*b*") + " samples");
  }
  // Only the first extra sample can be the alpha; further extra samples
  // (and an unspecified first one) have no meaning we could keep.
  alpha_ = extra_count > 0 && samples_ > colours_ &&
           (extra[0] == EXTRASAMPLE_ASSOCALPHA || extra[0] == EXTRASAMPLE_UNASSALPHA);
  associated_ = alpha_ && extra[0] == EXTRASAMPLE_ASSOCALPHA;

  // What is delivered. Gray and RGB floats stay floats; every other layout
  // is held in 8 or 16-bit integers.
  const bool eight = kind_ == Kind::palette || kind_ == Kind::ycbcr || kind_ == Kind::cielab || (integer && bits <= 8);
  floats_ = ieee && (kind_ == Kind::gray || kind_ == Kind::rgb);
  const int depth = floats_ ? 32 : eight ? 8 : 16;
  out_max_ = eight ? 255 : 65535;
  ColorModel model = ColorModel::rgb;
  switch (kind_) {
    case Kind::gray: model = alpha_ ? ColorModel::gray_alpha : ColorModel::gray; break;
    case Kind::cmyk: model = alpha_ ? ColorModel::rgba : ColorModel::cmyk; break;
    default: model = alpha_ ? ColorModel::rgba : ColorModel::rgb; break;
  }
  header_.pixels = {model, depth};

  if (integer && bits <= 16) {
    // Every value's level, found once: scaled to the delivered depth,
    // signed values shifted by half the range so that the most negative is
    // black. Min-is-white is inverted in convert_row, not here, since the
    // alpha sample shares this table.
    const std::uint32_t max = (1u << bits) - 1;
    const std::uint32_t sign = sample_format == SAMPLEFORMAT_INT ? 1u << (bits - 1) : 0;
    map_.resize(std::size_t(max) + 1);
    for (std::uint32_t v = 0; v <= max; ++v) {
      map_[v] = std::uint16_t((std::uint64_t(v ^ sign) * out_max_ + max / 2) / max);
    }
  }
  if (kind_ == Kind::palette) {
    std::uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
    if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue)) {
      throw Error(ErrorKind::malformed, "reading TIFF: a palette image without a ColorMap");
    }
    const std::size_t entries = std::size_t(1) << bits;
    // Some writers store 8-bit values in the 16-bit map; libtiff's own
    // reader takes a map with no value over 255 as such, and so do we.
    bool wide = false;
    for (std::size_t i = 0; i < entries; ++i) wide = wide || red[i] > 255 || green[i] > 255 || blue[i] > 255;
    palette_.resize(entries * 3);
    for (std::size_t i = 0; i < entries; ++i) {
      const std::uint16_t rgb[3] = {red[i], green[i], blue[i]};
      for (int c = 0; c < 3; ++c) palette_[i * 3 + c] = std::uint8_t(wide ? (rgb[c] * 255u + 32767) / 65535 : rgb[c]);
    }
  }
  if (kind_ == Kind::ycbcr) {
    float* coefficients = nullptr;
    float* reference = nullptr;
    TIFFGetFieldDefaulted(tif, TIFFTAG_YCBCRCOEFFICIENTS, &coefficients);
    TIFFGetFieldDefaulted(tif, TIFFTAG_REFERENCEBLACKWHITE, &reference);
    ycbcr_storage_.reset(new std::uint8_t[kYCbCrBytes]);
    ycbcr_ = reinterpret_cast<TIFFYCbCrToRGB*>(ycbcr_storage_.get());
    if (TIFFYCbCrToRGBInit(ycbcr_, coefficients, reference) < 0) {
      throw Error(ErrorKind::malformed, "reading TIFF: invalid YCbCr coefficients");
    }
    std::uint16_t h = 1, v = 1;
    TIFFGetFieldDefaulted(tif, TIFFTAG_YCBCRSUBSAMPLING, &h, &v);
    const auto valid = [](std::uint16_t s) { return s == 1 || s == 2 || s == 4; };
    if (!valid(h) || !valid(v)) {
      throw Error(ErrorKind::malformed, "reading TIFF: invalid YCbCr subsampling " + std::to_string(h) + "x" +
                                            std::to_string(v));
    }
    if (planar_ && (h != 1 || v != 1)) unsupported("planar YCbCr with subsampling");
    if (!planar_) {
      ycc_h_ = h;
      ycc_v_ = v;
    }
  }
  if (kind_ == Kind::cielab) {
    // As libtiff's own reader shows it: on an sRGB display, relative to the
    // file's white point (D65 when it gives none).
    static const TIFFDisplay srgb = {
        {{3.2410F, -1.5374F, -0.4986F}, {-0.9692F, 1.8760F, 0.0416F}, {0.0556F, -0.2040F, 1.0570F}},
        100.0F, 100.0F, 100.0F, 255, 255, 255, 1.0F, 1.0F, 1.0F, 2.4F, 2.4F, 2.4F};
    float* white = nullptr;
    TIFFGetFieldDefaulted(tif, TIFFTAG_WHITEPOINT, &white);
    float reference[3] = {0, 100.0F, 0};
    if (!white || !(white[1] > 0)) throw Error(ErrorKind::malformed, "reading TIFF: invalid white point");
    reference[0] = white[0] / white[1] * reference[1];
    reference[2] = (1.0F - white[0] - white[1]) / white[1] * reference[1];
    cielab_ = std::make_unique<TIFFCIELabToRGB>();
    if (TIFFCIELabToRGBInit(cielab_.get(), &srgb, reference) < 0) {
      throw Error(ErrorKind::malformed, "reading TIFF: invalid CIE L*a*b* white point");
    }
  }
  const int delivered = header_.pixels.channels();
  copy_rows_ = !planar_ && (kind_ == Kind::gray || kind_ == Kind::rgb) &&
               ((sample_format == SAMPLEFORMAT_UINT && bits == depth) || (floats_ && bits == 32 && !alpha_)) && !inverted_ &&
               !associated_ && delivered == samples_;
}

void TiffDecoder::plan_reading() {
  TIFF* tif = tif_.get();
  const std::uint32_t width = std::uint32_t(header_.width), height = std::uint32_t(header_.height);
  if (TIFFIsTiled(tif)) {
    mode_ = Mode::tiles;
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tile_width_);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &tile_height_);
    // A tile may overhang the image, but not by more than a sane tile size:
    // a tiny file must not make us allocate a tile of 65535 x 65535.
    constexpr std::uint32_t kSaneTile = 4096;
    if (tile_width_ == 0 || tile_height_ == 0 || tile_width_ > std::max(width, kSaneTile) + 16 ||
        tile_height_ > std::max(height, kSaneTile) + 16 || (ycc_h_ && (tile_width_ % ycc_h_ || tile_height_ % ycc_v_))) {
      throw Error(ErrorKind::malformed, "reading TIFF: invalid tile size " + std::to_string(tile_width_) + "x" +
                                            std::to_string(tile_height_));
    }
    band_rows_ = int(std::min(tile_height_, height));
  } else {
    std::uint32_t rows = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows);
    band_rows_ = int(rows == 0 || rows > height ? height : rows);
    if (ycc_h_ && band_rows_ % ycc_v_ != 0 && band_rows_ != int(height)) {
      throw Error(ErrorKind::malformed, "reading TIFF: " + std::to_string(band_rows_) +
                                            " rows per strip do not hold whole YCbCr units");
    }
    // Contiguous strips are decoded one row at a time, so a file stored as
    // one big compressed strip never needs a second copy of its pixels.
    // Planar strips are decoded whole (by row, libtiff would restart each
    // strip for every row of every plane), and so are packed YCbCr ones,
    // whose rows come in units.
    mode_ = planar_ || ycc_h_ ? Mode::strips : Mode::scanlines;
    if (mode_ == Mode::scanlines) band_rows_ = 1;
  }

  const std::uint64_t plane_samples = planar_ ? 1 : std::uint64_t(samples_);
  // With sides of at most 65,535 pixels and at most 8 samples of 8 bytes,
  // these products stay far below 2^63. Two bytes more let a packed sample
  // be read as a 24-bit window at the end of a row.
  plane_row_ = std::size_t((std::uint64_t(width) * plane_samples * std::uint64_t(bits_) + 7) / 8 + 2);
  if (mode_ == Mode::scanlines && TIFFScanlineSize64(tif) + 2 != plane_row_) {
    throw Error(ErrorKind::malformed, "reading TIFF: the row size does not match the samples");
  }
  const int planes = planar_ ? samples_ : 1;
  std::uint64_t band = ycc_h_ ? std::uint64_t(band_rows_) * width * 3
                              : std::uint64_t(band_rows_) * (plane_row_ - 2) * std::uint64_t(planes);
  std::uint64_t chunk = 0;
  if (mode_ == Mode::tiles) {
    chunk = TIFFTileSize64(tif);
  } else if (mode_ == Mode::strips && ycc_h_) {
    chunk = TIFFStripSize64(tif);
  }
  check_budget(band + chunk, mode_ == Mode::tiles ? "a row of TIFF tiles" : "a TIFF strip");
  header_.held_bytes = band + chunk;
  if (ycc_h_) {
    rgb_band_.resize(std::size_t(band));
  } else {
    planes_.resize(std::size_t(planes));
    for (auto& plane : planes_) plane.resize(std::size_t(band_rows_) * plane_row_);
  }
  chunk_.resize(std::size_t(chunk));
}

// Each strip or tile must lie within the file, apart from the others, and
// hold its rows: one that runs past the end is a truncated file, and one
// that overlaps another or, uncompressed, holds fewer bytes than its rows
// need is damage. (Two that share exactly the same bytes, as some writers
// store repeated content, are allowed.) libtiff reads an uncompressed
// strip or tile by the size its rows need, whatever its byte count says,
// so without this the bytes after a short one would become pixels.
// Checking before any read also means that no compressed data is ever
// asked for beyond what the file holds. Old-style JPEG is left to its
// codec, which reads its stream by itself within the file and whose strip
// tags are often wrong.
void TiffDecoder::check_striles() {
  if (ojpeg_) return;
  TIFF* tif = tif_.get();
  const bool tiled = mode_ == Mode::tiles;
  const std::uint32_t count = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  const char* what = tiled ? "tile" : "strip";
  std::uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  const bool uncompressed = compression == COMPRESSION_NONE;
  const std::uint32_t height = std::uint32_t(header_.height);
  const auto short_of = [&](std::uint32_t index, std::uint64_t stored, std::uint64_t need) {
    return Error(ErrorKind::malformed, std::string("reading TIFF: ") + what + " " + std::to_string(index) +
                                           " ends before its rows do (" + std::to_string(stored) + " of " +
                                           std::to_string(need) + " bytes)");
  };
  if (uncompressed && !tiled && directory_.striles == 1 && directory_.single_strip_bytes != 0) {
    // libtiff replaces the byte count of a single strip that looks wrong
    // with one computed from the image size (and may then cut the strip
    // into smaller ones), so the count the file gives is checked here. 0
    // is what writers use for "unknown".
    const std::uint64_t need = TIFFVStripSize64(tif, height);
    if (directory_.single_strip_bytes < need) throw short_of(0, directory_.single_strip_bytes, need);
  }
  std::uint32_t rows_per_strip = height;
  TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
  rows_per_strip = std::clamp<std::uint32_t>(rows_per_strip, 1, height);
  const std::uint32_t strips_per_plane = (height - 1) / rows_per_strip + 1;
  const std::uint64_t decoded = tiled ? TIFFTileSize64(tif) : TIFFStripSize64(tif);
  // libtiff reads a strip's compressed bytes whole, but no more than ten
  // times its decoded size (and a few KiB) once they are over 1 MiB;
  // uncompressed strips read whole go straight into our buffer.
  const bool reads_raw = !uncompressed || mode_ == Mode::scanlines;
  const auto raw_bytes = [&](std::uint64_t size) {
    constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
    return size > kMiB && (size - 4096) / 10 > decoded ? decoded * 10 + 4096 : size;
  };
  check_budget(std::uint64_t(count) * sizeof(Span), "the TIFF strip table");
  std::vector<Span> spans;
  spans.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    int err = 0;
    const std::uint64_t offset = TIFFGetStrileOffsetWithErr(tif, i, &err);
    const std::uint64_t size = TIFFGetStrileByteCountWithErr(tif, i, &err);
    if (err) fail_read(channel_, std::string("reading TIFF: cannot read the ") + what + " table");
    if (size == 0) continue;  // libtiff decides what an empty one means
    if (offset > file_size_ || size > file_size_ - offset) {
      throw Error(ErrorKind::truncated, std::string("reading TIFF: ") + what + " " + std::to_string(i) +
                                            " runs past the end of the file");
    }
    if (uncompressed) {
      const std::uint32_t first_row = i % strips_per_plane * rows_per_strip;
      const std::uint64_t need = tiled ? decoded : TIFFVStripSize64(tif, std::min(rows_per_strip, height - first_row));
      if (size < need) throw short_of(i, size, need);
    }
    if (reads_raw) largest_raw_ = std::max(largest_raw_, raw_bytes(size));
    spans.push_back({offset, size, i});
  }
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.offset < b.offset || (a.offset == b.offset && a.size < b.size); });
  for (std::size_t i = 1; i < spans.size(); ++i) {
    const Span& a = spans[i - 1];
    const Span& b = spans[i];
    if (a.offset == b.offset && a.size == b.size) continue;
    if (b.offset < a.offset + a.size) {
      throw Error(ErrorKind::malformed, std::string("reading TIFF: ") + what + "s " +
                                            std::to_string(std::min(a.index, b.index)) + " and " +
                                            std::to_string(std::max(a.index, b.index)) + " overlap");
    }
  }
}

// What the codec keeps of its own while it decodes one strip or tile,
// beyond the buffer it decodes into, as libtiff and the libraries under it
// allocate it: a WebP strip decoded whole (and lossless WebP's own 4 bytes
// a pixel), the coefficients of a JPEG of several scans, LERC's decoded
// blob and mask, LZMA's dictionary and ZSTD's window (each up to the
// strip's decoded size), PixarLog's and LogLuv's strip of intermediate
// values, and JBIG's bitmap. The other codecs decode as a stream.
std::uint64_t TiffDecoder::codec_bytes() {
  TIFF* tif = tif_.get();
  std::uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  const std::uint64_t width = std::uint64_t(header_.width), height = std::uint64_t(header_.height);
  std::uint64_t pixels = 0, decoded = 0;
  if (mode_ == Mode::tiles) {
    pixels = std::uint64_t(tile_width_) * tile_height_;
    decoded = TIFFTileSize64(tif);
  } else {
    std::uint32_t rows = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows);
    pixels = width * std::clamp<std::uint64_t>(rows, 1, height);
    decoded = TIFFStripSize64(tif);
  }
  const std::uint64_t samples = planar_ ? 1 : std::uint64_t(samples_);
  // Where the worst case is small it is counted as it is; a larger one is
  // read from each strip's own header, of which there are then few.
  constexpr std::uint64_t kCountedUnread = std::uint64_t{64} << 20;
  switch (compression) {
    case COMPRESSION_JPEG: {
      const std::uint64_t worst = pixels * samples * 2;
      if (worst <= kCountedUnread) return worst;
      return largest_of_striles([worst](std::span<const std::uint8_t> head) {
        return tiff::jpeg_coefficient_bytes(head, worst);
      });
    }
    case COMPRESSION_WEBP: {
      const std::uint64_t lossy = pixels * (samples + 1), lossless = pixels * (samples + 4);
      if (lossless <= kCountedUnread) return lossless;
      return largest_of_striles([=](std::span<const std::uint8_t> head) {
        return tiff::webp_lossless(head) ? lossless : lossy;
      });
    }
    case COMPRESSION_LERC: return 2 * decoded + pixels;
    case COMPRESSION_LZMA: return decoded;
    case COMPRESSION_ZSTD: return std::min<std::uint64_t>(decoded, std::uint64_t{128} << 20);
    case COMPRESSION_PIXARLOG: return pixels * samples * 2;
    case COMPRESSION_SGILOG:
    case COMPRESSION_SGILOG24: return pixels * 4;
    case COMPRESSION_JBIG: return decoded;
    default: return 0;
  }
}

// The largest of `bytes_for` over the first bytes of every strip or tile.
std::uint64_t TiffDecoder::largest_of_striles(
    const std::function<std::uint64_t(std::span<const std::uint8_t>)>& bytes_for) {
  TIFF* tif = tif_.get();
  const std::uint32_t count = mode_ == Mode::tiles ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  std::vector<std::uint8_t> head(tiff::kStripHeadBytes);
  std::uint64_t largest = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint64_t offset = TIFFGetStrileOffset(tif, i);
    const std::size_t want = std::size_t(std::min<std::uint64_t>(TIFFGetStrileByteCount(tif, i), head.size()));
    std::size_t got = 0;
    if (want > 0 && fseeko(file_.get(), off_t(offset), SEEK_SET) == 0) got = std::fread(head.data(), 1, want, file_.get());
    largest = std::max(largest, bytes_for(std::span<const std::uint8_t>(head.data(), got)));
  }
  return largest;
}

// ------------------------------------------------------------- [decoder]

void TiffDecoder::read_rows(std::uint8_t* dst, std::size_t stride, int count) {
  if (!failure_.empty()) throw Error(failure_kind_, failure_);
  if (count < 0 || count > header_.height - next_row_) throw std::out_of_range("reading TIFF: asked for rows past the end of the image");
  try {
    for (int i = 0; i < count; ++i, ++next_row_) {
      if (next_row_ >= band_first_ + band_count_) load_band(next_row_);
      convert_row(std::size_t(next_row_ - band_first_), dst + stride * std::size_t(i));
    }
  } catch (const Error& e) {
    failure_ = e.what();
    failure_kind_ = e.kind();
    throw;
  } catch (const std::bad_alloc&) {
    failure_ = "reading TIFF: out of memory for the pixel data";
    failure_kind_ = ErrorKind::too_big;
    throw Error(failure_kind_, failure_);
  }
}

void TiffDecoder::load_band(int y) {
  const int first = y / band_rows_ * band_rows_;
  const int rows = std::min(band_rows_, header_.height - first);
  channel_.decoding = true;
  switch (mode_) {
    case Mode::scanlines: load_scanline(first); break;
    case Mode::strips: load_strips(first, rows); break;
    case Mode::tiles: load_tiles(first, rows); break;
  }
  channel_.decoding = false;
  // An error, or a warning of a codec's decode step ("Corrupt JPEG data",
  // PackBits discarding overrun bytes, a fax line ending early), means the
  // data is damaged, and a damaged image is not to be written anywhere.
  if (!channel_.error.empty() || !channel_.damage.empty()) fail_read(channel_, "");
  band_first_ = first;
  band_count_ = rows;
}

void TiffDecoder::load_scanline(int y) {
  if (TIFFReadScanline(tif_.get(), planes_[0].data(), std::uint32_t(y), 0) < 0) {
    fail_read(channel_, "reading TIFF: cannot decode row " + std::to_string(y));
  }
}

// Whether a decoded strip or tile came back as long as its rows need: a
// codec that runs out of data may say so only by returning less.
void expect_bytes(const Channel& channel, tmsize_t got, std::uint64_t want, const char* what, std::uint32_t index) {
  if (got < 0 || std::uint64_t(got) < want) {
    fail_read(channel, std::string("reading TIFF: ") + what + " " + std::to_string(index) + " ends before its rows do");
  }
}

void TiffDecoder::load_strips(int first, int rows) {
  TIFF* tif = tif_.get();
  const std::uint64_t need = TIFFVStripSize64(tif, std::uint32_t(rows));
  for (int plane = 0; plane < int(std::max<std::size_t>(planes_.size(), 1)); ++plane) {
    const std::uint32_t strip = TIFFComputeStrip(tif, std::uint32_t(first), std::uint16_t(plane));
    if (ycc_h_) {
      const tmsize_t got = TIFFReadEncodedStrip(tif, strip, chunk_.data(), tmsize_t(chunk_.size()));
      expect_bytes(channel_, got, need, "strip", strip);
      ycbcr_units(chunk_.data(), std::uint32_t(header_.width), std::uint32_t(rows), 0);
      continue;
    }
    // The decoded rows are packed; the band keeps each row plane_row_ apart.
    const std::size_t packed = plane_row_ - 2;
    chunk_.resize(std::size_t(need));
    const tmsize_t got = TIFFReadEncodedStrip(tif, strip, chunk_.data(), tmsize_t(need));
    expect_bytes(channel_, got, need, "strip", strip);
    for (int r = 0; r < rows; ++r) {
      std::memcpy(planes_[std::size_t(plane)].data() + std::size_t(r) * plane_row_, chunk_.data() + std::size_t(r) * packed,
                  packed);
    }
  }
}

void TiffDecoder::load_tiles(int first, int rows) {
  TIFF* tif = tif_.get();
  const std::uint32_t width = std::uint32_t(header_.width);
  const std::uint64_t need = TIFFTileSize64(tif);
  const std::size_t tile_row = std::size_t(TIFFTileRowSize64(tif));
  const std::uint64_t bits_per_pixel = std::uint64_t(bits_) * (planar_ ? 1 : std::uint64_t(samples_));
  const int planes = ycc_h_ ? 1 : int(planes_.size());
  for (int plane = 0; plane < planes; ++plane) {
    for (std::uint32_t x = 0; x < width; x += tile_width_) {
      const std::uint32_t tile = TIFFComputeTile(tif, x, std::uint32_t(first), 0, std::uint16_t(plane));
      const tmsize_t got = TIFFReadEncodedTile(tif, tile, chunk_.data(), tmsize_t(chunk_.size()));
      expect_bytes(channel_, got, need, "tile", tile);
      const std::uint32_t columns = std::min(tile_width_, width - x);
      if (ycc_h_) {
        ycbcr_units(chunk_.data(), columns, std::uint32_t(rows), x);
        continue;
      }
      // Tile widths are multiples of 16, so every tile starts on a byte.
      const std::size_t at = std::size_t(std::uint64_t(x) * bits_per_pixel / 8);
      const std::size_t bytes = std::size_t((std::uint64_t(columns) * bits_per_pixel + 7) / 8);
      for (int r = 0; r < rows; ++r) {
        std::memcpy(planes_[std::size_t(plane)].data() + std::size_t(r) * plane_row_ + at,
                    chunk_.data() + std::size_t(r) * tile_row, bytes);
      }
    }
  }
}

// Converts packed YCbCr, as decoded from one strip or tile of `columns` x
// `rows` pixels (each unit of h x v luma values followed by Cb and Cr, the
// units of a strip or tile row side by side), into RGB rows of the band,
// starting at column x0.
void TiffDecoder::ycbcr_units(const std::uint8_t* data, std::uint32_t columns, std::uint32_t rows, std::uint32_t x0) {
  const std::uint32_t h = ycc_h_, v = ycc_v_;
  const std::uint32_t span = mode_ == Mode::tiles ? tile_width_ : std::uint32_t(header_.width);
  const std::uint32_t units_across = (span + h - 1) / h;
  const std::size_t unit_bytes = std::size_t(h) * v + 2;
  const std::size_t out_row = std::size_t(header_.width) * 3;
  for (std::uint32_t uy = 0; uy * v < rows; ++uy) {
    for (std::uint32_t ux = 0; ux * h < columns; ++ux) {
      const std::uint8_t* unit = data + (std::size_t(uy) * units_across + ux) * unit_bytes;
      const std::int32_t cb = unit[h * v], cr = unit[h * v + 1];
      for (std::uint32_t j = 0; j < v && uy * v + j < rows; ++j) {
        for (std::uint32_t i = 0; i < h && ux * h + i < columns; ++i) {
          std::uint32_t r, g, b;
          TIFFYCbCrtoRGB(ycbcr_, unit[j * h + i], cb, cr, &r, &g, &b);
          std::uint8_t* out = rgb_band_.data() + std::size_t(uy * v + j) * out_row + std::size_t(x0 + ux * h + i) * 3;
          out[0] = std::uint8_t(r), out[1] = std::uint8_t(g), out[2] = std::uint8_t(b);
        }
      }
    }
  }
}

// The stored value of sample `index` of a row (or of a plane's row).
std::uint64_t TiffDecoder::raw(const std::uint8_t* base, std::size_t index) const {
  switch (bits_) {
    case 8: return base[index];
    case 16: return load<std::uint16_t>(base + 2 * index);
    case 32: return load<std::uint32_t>(base + 4 * index);
    case 64: return load<std::uint64_t>(base + 8 * index);
    default: {
      // Packed, most significant bit first: a 24-bit window holds any
      // sample of up to 16 bits, wherever it starts within a byte.
      const std::size_t bit = index * std::size_t(bits_);
      const std::uint8_t* p = base + bit / 8;
      const std::uint32_t window = std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2];
      return window >> (24 - bit % 8 - std::size_t(bits_)) & ((1u << bits_) - 1);
    }
  }
}

// A stored value at the delivered depth (8 or 16 bits). Integers of 32 and
// 64 bits are scaled from their full range; floats (of CMYK) map 0.0 to 1.0
// onto the full range, clamped.
std::uint32_t TiffDecoder::level(std::uint64_t value) const {
  if (!map_.empty()) return map_[std::size_t(value)];
  if (sample_format_ == SAMPLEFORMAT_IEEEFP) {
    const double f = bits_ == 32 ? double(std::bit_cast<float>(std::uint32_t(value))) : std::bit_cast<double>(value);
    if (!(f > 0)) return 0;  // NaN too
    return f >= 1 ? out_max_ : std::uint32_t(f * out_max_ + 0.5);
  }
  if (bits_ == 32) {
    if (sample_format_ == SAMPLEFORMAT_INT) value ^= 0x80000000u;
    return std::uint32_t((value + 32767) / 65537);  // 65535 * 65537 = 2^32 - 1
  }
  if (sample_format_ == SAMPLEFORMAT_INT) value ^= std::uint64_t{1} << 63;
  return std::uint32_t(std::min<std::uint64_t>(65535, ((value >> 47) + 1) >> 1));
}

void TiffDecoder::convert_row(std::size_t in_band, std::uint8_t* out) const {
  const std::size_t width = std::size_t(header_.width);
  if (ycc_h_) {
    std::memcpy(out, rgb_band_.data() + in_band * width * 3, width * 3);
    return;
  }
  const std::uint8_t* rows[kMaxSamplesPerPixel];
  for (std::size_t p = 0; p < planes_.size(); ++p) rows[p] = planes_[p].data() + in_band * plane_row_;
  if (copy_rows_) {
    std::memcpy(out, rows[0], width * header_.pixels.bytes_per_pixel());
    return;
  }
  // Sample s of pixel x: in plane s at x, or interleaved in the one plane.
  const auto sample = [&](std::size_t x, int s) {
    return planar_ ? raw(rows[s], x) : raw(rows[0], x * std::size_t(samples_) + std::size_t(s));
  };
  const int channels = header_.pixels.channels();
  if (floats_) {
    float* dst = reinterpret_cast<float*>(out);
    const auto value = [&](std::size_t x, int s) {
      const std::uint64_t v = sample(x, s);
      return bits_ == 32 ? std::bit_cast<float>(std::uint32_t(v)) : float(std::bit_cast<double>(v));
    };
    for (std::size_t x = 0; x < width; ++x) {
      float* o = dst + x * std::size_t(channels);
      // Alpha is coverage: held to 0 to 1 (NaN to 0), where colour may go
      // beyond black and white.
      const float stored = alpha_ ? value(x, colours_) : 1.0f;
      const float alpha = stored > 0.0f ? std::min(stored, 1.0f) : 0.0f;
      for (int k = 0; k < colours_; ++k) {
        float v = value(x, k);
        if (inverted_) v = 1.0f - v;
        if (associated_) v = alpha > 0.0f ? v / alpha : 0.0f;
        o[k] = v;
      }
      if (alpha_) o[colours_] = alpha;
    }
    return;
  }
  const bool sixteen = header_.pixels.depth == 16;
  const auto put = [&](std::size_t i, std::uint32_t v) {
    if (sixteen) {
      reinterpret_cast<std::uint16_t*>(out)[i] = std::uint16_t(v);
    } else {
      out[i] = std::uint8_t(v);
    }
  };
  const std::uint32_t max = out_max_;
  for (std::size_t x = 0; x < width; ++x) {
    const std::size_t o = x * std::size_t(channels);
    const std::uint32_t alpha = alpha_ ? level(sample(x, colours_)) : max;
    std::uint32_t c[4] = {0, 0, 0, 0};
    int n = 3;
    switch (kind_) {
      case Kind::gray:
        c[0] = level(sample(x, 0));
        if (inverted_) c[0] = max - c[0];
        n = 1;
        break;
      case Kind::rgb:
        for (int k = 0; k < 3; ++k) c[k] = level(sample(x, k));
        break;
      case Kind::palette: {
        const std::uint8_t* entry = &palette_[std::size_t(sample(x, 0)) * 3];
        for (int k = 0; k < 3; ++k) c[k] = entry[k];
        break;
      }
      case Kind::cmyk: {
        for (int k = 0; k < 4; ++k) c[k] = level(sample(x, k));
        if (!alpha_) {
          n = 4;
          break;
        }
        // With alpha it becomes RGBA: each colour is what its ink and
        // black leave of the light.
        const std::uint64_t light = max - c[3];
        for (int k = 0; k < 3; ++k) c[k] = std::uint32_t(((max - c[k]) * light + max / 2) / max);
        break;
      }
      case Kind::ycbcr: {  // planar, not subsampled
        std::uint32_t r, g, b;
        TIFFYCbCrtoRGB(ycbcr_, std::uint32_t(sample(x, 0)), std::int32_t(sample(x, 1)), std::int32_t(sample(x, 2)), &r,
                       &g, &b);
        c[0] = r, c[1] = g, c[2] = b;
        break;
      }
      case Kind::cielab: {
        // L* is unsigned, a* and b* are signed bytes.
        float X, Y, Z;
        TIFFCIELabToXYZ(cielab_.get(), std::uint32_t(sample(x, 0)), std::int8_t(sample(x, 1)),
                        std::int8_t(sample(x, 2)), &X, &Y, &Z);
        std::uint32_t r, g, b;
        TIFFXYZToRGB(cielab_.get(), X, Y, Z, &r, &g, &b);
        c[0] = r, c[1] = g, c[2] = b;
        break;
      }
    }
    for (int k = 0; k < n; ++k) put(o + std::size_t(k), associated_ && kind_ != Kind::cmyk ? unpremultiply(c[k], alpha, max) : c[k]);
    if (alpha_) put(o + std::size_t(channels - 1), alpha);
  }
}

std::unique_ptr<Decoder> open(File file) {
  try {
    return std::make_unique<TiffDecoder>(std::move(file));
  } catch (const std::bad_alloc&) {
    throw Error(ErrorKind::too_big, "reading TIFF: out of memory");
  }
}

// ------------------------------------------------------------- [encoder]
// Gray, gray+alpha, RGB or RGBA at 8 or 16 bits or as floats, contiguous, in strips of
// libtiff's default size, uncompressed as libtiff writes by default. Of the
// EXIF block only the orientation is stored, as the Orientation tag.

PixelFormat writable(PixelFormat have) {
  if (have.model == ColorModel::cmyk) return {ColorModel::rgb, have.depth};
  return have;
}

// When the system refused a write, its words are the cause; libtiff's
// message then only tells what it was doing (often misleadingly: a full disk
// surfaces as "Maximum TIFF file size exceeded").
[[noreturn]] void fail_write(const Channel& channel, const std::string& fallback) {
  if (channel.write_errno != 0) throw_errno("writing TIFF", channel.write_errno);
  throw Error(ErrorKind::io, channel.error.empty() ? fallback : "writing TIFF: " + channel.error);
}

void encode_image(const Image& image, std::span<const std::uint8_t> exif, std::FILE* out) {
  Channel channel;
  channel.file = out;
  TiffHandle tif = open_tiff(channel, "w");
  if (!tif) fail_write(channel, "writing TIFF: cannot start the file");

  const PixelFormat format = image.format();
  const bool gray = format.model == ColorModel::gray || format.model == ColorModel::gray_alpha;
  const std::uint16_t channels = std::uint16_t(format.channels());
  TIFFSetField(tif.get(), TIFFTAG_IMAGEWIDTH, std::uint32_t(image.width()));
  TIFFSetField(tif.get(), TIFFTAG_IMAGELENGTH, std::uint32_t(image.height()));
  TIFFSetField(tif.get(), TIFFTAG_BITSPERSAMPLE, std::uint16_t(format.depth));
  if (format.depth == 32) TIFFSetField(tif.get(), TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
  TIFFSetField(tif.get(), TIFFTAG_SAMPLESPERPIXEL, channels);
  TIFFSetField(tif.get(), TIFFTAG_PHOTOMETRIC, gray ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
  TIFFSetField(tif.get(), TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  if (format.has_alpha()) {
    const std::uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
    TIFFSetField(tif.get(), TIFFTAG_EXTRASAMPLES, std::uint16_t(1), extra);
  }
  if (const std::uint16_t orientation = orientation_of(exif)) {
    TIFFSetField(tif.get(), TIFFTAG_ORIENTATION, orientation);
  }
  TIFFSetField(tif.get(), TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif.get(), 0));

  // libtiff's scanline writer takes a mutable buffer (codecs may work in
  // place), so each row goes through a copy.
  std::vector<std::uint8_t> row(image.stride());
  for (int y = 0; y < image.height(); ++y) {
    std::memcpy(row.data(), image.row(y), row.size());
    if (TIFFWriteScanline(tif.get(), row.data(), std::uint32_t(y), 0) < 0) {
      fail_write(channel, "writing TIFF: cannot write row " + std::to_string(y));
    }
  }
  if (!TIFFFlush(tif.get()) || !channel.error.empty() || channel.write_errno != 0) {
    fail_write(channel, "writing TIFF: cannot finish the file");
  }
}

void encode(const Image& image, std::span<const std::uint8_t> exif, std::FILE* out) {
  try {
    encode_image(image, exif, out);
  } catch (const std::bad_alloc&) {
    throw Error(ErrorKind::too_big, "writing TIFF: out of memory");
  }
}

}  // namespace

const Codec& tiff_codec() {
  static const Codec codec{
      .format = Format::tiff, .name = "TIFF", .sniff = sniff, .open = open, .writable = writable,
      .max_side = kMaxSide,
      // Classic TIFF's 32-bit offsets.
      .stored_bytes = packed_rows, .max_stored_bytes = (std::uint64_t{1} << 32) - 1,
      .stored_limit = "4 GiB, more than a TIFF file's offsets reach",
      .exif = ExifKept::orientation,
      .encode = encode};
  return codec;
}

}  // namespace imaging
