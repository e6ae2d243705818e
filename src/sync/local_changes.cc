#include "sync/local_changes.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/log.h"
#include "folderid/folderid.h"
#include "pathutil/pathutil.h"
#include "platform/fsinfo.h"
#include "store/store.h"
#include "sync/engine.h"
#include "sync/versions.h"

namespace velkaris::sync {

namespace {

namespace fs = std::filesystem;

// Removes the directories below and at dir that are left empty, deepest first;
// anything else stays.
void pruneEmpty(const fs::path& dir) {
  std::error_code ec;
  std::vector<fs::path> dirs;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec)) dirs.push_back(it->path());
  std::sort(dirs.rbegin(), dirs.rend());
  for (const auto& d : dirs) fs::remove(d, ec);  // only empty ones go
  fs::remove(dir, ec);
}

}  // namespace

base::Result<RevertResult> RevertLocalChanges(Engine& engine, const std::string& folderID,
                                              const std::string& root, int64_t unixNow) {
  store::MetadataStore& meta = *engine.GetMetaStore();
  auto changes = meta.ListLocalChanges(folderID, true);
  if (!changes) return base::Fail(changes.error());
  std::sort(changes->begin(), changes->end(),
            [](const auto& a, const auto& b) { return a.Path > b.Path; });

  RevertResult out;
  std::vector<std::string> done;
  for (const auto& c : *changes) {
    auto [release, granted] = engine.Claim(folderID, c.Path);
    if (!granted) {
      out.Left++;
      continue;
    }
    auto step = [&]() -> base::Status {
      if (c.Kind == store::kChangeTouched) return base::Ok();  // the bytes are the received ones
      auto row = meta.GetFile(folderID, c.Path);
      if (!row) return base::Fail(row.error());
      const auto& r = *row;
      const bool live = r && !r->Deleted;
      const std::string abs = (fs::path(root) / pathutil::ToOS(c.Path)).string();
      auto info = platform::Stat(abs, false);
      if (!info && !info.error().Is(base::Kind::NotFound)) return base::Fail(info.error());
      if (info) {
        const bool isDir = info->kind == platform::FileKind::Directory;
        const bool asReceived =
            live && (isDir ? r->IsDir
                           : (!r->IsDir && info->size == r->Size && info->mtimeSec == r->ModTime));
        if (asReceived) return base::Ok();  // a pass put the received version back meanwhile
        if (info->kind != platform::FileKind::Regular && !isDir) return base::Ok();
        auto kept = KeepVersion(root, c.Path, unixNow);
        if (!kept) return base::Fail(kept.error().Wrap("keep version"));
        if (isDir) pruneEmpty(abs);
        if (!kept->empty())
          base::Logf("[SYNC] %s: local change taken back, kept as version %s", c.Path.c_str(),
                     kept->c_str());
      }
      // Without its row the next pass fetches the version peers hold.
      if (live) return meta.Forget(folderID, c.Path, r);
      return base::Ok();
    };
    auto s = step();
    release();
    if (!s) {
      base::Logf("[SYNC] %s: cannot take back the local change: %s", c.Path.c_str(),
                 s.error().Text().c_str());
      out.Left++;
      continue;
    }
    done.push_back(c.Path);
    if (c.Kind != store::kChangeTouched) out.Reverted++;
  }
  if (auto s = meta.UpdateLocalChanges(folderID, {}, done); !s) return base::Fail(s.error());
  if (out.Reverted > 0)
    base::Logf("[SYNC] %s: %d local change(s) taken back", folderid::Tag(folderID).c_str(),
               out.Reverted);
  return out;
}

}  // namespace velkaris::sync
