#include "resize/scale.h"

#include <memory>

#include "imaging/io.h"
#include "imaging/limits.h"
#include "imaging/resample.h"
#include "resize/rules.h"

namespace ornavel {

ScaleResult scale_file(const std::string& path, std::int64_t target_w, bool add_suffix) {
  // Only the header is read here, so a file already at the width is skipped
  // without a pixel decoded. The decoder closes the file on every way out.
  std::unique_ptr<imaging::Decoder> decoder = imaging::open_image(path);
  const imaging::Header& header = decoder->header();
  if (header.width == target_w) return {.skipped = true, .height = header.height, .out_path = {}};

  const std::int64_t new_h = new_height(header.width, header.height, target_w);
  // A width or height that no image can have (0, or over the limit) is
  // refused here with the limit's own words, before it is narrowed to int.
  imaging::check_size(target_w, new_h);
  // The decoder feeds the resampler row by row, so the source is never held
  // whole.
  const imaging::Image resized = imaging::resample_rows(
      header.width, header.height, header.pixels,
      [&](std::uint8_t* dst, std::size_t stride, int count) { decoder->read_rows(dst, stride, count); },
      int(target_w), int(new_h));

  ScaleResult result{.skipped = false, .height = new_h, .out_path = output_path(path, add_suffix)};
  // write_image replaces an existing file only with a complete new one, so
  // writing over the original never loses it to a failed write. The EXIF
  // block is read after the last row: a PNG may keep it after the pixels.
  imaging::write_image(result.out_path, resized, header.exif);
  return result;
}

}  // namespace ornavel
