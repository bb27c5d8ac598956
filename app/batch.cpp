// The batch run: one drop's paths, checked against the width once, and their
// jobs run side by side by the batch scheduler, which hands the outcomes back
// in drop order; every line is logged here, on Tk's thread, in that order.
#include <string>
#include <vector>

#include "app/ornavel.h"
#include "resize/rules.h"
#include "resize/scheduler.h"

namespace ornavel {

void OrnavelApp::_process_files(const std::vector<std::string>& files) {
  const std::optional<std::int64_t> width = parse_width(_width_var.get().str());
  if (!width || *width < 1) {
    // The box is modal: the call returns once the user has closed it.
    tk::call(root.interp(), {"tk_messageBox", "-icon", "error", "-type", "ok", "-title", "Invalid width",
                             "-message", "Please enter a positive integer for target width."});
    return;
  }
  // Each entry is a job, or a line of its own: an entry that names no file
  // we may read, or one of a format we do not handle. The lines are logged
  // between the outcomes of the jobs around them.
  std::vector<OrnavelApp::LogLine> lines(files.size());
  std::vector<std::string> jobs;
  std::vector<std::size_t> entry_of_job;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string path = clean_path(files[i]);
    if (const std::string_view problem = drop_entry_problem(path); !problem.empty()) {
      lines[i] = {entry_problem_line(path, problem), "err"};
    } else if (!is_supported(path)) {
      lines[i] = {unsupported_line(path), "skip"};
    } else {
      jobs.push_back(path);
      entry_of_job.push_back(i);
    }
  }
  std::size_t logged = 0;
  const auto log_lines_before = [&](std::size_t end) {
    for (; logged < end; ++logged) {
      if (!lines[logged].text.empty()) _log_msg(lines[logged].text, lines[logged].tag);
    }
  };
  run_jobs(jobs, *width, _suffix_var.get().as_bool(), [&](std::size_t job, const JobOutcome& outcome) {
    log_lines_before(entry_of_job[job]);
    _report(jobs[job], *width, outcome);
    ++logged;
  });
  log_lines_before(files.size());
}

}  // namespace ornavel
