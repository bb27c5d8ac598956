// The road of dropped data to the names the resize job uses. The input is
// read twice: as the text/uri-list a file manager sends, and as the Tcl list
// of paths that reaches the drop handler.
//
// Oracles:
// - every non-empty, non-comment line of the uri list gives one entry, in
//   order, equal to a second reading of the file URI rules; a decoded path
//   starts with "/" and never holds a NUL byte; read as cut in its
//   transfer, the list is said to be cut and loses only a last line that
//   no line end follows;
// - the paths survive the trip through a Tcl list and its split (as they go
//   from the uri list to the drop handler) unchanged, when they are UTF-8;
//   carried as tk::path_obj makes them, every path survives, as the list
//   and as the list's text, whatever its bytes;
// - for every path: the cleaned path has no brace at either end; stem and
//   suffix make up the base name; the output name with the suffix on is
//   never the source itself, lies in the same folder and keeps the
//   extension; the extension check agrees with the codec lookup; and the
//   name as the log shows it is valid UTF-8 without control characters.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz.h"
#include "imaging/io.h"
#include "resize/rules.h"
#include "tk/dnd.h"
#include "tk/interp.h"

namespace {

constexpr std::string_view kHost = "fuzzhost";

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool same_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

int hex(char c) {
  const std::string_view digits = "0123456789abcdef";
  const std::size_t at = digits.find(lower(c));
  return at == std::string_view::npos ? -1 : int(at);
}

// A second reading of one uri-list entry: the path of a file URI naming this
// machine, or the entry as it came.
std::string reference_entry(std::string_view line) {
  if (line.size() < 5 || !same_nocase(line.substr(0, 5), "file:")) return std::string(line);
  std::string_view path = line.substr(5);
  if (path.substr(0, 2) == "//") {
    const std::size_t slash = path.find('/', 2);
    if (slash == std::string_view::npos) return std::string(line);
    const std::string_view host = path.substr(2, slash - 2);
    if (!host.empty() && !same_nocase(host, "localhost") && !same_nocase(host, kHost)) return std::string(line);
    path.remove_prefix(slash);
  }
  if (path.empty() || path[0] != '/') return std::string(line);
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && path.size() - i >= 3 && hex(path[i + 1]) >= 0 && hex(path[i + 2]) >= 0) {
      const char byte = char(hex(path[i + 1]) * 16 + hex(path[i + 2]));
      if (byte == '\0') return std::string(line);
      out += byte;
      i += 2;
    } else {
      out += path[i];
    }
  }
  return out;
}

std::vector<std::string> reference_list(std::string_view text, bool whole) {
  std::vector<std::string> entries;
  std::string line;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() && !whole) break;
    if (i == text.size() || text[i] == '\r' || text[i] == '\n') {
      if (!line.empty() && line[0] != '#') entries.push_back(reference_entry(line));
      line.clear();
    } else {
      line += text[i];
    }
  }
  return entries;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    int more;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      more = 1, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      more = 2, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      more = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (s.size() - i <= std::size_t(more)) return false;
    for (int k = 1; k <= more; ++k) {
      const unsigned char d = static_cast<unsigned char>(s[i + std::size_t(k)]);
      if ((d & 0xC0) != 0x80) return false;
      cp = cp << 6 | (d & 0x3F);
    }
    if ((more == 2 && cp < 0x800) || (more == 3 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += std::size_t(more) + 1;
  }
  return true;
}

