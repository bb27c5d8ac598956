// The resize job: one image file scaled to the target width, written beside
// the original or over it, and reported in the log, the counter and the
// status line. The batch scheduler runs the job's image work on the shared
// pool; its outcome is waited for and reported here, on Tk's thread.
#include <exception>
#include <optional>
#include <string>

#include "app/ornavel.h"
#include "resize/rules.h"
#include "resize/scheduler.h"

namespace ornavel {

void OrnavelApp::_resize(const std::string& filepath, std::int64_t target_w) {
  // The job the drop started for this path, or else one of its own.
  std::optional<JobHandle> job;
  if (!_jobs.empty() && _jobs.front().path() == filepath) {
    job.emplace(std::move(_jobs.front()));
    _jobs.pop_front();
  } else {
    job.emplace(std::move(run_jobs({filepath}, target_w, _suffix_var.get().as_bool()).front()));
  }
  const JobOutcome outcome = job->wait();
  // Whatever failed in this file's work is this file's err line; the batch
  // goes on with the next path.
  try {
    if (outcome.error) std::rethrow_exception(outcome.error);
    const ScaleResult& result = outcome.result;
    if (result.skipped) {
      _log_msg(already_at_width_line(filepath, target_w), "skip");
      return;
    }
    ++_processed;
    _counter_var.set(counter_text(_processed));
    _status_var.set(status_text(filepath));
    _log_msg(written_line(filepath, target_w, result.height, result.out_path), "ok");
  } catch (const std::exception& e) {
    _log_msg(failed_line(filepath, e.what()), "err");
  }
}

}  // namespace ornavel
