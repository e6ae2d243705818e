// Two devices' engines, each on a folder of its own, and a pass of one against
// the other's index run in this process: the blocks come straight from the
// other device's folder on disk, no network.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "pull/executor.h"
#include "pull/syncrun.h"
#include "store/store.h"
#include "sync/engine.h"
#include "testutil/testutil.h"

namespace velkaris::pull::exec {

inline const std::string kFolderKey = "0badc0de112233445566778899aabbcc";
inline const std::string kDeviceA = "12D3KooWQYhTNQdmr3ArTeUHRYzFg94BKyTkoWBDWez9kSCVe2Xo";
inline const std::string kDeviceB = "12D3KooWJWoaqZhDaoEFshF7Rh1bpY9ohihFhzcW6d69Lr2NASuq";

struct SideOptions {
  std::string key = kFolderKey;
  bool readOnly = false;
  bool named = true;  // the device's name is its ID; otherwise the config's default
};

// One device: its config, store and a started engine whose folder is ready.
struct EngineSide {
  testutil::TempDir home;
  config::Config cfg;
  std::unique_ptr<store::DB> db;
  std::unique_ptr<sync::Engine> engine;
  std::string root, id, key;
  bool readOnly;

  explicit EngineSide(std::string deviceID, SideOptions o = {})
      : id(std::move(deviceID)), key(std::move(o.key)), readOnly(o.readOnly) {
    using namespace std::chrono_literals;
    if (o.named) cfg.DeviceName = id;
    cfg.DataDir = home.Str();
    root = (home / "f").string();
    std::filesystem::create_directories(root);
    cfg.AddFolder(config::SyncFolder{key, "f", root, readOnly, false, true, {}});
    db = std::move(*store::Open(home.Str()));
    sync::EngineOptions eo;
    eo.Watch = false;
    eo.Settle = 0ms;
    eo.PeriodicSync = 24h;  // tests drive every pass themselves
    eo.IdleDelay = 1ms;
    engine = std::move(*sync::NewEngine(cfg, *db, id, eo));
    EXPECT_TRUE(engine->Start());
    EXPECT_TRUE(testutil::WaitFor([&] { return engine->FolderReady(key); }));
  }
  ~EngineSide() { engine->Stop(); }
  EngineSide(const EngineSide&) = delete;
  EngineSide& operator=(const EngineSide&) = delete;

  std::filesystem::path P(const std::string& rel) const { return std::filesystem::path(root) / rel; }
  // ageSeconds > 0 puts the file's mtime that far in the past.
  void Write(const std::string& rel, const std::string& content, int ageSeconds = 0) {
    testutil::WriteFile(P(rel), content);
    if (ageSeconds)
      std::filesystem::last_write_time(
          P(rel), std::filesystem::file_time_type::clock::now() - std::chrono::seconds(ageSeconds));
  }
  void Scan() { engine->RescanFolder(key); }
  sync::FolderIndex Index() {
    auto idx = engine->GetIndexManager()->BuildFolderIndex(key, id);
    EXPECT_TRUE(idx);
    return **idx;
  }
};

// What `local` plans to do to match `remote`'s index, as a pass receives it.
struct Plan {
  std::vector<std::unique_ptr<sync::Action>> actions;
  std::shared_ptr<sync::LocalEntries> local;
};
inline Plan planAgainst(EngineSide& local, EngineSide& remote) {
  const sync::FolderIndex theirs = remote.Index();
  auto [kept, dropped] = sanitizeRemoteIndex(local.key, theirs.Files);
  auto planned = local.engine->Plan(sync::FolderIndex{local.key, remote.id, kept});
  EXPECT_TRUE(planned);
  if (!planned) return {};
  return {std::move(planned->first), planned->second};
}

// Answers the fetch of block i (of n) instead of sending it, when it returns a status.
using CutFn = std::function<std::optional<base::Status>(size_t i, size_t n)>;

// A fetch of `path` answered with the blocks of remote's copy on disk.
inline FetchFn fetchFrom(const EngineSide& remote, std::string path, CutFn cut = {}) {
  return [&remote, cut = std::move(cut), path = std::move(path)](
             const base::Context&, const std::vector<block::BlockInfo>& bl, const ReceiveFn& rx) -> base::Status {
    const std::string content = testutil::ReadFile(remote.P(path));
    for (size_t i = 0; i < bl.size(); ++i) {
      if (cut)
        if (auto s = cut(i, bl.size())) return *s;
      if (auto s = rx(static_cast<int>(i), content.substr(bl[i].Offset, bl[i].Size)); !s) return s;
    }
    return base::Ok();
  };
}

// The hooks of a pass that is never aborted, whose peer stays connected and
// whose blocks come from remote's folder.
inline runHooks diskHooks(const EngineSide& remote, CutFn cut = {}) {
  runHooks hooks;
  hooks.abortReason = [] { return std::string(); };
  hooks.peerConnected = [] { return true; };
  hooks.fetcher = [&remote, cut = std::move(cut)](const sync::FileIndex& e) -> FetchFn {
    return fetchFrom(remote, e.Path, cut);
  };
  return hooks;
}

// A pass of `local` against `remote`, not yet executed.
inline std::unique_ptr<syncRun> newRun(EngineSide& local, const EngineSide& remote, runHooks hooks,
                                       std::optional<nameCache> names = std::nullopt) {
  auto run = std::make_unique<syncRun>(base::Context::Background(), remote.id, local.key, local.root,
                                       *local.engine, names ? std::move(*names) : newNameCache(local.root),
                                       std::move(hooks));
  run->readOnly = local.readOnly;
  return run;
}

}  // namespace velkaris::pull::exec
