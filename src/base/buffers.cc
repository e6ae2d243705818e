#include "base/buffers.h"

#include <mutex>
#include <vector>

namespace velkaris::base {

namespace {
struct pool {
  std::mutex mu;
  std::vector<std::string> kept;  // each at its full capacity
  size_t keptBytes = 0;
  uint64_t uses = 0;
};
// Never destroyed: workers still finishing at exit may give buffers back.
pool& thePool() {
  static pool* p = new pool;
  return *p;
}
}  // namespace

std::string TakeBuffer(size_t size) {
  std::string out;
  if (size >= kReusedBufferMin) {
    auto& [mu, kept, keptBytes, uses] = thePool();
    std::lock_guard lock(mu);
    // the smallest that fits, so a large one stays for a large request
    size_t best = kept.size();
    for (size_t i = 0; i < kept.size(); ++i)
      if (kept[i].size() >= size && (best == kept.size() || kept[i].size() < kept[best].size())) best = i;
    if (best < kept.size()) {
      out = std::move(kept[best]);
      kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(best));
      keptBytes -= out.size();
      ++uses;
    }
  }
  out.resize(size);  // shrinking a kept buffer writes nothing
  return out;
}

void GiveBuffer(std::string&& buf) {
  if (buf.capacity() < kReusedBufferMin) return;
  std::string mine = std::move(buf);
  auto& [mu, kept, keptBytes, uses] = thePool();
  std::lock_guard lock(mu);
  if (keptBytes + mine.capacity() > kReusedBytesMax) return;
  // filled out to its capacity once, so that taking it never zeroes anything
  mine.resize(mine.capacity());
  keptBytes += mine.size();
  kept.push_back(std::move(mine));
}

void DropBuffers() {
  std::vector<std::string> gone;
  {
    auto& [mu, kept, keptBytes, uses] = thePool();
    std::lock_guard lock(mu);
    gone.swap(kept);
    keptBytes = 0;
  }
}

uint64_t BufferUses() {
  auto& p = thePool();
  std::lock_guard lock(p.mu);
  return p.uses;
}

size_t KeptBufferBytes() {
  auto& p = thePool();
  std::lock_guard lock(p.mu);
  return p.keptBytes;
}

}  // namespace velkaris::base
