// The walk over a JPEG stream's markers that bounds what its scans cost.
//
// Markers are found the way libjpeg finds them: an FF byte, any number of
// FF fill bytes, then a code. Inside entropy-coded data an FF is followed by
// 00 (a stuffed data byte) or by a restart marker, neither of which ends the
// data, so looking for the next marker passes over a scan's data and its
// restarts as it passes over junk between segments.

#include "imaging/formats/jpeg_scans.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "imaging/error.h"

namespace imaging {
namespace {

static_assert(kMaxJpegPasses == 16, "the words in too_many_passes name the limit");

[[noreturn]] void too_many_passes(std::string_view doing) {
  throw Error(ErrorKind::too_big,
              std::string(doing) + ": its scans would decode the image more than 16 times over, the most a JPEG is read with");
}

// The stream's bytes, front to back, from memory or from a file in pieces.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : at_(bytes.data()), end_(bytes.data() + bytes.size()) {}
  // At most `length` bytes of `file`, from where it stands.
  Reader(std::FILE* file, std::uint64_t length, std::string_view doing)
      : file_(file), left_(length), doing_(doing), piece_(std::size_t{1} << 16) {}

  // The next byte, or -1 at the end of the stream.
  int next() {
    if (at_ == end_ && !refill()) return -1;
    return *at_++;
  }

  // Passes over everything up to and including the next FF byte; false when
  // the stream ends first.
  bool past_next_ff() {
    for (;;) {
      if (at_ != end_) {
        if (const void* ff = std::memchr(at_, 0xFF, std::size_t(end_ - at_))) {
          at_ = static_cast<const std::uint8_t*>(ff) + 1;
          return true;
        }
        at_ = end_;
      }
      if (!refill()) return false;
    }
  }

  // Passes over `count` bytes; false when the stream ends first.
  bool skip(std::size_t count) {
    while (count > std::size_t(end_ - at_)) {
      count -= std::size_t(end_ - at_);
      at_ = end_;
      if (!refill()) return false;
    }
    at_ += count;
    return true;
  }

  // Reads `count` bytes into `to`; false when the stream ends first.
  bool read(std::uint8_t* to, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      const int byte = next();
      if (byte < 0) return false;
      to[i] = std::uint8_t(byte);
    }
    return true;
  }

 private:
  bool refill() {
    if (!file_ || left_ == 0) return false;
    errno = 0;
    const std::size_t want = std::size_t(std::min<std::uint64_t>(piece_.size(), left_));
    const std::size_t got = std::fread(piece_.data(), 1, want, file_);
    if (got == 0) {
      if (std::ferror(file_)) throw_errno(std::string(doing_), errno ? errno : EIO);
      return false;
    }
    left_ -= got;
    at_ = piece_.data();
    end_ = at_ + got;
    return true;
  }

  const std::uint8_t* at_ = nullptr;
  const std::uint8_t* end_ = nullptr;
  std::FILE* file_ = nullptr;
  std::uint64_t left_ = 0;
  std::string_view doing_;
  std::vector<std::uint8_t> piece_;
};

struct Component {
  int id;
  std::uint64_t blocks;  // in whole MCU rows and columns, as the decoder holds them
};

bool is_frame_header(int code) {
  // SOF0 to SOF15, less DHT (C4), JPG (C8) and DAC (CC).
  return code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
}

// The components of a frame header's `length - 2` bytes, each with its
// blocks; empty for a header the decoder refuses (it stops there too).
std::vector<Component> read_frame(Reader& in, std::size_t length) {
  std::uint8_t head[6];
  if (length < 8 || !in.read(head, 6)) return {};
  const std::uint32_t height = std::uint32_t(head[1]) << 8 | head[2];
  const std::uint32_t width = std::uint32_t(head[3]) << 8 | head[4];
  const int count = head[5];
  if (width == 0 || height == 0 || count == 0 || length != 8 + 3 * std::size_t(count)) return {};
  std::uint8_t fields[3 * 255];
  if (!in.read(fields, 3 * std::size_t(count))) return {};
  int h_max = 1, v_max = 1;
  for (int c = 0; c < count; ++c) {
    const int h = fields[3 * c + 1] >> 4, v = fields[3 * c + 1] & 15;
    if (h < 1 || h > 4 || v < 1 || v > 4) return {};
    h_max = std::max(h_max, h);
    v_max = std::max(v_max, v);
  }
  // Sides below 2^16 and factors up to 4: every product fits in 40 bits.
  const std::uint64_t mcu_columns = (width + 8 * std::uint32_t(h_max) - 1) / (8 * std::uint32_t(h_max));
  const std::uint64_t mcu_rows = (height + 8 * std::uint32_t(v_max) - 1) / (8 * std::uint32_t(v_max));
  std::vector<Component> components;
  for (int c = 0; c < count; ++c) {
    const std::uint64_t h = fields[3 * c + 1] >> 4, v = fields[3 * c + 1] & 15;
    components.push_back({fields[3 * c], mcu_columns * h * mcu_rows * v});
  }
  return components;
}

