// Reading a file inside a shared folder for a peer, so that nothing outside the
// folder can ever be read: the path is opened beneath the folder's root, and no
// symbolic link on the way is followed (platform::FileIO::OpenBeneath).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/file_io.h"

namespace velkaris::p2p {

class FolderFile {
 public:
  FolderFile() = default;

  // Up to `size` bytes at `offset`; fewer when the file ends inside the range,
  // an "EOF" error when it ends at or before `offset`.
  base::Result<std::string> ReadAt(int64_t offset, int64_t size) const;
  // The same into `buf`, reusing its memory (its old contents are lost).
  base::Status ReadInto(int64_t offset, int64_t size, std::string& buf) const;

 private:
  friend base::Result<FolderFile> OpenFolderFile(const std::string&, std::string_view,
                                                 const std::function<void(std::chrono::seconds)>&,
                                                 platform::FileIO*);
  explicit FolderFile(std::unique_ptr<platform::File> f) : f(std::move(f)) {}
  std::unique_ptr<platform::File> f;
};

// Opens the regular file `rel` ("/"-separated) beneath `root`. A symbolic link,
// a "." or ".." element, or anything but a regular file at the end fails. A file
// that another program holds is tried again (platform::RetryWhileHeld; `sleep`
// empty: the thread sleeps). io null: the system's files.
base::Result<FolderFile> OpenFolderFile(const std::string& root, std::string_view rel,
                                        const std::function<void(std::chrono::seconds)>& sleep,
                                        platform::FileIO* io = nullptr);

}  // namespace velkaris::p2p
