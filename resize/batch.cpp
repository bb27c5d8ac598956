// The batch run: one drop's paths, checked against the width once and then
// handled one after the other, in drop order.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "app/ornavel.h"
#include "resize/rules.h"

namespace ornavel {
namespace {

// Braces at the ends of a dropped element are the remains of list quoting and
// are removed, unless the element as it stands names something on disk: a
// file called "photo.jpg}" is that file, and must never become "photo.jpg",
// which is another file (and with the suffix off would be overwritten).
// Only an absolute name is looked up: a relative one is never resolved
// against the working directory.
std::string clean_path(const std::string& element) {
  struct stat st;
  if (drop_entry_problem(element).empty() && ::lstat(element.c_str(), &st) == 0) return element;
  return std::string(strip_braces(element));
}

}  // namespace

void OrnavelApp::_process_files(const std::vector<std::string>& files) {
  const std::optional<std::int64_t> width = parse_width(_width_var.get().str());
  if (!width || *width < 1) {
    // The box is modal: the call returns once the user has closed it.
    tk::call(root.interp(), {"tk_messageBox", "-icon", "error", "-type", "ok", "-title", "Invalid width",
                             "-message", "Please enter a positive integer for target width."});
    return;
  }
  for (const std::string& element : files) {
    const std::string path = clean_path(element);
    if (const std::string_view problem = drop_entry_problem(path); !problem.empty()) {
      _log_msg("\u2717  " + printable(path) + ": " + std::string(problem), "err");
      continue;
    }
    if (!is_supported(path)) {
      _log_msg("Skipped (unsupported format): " + printable(base_name(path)), "skip");
      continue;
    }
    _resize(path, *width);
  }
}

}  // namespace ornavel
