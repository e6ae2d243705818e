#include "pull/run_folder.h"

#include "sync/engine.h"

namespace velkaris::pull {

EngineFolder::EngineFolder(sync::Engine& e, std::string folder) : engine(e), folderID(std::move(folder)) {}

std::pair<std::function<void()>, bool> EngineFolder::Claim(const std::string& relPath) {
  return engine.Claim(folderID, relPath);
}

base::Result<std::optional<store::FileMetadata>> EngineFolder::Row(std::string_view relPath) {
  return engine.GetMetaStore()->GetFile(folderID, relPath);
}

std::vector<base::Status> EngineFolder::PutRemoteBatch(std::span<const store::RemoteWrite> writes) {
  return engine.GetMetaStore()->PutRemoteBatch(writes);
}

base::Result<std::vector<store::FileMetadata>> EngineFolder::FindByContent(std::string_view hash, int64_t size) {
  return engine.GetMetaStore()->FindByContent(folderID, hash, size);
}

base::Result<std::vector<store::FileMetadata>> EngineFolder::ListActiveFiles() {
  return engine.GetMetaStore()->ListActiveFiles(folderID);
}

void EngineFolder::SetSyncing(bool syncing) { engine.SetFolderSyncing(folderID, syncing); }
void EngineFolder::AddWork(int files, int64_t bytes) { engine.AddSyncWork(folderID, files, bytes); }
void EngineFolder::AddProgress(int files, int64_t bytes) { engine.AddSyncProgress(folderID, files, bytes); }

sync::ConflictResolver& EngineFolder::Conflicts() { return *engine.ConflictResolver(); }
block::Manager& EngineFolder::Blocks() { return *engine.GetBlockManager(); }
block::Cache* EngineFolder::BlockCache() { return engine.GetBlockCache(); }

}  // namespace velkaris::pull
