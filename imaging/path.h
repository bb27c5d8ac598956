#pragma once
// Path texts by the platform's rules: the final component, and its stem and
// suffix. On Linux "/" alone separates components; on Windows "\" and "/"
// both do, and a root ("C:\", "C:", "\\server\share\", "\\?\C:\") is never
// cut into. Pure text work on the bytes of a path; nothing here touches the
// file system.
// The suffix rule is the one the batch run filters by and the one that picks
// a writer, so the two can never disagree about a name.

#include <string>
#include <string_view>

namespace imaging {

// The final component of `path`, after any trailing slashes are set aside
// ("/a/b.png/" has "b.png"; a root alone has none).
std::string_view base_name(std::string_view path);

// The folder that holds the final component: the text before it without
// its trailing slashes ("/a/b.png" has "/a", "/b.png" has "/", "C:\b.png"
// has "C:\"), or "." when the path names no folder.
std::string folder_of(std::string_view path);

// Whether `path` names the same file wherever the program stands: "/a" on
// Linux; "C:\a" and "\\server\share\a" on Windows.
bool is_absolute(std::string_view path);

// The suffix of a final component: from the last dot to the end, once dots at
// its start are set aside (".png" has none, "x..png" has ".png", "notes." has
// "."). The stem is the component without it.
std::string_view suffix_of(std::string_view name);
std::string_view stem_of(std::string_view name);

}  // namespace imaging
