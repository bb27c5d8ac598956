// The TIFF codec, over libtiff.
//
// Sections:
//   [plumbing]  the stream and message handlers between libtiff and our FILE
//   [layout]    what the first directory holds, how it is read, and what it holds
//   [decoder]   rows by scanline, strip or tile, converted as they come
//   [encoder]
//
// Pixels are read with libtiff's scanline, strip and tile readers, never its
// RGBA reader, and converted (tiff_convert.h) to the nearest layout the
// writers keep. What libtiff will hold is bounded before it reads the
// directory (tiff_holdings.h). Memory holds one row, one strip or one row
// of tiles, never the whole image unless the file stores it as one strip
// or tile, which the budget then bounds.
//
// Only the first image (directory) of a file is read: libtiff reads no other
// directory unless asked, and nothing here asks. Rows are delivered in the
// order they are stored; the Orientation tag is not applied, but it is
// reported as the image's EXIF block (a TIFF structure holding that one tag),
// and a TIFF result stores the orientation its EXIF block gives, so a TIFF's
// orientation survives into a TIFF result.
#include <tiffio.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "imaging/formats/codec.h"
#include "imaging/formats/jpeg_scans.h"
#include "imaging/formats/tiff_convert.h"
#include "imaging/formats/tiff_holdings.h"
#include "imaging/error.h"
#include "imaging/exif.h"
#include "imaging/limits.h"

namespace imaging {
namespace {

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
  int read_errno = 0;    // why a read failed, where the system said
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
  errno = 0;
  const std::size_t got = std::fread(buffer, 1, std::size_t(size), channel->file);
  if (got < std::size_t(size)) {
    if (std::ferror(channel->file)) {
      if (channel->read_errno == 0) channel->read_errno = errno ? errno : EIO;
    } else {
      channel->hit_end = true;
    }
  }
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
  // A read the system refused is the cause of what libtiff says next.
  if (channel.read_errno != 0) throw_errno("reading TIFF", channel.read_errno);
  const std::string words = !channel.error.empty()    ? "reading TIFF: " + channel.error
                            : !channel.damage.empty() ? "reading TIFF: " + channel.damage
                                                      : fallback;
  throw Error(channel.hit_end ? ErrorKind::truncated : ErrorKind::malformed, words);
}

// -------------------------------------------------------------- [layout]

enum class Mode { scanlines, strips, tiles };

class TiffDecoder final : public Decoder {
 public:
  explicit TiffDecoder(File file);
  void read_rows(std::uint8_t* dst, std::size_t stride, int count) override;

 private:
  void read_layout();
  void plan_reading();
  void load_band(int y);
  void load_scanline(int y);
  void load_strips(int first, int rows);
  void load_tiles(int first, int rows);
  void check_scans(std::uint32_t strile);
  void deliver_row(std::size_t in_band, std::uint8_t* out) const;

  File file_;
  Channel channel_;
  tiff::Directory directory_;
  TiffHandle tif_;
  std::uint64_t file_size_ = 0;

  // What the file holds, and how it becomes rows.
  tiff::Plan plan_;
  bool ojpeg_ = false;
  bool jpeg_ = false;

  // How it is read.
  Mode mode_ = Mode::scanlines;
  std::uint32_t tile_width_ = 0, tile_height_ = 0;
  int band_rows_ = 1;                    // rows per strip, or per row of tiles
  std::size_t plane_row_ = 0;            // bytes of one row of one plane in a band
  std::vector<std::vector<std::uint8_t>> planes_;  // a band of rows, per plane
  std::vector<std::uint8_t> rgb_band_;   // packed YCbCr: the band converted
  std::vector<std::uint8_t> chunk_;      // one decoded strip or tile

