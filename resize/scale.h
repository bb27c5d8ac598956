#pragma once
// The image work of the resize job, without the window: open, the skip test,
// the new height, resampling, the output path and the write. The batch
// scheduler (scheduler.h) runs each job; the window reports its outcome.
//
// One job runs on one worker of the shared pool: the source is decoded in
// bands, the resampler takes each band and makes the output rows it
// completes, and the encoder writes them as they come. While a band is
// resampled, the next one is decoded ahead as a task of the pool, on a
// second thread when a worker is free (fewer jobs run than there are
// cores) and by the job itself otherwise. Memory holds two bands of the
// source, the output and the encoder's own, never the decoded source.

#include <cstdint>
#include <memory>
#include <string>

namespace imaging {
class Decoder;
}

namespace ornavel {

struct ScaleResult {
  bool skipped = false;     // already at the target width: nothing decoded or written
  std::int64_t height = 0;  // the new height
  std::string out_path;     // where the result was written
};

// One file's job, opened: the header read, the skip test made and the output
// path chosen, no pixel decoded. The file stays open until the job is
// destroyed.
class ScaleJob {
 public:
  // Throws imaging::Error (or another std::exception) with the failure's
  // own words.
  ScaleJob(const std::string& path, std::int64_t target_w, bool add_suffix);
  ~ScaleJob();
  ScaleJob(const ScaleJob&) = delete;
  ScaleJob& operator=(const ScaleJob&) = delete;

  // The result as far as it is known: skipped, or the height and the path
  // to be written.
  const ScaleResult& result() const { return result_; }

  // About the most memory run() will hold at once, in bytes: 0 for a skip.
  std::uint64_t peak_bytes() const;

  // Decodes, resamples and writes beside the source with "_resized" or over
  // it; nothing for a skip. Throws as the constructor does.
  ScaleResult run();

 private:
  std::unique_ptr<imaging::Decoder> decoder_;
  std::int64_t target_w_;
  ScaleResult result_;
  std::string write_path_;        // the output, or a symlink's target written over
  std::uint64_t held_bytes_ = 0;  // what the job holds whole, by check_job
};

}  // namespace ornavel
