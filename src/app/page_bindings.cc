// Bindings the page uses to tell a folder's whole state and to act on a folder:
// the files list only when it changed, the devices met and conflict copies per
// folder, pause and resume, a scan now, a new label, and the configuration file
// that could not be read at start.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/inputs.h"
#include "base/log.h"
#include "config/config.h"
#include "folderid/folderid.h"
#include "p2p/transport.h"
#include "pathutil/pathutil.h"
#include "pull/syncrun.h"
#include "store/store.h"
#include "sync/engine.h"

namespace velkaris::app {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kConflictRecountMs = 30000;
constexpr int64_t kConflictMinAgeMs = 5000;

base::Error notReady(const char* what) { return notReadyError(what); }

std::string fileName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

base::Error notReadyError(const char* what) { return base::Error::New(std::string(what) + " is not running yet"); }

base::Result<FilesPage> App::GetFolderFilesIfChanged(const std::string& folderID, const std::string& tag) {
  auto* e = SyncEngine();
  auto* c = Configuration();
  if (!e || !c) return base::Fail(notReady("sync engine"));
  if (auto s = CheckFolderKnown(*c, folderID); !s) return base::Fail(s.error());
  // The generation rises with every recorded change of the folder's rows; read
  // before the list, a change landing in between only makes the next call list again.
  FilesPage out;
  out.Tag = std::to_string(e->GetMetaStore()->Generation(folderID));
  if (!tag.empty() && tag == out.Tag) return out;
  auto files = e->GetMetaStore()->ListActiveFiles(folderID);
  if (!files) {
    base::Logf("error listing files of a folder: %s", files.error().Text().c_str());
    out.Tag.clear();  // nothing listed: the next call must ask again
    out.Changed = true;
    return out;
  }
  out.Changed = true;
  out.Files.reserve(files->size());
  for (auto& f : *files) out.Files.push_back({f.Path, fileName(f.Path), f.Size, f.ModTime, f.IsDir});
  return out;
}

base::Result<std::vector<FolderSummary>> App::GetFolderSummaries() {
  auto* e = SyncEngine();
  auto* c = Configuration();
  if (!e || !c || !e->GetPeerStore()) return base::Fail(notReady("sync engine"));
  std::vector<FolderSummary> out;
  for (const auto& f : c->GetFolders()) {
    FolderSummary s;
    s.ID = f.ID;
    if (auto peers = e->GetPeerStore()->GetFolderPeers(f.ID)) s.KnownPeers = static_cast<int>(peers->size());
    s.Conflicts = conflictCopies(f.ID, f.Path);
    if (auto* t = Transport()) s.Waiting = static_cast<int>(t->GetPendingPeers(f.ID).size());
    if (auto* p = pullerPtr.load(std::memory_order_acquire)) s.AwaitingApprovalSince = p->AwaitingApprovalSince(f.ID);
    out.push_back(std::move(s));
  }
  return out;
}

int App::conflictCopies(const std::string& folderID, const std::string& root) {
  auto* e = SyncEngine();
  const uint64_t gen = e ? e->GetMetaStore()->Generation(folderID) : 0;
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  {
    std::lock_guard lock(conflictMu);
    auto it = conflictCounts.find(folderID);
    // a pull moves the generation all the time: the walk waits a little even then
    if (it != conflictCounts.end()) {
      const int64_t age = now - it->second.countedAtMs;
      if (age < kConflictMinAgeMs || (it->second.generation == gen && age < kConflictRecountMs))
        return it->second.count;
    }
  }
  // Hidden directories (the partial downloads, the versions) hold none of the user's.
  int count = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(".")) {
      if (it->is_directory(ec)) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file(ec) && pathutil::IsConflictFile(name)) count++;
  }
  std::lock_guard lock(conflictMu);
  conflictCounts[folderID] = {gen, now, count};
  return count;
}

base::Status App::SetFolderPaused(const std::string& folderID, bool paused) {
  auto* c = Configuration();
  auto* e = SyncEngine();
  if (!c || !e) return base::Fail(notReady("sync engine"));
  if (auto s = CheckFolderKnown(*c, folderID); !s) return s;
  c->UpdateFolder(folderID, [paused](config::SyncFolder& f) { f.Paused = paused; });
  if (auto s = c->Save(c->ConfigPath()); !s) return s;
  base::Logf("[SYNC] %s: %s", folderid::Tag(folderID).c_str(), paused ? "paused" : "resumed");
  if (paused) {
    if (auto* t = Transport()) t->CancelFolder(folderID);
  } else {
    // what changed while paused is found before the peers are asked
    e->RescanFolder(folderID);
    if (auto* t = Transport()) t->SyncFolder(folderID);
  }
  emit("folders:updated");
  return base::Ok();
}

base::Status App::RescanFolder(const std::string& folderID) {
  auto* c = Configuration();
  auto* e = SyncEngine();
  if (!c || !e) return base::Fail(notReady("sync engine"));
  auto f = c->GetFolder(folderID);
  if (!f) return base::Fail("klasor bulunamadi");
  if (f->Paused) return base::Fail("klasor duraklatildi");
  e->RescanFolder(folderID);
  emit("folders:updated");
  return base::Ok();
}

base::Status App::SetFolderLabel(const std::string& folderID, const std::string& label) {
  auto* c = Configuration();
  if (!c) return base::Fail(notReady("configuration"));
  if (auto s = CheckFolderKnown(*c, folderID); !s) return s;
  if (auto s = CheckLabel(label); !s) return s;
  c->UpdateFolder(folderID, [&label](config::SyncFolder& f) { f.Label = label; });
  if (auto s = c->Save(c->ConfigPath()); !s) return s;
  emit("folders:updated");
  return base::Ok();
}

ConfigProblem App::GetConfigProblem() const {
  if (!Configuration()) return {};
  return cfgProblem;
}

}  // namespace velkaris::app
