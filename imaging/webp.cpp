// WebP through libwebp, libwebpdemux and libwebpmux.
//
// Sections: [words] libwebp's status codes as text; [container] the walk
// over the RIFF chunks that open() does; [decoder]; [encoder].
//
// Opening walks the chunk headers with seeks, reading only VP8X, the first
// frame's placement, the EXIF chunk (which follows the image data) and the
// first bytes of a simple file's bitstream. libwebp decodes from memory
// only, so the first read_rows() reads the file whole and decodes it.

#include <sys/stat.h>
#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "imaging/codec.h"
#include "imaging/error.h"
#include "imaging/limits.h"

namespace imaging {
namespace {


// [words] --------------------------------------------------------------------

[[noreturn]] void fail_status(const char* doing, VP8StatusCode status) {
  // The status picks the error kind callers see: memory becomes too_big, an early end becomes
  // truncated, and damage becomes malformed. `doing` is the stage prefix, kOpening or kDecoding,
  // so the same status reads differently by stage.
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
    // This also takes VP8_STATUS_BITSTREAM_ERROR and, since nothing here singles it out,
    // VP8_STATUS_OK. Callers must therefore test for VP8_STATUS_OK before calling.
    default: throw Error(ErrorKind::malformed, std::string(doing) + ": bitstream error");
  }
}

// The strings are literals, so the result needs no freeing. encode() puts them after its own
// prefix and chooses the error kind separately.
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

// Used when adding the EXIF block fails. Codes without a case, such as WEBP_MUX_NOT_FOUND, share
// the default text.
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
// The top byte is widened to unsigned before the shift: as a promoted int, a byte of 0x80 or more
// shifted by 24 would reach the sign bit. Bytes 24 00 00 00 (hex) give 36.
std::uint32_t le32(const std::uint8_t* b) { return le24(b) | std::uint32_t(b[3]) << 24; }

constexpr const char* kOpening = "reading WebP header";

// Reads all `size` bytes or throws. A short count alone does not tell a device error from the end
// of the file, so ferror() decides between the errno message and `truncated`. A size of 0 succeeds
// without reading.
void read_exactly(std::FILE* file, void* dst, std::size_t size) {
  if (std::fread(dst, 1, size, file) == size) return;
  if (std::ferror(file)) throw_errno(kOpening, errno);
  throw Error(ErrorKind::truncated, std::string(kOpening) + ": the file ends before its last chunk");
}

// Offsets are absolute, counted from the start of the file, where "RIFF" is expected to stand.
void seek(std::FILE* file, std::uint64_t offset) {
  if (fseeko(file, off_t(offset), SEEK_SET) != 0) throw_errno(kOpening, errno);
}

// What open() learns from the container.
struct Layout {
  // May be less than the file's length. Bytes after the RIFF data are neither walked here nor
  // passed to libwebp later.
  std::uint64_t size = 0;  // the RIFF data, from "RIFF" to its last chunk
  bool animated = false;
  int width = 0, height = 0;
  bool alpha = false;
  std::vector<std::uint8_t> exif;
};

// A simple file (no VP8X) is one VP8 or VP8L chunk; libwebp reads its size
// and alpha from the bitstream's first bytes.
void read_simple_header(std::FILE* file, const std::uint8_t* riff_and_chunk, std::uint32_t chunk_size,
                        Layout& layout) {
  // Room for the 12-byte RIFF header, the 8-byte chunk header and up to 32 bytes of payload. The
  // file must be positioned at the payload on entry, as it is right after read_layout() has read
  // the chunk header.
  std::uint8_t head[20 + 32];
  std::memcpy(head, riff_and_chunk, 20);
  // A chunk shorter than 32 bytes is read just to its own end. One of 10 bytes gives
  // WebPGetFeatures() 30 bytes in all.
  const std::size_t n = std::min<std::size_t>(chunk_size, 32);
  read_exactly(file, head + 20, n);
  WebPBitstreamFeatures features;
  const VP8StatusCode status = WebPGetFeatures(head, 20 + n, &features);
  if (status != VP8_STATUS_OK) fail_status(kOpening, status);
  check_size(features.width, features.height);
  layout.width = features.width;
  layout.height = features.height;
  layout.alpha = features.has_alpha != 0;
}

// Walks the top-level chunks from offset 12. A simple file is settled by its first chunk and
// returns early; an extended one is walked to the end, because ALPH, ANMF and EXIF chunks come
// after VP8X and can change the result.
Layout read_layout(std::FILE* file) {
  // Bytes 0 to 11 keep the RIFF header, and bytes 12 to 19 are overwritten with each chunk's
  // header. At the first chunk the buffer is thus the file's first 20 bytes, which
  // read_simple_header() needs as one piece.
  std::uint8_t head[20];
  read_exactly(file, head, 12);
  if (std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WEBP", 4) != 0) {
    throw Error(ErrorKind::malformed, std::string(kOpening) + ": not a WebP file");
  }
  Layout layout;
  // The RIFF size field leaves out the first 8 bytes, "RIFF" and the field itself: a stored 36
  // means 44 bytes in all. The sum is done in 64 bits so that a field near 4G cannot wrap.
  layout.size = std::uint64_t(le32(head + 4)) + 8;
  struct stat st;
  if (fstat(fileno(file), &st) != 0) throw_errno(kOpening, errno);
  // 20 bytes are the RIFF header plus one chunk header, so past this check the loop below runs at
  // least once.
  if (layout.size < 20) throw Error(ErrorKind::malformed, std::string(kOpening) + ": RIFF size too small");
  if (std::uint64_t(st.st_size) < layout.size) {
    throw Error(ErrorKind::truncated, std::string(kOpening) + ": the file is shorter than its RIFF size");
  }

  bool vp8x = false, have_exif = false, have_frame = false;
  bool frame_covers = true, alpha_chunk = false;
  // Fewer than 8 bytes left cannot hold a chunk header, so such a tail ends the walk without an
  // error.
  for (std::uint64_t at = 12; at + 8 <= layout.size;) {
    // The branches below consume differing amounts of payload, or none, so the position is set
    // afresh for every chunk.
    seek(file, at);
    read_exactly(file, head + 12, 8);
    const std::uint32_t size = le32(head + 16);
    // Chunks are padded to an even length that the size field does not count: a 5-byte chunk at
    // offset 12 ends at 26, not 25. The bounds check below leaves the pad byte out, so a last odd
    // chunk without one is accepted.
    const std::uint64_t end = at + 8 + size + (size & 1);
    if (at + 8 + size > layout.size) {
      throw Error(ErrorKind::malformed, std::string(kOpening) + ": a chunk runs past the RIFF size");
    }
    const char* fourcc = reinterpret_cast<const char*>(head + 12);
    // The first chunk decides the kind of file: VP8X opens an extended one, VP8 or VP8L is the
    // whole image, and anything else is refused.
    if (at == 12) {
      if (std::memcmp(fourcc, "VP8X", 4) != 0) {
        if (std::memcmp(fourcc, "VP8 ", 4) != 0 && std::memcmp(fourcc, "VP8L", 4) != 0) {
          throw Error(ErrorKind::malformed, std::string(kOpening) + ": no image chunk");
        }
        read_simple_header(file, head, size, layout);
        return layout;
      }
      std::uint8_t x[10];
      if (size < 10) throw Error(ErrorKind::malformed, std::string(kOpening) + ": VP8X chunk too short");
      read_exactly(file, x, 10);
      vp8x = true;
      // The canvas is checked before anything that scales with it exists.
      check_size(std::int64_t(le24(x + 4)) + 1, std::int64_t(le24(x + 7)) + 1);
      // VP8X stores each side less one in 24 bits, so stored bytes 1F 03 00 (hex), 799, mean 800
      // pixels. The largest value, 16777216, still fits an int.
      layout.width = int(le24(x + 4) + 1);
      layout.height = int(le24(x + 7) + 1);
      layout.animated = (x[0] & ANIMATION_FLAG) != 0;
      layout.alpha = (x[0] & ALPHA_FLAG) != 0;
    } else if (std::memcmp(fourcc, "ANMF", 4) == 0 && !have_frame && size >= 16) {
      std::uint8_t f[16];
      read_exactly(file, f, 16);
      have_frame = true;
      // Frame offsets are stored halved and sizes less one: a stored x of 5 is column 10, and a
      // stored width of 99 is 100 pixels. Any nonzero offset leaves a strip of the canvas bare.
      const std::uint64_t x = 2ull * le24(f), y = 2ull * le24(f + 3);
      const std::uint64_t w = le24(f + 6) + 1ull, h = le24(f + 9) + 1ull;
      frame_covers = x == 0 && y == 0 && w >= std::uint64_t(layout.width) && h >= std::uint64_t(layout.height);
    } else if (std::memcmp(fourcc, "ALPH", 4) == 0) {
      alpha_chunk = true;
    } else if (std::memcmp(fourcc, "EXIF", 4) == 0 && !have_exif) {
      // The chunk lies within the file (checked above), so this allocation
      // is bounded by what is on disk.
      try {
        // The first EXIF chunk wins and later ones are skipped. An empty chunk gives an empty
        // vector, the same as having no EXIF.
        layout.exif.resize(size);
      } catch (const std::bad_alloc&) {
        throw Error(ErrorKind::too_big, std::string(kOpening) + ": out of memory for the EXIF block");
      }
      read_exactly(file, layout.exif.data(), size);
      have_exif = true;
    }
    // `end` is at least 8 past `at`, so the walk always advances, even over empty chunks.
    at = end;
  }
  if (!vp8x) throw Error(ErrorKind::malformed, std::string(kOpening) + ": no image chunk");
  // libwebp composes the first frame on a transparent canvas: where the
  // frame leaves part of it uncovered, the image has alpha.
  layout.alpha = layout.alpha || alpha_chunk || (layout.animated && !frame_covers);
  return layout;
}

// [decoder] ------------------------------------------------------------------

struct AnimDecoderDeleter {
  void operator()(WebPAnimDecoder* d) const noexcept { WebPAnimDecoderDelete(d); }
};

constexpr const char* kDecoding = "decoding WebP";

class WebpDecoder final : public Decoder {
 public:
  // Fills in the header without decoding pixels. The alpha found here fixes the number of
  // channels, and with it the row layout that read_rows() delivers: 4 bytes a pixel with alpha, 3
  // without.
  explicit WebpDecoder(File file) : file_(std::move(file)) {
    Layout layout = read_layout(file_.get());
    size_ = layout.size;
    animated_ = layout.animated;
    header_.format = Format::webp;
    header_.width = layout.width;
    header_.height = layout.height;
    header_.pixels = {layout.alpha ? ColorModel::rgba : ColorModel::rgb, 8};
    header_.exif = std::move(layout.exif);
  }

