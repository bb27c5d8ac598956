// WebP through libwebp, libwebpdemux and libwebpmux.
//
// Sections: [words] libwebp's status codes as text; [container] the walk
// over the RIFF chunks that open() does; [decoder]; [encoder].
//
// Opening walks the chunk headers with seeks, reading only VP8X, the first
// frame's placement, the EXIF chunk (which follows the image data) and the
// first bytes of a simple file's bitstream. An animation is read as its
// first frame on a transparent canvas, as libwebp's animation decoder
// composes it; nothing past that frame is read or decoded.

#include <sys/stat.h>
#include <webp/decode.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "imaging/formats/codec.h"
#include "imaging/error.h"
#include "imaging/limits.h"

namespace imaging {
namespace {


// [words] --------------------------------------------------------------------

[[noreturn]] void fail_status(const char* doing, VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY: throw Error(ErrorKind::too_big, std::string(doing) + ": out of memory");
    case VP8_STATUS_UNSUPPORTED_FEATURE:
      throw Error(ErrorKind::unsupported, std::string(doing) + ": unsupported feature");
    case VP8_STATUS_NOT_ENOUGH_DATA:
      throw Error(ErrorKind::truncated, std::string(doing) + ": not enough data");
    // The lossless decoder says it would wait for more data, which a whole
    // file cannot give: the bitstream ends early.
    case VP8_STATUS_SUSPENDED:
      throw Error(ErrorKind::truncated, std::string(doing) + ": suspended, the bitstream ends early");
    case VP8_STATUS_INVALID_PARAM: throw Error(ErrorKind::malformed, std::string(doing) + ": invalid parameter");
    default: throw Error(ErrorKind::malformed, std::string(doing) + ": bitstream error");
  }
}

const char* encoding_words(WebPEncodingError error) {
  switch (error) {
    case VP8_ENC_ERROR_OUT_OF_MEMORY: return "out of memory";
    case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY: return "out of memory while flushing the bitstream";
    case VP8_ENC_ERROR_BAD_DIMENSION: return "picture has invalid width or height";
    case VP8_ENC_ERROR_PARTITION0_OVERFLOW: return "partition 0 is bigger than 512k";
    case VP8_ENC_ERROR_PARTITION_OVERFLOW: return "partition is bigger than 16M";
    case VP8_ENC_ERROR_FILE_TOO_BIG: return "file is bigger than 4G";
    default: return "encoder error";
  }
}

const char* mux_words(WebPMuxError error) {
  switch (error) {
    case WEBP_MUX_MEMORY_ERROR: return "out of memory";
    case WEBP_MUX_BAD_DATA: return "bad data";
    case WEBP_MUX_NOT_ENOUGH_DATA: return "not enough data";
    case WEBP_MUX_INVALID_ARGUMENT: return "invalid argument";
    default: return "mux error";
  }
}

// [container] ----------------------------------------------------------------

std::uint32_t le24(const std::uint8_t* b) { return b[0] | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16; }
std::uint32_t le32(const std::uint8_t* b) { return le24(b) | std::uint32_t(b[3]) << 24; }

constexpr const char* kOpening = "reading WebP header";

[[noreturn]] void fail_opening(ErrorKind kind, const char* words) {
  throw Error(kind, std::string(kOpening) + ": " + words);
}

void read_exactly(std::FILE* file, void* dst, std::size_t size) {
  if (std::fread(dst, 1, size, file) == size) return;
  if (std::ferror(file)) throw_errno(kOpening, errno);
  fail_opening(ErrorKind::truncated, "the file ends before its last chunk");
}

void seek(std::FILE* file, std::uint64_t offset) {
  if (fseeko(file, off_t(offset), SEEK_SET) != 0) throw_errno(kOpening, errno);
}

// Where a chunk lies in the file: its 8-byte header and its data, and for an
// ALPH chunk its pad byte too, since the bitstream chunk follows it.
struct Span {
  std::uint64_t at = 0, size = 0;
  bool empty() const { return size == 0; }
};

// The one image that is decoded: a still image's bitstream, or that of an
// animation's first frame, with its place on the canvas. Nothing of later
// frames is ever read.
struct Frame {
  int x = 0, y = 0, width = 0, height = 0;
  Span alpha;  // an ALPH chunk, for a lossy bitstream
  Span image;  // the VP8 or VP8L chunk
  bool lossless = false;
};

// What open() learns from the container.
struct Layout {
  std::uint64_t size = 0;  // the RIFF data, from "RIFF" to its last chunk
  bool animated = false;
  int width = 0, height = 0;
  bool alpha = false;
  Frame frame;
  std::vector<std::uint8_t> exif;
};

bool is_image_chunk(const std::uint8_t* fourcc) {
  return std::memcmp(fourcc, "VP8 ", 4) == 0 || std::memcmp(fourcc, "VP8L", 4) == 0;
}

// A simple file (no VP8X) is one VP8 or VP8L chunk; libwebp reads its size
// and alpha from the bitstream's first bytes.
void read_simple_header(std::FILE* file, const std::uint8_t* riff_and_chunk, std::uint32_t chunk_size,
                        Layout& layout) {
  std::uint8_t head[20 + 32];
  std::memcpy(head, riff_and_chunk, 20);
  const std::size_t n = std::min<std::size_t>(chunk_size, 32);
  read_exactly(file, head + 20, n);
  WebPBitstreamFeatures features;
  const VP8StatusCode status = WebPGetFeatures(head, 20 + n, &features);
  if (status != VP8_STATUS_OK) fail_status(kOpening, status);
  check_sides(features.width, features.height);
  layout.width = features.width;
  layout.height = features.height;
  layout.alpha = features.has_alpha != 0;
  layout.frame = {0, 0, features.width, features.height, {}, {12, 8 + std::uint64_t(chunk_size)},
                  std::memcmp(riff_and_chunk + 12, "VP8L", 4) == 0};
}

// The chunks of an ANMF frame's data: an optional ALPH, then the bitstream.
// Unknown chunks before the bitstream are passed over.
void read_frame_chunks(std::FILE* file, std::uint64_t at, std::uint64_t end, Frame& frame) {
  std::uint8_t head[8];
  while (at + 8 <= end) {
    seek(file, at);
    read_exactly(file, head, 8);
    const std::uint64_t size = le32(head + 4);
    if (at + 8 + size > end) fail_opening(ErrorKind::malformed, "a chunk runs past the frame holding it");
    if (std::memcmp(head, "ALPH", 4) == 0 && frame.alpha.empty()) frame.alpha = {at, 8 + size + (size & 1)};
    if (is_image_chunk(head)) {
      frame.image = {at, 8 + size};
      frame.lossless = std::memcmp(head, "VP8L", 4) == 0;
      return;
    }
    at += 8 + size + (size & 1);
  }
  fail_opening(ErrorKind::malformed, "the first frame holds no image");
}

Layout read_layout(std::FILE* file) {
  std::uint8_t head[20];
  read_exactly(file, head, 12);
  if (std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WEBP", 4) != 0) {
    fail_opening(ErrorKind::malformed, "not a WebP file");
  }
  Layout layout;
  layout.size = std::uint64_t(le32(head + 4)) + 8;
  struct stat st;
  if (fstat(fileno(file), &st) != 0) throw_errno(kOpening, errno);
  if (layout.size < 20) fail_opening(ErrorKind::malformed, "RIFF size too small");
  if (std::uint64_t(st.st_size) < layout.size) {
    fail_opening(ErrorKind::truncated, "the file is shorter than its RIFF size");
  }

  // The walk goes on past the image for the EXIF chunk, which follows it;
  // each chunk costs one seek and one read of its header, whatever it holds.
  bool vp8x = false, have_exif = false, have_frame = false;
  Span alpha_chunk;
  Frame& frame = layout.frame;
  for (std::uint64_t at = 12; at + 8 <= layout.size;) {
    seek(file, at);
    read_exactly(file, head + 12, 8);
    const std::uint32_t size = le32(head + 16);
    const std::uint64_t end = at + 8 + size + (size & 1);
    if (at + 8 + size > layout.size) fail_opening(ErrorKind::malformed, "a chunk runs past the RIFF size");
    const std::uint8_t* fourcc = head + 12;
    if (at == 12) {
      if (std::memcmp(fourcc, "VP8X", 4) != 0) {
        if (!is_image_chunk(fourcc)) fail_opening(ErrorKind::malformed, "no image chunk");
        read_simple_header(file, head, size, layout);
        return layout;
      }
      std::uint8_t x[10];
      if (size < 10) fail_opening(ErrorKind::malformed, "VP8X chunk too short");
      read_exactly(file, x, 10);
      vp8x = true;
      // The canvas is checked before anything that scales with it exists.
      check_sides(std::int64_t(le24(x + 4)) + 1, std::int64_t(le24(x + 7)) + 1);
      layout.width = int(le24(x + 4) + 1);
      layout.height = int(le24(x + 7) + 1);
      layout.animated = (x[0] & ANIMATION_FLAG) != 0;
      layout.alpha = (x[0] & ALPHA_FLAG) != 0;
    } else if (layout.animated && std::memcmp(fourcc, "ANMF", 4) == 0 && !have_frame) {
      std::uint8_t f[16];
      if (size < 16) fail_opening(ErrorKind::malformed, "ANMF chunk too short");
      read_exactly(file, f, 16);
      const std::uint64_t x = 2ull * le24(f), y = 2ull * le24(f + 3);
      const std::uint64_t w = le24(f + 6) + 1ull, h = le24(f + 9) + 1ull;
      if (x + w > std::uint64_t(layout.width) || y + h > std::uint64_t(layout.height)) {
        fail_opening(ErrorKind::malformed, "the first frame reaches past the canvas");
      }
      frame.x = int(x), frame.y = int(y), frame.width = int(w), frame.height = int(h);
      read_frame_chunks(file, at + 8 + 16, at + 8 + size, frame);
      have_frame = true;
    } else if (!layout.animated && is_image_chunk(fourcc) && !have_frame) {
      frame = {0, 0, layout.width, layout.height, alpha_chunk, {at, 8 + std::uint64_t(size)},
               std::memcmp(fourcc, "VP8L", 4) == 0};
      have_frame = true;
    } else if (std::memcmp(fourcc, "ALPH", 4) == 0 && !have_frame && alpha_chunk.empty()) {
      alpha_chunk = {at, 8 + std::uint64_t(size) + (size & 1)};
    } else if (std::memcmp(fourcc, "EXIF", 4) == 0 && !have_exif) {
      // The chunk lies within the file (checked above), and the block has the
      // bound that every format gives it.
      if (size > kMaxExifBytes) {
        throw Error(ErrorKind::too_big, std::string(kOpening) + ": an EXIF block of " + std::to_string(size) +
                                            " bytes is over the limit of " + std::to_string(kMaxExifBytes));
      }
      layout.exif.resize(size);
      read_exactly(file, layout.exif.data(), size);
      have_exif = true;
    }
    at = end;
  }
  if (!vp8x) fail_opening(ErrorKind::malformed, "no image chunk");
  if (!have_frame) fail_opening(ErrorKind::malformed, layout.animated ? "the animation holds no frame" : "no image chunk");
  // The first frame stands on a transparent canvas, as libwebp's animation
  // decoder composes it: where it leaves part of the canvas uncovered, the
  // image has alpha.
  const bool covers = frame.width == layout.width && frame.height == layout.height;
  layout.alpha = layout.alpha || !frame.alpha.empty() || (layout.animated && !covers);
  // What the frame holds is checked against the budget when it is decoded.
  // The canvas around it costs the file nothing, so it keeps the pixel
  // limit: a few bytes cannot make the job resample billions of transparent
  // pixels.
  const std::uint64_t uncovered = std::uint64_t(layout.width) * std::uint64_t(layout.height) -
                                  std::uint64_t(frame.width) * std::uint64_t(frame.height);
  if (uncovered > kMaxPixels) {
    throw Error(ErrorKind::too_big, std::string(kOpening) + ": the canvas of " + std::to_string(layout.width) + "x" +
                                        std::to_string(layout.height) + " is over the limit of " +
                                        std::to_string(kMaxPixels) + " pixels beyond its first frame");
  }
  return layout;
}

// [decoder] ------------------------------------------------------------------

constexpr const char* kDecoding = "decoding WebP";

// libwebp decodes only from memory and into an image of the whole frame, so
// the first read_rows() reads the frame's chunks (not the whole file) and
// decodes them: straight into the caller's rows when it asks for the whole
// canvas and the frame covers it, otherwise into a frame of our own, from
// which rows are handed out on the canvas. The canvas itself is never held.
class WebpDecoder final : public Decoder {
 public:
  explicit WebpDecoder(File file) : file_(std::move(file)) {
    Layout layout = read_layout(file_.get());
    frame_ = layout.frame;
    header_.format = Format::webp;
    header_.width = layout.width;
    header_.height = layout.height;
    header_.pixels = {layout.alpha ? ColorModel::rgba : ColorModel::rgb, 8};
    header_.exif = std::move(layout.exif);
    header_.held_bytes = held_bytes(false);
  }

