// The TIFF codec, over libtiff.
//
// Sections: the stream and message plumbing between libtiff and our FILE;
// the decoder (a direct path for 8- and 16-bit gray and RGB with or without
// alpha, and libtiff's RGBA reader for everything else); the encoder.
//
// Only the first image (directory) of a file is read. Rows are delivered in
// the order they are stored; the Orientation tag is not applied, just as the
// EXIF orientation of other formats is not.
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
#include <sys/types.h>
#include <vector>

#include "imaging/codec.h"
#include "imaging/error.h"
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

// ---------------------------------------------------------------------------
// Plumbing. libtiff reads and writes through the caller's FILE with these
// procedures, so there is one position and one buffer: stdio's. (Opening the
// descriptor with TIFFFdOpen instead would bypass bytes that stdio has
// already buffered, and libtiff would close the descriptor under the FILE.)

struct Channel {
  std::FILE* file = nullptr;
  bool hit_end = false;  // a read came back short: the file ends too soon
  int write_errno = 0;   // why a write or a seek failed (stdio may flush on a seek)

  // libtiff's words. The first error is kept, since later ones tend to be its
  // consequences. Warnings are kept only while pixels are decoded: there they
  // mean damaged data, while at open they are about tags libtiff repaired or
  // ignored.
  std::string error;
  std::string warning;
  bool keep_warnings = false;
};

// The handle's name, which libtiff uses as the module of some messages.
constexpr const char* kHandleName = "TIFF";

std::string format_message(const char* module, const char* fmt, va_list ap) {
  char text[1024];
  std::vsnprintf(text, sizeof text, fmt, ap);
  if (module && *module && std::strcmp(module, kHandleName) != 0) return std::string(module) + ": " + text;
  return text;
}

int on_error(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* channel = static_cast<Channel*>(user);
  if (channel->error.empty()) channel->error = format_message(module, fmt, ap);
  return 1;  // handled: libtiff's global handlers stay silent
}

int on_warning(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* channel = static_cast<Channel*>(user);
  if (channel->keep_warnings && channel->warning.empty()) channel->warning = format_message(module, fmt, ap);
  return 1;
}

tmsize_t read_proc(thandle_t handle, void* buffer, tmsize_t size) {
  auto* channel = static_cast<Channel*>(handle);
  if (size <= 0) return 0;
  const std::size_t got = std::fread(buffer, 1, std::size_t(size), channel->file);
  if (got < std::size_t(size)) channel->hit_end = true;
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
  // The name shows up in some of libtiff's messages, so it names the format;
  // the real file name is not known here.
  return TiffHandle(TIFFClientOpenExt(kHandleName, mode, &channel, read_proc, write_proc, seek_proc, close_proc,
                                      size_proc, map_proc, unmap_proc, options.get()));
}

[[noreturn]] void fail_read(const Channel& channel, const std::string& fallback) {
  const std::string words = !channel.error.empty()   ? "reading TIFF: " + channel.error
                            : !channel.warning.empty() ? "reading TIFF: " + channel.warning
                                                       : fallback;
  throw Error(channel.hit_end ? ErrorKind::truncated : ErrorKind::malformed, words);
}

// ---------------------------------------------------------------------------
// Decoding.

template <typename T>
T unpremultiply(std::uint32_t value, std::uint32_t alpha, std::uint32_t max) {
  if (alpha == 0) return 0;
  return T(std::min<std::uint32_t>(max, (value * max + alpha / 2) / alpha));
}

struct RgbaReader {
  TIFFRGBAImage image{};
  bool begun = false;
  RgbaReader() = default;
  RgbaReader(const RgbaReader&) = delete;
  RgbaReader& operator=(const RgbaReader&) = delete;
  ~RgbaReader() {
    if (begun) TIFFRGBAImageEnd(&image);
  }
};

class TiffDecoder final : public Decoder {
 public:
  explicit TiffDecoder(File file);
  void read_rows(std::uint8_t* dst, std::size_t stride, int count) override;

 private:
  void load_band(int y);
  void load_direct(int first, int rows);
  void load_rgba(int first, int rows);
  template <typename T>
  void convert_direct(const std::uint8_t* src, std::uint8_t* dst) const;
  void convert_rgba(const std::uint32_t* src, std::uint8_t* dst) const;

  File file_;
  Channel channel_;
  TiffHandle tif_;
  RgbaReader rgba_;