  // Rows come out in order, and next_row_ counts those delivered. The first call that asks for any
  // rows decodes the whole image; later calls copy from canvas_.
  void read_rows(std::uint8_t* dst, std::size_t stride, int count) override {
    if (count < 0 || count > header_.height - next_row_) {
      throw Error(ErrorKind::malformed, std::string(kDecoding) + ": asked for rows past the end of the image");
    }
    if (count == 0) return;
    if (failed_) throw Error(ErrorKind::malformed, std::string(kDecoding) + ": the image failed to decode");
    if (!canvas_) {
      // Set before decoding and cleared just after it returns, so an exception from decode()
      // leaves it set. Later calls then fail at once instead of reading and decoding the file
      // again.
      failed_ = true;
      decode(dst, stride, count);
      failed_ = false;
    }
    // canvas_ is still null here if decode() wrote straight into `dst`. Otherwise the copy must
    // come before next_row_ moves on, because copy_rows() starts from it.
    if (canvas_) copy_rows(dst, stride, count);
    next_row_ += count;
    // The pixels and the file data are freed with the last row, not when the decoder is destroyed.
    // Nothing asks for them again: the range check lets only a count of 0 through from here on.
    if (next_row_ == header_.height) release();
  }

 private:
  // Rewinds first, since read_layout() left the file somewhere among the chunks. The array is not
  // zero-filled, as fread() overwrites all of it or the call throws.
  void read_file() {
    data_.reset(new (std::nothrow) std::uint8_t[size_]);
    if (!data_) throw Error(ErrorKind::too_big, std::string(kDecoding) + ": out of memory for the file");
    if (fseeko(file_.get(), 0, SEEK_SET) != 0) throw_errno(kDecoding, errno);
    if (std::fread(data_.get(), 1, size_, file_.get()) != size_) {
      if (std::ferror(file_.get())) throw_errno(kDecoding, errno);
      throw Error(ErrorKind::truncated, std::string(kDecoding) + ": the file became shorter");
    }
  }

