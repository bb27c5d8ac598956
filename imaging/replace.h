#pragma once
// Safe replacement of a file: the new content goes into a temporary file
// beside the target, and only a complete, flushed and synced file is renamed
// over it. On any failure the temporary file is removed and the target is
// exactly as it was.

#include <cstdio>
#include <functional>
#include <string>

namespace imaging {

// Calls `write` with a new, empty temporary file in the folder of `path`
// (a real stdio stream on a file descriptor: seekable, with fileno; `write`
// must not close it), then flushes, syncs and closes it and renames it over
// `path`. A symlink at `path` is itself replaced, not its target.
//
// The new file gets the permission bits of the file it replaces, or
// 0666 & ~umask when there was none. Errors are Error{io} reading
// "writing {base name}: {system's words}"; an Error thrown by `write` is
// passed on with the same prefix, unless the stream saw a write error, whose
// system words then take its place (a full disk is reported as one, not as
// the library's guess at it).
void replace_file(const std::string& path, const std::function<void(std::FILE*)>& write);

}  // namespace imaging