// The blocks a scan goes over for the component it names `id`. libjpeg
// renames components whose ids repeat, and refuses an id it does not know;
// either way the largest candidate bounds what the scan can cost.
std::uint64_t scan_blocks_of(const std::vector<Component>& components, int id) {
  std::uint64_t named = 0, largest = 0;
  for (const Component& c : components) {
    if (c.id == id) named = std::max(named, c.blocks);
    largest = std::max(largest, c.blocks);
  }
  return named ? named : largest;
}

void walk(Reader& in, std::string_view doing) {
  if (in.next() != 0xFF || in.next() != 0xD8) return;  // not a JPEG stream: the decoder says so
  std::vector<Component> components;
  std::uint64_t limit = 0, visited = 0;
  for (;;) {
    if (!in.past_next_ff()) return;
    int code = in.next();
    while (code == 0xFF) code = in.next();
    if (code < 0 || code == 0xD9) return;  // the end of the stream, or its end-of-image marker
    // A stuffed data byte, TEM, a restart marker, a repeated start of image:
    // no length follows.
    if (code == 0x00 || code == 0x01 || (code >= 0xD0 && code <= 0xD8)) continue;
    const int high = in.next(), low = in.next();
    if (low < 0) return;
    const std::size_t length = std::size_t(high) << 8 | std::size_t(low);
    if (length < 2) return;  // libjpeg refuses the segment

    if (is_frame_header(code) && components.empty()) {
      components = read_frame(in, length);
      if (components.empty()) return;
      std::uint64_t frame_blocks = 0;
      for (const Component& c : components) frame_blocks += c.blocks;
      limit = frame_blocks * kMaxJpegPasses;
      continue;
    }
    if (code == 0xDA && !components.empty()) {
      // The component count, a selector and tables for each, then the
      // spectral selection and successive approximation; libjpeg refuses
      // any other length, and a count outside 1 to 4.
      std::uint8_t header[12];
      const std::size_t bytes = length - 2;
      if (bytes < 6 || bytes > sizeof header || !in.read(header, bytes)) return;
      const std::size_t count = header[0];
      if (count < 1 || count > 4 || bytes != 2 * count + 4) return;
      for (std::size_t i = 0; i < count; ++i) visited += scan_blocks_of(components, header[1 + 2 * i]);
      if (visited > limit) too_many_passes(doing);
      continue;  // the scan's entropy-coded data follows, and the next marker ends it
    }
    if (!in.skip(length - 2)) return;
  }
}

}  // namespace

void check_jpeg_scans(std::span<const std::uint8_t> stream, std::string_view doing) {
  Reader in(stream);
  walk(in, doing);
}

void check_jpeg_scans(std::FILE* file, std::string_view doing) {
  check_jpeg_scans(file, 0, std::numeric_limits<std::uint64_t>::max(), doing);
}

void check_jpeg_scans(std::FILE* file, std::uint64_t offset, std::uint64_t length, std::string_view doing) {
  const off_t at = ftello(file);
  if (at < 0 || offset > std::uint64_t(std::numeric_limits<off_t>::max()) || fseeko(file, off_t(offset), SEEK_SET) != 0) {
    throw_errno(std::string(doing), errno);
  }
  // Put back where it was on every way out: the decoder reads on from there.
  Reader in(file, length, doing);
  try {
    walk(in, doing);
  } catch (...) {
    fseeko(file, at, SEEK_SET);
    throw;
  }
  if (fseeko(file, at, SEEK_SET) != 0) throw_errno(std::string(doing), errno);
}

}  // namespace imaging
