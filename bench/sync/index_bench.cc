// EncodedIndex of a 100,000-entry folder: how long the first request of a
// generation takes, how big the list is, how much memory it needs, and that a
// second request without a write in between reads nothing from the database.
// Baselines measured in the same run: the two queries alone, and a generic JSON
// writer (nlohmann) serialising the same entries.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "store/store.h"
#include "sync/index.h"
#include "vclock/vclock.h"

#include <filesystem>
#include <unistd.h>

using namespace velkaris;
using Clock = std::chrono::steady_clock;

namespace {

// The first kDirs entries are directories and the rest are files or tombstones, so kDirs must stay
// below kEntries.
constexpr int kEntries = 100000;
constexpr int kDirs = 1000;
constexpr int kRounds = 5;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The field name includes its colon. The number is parsed from one character after it; stol skips
// further blanks and stops at the unit. A missing field gives -1.
long statusKB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  size_t n = std::char_traits<char>::length(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0) return std::stol(line.substr(n + 1));
  return -1;
}

// Makes VmHWM start again from the current resident size.
void resetPeak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}

// Passes calls on to the real source and counts the row passes, which is how main can prove that a
// repeated request was served from memory. It owns the source it wraps.
class countingSource : public sync::IndexSource {
 public:
  explicit countingSource(std::unique_ptr<sync::IndexSource> s) : inner(std::move(s)) {}
  std::atomic<int> queries{0};
  // Generation calls are passed on uncounted, so asking whether the folder has changed does not
  // show up as a query.
  uint64_t Generation(const std::string& id) override { return inner->Generation(id); }
  base::Status ForEachFile(const std::string& id, const store::MetadataStore::RowFn& fn) override {
    // Counted before the call, so a pass that fails counts too.
    queries += 1;  // rows with their blocks, one statement
    return inner->ForEachFile(id, fn);
  }

 private:
  std::unique_ptr<sync::IndexSource> inner;
};

// Sorts its own copy and leaves the caller's vector alone. Five rounds give the element at index
// 2; an even count would give the upper of the two middle values. The vector must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Fills 64 hex digits by arithmetic; i = 0 starts 0, f, e, d. The result depends only on i modulo
// 16, so the hashes repeat. With i up to 100000 the product is at most 791,900,000, which fits an
// int.
std::string hexHash(int i) {
  char buf[65];
  for (int k = 0; k < 64; k++) buf[k] = "0123456789abcdef"[(i * 7919 + k * 31) % 16];
  buf[64] = 0;
  return buf;
}

}  // namespace

