#include "resize/scale.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "imaging/error.h"
#include "imaging/io.h"
#include "imaging/limits.h"
#include "imaging/replace.h"
#include "imaging/resample.h"
#include "resize/rules.h"

namespace ornavel {
namespace {

// Where the rows of the output stand, between the resampler (which makes
// them) and the writer (which encodes them as they come, on a thread of its
// own, so that encoding overlaps decoding instead of following it).
class RowBoard {
 public:
  explicit RowBoard(int height) : height_(height) {}

  // Thrown to the writer when the rows will never come (the resampler
  // failed) or the write must start over: it abandons the write, and the
  // file at the output path stays as it was.
  struct Abandon {};

  // The resampler's side: the first `rows` rows are final. Calls may come
  // from several threads and out of order; the largest count stands.
  void done(int rows) {
    int seen = done_.load(std::memory_order_relaxed);
    while (rows > seen && !done_.compare_exchange_weak(seen, rows, std::memory_order_release)) {
    }
    if (rows > seen) done_.notify_all();
  }

  // After the resampler has returned with a failure: no done() follows.
  // The count changes too, since a waiter wakes only on a changed value.
  void fail() {
    failed_.store(true, std::memory_order_release);
    done_.store(-1, std::memory_order_release);
    done_.notify_all();
  }

  // The writer's side (an imaging::RowsReady): waits for `rows` rows.
  int wait(int rows) {
    for (;;) {
      if (failed_.load(std::memory_order_acquire)) throw Abandon{};
      const int have = done_.load(std::memory_order_acquire);
      if (have >= rows) return have;
      done_.wait(have, std::memory_order_acquire);
    }
  }

  bool complete() const { return done_.load(std::memory_order_acquire) >= height_; }

 private:
  const int height_;
  std::atomic<int> done_{0};
  std::atomic<bool> failed_{false};
};

}  // namespace

ScaleResult scale_file(const std::string& path, std::int64_t target_w, bool add_suffix) {
  // Only the header is read here, so a file already at the width is skipped
  // without a pixel decoded. The decoder closes the file on every way out.
  std::unique_ptr<imaging::Decoder> decoder = imaging::open_image(path);
  const imaging::Header& header = decoder->header();
  if (header.width == target_w) return {.skipped = true, .height = header.height, .out_path = {}};

  // A width over the widest image is refused in words, not by its number:
  // the width text reads every such number as kWidthTooLarge, which the
  // user may never have typed.
  if (target_w > imaging::kMaxSide) {
    throw imaging::Error(imaging::ErrorKind::too_big, "target width too large: an image is at most " +
                                                          std::to_string(imaging::kMaxSide) + " pixels wide");
  }
  const std::int64_t new_h = new_height(header.width, header.height, target_w);
  ScaleResult result{.skipped = false, .height = new_h, .out_path = output_path(path, add_suffix)};
  // Over the source, the image that the dropped name shows is replaced: a
  // symlink stays a link, and its target is written, in its own folder.
  const std::string write_path = add_suffix ? result.out_path : imaging::link_target(result.out_path);
  // Everything knowable from the header, the new size and the output's
  // name (a size no image or no output format can have, an EXIF block the
  // output cannot carry, the memory budget) is refused here with words,
  // before a pixel is decoded and before the size is narrowed to int.
  imaging::check_job(header, target_w, new_h, write_path);

  // The decoder feeds the resampler row by row, so the source is never held
  // whole, and the writer encodes each output row once it is made.
  imaging::Image resized(int(target_w), int(new_h), header.pixels);
  RowBoard board(resized.height());
  // The EXIF block as the header has it now. A PNG may keep its block after
  // the pixels, where the decoder finds it only with the last row: the
  // writer then starts over with it once every row is made.
  const std::vector<std::uint8_t> exif = header.exif;
  bool restart = false;
  std::exception_ptr write_error;
  std::thread writer([&] {
    try {
      imaging::write_image(write_path, resized, exif, [&](int rows) {
        const int have = board.wait(rows);
        if (have >= resized.height() && decoder->header().exif != exif) throw RowBoard::Abandon{};
        return have;
      });
    } catch (const RowBoard::Abandon&) {
      restart = board.complete();
    } catch (...) {
      write_error = std::current_exception();
    }
  });
  try {
    imaging::resample_rows(
        header.width, header.height, header.pixels,
        [&](std::uint8_t* dst, std::size_t stride, int count) { decoder->read_rows(dst, stride, count); }, resized,
        [&](int rows) { board.done(rows); });
  } catch (...) {
    board.fail();
    writer.join();
    throw;
  }
  writer.join();
  if (write_error) std::rethrow_exception(write_error);
  // write_image replaces an existing file only with a complete new one, so
  // writing over the original never loses it to a failed write.
  if (restart) imaging::write_image(write_path, resized, decoder->header().exif);
  return result;
}

}  // namespace ornavel
