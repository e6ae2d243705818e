// Small POSIX file helpers for the block manager. Errors carry the errno value, so
// callers can tell a file held by another program from other failures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace velkaris::block::io {

// Owns a file descriptor and closes it on every way out.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd(fd) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int Get() const { return fd; }
  // Closes now and reports the result (a write error may first show here).
  base::Status Close();

 private:
  int fd = -1;
};

struct Info {
  std::int64_t size = 0;
  bool isDir = false;
  bool isRegular = false;
};

// Follows symbolic links.
base::Result<Info> Stat(const std::string& path);

enum class Mode { Read, Write, Create };  // Create truncates
base::Result<int> Open(const std::string& path, Mode mode, unsigned perm);

// Tells the kernel the file is read front to back, so it reads ahead further.
void AdviseSequential(int fd);

// Reads until `n` bytes have arrived or the file ends; returns the count.
base::Result<std::size_t> ReadFull(int fd, void* buf, std::size_t n);
base::Result<std::size_t> ReadFullAt(int fd, void* buf, std::size_t n, std::int64_t offset);
base::Status WriteFullAt(int fd, const void* buf, std::size_t n, std::int64_t offset);
base::Status Truncate(int fd, std::int64_t size);

// Creates the directory and missing parents with `perm` (less the umask).
base::Status MkdirAll(const std::string& path, unsigned perm);

// True when the failure means another program holds the file, so trying again
// later may succeed.
bool HeldByOtherProgram(const base::Error& err);

}  // namespace velkaris::block::io
