// The GIF codec, over giflib.
//
// Reading gives the first frame as it stands on the logical screen: the
// frame at its offset, and everything of the screen outside it transparent,
// as browsers show it (they ignore the background colour). Should the frame
// reach past the screen, the screen grows to hold it, so no pixel of the
// frame is lost. The result is RGBA when the frame has a transparent index
// or leaves part of the screen uncovered, and RGB otherwise. Nothing after
// the first frame is read, and the screen is never held: rows outside the
// frame are made as they are asked for.
//
// GIF89a leaves the colours to the decoder when a file has neither a global
// nor a local colour table; such a frame is read with a greyscale table of
// as many entries as its LZW code size allows, black to white (at code size
// 8 the index is the grey level, as Pillow reads it).
//
// Writing quantizes to at most 256 colours by median cut (giflib's
// GifQuantizeBuffer), keeping one palette index for pixels whose alpha is
// below half. No EXIF is stored: GIF has no place for it.
#include <gif_lib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "imaging/formats/codec.h"
#include "imaging/error.h"
#include "imaging/limits.h"

namespace imaging {
namespace {


bool sniff(std::span<const std::uint8_t> head) {
  return head.size() >= 6 &&
         (std::memcmp(head.data(), "GIF87a", 6) == 0 || std::memcmp(head.data(), "GIF89a", 6) == 0);
}

ErrorKind kind_of(int code) {
  switch (code) {
    case D_GIF_ERR_READ_FAILED:
    case D_GIF_ERR_EOF_TOO_SOON: return ErrorKind::truncated;
    case D_GIF_ERR_NOT_ENOUGH_MEM:
    case E_GIF_ERR_NOT_ENOUGH_MEM: return ErrorKind::too_big;
    case E_GIF_ERR_WRITE_FAILED:
    case E_GIF_ERR_DISK_IS_FULL:
    case E_GIF_ERR_OPEN_FAILED:
    case E_GIF_ERR_CLOSE_FAILED:
    case E_GIF_ERR_NOT_WRITEABLE: return ErrorKind::io;
    default: return ErrorKind::malformed;
  }
}

// "reading GIF: Image EOF detected before image complete"
std::string words_of(const char* doing, int code) {
  const char* words = GifErrorString(code);
  return std::string(doing) + ": " + (words ? words : "unknown error " + std::to_string(code));
}

// ---------------------------------------------------------------------------
// Decoding.

struct DecoderCloser {
  void operator()(GifFileType* gif) const noexcept {
    int ignored = 0;
    DGifCloseFile(gif, &ignored);
  }
};

struct Source {
  std::FILE* file = nullptr;
  // A read came back short. giflib then often names the record it was
  // after ("No screen descriptor detected"), so this is how truncation is
  // told from other damage.
  bool hit_end = false;
  // Why a read failed, where the system said: its words are the cause.
  int read_errno = 0;
  // The last byte read. The LZW minimum code size is the last byte that
  // DGifGetImageDesc reads, and giflib keeps it to itself.
  std::uint8_t last = 0;
};

int read_func(GifFileType* gif, GifByteType* buffer, int size) {
  auto* source = static_cast<Source*>(gif->UserData);
  if (size <= 0) return 0;
  errno = 0;
  const std::size_t got = std::fread(buffer, 1, std::size_t(size), source->file);
  if (got < std::size_t(size)) {
    if (std::ferror(source->file)) {
      source->read_errno = errno ? errno : EIO;
    } else {
      source->hit_end = true;
    }
  }
  if (got > 0) source->last = buffer[got - 1];
  return int(got);
}

class GifDecoder final : public Decoder {
 public:
  explicit GifDecoder(File file);
  void read_rows(std::uint8_t* dst, std::size_t stride, int count) override;

 private:
  const std::uint8_t* frame_row(int row);
  [[noreturn]] void fail(int code) const {
    if (source_.read_errno != 0) throw_errno("reading GIF", source_.read_errno);
    if (source_.hit_end) throw Error(ErrorKind::truncated, words_of("reading GIF", code) + " (the file ends too soon)");
    throw Error(kind_of(code), words_of("reading GIF", code));
  }