  bool direct_ = false;      // decoded by us from strips or tiles, else by the RGBA reader
  bool tiled_ = false;
  bool planar_ = false;      // PLANARCONFIG_SEPARATE: one plane per sample
  bool scanlines_ = false;   // contiguous strips, read a row at a time
  int samples_ = 0;          // samples per pixel in the file
  int color_ = 0;            // colour samples delivered: 1 or 3
  bool alpha_ = false;       // an alpha sample is delivered after them
  bool associated_ = false;  // the file's alpha is premultiplied
  bool inverted_ = false;    // PHOTOMETRIC_MINISWHITE
  int sample_bytes_ = 1;
  std::uint32_t tile_width_ = 0;
  std::uint32_t tile_height_ = 0;

  int band_rows_ = 0;        // rows per strip, or per row of tiles
  int band_first_ = 0;       // first row held in band_
  int band_count_ = 0;       // rows held in band_
  std::vector<std::uint8_t> band_;    // direct: file samples, interleaved
  std::vector<std::uint32_t> raster_; // RGBA reader: packed ABGR
  std::vector<std::uint8_t> chunk_;   // one tile, or one plane of a strip
  int next_row_ = 0;
  std::string failure_;      // set once a read failed: later reads fail alike
  ErrorKind failure_kind_ = ErrorKind::malformed;
};

TiffDecoder::TiffDecoder(File file) : file_(std::move(file)) {
  channel_.file = file_.get();
  tif_ = open_tiff(channel_, "r");
  if (!tif_) fail_read(channel_, "reading TIFF: cannot read the file header");
  TIFF* tif = tif_.get();

  std::uint32_t width = 0, height = 0;
  if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height)) {
    throw Error(ErrorKind::malformed, "reading TIFF: the image size is missing");
  }
  check_size(width, height);
  header_.format = Format::tiff;
  header_.width = int(width);
  header_.height = int(height);

  std::uint16_t bits = 1, samples = 1, planar = PLANARCONFIG_CONTIG, sample_format = SAMPLEFORMAT_UINT;
  std::uint16_t photometric = 0, compression = COMPRESSION_NONE, extra_count = 0;
  std::uint16_t* extra = nullptr;
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &sample_format);
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra);
  const bool has_photometric = TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);

  if (samples < 1 || samples > kMaxSamplesPerPixel) {
    throw Error(ErrorKind::unsupported, "reading TIFF: " + std::to_string(samples) + " samples per pixel are not supported");
  }
  if (!TIFFIsCODECConfigured(compression)) {
    throw Error(ErrorKind::unsupported, "reading TIFF: compression scheme " + std::to_string(compression) + " is not supported");
  }
  samples_ = samples;
  tiled_ = TIFFIsTiled(tif);
  planar_ = planar == PLANARCONFIG_SEPARATE;

  const bool gray = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
  const int color = photometric == PHOTOMETRIC_RGB ? 3 : 1;
  direct_ = has_photometric && (gray || photometric == PHOTOMETRIC_RGB) && (bits == 8 || bits == 16) &&
            sample_format == SAMPLEFORMAT_UINT && samples >= color && compression != COMPRESSION_OJPEG;

  if (direct_) {
    color_ = color;
    sample_bytes_ = bits / 8;
    inverted_ = photometric == PHOTOMETRIC_MINISWHITE;
    // Only the first extra sample can be the alpha; further extra samples
    // (and an unspecified first one) have no meaning we could keep.
    const bool first_extra_alpha = extra_count > 0 && samples > color &&
                                   (extra[0] == EXTRASAMPLE_ASSOCALPHA || extra[0] == EXTRASAMPLE_UNASSALPHA);
    alpha_ = first_extra_alpha;
    associated_ = first_extra_alpha && extra[0] == EXTRASAMPLE_ASSOCALPHA;
    header_.pixels.depth = bits;
  } else {
    char message[1024] = "";
    if (!TIFFRGBAImageOK(tif, message)) {
      throw Error(ErrorKind::unsupported, "reading TIFF: " + (channel_.error.empty() ? std::string(message) : channel_.error));
    }
    if (!TIFFRGBAImageBegin(&rgba_.image, tif, 1, message)) {
      fail_read(channel_, std::string("reading TIFF: ") + message);
    }
    rgba_.begun = true;
    // Asking for the file's own orientation keeps rows in storage order,
    // like the direct path.
    rgba_.image.req_orientation = rgba_.image.orientation;
    color_ = gray ? 1 : 3;
    alpha_ = rgba_.image.alpha != 0;
    header_.pixels.depth = 8;
  }
  header_.pixels.model = color_ == 1 ? (alpha_ ? ColorModel::gray_alpha : ColorModel::gray)
                                     : (alpha_ ? ColorModel::rgba : ColorModel::rgb);

  std::uint32_t band = 0;
  if (tiled_) {
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tile_width_);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &tile_height_);
    const std::uint32_t tile_height = tile_height_;
    // A tile may overhang the image, but not by more than a sane tile size:
    // a tiny file must not make us allocate a tile of 65535 x 65535.
    constexpr std::uint32_t kSaneTile = 4096;
    if (tile_width_ == 0 || tile_height == 0 || tile_width_ > std::max(width, kSaneTile) + 16 ||
        tile_height > std::max(height, kSaneTile) + 16) {
      throw Error(ErrorKind::malformed, "reading TIFF: invalid tile size " + std::to_string(tile_width_) + "x" +
                                            std::to_string(tile_height));
    }
    band = tile_height;
  } else {
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &band);
  }
  band_rows_ = int(band == 0 || band > height ? height : band);
  // Contiguous strips are decoded one row at a time, so a file stored as
  // one big compressed strip never needs a second copy of its pixels. (For
  // planar strips libtiff would restart each strip for every row.)
  scanlines_ = direct_ && !tiled_ && !planar_;
  if (scanlines_) band_rows_ = 1;

  // Messages from reading the directory were about tags libtiff could
  // repair or skip; from here on only those of the pixel data count.
  channel_.error.clear();
  channel_.hit_end = false;
}

