// Assembling a file fetched from a peer. The new content is built block by block
// in a partial file inside the folder's hidden temporary directory and moved onto
// the visible file in one rename at the very end, so every failure leaves the
// visible file as it was and a later attempt resumes from what was written.
// Blocks are taken locally first (an earlier partial file, the current version,
// other files with the same content, the block cache); only the rest travels.
//
// Threads: an assembly runs on its caller's thread; the shared pieces are the
// block cache (locked internally) and the file system. The caller keeps two
// assemblies of one path apart (the sync run claims the path first).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ratelog.h"
#include "block/block.h"
#include "platform/file_io.h"
#include "sync/index.h"
#include "wire/protocol.h"
#include "wire/records.h"

namespace velkaris::pull {

struct partialPaths {
  std::string dir;       // the folder's temporary directory
  std::string pathPart;  // shared by every version of the same relative path
  std::string path;      // the partial file of this path and content
};
partialPaths partialPath(const std::string& folderRoot, const sync::FileIndex& entry);

// Hands each block's bytes to the assembly with its position in the list asked
// for; the assembly may keep them.
using ReceiveFn = std::function<base::Status(int pos, wire::ReceivedBlock&& bytes)>;
using FetchFn = std::function<base::Status(const base::Context&, const std::vector<block::BlockInfo>&,
                                           const ReceiveFn&)>;

// Rebuilds the block `want` from `base`, the bytes this device holds at its
// offset; the result is not yet checked.
using DeltaFn = std::function<base::Result<std::string>(const base::Context&, const block::BlockInfo& want,
                                                       std::string_view base)>;

struct assembly {
  std::string folderPath;
  sync::FileIndex file;
  std::vector<block::BlockInfo> localBlocks;  // the local live version's blocks, if any
  std::vector<std::string> copySources;       // absolute paths of files with the same content
  block::Cache* cache = nullptr;
  // Which fetched blocks go into the cache; empty: all. A block no later fetch
  // asks for would only push useful ones out and hold memory.
  std::function<bool(const block::BlockInfo&)> worthCaching;
  FetchFn fetch;
  // Blocks to fetch whose offset the current file also covers are first asked
  // for as deltas against its bytes there; none: always whole.
  DeltaFn delta;
  std::function<void(int64_t bytes)> onProgress;
  std::function<base::Status()> beforeReplace;
  std::function<void(std::chrono::seconds)> sleep;  // between rename attempts; empty: the thread sleeps
  platform::FileIO* io = nullptr;                   // every file block read and written; null: the system's
  // Leaves an emptied temporary directory for the caller to remove: other
  // assemblies of the same folder are under way.
  bool keepTempDir = false;

  // What the last run took from where.
  int resumed = 0;
  int local = 0;
  int cached = 0;
  int fetched = 0;
  int deltas = 0;    // of the fetched ones, rebuilt from deltas
  int reflinked = 0;  // of the local ones, shared or copied by the kernel

  base::Status run(const base::Context& ctx);
};

// One flag per block: present in the open partial file with the right bytes.
base::Result<std::vector<bool>> verifyPartial(const base::Context& ctx, platform::File& f,
                                              const std::vector<block::BlockInfo>& blocks);

// Renames the partial file onto the target, retrying while another program
// holds the target (platform::RetryWhileHeld).
base::Status replaceFile(const std::string& partial, const std::string& target,
                         const std::function<void(std::chrono::seconds)>& sleep = {},
                         platform::FileIO* io = nullptr);

// Fails when an existing directory on the way to rel (its last element aside)
// is a link or not a directory: writing through it could leave the folder.
base::Status noLinkOnTheWay(const std::string& root, std::string_view rel);

// Sets the hidden attribute where the platform has one; nothing on this one.
void hideDir(const std::string& dir);

// Creates the temporary directory of a folder if needed and hides it.
base::Status ensureTempDir(const std::string& dir);

// What block fetching needs of the peer. Separate from the transport so the
// fallback rules can be exercised against scripted peers.
struct peerBlocks {
  std::string publicID;
  std::function<std::string()> proof;  // a fresh membership proof, this device as sender
  std::function<base::Status(const base::Context&, const wire::FileTransferRequest&,
                             const std::function<base::Status(int, wire::ReceivedBlock&&)>&)>
      transfer;
  std::function<base::Result<wire::BlockResponse>(const base::Context&, const wire::BlockRequest&)> block;
  std::function<bool()> connected;
  std::chrono::milliseconds retryStep{500};  // the wait after attempt n is n times this
  // Where a stream's fallback to single blocks is told, under the folder; none:
  // a line each time. A peer that breaks every stream would write one per file.
  base::RateLimitedLog* fallbackLog = nullptr;
};

// One streamed transfer for all blocks; if it breaks while the peer stays
// connected, the rest is asked for block by block.
base::Status fetchBlocks(const peerBlocks& peer, const base::Context& ctx, const std::string& path,
                         const std::vector<block::BlockInfo>& blocks, const ReceiveFn& receive);
base::Status fetchBlocksOneByOne(const peerBlocks& peer, const base::Context& ctx, const std::string& path,
                                 const std::vector<block::BlockInfo>& blocks, const ReceiveFn& receive);

}  // namespace velkaris::pull
