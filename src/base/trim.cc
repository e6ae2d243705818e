/*
 * Measures the process's resident memory and returns free heap pages to the system, on Windows or
 * through glibc. Start runs Check on a timer; each look compares the reading with the last one and
 * with a floor, the level after the last trim or a lower one since. The mutex stays held while the
 * reading and trimming functions run.
 */
#include "base/trim.h"

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#else
#include <malloc.h>
#include <unistd.h>
#endif

#include <cstdio>

#include "base/buffers.h"
#include "base/timer.h"

namespace velkaris::base {

#ifdef _WIN32
size_t ResidentBytes() {
  PROCESS_MEMORY_COUNTERS pmc{};
  pmc.cb = sizeof pmc;
  if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &pmc, sizeof pmc)) return 0;
  return pmc.WorkingSetSize;
}

void ReleaseFreeMemory() { (void)::_heapmin(); }
#else
size_t ResidentBytes() {
  // statm: sizes in pages; the second is the resident set.
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long size = 0, resident = 0;
  const int n = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  if (n != 2) return 0;
  return static_cast<size_t>(resident) * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

void ReleaseFreeMemory() { ::malloc_trim(0); }
#endif

MemoryTrimmer::MemoryTrimmer(Options o) : opts(std::move(o)) {
  if (!opts.trim) opts.trim = ReleaseFreeMemory;
  if (!opts.resident) opts.resident = ResidentBytes;
}

MemoryTrimmer::~MemoryTrimmer() {
  // Called without mu: Stop waits for a running Check, which needs that mutex to finish.
  if (timer) timer->Stop();
}

void MemoryTrimmer::Start() {
  std::lock_guard lock(mu);
  if (timer) return;
  timer = Timer::Every(opts.period, [this] { (void)Check(); });
}

bool MemoryTrimmer::Check() {
  std::lock_guard lock(mu);
  bool dropped = false;
  if (const uint64_t uses = BufferUses(); uses == bufferUses && KeptBufferBytes() > 0) {
    DropBuffers();
    dropped = true;
  } else {
    bufferUses = uses;
  }
  const size_t now = opts.resident();
  if (floor == 0) {
    floor = previous = now;
    return false;
  }
  // Trimming costs a walk over the heap: only after a burst that has ended,
  // or when dropped buffers may have left heap pages behind.
  const bool burst = now > floor + opts.burst && now <= previous;
  // Updated only after the test above has used the old value. With a floor of 100 MiB and the
  // default burst, 150 MiB is over 108 but still rising; 140 at the next look trims.
  previous = now;
  if (!burst && !dropped) {
    if (now < floor) floor = now;
    return false;
  }
  opts.trim();
  ++trims;
  // Read again, so memory the trim could not return becomes the new floor and does not count as
  // another burst.
  floor = previous = opts.resident();
  return true;
}

uint64_t MemoryTrimmer::Trims() const {
  std::lock_guard lock(mu);
  return trims;
}

}  // namespace velkaris::base
