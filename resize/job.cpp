// The resize job: one image file scaled to the target width, written beside
// the original or over it, and reported in the log, the counter and the
// status line.
#include <exception>
#include <memory>
#include <string>

#include "app/ornavel.h"
#include "imaging/error.h"
#include "imaging/io.h"
#include "imaging/limits.h"
#include "imaging/resample.h"
#include "resize/rules.h"

namespace ornavel {

void OrnavelApp::_resize(const std::string& filepath, std::int64_t target_w) {
  const std::string name(base_name(filepath));
  // Whatever fails in this file's work is this file's err line; the batch
  // goes on with the next path.
  try {
    // Only the header is read here, so a file already at the width is
    // skipped without a pixel decoded. The decoder closes the file on every
    // way out of this block.
    std::unique_ptr<imaging::Decoder> decoder = imaging::open_image(filepath);
    const imaging::Header& header = decoder->header();
    if (header.width == target_w) {
      _log_msg("Already " + std::to_string(target_w) + "px - skipped: " + name, "skip");
      return;
    }

    const std::int64_t new_h = new_height(header.width, header.height, target_w);
    // A width or height that no image can have (0, or over the limit) is
    // refused here with the limit's own words, before it is narrowed to int.
    imaging::check_size(target_w, new_h);
    const imaging::Image resized = imaging::resample_rows(
        header.width, header.height, header.pixels,
        [&](std::uint8_t* dst, std::size_t stride, int count) { decoder->read_rows(dst, stride, count); },
        int(target_w), int(new_h));

    const std::string out_path = output_path(filepath, _suffix_var.get().as_bool());
    // write_image replaces an existing file only with a complete new one, so
    // writing over the original never loses it to a failed write.
    imaging::write_image(out_path, resized, header.exif);
    decoder.reset();

    ++_processed;
    _counter_var.set(counter_text(_processed));
    _status_var.set("Last: " + name);
    _log_msg("\u2713  " + name + "  \u2192  " + std::to_string(target_w) + "\u00d7" + std::to_string(new_h) +
                 "px  \u2192  " + std::string(base_name(out_path)),
             "ok");
  } catch (const std::exception& e) {
    _log_msg("\u2717  " + name + ": " + e.what(), "err");
  }
}

}  // namespace ornavel
