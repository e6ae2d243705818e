#include "pull/partials.h"

#include <filesystem>
#include <set>
#include <system_error>

#include "base/fspath.h"
#include "base/log.h"
#include "pathutil/pathutil.h"
#include "platform/files.h"
#include "platform/fsinfo.h"
#include "pull/download.h"
#include "store/store.h"

namespace velkaris::pull {

namespace fs = std::filesystem;

void cleanPartialDownloads(const std::string& folderRoot, std::chrono::system_clock::time_point now) {
  const fs::path dir = base::PathFromUtf8(folderRoot) / kTempDirName;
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
    const std::string name = base::Utf8FromPath(p.filename());
    if (!name.ends_with(".part")) continue;
    auto mtime = fs::last_write_time(p, e);
    if (e) continue;
    auto modified = fs::file_time_type::clock::to_sys(mtime);
    if (now - modified < kAbandonedAfter) continue;
    if (fs::remove(p, e) && !e) base::Logf("transport: removed abandoned partial download %s", name.c_str());
  }
  std::error_code e;
  if (fs::is_empty(dir, e) && !e) fs::remove(dir, e);
}

void removeFinishedPartials(const std::string& folderRoot, store::MetadataStore& meta, const std::string& folderID,
                            const std::function<bool(const std::string& rel)>& claimed) {
  const std::string dir = folderRoot + "/" + std::string(kTempDirName);
  auto list = platform::ReadDir(dir);
  if (!list) return;
  std::set<std::string> parts;
  for (const auto& e : *list)
    if (e.Kind == platform::FileKind::Regular && e.Name.ends_with(".part")) parts.insert(e.Name);
  if (!parts.empty()) {
    auto rows = meta.ListActiveFiles(folderID);
    if (!rows) return;
    for (const auto& row : *rows) {
      if (row.IsDir || row.Deleted) continue;
      sync::FileIndex e;
      e.Path = row.Path;
      e.BlockHash = row.BlockHash;
      e.Size = row.Size;
      const partialPaths pp = partialPath(folderRoot, e);
      const std::string name = base::Utf8FromPath(base::PathFromUtf8(pp.path).filename());
      if (!parts.contains(name)) continue;
      if (claimed && claimed(row.Path)) continue;
      auto info = platform::Stat(
          base::Utf8FromPath(base::PathFromUtf8(folderRoot) / base::PathFromUtf8(pathutil::ToOS(row.Path))), false);
      if (!info || info->kind != platform::FileKind::Regular || info->size != row.Size ||
          info->mtimeSec != row.ModTime)
        continue;
      if (platform::RemoveFile(pp.path))
        base::Logf("transport: removed partial download %s: %s is already in place", name.c_str(), row.Path.c_str());
      parts.erase(name);
    }
  }
  (void)platform::RemoveDir(dir);  // only if empty
}

}  // namespace velkaris::pull
