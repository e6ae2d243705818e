// Small files of a pass fetched many to a request. The pass lists the files
// whose one block is the whole file in the order its workers take them; the
// first worker to want one that no request has covered yet asks for it and
// the next ones in one request, and once workers are half way through what
// arrived the next request goes out on its own, so the round trip overlaps
// the writing. What arrives is held until its file's fetch takes or drops it,
// a few requests' worth at most. A file the peer left out, or whose request
// failed, is fetched on its own as before.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "block/block.h"
#include "pull/download.h"

namespace velkaris::pull {

struct smallFile {
  std::string path;
  block::BlockInfo block;  // the whole file
};
// Asks for the files' blocks in one request; got(i, bytes) for each one the
// peer sent.
using BatchFn = std::function<base::Status(const base::Context&, const std::vector<smallFile>&, const ReceiveFn& got)>;

// Files of at most this size are batched.
inline constexpr int64_t kSmallFileSize = 64 * 1024;

class smallFiles {
 public:
  struct Limits {
    size_t files = 256;              // per request
    int64_t bytes = 1 << 20;         // per request
    int64_t held = 4 << 20;          // arrived and not yet taken, before a request ahead
  };
  smallFiles(base::Context ctx, BatchFn fetch, std::vector<smallFile> plan, Limits limits);
  smallFiles(base::Context ctx, BatchFn fetch, std::vector<smallFile> plan)
      : smallFiles(std::move(ctx), std::move(fetch), std::move(plan), Limits{}) {}
  // Waits for the requests under way.
  ~smallFiles();
  smallFiles(const smallFiles&) = delete;
  smallFiles& operator=(const smallFiles&) = delete;

  // The bytes of plan[pos], asked for now if no request covered it yet;
  // nullopt when the peer did not send them.
  std::optional<std::string> take(const base::Context& ctx, size_t pos);
  // plan[pos]'s fetch is over: what arrived for it is let go.
  void drop(size_t pos);

 private:
  enum What { Unasked, Asked, Arrived, Missing, Gone };
  // Marks a request's files from `from` as asked; empty when none is left.
  std::vector<size_t> claimLocked(size_t from);
  void ask(const std::vector<size_t>& which);
  void askAheadLocked(size_t pos, std::unique_lock<std::mutex>& lock);

  const base::Context ctx;
  const BatchFn fetch;
  const std::vector<smallFile> plan;
  const Limits limits;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<What> what;
  std::map<size_t, std::string> arrived;
  int64_t held = 0;
  size_t frontier = 0;   // every position below it is in a request
  size_t lastStart = 0;  // the latest request's first position
  int running = 0;       // requests under way
};

}  // namespace velkaris::pull
