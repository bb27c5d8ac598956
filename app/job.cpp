// The resize job: one image file scaled to the target width, written beside
// the original or over it, and reported in the log, the counter and the
// status line. The batch runs the jobs' image work on threads of their own
// and reports each outcome here, on Tk's thread.
#include <exception>
#include <string>

#include "app/ornavel.h"
#include "resize/rules.h"
#include "resize/scale.h"
#include "resize/scheduler.h"

namespace ornavel {

void OrnavelApp::_resize(const std::string& filepath, std::int64_t target_w) {
  JobOutcome outcome;
  try {
    outcome.result = scale_file(filepath, target_w, _suffix_var.get().as_bool());
  } catch (...) {
    outcome.error = std::current_exception();
  }
  _report(filepath, target_w, outcome);
}

void OrnavelApp::_report(const std::string& filepath, std::int64_t target_w, const JobOutcome& outcome) {
  // Names are shown with their invalid bytes and control characters made
  // visible, so that every file is one log line that no name can forge.
  const std::string name = printable(base_name(filepath));
  // Whatever failed in this file's work is this file's err line; the batch
  // goes on with the next path.
  try {
    if (outcome.error) std::rethrow_exception(outcome.error);
    const ScaleResult& result = outcome.result;
    if (result.skipped) {
      _log_msg("Already " + std::to_string(target_w) + "px - skipped: " + name, "skip");
      return;
    }
    ++_processed;
    _counter_var.set(counter_text(_processed));
    _status_var.set("Last: " + name);
    _log_msg("\u2713  " + name + "  \u2192  " + std::to_string(target_w) + "\u00d7" + std::to_string(result.height) +
                 "px  \u2192  " + printable(base_name(result.out_path)),
             "ok");
  } catch (const std::exception& e) {
    _log_msg("\u2717  " + name + ": " + printable(e.what()), "err");
  }
}

}  // namespace ornavel
