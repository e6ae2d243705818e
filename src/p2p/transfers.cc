/*
 * Keeps a mutex-guarded table of running transfers, keyed by a growing number. Begin inserts a row
 * and returns a handle that adds bytes to it and erases it on destruction, so the row lasts as
 * long as its handle. Handles point back at the table, which must outlive them.
 */
#include "p2p/transfers.h"

#include <chrono>
#include <mutex>

namespace velkaris::p2p {

Transfers::Handle& Transfers::Handle::operator=(Handle&& o) noexcept {
  if (this != &o) {
    // The row held so far must go first, or overwriting id would leave it in the table.
    if (board) board->end(id);
    board = o.board;
    id = o.id;
    o.board = nullptr;
  }
  return *this;
}

Transfers::Handle::~Handle() {
  if (board) board->end(id);
}

void Transfers::Handle::Add(int64_t bytes) {
  if (board) board->add(id, bytes);
}

Transfers::Handle Transfers::Begin(const std::string& peer, const std::string& folderID, const std::string& path,
                                   bool upload, int64_t total) {
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  std::lock_guard l(mu);
  const uint64_t id = nextID++;
  running[id] = TransferView{peer, folderID, path, upload, 0, total, now};
  return Handle(this, id);
}

std::vector<TransferView> Transfers::Snapshot() const {
  std::lock_guard l(mu);
  std::vector<TransferView> out;
  out.reserve(running.size());
  // Ids only grow and the map is ordered by them.
  for (const auto& [id, t] : running) out.push_back(t);
  return out;
}

void Transfers::end(uint64_t id) {
  std::lock_guard l(mu);
  running.erase(id);
}

void Transfers::add(uint64_t id, int64_t bytes) {
  std::lock_guard l(mu);
  if (auto it = running.find(id); it != running.end()) it->second.Done += bytes;
}

}  // namespace velkaris::p2p
