// The parts of file I/O every platform shares: the names of the calls and the
// rule for a file held by another program. Each platform's backend makes its
// failures carry the errno values this rule knows.
#include <cerrno>
#include <thread>

#include "platform/file_io.h"

namespace velkaris::platform {

const char* FileOpName(FileOp op) {
  switch (op) {
    case FileOp::Open: return "open";
    case FileOp::Read: return "read";
    case FileOp::Write: return "write";
    case FileOp::Truncate: return "truncate";
    case FileOp::Sync: return "sync";
    case FileOp::Close: return "close";
    case FileOp::Rename: return "rename";
  }
  return "?";
}

bool HeldByOtherProgram(const base::Error& err, FileOp op) {
  switch (err.Errno()) {
    case EACCES:
    case EBUSY:
    case ETXTBSY:
      return true;
    case EPERM:
      return op == FileOp::Rename;
    default:
      return false;
  }
}

base::Status RetryWhileHeld(FileOp op, const SleepFn& sleep, const std::function<base::Status()>& attempt,
                            const std::function<void(int, const base::Error&)>& onHeld) {
  for (int n = 1;; ++n) {
    auto s = attempt();
    if (s || n == kHeldAttempts || !HeldByOtherProgram(s.error(), op)) return s;
    if (onHeld) onHeld(n, s.error());
    const std::chrono::seconds wait(n);
    if (sleep)
      sleep(wait);
    else
      std::this_thread::sleep_for(wait);
  }
}

base::Status ReadExactly(File& f, std::int64_t offset, void* buf, std::size_t n) {
  auto got = f.ReadAt(offset, buf, n);
  if (!got) return base::Fail(got.error());
  if (*got < n) return base::Fail("EOF");
  return base::Ok();
}

}  // namespace velkaris::platform
