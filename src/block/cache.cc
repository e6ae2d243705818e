#include <mutex>
#include <shared_mutex>

#include "block/block.h"

#include "base/buffers.h"

namespace velkaris::block {

Cache::Cache(std::int64_t maxBytes, std::int64_t perEntry) : maxBytes(maxBytes), perEntry(perEntry) {}

std::unique_ptr<Cache> NewCache(std::int64_t maxBytes, std::int64_t perEntry) {
  return std::make_unique<Cache>(maxBytes, perEntry);
}

std::optional<Bytes> Cache::Get(const std::string& hash) const {
  std::shared_lock lock(mu);
  auto it = entries.find(hash);
  if (it == entries.end()) return std::nullopt;
  const auto& d = it->second.data;
  return Bytes(d.begin(), d.end());
}

void Cache::Put(const std::string& hash, std::span<const std::uint8_t> data) {
  std::unique_lock lock(mu);
  if (entries.contains(hash)) return;
  putLocked(hash, std::string(reinterpret_cast<const char*>(data.data()), data.size()));
}

void Cache::Put(const std::string& hash, std::string&& data) {
  std::unique_lock lock(mu);
  if (entries.contains(hash)) return;
  putLocked(hash, std::move(data));
}

void Cache::putLocked(const std::string& hash, std::string&& data) {
  const auto len = static_cast<std::int64_t>(data.size());
  auto charged = [&] { return size + perEntry * static_cast<std::int64_t>(entries.size() + 1); };
  while (charged() + len > maxBytes && !queue.empty()) {
    Queued oldest = std::move(queue.front());
    queue.pop_front();
    auto it = entries.find(oldest.hash);
    // A removed entry left its queue item behind; one put again since has a
    // newer item of its own and keeps its place.
    if (it != entries.end() && it->second.serial == oldest.serial) {
      size -= static_cast<std::int64_t>(it->second.data.size());
      base::GiveBuffer(std::move(it->second.data));
      entries.erase(it);
    }
  }
  const std::uint64_t serial = nextSerial++;
  entries.emplace(hash, Entry{std::move(data), serial});
  queue.push_back({hash, serial});
  size += len;
  compactLocked();
}

void Cache::Remove(const std::string& hash) {
  std::unique_lock lock(mu);
  auto it = entries.find(hash);
  if (it == entries.end()) return;
  size -= static_cast<std::int64_t>(it->second.data.size());
  entries.erase(it);
}

void Cache::Clear() {
  std::unique_lock lock(mu);
  entries.clear();
  queue.clear();
  size = 0;
}

std::int64_t Cache::Size() const {
  std::shared_lock lock(mu);
  return size;
}

std::size_t Cache::Count() const {
  std::shared_lock lock(mu);
  return entries.size();
}

// Blocks that are put and removed again without ever being evicted would leave
// their queue items behind forever; dropping them once they outnumber the live
// entries keeps the queue's memory proportional to the cache's.
void Cache::compactLocked() {
  if (queue.size() < 1024 || queue.size() < 2 * entries.size()) return;
  std::deque<Queued> kept;
  for (auto& q : queue) {
    auto it = entries.find(q.hash);
    if (it != entries.end() && it->second.serial == q.serial) kept.push_back(std::move(q));
  }
  queue = std::move(kept);
}

}  // namespace velkaris::block
