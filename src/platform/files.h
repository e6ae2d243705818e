// Whole-file operations that must not leave a half-written file behind.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velkaris::platform {

// Creates `path` and any missing parents with `mode` (less the umask). An
// existing directory is fine; an existing non-directory is an error.
base::Status MkdirAll(const std::string& path, unsigned mode);

// The whole file. A missing file fails with Kind::NotFound.
base::Result<std::string> ReadFile(const std::string& path);

// Opens `path` write-only, creating it with `mode` (less the umask) or
// truncating it. Returns the descriptor; the caller owns it.
base::Result<int> OpenTruncated(const std::string& path, unsigned mode);

// Replaces `path` with `data` so that a reader, or the next start after a crash
// or a full disk, sees either the old file or the new one, never a mix: the bytes
// go to a temporary file in the same directory (created with `mode`), are flushed
// to disk and renamed over `path`, and the directory is flushed. A symbolic link
// at `path` is followed, so the file it names is the one replaced. On failure the
// temporary file is removed and `path` is untouched.
base::Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode);

// Single steps on names. A missing name fails with Kind::NotFound and an
// existing one, where it must not exist, with Kind::Exists; the message names
// the step and the path ("remove /a/b: ...").

// Removes a file or a link, never a directory.
base::Status RemoveFile(const std::string& path);
// Removes a directory that is empty.
base::Status RemoveDir(const std::string& path);
// Creates one directory with `mode` (less the umask); its parent must exist.
base::Status Mkdir(const std::string& path, unsigned mode);
// Gives the file `from` the second name `to` (a hard link); never replaces `to`.
base::Status HardLink(const std::string& from, const std::string& to);
// Sets a file's modification time (and its access time to the same), links
// not followed.
base::Status SetModTime(const std::string& path, int64_t sec, int64_t nsec);
// Gives `to` the permission bits of `from`, links not followed.
base::Status CopyPermissions(const std::string& from, const std::string& to);
// Flushes a directory's entries (a rename or a new name in it) to disk, so they
// survive a crash; failures are ignored, as nothing better can be done.
void SyncDir(const std::string& dir);

}  // namespace velkaris::platform
