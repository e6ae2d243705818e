/*
 * Admits a fetch by weighing the free space just read against the floor, the bytes already
 * reserved on that file system and the new need. Reserve adds to that per-disk total, and the
 * Reservation it hands out takes the same amount off again. HeldBack and Settled keep a separate
 * table of needs, which Lacking tests without reserving. One mutex guards both tables; space and
 * floor are called outside it.
 */
#include "pull/diskroom.h"

#include <algorithm>
#include <cerrno>

#include "base/log.h"

namespace velkaris::pull {

namespace {
constexpr int64_t kMinFloor = 64LL << 20;
}  // namespace

// The two limits meet at 6400 MiB: a 1 GiB disk keeps 64 MiB, a 100 GiB disk 1 GiB.
int64_t diskFloor(int64_t total) { return std::max(total / 100, kMinFloor); }

bool IsDiskFull(const base::Error& e) {
  const int n = e.Errno();
#ifdef EDQUOT
  return n == ENOSPC || n == EDQUOT;
#else
  return n == ENOSPC;
#endif
}

DiskRoom::DiskRoom() : space(platform::FreeSpace), floor(diskFloor) {}

DiskRoom::Reservation& DiskRoom::Reservation::operator=(Reservation&& o) noexcept {
  if (this != &o) {
    Release();
    room = o.room;
    fs = o.fs;
    bytes = o.bytes;
    // With room null, the moved-from object's destructor gives nothing back a second time.
    o.room = nullptr;
    o.bytes = 0;
  }
  return *this;
}

void DiskRoom::Reservation::Release() {
  if (!room) return;
  {
    std::lock_guard lock(room->mu);
    auto it = room->reserved.find(fs);
    if (it != room->reserved.end() && (it->second -= bytes) <= 0) room->reserved.erase(it);
  }
  room = nullptr;
  bytes = 0;
}

base::Result<DiskRoom::Reservation> DiskRoom::Reserve(const std::string& root, int64_t need) {
  Reservation r;
  if (need <= 0) return r;
  auto sp = space(root);
  if (!sp) return r;
  const int64_t keep = floor(sp->Total);
  // Held from reading the total to raising it, so two callers cannot both claim the same bytes.
  std::lock_guard lock(mu);
  auto it = reserved.find(sp->FsID);
  const int64_t taken = it == reserved.end() ? 0 : it->second;
  // With 10 GiB free, 6 reserved and 1 to keep, a need of 3 fits exactly and 4 is refused.
  if (sp->Free - taken - need < keep) {
    return base::Fail(base::Error::FromErrno(ENOSPC).Wrap(base::Sprintf(
        "%lld bytes needed, %lld free, %lld kept free", static_cast<long long>(need),
        static_cast<long long>(std::max<int64_t>(0, sp->Free - taken)), static_cast<long long>(keep))));
  }
  reserved[sp->FsID] = taken + need;
  // Set only on this path: earlier returns release nothing. The pointer is raw, so this DiskRoom
  // must outlive the reservation.
  r.room = this;
  r.fs = sp->FsID;
  r.bytes = need;
  return r;
}

void DiskRoom::HeldBack(const std::string& folderID, const std::string& peer, int64_t need) {
  std::lock_guard lock(mu);
  auto [it, fresh] = held[folderID].emplace(peer, need);
  if (!fresh) it->second = std::min(it->second, need);
}

void DiskRoom::Settled(const std::string& folderID, const std::string& peer) {
  std::lock_guard lock(mu);
  auto it = held.find(folderID);
  if (it == held.end()) return;
  it->second.erase(peer);
  // Lacking takes a folder's presence to mean at least one need, so an emptied entry must go.
  if (it->second.empty()) held.erase(it);
}

bool DiskRoom::Lacking(const std::string& folderID, const std::string& root) {
  int64_t need = 0;
  int64_t taken = 0;
  {
    std::lock_guard lock(mu);
    auto it = held.find(folderID);
    if (it == held.end()) return false;
    need = INT64_MAX;
    for (const auto& [peer, n] : it->second) need = std::min(need, n);
  }
  auto sp = space(root);
  if (!sp) return true;  // cannot tell: keep what is shown
  {
    std::lock_guard lock(mu);
    if (auto it = reserved.find(sp->FsID); it != reserved.end()) taken = it->second;
  }
  return sp->Free - taken - std::max<int64_t>(need, 1) < floor(sp->Total);
}

}  // namespace velkaris::pull
