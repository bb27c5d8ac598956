#pragma once
// Safe replacement of a file: the new content goes into a temporary file
// beside the target, and only a complete, flushed and synced file is renamed
// over it, and the folder synced after. On any failure the temporary file is
// removed and the target is exactly as it was.
//
// The temporary file is unnamed (O_TMPFILE) where the file system supports
// it, and gets its hidden name only once it is complete, just before the
// rename: a process killed while writing leaves nothing behind. Where the
// file system has no unnamed files it is named ".ornavel-<16 hex
// digits>.tmp" from the start, and a killed process can leave that file.
// Either way it is made, named and renamed relative to the folder, so any
// output path that is itself valid can be written, however long.
//
// On Windows (replace_windows.cpp) the temporary file is named
// ".ornavel-<16 hex digits>.tmp" from the start, flushed to disk, and put
// in the target's place by ReplaceFileW, which keeps the target's
// attributes, security descriptor and alternate streams; a new file is
// moved in by MoveFileExW, written through. A read-only target is
// replaced as on Linux, and the new file is read-only too. A target that
// another program holds open without sharing its deletion cannot be
// replaced: "writing {base name}: it is open in another program", and it
// stays as it was.

#include <cstdio>
#include <functional>
#include <string>

namespace imaging {

// Calls `write` with a new, empty temporary file in the folder of `path`
// (a real stdio stream on a file descriptor: seekable, with fileno; `write`
// must not close it), then flushes, syncs and closes it and renames it over
// `path`. A symlink at `path` is itself replaced, not its target.
//
// A replaced regular file passes on its owner and group (where this
// process may set them: root, or a group the user is in), its extended
// attributes and POSIX ACL (where the file system holds them and this
// process may set them), and its permission bits but set-user-ID and
// set-group-ID. A replaced symlink passes on its target's bits only. A new
// file gets 0666 & ~umask. What cannot be kept does not fail the write. Errors are Error{io} reading
// "writing {base name}: {system's words}"; an Error thrown by `write` is
// passed on with the same prefix, unless the stream saw a write error, whose
// system words then take its place (a full disk is reported as one, not as
// the library's guess at it).
void replace_file(const std::string& path, const std::function<void(std::FILE*)>& write);

// The file that replacing `path` in place must write: its final target when
// it is a symlink (all links followed, an absolute path), else `path`.
// Error{io} "writing {base name}: {system's words}" for a broken link.
std::string link_target(const std::string& path);

}  // namespace imaging
