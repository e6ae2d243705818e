/*
 * Key file access and process start, built directly on POSIX calls. Failures come back as base
 * errors that carry the errno value, except that reading a key reports nothing more than its
 * absence.
 */
#include "app/os.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/task.h"
#include "platform/files.h"

extern char** environ;

namespace velkaris::app {

std::optional<std::string> ReadKeyFile(const std::string& path) {
  auto data = platform::ReadFile(path);
  if (!data) return std::nullopt;
  return *data;
}

// The bytes go to a temporary name beside `path`, which keeps both on one filesystem as link
// requires. Only a complete, synced file is then given the real name.
base::Status WriteNewKeyFile(const std::string& path, const std::string& key) {
  std::string tmpl = path + ".XXXXXX";
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "create key file"));
  auto fail = [&](const char* step) {
    // Saved first, because close and unlink may overwrite errno.
    int err = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    return base::Fail(base::Error::FromErrno(err, step));
  };
  if (::fchmod(fd, 0600) != 0) return fail("chmod key file");
  size_t done = 0;
  while (done < key.size()) {
    ssize_t n = ::write(fd, key.data() + done, key.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write key file");
    // write may take only part of the key; the next round continues after the bytes already
    // accepted.
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync key file");
  ::close(fd);
  // link fails when the name exists, so a key already there stays as it is
  int rc = ::link(tmpl.c_str(), path.c_str());
  // Kept before unlink can change it. Removing the temporary name is right either way: after a
  // successful link the file lives on under `path`.
  int err = errno;
  ::unlink(tmpl.c_str());
  if (rc != 0) return base::Fail(base::Error::FromErrno(err, "save key file"));
  return base::Ok();
}

base::Status SpawnDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return base::Fail("nothing to start");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // posix_spawnp finds the end of the arguments by this null pointer.
  args.push_back(nullptr);
  // The program keeps its stop signals blocked for the thread that waits for
  // them; a started file manager must not inherit that and become unkillable.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], nullptr, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns its error number instead of setting errno.
  if (rc != 0) return base::Fail(base::Error::FromErrno(rc, "start " + argv[0]));
  // Without a waitpid the finished child would stay a zombie for as long as this program runs.
  base::Go([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
  return base::Ok();
}

}  // namespace velkaris::app