  // Decodes the whole image: straight into `dst` when it asks for all rows,
  // otherwise into a canvas that copy_rows() hands out.
  void decode(std::uint8_t* dst, std::size_t stride, int count) {
    read_file();
    if (animated_) {
      decode_first_frame();
      return;
    }
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) throw Error(ErrorKind::unsupported, "libwebp version mismatch");
    const VP8StatusCode status = WebPGetFeatures(data_.get(), size_, &config.input);
    if (status != VP8_STATUS_OK) fail_status(kDecoding, status);
    // The output buffer is sized from header_, so the bitstream has to agree with it before
    // libwebp writes a pixel there.
    if (config.input.width != header_.width || config.input.height != header_.height ||
        config.input.has_animation) {
      throw Error(ErrorKind::malformed, std::string(kDecoding) + ": the bitstream disagrees with the header");
    }
    // For a 600-row image, a first call for all 600 rows decodes into the caller's buffer with no
    // copy. A first call for 100 rows decodes all 600 into own_ and hands out the first 100.
    const bool whole = next_row_ == 0 && count == header_.height;
    if (!whole) {
      own_ = std::make_unique<Image>(header_.width, header_.height, header_.pixels);
      dst = own_->data();
      stride = own_->stride();
    }
    WebPDecBuffer& out = config.output;
    out.colorspace = header_.pixels.model == ColorModel::rgba ? MODE_RGBA : MODE_RGB;
    // Makes libwebp write into our memory and leave its ownership with us. The u.RGBA fields
    // describe the buffer for MODE_RGB too.
    out.is_external_memory = 1;
    out.u.RGBA.rgba = dst;
    out.u.RGBA.stride = int(stride);
    out.u.RGBA.size = stride * std::size_t(header_.height);
    const VP8StatusCode decoded = WebPDecode(data_.get(), size_, &config);
    // Comes before the status check so that it runs on failure as well. It does not free the
    // pixels, which are external memory.
    WebPFreeDecBuffer(&out);
    if (decoded != VP8_STATUS_OK) fail_status(kDecoding, decoded);
    if (!whole) {
      canvas_ = own_->data();
      canvas_stride_ = own_->stride();
      canvas_channels_ = header_.pixels.channels();
    }
  }