int main() {
  base::SetLogSink([](std::string_view) {});
  auto dir = std::filesystem::temp_directory_path() /
             ("velkaris-index-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto db = store::Open(dir.string());
  if (!db) {
    std::fprintf(stderr, "open: %s\n", db.error().Text().c_str());
    return 1;
  }
  auto meta = store::NewMetadataStore(**db);
  const std::string folder = "0123456789abcdef0123456789abcdef";

  auto fillStart = Clock::now();
  int files = 0, tombs = 0;
  for (int i = 0; i < kEntries; i++) {
    store::FileMetadata m;
    m.FolderID = folder;
    m.ModTime = 1700000000 + i;
    m.Vector = {{"devKeyAA", 1700000000 + i}, {"peerKey1", 3}};
    m.ModifiedBy = "devKeyAA";
    std::vector<store::FileBlock> blocks;
    // Directories are dir1000 to dir1999, and files are spread over them by remainder: entry 12345
    // becomes dir1345/file-12345.txt.
    if (i < kDirs) {
      m.Path = "dir" + std::to_string(1000 + i);
      m.Name = m.Path;
      m.IsDir = true;
    } else {
      m.Name = "file-" + std::to_string(i) + ".txt";
      m.Path = "dir" + std::to_string(1000 + i % kDirs) + "/" + m.Name;
      // Every fiftieth entry after the directories is a tombstone with no size, hash or blocks.
      // That makes 1980 tombstones and 97020 files, which with the 1000 directories add up to
      // 100000.
      if (i % 50 == 0) {
        m.Deleted = true;
        tombs++;
      } else {
        m.Size = 1024;
        m.BlockHash = hexHash(i);
        store::FileBlock b;
        b.BlockIndex = 0;
        b.Size = 1024;
        b.Hash = hexHash(i + 1);
        blocks.push_back(b);
        files++;
      }
    }
    if (auto s = meta->PutRemote(m, blocks, std::nullopt, true); !s) {
      std::fprintf(stderr, "put: %s\n", s.error().Text().c_str());
      return 1;
    }
  }
  auto fillTime = Clock::now() - fillStart;

  auto counting = std::make_unique<countingSource>(sync::StoreIndexSource(meta.get()));
  // The raw pointer is taken before ownership moves into the manager, and is valid only while the
  // manager keeps the source.
  auto* counter = counting.get();
  sync::IndexManager mgr(std::move(counting));

  // Warm the page cache so that every round measures the same thing.
  (void)meta->ListFiles(folder);
  (void)meta->FolderBlocks(folder);

  std::vector<double> queriesMs, genericMs, firstMs, encodeMs, secondMs;
  size_t bytes = 0;
  long peakKB = 0;
  int queriesFirst = 0, queriesSecond = 0;
  std::string etag;
  for (int round = 0; round < kRounds; round++) {
    // The baseline repeats the two reads in every round, next to the request it is compared with.
    // Errors are checked after the clock has stopped.
    auto t0 = Clock::now();
    auto rows = meta->ListFiles(folder);
    auto blocks = meta->FolderBlocks(folder);
    queriesMs.push_back(ms(Clock::now() - t0));
    if (!rows || !blocks) return 1;

    // Drops the cached list so that this round has to build it again. Without this, later rounds
    // would time the cache, as nothing is written in between.
    mgr.Forget(folder);
    int before = counter->queries;
    // The resident size is read before the peak is reset and the clock started. The rows and
    // blocks of the baseline are still held here, so they belong to this starting size and not to
    // the memory charged to the request.
    long rss = statusKB("VmRSS:");
    resetPeak();
    t0 = Clock::now();
    auto first = mgr.EncodedIndex(folder, "device");
    firstMs.push_back(ms(Clock::now() - t0));
    // Keeps the highest growth of all rounds, whereas the times are reported as medians.
    peakKB = std::max(peakKB, statusKB("VmHWM:") - rss);
    if (!first) {
      std::fprintf(stderr, "encode: %s\n", first.error().Text().c_str());
      return 1;
    }
    queriesFirst = counter->queries - before;
    bytes = first->Bytes->size();
    etag = first->ETag;

    before = counter->queries;
    t0 = Clock::now();
    auto second = mgr.EncodedIndex(folder, "device");
    secondMs.push_back(ms(Clock::now() - t0));
    queriesSecond = counter->queries - before;
    // Compares the buffer addresses, not the contents: the second request must hand out the very
    // same bytes. The first result is still held, so its address can't have been reused.
    if (!second || second->Bytes.get() != first->Bytes.get()) return 1;

    // The entries are built outside the timing, so that the canonical writer and the generic one
    // are both timed on the same finished list.
    auto idx = mgr.BuildFolderIndex(folder, "device");
    t0 = Clock::now();
    std::string enc = sync::EncodeFiles((*idx)->Files);
    encodeMs.push_back(ms(Clock::now() - t0));

    // A generic writer given the same entries (objects built, then dumped).
    t0 = Clock::now();
    nlohmann::json arr = nlohmann::json::array();
    for (const auto& f : (*idx)->Files) {
      nlohmann::json o = {{"path", f.Path}, {"name", f.Name}, {"size", f.Size},
                          {"mod_time", f.ModTime}, {"vv", f.Vector}};
      // Flags and texts are written only when set, so an ordinary file carries no is_dir or
      // deleted key.
      if (f.IsDir) o["is_dir"] = true;
      if (f.Deleted) o["deleted"] = true;
      if (!f.ModifiedBy.empty()) o["by"] = f.ModifiedBy;
      if (!f.BlockHash.empty()) o["block_hash"] = f.BlockHash;
      if (!f.Blocks.empty()) {
        auto& bl = o["blocks"] = nlohmann::json::array();
        for (const auto& b : f.Blocks)
          bl.push_back({{"index", b.Index}, {"offset", b.Offset}, {"size", b.Size}, {"hash", b.Hash}});
      }
      arr.push_back(std::move(o));
    }
    // The dump is inside the timed part along with building the objects, since a generic writer
    // needs both to get from entries to text.
    std::string generic = arr.dump();
    genericMs.push_back(ms(Clock::now() - t0));
    if (generic.size() < enc.size() / 2) return 1;  // keeps the work from being dropped
  }

  double q = median(queriesMs), first = median(firstMs), second = median(secondMs);
  double enc = median(encodeMs), generic = median(genericMs);
  std::printf("folder: %d entries (%d directories, %d files, %d tombstones), filled in %.0f ms\n",
              kEntries, kDirs, files, tombs, ms(fillTime));
  std::printf("medians of %d rounds\n", kRounds);
  std::printf("baseline  two queries (ListFiles + FolderBlocks): %9.2f ms\n", q);
  std::printf("first     EncodedIndex (build + encode + hash):   %9.2f ms  = %.2fx the queries\n",
              first, first / q);
  std::printf("          encoded list: %zu bytes (%.1f MiB), %.0f bytes/entry, ETag %s\n", bytes,
              bytes / 1048576.0, double(bytes) / kEntries, etag.c_str());
  std::printf("          peak memory above resident size before the call: %.1f MiB\n",
              peakKB / 1024.0);
  std::printf("          database queries: %d\n", queriesFirst);
  std::printf("second    EncodedIndex (no write in between):      %9.4f ms  = %.6fx the first\n",
              second, second / first);
  std::printf("          database queries: %d\n", queriesSecond);
  std::printf("encoder   canonical writer alone:                  %9.2f ms\n", enc);
  std::printf("baseline  generic JSON writer, same entries:       %9.2f ms  canonical = %.2fx of it\n",
              generic, enc / generic);
  (void)(*db)->Close();
  std::filesystem::remove_all(dir);
  // The exit status carries the caching check: it is nonzero if the last round's second request
  // ran a query. Speed and memory are only printed and never fail the run.
  return queriesSecond == 0 ? 0 : 1;
}
