// BMP, read and written by our own code. No maintained library reads all the
// variants met in the wild, and the format is simple enough that every offset,
// run and index can be checked here before it is used.
//
// Sections:
//   [bytes]    little-endian fields and exact reads
//   [masks]    bitfield channels scaled to 8 bits
//   [header]   file header, info header, masks and palette, checked
//   [decoder]  rows top to bottom: plain rows by seeking, RLE through indices
//   [encoder]  24-bit BI_RGB, or 32-bit BITMAPV4HEADER with an alpha mask
//
// Reading takes the core header (12 bytes), the info header (40), its V2/V3
// extensions (52, 56), V4 (108) and V5 (124), and OS/2 2.x headers (16 to 64
// bytes); 1, 4, 8, 16, 24 and 32 bits per pixel; BI_RGB, BI_RLE8, BI_RLE4,
// BI_BITFIELDS and BI_ALPHABITFIELDS. Palette images become RGB, the rest RGB
// or, with an alpha mask, RGBA.

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "imaging/formats/codec.h"
#include "imaging/error.h"
#include "imaging/limits.h"

namespace imaging {
namespace {


constexpr std::uint32_t kRgb = 0, kRle8 = 1, kRle4 = 2, kBitfields = 3, kJpeg = 4, kPng = 5,
                        kAlphaBitfields = 6;
constexpr std::size_t kFileHeader = 14;

// ---------------------------------------------------------------- [bytes]

std::uint16_t le16(const std::uint8_t* p) { return std::uint16_t(p[0] | p[1] << 8); }
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}
void put16(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, v);
  put16(p + 2, v >> 16);
}

[[noreturn]] void fail(ErrorKind kind, const std::string& text) { throw Error(kind, text); }

// A short read is truncation; a read error carries the system's words (a
// folder opened as a file ends up here with "Is a directory").
void read_exact(std::FILE* f, std::uint8_t* dst, std::size_t n, const char* what) {
  errno = 0;
  if (std::fread(dst, 1, n, f) == n) return;
  if (std::ferror(f)) throw_errno(std::string("reading BMP ") + what, errno ? errno : EIO);
  fail(ErrorKind::truncated, std::string("BMP file ends inside its ") + what);
}

void seek(std::FILE* f, std::uint64_t pos) {
  if (fseeko(f, off_t(pos), SEEK_SET) != 0) throw_errno("seeking in BMP file", errno);
}

// ---------------------------------------------------------------- [masks]

// One colour channel of a bitfield pixel. A mask of n contiguous bits is
// scaled to 8 bits by rounding v * 255 / (2^n - 1), so that 5-bit 31 and
// 10-bit 1023 both become 255 and every width keeps its full range.
class Channel {
 public:
  Channel() = default;
  Channel(std::uint32_t mask, int bits_per_pixel, const char* name) : mask_(mask) {
    if (mask == 0) return;  // an absent channel reads as 0
    if (bits_per_pixel < 32 && mask >> bits_per_pixel != 0) {
      fail(ErrorKind::malformed, std::string("BMP ") + name + " mask has bits beyond the " +
                                     std::to_string(bits_per_pixel) + " bits of a pixel");
    }
    shift_ = std::countr_zero(mask);
    const std::uint64_t field = std::uint64_t(mask) >> shift_;
    if ((field & (field + 1)) != 0) {
      fail(ErrorKind::malformed, std::string("BMP ") + name + " mask is not one run of bits");
    }
    max_ = field;
    if (max_ < 4096) {
      lut_.resize(max_ + 1);
      for (std::uint64_t v = 0; v <= max_; ++v) lut_[v] = scale(v);
    }
  }

  bool present() const { return mask_ != 0; }
  std::uint8_t operator()(std::uint32_t pixel) const {
    if (mask_ == 0) return 0;
    const std::uint32_t v = (pixel & mask_) >> shift_;
    return lut_.empty() ? scale(v) : lut_[v];
  }

 private:
  std::uint8_t scale(std::uint64_t v) const { return std::uint8_t((v * 255 + max_ / 2) / max_); }

