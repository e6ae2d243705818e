// Giving memory back once a burst of work is over. glibc keeps the pages of
// freed heap chunks mapped (they are reused by the next allocation, so holding
// them is cheap while the work goes on), and the buffer pool keeps up to 64 MiB
// of blocks for the next transfer. After a burst of connections or a large
// pass the process would stay at its peak for hours.
//
// Threads: Check may run on any thread; one runs at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace velkaris::base {

class Timer;

// The process's resident set (VmRSS) in bytes; 0 when it cannot be read.
size_t ResidentBytes();

// Hands the heap's free pages back to the system (glibc keeps them mapped).
void ReleaseFreeMemory();

class MemoryTrimmer {
 public:
  struct Options {
    // How often Check runs when started.
    std::chrono::milliseconds period{std::chrono::seconds(10)};
    // A rise of the resident set above what the last trim left that counts as
    // a burst; smaller rises are ordinary churn and not worth a trim.
    size_t burst = 8 << 20;
    // Reads the resident set and hands memory back; tests give their own.
    std::function<size_t()> resident = ResidentBytes;
    std::function<void()> trim;
  };
  explicit MemoryTrimmer(Options o);
  MemoryTrimmer() : MemoryTrimmer(Options{}) {}
  ~MemoryTrimmer();  // stops the timer
  MemoryTrimmer(const MemoryTrimmer&) = delete;
  MemoryTrimmer& operator=(const MemoryTrimmer&) = delete;

  // Checks every period from now on.
  void Start();
  // One look: kept buffers that nobody took since the last look are freed; a
  // burst whose resident set stopped rising since the last look is trimmed
  // (trimming while it still rises would only hand back pages the work takes
  // again). True when it trimmed.
  bool Check();

  uint64_t Trims() const;

 private:
  Options opts;
  mutable std::mutex mu;
  size_t floor = 0;     // the resident set after the last trim (or at the first look)
  size_t previous = 0;  // at the last look
  uint64_t bufferUses = UINT64_MAX;  // none seen before the first look
  uint64_t trims = 0;
  std::unique_ptr<Timer> timer;
};

}  // namespace velkaris::base
