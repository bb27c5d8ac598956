// The batch run: one drop's paths, checked against the width once, and their
// jobs started side by side by the batch scheduler; then each entry in drop
// order gets its line, a job's when its _resize has waited for it, so every
// line is logged here, on Tk's thread, in that order.
#include <deque>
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
  std::vector<std::string> paths(files.size()), jobs;
  for (std::size_t i = 0; i < files.size(); ++i) {
    paths[i] = clean_path(files[i]);
    if (const std::string_view problem = drop_entry_problem(paths[i]); !problem.empty()) {
      lines[i] = {entry_problem_line(paths[i], problem), "err"};
    } else if (!is_supported(paths[i])) {
      lines[i] = {unsupported_line(paths[i]), "skip"};
    } else {
      jobs.push_back(paths[i]);
    }
  }
  // The drop's jobs, each taken by its _resize. On every way out the rest
  // go, and with them the jobs not yet started.
  struct Jobs {
    std::deque<JobHandle>& handles;
    ~Jobs() { handles.clear(); }
  } started{_jobs};
  for (JobHandle& job : run_jobs(jobs, *width, _suffix_var.get().as_bool())) _jobs.push_back(std::move(job));
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (lines[i].text.empty()) {
      _resize(paths[i], *width);
    } else {
      _log_msg(lines[i].text, lines[i].tag);
    }
  }
}

}  // namespace ornavel
