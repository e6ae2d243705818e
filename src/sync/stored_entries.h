// The local side of planning read from the store instead of a whole local
// index: a small digest per path of what decides whether the path needs
// anything, and whole entries read only for the paths whose digest differs
// from the peer's entry. A large folder that both devices hold alike then
// costs a few bytes per file to plan against, not its whole index.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "store/store.h"
#include "sync/plan.h"

namespace velkaris::sync {

class StoredEntries : public LocalEntries {
 public:
  // Lists the folder's rows once; entries are read later, so one may be newer
  // than the listing (a plan is checked against the store before every step).
  static base::Result<std::unique_ptr<StoredEntries>> Open(store::MetadataStore& meta, std::string folderID);

  Found Find(const FileIndex& remote) override;
  // The first read that failed; a plan made after one is not to be used.
  const std::optional<base::Error>& Failure() const { return failure; }

 private:
  StoredEntries(store::MetadataStore& meta, std::string folderID) : meta(meta), folderID(std::move(folderID)) {}

  struct summary {
    uint64_t path = 0;   // digest of the path
    uint64_t state = 0;  // store::StateFingerprint of the row
    int64_t size = 0;
    bool ambiguous = false;  // another path has the same digest: always read
  };
  store::MetadataStore& meta;
  std::string folderID;
  std::vector<summary> byPath;  // ordered by path digest
  std::deque<FileIndex> loaded;  // entries handed out, at stable addresses
  std::optional<base::Error> failure;
};

}  // namespace velkaris::sync