  std::uint32_t mask_ = 0;
  int shift_ = 0;
  std::uint64_t max_ = 0;
  std::vector<std::uint8_t> lut_;
};

// ---------------------------------------------------------------- [header]

struct Layout {
  int width = 0;
  int height = 0;
  bool top_down = false;
  int bpp = 0;
  std::uint32_t compression = kRgb;
  std::uint64_t offset = 0;     // of the pixel data, from the start of the file
  std::uint64_t file_size = 0;
  std::uint64_t row_bytes = 0;  // one stored row with its padding to 4 bytes
  std::vector<std::array<std::uint8_t, 3>> palette;  // RGB
  Channel red, green, blue, alpha;                   // for 16- and 32-bit rows
};

bool windows_header_size(std::uint32_t size) {
  return size == 40 || size == 52 || size == 56 || size == 108 || size == 124;
}

// An OS/2 2.x header is the 64-byte BITMAPINFOHEADER2, or its first 16 bytes
// or more, cut after any of its fields; the fields it leaves out are zero. Its
// first 40 bytes are laid out as the Windows info header, whose sizes (40,
// 52, 56) are taken for Windows ones, and its colour table has 4-byte
// entries; but compression 3 and 4 mean Huffman 1D and RLE24 there.
bool os2_header_size(std::uint32_t size) {
  constexpr std::uint32_t kFieldEnds[] = {16, 20, 24, 28, 32, 36, 42, 44, 46, 48, 60, 64};
  return std::find(std::begin(kFieldEnds), std::end(kFieldEnds), size) != std::end(kFieldEnds);
}