void TiffDecoder::read_rows(std::uint8_t* dst, std::size_t stride, int count) {
  if (!failure_.empty()) throw Error(failure_kind_, failure_);
  if (count < 0 || count > header_.height - next_row_) throw std::out_of_range("reading TIFF: asked for rows past the end of the image");
  try {
    for (int i = 0; i < count; ++i, ++next_row_) {
      if (next_row_ >= band_first_ + band_count_) load_band(next_row_);
      std::uint8_t* out = dst + stride * std::size_t(i);
      const std::size_t in_band = std::size_t(next_row_ - band_first_) * std::size_t(header_.width);
      if (!direct_) {
        convert_rgba(raster_.data() + in_band, out);
      } else if (sample_bytes_ == 2) {
        convert_direct<std::uint16_t>(band_.data() + in_band * std::size_t(samples_) * 2, out);
      } else {
        convert_direct<std::uint8_t>(band_.data() + in_band * std::size_t(samples_), out);
      }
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
  channel_.keep_warnings = true;
  if (direct_) {
    load_direct(first, rows);
  } else {
    load_rgba(first, rows);
  }
  // A warning while decoding pixels means the data is damaged (a JPEG-in-TIFF
  // "Corrupt JPEG data", PackBits discarding overrun bytes...), and a
  // damaged image is not to be written anywhere.
  if (!channel_.error.empty() || !channel_.warning.empty()) fail_read(channel_, "");
  band_first_ = first;
  band_count_ = rows;
}

void TiffDecoder::load_direct(int first, int rows) {
  TIFF* tif = tif_.get();
  const std::size_t width = std::size_t(header_.width);
  const std::size_t pixel = std::size_t(samples_) * std::size_t(sample_bytes_);
  // Within the size limit and at most 8 samples of 2 bytes, these products
  // stay far below SIZE_MAX.
  band_.resize(std::size_t(band_rows_) * width * pixel);
  const int planes = planar_ ? samples_ : 1;
  const std::size_t chunk_pixel = planar_ ? std::size_t(sample_bytes_) : pixel;

  if (scanlines_) {
    band_.resize(width * pixel);
    if (TIFFReadScanline(tif, band_.data(), std::uint32_t(first), 0) < 0) {
      fail_read(channel_, "reading TIFF: cannot decode row " + std::to_string(first));
    }
    return;
  }
  for (int plane = 0; plane < planes; ++plane) {
    if (!tiled_) {
      const std::size_t bytes = std::size_t(rows) * width * chunk_pixel;
      std::uint8_t* target = band_.data();
      if (planar_) {
        chunk_.resize(bytes);
        target = chunk_.data();
      }
      const std::uint32_t strip = TIFFComputeStrip(tif, std::uint32_t(first), std::uint16_t(plane));
      if (TIFFReadEncodedStrip(tif, strip, target, tmsize_t(bytes)) != tmsize_t(bytes)) {
        fail_read(channel_, "reading TIFF: cannot decode strip " + std::to_string(strip));
      }
      if (planar_) {
        for (std::size_t p = 0; p < std::size_t(rows) * width; ++p) {
          std::memcpy(&band_[p * pixel + std::size_t(plane) * chunk_pixel], &chunk_[p * chunk_pixel], chunk_pixel);
        }
      }
      continue;
    }
    const std::size_t tile_row = std::size_t(tile_width_) * chunk_pixel;
    const std::size_t tile_bytes = tile_row * std::size_t(tile_height_);
    chunk_.resize(tile_bytes);
    for (std::uint32_t x = 0; x < width; x += tile_width_) {
      const std::uint32_t tile = TIFFComputeTile(tif, x, std::uint32_t(first), 0, std::uint16_t(plane));
      if (TIFFReadEncodedTile(tif, tile, chunk_.data(), tmsize_t(tile_bytes)) != tmsize_t(tile_bytes)) {
        fail_read(channel_, "reading TIFF: cannot decode tile " + std::to_string(tile));
      }
      const std::size_t columns = std::min<std::size_t>(tile_width_, width - x);
      for (int r = 0; r < rows; ++r) {
        const std::uint8_t* src = chunk_.data() + tile_row * std::size_t(r);
        std::uint8_t* dst = band_.data() + (std::size_t(r) * width + x) * pixel;
        if (!planar_) {
          std::memcpy(dst, src, columns * pixel);
        } else {
          for (std::size_t c = 0; c < columns; ++c) {
            std::memcpy(dst + c * pixel + std::size_t(plane) * chunk_pixel, src + c * chunk_pixel, chunk_pixel);
          }
        }
      }
    }
  }
}

void TiffDecoder::load_rgba(int first, int rows) {
  raster_.resize(std::size_t(band_rows_) * std::size_t(header_.width));
  rgba_.image.row_offset = first;
  rgba_.image.col_offset = 0;
  if (!TIFFRGBAImageGet(&rgba_.image, raster_.data(), std::uint32_t(header_.width), std::uint32_t(rows))) {
    fail_read(channel_, "reading TIFF: cannot decode rows " + std::to_string(first) + " to " +
                            std::to_string(first + rows - 1));
  }
}

template <typename T>
void TiffDecoder::convert_direct(const std::uint8_t* src_bytes, std::uint8_t* dst_bytes) const {
  const int delivered = color_ + (alpha_ ? 1 : 0);
  if (delivered == samples_ && !inverted_ && !associated_) {
    std::memcpy(dst_bytes, src_bytes, std::size_t(header_.width) * std::size_t(samples_) * sizeof(T));
    return;
  }
  const T* src = reinterpret_cast<const T*>(src_bytes);
  T* dst = reinterpret_cast<T*>(dst_bytes);
  constexpr std::uint32_t max = sizeof(T) == 2 ? 65535 : 255;
  for (int x = 0; x < header_.width; ++x, src += samples_) {
    const std::uint32_t alpha = alpha_ ? src[color_] : max;
    for (int c = 0; c < color_; ++c) {
      std::uint32_t value = src[c];
      if (inverted_) value = max - value;
      *dst++ = associated_ ? unpremultiply<T>(value, alpha, max) : T(value);
    }
    if (alpha_) *dst++ = T(alpha);
  }
}

void TiffDecoder::convert_rgba(const std::uint32_t* src, std::uint8_t* dst) const {
  // The RGBA reader hands out premultiplied colour whenever there is alpha.
  for (int x = 0; x < header_.width; ++x) {
    const std::uint32_t abgr = src[x];
    const std::uint32_t alpha = TIFFGetA(abgr);
    const std::uint32_t rgb[3] = {TIFFGetR(abgr), TIFFGetG(abgr), TIFFGetB(abgr)};
    for (int c = 0; c < color_; ++c) {
      *dst++ = alpha_ ? unpremultiply<std::uint8_t>(rgb[c], alpha, 255) : std::uint8_t(rgb[c]);
    }
    if (alpha_) *dst++ = std::uint8_t(alpha);
  }
}

std::unique_ptr<Decoder> open(File file) {
  try {
    return std::make_unique<TiffDecoder>(std::move(file));
  } catch (const std::bad_alloc&) {
    throw Error(ErrorKind::too_big, "reading TIFF: out of memory");
  }
}

// ---------------------------------------------------------------------------
// Encoding: gray, gray+alpha, RGB or RGBA at 8 or 16 bits, contiguous, in
// strips of libtiff's default size, uncompressed as libtiff writes by
// default. No EXIF is stored.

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

void encode_image(const Image& image, std::FILE* out) {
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
  TIFFSetField(tif.get(), TIFFTAG_SAMPLESPERPIXEL, channels);
  TIFFSetField(tif.get(), TIFFTAG_PHOTOMETRIC, gray ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
  TIFFSetField(tif.get(), TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  if (format.has_alpha()) {
    const std::uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
    TIFFSetField(tif.get(), TIFFTAG_EXTRASAMPLES, std::uint16_t(1), extra);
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

void encode(const Image& image, std::span<const std::uint8_t>, std::FILE* out) {
  try {
    encode_image(image, out);
  } catch (const std::bad_alloc&) {
    throw Error(ErrorKind::too_big, "writing TIFF: out of memory");
  }
}

}  // namespace

const Codec& tiff_codec() {
  static const Codec codec{Format::tiff, "TIFF", sniff, open, writable, false, encode};
  return codec;
}

}  // namespace imaging
