#include "resize/scale.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "imaging/error.h"
#include "imaging/io.h"
#include "imaging/limits.h"
#include "imaging/parallel.h"
#include "imaging/replace.h"
#include "imaging/resample/resample.h"
#include "resize/rules.h"

namespace ornavel {
namespace {

// The source is decoded in bands of this many rows.
constexpr int kBandRows = 16;
// What a job holds besides what it holds whole (see check_job) and its two
// bands: the resampler's ring of filtered rows and the encoder's buffers
// (PNG's compressed pieces, libjpeg's), a few megabytes each at most.
constexpr std::uint64_t kJobOverhead = std::uint64_t(16) << 20;

// The source's bands, top to bottom, each decoded while the one before it
// is resampled: band k + 1 is a task of the pool, started when band k is
// handed out, into the other of two buffers. Only one task touches the
// decoder at a time, and each is waited for before its buffer is read.
class Bands {
 public:
  Bands(imaging::Decoder& decoder, int height, std::size_t stride)
      : decoder_(decoder), height_(height), stride_(stride) {
    for (std::vector<std::uint8_t>& buffer : buffers_) buffer.resize(stride * std::size_t(kBandRows));
  }
  // A band still being decoded is waited for: it writes into this object.
  ~Bands() { ahead_.reset(); }

  int count() const { return (height_ + kBandRows - 1) / kBandRows; }
  int rows_in(int band) const { return std::min(kBandRows, height_ - band * kBandRows); }

  // The next band's rows, once decoded. Throws the decoder's error.
  const std::uint8_t* next() {
    const int band = next_++;
    if (ahead_) {
      ahead_->wait();
      ahead_.reset();
    } else {
      decode(band);
    }
    imaging::stall();
    if (const int ahead = next_; ahead < count()) ahead_.emplace([this, ahead] { decode(ahead); });
    return buffers_[std::size_t(band % 2)].data();
  }

 private:
  void decode(int band) {
    decoder_.read_rows(buffers_[std::size_t(band % 2)].data(), stride_, rows_in(band));
  }

  imaging::Decoder& decoder_;
  const int height_;
  const std::size_t stride_;
  std::vector<std::uint8_t> buffers_[2];
  int next_ = 0;  // the band next() hands out next
  std::optional<imaging::Task> ahead_;
};

}  // namespace

ScaleJob::ScaleJob(const std::string& path, std::int64_t target_w, bool add_suffix)
    : decoder_(imaging::open_image(path)), target_w_(target_w) {
  // Only the header is read here, so a file already at the width is skipped
  // without a pixel decoded. The decoder closes the file on every way out.
  const imaging::Header& header = decoder_->header();
  if (header.width == target_w) {
    result_ = {.skipped = true, .height = header.height, .out_path = {}};
    return;
  }
  // A width over the widest image is refused in words, not by its number:
  // the width text reads every such number as kWidthTooLarge, which the
  // user may never have typed.
  if (target_w > imaging::kMaxSide) {
    throw imaging::Error(imaging::ErrorKind::too_big, "target width too large: an image is at most " +
                                                          std::to_string(imaging::kMaxSide) + " pixels wide");
  }
  const std::int64_t new_h = new_height(header.width, header.height, target_w);
  result_ = {.skipped = false, .height = new_h, .out_path = output_path(path, add_suffix)};
  // Over the source, the image that the dropped name shows is replaced: a
  // symlink stays a link, and its target is written, in its own folder.
  write_path_ = add_suffix ? result_.out_path : imaging::link_target(result_.out_path);
  // Everything knowable from the header, the new size and the output's
  // name (a size no image or no output format can have, an EXIF block the
  // output cannot carry, the memory budget) is refused here with words,
  // before a pixel is decoded and before the size is narrowed to int.
  held_bytes_ = imaging::check_job(header, target_w, new_h, write_path_);
}

ScaleJob::~ScaleJob() = default;

std::uint64_t ScaleJob::peak_bytes() const {
  if (result_.skipped) return 0;
  // The two bands grow with the source's width: 32 MiB for the widest
  // float RGBA source.
  const imaging::Header& header = decoder_->header();
  const std::uint64_t bands = 2 * std::uint64_t(kBandRows) * std::uint64_t(header.width) * header.pixels.bytes_per_pixel();
  return held_bytes_ + bands + kJobOverhead;
}

ScaleResult ScaleJob::run() {
  if (result_.skipped) return result_;
  const imaging::Header& header = decoder_->header();
  imaging::Image resized(int(target_w_), int(result_.height), header.pixels);
  imaging::Resampler resampler(header.width, header.height, header.pixels, resized);
  const std::size_t stride = std::size_t(header.width) * header.pixels.bytes_per_pixel();
  Bands bands(*decoder_, header.height, stride);
  // Each band makes the output rows it completes, and the encoder writes
  // them before the next band is taken: a failed write ends the loop there,
  // and no band is decoded after it but the one already under way.
  imaging::write_image(write_path_, resized, header.exif, [&](const imaging::RowsMade& made) {
    for (int band = 0; band < bands.count(); ++band) made(resampler.push(bands.next(), stride, bands.rows_in(band)));
  });
  return result_;
}

}  // namespace ornavel
