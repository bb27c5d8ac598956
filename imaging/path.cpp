#include "imaging/path.h"

#include <algorithm>

namespace imaging {

namespace {

#ifdef _WIN32
bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_drive(std::string_view path, std::size_t at) {
  if (path.size() < at + 2 || path[at + 1] != ':') return false;
  const char c = path[at];
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The end of the component of `path` that starts at `at`: the separator
// after it, or the end.
std::size_t component_end(std::string_view path, std::size_t at) {
  while (at < path.size() && !is_separator(path[at])) ++at;
  return at;
}

// The root of a path, which no base name or folder cuts into, with its
// separator where it has one: "C:\" or "C:" (that drive's current folder),
// "\\server\share\", "\\?\C:\", "\\?\UNC\server\share\", "\\.\device\", or
// a lone "\" (the current drive's root).
std::size_t root_length(std::string_view path) {
  std::size_t end = 0;
  if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
    std::size_t at = 2;
    if (path.size() >= 4 && (path[2] == '?' || path[2] == '.') && is_separator(path[3])) {
      at = 4;
      if (is_drive(path, at)) {
        end = at + 2;
      } else if (path.size() >= at + 4 && path.substr(at, 3) == "UNC" && is_separator(path[at + 3])) {
        end = component_end(path, component_end(path, at + 4) + 1);
      } else {
        end = component_end(path, at);
      }
    } else {
      end = component_end(path, component_end(path, at) + 1);
    }
    end = std::min(end, path.size());
  } else if (is_drive(path, 0)) {
    end = 2;
  }
  if (end < path.size() && is_separator(path[end])) ++end;
  return end;
}

bool absolute(std::string_view path) {
  // Not "C:x.png" (that drive's current folder) nor "\x.png" (the current
  // drive's root): they depend on where the program stands.
  return (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) ||
         (is_drive(path, 0) && path.size() >= 3 && is_separator(path[2]));
}
#else
bool is_separator(char c) { return c == '/'; }

std::size_t root_length(std::string_view path) { return path.starts_with('/') ? 1 : 0; }

bool absolute(std::string_view path) { return path.starts_with('/'); }
#endif

}  // namespace

std::string_view base_name(std::string_view path) {
  const std::size_t root = root_length(path);
  while (path.size() > root && is_separator(path.back())) path.remove_suffix(1);
  std::size_t start = path.size();
  while (start > root && !is_separator(path[start - 1])) --start;
  return path.substr(start);
}

std::string folder_of(std::string_view path) {
  const std::size_t root = root_length(path);
  std::string_view folder = path.substr(0, std::size_t(base_name(path).data() - path.data()));
  while (folder.size() > root && is_separator(folder.back())) folder.remove_suffix(1);
  return folder.empty() ? std::string(".") : std::string(folder);
}

bool is_absolute(std::string_view path) { return absolute(path); }

std::string_view suffix_of(std::string_view name) {
  const auto start = name.find_first_not_of('.');
  if (start == std::string_view::npos) return {};
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot < start) return {};
  return name.substr(dot);
}

std::string_view stem_of(std::string_view name) { return name.substr(0, name.size() - suffix_of(name).size()); }

}  // namespace imaging