  // Leaves canvas_ pointing at the first composed frame. That memory belongs to anim_, which must
  // stay alive until the last row has been copied.
  void decode_first_frame() {
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options)) throw Error(ErrorKind::unsupported, "libwebp version mismatch");
    // The animation decoder composes in four-channel modes, so the canvas has alpha even when
    // header_ promises plain RGB; copy_rows() settles the difference.
    options.color_mode = MODE_RGBA;
    options.use_threads = 0;
    // Refers to data_ without copying it. The animation decoder keeps using these bytes, so data_
    // has to outlive anim_.
    const WebPData data{data_.get(), size_};
    anim_.reset(WebPAnimDecoderNew(&data, &options));
    if (!anim_) throw Error(ErrorKind::malformed, std::string(kDecoding) + ": the animation cannot be parsed");
    WebPAnimInfo info;
    if (!WebPAnimDecoderGetInfo(anim_.get(), &info) || info.canvas_width != std::uint32_t(header_.width) ||
        info.canvas_height != std::uint32_t(header_.height)) {
      throw Error(ErrorKind::malformed, std::string(kDecoding) + ": the animation disagrees with the header");
    }
    std::uint8_t* frame = nullptr;
    int timestamp = 0;
    if (!WebPAnimDecoderGetNext(anim_.get(), &frame, &timestamp) || !frame) {
      throw Error(ErrorKind::malformed, std::string(kDecoding) + ": the first frame cannot be decoded");
    }
    canvas_ = frame;
    // The composed canvas has no padding between rows: 100 pixels across make a stride of 400
    // bytes.
    canvas_stride_ = std::size_t(header_.width) * 4;
    canvas_channels_ = 4;
  }

  void copy_rows(std::uint8_t* dst, std::size_t stride, int count) {
    const int channels = header_.pixels.channels();
    for (int y = 0; y < count; ++y) {
      const std::uint8_t* from = canvas_ + canvas_stride_ * std::size_t(next_row_ + y);
      std::uint8_t* to = dst + stride * std::size_t(y);
      // True for still images and for animations with alpha, where whole rows can be copied at
      // once.
      if (channels == canvas_channels_) {
        std::memcpy(to, from, std::size_t(header_.width) * std::size_t(channels));
      } else {
        // An opaque animation: the canvas's alpha is all 255 and is dropped.
        for (int x = 0; x < header_.width; ++x) std::memcpy(to + 3 * x, from + 4 * x, 3);
      }
    }
  }

  // canvas_ points into anim_ or own_, so it is cleared along with them. The animation decoder
  // goes before the file data it refers to.
  void release() {
    canvas_ = nullptr;
    anim_.reset();
    own_.reset();
    data_.reset();
  }

  File file_;
  std::uint64_t size_ = 0;
  bool animated_ = false;
  // Set while decode() runs, and left set if it throws.
  bool failed_ = false;
  int next_row_ = 0;
  // Declared before anim_ on purpose of order: members are destroyed in reverse, so the animation
  // decoder is gone before the bytes it reads.
  std::unique_ptr<std::uint8_t[]> data_;  // the whole file, while decoding
  std::unique_ptr<WebPAnimDecoder, AnimDecoderDeleter> anim_;
  std::unique_ptr<Image> own_;
  // Not owned: points into own_ for a still image and into anim_ for an animation.
  const std::uint8_t* canvas_ = nullptr;  // the decoded image when handed out in pieces
  std::size_t canvas_stride_ = 0;
  int canvas_channels_ = 0;
};