  std::uint32_t scans_checked_ = UINT32_MAX;  // the strip or tile check_scans saw last
  int band_first_ = 0;
  int band_count_ = 0;
  int next_row_ = 0;
  std::string failure_;      // set once a read failed: later reads fail alike
  ErrorKind failure_kind_ = ErrorKind::malformed;
};

TiffDecoder::TiffDecoder(File file) : file_(std::move(file)) {
  channel_.file = file_.get();
  file_size_ = size_proc(&channel_);
  directory_ = tiff::read_first_directory(file_.get(), file_size_);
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
  const tiff::Reading reading{mode_ == Mode::tiles, mode_ == Mode::scanlines, width, height, tile_width_, tile_height_,
                              plan_.planar ? 1 : plan_.samples};
  // Old-style JPEG is left to its codec, which reads its stream by itself
  // within the file and whose strip tags are often wrong.
  const std::uint64_t raw = ojpeg_ ? 0 : tiff::check_striles(tif_.get(), reading, directory_, file_size_);
  // What libtiff holds besides the rows: its tables, the compressed bytes
  // of a strip or tile, and what the codec keeps of its own.
  const std::uint64_t striles = mode_ == Mode::tiles ? TIFFNumberOfTiles(tif_.get()) : TIFFNumberOfStrips(tif_.get());
  header_.held_bytes += striles * 16 + raw + tiff::codec_bytes(tif_.get(), reading, file_.get());

  // Messages from reading the directory were about tags libtiff could
  // repair or skip; from here on only those of the pixel data count.
  channel_.error.clear();
  channel_.hit_end = false;
  channel_.read_errno = 0;
}

void TiffDecoder::read_layout() {
  TIFF* tif = tif_.get();
  std::uint16_t bits = 1, samples = 1, planar = PLANARCONFIG_CONTIG, sample_format = SAMPLEFORMAT_UINT;
  std::uint16_t photometric = 0, compression = COMPRESSION_NONE, extra_count = 0;
  std::uint16_t* extra = nullptr;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  if (!TIFFIsCODECConfigured(compression)) {
    throw Error(ErrorKind::unsupported, "reading TIFF: compression scheme " + std::to_string(compression) + " is not supported");
  }
  ojpeg_ = compression == COMPRESSION_OJPEG;
  jpeg_ = compression == COMPRESSION_JPEG;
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
      throw Error(ErrorKind::unsupported, "reading TIFF: LogLuv data without SGILog compression is not supported");
    }
    TIFFSetField(tif, TIFFTAG_SGILOGDATAFMT, SGILOGDATAFMT_8BIT);
    photometric = photometric == PHOTOMETRIC_LOGLUV ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
  }
  tiff::Layout layout;
  layout.photometric = photometric;
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &sample_format);
  layout.bits = bits;
  layout.samples = samples;
  layout.sample_format = sample_format;
  layout.planar = planar == PLANARCONFIG_SEPARATE;
  layout.first_extra = extra_count > 0 ? extra[0] : -1;
  std::uint16_t inkset = INKSET_CMYK;
  TIFFGetFieldDefaulted(tif, TIFFTAG_INKSET, &inkset);
  layout.inkset = inkset;
  std::uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
  if (photometric == PHOTOMETRIC_PALETTE && bits <= 16 && TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue)) {
    const std::size_t entries = std::size_t(1) << bits;
    for (const std::uint16_t* ramp : {red, green, blue}) layout.colormap.insert(layout.colormap.end(), ramp, ramp + entries);
  }
  float* coefficients = nullptr;
  float* reference = nullptr;
  if (TIFFGetFieldDefaulted(tif, TIFFTAG_YCBCRCOEFFICIENTS, &coefficients) && coefficients) {
    std::copy(coefficients, coefficients + 3, layout.ycbcr_coefficients.begin());
  }
  if (TIFFGetFieldDefaulted(tif, TIFFTAG_REFERENCEBLACKWHITE, &reference) && reference) {
    std::copy(reference, reference + 6, layout.reference_black_white.begin());
  }
  std::uint16_t h = 1, v = 1;
  TIFFGetFieldDefaulted(tif, TIFFTAG_YCBCRSUBSAMPLING, &h, &v);
  layout.ycbcr_h = h;
  layout.ycbcr_v = v;
  float* white = nullptr;
  if (TIFFGetFieldDefaulted(tif, TIFFTAG_WHITEPOINT, &white) && white) layout.white_point = {white[0], white[1]};
  plan_ = tiff::make_plan(layout);
  header_.pixels = plan_.pixels;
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
        tile_height_ > std::max(height, kSaneTile) + 16 || (plan_.ycc_h && (tile_width_ % plan_.ycc_h || tile_height_ % plan_.ycc_v))) {
      throw Error(ErrorKind::malformed, "reading TIFF: invalid tile size " + std::to_string(tile_width_) + "x" +
                                            std::to_string(tile_height_));
    }
    band_rows_ = int(std::min(tile_height_, height));
  } else {
    std::uint32_t rows = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows);
    band_rows_ = int(rows == 0 || rows > height ? height : rows);
    if (plan_.ycc_h && band_rows_ % plan_.ycc_v != 0 && band_rows_ != int(height)) {
      throw Error(ErrorKind::malformed, "reading TIFF: " + std::to_string(band_rows_) +
                                            " rows per strip do not hold whole YCbCr units");
    }
    // Contiguous strips are decoded one row at a time, so a file stored as
    // one big compressed strip never needs a second copy of its pixels.
    // Planar strips are decoded whole (by row, libtiff would restart each
    // strip for every row of every plane), and so are packed YCbCr ones,
    // whose rows come in units.
    mode_ = plan_.planar || plan_.ycc_h ? Mode::strips : Mode::scanlines;
    if (mode_ == Mode::scanlines) band_rows_ = 1;
  }

  const std::uint64_t plane_samples = plan_.planar ? 1 : std::uint64_t(plan_.samples);
  // With sides of at most 65,535 pixels and at most 8 samples of 8 bytes,
  // these products stay far below 2^63. Two bytes more let a packed sample
  // be read as a 24-bit window at the end of a row.
  plane_row_ = std::size_t((std::uint64_t(width) * plane_samples * std::uint64_t(plan_.bits) + 7) / 8 + 2);
  if (mode_ == Mode::scanlines && TIFFScanlineSize64(tif) + 2 != plane_row_) {
    throw Error(ErrorKind::malformed, "reading TIFF: the row size does not match the samples");
  }
  const int planes = plan_.planar ? plan_.samples : 1;
  std::uint64_t band = plan_.ycc_h ? std::uint64_t(band_rows_) * width * 3
                              : std::uint64_t(band_rows_) * (plane_row_ - 2) * std::uint64_t(planes);
  std::uint64_t chunk = 0;
  if (mode_ == Mode::tiles) {
    chunk = TIFFTileSize64(tif);
  } else if (mode_ == Mode::strips && plan_.ycc_h) {
    chunk = TIFFStripSize64(tif);
  }
  check_budget(band + chunk, mode_ == Mode::tiles ? "a row of TIFF tiles" : "a TIFF strip");
  header_.held_bytes = band + chunk;
  if (plan_.ycc_h) {
    rgb_band_.resize(std::size_t(band));
  } else {
    planes_.resize(std::size_t(planes));
    for (auto& plane : planes_) plane.resize(std::size_t(band_rows_) * plane_row_);
  }
  chunk_.resize(std::size_t(chunk));
}