Layout read_layout(std::FILE* f) {
  std::array<std::uint8_t, kFileHeader + 124> h{};
  read_exact(f, h.data(), kFileHeader + 4, "header");
  if (h[0] != 'B' || h[1] != 'M') fail(ErrorKind::malformed, "not a BMP file");
  const std::uint32_t header_size = le32(&h[14]);
  const bool os2 = os2_header_size(header_size);
  if (header_size != 12 && !windows_header_size(header_size) && !os2) {
    fail(ErrorKind::unsupported, "BMP info header of " + std::to_string(header_size) +
                                     " bytes is not supported");
  }
  read_exact(f, &h[18], header_size - 4, "info header");
  // Past the header's own size `h` holds zeros: the fields a short OS/2 2.x
  // header leaves out read as their defaults, BI_RGB and a full palette.
  const std::uint8_t* d = &h[kFileHeader];

  Layout l;
  l.offset = le32(&h[10]);
  std::int64_t width, height;
  std::uint32_t colors_used = 0;
  if (header_size == 12) {
    width = le16(d + 4);
    height = le16(d + 6);
    l.bpp = le16(d + 10);
  } else {
    width = std::int32_t(le32(d + 4));
    height = std::int32_t(le32(d + 8));
    l.bpp = le16(d + 14);
    l.compression = le32(d + 16);
    colors_used = le32(d + 32);
  }
  // A negative height marks rows stored top to bottom. Plain rows are read
  // one at a time and run-length indices held within the budget, so the
  // image may be as large as a side allows.
  l.top_down = height < 0;
  check_sides(width, l.top_down ? -height : height);
  l.width = int(width);
  l.height = int(l.top_down ? -height : height);

  const std::string bits = std::to_string(l.bpp) + "-bit";
  if (os2 && l.compression > kRle4) {
    fail(ErrorKind::unsupported, l.compression == 3   ? "OS/2 BMP with Huffman 1D compression is not supported"
                                 : l.compression == 4 ? "OS/2 BMP with RLE24 compression is not supported"
                                                      : "OS/2 BMP compression " + std::to_string(l.compression) +
                                                            " is not supported");
  }
  switch (l.compression) {
    case kRgb:
      if (l.bpp != 1 && l.bpp != 4 && l.bpp != 8 && l.bpp != 16 && l.bpp != 24 && l.bpp != 32) {
        fail(ErrorKind::unsupported, bits + " BMP is not supported");
      }
      break;
    case kRle8:
    case kRle4:
      if (l.bpp != (l.compression == kRle8 ? 8 : 4)) {
        fail(ErrorKind::malformed, "BMP run-length compression does not fit " + bits + " pixels");
      }
      break;
    case kBitfields:
    case kAlphaBitfields:
      if (l.bpp != 16 && l.bpp != 32) fail(ErrorKind::unsupported, bits + " BMP with bitfields is not supported");
      break;
    case kJpeg: fail(ErrorKind::unsupported, "BMP holding a JPEG image is not supported");
    case kPng: fail(ErrorKind::unsupported, "BMP holding a PNG image is not supported");
    default:
      fail(ErrorKind::unsupported, "BMP compression " + std::to_string(l.compression) + " is not supported");
  }

  // Masks live in the V2+ headers, or follow a 40-byte header.
  std::uint64_t pos = kFileHeader + header_size;
  std::uint32_t masks[4] = {0, 0, 0, 0};
  if (l.compression == kBitfields || l.compression == kAlphaBitfields) {
    if (header_size == 40) {
      const std::size_t n = l.compression == kAlphaBitfields ? 4 : 3;
      std::uint8_t extra[16];
      read_exact(f, extra, n * 4, "bitfield masks");
      for (std::size_t i = 0; i < n; ++i) masks[i] = le32(extra + 4 * i);
      pos += n * 4;
    } else {
      for (std::size_t i = 0; i < 4; ++i) masks[i] = header_size >= 44 + 4 * i ? le32(d + 40 + 4 * i) : 0;
    }
  } else if (l.bpp == 16) {
    masks[0] = 0x7C00, masks[1] = 0x03E0, masks[2] = 0x001F;  // the 5-5-5 of plain 16-bit rows
  }
  if (masks[0] | masks[1] | masks[2]) {
    l.red = Channel(masks[0], l.bpp, "red");
    l.green = Channel(masks[1], l.bpp, "green");
    l.blue = Channel(masks[2], l.bpp, "blue");
    l.alpha = Channel(masks[3], l.bpp, "alpha");
  }

  if (l.offset < pos) {
    fail(ErrorKind::malformed, "BMP pixel data offset " + std::to_string(l.offset) + " lies inside its headers");
  }
  if (l.bpp <= 8) {
    // The palette sits between the headers and the pixels. It may have fewer
    // entries than the pixel size allows; an index past its end is an error.
    const std::size_t entry = header_size == 12 ? 3 : 4;
    std::uint64_t count = std::uint64_t{1} << l.bpp;
    if (colors_used != 0) count = std::min<std::uint64_t>(count, colors_used);
    count = std::min<std::uint64_t>(count, (l.offset - pos) / entry);
    if (count == 0) fail(ErrorKind::malformed, "BMP palette is empty");
    std::uint8_t raw[256 * 4];
    read_exact(f, raw, count * entry, "palette");
    l.palette.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      l.palette[i] = {raw[i * entry + 2], raw[i * entry + 1], raw[i * entry]};
    }
  }

  if (fseeko(f, 0, SEEK_END) != 0) throw_errno("seeking in BMP file", errno);
  const off_t end = ftello(f);
  if (end < 0) throw_errno("seeking in BMP file", errno);
  l.file_size = std::uint64_t(end);
  if (l.offset >= l.file_size) {
    fail(ErrorKind::truncated, "BMP pixel data offset " + std::to_string(l.offset) +
                                   " is past the end of the file (" + std::to_string(l.file_size) + " bytes)");
  }
  l.row_bytes = (std::uint64_t(l.width) * l.bpp + 31) / 32 * 4;
  return l;
}

// ---------------------------------------------------------------- [decoder]