  void read_rows(std::uint8_t* dst, std::size_t stride, int count) override {
    if (count < 0 || count > header_.height - next_row_) {
      throw Error(ErrorKind::malformed, std::string(kDecoding) + ": asked for rows past the end of the image");
    }
    if (count == 0) return;
    if (failed_) throw Error(ErrorKind::malformed, std::string(kDecoding) + ": the image failed to decode");
    if (!decoded_) {
      failed_ = true;
      decoded_ = decode(dst, stride, count);
      failed_ = false;
    }
    if (!own_.empty()) copy_rows(dst, stride, count);
    next_row_ += count;
    if (next_row_ == header_.height) own_ = Image();
  }

 private:
  // The frame's ALPH chunk (if any) and bitstream chunk, one after the
  // other, as libwebp takes them without the RIFF header.
  std::vector<std::uint8_t> read_bitstream() {
    std::vector<std::uint8_t> data(frame_.alpha.size + frame_.image.size);
    std::uint8_t* to = data.data();
    for (const Span& span : {frame_.alpha, frame_.image}) {
      if (span.empty()) continue;
      if (fseeko(file_.get(), off_t(span.at), SEEK_SET) != 0) throw_errno(kDecoding, errno);
      if (std::fread(to, 1, span.size, file_.get()) != span.size) {
        if (std::ferror(file_.get())) throw_errno(kDecoding, errno);
        throw Error(ErrorKind::truncated, std::string(kDecoding) + ": the file became shorter");
      }
      to += span.size;
    }
    return data;
  }

