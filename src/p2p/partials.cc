/*
 * A single, non-recursive pass over one folder's temporary directory that ages out leftover
 * downloads by modification time, with file system errors skipped or ending the pass, never
 * reported to the caller.
 */
#include "p2p/partials.h"

#include <filesystem>
#include <system_error>

#include "base/log.h"

namespace velkaris::p2p {

namespace fs = std::filesystem;

void cleanPartialDownloads(const std::string& folderRoot, std::chrono::system_clock::time_point now) {
  const fs::path dir = fs::path(folderRoot) / kTempDirName;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path p = it->path();
    std::error_code e;
    // Links are judged as themselves: a link is deleted, never what it names.
    auto st = fs::symlink_status(p, e);
    if (e || st.type() == fs::file_type::directory) continue;
    const std::string name = p.filename().string();
    if (!name.ends_with(".part")) continue;
    auto mtime = fs::last_write_time(p, e);
    if (e) continue;
    auto modified = fs::file_time_type::clock::to_sys(mtime);
    // A file aged exactly 604800 seconds goes, one aged 604799 stays; a modification time later
    // than `now` gives a negative age and also stays.
    if (now - modified < kAbandonedAfter) continue;
    if (fs::remove(p, e) && !e) base::Logf("transport: removed abandoned partial download %s", name.c_str());
  }
  std::error_code e;
  // Removal here is not recursive, so a file created after the emptiness check makes it fail and
  // the directory stays.
  if (fs::is_empty(dir, e) && !e) fs::remove(dir, e);
}

}  // namespace velkaris::p2p
