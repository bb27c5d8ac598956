#include "imaging/path.h"

namespace imaging {

std::string_view base_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string folder_of(std::string_view path) {
  std::string_view folder = path.substr(0, std::size_t(base_name(path).data() - path.data()));
  while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  return folder.empty() ? std::string(".") : std::string(folder);
}

std::string_view suffix_of(std::string_view name) {
  const auto start = name.find_first_not_of('.');
  if (start == std::string_view::npos) return {};
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot < start) return {};
  return name.substr(dot);
}

std::string_view stem_of(std::string_view name) { return name.substr(0, name.size() - suffix_of(name).size()); }

}  // namespace imaging
