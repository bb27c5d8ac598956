// PNG through libpng 1.6.
//
// Sections: [state and callbacks] libpng's error exit and our reading and
// writing functions; [guard] the one place that calls setjmp; [decoder]
// header, EXIF and rows; [encoder].
//
// libpng reports errors by longjmp. Every call into libpng that can fail runs
// inside guarded(), whose frame and whose callee lambdas hold no objects with
// destructors, so a longjmp never skips a C++ destructor. The error callback
// keeps libpng's own words in the state; the C++ code outside then throws.

#include <png.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "imaging/codec.h"
#include "imaging/error.h"
#include "imaging/limits.h"

namespace imaging {
namespace {

constexpr std::string_view kExtensions[] = {".png"};

// [state and callbacks] ------------------------------------------------------

// What libpng and our callbacks share. Plain data only: the callbacks run
// between setjmp and longjmp.
struct PngState {
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::FILE* file = nullptr;
  ErrorKind kind = ErrorKind::malformed;
  bool kind_set = false;  // a callback chose the kind before calling png_error
  bool failed = false;    // libpng gave up; the png_struct is unusable now
  char message[256] = {};
  // The file's first bytes, read before libpng starts so that the size in
  // IHDR is checked at once; read_data hands them to libpng first.
  std::uint8_t head[24] = {};
  std::size_t head_size = 0;
  std::size_t head_used = 0;
};

void set_message(PngState* s, const char* text) {
  std::snprintf(s->message, sizeof s->message, "%s", text);
}

// Chooses the kind for a libpng error text that no callback classified.
ErrorKind kind_of(const char* message) {
  if (std::strstr(message, "Not enough image data") || std::strstr(message, "Truncated") ||
      std::strstr(message, "Not enough compressed data")) {
    return ErrorKind::truncated;
  }
  if (std::strstr(message, "memory") || std::strstr(message, "Out of")) return ErrorKind::too_big;
  return ErrorKind::malformed;
}

[[noreturn]] void on_error(png_structp png, png_const_charp message) {
  auto* s = static_cast<PngState*>(png_get_error_ptr(png));
  set_message(s, message);
  if (!s->kind_set) s->kind = kind_of(message);
  png_longjmp(png, 1);
}

// A chunk warning reads "xxxx: text". It is about an ancillary chunk when the
// name's first letter is lower case.
bool is_ancillary_warning(const char* message) {
  return std::strlen(message) > 6 && message[4] == ':' && message[5] == ' ' &&
         message[0] >= 'a' && message[0] <= 'z';
}

// Warnings about ancillary chunks (a known-incorrect sRGB profile, a bad
// tEXt) leave the pixels intact and are ignored. Every other warning while
// reading (extra image data, an out-of-range palette index) means the image
// is damaged. Two ancillary chunks are exceptions: the pixels depend on
// tRNS, so a CRC error there is damage too; and the EXIF block must be
// carried whole, so any warning about eXIf fails, since libpng would drop
// the block.
bool is_damage(const char* message) {
  if (!is_ancillary_warning(message)) return true;
  if (std::strncmp(message, "eXIf", 4) == 0) return true;
  return std::strncmp(message, "tRNS", 4) == 0 && std::strstr(message, "CRC error");
}

void on_read_warning(png_structp png, png_const_charp message) {
  if (!is_damage(message)) return;
  auto* s = static_cast<PngState*>(png_get_error_ptr(png));
  s->kind = ErrorKind::malformed;
  s->kind_set = true;
  if (std::strncmp(message, "eXIf", 4) == 0) {
    std::snprintf(s->message, sizeof s->message, "%s (the EXIF block cannot be read whole)", message);
  } else {
    set_message(s, message);
  }
  png_longjmp(png, 1);
}

// libpng warns on writing only when it would leave something out (such as
// an eXIf chunk it had no memory for), so every warning is a failure.
void on_write_warning(png_structp png, png_const_charp message) {
  auto* s = static_cast<PngState*>(png_get_error_ptr(png));
  s->kind = ErrorKind::too_big;
  s->kind_set = true;
  set_message(s, message);
  png_longjmp(png, 1);
}

void read_data(png_structp png, png_bytep data, size_t length) {
  auto* s = static_cast<PngState*>(png_get_io_ptr(png));
  const std::size_t from_head = std::min(length, s->head_size - s->head_used);
  std::memcpy(data, s->head + s->head_used, from_head);
  s->head_used += from_head;
  if (std::fread(data + from_head, 1, length - from_head, s->file) == length - from_head) return;
  s->kind_set = true;
  if (std::ferror(s->file)) {
    s->kind = ErrorKind::io;
    png_error(png, std::strerror(errno));
  }
  s->kind = ErrorKind::truncated;
  png_error(png, "the file ends before the image does");
}

void write_data(png_structp png, png_bytep data, size_t length) {
  auto* s = static_cast<PngState*>(png_get_io_ptr(png));
  if (std::fwrite(data, 1, length, s->file) == length) return;
  s->kind = ErrorKind::io;
  s->kind_set = true;
  png_error(png, std::strerror(errno));
}

void flush_data(png_structp png) {
  auto* s = static_cast<PngState*>(png_get_io_ptr(png));
  if (std::fflush(s->file) == 0) return;
  s->kind = ErrorKind::io;
  s->kind_set = true;
  png_error(png, std::strerror(errno));
}

// [guard] ----------------------------------------------------------------------

// Runs `step` with libpng's error exit armed. Returns false when libpng gave
// up; the words are then in s->message. Neither this frame nor `step` may
// hold objects with destructors.
bool guarded(PngState* s, void (*step)(PngState*, void*), void* arg) {
  if (setjmp(png_jmpbuf(s->png))) return false;
  step(s, arg);
  return true;
}

[[noreturn]] void fail(const PngState& s, const char* doing) {
  throw Error(s.kind, std::string(doing) + ": " + s.message);
}

template <class Step>
void run(PngState* s, const char* doing, void* arg, Step step) {
  if (s->failed) fail(*s, doing);
  if (!guarded(s, step, arg)) {
    s->failed = true;
    fail(*s, doing);
  }
}

constexpr bool kLittleEndian = std::endian::native == std::endian::little;

// [decoder] ------------------------------------------------------------------

struct ReadState : PngState {
  ReadState() = default;
  ReadState(const ReadState&) = delete;
  ReadState& operator=(const ReadState&) = delete;
  ~ReadState() { png_destroy_read_struct(&png, &info, nullptr); }
};

struct RowsArg {
  std::uint8_t* dst;
  std::size_t stride;
  int count;
};

class PngDecoder final : public Decoder {
 public:
  explicit PngDecoder(File file) : file_(std::move(file)) {
    s_.file = file_.get();
    s_.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &s_, on_error, on_read_warning);
    if (s_.png) s_.info = png_create_info_struct(s_.png);
    if (!s_.png || !s_.info) throw Error(ErrorKind::too_big, "reading PNG header: out of memory");
    png_set_read_fn(s_.png, &s_, read_data);
    // The size limit is ours (check_size below), not libpng's million pixels.
    png_set_user_limits(s_.png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    // An eXIf chunk over libpng's default 8 MB chunk limit would be left
    // out with a mere warning; allow any EXIF block that a file can hold
    // while still bounding what compressed text and profiles may inflate to.
    png_set_chunk_malloc_max(s_.png, kMaxChunk);

    check_claimed_size();
    run(&s_, "reading PNG header", nullptr, [](PngState* s, void*) { png_read_info(s->png, s->info); });
    const std::uint32_t width = png_get_image_width(s_.png, s_.info);
    const std::uint32_t height = png_get_image_height(s_.png, s_.info);
    check_size(width, height);
    header_.format = Format::png;
    header_.width = int(width);
    header_.height = int(height);
    take_exif();

    run(&s_, "reading PNG header", &passes_, [](PngState* s, void* arg) {
      png_structp png = s->png;
      const int type = png_get_color_type(png, s->info);
      const int depth = png_get_bit_depth(png, s->info);
      if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
      if (type == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
      if (png_get_valid(png, s->info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
      if (depth == 16 && kLittleEndian) png_set_swap(png);
      *static_cast<int*>(arg) = png_set_interlace_handling(png);
      png_read_update_info(png, s->info);
    });
    const int channels = png_get_channels(s_.png, s_.info);
    const int depth = png_get_bit_depth(s_.png, s_.info);
    static constexpr ColorModel kModels[] = {ColorModel::gray, ColorModel::gray_alpha, ColorModel::rgb,
                                             ColorModel::rgba};
    if (channels < 1 || channels > 4 || (depth != 8 && depth != 16)) {
      throw Error(ErrorKind::unsupported, "reading PNG header: unexpected pixel layout");
    }
    header_.pixels = {kModels[channels - 1], depth};
    if (png_get_rowbytes(s_.png, s_.info) != std::size_t(width) * header_.pixels.bytes_per_pixel()) {
      throw Error(ErrorKind::unsupported, "reading PNG header: unexpected row size");
    }
  }

  void read_rows(std::uint8_t* dst, std::size_t stride, int count) override {
    if (count < 0 || count > header_.height - next_row_) {
      throw Error(ErrorKind::malformed, "decoding PNG: asked for rows past the end of the image");
    }
    if (count == 0) return;
    if (passes_ > 1) {
      read_interlaced(dst, stride, count);
    } else {
      RowsArg arg{dst, stride, count};
      run(&s_, "decoding PNG", &arg, [](PngState* s, void* a) {
        auto* r = static_cast<RowsArg*>(a);
        for (int y = 0; y < r->count; ++y) png_read_row(s->png, r->dst + r->stride * std::size_t(y), nullptr);
      });
    }
    next_row_ += count;
    if (next_row_ == header_.height) finish();
  }

 private:
  // A 64 MB cap: far above any real EXIF block or ICC profile.
  static constexpr png_alloc_size_t kMaxChunk = png_alloc_size_t{64} << 20;

  // IHDR comes first in every PNG file; its size is checked before libpng
  // reads any other chunk. A file too short for this is left to libpng.
  void check_claimed_size() {
    s_.head_size = std::fread(s_.head, 1, sizeof s_.head, s_.file);
    if (s_.head_size == sizeof s_.head && std::memcmp(s_.head + 12, "IHDR", 4) == 0) {
      auto be32 = [&](int at) {
        const std::uint8_t* b = s_.head + at;
        return std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3];
      };
      const std::uint32_t width = be32(16), height = be32(20);
      if (width > 0 && height > 0) check_size(width, height);
    }
  }

  void take_exif() {
    png_uint_32 size = 0;
    png_bytep exif = nullptr;
    if (png_get_eXIf_1(s_.png, s_.info, &size, &exif) != 0 && exif && size > 0) {
      header_.exif.assign(exif, exif + size);
    }
  }

  // Interlaced rows arrive in seven passes over the whole image. A request
  // for the whole image is decoded in place; otherwise the image is decoded
  // once into a buffer of ours and handed out from there.
  void read_interlaced(std::uint8_t* dst, std::size_t stride, int count) {
    const std::size_t row_bytes = std::size_t(header_.width) * header_.pixels.bytes_per_pixel();
    if (!buffer_ && next_row_ == 0 && count == header_.height) {
      read_image(dst, stride);
      return;
    }
    if (!buffer_) {
      buffer_ = std::make_unique<Image>(header_.width, header_.height, header_.pixels);
      read_image(buffer_->data(), buffer_->stride());
    }
    for (int y = 0; y < count; ++y) std::memcpy(dst + stride * std::size_t(y), buffer_->row(next_row_ + y), row_bytes);
  }

  void read_image(std::uint8_t* dst, std::size_t stride) {
    std::unique_ptr<png_bytep[]> rows(new (std::nothrow) png_bytep[std::size_t(header_.height)]);
    if (!rows) throw Error(ErrorKind::too_big, "decoding PNG: out of memory");
    for (int y = 0; y < header_.height; ++y) rows[std::size_t(y)] = dst + stride * std::size_t(y);
    run(&s_, "decoding PNG", rows.get(),
        [](PngState* s, void* a) { png_read_image(s->png, static_cast<png_bytepp>(a)); });
  }

  // Reads the chunks after the image data: damage there (excess data, a bad
  // CRC, a missing IEND) fails the decode too. An eXIf chunk placed after the
  // image data becomes the header's EXIF block here.
  void finish() {
    run(&s_, "decoding PNG", nullptr, [](PngState* s, void*) { png_read_end(s->png, s->info); });
    if (header_.exif.empty()) take_exif();
  }

  File file_;
  ReadState s_;
  int passes_ = 1;
  int next_row_ = 0;
  std::unique_ptr<Image> buffer_;
};

std::unique_ptr<Decoder> open(File file) { return std::make_unique<PngDecoder>(std::move(file)); }

bool sniff(std::span<const std::uint8_t> head) {
  return head.size() >= 8 && std::memcmp(head.data(), "\x89PNG\r\n\x1a\n", 8) == 0;
}

// [encoder] ------------------------------------------------------------------

PixelFormat writable(PixelFormat have) {
  if (have.model == ColorModel::cmyk) return {ColorModel::rgb, have.depth};
  return have;
}

struct WriteState : PngState {
  WriteState() = default;
  WriteState(const WriteState&) = delete;
  WriteState& operator=(const WriteState&) = delete;
  ~WriteState() { png_destroy_write_struct(&png, &info); }
};

struct EncodeArg {
  const Image* image;
  int color_type;
  std::span<const std::uint8_t> exif;
};

void encode(const Image& image, std::span<const std::uint8_t> exif, std::FILE* out) {
  const PixelFormat f = image.format();
  int type = 0;
  switch (f.model) {
    case ColorModel::gray: type = PNG_COLOR_TYPE_GRAY; break;
    case ColorModel::gray_alpha: type = PNG_COLOR_TYPE_GRAY_ALPHA; break;
    case ColorModel::rgb: type = PNG_COLOR_TYPE_RGB; break;
    case ColorModel::rgba: type = PNG_COLOR_TYPE_RGB_ALPHA; break;
    case ColorModel::cmyk: throw Error(ErrorKind::unsupported, "encoding PNG: CMYK cannot be stored");
  }
  if ((f.depth != 8 && f.depth != 16) || image.empty()) {
    throw Error(ErrorKind::unsupported, "encoding PNG: unsupported pixel layout");
  }
  if (exif.size() > PNG_UINT_31_MAX) {
    throw Error(ErrorKind::too_big, "encoding PNG: the EXIF block of " + std::to_string(exif.size()) +
                                        " bytes is over the largest PNG chunk");
  }

  WriteState s;
  s.file = out;
  s.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &s, on_error, on_write_warning);
  if (s.png) s.info = png_create_info_struct(s.png);
  if (!s.png || !s.info) throw Error(ErrorKind::too_big, "encoding PNG: out of memory");
  png_set_write_fn(s.png, &s, write_data, flush_data);

  // Nothing but the pixels and the EXIF block is set: compression level,
  // filters and everything else stay libpng's defaults.
  EncodeArg arg{&image, type, exif};
  run(&s, "encoding PNG", &arg, [](PngState* st, void* a) {
    const auto* e = static_cast<EncodeArg*>(a);
    const Image& im = *e->image;
    png_set_IHDR(st->png, st->info, png_uint_32(im.width()), png_uint_32(im.height()), im.format().depth,
                 e->color_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!e->exif.empty()) {
      // libpng copies the block and writes it as it is.
      png_set_eXIf_1(st->png, st->info, png_uint_32(e->exif.size()), const_cast<png_bytep>(e->exif.data()));
    }
    png_write_info(st->png, st->info);
    if (im.format().depth == 16 && kLittleEndian) png_set_swap(st->png);
    for (int y = 0; y < im.height(); ++y) png_write_row(st->png, im.row(y));
    // No info here: libpng would write the eXIf chunk a second time after the
    // image data, and readers reject a file with two.
    png_write_end(st->png, nullptr);
  });
  if (std::fflush(out) != 0 || std::ferror(out)) throw_errno("encoding PNG", errno);
}

}  // namespace

const Codec& png_codec() {
  static const Codec codec{Format::png, "PNG", kExtensions, sniff, open, writable, true, encode};
  return codec;
}

}  // namespace imaging