  File file_;
  Source source_;
  std::unique_ptr<GifFileType, DecoderCloser> gif_;
  std::array<std::array<std::uint8_t, 4>, 256> palette_{};  // RGBA per index
  int left_ = 0, top_ = 0, frame_width_ = 0, frame_height_ = 0;
  bool interlaced_ = false;
  std::vector<std::uint8_t> indices_;  // one frame row
  struct Free {
    void operator()(std::uint8_t* p) const noexcept { std::free(p); }
  };
  // The whole frame when interlaced. calloc: the pages of rows that a cut
  // file never reaches are never touched.
  std::unique_ptr<std::uint8_t, Free> frame_indices_;
  int next_row_ = 0;
  std::string failure_;  // set once a read failed: later reads fail alike
  ErrorKind failure_kind_ = ErrorKind::malformed;
};

GifDecoder::GifDecoder(File file) : file_(std::move(file)) {
  int code = 0;
  source_.file = file_.get();
  gif_.reset(DGifOpen(&source_, read_func, &code));
  if (!gif_) fail(code);
  GifFileType* gif = gif_.get();

  // Walk the records up to the first image descriptor; the graphic control
  // extension closest before it says which index is transparent.
  int transparent = NO_TRANSPARENT_COLOR;
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) fail(gif->Error);
    if (type == IMAGE_DESC_RECORD_TYPE) break;
    if (type == TERMINATE_RECORD_TYPE) throw Error(ErrorKind::malformed, "reading GIF: the file holds no image");
    if (type != EXTENSION_RECORD_TYPE) fail(D_GIF_ERR_WRONG_RECORD);
    int function = 0;
    GifByteType* block = nullptr;
    if (DGifGetExtension(gif, &function, &block) == GIF_ERROR) fail(gif->Error);
    if (function == GRAPHICS_EXT_FUNC_CODE && block) {
      GraphicsControlBlock control;
      // A malformed control block is ignored, as browsers do: it only
      // carries timing and transparency for an animation.
      if (DGifExtensionToGCB(block[0], block + 1, &control) == GIF_OK) transparent = control.TransparentColor;
    }
    while (block) {
      if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) fail(gif->Error);
    }
  }
  // giflib refuses a code size of 12 or more only as a failed read, and
  // takes 0, 1 and 9 to 11, which the format does not allow.
  const bool described = DGifGetImageDesc(gif) != GIF_ERROR;
  if (described || (gif->Error == D_GIF_ERR_READ_FAILED && !source_.hit_end && source_.read_errno == 0)) {
    const int code_size = source_.last;
    if (code_size < 2 || code_size > 8) {
      throw Error(ErrorKind::malformed, "reading GIF: LZW minimum code size " + std::to_string(code_size) +
                                            " is outside the 2 to 8 that the format allows");
    }
  }
  if (!described) fail(gif->Error);
  const int code_size = source_.last;

  // The frame's rows come one at a time from its LZW data, and what is held
  // whole (an interlaced frame) is checked against the budget, so the frame
  // may be as large as the format allows. The screen around it costs the
  // file nothing, so it keeps the pixel limit: a few bytes cannot make the
  // job resample billions of transparent pixels.
  const GifImageDesc& frame = gif->Image;
  check_sides(frame.Width, frame.Height);
  const std::int64_t width = std::max<std::int64_t>(gif->SWidth, std::int64_t(frame.Left) + frame.Width);
  const std::int64_t height = std::max<std::int64_t>(gif->SHeight, std::int64_t(frame.Top) + frame.Height);
  check_sides(width, height);
  if (std::uint64_t(width * height - std::int64_t(frame.Width) * frame.Height) > kMaxPixels) {
    throw Error(ErrorKind::too_big, "reading GIF: the logical screen of " + std::to_string(width) + "x" +
                                        std::to_string(height) + " is over the limit of " +
                                        std::to_string(kMaxPixels) + " pixels beyond its frame");
  }
  left_ = frame.Left;
  top_ = frame.Top;
  frame_width_ = frame.Width;
  frame_height_ = frame.Height;
  interlaced_ = frame.Interlace;
  // An interlaced frame is held whole, one index a pixel (frame_row).
  if (interlaced_) header_.held_bytes = std::uint64_t(frame.Width) * std::uint64_t(frame.Height);

  // Indices past the end of the colour map show as opaque black.
  for (auto& entry : palette_) entry = {0, 0, 0, 255};
  if (const ColorMapObject* map = frame.ColorMap ? frame.ColorMap : gif->SColorMap) {
    for (int i = 0; i < std::min(map->ColorCount, 256); ++i) {
      palette_[std::size_t(i)] = {map->Colors[i].Red, map->Colors[i].Green, map->Colors[i].Blue, 255};
    }
  } else {
    const int entries = 1 << code_size;
    for (int i = 0; i < entries; ++i) {
      const auto grey = std::uint8_t((i * 255 + (entries - 1) / 2) / (entries - 1));
      palette_[std::size_t(i)] = {grey, grey, grey, 255};
    }
  }
  const bool has_transparent = transparent >= 0 && transparent < 256;
  if (has_transparent) palette_[std::size_t(transparent)] = {0, 0, 0, 0};
  const bool covers = left_ == 0 && top_ == 0 && frame_width_ == width && frame_height_ == height;

  header_.format = Format::gif;
  header_.width = int(width);
  header_.height = int(height);
  header_.pixels = {has_transparent || !covers ? ColorModel::rgba : ColorModel::rgb, 8};
}

