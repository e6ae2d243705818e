// Recent changes, told from the index itself: every row keeps when it last
// changed and the device that changed it, so the list needs no log of its own and
// outlives restarts.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "app/app.h"
#include "base/log.h"
#include "config/config.h"
#include "store/store.h"
#include "sync/engine.h"

namespace velkaris::app {

namespace {
constexpr size_t kRecentChanges = 1000;
}

base::Result<std::vector<ChangeEntry>> App::GetRecentChanges(const std::string& folderID) {
  auto* c = Configuration();
  auto* e = SyncEngine();
  if (!c || !e) return base::Fail(notReadyError("sync engine"));
  std::vector<config::SyncFolder> folders;
  if (folderID.empty()) {
    folders = c->GetFolders();
  } else {
    auto f = c->GetFolder(folderID);
    if (!f) return base::Fail("klasor bulunamadi");
    folders.push_back(*f);
  }
  std::vector<ChangeEntry> out;
  std::map<std::string, std::string> names;  // device key -> name, looked up once
  for (const auto& f : folders) {
    auto rows = e->GetMetaStore()->ListFiles(f.ID);
    if (!rows) {
      base::Logf("error listing recent changes of a folder: %s", rows.error().Text().c_str());
      continue;
    }
    for (auto& r : *rows) {
      if (r.IsDir && !r.Deleted) continue;  // a directory's own row says little
      ChangeEntry ch;
      ch.FolderID = f.ID;
      ch.FolderLabel = f.Label;
      ch.Path = std::move(r.Path);
      ch.Kind = r.Deleted ? "deleted" : r.CreatedAt == r.UpdatedAt ? "created" : "modified";
      ch.Time = r.UpdatedAt;
      ch.Size = r.Size;
      ch.IsDir = r.IsDir;
      auto it = names.find(r.ModifiedBy);
      if (it == names.end()) it = names.emplace(r.ModifiedBy, deviceNameOf(r.ModifiedBy)).first;
      ch.Device = it->second;
      out.push_back(std::move(ch));
    }
  }
  const size_t keep = std::min(out.size(), kRecentChanges);
  std::partial_sort(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(keep), out.end(),
                    [](const ChangeEntry& a, const ChangeEntry& b) {
                      if (a.Time != b.Time) return a.Time > b.Time;
                      return a.Path < b.Path;
                    });
  out.resize(keep);
  return out;
}

}  // namespace velkaris::app
