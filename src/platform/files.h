// Whole-file operations that must not leave a half-written file behind.
#pragma once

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

}  // namespace velkaris::platform
