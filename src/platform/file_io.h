// The one path by which file blocks reach the disk and come back: serving reads
// through it, assembly writes partial files, flushes and renames through it, and
// the block manager reads files for hashing through it. Tests put a FileIO of
// their own in its place to make any of these calls fail.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/fsinfo.h"

namespace velkaris::platform {

// The kinds of call a FileIO answers, for retry rules and for faults.
enum class FileOp { Open, Read, Write, Truncate, Sync, Close, Rename };
const char* FileOpName(FileOp op);

// An open file. Not for use by two threads at once.
class File {
 public:
  virtual ~File() = default;
  // Up to n bytes at offset; fewer only where the file ends (0 at or past it).
  virtual base::Result<std::size_t> ReadAt(std::int64_t offset, void* buf, std::size_t n) = 0;
  // All n bytes at offset, or an error (some of them may have been written).
  virtual base::Status WriteAt(std::int64_t offset, const void* buf, std::size_t n) = 0;
  virtual base::Status Truncate(std::int64_t size) = 0;
  // The data written so far is on disk (fdatasync).
  virtual base::Status Sync() = 0;
  // Links are not followed: this is the open file itself.
  virtual base::Result<FileInfo> Info() = 0;
  // Hints that can not fail: start writing a range back now; read ahead further.
  virtual void StartWriteBack(std::int64_t offset, std::int64_t n) = 0;
  virtual void AdviseSequential() = 0;
  // Makes n bytes at offset the same as src's at the same offset without
  // passing them through this process: shared extents where the file system
  // offers them (a reflink), an in-kernel copy otherwise. Returns how many
  // bytes were done from the start of the range; fails when neither works for
  // these two files (the caller copies them itself). The caller checks the
  // bytes it relies on.
  virtual base::Result<std::int64_t> CopyRangeFrom(File& /*src*/, std::int64_t /*offset*/, std::int64_t /*n*/) {
    return base::Fail("copying between these files is not supported");
  }
  // Closes now and reports what the close reports; the destructor closes
  // quietly when this was not called.
  virtual base::Status Close() = 0;
};

enum class OpenMode {
  Read,
  ReadWrite,  // created with 0644 (less the umask) when missing, never truncated
};

class FileIO {
 public:
  virtual ~FileIO() = default;
  // The file at path. Without followLink a symbolic link as the last element
  // fails (ELOOP); links on the way are followed. Opening never blocks on a pipe
  // or device. Errors of a File and of Open carry the system's text alone; the
  // caller names the step.
  virtual base::Result<std::unique_ptr<File>> Open(const std::string& path, OpenMode mode, bool followLink) = 0;
  // The regular file rel ("/"-separated) beneath root, for reading. No element
  // may be empty, "." or "..", and no symbolic link on the way is followed, so
  // nothing outside root is ever reached; anything but a regular file at the
  // end fails.
  virtual base::Result<std::unique_ptr<File>> OpenBeneath(const std::string& root, std::string_view rel) = 0;
  // replace false: fails with Kind::Exists when to exists.
  virtual base::Status Rename(const std::string& from, const std::string& to, bool replace) = 0;
};

// The operating system's files.
// Creates `path` for writing with `mode` (less the umask); fails with
// Kind::Exists when the name is taken, also by a link, so a temporary name can
// never lead a write elsewhere.
base::Result<std::unique_ptr<File>> CreateNewFile(const std::string& path, unsigned mode);

// A new empty file at `path` for writing: whatever held the name (a file, a
// link) is removed first, never written through.
base::Result<std::unique_ptr<File>> CreateFresh(const std::string& path, unsigned mode);

FileIO& SystemFileIO();
// The same, opening beneath a root one element at a time as it does where the
// kernel has no openat2.
FileIO& SystemFileIOWalking();
// io, or SystemFileIO() when io is null.
inline FileIO& OrSystem(FileIO* io) { return io ? *io : SystemFileIO(); }

// The rule for a file held by another program: such a failure (EACCES, EBUSY,
// ETXTBSY; for a rename also EPERM, what a directory whose entries are held
// answers) is tried again up to kHeldAttempts times in all, sleeping 1, 2, 3
// and 4 seconds in between. Any other failure, and the last one, is returned.
inline constexpr int kHeldAttempts = 5;
using SleepFn = std::function<void(std::chrono::seconds)>;
bool HeldByOtherProgram(const base::Error& err, FileOp op = FileOp::Open);
// attempt is called until it succeeds or fails for good; sleep empty: the
// thread sleeps. onHeld, when set, hears of each failed attempt before its wait.
base::Status RetryWhileHeld(FileOp op, const SleepFn& sleep, const std::function<base::Status()>& attempt,
                            const std::function<void(int attempt, const base::Error&)>& onHeld = {});

// Reads exactly n bytes at offset; an "EOF" error when the file ends first.
base::Status ReadExactly(File& f, std::int64_t offset, void* buf, std::size_t n);

}  // namespace velkaris::platform
