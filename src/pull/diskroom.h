// Room on a folder's disk for the files a pull fetches. A disk is never
// filled past its floor (1% of its size, at least 64 MiB, stays free): each
// fetch reserves the bytes it still has to write before it starts, and the
// reservations of every pass on the same file system count together, so
// concurrent fetches cannot overshoot between them. A fetch that does not fit
// is held back, not failed; the folder shows "disk_full" until the room for
// what was held back is there again.
//
// Threads: safe from any thread. The seams (space, floor) are set before use.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/ratelog.h"
#include "platform/diskspace.h"

namespace velkaris::pull {

// The free space a disk of `total` bytes keeps: 1%, at least 64 MiB.
int64_t diskFloor(int64_t total);

// The disk ran out of room (ENOSPC, EDQUOT), or a fetch was held back for it.
bool IsDiskFull(const base::Error& e);

// The problem text of a folder whose pull is held back for room.
inline constexpr const char* kDiskFullText = "yeterli boş disk alanı yok";

class DiskRoom {
 public:
  using SpaceFn = std::function<base::Result<platform::DiskSpace>(const std::string& path)>;
  DiskRoom();
  DiskRoom(const DiskRoom&) = delete;
  DiskRoom& operator=(const DiskRoom&) = delete;

  // Tests pretend a disk is full here.
  SpaceFn space;
  std::function<int64_t(int64_t total)> floor;
  // Lines about held-back fetches, one a minute per folder.
  base::RateLimitedLog Log;

  // Room held for one fetch; given back when it goes.
  class Reservation {
   public:
    Reservation() = default;
    Reservation(Reservation&& o) noexcept { *this = std::move(o); }
    Reservation& operator=(Reservation&& o) noexcept;
    ~Reservation() { Release(); }
    void Release();

   private:
    friend class DiskRoom;
    DiskRoom* room = nullptr;
    uint64_t fs = 0;
    int64_t bytes = 0;
  };

  // Room for need more bytes under root. Fails with an error IsDiskFull knows
  // when they would leave less than the floor free, counting what other
  // fetches on that disk have reserved. Nothing to write (need <= 0) always
  // fits; a disk whose space cannot be read is left to the writes to judge.
  base::Result<Reservation> Reserve(const std::string& root, int64_t need);

  // Bookkeeping of the folder's problem. A pass with peer held back a fetch
  // of need bytes (the smallest such need is kept), or ended having held
  // nothing back.
  void HeldBack(const std::string& folderID, const std::string& peer, int64_t need);
  void Settled(const std::string& folderID, const std::string& peer);
  // Something is held back and the room for the smallest of it is still
  // missing under root.
  bool Lacking(const std::string& folderID, const std::string& root);

 private:
  std::mutex mu;
  std::map<uint64_t, int64_t> reserved;                       // file system -> bytes
  std::map<std::string, std::map<std::string, int64_t>> held;  // folder -> peer -> need
};

}  // namespace velkaris::pull