// ------------------------------------------------------------- [decoder]

void TiffDecoder::read_rows(std::uint8_t* dst, std::size_t stride, int count) {
  if (!failure_.empty()) throw Error(failure_kind_, failure_);
  if (count < 0 || count > header_.height - next_row_) throw std::out_of_range("reading TIFF: asked for rows past the end of the image");
  try {
    for (int i = 0; i < count; ++i, ++next_row_) {
      if (next_row_ >= band_first_ + band_count_) load_band(next_row_);
      deliver_row(std::size_t(next_row_ - band_first_), dst + stride * std::size_t(i));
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

void TiffDecoder::deliver_row(std::size_t in_band, std::uint8_t* out) const {
  const std::size_t width = std::size_t(header_.width);
  if (plan_.ycc_h) {
    std::memcpy(out, rgb_band_.data() + in_band * width * 3, width * 3);
    return;
  }
  const std::uint8_t* rows[tiff::kMaxSamplesPerPixel];
  for (std::size_t p = 0; p < planes_.size(); ++p) rows[p] = planes_[p].data() + in_band * plane_row_;
  tiff::convert_row(plan_, rows, width, out);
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

// Each strip or tile of a JPEG-compressed TIFF is a JPEG stream of its
// own, and its scans can make libjpeg go over its blocks any number of
// times: they are bounded as a JPEG file's are, just before the strip or
// tile is decoded, so that a file's work stays in proportion to its pixels.
void TiffDecoder::check_scans(std::uint32_t strile) {
  if (!jpeg_ || strile == scans_checked_) return;
  scans_checked_ = strile;
  check_jpeg_scans(file_.get(), TIFFGetStrileOffset(tif_.get(), strile), TIFFGetStrileByteCount(tif_.get(), strile),
                   "reading TIFF");
}

void TiffDecoder::load_scanline(int y) {
  check_scans(TIFFComputeStrip(tif_.get(), std::uint32_t(y), 0));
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
    check_scans(strip);
    if (plan_.ycc_h) {
      const tmsize_t got = TIFFReadEncodedStrip(tif, strip, chunk_.data(), tmsize_t(chunk_.size()));
      expect_bytes(channel_, got, need, "strip", strip);
      tiff::ycbcr_units(plan_, chunk_.data(), std::uint32_t(header_.width), std::uint32_t(header_.width),
                        std::uint32_t(rows), rgb_band_.data(), std::size_t(header_.width) * 3);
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
  const std::uint64_t bits_per_pixel = std::uint64_t(plan_.bits) * (plan_.planar ? 1 : std::uint64_t(plan_.samples));
  const int planes = plan_.ycc_h ? 1 : int(planes_.size());
  for (int plane = 0; plane < planes; ++plane) {
    for (std::uint32_t x = 0; x < width; x += tile_width_) {
      const std::uint32_t tile = TIFFComputeTile(tif, x, std::uint32_t(first), 0, std::uint16_t(plane));
      check_scans(tile);
      const tmsize_t got = TIFFReadEncodedTile(tif, tile, chunk_.data(), tmsize_t(chunk_.size()));
      expect_bytes(channel_, got, need, "tile", tile);
      const std::uint32_t columns = std::min(tile_width_, width - x);
      if (plan_.ycc_h) {
        tiff::ycbcr_units(plan_, chunk_.data(), tile_width_, columns, std::uint32_t(rows), rgb_band_.data() + std::size_t(x) * 3,
                          std::size_t(header_.width) * 3);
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

// libtiff's tables of strips or tiles are sized by the image, whatever the
// file stores of them: its first directory tells how large. A directory
// that opening refuses makes it hold nothing.
std::uint64_t opening_bytes(std::FILE* file, std::uint64_t file_size) {
  try {
    return tiff::opening_bytes(tiff::read_first_directory(file, file_size));
  } catch (const Error&) {
    return 0;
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
      .format = Format::tiff, .name = "TIFF", .sniff = sniff, .open = open, .opening_bytes = opening_bytes,
      .writable = writable,
      .max_side = kMaxSide,
      // Classic TIFF's 32-bit offsets.
      .stored_bytes = packed_rows, .max_stored_bytes = (std::uint64_t{1} << 32) - 1,
      .stored_limit = "4 GiB, more than a TIFF file's offsets reach",
      .exif = ExifKept::orientation,
      .encode = encode};
  return codec;
}

}  // namespace imaging
