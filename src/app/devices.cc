// Every device this one knows, once each: the stored peers with the folders they
// share, and the devices waiting for approval, merged by ID.
#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "app/app.h"
#include "config/config.h"
#include "p2p/transfers.h"
#include "p2p/transport.h"
#include "store/store.h"
#include "sync/engine.h"

namespace velkaris::app {

// Stored peers go in first and pending ones are merged into them, so a known device that asks for
// another folder stays one entry with both Folders and Waiting filled. If the peer list cannot be
// read, the pending devices are still returned.
base::Result<std::vector<DeviceEntry>> App::GetDevices() {
  auto* c = Configuration();
  auto* e = SyncEngine();
  if (!c || !e || !e->GetPeerStore()) return base::Fail(notReadyError("sync engine"));
  std::map<std::string, std::string> labels;
  for (const auto& f : c->GetFolders()) labels[f.ID] = f.Label;

  std::vector<DeviceEntry> out;
  std::map<std::string, size_t> at;
  // Finds or appends the entry for an ID. `at` holds positions, not pointers, because push_back
  // may move the entries; for the same reason a returned reference is good only until the next
  // call.
  auto entry = [&](const std::string& id) -> DeviceEntry& {
    auto it = at.find(id);
    if (it != at.end()) return out[it->second];
    at[id] = out.size();
    out.push_back({});
    out.back().ID = id;
    return out.back();
  };
  auto* peers = e->GetPeerStore();
  if (auto list = peers->ListPeers()) {
    for (const auto& p : *list) {
      auto& d = entry(p.ID);
      d.Name = p.Name.empty() ? shortID(p.ID) : p.Name;
      d.Connected = p.Connected;
      d.LastSeen = p.LastSeen;
      d.Address = p.Addresses.empty() ? "" : p.Addresses.front();
      if (auto folders = peers->GetPeerFolders(p.ID)) {
        // A folder that is not configured here has no label and is skipped; the count check also
        // keeps labels[id] from inserting one.
        for (const auto& id : *folders)
          if (labels.count(id)) d.Folders.push_back({id, labels[id]});
      }
    }
  }
  if (auto* t = Transport()) {
    for (const auto& [id, label] : labels) {
      for (const auto& p : t->GetPendingPeers(id)) {
        auto& d = entry(p.ID);
        // A name set from the peer store wins over the one in the request.
        if (d.Name.empty()) d.Name = p.Name.empty() ? shortID(p.ID) : p.Name;
        d.Waiting.push_back({id, label});
      }
    }
  }
  // waiting devices first, then online ones, then the most recently seen
  std::stable_sort(out.begin(), out.end(), [](const DeviceEntry& a, const DeviceEntry& b) {
    // An offline device that waits comes before a connected one that does not; of two offline
    // devices without requests, LastSeen 200 comes before 100.
    if (a.Waiting.empty() != b.Waiting.empty()) return !a.Waiting.empty();
    if (a.Connected != b.Connected) return a.Connected;
    return a.LastSeen > b.LastSeen;
  });
  return out;
}

base::Result<std::vector<TransferInfo>> App::GetTransfers() {
  auto* c = Configuration();
  auto* t = Transport();
  if (!c || !t) return base::Fail(notReadyError("transport"));
  std::map<std::string, std::string> labels;
  for (const auto& f : c->GetFolders()) labels[f.ID] = f.Label;
  // Steady time, so a change of the wall clock does not distort the ages computed below; StartedMs
  // has to count on this same clock.
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  std::vector<TransferInfo> out;
  std::map<std::string, std::string> names;
  for (const auto& v : t->Moving().Snapshot()) {
    auto label = labels.find(v.FolderID);
    if (label == labels.end()) continue;  // a folder removed while its last block went
    // Each peer's name is looked up once per call, however many files it is moving.
    auto [name, fresh] = names.try_emplace(v.Peer);
    if (fresh) {
      name->second = t->PeerName(v.Peer);
      if (name->second.empty()) name->second = shortID(v.Peer);
    }
    out.push_back({v.Peer, name->second, v.FolderID, label->second, v.Path, v.Upload ? "upload" : "download",
                   v.Done, v.Total, now - v.StartedMs});
  }
  // Groups the rows by peer; being stable, the sort keeps the snapshot's order within each peer.
  std::stable_sort(out.begin(), out.end(), [](const TransferInfo& a, const TransferInfo& b) { return a.Peer < b.Peer; });
  return out;
}

}  // namespace velkaris::app
