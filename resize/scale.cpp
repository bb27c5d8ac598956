#include "resize/scale.h"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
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

// The source is decoded in bands of this many rows, into buffers that hold
// together at most kBandBudget bytes (and at least three bands), so that the
// decoder can run ahead of the resampler by a few bands.
constexpr int kBandRows = 16;
constexpr std::size_t kBandBudget = std::size_t(4) << 20;
// What a job holds besides what it holds whole (see check_job): the bands,
// the resampler's ring and the encoder's pieces, a few megabytes each.
constexpr std::uint64_t kJobOverhead = std::uint64_t(16) << 20;

// The decoded bands between the decoder, on a thread of its own, and the
// resampler, on the job's thread. Everything is under one mutex, and each
// side sleeps on a condition variable until the other has handed over a
// whole band: one notification per band.
class BandQueue {
 public:
  // Thrown to the resampler's side when no more bands will come (the
  // decoder failed): it abandons the write, the file at the output path
  // stays as it was, and the job fails with the decoder's error.
  struct Abandon {};

  BandQueue(int height, std::size_t stride) : height_(height), stride_(stride) {
    const std::size_t band_bytes = stride * std::size_t(kBandRows);
    const int wanted = int(std::clamp<std::size_t>(kBandBudget / band_bytes, 3, 64));
    buffers_.resize(std::size_t(std::min(wanted, bands())));
  }

  int bands() const { return (height_ + kBandRows - 1) / kBandRows; }
  int rows_in(int band) const { return std::min(kBandRows, height_ - band * kBandRows); }

  // The decoder's side: the memory for band `band`, once its buffer is free,
  // or null when the resampler's side has stopped.
  std::uint8_t* claim(int band) {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [&] { return stopped_ || band - released_ < int(buffers_.size()); });
    if (stopped_) return nullptr;
    std::vector<std::uint8_t>& memory = buffers_[std::size_t(band) % buffers_.size()];
    lock.unlock();
    // Only this side touches a buffer between claim and publish.
    if (memory.empty()) memory.resize(stride_ * std::size_t(kBandRows));
    return memory.data();
  }

  void publish() {
    imaging::stall();
    {
      std::lock_guard lock(mutex_);
      ++decoded_;
    }
    ready_.notify_one();
  }

  // The decoder failed: no band follows.
  void fail() {
    {
      std::lock_guard lock(mutex_);
      failed_ = true;
    }
    ready_.notify_one();
  }

  // The resampler's side: the next band, once decoded.
  const std::uint8_t* take(int band) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return failed_ || band < decoded_; });
    // A band decoded before the failure is still good, but the job fails
    // anyway: nothing is gained by going on.
    if (failed_) throw Abandon{};
    const std::uint8_t* rows = buffers_[std::size_t(band) % buffers_.size()].data();
    lock.unlock();
    imaging::stall();
    return rows;
  }

  void release() {
    imaging::stall();
    {
      std::lock_guard lock(mutex_);
      ++released_;
    }
    freed_.notify_one();
  }

  // The resampler's side needs no more bands (it has them all, or has
  // failed): the decoder stops at its next band.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    freed_.notify_one();
  }

 private:
  const int height_;
  const std::size_t stride_;
  std::vector<std::vector<std::uint8_t>> buffers_;
  std::mutex mutex_;
  std::condition_variable ready_, freed_;
  int decoded_ = 0, released_ = 0;  // bands, from the top
  bool failed_ = false, stopped_ = false;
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

std::uint64_t ScaleJob::peak_bytes() const { return result_.skipped ? 0 : held_bytes_ + kJobOverhead; }

ScaleResult ScaleJob::run() {
  if (result_.skipped) return result_;
  const imaging::Header& header = decoder_->header();
  imaging::Image resized(int(target_w_), int(result_.height), header.pixels);
  imaging::Resampler resampler(header.width, header.height, header.pixels, resized);
  const std::size_t stride = std::size_t(header.width) * header.pixels.bytes_per_pixel();
  BandQueue queue(header.height, stride);

  std::exception_ptr read_error, write_error;
  {
    // The decoder's thread, waited for on every way out of the job.
    imaging::Worker reader([&] {
      try {
        for (int band = 0; band < queue.bands(); ++band) {
          std::uint8_t* rows = queue.claim(band);
          if (!rows) return;
          decoder_->read_rows(rows, stride, queue.rows_in(band));
          queue.publish();
        }
      } catch (...) {
        read_error = std::current_exception();
        queue.fail();
      }
    });
    // The encoder asks for rows as it goes; each band taken makes the
    // output rows it completes.
    int next_band = 0;
    const auto make_rows = [&](int rows) {
      while (resampler.rows_made() < rows) {
        const std::uint8_t* band = queue.take(next_band);
        resampler.push(band, stride, queue.rows_in(next_band));
        queue.release();
        ++next_band;
      }
      return resampler.rows_made();
    };
    try {
      imaging::write_image(write_path_, resized, header.exif, make_rows);
    } catch (const BandQueue::Abandon&) {
    } catch (...) {
      write_error = std::current_exception();
    }
    queue.stop();
  }
  // The decoder's failure is the cause of the other side's. write_image
  // replaces an existing file only with a complete new one, so writing over
  // the original never loses it to a failed write.
  if (read_error) std::rethrow_exception(read_error);
  if (write_error) std::rethrow_exception(write_error);
  return result_;
}

std::uint64_t opening_bytes(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return std::min<std::uint64_t>(std::uint64_t(st.st_size), imaging::kMaxExifBytes);
}

ScaleResult scale_file(const std::string& path, std::int64_t target_w, bool add_suffix) {
  ScaleJob job(path, target_w, add_suffix);
  return job.run();
}

}  // namespace ornavel
