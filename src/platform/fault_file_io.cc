/*
 * Stands in front of another FileIO and makes chosen calls fail by rule. Opens, renames, reads,
 * writes, truncates, syncs and closes ask check, which records the call, advances the matching
 * rules and returns the fault that strikes, if there is one. Opened files are wrapped with a
 * reference back to the FaultFileIO, so they must not outlive it.
 */
#include "platform/fault_file_io.h"

namespace velkaris::platform {

namespace {

base::Error faultErr(const Fault& f) { return base::Error::FromErrno(f.err); }

// CopyRangeFrom is not overridden, so it fails with the base class's error and callers copy
// through ReadAt and WriteAt, where faults can strike.
class faultFile final : public File {
 public:
  faultFile(FaultFileIO& io, std::unique_ptr<File> f, std::string path)
      : io(io), f(std::move(f)), path(std::move(path)) {}

  base::Result<std::size_t> ReadAt(std::int64_t offset, void* buf, std::size_t n) override {
    if (auto fault = io.check(FileOp::Read, path)) return base::Fail(faultErr(*fault));
    return f->ReadAt(offset, buf, n);
  }
  base::Status WriteAt(std::int64_t offset, const void* buf, std::size_t n) override {
    if (auto fault = io.check(FileOp::Write, path)) {
      // With n = 4096 the first 2048 bytes land before the fault is returned; a single byte is not
      // written at all. A real error from the half write takes the fault's place.
      if (fault->shortWrite && n > 1)
        if (auto s = f->WriteAt(offset, buf, n / 2); !s) return s;
      return base::Fail(faultErr(*fault));
    }
    return f->WriteAt(offset, buf, n);
  }
  base::Status Truncate(std::int64_t size) override {
    if (auto fault = io.check(FileOp::Truncate, path)) return base::Fail(faultErr(*fault));
    return f->Truncate(size);
  }
  base::Status Sync() override {
    if (auto fault = io.check(FileOp::Sync, path)) return base::Fail(faultErr(*fault));
    return f->Sync();
  }
  base::Result<FileInfo> Info() override { return f->Info(); }
  void StartWriteBack(std::int64_t offset, std::int64_t n) override { f->StartWriteBack(offset, n); }
  void AdviseSequential() override { f->AdviseSequential(); }
  base::Status Close() override {
    // The real close comes first, so a struck close still gives the descriptor back.
    auto closed = f->Close();
    if (auto fault = io.check(FileOp::Close, path)) return base::Fail(faultErr(*fault));
    return closed;
  }

 private:
  FaultFileIO& io;
  std::unique_ptr<File> f;
  const std::string path;
};

}  // namespace

void FaultFileIO::Add(Fault f) {
  std::lock_guard lock(mu);
  rules.push_back({std::move(f)});
}

void FaultFileIO::Heal() {
  std::lock_guard lock(mu);
  // Each rule's seen count goes with it, so a rule added again starts from 0.
  rules.clear();
}

int FaultFileIO::Calls(FileOp op, std::string_view pathHas) const {
  std::lock_guard lock(mu);
  int n = 0;
  for (const auto& c : calls)
    if (c.op == op && c.path.find(pathHas) != std::string::npos) ++n;
  return n;
}

int FaultFileIO::Struck() const {
  std::lock_guard lock(mu);
  return struck;
}

std::optional<Fault> FaultFileIO::check(FileOp op, const std::string& path) {
  std::lock_guard lock(mu);
  calls.push_back({op, path});
  // Every rule counts its own matching calls, whichever strikes.
  std::optional<Fault> hit;
  for (auto& r : rules) {
    if (r.f.op != op || path.find(r.f.pathHas) == std::string::npos) continue;
    ++r.seen;
    // The earliest added rule wins. With a rule for call 2 followed by one for every call, the
    // second rule strikes write 1 and the first strikes write 2.
    if (!hit && (r.f.call == 0 || r.seen == r.f.call)) hit = r.f;
  }
  if (hit) ++struck;
  return hit;
}

base::Result<std::unique_ptr<File>> FaultFileIO::Open(const std::string& path, OpenMode mode, bool followLink) {
  if (auto fault = check(FileOp::Open, path)) return base::Fail(faultErr(*fault));
  auto f = under.Open(path, mode, followLink);
  if (!f) return base::Fail(f.error());
  return std::make_unique<faultFile>(*this, std::move(*f), path);
}

base::Result<std::unique_ptr<File>> FaultFileIO::OpenBeneath(const std::string& root, std::string_view rel) {
  // Joined so that pathHas can match the root as well as the relative part.
  const std::string path = root + "/" + std::string(rel);
  if (auto fault = check(FileOp::Open, path)) return base::Fail(faultErr(*fault).Wrap("open file"));
  auto f = under.OpenBeneath(root, rel);
  if (!f) return base::Fail(f.error());
  return std::make_unique<faultFile>(*this, std::move(*f), path);
}

base::Status FaultFileIO::Rename(const std::string& from, const std::string& to, bool replace) {
  // Rules match the target name; the source name is not looked at.
  if (auto fault = check(FileOp::Rename, to)) return base::Fail(faultErr(*fault).Wrap("rename"));
  return under.Rename(from, to, replace);
}

}  // namespace velkaris::platform