std::unique_ptr<Decoder> open(File file) { return std::make_unique<WebpDecoder>(std::move(file)); }

bool sniff(std::span<const std::uint8_t> head) {
  // Bytes 4 to 7 hold the RIFF size, which differs from file to file, so they are skipped.
  return head.size() >= 12 && std::memcmp(head.data(), "RIFF", 4) == 0 && std::memcmp(head.data() + 8, "WEBP", 4) == 0;
}

// [encoder] ------------------------------------------------------------------

PixelFormat writable(PixelFormat have) {
  // Gray becomes RGB, gray with alpha becomes RGBA, and 16-bit samples become 8-bit. encode()
  // refuses anything else, so an image has to be converted to this format first.
  return {have.has_alpha() ? ColorModel::rgba : ColorModel::rgb, 8};
}

struct PictureFree {
  // Frees the buffers the picture holds, not the struct itself, which lives on encode()'s stack.
  // WriterClear and DataClear work the same way, while MuxDelete destroys the whole object.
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

// Builds the complete file in memory, with the EXIF block added if there is one, and writes to
// `out` as the last step. A failure while encoding or muxing therefore leaves `out` untouched.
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
  // Taken only after WebPPictureInit() has succeeded, since WebPPictureFree() must not see an
  // uninitialised struct. From here on every throw releases the picture.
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
  // WebPMemoryWrite appends to the WebPMemoryWriter it finds in custom_ptr, so the two fields have
  // to be set together.
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = &writer;
  if (!WebPEncode(&config, &picture)) {
    const WebPEncodingError e = picture.error_code;
    // An output over the format's 4G limit is reported as too_big, like running out of memory;
    // other encoder errors count as malformed.
    const ErrorKind kind = e == VP8_ENC_ERROR_OUT_OF_MEMORY || e == VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY ||
                                   e == VP8_ENC_ERROR_FILE_TOO_BIG
                               ? ErrorKind::too_big
                               : ErrorKind::malformed;
    throw Error(kind, std::string(kEncoding) + ": " + encoding_words(e));
  }

  // By default the encoder's own output is what gets written. It stays valid until writer_guard
  // clears it at the end of the function.
  const std::uint8_t* bytes = writer.mem;
  std::size_t size = writer.size;
  // Declared outside the block below because `bytes` may point into it until the final write.
  // Clearing it while still empty does nothing.
  WebPData assembled{nullptr, 0};
  std::unique_ptr<WebPData, DataClear> assembled_guard(&assembled);
  if (!exif.empty()) {
    // The muxer adds the EXIF chunk and the VP8X header that announces it;
    // the block itself goes in as it is.
    const WebPData bitstream{writer.mem, writer.size};
    // The 0 means the muxer refers to the data instead of copying it, here and for the EXIF chunk.
    // The writer's memory and `exif` must therefore stay unchanged until WebPMuxAssemble() has
    // built the new file.
    std::unique_ptr<WebPMux, MuxDelete> mux(WebPMuxCreate(&bitstream, 0));
    if (!mux) throw Error(ErrorKind::too_big, std::string(kEncoding) + ": cannot set up the muxer");
    const WebPData block{exif.data(), exif.size()};
    WebPMuxError e = WebPMuxSetChunk(mux.get(), "EXIF", &block, 0);
    // Runs only if the chunk was added, so `e` holds the first failure of the two steps.
    if (e == WEBP_MUX_OK) e = WebPMuxAssemble(mux.get(), &assembled);
    if (e != WEBP_MUX_OK) {
      throw Error(e == WEBP_MUX_MEMORY_ERROR ? ErrorKind::too_big : ErrorKind::malformed,
                  std::string(kEncoding) + ": adding the EXIF block: " + mux_words(e));
    }
    bytes = assembled.bytes;
    size = assembled.size;
  }
  // Flushing here brings out write errors that stdio would otherwise hold back, such as a full
  // disk, while they can still be reported.
  if (std::fwrite(bytes, 1, size, out) != size || std::fflush(out) != 0) throw_errno(kEncoding, errno);
}

}  // namespace

const Codec& webp_codec() {
  // Built on the first call and kept until the program ends, so callers may hold on to the
  // reference.
  static const Codec codec{Format::webp, "WebP", sniff, open, writable, true, encode};
  return codec;
}

}  // namespace imaging
