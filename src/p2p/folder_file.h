// Reading a file inside a shared folder for a peer, so that nothing outside the
// folder can ever be read: the path is opened one element at a time beneath the
// folder's root, and no symbolic link on the way is followed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velkaris::p2p {

class FolderFile {
 public:
  FolderFile() = default;
  FolderFile(FolderFile&& o) noexcept : fd(o.fd) { o.fd = -1; }
  FolderFile& operator=(FolderFile&& o) noexcept;
  FolderFile(const FolderFile&) = delete;
  FolderFile& operator=(const FolderFile&) = delete;
  ~FolderFile();

  // Up to `size` bytes at `offset`; fewer when the file ends inside the range,
  // an "EOF" error when it ends at or before `offset`.
  base::Result<std::string> ReadAt(int64_t offset, int64_t size) const;
  // The same into `buf`, reusing its memory (its old contents are lost).
  base::Status ReadInto(int64_t offset, int64_t size, std::string& buf) const;

 private:
  friend base::Result<FolderFile> OpenFolderFile(const std::string&, std::string_view,
                                                 const std::function<void(std::chrono::seconds)>&);
  explicit FolderFile(int fd) : fd(fd) {}
  int fd = -1;
};

// Opens the regular file `rel` ("/"-separated) beneath `root`. A symbolic link,
// a "." or ".." element, or anything but a regular file at the end fails. A file
// that another program holds is tried up to 5 times, sleeping 1 to 4 seconds
// between attempts (`sleep` empty: the thread sleeps).
base::Result<FolderFile> OpenFolderFile(const std::string& root, std::string_view rel,
                                        const std::function<void(std::chrono::seconds)>& sleep);

}  // namespace velkaris::p2p
