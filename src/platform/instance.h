// One running program per data directory. The running one holds an exclusive
// lock on "velkaris.lock" in the directory and listens on a local socket there
// ("velkaris.sock", owner only), on which a later start asks it to come forward
// instead of running a second time over the same files.
//
// The lock belongs to the process: the kernel drops it when the process ends in
// any way (also SIGKILL), and no child inherits it, so a stale lock file never
// keeps a start out.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace velkaris::platform {

inline constexpr char kInstanceLockName[] = "velkaris.lock";
inline constexpr char kInstanceSocketName[] = "velkaris.sock";

class InstanceLock {
 public:
  virtual ~InstanceLock() = default;  // stops serving, removes the socket, drops the lock

  // Answers every request line a later start sends with `answer(line)` (one line,
  // no line break), one request at a time on a thread of its own. `answer` may
  // block for a while; the asking side waits. Call once.
  virtual void Serve(std::function<std::string(const std::string& request)> answer) = 0;
  // Ends serving: later starts find nobody listening and take their turn at the
  // lock. Waits for an answer being given. The lock stays held.
  virtual void StopServing() = 0;
};

// Takes the lock of `dir` without waiting. Null when another process holds it;
// then `holder` is that process's ID as it wrote it, or 0 when unknown. Creates
// the lock file (0600) when missing and never truncates one that exists, so a
// start that loses the race changes nothing in the directory. An error when the
// lock file cannot be opened at all.
base::Result<std::unique_ptr<InstanceLock>> TryLockInstance(const std::string& dir, pid_t* holder);

// Sends `request` to the process holding `dir` and returns its answer line.
// Fails when nobody listens or no answer comes within `limit`.
base::Result<std::string> AskInstance(const std::string& dir, const std::string& request,
                                      std::chrono::milliseconds limit);

// This process's parent, as it is now.
pid_t ParentPID();

}  // namespace velkaris::platform