  // What libwebp and we hold at once: the bitstream; the frame, unless it
  // goes straight to the caller (`whole`); a lossless bitstream's decoded
  // image (4 bytes a pixel, which libwebp keeps whole for its back
  // references); and a lossy one's alpha plane with its own lossless
  // decoding (at most 5 bytes a pixel).
  std::uint64_t held_bytes(bool whole) const {
    const std::uint64_t pixels = std::uint64_t(frame_.width) * std::uint64_t(frame_.height);
    return frame_.alpha.size + frame_.image.size +
           (whole ? 0 : pixels * std::uint64_t(header_.pixels.channels())) + (frame_.lossless ? pixels * 4 : 0) +
           (frame_.alpha.empty() ? 0 : pixels * 5);
  }

  void check_held(bool whole) const {
    check_budget(held_bytes(whole), std::string(kDecoding) + ": a " + std::to_string(frame_.width) + "x" +
                                        std::to_string(frame_.height) + (frame_.lossless ? " lossless" : " lossy") +
                                        (frame_.width == header_.width && frame_.height == header_.height ? " image"
                                                                                                          : " frame"));
  }

  // Decodes the frame; returns true once done.
  bool decode(std::uint8_t* dst, std::size_t stride, int count) {
    const bool whole = next_row_ == 0 && count == header_.height && frame_.width == header_.width &&
                       frame_.height == header_.height;
    check_held(whole);

    const std::vector<std::uint8_t> data = read_bitstream();
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) throw Error(ErrorKind::unsupported, "libwebp version mismatch");
    const VP8StatusCode status = WebPGetFeatures(data.data(), data.size(), &config.input);
    if (status != VP8_STATUS_OK) fail_status(kDecoding, status);
    if (config.input.width != frame_.width || config.input.height != frame_.height || config.input.has_animation) {
      throw Error(ErrorKind::malformed, std::string(kDecoding) + ": the bitstream disagrees with the header");
    }
    if (!whole) {
      own_ = Image(frame_.width, frame_.height, header_.pixels);
      dst = own_.data();
      stride = own_.stride();
    }
    WebPDecBuffer& out = config.output;
    out.colorspace = header_.pixels.model == ColorModel::rgba ? MODE_RGBA : MODE_RGB;
    out.is_external_memory = 1;
    out.u.RGBA.rgba = dst;
    out.u.RGBA.stride = int(stride);
    out.u.RGBA.size = stride * std::size_t(frame_.height);
    const VP8StatusCode decoded = WebPDecode(data.data(), data.size(), &config);
    WebPFreeDecBuffer(&out);
    if (decoded != VP8_STATUS_OK) fail_status(kDecoding, decoded);
    return true;
  }