class BmpDecoder final : public Decoder {
 public:
  BmpDecoder(File file, Layout layout) : file_(std::move(file)), l_(std::move(layout)) {
    header_.format = Format::bmp;
    header_.width = l_.width;
    header_.height = l_.height;
    header_.pixels = {l_.alpha.present() ? ColorModel::rgba : ColorModel::rgb, 8};
    // Run-length data is held whole, one index a pixel (decode_rle).
    if (l_.compression == kRle8 || l_.compression == kRle4) {
      header_.held_bytes = std::uint64_t(l_.width) * std::uint64_t(l_.height);
    }
  }

  void read_rows(std::uint8_t* dst, std::size_t stride, int count) override {
    if (count < 0 || count > l_.height - next_) throw std::out_of_range("reading past the last BMP row");
    if (failed_) fail(ErrorKind::malformed, "BMP decoding failed earlier");
    try {
      for (int i = 0; i < count; ++i, dst += stride) {
        const int y = next_ + i;
        const std::uint64_t file_row = std::uint64_t(l_.top_down ? y : l_.height - 1 - y);
        if (l_.compression == kRle8 || l_.compression == kRle4) {
          if (!indices_) decode_rle();
          indices_to_rgb(indices_.get() + file_row * std::uint64_t(l_.width), dst);
        } else {
          read_stored_row(file_row);
          convert_row(dst);
        }
      }
    } catch (...) {
      failed_ = true;
      throw;
    }
    next_ += count;
  }

 private:
  // Reads the bytes of one stored row that hold pixels, not its padding, so
  // that a last row written without padding still reads.
  void read_stored_row(std::uint64_t file_row) {
    const std::size_t used = std::size_t((std::uint64_t(l_.width) * l_.bpp + 7) / 8);
    const std::uint64_t pos = l_.offset + file_row * l_.row_bytes;
    if (pos + used > l_.file_size) {
      const std::uint64_t whole = (l_.file_size - l_.offset) / l_.row_bytes;
      fail(ErrorKind::truncated, "BMP pixel data is truncated: the file holds " + std::to_string(whole) +
                                     " of its " + std::to_string(l_.height) + " rows");
    }
    row_.resize(used);
    seek(file_.get(), pos);
    read_exact(file_.get(), row_.data(), used, "pixel data");
  }

  void convert_row(std::uint8_t* out) const {
    const std::uint8_t* in = row_.data();
    const int w = l_.width;
    if (l_.bpp <= 8) {
      const int per_byte = 8 / l_.bpp;
      const unsigned mask = (1u << l_.bpp) - 1;
      for (int x = 0; x < w; ++x) {
        const int shift = 8 - l_.bpp * (x % per_byte + 1);
        out = put_index((in[x / per_byte] >> shift) & mask, out);
      }
    } else if (l_.bpp == 24 || (l_.bpp == 32 && l_.compression == kRgb)) {
      // Plain 32-bit rows are B, G, R and an unused byte: no alpha by the
      // format's rules, whatever the fourth byte holds.
      const int step = l_.bpp / 8;
      for (int x = 0; x < w; ++x, in += step, out += 3) {
        out[0] = in[2];
        out[1] = in[1];
        out[2] = in[0];
      }
    } else {
      const bool alpha = l_.alpha.present();
      for (int x = 0; x < w; ++x) {
        const std::uint32_t v = l_.bpp == 16 ? le16(in + 2 * x) : le32(in + 4 * x);
        *out++ = l_.red(v);
        *out++ = l_.green(v);
        *out++ = l_.blue(v);
        if (alpha) *out++ = l_.alpha(v);
      }
    }
  }

  std::uint8_t* put_index(unsigned index, std::uint8_t* out) const {
    if (index >= l_.palette.size()) {
      fail(ErrorKind::malformed, "BMP palette index " + std::to_string(index) + " is past the " +
                                     std::to_string(l_.palette.size()) + " colours of its palette");
    }
    std::memcpy(out, l_.palette[index].data(), 3);
    return out + 3;
  }

  void indices_to_rgb(const std::uint8_t* indices, std::uint8_t* out) const {
    for (int x = 0; x < l_.width; ++x) out = put_index(indices[x], out);
  }