void check_names(const std::string& element) {
  using namespace ornavel;
  const std::string_view path = strip_braces(element);
  fuzz::check(path.empty() || (path.front() != '{' && path.front() != '}' && path.back() != '{' && path.back() != '}'),
              "a brace is left at an end of \"" + std::string(path) + "\"");
  const std::string_view name = base_name(path);
  fuzz::check(std::string(stem_of(name)) + std::string(suffix_of(name)) == name,
              "stem and suffix do not make up \"" + std::string(name) + "\"");
  fuzz::check(output_path(path, false) == path, "without the suffix the output is not the source");

  const std::string out = output_path(path, true);
  fuzz::check(out != path, "with the suffix on, the output of \"" + std::string(path) + "\" is the source itself");
  const std::string_view folder = path.substr(0, std::size_t(name.data() - path.data()));
  fuzz::check(out.starts_with(folder) && base_name(out) == out.substr(folder.size()),
              "the output of \"" + std::string(path) + "\" is not in its folder: \"" + out + "\"");
  fuzz::check(is_supported(out) == is_supported(path), "the output of \"" + std::string(path) +
                                                           "\" changed whether its extension is supported");
  const std::string shown = printable(name);
  bool plain = valid_utf8(shown);
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(shown[i]);
    plain = plain && c >= 0x20 && c != 0x7F &&
            !(c == 0xC2 && i + 1 < shown.size() && static_cast<unsigned char>(shown[i + 1]) < 0xA0);
  }
  fuzz::check(plain, "the log shows \"" + std::string(name) + "\" as \"" + shown + "\"");
  // The image library finds the writer by the same rule; it sets no
  // trailing slash aside, so paths ending in one are left out here.
  if (!path.ends_with('/')) {
    fuzz::check(is_supported(path) == (imaging::codec_for_path(path) != nullptr),
                "the extension check and the codec lookup disagree on \"" + std::string(path) + "\"");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const tk::Interp interp;  // initialises Tcl and its encodings
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // As a uri list from a file manager, cut short in its transfer or whole.
  const tk::DroppedList cut = tk::paths_from_uri_list(text, kHost, false);
  const std::vector<std::string> cut_want = reference_list(text, false);
  fuzz::check(cut.cut, "a list whose transfer was cut is not said to be cut");
  fuzz::check(cut.paths == cut_want, "the cut uri list gave " + std::to_string(cut.paths.size()) + " entries, want " +
                                         std::to_string(cut_want.size()) + " or other entries");
  const tk::DroppedList list = tk::paths_from_uri_list(text, kHost, true);
  const std::vector<std::string>& paths = list.paths;
  const std::vector<std::string> want = reference_list(text, true);
  fuzz::check(!list.cut, "a whole list of " + std::to_string(paths.size()) + " entries is said to be cut");
  fuzz::check(paths.size() == want.size(),
              "the uri list gave " + std::to_string(paths.size()) + " entries, want " + std::to_string(want.size()));
  bool utf8 = true;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    fuzz::check(paths[i] == want[i], "entry " + std::to_string(i) + " is \"" + paths[i] + "\", want \"" + want[i] + "\"");
    utf8 = utf8 && valid_utf8(paths[i]);
    check_names(paths[i]);
  }
  if (utf8) {
    const std::vector<tk::Obj> elements(paths.begin(), paths.end());
    const std::vector<tk::Obj> split = tk::Obj::list(elements).elements();
    fuzz::check(split.size() == paths.size(), "the Tcl list of the paths has another length");
    for (std::size_t i = 0; i < paths.size(); ++i) {
      fuzz::check(split[i].str() == paths[i], "path \"" + paths[i] + "\" came out of the Tcl list as \"" +
                                                  split[i].str() + "\"");
    }
  }

  {
    std::vector<tk::Obj> carried;
    for (const std::string& path : paths) carried.push_back(tk::path_obj(path));
    const tk::Obj list = tk::Obj::list(carried);
    // A new value of the list's text, split anew, as %D hands it over.
    const tk::Obj text_form = tk::call(interp, {"string", "range", list, 0, "end"});
    for (const tk::Obj& form : {list, text_form}) {
      const std::vector<tk::Obj> split = form.elements();
      fuzz::check(split.size() == paths.size(), "the carried paths' list has another length");
      for (std::size_t i = 0; i < std::min(split.size(), paths.size()); ++i) {
        fuzz::check(tk::path_bytes(split[i]) == paths[i], "path \"" + paths[i] + "\" came back as \"" +
                                                             tk::path_bytes(split[i]) + "\"");
      }
    }
  }

  // As the Tcl list the drop handler splits.
  try {
    for (const tk::Obj& element : tk::Obj(text).elements()) check_names(element.str());
  } catch (const tk::Error&) {
    // Not a well-formed list: the drop handler logs it and handles no file.
  }
  return 0;
}
