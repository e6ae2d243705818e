// Change notifications for single directories. A backend watches each directory
// it is given (not its subdirectories) and reports the names that appear, change,
// vanish or are renamed inside it. The sync watcher builds trees out of these.
//
// Threads: Add, Remove and Close may be called from any thread while one thread
// sits in Next.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace velkaris::platform {

// Operation flags of one notification; several may be set at once.
enum FsOp : unsigned {
  kFsCreate = 1u << 0,  // a name appeared (created or moved in)
  kFsWrite = 1u << 1,   // a file's contents were written
  kFsRemove = 1u << 2,  // a name was removed
  kFsRename = 1u << 3,  // a name was moved away
  kFsAttrib = 1u << 4,  // metadata only (mode, owner, times)
  kFsClose = 1u << 5,   // a file opened for writing was closed
  kFsMovedIn = 1u << 6, // with kFsCreate: the name was moved in, not created
};

struct FsEvent {
  std::string path;  // absolute: the watched directory joined with the name
  unsigned ops = 0;
};

// One item from the backend: an event, or an error the backend ran into (lost
// events, a failed read). Errors do not end the stream.
struct FsNotice {
  std::optional<FsEvent> event;
  std::optional<base::Error> error;
};

class DirWatcher {
 public:
  virtual ~DirWatcher() = default;

  // Starts watching one directory; watching it again is harmless. A symbolic
  // link is never followed.
  virtual base::Status Add(const std::string& dir) = 0;
  // Stops watching one directory; unknown directories are an error.
  virtual base::Status Remove(const std::string& dir) = 0;
  // Blocks until the next notice; none once Close was called.
  virtual std::optional<FsNotice> Next() = 0;
  // Ends Next in every waiting thread, now and later. Idempotent.
  virtual void Close() = 0;
};

// Whether any process has the regular file at path open for writing now:
// true, false, or none when this cannot be told (a file of another owner, a
// file system without the means). Links are not followed.
std::optional<bool> OpenForWriting(const std::string& path);

// The platform's own notification service (inotify on Linux).
base::Result<std::unique_ptr<DirWatcher>> NewDirWatcher();

// Compares directory listings every `interval`. Works on any file system, sees
// changes late and costs a listing per directory per round; kept for platforms
// and mounts without a notification service, and built everywhere for tests.
base::Result<std::unique_ptr<DirWatcher>> NewPollDirWatcher(std::chrono::milliseconds interval);

}  // namespace velkaris::platform
