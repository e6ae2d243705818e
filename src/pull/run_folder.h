// What a pass needs of the folder it writes into: claims on paths, the row the
// store holds now, batch row writes, rows to copy blocks from, progress, and
// the folder's conflict copies, block splitter and block cache. The engine
// answers it in the program (EngineFolder); tests may answer it from maps.
//
// Threads: a pass calls it from its own thread and from its fetch workers at
// once, so every operation must be safe to call concurrently.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "store/store.h"

namespace velkaris::block {
class Cache;
class Manager;
}  // namespace velkaris::block
namespace velkaris::sync {
class ConflictResolver;
class Engine;
}  // namespace velkaris::sync

namespace velkaris::pull {

class RunFolder {
 public:
  virtual ~RunFolder() = default;

  // A claim on relPath and its release; false: another step holds it (the
  // release is then a no-op). Not re-entrant.
  virtual std::pair<std::function<void()>, bool> Claim(const std::string& relPath) = 0;
  // The row the store holds for relPath now; none: no row.
  virtual base::Result<std::optional<store::FileMetadata>> Row(std::string_view relPath) = 0;
  // One transaction; each write checked against the row it was planned from.
  virtual std::vector<base::Status> PutRemoteBatch(std::span<const store::RemoteWrite> writes) = 0;
  // Live files of the folder with exactly this content, and all of them.
  virtual base::Result<std::vector<store::FileMetadata>> FindByContent(std::string_view hash, int64_t size) = 0;
  virtual base::Result<std::vector<store::FileMetadata>> ListActiveFiles() = 0;

  // What the folder's status shows while the pass runs.
  virtual void SetSyncing(bool syncing) = 0;
  virtual void AddWork(int files, int64_t bytes) = 0;
  virtual void AddProgress(int files, int64_t bytes) = 0;

  virtual sync::ConflictResolver& Conflicts() = 0;
  virtual block::Manager& Blocks() = 0;
  // Null: blocks are not cached.
  virtual block::Cache* BlockCache() = 0;
};

// One folder of a running engine; the engine must outlive it.
class EngineFolder final : public RunFolder {
 public:
  EngineFolder(sync::Engine& engine, std::string folderID);

  std::pair<std::function<void()>, bool> Claim(const std::string& relPath) override;
  base::Result<std::optional<store::FileMetadata>> Row(std::string_view relPath) override;
  std::vector<base::Status> PutRemoteBatch(std::span<const store::RemoteWrite> writes) override;
  base::Result<std::vector<store::FileMetadata>> FindByContent(std::string_view hash, int64_t size) override;
  base::Result<std::vector<store::FileMetadata>> ListActiveFiles() override;
  void SetSyncing(bool syncing) override;
  void AddWork(int files, int64_t bytes) override;
  void AddProgress(int files, int64_t bytes) override;
  sync::ConflictResolver& Conflicts() override;
  block::Manager& Blocks() override;
  block::Cache* BlockCache() override;

 private:
  sync::Engine& engine;
  const std::string folderID;
};

}  // namespace velkaris::pull
