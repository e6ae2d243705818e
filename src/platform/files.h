// Whole-file operations that must not leave a half-written file behind.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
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

// Makes what was written to files of one file system durable, for many
// writers at once: a caller waits for one flush of the whole file system that
// starts after it called, and every caller that arrives meanwhile shares the
// next one. Each flush of a small file costs a journal commit and a flush of
// the disk's cache; this pays that once for all files finished together.
class FlushGroup {
 public:
  // flushAll flushes the file system holding the descriptor (syncfs here):
  // 0 or -1 with errno.
  explicit FlushGroup(std::function<int(int fd)> flushAll = {});
  // Everything written through any descriptor of fd's file system before this
  // call is on disk when it returns Ok.
  base::Status Flush(int fd);

 private:
  std::function<int(int)> flushAll;
  std::mutex mu;
  std::condition_variable done;
  uint64_t started = 0;   // flushes begun
  uint64_t finished = 0;  // flushes over
  uint64_t lastFailed = 0;
  int lastErrno = 0;
  bool running = false;
};

}  // namespace velkaris::platform