  // Run-length data cannot be entered at a row, so the whole image is decoded
  // into one palette index a pixel on the first read, within the memory
  // budget. Pixels that a delta or an early end skips keep index 0, as in a
  // freshly cleared bitmap.
  void decode_rle() {
    const std::size_t w = std::size_t(l_.width), h = std::size_t(l_.height);
    check_budget(std::uint64_t(w) * h, "reading BMP: the run-length pixels of a " + std::to_string(w) + "x" +
                                           std::to_string(h) + " image");
    // calloc: pages that no run reaches are never touched, so a small file
    // that skips most of a large image costs little more than its rows.
    indices_.reset(static_cast<std::uint8_t*>(std::calloc(w * h, 1)));
    if (!indices_) fail(ErrorKind::too_big, "out of memory for a " + std::to_string(w) + "x" + std::to_string(h) + " BMP");
    std::FILE* f = file_.get();
    seek(f, l_.offset);
    const bool four = l_.compression == kRle4;
    std::size_t x = 0, y = 0;  // y counts stored rows, bottom row first unless top-down

    auto next = [&]() -> unsigned {
      std::uint8_t b;
      read_exact(f, &b, 1, "compressed pixel data");
      return b;
    };
    auto room = [&](std::size_t n) {
      if (y >= h || n > w - x) {
        fail(ErrorKind::malformed, "BMP run of " + std::to_string(n) + " pixels goes past the end of stored row " +
                                       std::to_string(y < h ? y : h));
      }
      return indices_.get() + y * w + x;
    };

    for (;;) {
      errno = 0;
      const int first = std::getc(f);
      if (first == EOF) {
        if (std::ferror(f)) throw_errno("reading BMP compressed pixel data", errno ? errno : EIO);
        if (y >= h) return;  // the end-of-bitmap mark is missing, but every row is there
        fail(ErrorKind::truncated, "BMP compressed pixel data ends at stored row " + std::to_string(y) + " of " +
                                       std::to_string(h));
      }
      const unsigned second = next();
      if (first > 0) {
        // An encoded run: `first` pixels of one index, or of two alternating nibbles.
        std::uint8_t* p = room(std::size_t(first));
        for (int i = 0; i < first; ++i) p[i] = std::uint8_t(four ? (i % 2 ? second & 15 : second >> 4) : second);
        x += std::size_t(first);
      } else if (second == 0) {  // end of line
        if (y >= h) fail(ErrorKind::malformed, "BMP compressed data goes past its last row");
        x = 0;
        ++y;
      } else if (second == 1) {  // end of bitmap
        return;
      } else if (second == 2) {  // delta: right and up (further on in stored rows)
        const std::size_t dx = next(), dy = next();
        if (dx > w - x || dy > h - y) {
          fail(ErrorKind::malformed, "BMP delta of " + std::to_string(dx) + "," + std::to_string(dy) +
                                         " moves past the image");
        }
        x += dx;
        y += dy;
      } else {
        // An absolute run of `second` pixels, its bytes padded to a 16-bit boundary.
        const std::size_t n = second;
        std::uint8_t* p = room(n);
        const std::size_t bytes = four ? (n + 1) / 2 : n;
        std::uint8_t raw[255];
        read_exact(f, raw, bytes, "compressed pixel data");
        for (std::size_t i = 0; i < n; ++i) p[i] = four ? (i % 2 ? raw[i / 2] & 15 : raw[i / 2] >> 4) : raw[i];
        if (bytes % 2) next();
        x += n;
      }
    }
  }

  File file_;
  Layout l_;
  int next_ = 0;
  bool failed_ = false;
  std::vector<std::uint8_t> row_;
  struct Free {
    void operator()(std::uint8_t* p) const noexcept { std::free(p); }
  };
  std::unique_ptr<std::uint8_t, Free> indices_;
};

// ---------------------------------------------------------------- [codec]

bool sniff(std::span<const std::uint8_t> head) { return head.size() >= 2 && head[0] == 'B' && head[1] == 'M'; }

std::unique_ptr<Decoder> open(File file) {
  Layout layout = read_layout(file.get());
  return std::make_unique<BmpDecoder>(std::move(file), std::move(layout));
}

