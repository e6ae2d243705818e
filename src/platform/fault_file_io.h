// A FileIO for tests that fails chosen calls the way a sick disk does: a full
// disk, an I/O error, a write that stops half way, a flush or a rename that
// fails. Everything else goes to the FileIO beneath (the system's by default).
#pragma once

#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "platform/file_io.h"

namespace velkaris::platform {

struct Fault {
  FileOp op = FileOp::Write;
  std::string pathHas;      // only calls on a path containing this; empty: any path
  int call = 1;             // the nth call that matches, counted from 1; 0: every one
  int err = EIO;
  // A write lands its first half, then fails with err (ENOSPC part way through).
  bool shortWrite = false;
};

class FaultFileIO final : public FileIO {
 public:
  explicit FaultFileIO(FileIO& under = SystemFileIO()) : under(under) {}

  void Add(Fault f);
  // The disk is well again: no more faults (the counts go on).
  void Heal();
  // Calls of that kind, on paths containing pathHas, made so far.
  int Calls(FileOp op, std::string_view pathHas = {}) const;
  // Faults that struck so far.
  int Struck() const;

  base::Result<std::unique_ptr<File>> Open(const std::string& path, OpenMode mode, bool followLink) override;
  base::Result<std::unique_ptr<File>> OpenBeneath(const std::string& root, std::string_view rel) override;
  base::Status Rename(const std::string& from, const std::string& to, bool replace) override;

  // Counts the call; the fault that strikes it, if any. Used by the files it opens.
  std::optional<Fault> check(FileOp op, const std::string& path);

 private:
  struct rule {
    Fault f;
    int seen = 0;
  };
  struct call {
    FileOp op;
    std::string path;
  };
  FileIO& under;
  mutable base::Mutex mu;
  std::vector<rule> rules GUARDED_BY(mu);
  std::vector<call> calls GUARDED_BY(mu);
  int struck GUARDED_BY(mu) = 0;
};

}  // namespace velkaris::platform
