// The file transfers under way with other devices, in both directions, so the
// page can show what each device is sending or fetching right now. Pulls and
// serving register a transfer for as long as it runs and add the bytes as
// they move; nothing else reads or changes them.
//
// Threads: every operation may run on any task at once; one mutex inside,
// held only to copy or change the table.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"

namespace velkaris::p2p {

struct TransferView {
  std::string Peer;  // the other device's ID text
  std::string FolderID;
  std::string Path;  // relative path in the folder
  bool Upload = false;  // true: that device fetches from this one
  int64_t Done = 0, Total = 0;  // bytes
  int64_t StartedMs = 0;        // steady milliseconds
};

class Transfers {
 public:
  // Registered until it goes; Add moves its bytes on. Movable, not copyable.
  class Handle {
   public:
    Handle() = default;
    Handle(Handle&& o) noexcept : board(o.board), id(o.id) { o.board = nullptr; }
    Handle& operator=(Handle&& o) noexcept;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle();
    void Add(int64_t bytes);

   private:
    friend class Transfers;
    Handle(Transfers* b, uint64_t i) : board(b), id(i) {}
    Transfers* board = nullptr;
    uint64_t id = 0;
  };

  Handle Begin(const std::string& peer, const std::string& folderID, const std::string& path, bool upload,
               int64_t total);
  // Oldest first.
  std::vector<TransferView> Snapshot() const;

 private:
  void end(uint64_t id);
  void add(uint64_t id, int64_t bytes);

  mutable base::Mutex mu;
  uint64_t nextID GUARDED_BY(mu) = 1;
  std::map<uint64_t, TransferView> running GUARDED_BY(mu);
};

}  // namespace velkaris::p2p