const std::uint8_t* GifDecoder::frame_row(int row) {
  GifFileType* gif = gif_.get();
  const std::size_t width = std::size_t(frame_width_);
  if (!interlaced_) {
    indices_.resize(width);
    if (DGifGetLine(gif, indices_.data(), frame_width_) == GIF_ERROR) fail(gif->Error);
    return indices_.data();
  }
  // Interlaced rows arrive in four passes, so the whole frame is decoded
  // before its first row can be handed out: one index a pixel.
  if (!frame_indices_) {
    const std::size_t pixels = width * std::size_t(frame_height_);
    check_budget(pixels, "reading GIF: an interlaced " + std::to_string(frame_width_) + "x" +
                             std::to_string(frame_height_) + " frame");
    frame_indices_.reset(static_cast<std::uint8_t*>(std::calloc(pixels, 1)));
    if (!frame_indices_) throw std::bad_alloc();
    constexpr int kStart[] = {0, 4, 2, 1};
    constexpr int kStep[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass) {
      for (int r = kStart[pass]; r < frame_height_; r += kStep[pass]) {
        if (DGifGetLine(gif, frame_indices_.get() + width * std::size_t(r), frame_width_) == GIF_ERROR) fail(gif->Error);
      }
    }
  }
  return frame_indices_.get() + width * std::size_t(row);
}

void GifDecoder::read_rows(std::uint8_t* dst, std::size_t stride, int count) {
  if (!failure_.empty()) throw Error(failure_kind_, failure_);
  if (count < 0 || count > header_.height - next_row_) throw std::out_of_range("reading GIF: asked for rows past the end of the image");
  const int channels = header_.pixels.channels();
  try {
    for (int i = 0; i < count; ++i, ++next_row_) {
      std::uint8_t* out = dst + stride * std::size_t(i);
      // Outside the frame everything is transparent (only RGBA images have
      // an outside).
      std::memset(out, 0, std::size_t(header_.width) * std::size_t(channels));
      if (next_row_ < top_ || next_row_ >= top_ + frame_height_) continue;
      const std::uint8_t* indices = frame_row(next_row_ - top_);
      out += std::size_t(left_) * std::size_t(channels);
      if (channels == 4) {
        for (int x = 0; x < frame_width_; ++x, out += 4) std::memcpy(out, palette_[indices[x]].data(), 4);
      } else {
        for (int x = 0; x < frame_width_; ++x, out += 3) std::memcpy(out, palette_[indices[x]].data(), 3);
      }
    }
  } catch (const Error& e) {
    failure_ = e.what();
    failure_kind_ = e.kind();
    throw;
  } catch (const std::bad_alloc&) {
    failure_ = "reading GIF: out of memory for the pixel data";
    failure_kind_ = ErrorKind::too_big;
    throw Error(failure_kind_, failure_);
  }
}

std::unique_ptr<Decoder> open(File file) {
  try {
    return std::make_unique<GifDecoder>(std::move(file));
  } catch (const std::bad_alloc&) {
    throw Error(ErrorKind::too_big, "reading GIF: out of memory");
  }
}