  // Rows of the canvas: transparent where the frame does not reach (an image
  // whose frame leaves part of the canvas uncovered is RGBA), the frame's
  // rows at its place.
  void copy_rows(std::uint8_t* dst, std::size_t stride, int count) {
    const std::size_t bpp = header_.pixels.bytes_per_pixel();
    const std::size_t row_bytes = std::size_t(header_.width) * bpp;
    for (int i = 0; i < count; ++i) {
      std::uint8_t* to = dst + stride * std::size_t(i);
      const int y = next_row_ + i - frame_.y;
      if (y < 0 || y >= frame_.height) {
        std::memset(to, 0, row_bytes);
        continue;
      }
      const std::size_t left = std::size_t(frame_.x) * bpp, used = std::size_t(frame_.width) * bpp;
      std::memset(to, 0, left);
      std::memcpy(to + left, own_.row(y), used);
      std::memset(to + left + used, 0, row_bytes - left - used);
    }
  }

  File file_;
  Frame frame_;
  bool decoded_ = false;
  bool failed_ = false;
  int next_row_ = 0;
  Image own_;  // the decoded frame, when handed out in pieces
};

std::unique_ptr<Decoder> open(File file) { return std::make_unique<WebpDecoder>(std::move(file)); }

bool sniff(std::span<const std::uint8_t> head) {
  return head.size() >= 12 && std::memcmp(head.data(), "RIFF", 4) == 0 && std::memcmp(head.data() + 8, "WEBP", 4) == 0;
}

