#pragma once
// The image work of the resize job, without the window: open, the skip test,
// the new height, resampling, the output path and the write. The job reports
// its outcome; the benchmark driver times exactly this path.

#include <cstdint>
#include <string>

namespace ornavel {

struct ScaleResult {
  bool skipped = false;     // already at the target width: nothing decoded or written
  std::int64_t height = 0;  // the new height
  std::string out_path;     // where the result was written
};

// Scales the image at `path` to `target_w` pixels wide, aspect kept, and
// writes it beside the source with "_resized" or over it. Throws
// imaging::Error (or another std::exception) with the failure's own words.
ScaleResult scale_file(const std::string& path, std::int64_t target_w, bool add_suffix);

}  // namespace ornavel