// ---------------------------------------------------------------------------
// Encoding.

PixelFormat writable(PixelFormat have) {
  if (have.model == ColorModel::cmyk) return {ColorModel::rgb, 8};
  return {have.model, 8};
}

struct Sink {
  std::FILE* file = nullptr;
  int write_errno = 0;
};

int write_func(GifFileType* gif, const GifByteType* buffer, int size) {
  auto* sink = static_cast<Sink*>(gif->UserData);
  if (size <= 0) return 0;
  errno = 0;
  const std::size_t put = std::fwrite(buffer, 1, std::size_t(size), sink->file);
  if (put < std::size_t(size) && sink->write_errno == 0) sink->write_errno = errno ? errno : EIO;
  return int(put);
}

struct EncoderCloser {
  void operator()(GifFileType* gif) const noexcept {
    int ignored = 0;
    EGifCloseFile(gif, &ignored);
  }
};

struct MapFree {
  void operator()(ColorMapObject* map) const noexcept { GifFreeMapObject(map); }
};

[[noreturn]] void fail_write(int code, const Sink& sink) {
  std::string text = words_of("writing GIF", code);
  if (sink.write_errno != 0) text += std::string(": ") + std::strerror(sink.write_errno);
  throw Error(ErrorKind::io, text);
}

// The colours of the opaque pixels, as three planes.
struct Planes {
  std::vector<GifByteType> red, green, blue;
};

// When the opaque pixels use at most `limit` distinct colours, they become
// the palette exactly and `index` maps each pixel to its entry; returns false
// when there are more.
bool exact_palette(const Planes& planes, int limit, std::vector<GifColorType>& palette,
                   std::vector<GifByteType>& index) {
  std::unordered_map<std::uint32_t, GifByteType> seen;
  std::uint32_t last_key = 0xffffffff;
  GifByteType last_index = 0;
  for (std::size_t i = 0; i < planes.red.size(); ++i) {
    const std::uint32_t key = std::uint32_t(planes.red[i]) << 16 | std::uint32_t(planes.green[i]) << 8 | planes.blue[i];
    if (key != last_key) {
      auto [at, added] = seen.try_emplace(key, GifByteType(seen.size()));
      if (added) {
        if (int(seen.size()) > limit) return false;
        palette.push_back({planes.red[i], planes.green[i], planes.blue[i]});
      }
      last_key = key;
      last_index = at->second;
    }
    index[i] = last_index;
  }
  return true;
}

// Median cut through giflib. Its boxes work on colours cut to 5 bits a
// channel, so each entry is then set to the true mean of the pixels mapped
// to it: white stays 255, not 248.
void median_cut(Planes& planes, int limit, std::vector<GifColorType>& palette, std::vector<GifByteType>& index) {
  int size = limit;
  palette.assign(std::size_t(limit), GifColorType{0, 0, 0});
  if (GifQuantizeBuffer(unsigned(planes.red.size()), 1, &size, planes.red.data(), planes.green.data(),
                        planes.blue.data(), index.data(), palette.data()) == GIF_ERROR) {
    throw Error(ErrorKind::too_big, "writing GIF: out of memory for the colour quantizer");
  }
  std::vector<std::array<std::uint64_t, 4>> sums(std::size_t(limit), {0, 0, 0, 0});
  for (std::size_t i = 0; i < index.size(); ++i) {
    auto& sum = sums[std::min<std::size_t>(index[i], std::size_t(limit) - 1)];
    sum[0] += planes.red[i];
    sum[1] += planes.green[i];
    sum[2] += planes.blue[i];
    sum[3] += 1;
  }
  for (std::size_t e = 0; e < sums.size(); ++e) {
    const std::uint64_t n = sums[e][3];
    if (n == 0) continue;
    palette[e] = {GifByteType((sums[e][0] + n / 2) / n), GifByteType((sums[e][1] + n / 2) / n),
                  GifByteType((sums[e][2] + n / 2) / n)};
  }
}