// BMP holds 8-bit RGB, and RGBA through an alpha mask; gray, CMYK and 16-bit
// images are converted to those before encode().
PixelFormat writable(PixelFormat have) { return {have.has_alpha() ? ColorModel::rgba : ColorModel::rgb, 8}; }

// ---------------------------------------------------------------- [encoder]

// Each row is padded to a multiple of four bytes.
std::uint64_t stored_bytes(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_per_pixel) {
  return (width * bytes_per_pixel + 3) / 4 * 4 * height;
}

// Rows are written bottom-up, padded to 4 bytes. Without alpha the file is a
// plain 24-bit BI_RGB one with a 40-byte header, which every reader takes;
// with alpha it is 32-bit BI_BITFIELDS with a BITMAPV4HEADER whose alpha
// mask tells readers that the fourth byte is alpha.
void encode(const Image& image, std::span<const std::uint8_t>, std::FILE* out) {
  const PixelFormat format = image.format();
  if (format.depth != 8 || (format.model != ColorModel::rgb && format.model != ColorModel::rgba)) {
    fail(ErrorKind::unsupported, "BMP stores only 8-bit RGB or RGBA");
  }
  const bool alpha = format.model == ColorModel::rgba;
  const std::uint32_t bpp = alpha ? 32 : 24, info_size = alpha ? 108 : 40;
  const std::uint32_t offset = std::uint32_t(kFileHeader) + info_size;
  // Within the pixel limit a 32-bit image is at most 1 GiB, so every size fits 32 bits.
  const std::uint64_t row_bytes = (std::uint64_t(image.width()) * bpp + 31) / 32 * 4;
  const std::uint64_t data_size = row_bytes * std::uint64_t(image.height());

  std::array<std::uint8_t, kFileHeader + 108> h{};
  h[0] = 'B', h[1] = 'M';
  put32(&h[2], std::uint32_t(offset + data_size));
  put32(&h[10], offset);
  std::uint8_t* d = &h[kFileHeader];
  put32(d, info_size);
  put32(d + 4, std::uint32_t(image.width()));
  put32(d + 8, std::uint32_t(image.height()));
  put16(d + 12, 1);
  put16(d + 14, bpp);
  put32(d + 16, alpha ? kBitfields : kRgb);
  put32(d + 20, std::uint32_t(data_size));
  put32(d + 24, 2835);  // 72 dpi, as pixels per metre
  put32(d + 28, 2835);
  if (alpha) {
    put32(d + 40, 0x00FF0000);
    put32(d + 44, 0x0000FF00);
    put32(d + 48, 0x000000FF);
    put32(d + 52, 0xFF000000);
    put32(d + 56, 0x73524742);  // LCS_sRGB; the end points and gammas after it stay zero
  }

  auto write = [out](const std::uint8_t* p, std::size_t n) {
    errno = 0;
    if (std::fwrite(p, 1, n, out) != n) throw_errno("writing BMP", errno ? errno : EIO);
  };
  write(h.data(), offset);
  std::vector<std::uint8_t> row(row_bytes, 0);
  const int channels = format.channels();
  for (int y = image.height() - 1; y >= 0; --y) {
    const std::uint8_t* in = image.row(y);
    std::uint8_t* o = row.data();
    for (int x = 0; x < image.width(); ++x, in += channels) {
      *o++ = in[2];
      *o++ = in[1];
      *o++ = in[0];
      if (alpha) *o++ = in[3];
    }
    write(row.data(), row.size());
  }
}

}  // namespace

const Codec& bmp_codec() {
  static const Codec codec{
      .format = Format::bmp, .name = "BMP", .sniff = sniff, .open = open, .writable = writable,
      .max_side = kMaxSide,
      .stored_bytes = stored_bytes, .max_stored_bytes = (std::uint64_t{1} << 32) - 1,
      .stored_limit = "4 GiB, more than a BMP file's size field holds",
      .encode = encode};
  return codec;
}

}  // namespace imaging
