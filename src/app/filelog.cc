/*
 * Sends the process-wide log to a file in the default data directory and remembers its path. The
 * path is stored only once the file has opened, under a mutex so any thread may ask for it.
 */
#include "app/filelog.h"

#include <filesystem>
#include <mutex>

#include "base/log.h"
#include "base/version.h"
#include "config/config.h"
#include "platform/files.h"

namespace velkaris::app {

namespace {
std::mutex pathMu;
std::string logPath;
}  // namespace

void setupFileLogging() {
  const std::string dir = config::DefaultDataDir();
  // the data directory also holds the private key and the database: owner only
  (void)platform::MkdirAll(dir, 0700);
  const std::string path = (std::filesystem::path(dir) / "velkaris.log").lexically_normal().string();
  auto fd = platform::OpenTruncated(path, 0644);
  if (!fd) {
    base::Logf("warning: cannot open log file: %s", fd.error().Text().c_str());
    return;
  }
  base::SetLogFd(*fd);
  {
    // The scope ends before the banner is logged, so pathMu is not held during the write.
    std::lock_guard lock(pathMu);
    logPath = path;
  }
  base::Logf("=== Velkaris %s started, logging to %s ===", base::Version, path.c_str());
}

std::string LogPath() {
  std::lock_guard lock(pathMu);
  return logPath;
}

}  // namespace velkaris::app
