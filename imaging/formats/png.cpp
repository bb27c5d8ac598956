// PNG: read through libpng 1.6, written by our own chunk writer with
// libpng's defaults (see [encoder]).
//
// Sections: [state and callbacks] libpng's error exit and our reading
// function; [guard] the one place that calls setjmp; [decoder] header, EXIF
// and rows; [encoder].
//
// libpng reports errors by longjmp. Every call into libpng that can fail runs
// inside guarded(), whose frame and whose callee lambdas hold no objects with
// destructors, so a longjmp never skips a C++ destructor. The error callback
// keeps libpng's own words in the state; the C++ code outside then throws.

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "imaging/formats/codec.h"
#include "imaging/formats/deflate.h"
#include "imaging/error.h"
#include "imaging/limits.h"

namespace imaging {
namespace {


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
  // The chunks as their bytes pass by, so that no chunk is believed larger
  // than the file: where the stream stands, where the next chunk header
  // begins, that header's bytes, and the file's size (-1 when unknown).
  std::int64_t position = 0;
  std::int64_t next_chunk = 8;
  std::uint8_t chunk_head[8] = {};
  std::int64_t file_size = -1;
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

constexpr png_uint_32 kTrnsChunk = png_uint_32('t') << 24 | png_uint_32('R') << 16 | png_uint_32('N') << 8 | 'S';

// Warnings about ancillary chunks (a known-incorrect sRGB profile, a bad
// tEXt) leave the pixels intact and are ignored. Every other warning while
// reading (extra image data, an out-of-range palette index) means the image
// is damaged. Two ancillary chunks are exceptions: the pixels depend on
// tRNS, so a CRC error there is damage too; and the EXIF block must be
// carried whole, so any warning about eXIf fails, since libpng would drop
// the block.
//
// A tRNS value with bits set above a bit depth below 16 (0x00FF in a 1-bit
// image) draws a warning that names no chunk; libpng then masks those bits
// off when it expands the pixels (its simplified reader does the same), and
// Pillow and pngcheck accept such files.
// It is told apart by the chunk being read when it comes.
bool is_damage(png_structp png, const char* message) {
  if (png_get_io_chunk_type(png) == kTrnsChunk) return std::strstr(message, "CRC error") != nullptr;
  if (!is_ancillary_warning(message)) return true;
  if (std::strncmp(message, "eXIf", 4) == 0) return true;
  return std::strncmp(message, "tRNS", 4) == 0 && std::strstr(message, "CRC error");
}

void on_read_warning(png_structp png, png_const_charp message) {
  if (!is_damage(png, message)) return;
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

// Looks at the bytes [s->position, + length) that were just read: a chunk
// header among them must claim no more than the file has left, so that
// libpng never reserves (nor reads towards) more than the file holds.
void watch_chunks(png_structp png, PngState* s, const std::uint8_t* data, std::size_t length) {
  const std::int64_t end = s->position + std::int64_t(length);
  while (s->file_size >= 0 && s->next_chunk + 8 > s->position && s->next_chunk < end) {
    for (std::int64_t at = std::max(s->position, s->next_chunk); at < std::min(end, s->next_chunk + 8); ++at) {
      s->chunk_head[at - s->next_chunk] = data[at - s->position];
    }
    if (s->next_chunk + 8 > end) break;  // the rest of the header comes with the next read
    const std::uint8_t* h = s->chunk_head;
    const std::int64_t claimed = std::int64_t(h[0]) << 24 | std::int64_t(h[1]) << 16 | std::int64_t(h[2]) << 8 | h[3];
    const std::int64_t left = s->file_size - (s->next_chunk + 8);
    // Image data is read in small pieces, never reserved whole: a cut one
    // is a truncated image, found when its rows are decoded, so that the
    // header of such a file still opens.
    const bool image_data = std::memcmp(h + 4, "IDAT", 4) == 0;
    if (claimed + 4 > left && !image_data) {
      s->kind = ErrorKind::truncated;
      s->kind_set = true;
      char type[5] = {};
      for (int i = 0; i < 4; ++i) type[i] = h[4 + i] >= 32 && h[4 + i] < 127 ? char(h[4 + i]) : '?';
      std::snprintf(s->message, sizeof s->message,
                    "the %s chunk claims %lld bytes, but the file has only %lld left", type, (long long)claimed,
                    (long long)std::max<std::int64_t>(left - 4, 0));
      png_longjmp(png, 1);
    }
    s->next_chunk += 12 + claimed;
  }
  s->position = end;
}

void read_data(png_structp png, png_bytep data, size_t length) {
  auto* s = static_cast<PngState*>(png_get_io_ptr(png));
  const std::size_t from_head = std::min(length, s->head_size - s->head_used);
  std::memcpy(data, s->head + s->head_used, from_head);
  s->head_used += from_head;
  if (std::fread(data + from_head, 1, length - from_head, s->file) == length - from_head) {
    watch_chunks(png, s, data, length);
    return;
  }
  s->kind_set = true;
  if (std::ferror(s->file)) {
    s->kind = ErrorKind::io;
    png_error(png, std::strerror(errno));
  }
  s->kind = ErrorKind::truncated;
  png_error(png, "the file ends before the image does");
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
    s_.file_size = file_size(s_.file);
    // The size limit is ours (check_sides below), not libpng's million pixels.
    png_set_user_limits(s_.png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    // The job uses the pixels (IHDR, PLTE, tRNS, IDAT) and the EXIF block,
    // nothing else: every other chunk (text, compressed or not, profiles,
    // palettes of suggestions, calibrations) is passed over as it is read,
    // never inflated or held, however large it claims to be. So is eXIf,
    // which find_exif() has read already; libpng still checks its CRC as
    // it passes.
    static const png_byte kExif[] = {'e', 'X', 'I', 'f', 0};
    png_set_keep_unknown_chunks(s_.png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    png_set_keep_unknown_chunks(s_.png, PNG_HANDLE_CHUNK_NEVER, kExif, 1);
    // libpng refuses a chunk over its chunk limit (8 MB by default) even
    // where it passes over it; ours is the library's bound on EXIF blocks.
    png_set_chunk_malloc_max(s_.png, kMaxExifBytes);

    check_claimed_size();
    find_exif();
    run(&s_, "reading PNG header", nullptr, [](PngState* s, void*) { png_read_info(s->png, s->info); });
    const std::uint32_t width = png_get_image_width(s_.png, s_.info);
    const std::uint32_t height = png_get_image_height(s_.png, s_.info);
    check_sides(width, height);
    header_.format = Format::png;
    header_.width = int(width);
    header_.height = int(height);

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
    // Rows stream, except that interlaced rows are only complete after the
    // last of seven passes over the whole image.
    if (passes_ > 1) header_.held_bytes = std::uint64_t(width) * height * header_.pixels.bytes_per_pixel();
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
      if (width > 0 && height > 0) check_sides(width, height);
    }
  }

  // The EXIF block, wherever its chunk is, before or after the image data,
  // so that the header is final once the file is open. The chunk headers
  // are walked from the signature on, each chunk's data passed over by its
  // length, nothing inflated; the walk ends at IEND, or at a chunk that
  // does not fit in the file, whose damage libpng reports when it comes to
  // it. Each step passes at least 12 bytes, so the walk is bounded by the
  // file. The block is checked as libpng checks it, and read in one piece.
  void find_exif() {
    if (s_.file_size < 0) return;
    std::int64_t exif_at = -1, exif_size = 0;
    // The chunk headers are read 64 KiB at a time, so that a file of
    // millions of small chunks costs a read for each piece, not for each
    // chunk; a chunk longer than a piece is passed over unread.
    std::vector<std::uint8_t> piece(std::size_t{1} << 16);
    std::int64_t piece_at = 0, piece_size = 0;
    for (std::int64_t at = 8; at + 12 <= s_.file_size;) {
      if (at < piece_at || at + 8 > piece_at + piece_size) {
        const std::int64_t got = read_at(s_.file, piece.data(), piece.size(), std::uint64_t(at));
        if (got < 8) break;
        piece_at = at;
        piece_size = got;
      }
      const std::uint8_t* head = piece.data() + (at - piece_at);
      const std::int64_t length =
          std::int64_t(head[0]) << 24 | std::int64_t(head[1]) << 16 | std::int64_t(head[2]) << 8 | head[3];
      if (length > std::int64_t(PNG_UINT_31_MAX) || at + 12 + length > s_.file_size) break;
      if (std::memcmp(head + 4, "IEND", 4) == 0) break;
      if (std::memcmp(head + 4, "eXIf", 4) == 0) {
        if (exif_at >= 0) fail_exif(ErrorKind::malformed, "duplicate chunk");
        exif_at = at + 8;
        exif_size = length;
      }
      at += 12 + length;
    }
    if (exif_at < 0) return;
    if (std::uint64_t(exif_size) > kMaxExifBytes) {
      fail_exif(ErrorKind::too_big, "the block of " + std::to_string(exif_size) + " bytes is over the " +
                                        std::to_string(kMaxExifBytes) + " bytes of the largest EXIF block read");
    }
    if (exif_size < 2) fail_exif(ErrorKind::malformed, "too short");
    std::vector<std::uint8_t> exif(static_cast<std::size_t>(exif_size));
    const std::int64_t got = read_at(s_.file, exif.data(), exif.size(), std::uint64_t(exif_at));
    if (got < 0) throw_errno("reading PNG header", errno);
    if (std::size_t(got) != exif.size()) fail_exif(ErrorKind::truncated, "the file ends inside the chunk");
    if (exif[0] != exif[1] || (exif[0] != 'I' && exif[0] != 'M')) fail_exif(ErrorKind::malformed, "incorrect byte-order specifier");
    header_.exif = std::move(exif);
  }

  [[noreturn]] static void fail_exif(ErrorKind kind, const std::string& why) {
    throw Error(kind, "reading PNG header: eXIf: " + why + " (the EXIF block cannot be read whole)");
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
      check_budget(header_.held_bytes, "decoding PNG: the interlaced image");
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
  // CRC, a missing IEND) fails the decode too.
  void finish() {
    run(&s_, "decoding PNG", nullptr, [](PngState* s, void*) { png_read_end(s->png, s->info); });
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
  if (have.depth == 32) return {have.model, 16};  // floats as 16-bit samples
  return have;
}

// The encoder writes the file itself, with libpng's defaults: the filter of
// each row chosen as libpng does, zlib's default level and the strategy
// libpng uses for filtered data, no chunks but IHDR, eXIf, IDAT and IEND.
// Its own is the compression: in pieces on the shared pool (deflate.h),
// as the rows come, where libpng's one stream would take several times as
// long as decoding the photo the rows came from; each piece is written as an
// IDAT chunk of its own as soon as it is done, so memory holds a few pieces
// and never the whole image.

// libpng's filter heuristic: the filtered row whose bytes, read as signed,
// have the smallest sum of magnitudes, trying None, Sub, Up, Average and
// Paeth in that order and keeping the first of equal sums.
class RowFilter {
 public:
  RowFilter(std::size_t row_bytes, std::size_t bpp)
      : bytes_(row_bytes), bpp_(bpp), prev_(row_bytes, 0), try_(row_bytes), best_(row_bytes) {}

  // Filters `row` into out[0] (the filter type) and out[1 .. row_bytes].
  void filter(const std::uint8_t* row, std::uint8_t* out) {
    int best_type = 0;
    std::uint64_t best_sum = magnitude(row);
    std::copy(row, row + bytes_, best_.data());
    for (int type = 1; type <= 4; ++type) {
      apply(type, row, try_.data());
      const std::uint64_t sum = magnitude(try_.data());
      if (sum < best_sum) {
        best_sum = sum;
        best_type = type;
        best_.swap(try_);
      }
    }
    out[0] = std::uint8_t(best_type);
    std::copy(best_.begin(), best_.end(), out + 1);
    std::copy(row, row + bytes_, prev_.data());
  }

 private:
  std::uint64_t magnitude(const std::uint8_t* v) const {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < bytes_; ++i) sum += v[i] < 128 ? v[i] : 256 - v[i];
    return sum;
  }

  void apply(int type, const std::uint8_t* row, std::uint8_t* out) const {
    const std::uint8_t* up = prev_.data();
    const std::size_t n = bytes_, b = bpp_;
    switch (type) {
      case 1:
        for (std::size_t i = 0; i < b; ++i) out[i] = row[i];
        for (std::size_t i = b; i < n; ++i) out[i] = std::uint8_t(row[i] - row[i - b]);
        break;
      case 2:
        for (std::size_t i = 0; i < n; ++i) out[i] = std::uint8_t(row[i] - up[i]);
        break;
      case 3:
        for (std::size_t i = 0; i < b; ++i) out[i] = std::uint8_t(row[i] - (up[i] >> 1));
        for (std::size_t i = b; i < n; ++i) out[i] = std::uint8_t(row[i] - ((row[i - b] + up[i]) >> 1));
        break;
      default:
        for (std::size_t i = 0; i < b; ++i) out[i] = std::uint8_t(row[i] - up[i]);
        for (std::size_t i = b; i < n; ++i) {
          const int left = row[i - b], above = up[i], corner = up[i - b];
          const int pa = std::abs(above - corner), pb = std::abs(left - corner), pc = std::abs(left + above - 2 * corner);
          const int predicted = pa <= pb && pa <= pc ? left : pb <= pc ? above : corner;
          out[i] = std::uint8_t(row[i] - predicted);
        }
        break;
    }
  }

  std::size_t bytes_, bpp_;
  std::vector<std::uint8_t> prev_, try_, best_;
};

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(std::uint8_t(v >> shift));
}

void write_bytes(std::FILE* out, const void* data, std::size_t size) {
  if (size > 0 && std::fwrite(data, 1, size, out) != size) throw_errno("encoding PNG", errno);
}

// One chunk: length, type, data, and the CRC of type and data.
void write_chunk(std::FILE* out, const char (&type)[5], std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> head;
  put32(head, std::uint32_t(data.size()));
  head.insert(head.end(), type, type + 4);
  write_bytes(out, head.data(), head.size());
  unsigned long crc = crc32_z(crc32_z(0, nullptr, 0), head.data() + 4, 4);
  if (!data.empty()) {  // zlib reads a null buffer as "start over"
    crc = crc32_z(crc, data.data(), data.size());
    write_bytes(out, data.data(), data.size());
  }
  std::vector<std::uint8_t> tail;
  put32(tail, std::uint32_t(crc));
  write_bytes(out, tail.data(), tail.size());
}

[[noreturn]] void out_of_memory() { throw Error(ErrorKind::too_big, "encoding PNG: out of memory"); }

// The file written as its rows come: the chunks before the image data at
// once, then each row filtered and compressed as it is taken.
class PngWriter final : public RowWriter {
 public:
  // `type` is the PNG colour type of the image's format.
  PngWriter(const Image& image, int type, std::span<const std::uint8_t> exif, std::FILE* out)
      : image_(image),
        out_(out),
        row_bytes_(std::size_t(image.width()) * image.format().bytes_per_pixel()),
        // Each compressed piece is an IDAT chunk of its own, written as soon
        // as it and the pieces before it are done.
        deflate_(Z_DEFAULT_COMPRESSION, Z_FILTERED,
                 [out](std::span<const std::uint8_t> piece) { write_chunk(out, "IDAT", piece); }),
        filter_(row_bytes_, image.format().bytes_per_pixel()),
        filtered_(row_bytes_ + 1),
        swapped_(image.format().depth == 16 && kLittleEndian ? row_bytes_ : 0) {
    static const std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    write_bytes(out, kSignature, sizeof kSignature);
    std::vector<std::uint8_t> ihdr;
    put32(ihdr, std::uint32_t(image.width()));
    put32(ihdr, std::uint32_t(image.height()));
    ihdr.insert(ihdr.end(), {std::uint8_t(image.format().depth), std::uint8_t(type), 0, 0, 0});
    write_chunk(out, "IHDR", ihdr);
    // The block as it is, before the image data, where every reader looks.
    if (!exif.empty()) write_chunk(out, "eXIf", exif);
  }

  void take(int rows) override {
    try {
      for (; taken_ < std::min(rows, image_.height()); ++taken_) {
        const std::uint8_t* row = image_.row(taken_);
        if (!swapped_.empty()) {
          // PNG's 16-bit samples are big-endian.
          for (std::size_t i = 0; i < row_bytes_; i += 2) {
            swapped_[i] = row[i + 1];
            swapped_[i + 1] = row[i];
          }
          row = swapped_.data();
        }
        filter_.filter(row, filtered_.data());
        deflate_.write(filtered_.data(), filtered_.size());
      }
    } catch (const std::bad_alloc&) {
      out_of_memory();
    }
  }

  void finish() override {
    try {
      deflate_.finish();
      write_chunk(out_, "IEND", std::span<const std::uint8_t>{});
    } catch (const std::bad_alloc&) {
      out_of_memory();
    }
    if (std::fflush(out_) != 0 || std::ferror(out_)) throw_errno("encoding PNG", errno);
  }

 private:
  const Image& image_;
  std::FILE* out_;
  std::size_t row_bytes_;
  ChunkedDeflate deflate_;
  RowFilter filter_;
  std::vector<std::uint8_t> filtered_, swapped_;
  int taken_ = 0;  // the rows filtered and compressed so far
};

std::unique_ptr<RowWriter> start_writer(const Image& image, std::span<const std::uint8_t> exif, std::FILE* out) {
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
  try {
    return std::make_unique<PngWriter>(image, type, exif, out);
  } catch (const std::bad_alloc&) {
    out_of_memory();
  }
}

void encode(const Image& image, std::span<const std::uint8_t> exif, std::FILE* out) {
  const std::unique_ptr<RowWriter> writer = start_writer(image, exif, out);
  writer->take(image.height());
  writer->finish();
}

}  // namespace

const Codec& png_codec() {
  static const Codec codec{
      .format = Format::png, .name = "PNG", .sniff = sniff, .open = open, .writable = writable,
      // The image data has no cap of its own: each compressed piece is a
      // chunk of its own, far below the 2 GiB one chunk holds.
      .max_side = kMaxSide,
      // Nothing a pixel: the encoder holds a few compressed pieces at a
      // time, a few megabytes whatever the image's size.
      // An eXIf chunk holds a TIFF structure; readers drop one that is not
      // (ours refuses the file), so no other block is written.
      .exif = ExifKept::whole_block, .max_exif = kMaxExifBytes, .exif_needs_tiff_header = true,
      .encode = encode, .start_writer = start_writer};
  return codec;
}

}  // namespace imaging
