#pragma once
// The rules of the batch run and the resize job that need no window: reading
// the width text, cleaning and naming paths, the output name, the height,
// how names are shown in the log, and the wording of every log line, the
// status line and the counter. Paths are the
// bytes the file system holds, whatever they are: nothing here assumes they
// are UTF-8, and the output name is built from the same bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "imaging/formats/codec.h"
#include "imaging/limits.h"
#include "imaging/path.h"

namespace ornavel {

// A target width over the widest an image can be (imaging's side limit) is
// too large for any image. The width text's reading of any such number,
// however many digits it has, is kWidthTooLarge, and the resize job words
// it as too large rather than showing a number the user never typed.
inline constexpr std::int64_t kWidthTooLarge = std::int64_t{imaging::kMaxSide} + 1;

// Reads the width text as one decimal integer of ASCII digits: white space
// around it is ignored, and that is any Unicode white space (the ASCII
// ones, no-break, em, ideographic space...), since text pasted from a web
// page or a word processor brings those; one leading sign is allowed, and
// single underscores may stand between two digits ("1_248"). Anything else
// is no number. A number whose magnitude is over the widest image reads as
// kWidthTooLarge, or as -kWidthTooLarge when negative.
std::optional<std::int64_t> parse_width(std::string_view text);

// Removes every "{" and "}" from both ends of a dropped element.
std::string_view strip_braces(std::string_view element);

// The path a dropped element names. Braces at its ends are the remains of
// list quoting and are removed, unless the element as it stands names
// something on disk: a file called "photo.jpg}" is that file, and must never
// become "photo.jpg", which is another file (and with the suffix off would
// be overwritten). Only an absolute name is looked up: a relative one is
// never resolved against the working directory.
std::string clean_path(const std::string& element);

// The final component of a path, and its stem and suffix: the image
// library's rules (imaging/path.h), which also pick the writer of a name.
using imaging::base_name;
using imaging::stem_of;
using imaging::suffix_of;

// The extensions a dropped file must have (compared in lower case): those of
// the image library's table of formats, ".bmp" to ".webp".
inline constexpr std::array kSupportedExtensions = imaging::extensions();

// Whether the path's lower-cased suffix is one of the supported extensions.
bool is_supported(std::string_view path);

// Where the resized image of `path` goes: beside it as stem + "_resized" +
// suffix (case kept), or `path` itself when no suffix is to be added.
std::string output_path(std::string_view path, bool add_suffix);

// The new height for scaling width x height to target_w: the ratio and the
// product in double precision, truncated toward zero (102 x 153 at 1248 gives
// 1871), and at least 1: 60000 x 10 at 1248 is 1248 x 1. Saturates at the
// int64 limit instead of overflowing.
std::int64_t new_height(std::int64_t width, std::int64_t height, std::int64_t target_w);


// Why a dropped entry (once cleaned) cannot be handled as a file of this
// machine, or "" when it can. Only an absolute path can: a relative one is
// never resolved against the program's working directory, and a URI that
// names no local file (another host, another scheme) is no path at all.
// A NUL byte cannot be part of any file name; cutting the name there would
// name another file.
std::string_view drop_entry_problem(std::string_view path);

// A name or message as the log shows it, always on one line: valid UTF-8 is
// kept as it is, except the control characters (C0, DEL, C1), which are
// shown as escapes ("\n", "\r", "\t", "\x1B", "\u0085"), and every byte
// that is not part of valid UTF-8 (overlong forms, surrogates, F5 to FF,
// stray continuation bytes, cut sequences) is shown as "\xE9"; a backslash,
// which begins every escape, is shown as "\\". So no name can break a log
// line or pass for another name.
std::string printable(std::string_view text);

// ---------------------------------------------------------------------------
// The wording of the log, the status line and the counter. The window only
// shows these texts; every name and message in them goes through printable.

// "Skipped (unsupported format): {name}", {name} being the path's base name.
std::string unsupported_line(std::string_view path);

// "Already {width}px - skipped: {name}".
std::string already_at_width_line(std::string_view path, std::int64_t width);

// "✓  {name}  →  {width}×{height}px  →  {out_name}", {out_name} being
// the output path's base name.
std::string written_line(std::string_view path, std::int64_t width, std::int64_t height,
                         std::string_view out_path);

// "✗  {name}: {error}", for a file whose job failed.
std::string failed_line(std::string_view path, std::string_view error);

// "✗  {entry}: {problem}", for a dropped entry that names no file we may
// read (drop_entry_problem), shown whole as it came.
std::string entry_problem_line(std::string_view entry, std::string_view problem);

// "✗  Dropped data is not a list of files: {error}", for a drop whose
// data does not split into names.
std::string unreadable_drop_line(std::string_view error);

// "✗  The drop was cut after {count} files: drop the rest again", for a
// drop whose file list did not arrive whole ("after 1 file" for one).
std::string cut_drop_line(std::size_t count);

// "✗  {error}", for whatever else goes wrong in a drop.
std::string drop_failed_line(std::string_view error);

// "Last: {name}", the status line after a file is written.
std::string status_text(std::string_view path);

// "1 image processed", "0 images processed", "2 images processed".
std::string counter_text(long long count);

}  // namespace ornavel