void encode_image(const Image& image, std::FILE* out) {
  const PixelFormat format = image.format();
  const int channels = format.channels();
  const bool gray = format.model == ColorModel::gray || format.model == ColorModel::gray_alpha;
  const std::size_t width = std::size_t(image.width());
  const std::size_t pixels = width * std::size_t(image.height());

  // Split the pixels: transparent ones (alpha below half) get their own
  // index, the others go to the palette builder.
  std::vector<bool> clear(pixels, false);
  Planes planes;
  planes.red.reserve(pixels);
  planes.green.reserve(pixels);
  planes.blue.reserve(pixels);
  for (int y = 0; y < image.height(); ++y) {
    const std::uint8_t* p = image.row(y);
    for (std::size_t x = 0; x < width; ++x, p += channels) {
      if (format.has_alpha() && p[channels - 1] < 128) {
        clear[std::size_t(y) * width + x] = true;
        continue;
      }
      planes.red.push_back(p[0]);
      planes.green.push_back(gray ? p[0] : p[1]);
      planes.blue.push_back(gray ? p[0] : p[2]);
    }
  }
  const bool any_clear = planes.red.size() < pixels;
  const int limit = any_clear ? 255 : 256;

  std::vector<GifColorType> palette;
  std::vector<GifByteType> opaque_index(planes.red.size());
  if (!exact_palette(planes, limit, palette, opaque_index)) {
    palette.clear();
    median_cut(planes, limit, palette, opaque_index);
  }
  planes = {};
  const int transparent = int(palette.size());
  if (any_clear) palette.push_back({0, 0, 0});
  // A GIF colour map holds a power of two entries, at least two.
  std::size_t map_size = 2;
  while (map_size < palette.size()) map_size *= 2;
  palette.resize(map_size, GifColorType{0, 0, 0});

  std::unique_ptr<ColorMapObject, MapFree> map(GifMakeMapObject(int(map_size), palette.data()));
  if (!map) throw Error(ErrorKind::too_big, "writing GIF: out of memory for the colour map");

  Sink sink{out, 0};
  int code = 0;
  std::unique_ptr<GifFileType, EncoderCloser> gif(EGifOpen(&sink, write_func, &code));
  if (!gif) fail_write(code, sink);
  // GIF89a only where its transparency is needed; giflib's default is 87a.
  EGifSetGifVersion(gif.get(), any_clear);
  if (EGifPutScreenDesc(gif.get(), image.width(), image.height(), 8, 0, map.get()) == GIF_ERROR) {
    fail_write(gif->Error, sink);
  }
  if (any_clear) {
    GraphicsControlBlock control{DISPOSAL_UNSPECIFIED, false, 0, transparent};
    GifByteType extension[4];
    const std::size_t length = EGifGCBToExtension(&control, extension);
    if (EGifPutExtension(gif.get(), GRAPHICS_EXT_FUNC_CODE, int(length), extension) == GIF_ERROR) {
      fail_write(gif->Error, sink);
    }
  }
  if (EGifPutImageDesc(gif.get(), 0, 0, image.width(), image.height(), false, nullptr) == GIF_ERROR) {
    fail_write(gif->Error, sink);
  }
  std::vector<GifPixelType> line(width);
  std::size_t next_opaque = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      line[x] = clear[std::size_t(y) * width + x] ? GifPixelType(transparent) : opaque_index[next_opaque++];
    }
    if (EGifPutLine(gif.get(), line.data(), int(width)) == GIF_ERROR) fail_write(gif->Error, sink);
  }
  // Closing writes the trailer; giflib frees the handle either way.
  if (EGifCloseFile(gif.release(), &code) == GIF_ERROR) fail_write(code, sink);
  if (sink.write_errno != 0) fail_write(E_GIF_ERR_WRITE_FAILED, sink);
}

void encode(const Image& image, std::span<const std::uint8_t>, std::FILE* out) {
  try {
    encode_image(image, out);
  } catch (const std::bad_alloc&) {
    throw Error(ErrorKind::too_big, "writing GIF: out of memory");
  }
}

}  // namespace

const Codec& gif_codec() {
  static const Codec codec{
      .format = Format::gif, .name = "GIF", .sniff = sniff, .open = open, .writable = writable,
      // The screen's and the image's 16-bit sides.
      .max_side = 65535,
      // The quantizer's three colour planes and its index.
      .encoder_bytes_per_pixel = 4,
      .encode = encode};
  return codec;
}

}  // namespace imaging
