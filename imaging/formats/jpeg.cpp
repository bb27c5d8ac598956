// JPEG through libjpeg-turbo's libjpeg API.
//
// libjpeg reports errors by calling error_exit, which must not return; ours
// formats libjpeg's message and longjmps back to the one setjmp of this file,
// in run_guarded(). Nothing with a destructor may live in a frame that a
// longjmp can skip, so every step that can fail is a small captureless
// function over plain data, called through run_guarded(), and the C++ side
// turns a failed step into an Error only after the jump has landed.
//
// Sections: error exit | decoder | encoder | codec row.

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>
#include <jerror.h>
#include <string>
#include <vector>

#include "imaging/formats/codec.h"
#include "imaging/formats/jpeg_scans.h"
#include "imaging/error.h"
#include "imaging/limits.h"

namespace imaging {
namespace {


// The APP1 segment holds this prefix, then the EXIF block. A marker segment's
// length field counts itself, so its payload is at most 65,533 bytes.
constexpr std::uint8_t kExifPrefix[6] = {'E', 'x', 'i', 'f', 0, 0};
constexpr std::size_t kMaxApp1Payload = 65533;
static_assert(kMaxJpegExifBytes == kMaxApp1Payload - sizeof kExifPrefix);

// ---------------------------------------------------------------------------
// Error exit

struct ErrorExit {
  jpeg_error_mgr pub;  // first member: libjpeg hands us a jpeg_error_mgr*
  std::jmp_buf jump;
  int code;            // libjpeg's message code of the failure
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void fail_with_message(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorExit*>(cinfo->err);
  err->code = err->pub.msg_code;
  (*err->pub.format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

void on_error_exit(j_common_ptr cinfo) { fail_with_message(cinfo); }

// Warnings (level -1) about corrupt or missing data mean the pixels are not
// what the file's writer stored, so they fail the decode like errors. Other
// warnings (an unknown JFIF revision, an unknown Adobe transform code) say
// nothing about the pixels. Trace messages (level >= 0) are ignored.
void on_emit_message(j_common_ptr cinfo, int level) {
  if (level != -1) return;
  switch (cinfo->err->msg_code) {
    case JWRN_ARITH_BAD_CODE:
    case JWRN_BOGUS_PROGRESSION:
    case JWRN_EXTRANEOUS_DATA:
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_JPEG_EOF:
    case JWRN_MUST_RESYNC:
    case JWRN_NOT_SEQUENTIAL:
      fail_with_message(cinfo);
    default:
      break;
  }
}

// The program prints nothing; messages reach the user only through Error.
void on_output_message(j_common_ptr) {}

void install(ErrorExit& err) {
  jpeg_std_error(&err.pub);
  err.pub.error_exit = on_error_exit;
  err.pub.emit_message = on_emit_message;
  err.pub.output_message = on_output_message;
  err.code = 0;
  err.message[0] = '\0';
}

// Runs step(arg) and returns true, or returns false when libjpeg failed
// inside it (the words are then in err.message). This is the only setjmp of
// the file; it and every step hold nothing with a destructor.
bool run_guarded(ErrorExit& err, void (*step)(void*), void* arg) {
  if (setjmp(err.jump)) return false;
  step(arg);
  return true;
}

ErrorKind kind_of(int code) {
  switch (code) {
    case JWRN_JPEG_EOF:
    case JERR_INPUT_EOF:
    case JERR_INPUT_EMPTY:
      return ErrorKind::truncated;
    case JERR_OUT_OF_MEMORY:
    case JERR_IMAGE_TOO_BIG:
      return ErrorKind::too_big;
    case JERR_FILE_READ:
    case JERR_FILE_WRITE:
      return ErrorKind::io;
    case JERR_ARITH_NOTIMPL:
    case JERR_BAD_PRECISION:
    case JERR_CONVERSION_NOTIMPL:
    case JERR_NOTIMPL:
    case JERR_EMPTY_IMAGE:
      return ErrorKind::unsupported;
    default:
      return ErrorKind::malformed;
  }
}

[[noreturn]] void throw_jpeg(const ErrorExit& err, const char* doing) {
  throw Error(kind_of(err.code), std::string(doing) + ": " + err.message);
}

// Adobe's CMYK JPEGs (the only kind in wide use) store 255 - ink; in memory
// CMYK is ink amounts, so the samples are flipped on the way in and out.
void invert(std::uint8_t* samples, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) samples[i] = std::uint8_t(255 - samples[i]);
}

// ---------------------------------------------------------------------------
// Decoder

class JpegDecoder final : public Decoder {
 public:
  explicit JpegDecoder(File file) : file_(std::move(file)) { install(err_); }
  ~JpegDecoder() override {
    if (created_) jpeg_destroy_decompress(&cinfo_);
  }
  JpegDecoder(const JpegDecoder&) = delete;
  JpegDecoder& operator=(const JpegDecoder&) = delete;

  void open();
  void read_rows(std::uint8_t* dst, std::size_t stride, int count) override;

 private:
  struct Rows {
    j_decompress_ptr cinfo;
    std::uint8_t* dst;
    std::size_t stride;
    int count;
    int done;
  };

  static void create(void* self);
  static void read_header(void* self);
  static void start(void* self);
  static void scanlines(void* rows);
  static void finish(void* self);
  static boolean read_app1(j_decompress_ptr cinfo);
  std::uint64_t coefficient_bytes() const;
  [[noreturn]] void fail(const char* doing) const;

  File file_;
  ErrorExit err_;
  jpeg_decompress_struct cinfo_{};
  // The first EXIF block of the file, read by read_app1 into storage that
  // needs no allocation (it runs where libjpeg may longjmp).
  std::uint8_t exif_[kMaxJpegExifBytes];
  std::size_t exif_size_ = 0;
  bool exif_found_ = false;
  bool created_ = false;
  bool started_ = false;
  bool failed_ = false;  // libjpeg's state is unusable after a failed step
  bool invert_ = false;
  int rows_read_ = 0;
};

void JpegDecoder::create(void* self) {
  auto* d = static_cast<JpegDecoder*>(self);
  d->cinfo_.err = &d->err_.pub;
  jpeg_create_decompress(&d->cinfo_);
  d->created_ = true;
  d->cinfo_.client_data = d;
  jpeg_stdio_src(&d->cinfo_, d->file_.get());
  // APP1 segments are read by us, one at a time: libjpeg's saved-marker
  // list is appended to by walking it, which makes many segments cost time
  // in the square of their number.
  jpeg_set_marker_processor(&d->cinfo_, JPEG_APP0 + 1, read_app1);
}

// libjpeg's stdio source never suspends; at the end of the file it warns
// (which fails the read, see on_emit_message) and supplies an end marker.
std::uint8_t next_byte(j_decompress_ptr cinfo) {
  jpeg_source_mgr* src = cinfo->src;
  if (src->bytes_in_buffer == 0) (*src->fill_input_buffer)(cinfo);
  --src->bytes_in_buffer;
  return *src->next_input_byte++;
}

void copy_bytes(j_decompress_ptr cinfo, std::uint8_t* to, std::size_t count) {
  jpeg_source_mgr* src = cinfo->src;
  while (count > 0) {
    if (src->bytes_in_buffer == 0) (*src->fill_input_buffer)(cinfo);
    const std::size_t piece = std::min(count, src->bytes_in_buffer);
    std::memcpy(to, src->next_input_byte, piece);
    src->next_input_byte += piece;
    src->bytes_in_buffer -= piece;
    to += piece;
    count -= piece;
  }
}

// One APP1 segment: the first that holds an EXIF block is kept, every other
// is passed over. Linear in the segment's length; no allocation.
boolean JpegDecoder::read_app1(j_decompress_ptr cinfo) {
  auto* d = static_cast<JpegDecoder*>(cinfo->client_data);
  std::size_t length = std::size_t(next_byte(cinfo)) << 8;
  length |= next_byte(cinfo);
  if (length < 2) {
    cinfo->err->msg_code = JERR_BAD_LENGTH;
    (*cinfo->err->error_exit)(reinterpret_cast<j_common_ptr>(cinfo));
  }
  std::size_t left = length - 2;
  if (!d->exif_found_ && left >= sizeof kExifPrefix) {
    std::uint8_t prefix[sizeof kExifPrefix];
    copy_bytes(cinfo, prefix, sizeof prefix);
    left -= sizeof prefix;
    if (std::memcmp(prefix, kExifPrefix, sizeof prefix) == 0) {
      copy_bytes(cinfo, d->exif_, left);
      d->exif_size_ = left;
      d->exif_found_ = true;
      return TRUE;
    }
  }
  if (left > 0) (*cinfo->src->skip_input_data)(cinfo, long(left));
  return TRUE;
}

// The coefficients that libjpeg holds for the whole image when the file
// has several scans: each component's blocks, rounded up to whole MCU rows
// and columns, at 64 two-byte coefficients a block.
std::uint64_t JpegDecoder::coefficient_bytes() const {
  if (!jpeg_has_multiple_scans(const_cast<j_decompress_ptr>(&cinfo_))) return 0;
  std::uint64_t bytes = 0;
  for (int c = 0; c < cinfo_.num_components; ++c) {
    const jpeg_component_info& comp = cinfo_.comp_info[c];
    const std::uint64_t h = std::uint64_t(comp.h_samp_factor), v = std::uint64_t(comp.v_samp_factor);
    const std::uint64_t cols = (std::uint64_t(comp.width_in_blocks) + h - 1) / h * h;
    const std::uint64_t rows = (std::uint64_t(comp.height_in_blocks) + v - 1) / v * v;
    bytes += cols * rows * DCTSIZE2 * sizeof(JCOEF);
  }
  return bytes;
}

void JpegDecoder::read_header(void* self) {
  auto* d = static_cast<JpegDecoder*>(self);
  // require_image: a tables-only stream is an error ("contains no image").
  jpeg_read_header(&d->cinfo_, TRUE);
}

void JpegDecoder::start(void* self) { jpeg_start_decompress(&static_cast<JpegDecoder*>(self)->cinfo_); }

void JpegDecoder::scanlines(void* arg) {
  auto* r = static_cast<Rows*>(arg);
  // Up to one iMCU row at a time (16 lines at most with 2x2 subsampling),
  // straight into the caller's rows.
  JSAMPROW rows[16];
  while (r->done < r->count) {
    const int batch = r->count - r->done < 16 ? r->count - r->done : 16;
    for (int i = 0; i < batch; ++i) rows[i] = r->dst + std::size_t(r->done + i) * r->stride;
    const int got = int(jpeg_read_scanlines(r->cinfo, rows, JDIMENSION(batch)));
    if (got == 0) return;  // only a suspending source does this; stdio never suspends
    r->done += got;
  }
}

void JpegDecoder::finish(void* self) { jpeg_finish_decompress(&static_cast<JpegDecoder*>(self)->cinfo_); }

// libjpeg's stdio source takes a failed read for the end of the file
// ("Empty input file", "Premature end of JPEG file"). Where the stream saw
// a read error, errno still holds the system's words for it, which libjpeg
// passes no call on the way back here that could change.
void JpegDecoder::fail(const char* doing) const {
  if (std::ferror(file_.get())) throw_errno(doing, errno ? errno : EIO);
  throw_jpeg(err_, doing);
}

void JpegDecoder::open() {
  if (!run_guarded(err_, create, this)) fail("reading JPEG");
  if (!run_guarded(err_, read_header, this)) fail("reading JPEG header");
  // The rows are streamed; what a file with several scans makes libjpeg
  // hold whole is bounded by the budget when the decode starts.
  check_sides(cinfo_.image_width, cinfo_.image_height);

  header_.format = Format::jpeg;
  header_.width = int(cinfo_.image_width);
  header_.height = int(cinfo_.image_height);
  switch (cinfo_.jpeg_color_space) {
    case JCS_GRAYSCALE:
      cinfo_.out_color_space = JCS_GRAYSCALE;
      header_.pixels = {ColorModel::gray, 8};
      break;
    case JCS_CMYK:
    case JCS_YCCK:
      cinfo_.out_color_space = JCS_CMYK;
      header_.pixels = {ColorModel::cmyk, 8};
      invert_ = cinfo_.saw_Adobe_marker;
      break;
    default:
      // YCbCr, RGB, and anything else libjpeg can turn into RGB; what it
      // cannot is reported by jpeg_start_decompress on the first read.
      cinfo_.out_color_space = JCS_RGB;
      header_.pixels = {ColorModel::rgb, 8};
      break;
  }

  header_.exif.assign(exif_, exif_ + exif_size_);
  header_.held_bytes = coefficient_bytes();
}

void JpegDecoder::read_rows(std::uint8_t* dst, std::size_t stride, int count) {
  if (failed_) throw Error(ErrorKind::malformed, "reading JPEG: the decoder has already failed");
  if (count < 0 || count > header_.height - rows_read_) {
    throw Error(ErrorKind::malformed, "reading JPEG: asked for rows past the end of the image");
  }
  // Any throw from here on leaves the decoder failed; a complete read clears it.
  failed_ = true;
  if (!started_) {
    // Every scan makes libjpeg go over all the blocks of its components, so
    // what the scans cost is counted, from the markers alone, before any of
    // them is decoded. Counted here, not on opening, the walk over the
    // whole file costs nothing to a file that is skipped, nor to the other
    // jobs waiting for their turn to open.
    check_jpeg_scans(file_.get(), "reading JPEG");
    // The decoder's buffers (for a progressive file, the whole image's
    // coefficients) are allocated here, on the first request for pixels.
    check_budget(header_.held_bytes, "reading JPEG: the coefficients of its scans");
    if (!run_guarded(err_, start, this)) fail("reading JPEG");
    started_ = true;
    if (cinfo_.output_width != JDIMENSION(header_.width) ||
        cinfo_.output_components != header_.pixels.channels()) {
      throw Error(ErrorKind::malformed, "reading JPEG: decoded size or layout differs from the header");
    }
  }
  Rows rows{&cinfo_, dst, stride, count, 0};
  if (!run_guarded(err_, scanlines, &rows)) fail("reading JPEG");
  if (rows.done != count) throw Error(ErrorKind::truncated, "reading JPEG: the data stopped delivering rows");
  rows_read_ += count;
  if (invert_) {
    const std::size_t samples = std::size_t(header_.width) * 4;
    for (int y = 0; y < count; ++y) invert(dst + std::size_t(y) * stride, samples);
  }
  // Reading on to the end marker catches damage after the last row.
  if (rows_read_ == header_.height && !run_guarded(err_, finish, this)) fail("reading JPEG");
  failed_ = false;
}

std::unique_ptr<Decoder> open(File file) {
  auto decoder = std::make_unique<JpegDecoder>(std::move(file));
  decoder->open();
  return decoder;
}

bool sniff(std::span<const std::uint8_t> head) {
  return head.size() >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF;
}

// ---------------------------------------------------------------------------
// Encoder

struct Encoding {
  jpeg_compress_struct cinfo;
  ErrorExit err;
  const Image* image;
  std::FILE* out;
  const std::uint8_t* app1;  // "Exif\0\0" + block, or null
  unsigned app1_size;
  std::uint8_t* flipped;     // one row of inverted CMYK, or null
  unsigned rows_ready;       // write_rows writes up to this row
  bool created;
};

// The steps of a compression, each run guarded, so that whatever makes the
// rows between them runs outside any setjmp.
void start_compress(void* arg) {
  auto* e = static_cast<Encoding*>(arg);
  j_compress_ptr cinfo = &e->cinfo;
  cinfo->err = &e->err.pub;
  jpeg_create_compress(cinfo);
  e->created = true;
  jpeg_stdio_dest(cinfo, e->out);

  const Image& image = *e->image;
  cinfo->image_width = JDIMENSION(image.width());
  cinfo->image_height = JDIMENSION(image.height());
  switch (image.format().model) {
    case ColorModel::gray: cinfo->in_color_space = JCS_GRAYSCALE; cinfo->input_components = 1; break;
    case ColorModel::cmyk: cinfo->in_color_space = JCS_CMYK; cinfo->input_components = 4; break;
    default: cinfo->in_color_space = JCS_RGB; cinfo->input_components = 3; break;
  }
  jpeg_set_defaults(cinfo);  // and nothing more: libjpeg's own quality and tables
  jpeg_start_compress(cinfo, TRUE);
  if (e->app1) jpeg_write_marker(cinfo, JPEG_APP0 + 1, e->app1, e->app1_size);
}

void write_rows(void* arg) {
  auto* e = static_cast<Encoding*>(arg);
  j_compress_ptr cinfo = &e->cinfo;
  const Image& image = *e->image;
  const std::size_t row_bytes = std::size_t(image.width()) * image.format().channels();
  while (cinfo->next_scanline < e->rows_ready) {
    const std::uint8_t* src = image.row(int(cinfo->next_scanline));
    JSAMPROW row = const_cast<JSAMPROW>(src);  // libjpeg only reads input rows
    if (e->flipped) {
      // Written with an Adobe marker (libjpeg's default for CMYK), so stored
      // inverted as Adobe's readers expect.
      for (std::size_t i = 0; i < row_bytes; ++i) e->flipped[i] = std::uint8_t(255 - src[i]);
      row = e->flipped;
    }
    jpeg_write_scanlines(cinfo, &row, 1);
  }
}

void finish_compress(void* arg) { jpeg_finish_compress(&static_cast<Encoding*>(arg)->cinfo); }

// A compression from start to finish, rows written as they are taken.
class JpegWriter final : public RowWriter {
 public:
  JpegWriter(const Image& image, std::span<const std::uint8_t> exif, std::FILE* out) {
    const PixelFormat f = image.format();
    if (f.depth != 8 || (f.model != ColorModel::gray && f.model != ColorModel::rgb && f.model != ColorModel::cmyk)) {
      throw Error(ErrorKind::unsupported, "writing JPEG: JPEG holds 8-bit gray, RGB or CMYK only");
    }
    if (exif.size() > kMaxJpegExifBytes) {
      throw Error(ErrorKind::too_big, "writing JPEG: the EXIF block of " + std::to_string(exif.size()) +
                                          " bytes does not fit in a JPEG APP1 segment (at most " +
                                          std::to_string(kMaxJpegExifBytes) + " bytes)");
    }
    if (!exif.empty()) {
      app1_.assign(std::begin(kExifPrefix), std::end(kExifPrefix));
      app1_.insert(app1_.end(), exif.begin(), exif.end());
    }
    if (f.model == ColorModel::cmyk) flipped_.resize(std::size_t(image.width()) * 4);
    install(e_.err);
    e_.image = &image;
    e_.out = out;
    e_.app1 = app1_.empty() ? nullptr : app1_.data();
    e_.app1_size = unsigned(app1_.size());
    e_.flipped = flipped_.empty() ? nullptr : flipped_.data();
    try {
      step(start_compress);
    } catch (...) {
      // No destructor runs for an object whose constructor throws.
      if (e_.created) jpeg_destroy_compress(&e_.cinfo);
      throw;
    }
  }
  ~JpegWriter() override {
    if (e_.created) jpeg_destroy_compress(&e_.cinfo);
  }
  JpegWriter(const JpegWriter&) = delete;
  JpegWriter& operator=(const JpegWriter&) = delete;

  void take(int rows) override {
    e_.rows_ready = unsigned(std::clamp(rows, 0, e_.image->height()));
    step(write_rows);
  }
  void finish() override { step(finish_compress); }

 private:
  // libjpeg's state after a failure is good for nothing but destroying it.
  void step(void (*compress)(void*)) {
    if (failed_) throw Error(ErrorKind::io, "writing JPEG: the encoder has already failed");
    if (!run_guarded(e_.err, compress, &e_)) {
      failed_ = true;
      throw_jpeg(e_.err, "writing JPEG");
    }
  }

  std::vector<std::uint8_t> app1_;     // "Exif\0\0" + block, or empty
  std::vector<std::uint8_t> flipped_;  // one row of inverted CMYK, or empty
  Encoding e_{};                       // points into both, and stays where it is
  bool failed_ = false;
};

std::unique_ptr<RowWriter> start_writer(const Image& image, std::span<const std::uint8_t> exif, std::FILE* out) {
  return std::make_unique<JpegWriter>(image, exif, out);
}

void encode(const Image& image, std::span<const std::uint8_t> exif, std::FILE* out) {
  JpegWriter writer(image, exif, out);
  writer.take(image.height());
  writer.finish();
}

// Alpha is composited away and 16 bits become 8; CMYK stays CMYK.
PixelFormat writable(PixelFormat have) {
  switch (have.model) {
    case ColorModel::gray:
    case ColorModel::gray_alpha: return {ColorModel::gray, 8};
    case ColorModel::cmyk: return {ColorModel::cmyk, 8};
    default: return {ColorModel::rgb, 8};
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Codec row

const Codec& jpeg_codec() {
  static const Codec codec{
      .format = Format::jpeg, .name = "JPEG", .sniff = sniff, .open = open, .writable = writable,
      // libjpeg's own limit; the encoder streams the rows.
      .max_side = int(JPEG_MAX_DIMENSION),
      // One APP1 segment holds the block.
      .exif = ExifKept::whole_block, .max_exif = kMaxJpegExifBytes,
      .encode = encode, .start_writer = start_writer};
  return codec;
}

}  // namespace imaging