// [encoder] ------------------------------------------------------------------

PixelFormat writable(PixelFormat have) {
  return {have.has_alpha() ? ColorModel::rgba : ColorModel::rgb, 8};
}

struct PictureFree {
  void operator()(WebPPicture* p) const noexcept { WebPPictureFree(p); }
};
struct WriterClear {
  void operator()(WebPMemoryWriter* w) const noexcept { WebPMemoryWriterClear(w); }
};
struct MuxDelete {
  void operator()(WebPMux* m) const noexcept { WebPMuxDelete(m); }
};
struct DataClear {
  void operator()(WebPData* d) const noexcept { WebPDataClear(d); }
};

constexpr const char* kEncoding = "encoding WebP";

void encode(const Image& image, std::span<const std::uint8_t> exif, std::FILE* out) {
  const PixelFormat f = image.format();
  if (f.depth != 8 || (f.model != ColorModel::rgb && f.model != ColorModel::rgba) || image.empty()) {
    throw Error(ErrorKind::unsupported, std::string(kEncoding) + ": only 8-bit RGB and RGBA can be stored");
  }
  if (image.width() > WEBP_MAX_DIMENSION || image.height() > WEBP_MAX_DIMENSION) {
    throw Error(ErrorKind::too_big, std::string(kEncoding) + ": image size " + std::to_string(image.width()) + "x" +
                                        std::to_string(image.height()) + " is over WebP's limit of " +
                                        std::to_string(WEBP_MAX_DIMENSION) + " pixels a side");
  }

  // libwebp's defaults, nothing of ours: lossy at its default quality.
  WebPConfig config;
  if (!WebPConfigInit(&config)) throw Error(ErrorKind::unsupported, "libwebp version mismatch");
  WebPPicture picture;
  if (!WebPPictureInit(&picture)) throw Error(ErrorKind::unsupported, "libwebp version mismatch");
  std::unique_ptr<WebPPicture, PictureFree> picture_guard(&picture);
  picture.width = image.width();
  picture.height = image.height();
  const int stride = int(image.stride());
  const int imported = f.model == ColorModel::rgba ? WebPPictureImportRGBA(&picture, image.data(), stride)
                                                   : WebPPictureImportRGB(&picture, image.data(), stride);
  if (!imported) throw Error(ErrorKind::too_big, std::string(kEncoding) + ": out of memory");

  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  std::unique_ptr<WebPMemoryWriter, WriterClear> writer_guard(&writer);
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = &writer;
  if (!WebPEncode(&config, &picture)) {
    const WebPEncodingError e = picture.error_code;
    const ErrorKind kind = e == VP8_ENC_ERROR_OUT_OF_MEMORY || e == VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY ||
                                   e == VP8_ENC_ERROR_FILE_TOO_BIG
                               ? ErrorKind::too_big
                               : ErrorKind::malformed;
    throw Error(kind, std::string(kEncoding) + ": " + encoding_words(e));
  }

  const std::uint8_t* bytes = writer.mem;
  std::size_t size = writer.size;
  WebPData assembled{nullptr, 0};
  std::unique_ptr<WebPData, DataClear> assembled_guard(&assembled);
  if (!exif.empty()) {
    // The muxer adds the EXIF chunk and the VP8X header that announces it;
    // the block itself goes in as it is.
    const WebPData bitstream{writer.mem, writer.size};
    std::unique_ptr<WebPMux, MuxDelete> mux(WebPMuxCreate(&bitstream, 0));
    if (!mux) throw Error(ErrorKind::too_big, std::string(kEncoding) + ": cannot set up the muxer");
    const WebPData block{exif.data(), exif.size()};
    WebPMuxError e = WebPMuxSetChunk(mux.get(), "EXIF", &block, 0);
    if (e == WEBP_MUX_OK) e = WebPMuxAssemble(mux.get(), &assembled);
    if (e != WEBP_MUX_OK) {
      throw Error(e == WEBP_MUX_MEMORY_ERROR ? ErrorKind::too_big : ErrorKind::malformed,
                  std::string(kEncoding) + ": adding the EXIF block: " + mux_words(e));
    }
    bytes = assembled.bytes;
    size = assembled.size;
  }
  if (std::fwrite(bytes, 1, size, out) != size || std::fflush(out) != 0) throw_errno(kEncoding, errno);
}

}  // namespace

const Codec& webp_codec() {
  static const Codec codec{
      .format = Format::webp, .name = "WebP", .sniff = sniff, .open = open, .writable = writable,
      // VP8's 14-bit sides.
      .max_side = WEBP_MAX_DIMENSION,
      // libwebp holds the picture in YUV with alpha (2.5 bytes a pixel) and
      // the bitstream, counted as 1.5 more.
      .encoder_bytes_per_pixel = 4,
      .exif = ExifKept::whole_block, .max_exif = kMaxExifBytes,
      .encode = encode};
  return codec;
}

}  // namespace imaging
