// A peer that lists far more than it serves: a raw peer of our own proves the
// folder, answers the index with 400,000 invented files and fails every
// transfer. One pass must stay bounded in memory, in requests and in log lines.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "base/log.h"
#include "base/names.h"
#include "folderid/folderid.h"
#include "pull/executor.h"
#include "net_fixture.h"
#include "sync/index.h"

using namespace velkaris;
using namespace velkaris::pull;
using namespace velkaris::p2p::testing;
using namespace std::chrono_literals;

namespace {

const std::string& kKey = net::kFolderKey;

long statusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field) + 1);
  return 0;
}

// The list of n files d<i/1000>/f<i> of one block each, encoded as a device would.
std::string inventedList(size_t n) {
  sync::FileIndex e;
  e.Path = "d000/f0000000";
  e.Name = "f0000000";
  e.Size = 100;
  e.ModTime = 1700000000;
  e.Vector = vclock::Vector{{"RAWPEER1", 1}};
  e.ModifiedBy = "RAWPEER1";
  e.BlockHash = std::string(64, 'a');
  e.Blocks = {block::BlockInfo{0, 0, 100, std::string(64, 'b')}};
  const std::string one = sync::EncodeFiles({e});
  const std::string entry = one.substr(1, one.size() - 2);
  // the entry cut at each place that names the file
  std::vector<std::string> parts;
  for (size_t from = 0;;) {
    const size_t at = entry.find("f0000000", from);
    if (at == std::string::npos) {
      parts.push_back(entry.substr(from));
      break;
    }
    parts.push_back(entry.substr(from, at - from));
    from = at + 8;
  }
  std::string out = "[";
  out.reserve(n * (entry.size() + 1) + 2);
  char file[16];
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    std::snprintf(file, sizeof file, "f%07zu", i);
    for (size_t k = 0; k < parts.size(); ++k) {
      std::string p = parts[k];
      // the directory is only named in the path
      if (const size_t d = p.find("d000/"); d != std::string::npos) {
        char dir[8];
        std::snprintf(dir, sizeof dir, "d%03zu", i / 1000 % 1000);
        p.replace(d, 4, dir);
      }
      out += p;
      if (k + 1 < parts.size()) out += file;
    }
  }
  out += "]";
  return out;
}

TEST(HostilePeer, HugeInventedIndexCostsOneBoundedPass) {
  if (!InPrivateNetns()) GTEST_SKIP() << "runs only inside scripts/netns.sh";
  constexpr size_t kEntries = 400000;
  net::NetPeer a("a");
  a.Start();

  Bare raw;
  const std::string proof = raw.Proof(kKey, a.id);
  const auto list = std::make_shared<const std::string>(inventedList(kEntries));
  std::atomic<int> transfers{0}, blocks{0}, indexes{0};
  raw.protocol->SetHelloHandler([&](const std::string&, const wire::Hello&) { return wire::Hello{{proof}, "raw"}; });
  raw.protocol->SetIndexRequestHandler([&](const std::string&, const wire::IndexRequest&) {
    indexes++;
    wire::IndexResponse r{"ok", "0123456789abcdef01234567", ""};
    r.SharedFiles = list;  // served without a copy of its own
    return r;
  });
  raw.protocol->SetFileTransferHandler(
      [&](const std::string&, const wire::FileTransferRequest&, std::unique_ptr<wire::ByteStream> s) {
        transfers++;
        s->Reset();
      });
  raw.protocol->SetBlockRequestHandler([&](const std::string&, const wire::BlockRequest&) -> base::Result<wire::BlockResponse> {
    blocks++;
    return base::Fail("no such file");
  });
  testutil::LogCapture logs;
  // Only the pass's own peak counts: the raw peer's list is already held.
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const long before = statusKb("VmRSS:");
  // Meeting starts the pass.
  ASSERT_TRUE(raw.node->ConnectToPeer(a.node->GetFullAddr()));
  ASSERT_TRUE(raw.protocol->SayHello(Bare::Ctx(), a.id, wire::Hello{{proof}, ""}));
  const std::string tag = folderid::Public(kKey).substr(0, 8);
  const std::string summary = "[SYNC] " + tag + " with " + base::shortPeer(raw.id) + ": ";
  ASSERT_TRUE(testutil::WaitFor([&] { return logs.Contains(summary); }, 120s));
  const long peak = statusKb("VmHWM:");
  EXPECT_EQ(indexes, 1);

  const syncRun::Limits limits;
  EXPECT_LE(transfers, limits.peerFailuresPerPass + limits.workers) << transfers;
  EXPECT_LE(blocks, transfers);
  EXPECT_EQ(logs.Count(summary), 1u);
  // the plan holds a part of the list; the rest waits for later passes
  EXPECT_TRUE(logs.Contains(summary + "100000 to do, 0 done")) << logs.Lines().back();
  EXPECT_TRUE(logs.Contains("300000 entries left for the next pass"));
  EXPECT_EQ(logs.Count("failures not logged one by one"), 1u);
  EXPECT_LE(logs.Count(" failed: "), static_cast<size_t>(limits.failuresLogged));
  // each file tried is told once as it starts; nothing grows with the list
  EXPECT_LE(logs.Lines().size(), static_cast<size_t>(limits.peerFailuresPerPass + limits.workers + 40)) << [&] {
    std::string all;
    for (const auto& l : logs.Lines()) all += l.substr(0, 160) + "\n";
    return all;
  }();
  EXPECT_LE(a.engine->GetFolderStatus(kKey)->SyncErrors.size(), 20u);
#ifndef __SANITIZE_ADDRESS__
  // Reading the list costs up to half again its size while it arrives, and the
  // plan holds only its first part: well under three times the list.
  EXPECT_LT((peak - before) * 1024, 3 * static_cast<long>(list->size()))
      << (peak - before) / 1024 << " MiB above the " << before / 1024 << " MiB before the pass";
#endif
  std::printf("list %zu MiB, RSS before the pass %ld MiB, peak %ld MiB, %d transfer and %d block requests\n",
              list->size() >> 20, before / 1024, peak / 1024, transfers.load(), blocks.load());
}

}  // namespace
