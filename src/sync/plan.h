// The sync planner: what this device must do to take over a peer's newer state of
// a folder. The decisions are a pure function of the peer's entry, this device's
// entry of the path and its key; the local side is asked path by path. Version
// vectors decide first; contents only spare pointless transfers, and a tie-break
// that every device applies alike picks the winner of a true conflict.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/index.h"

namespace velkaris::sync {

enum class ActionKind : int {
  Record = 0,  // store Result only; the disk is not touched
  Mkdir = 1,   // create the directory, then store Result
  Fetch = 2,   // download the file into place, then store Result
  Delete = 3,  // remove the path, then store Result (a tombstone)
};

// "record", "mkdir", "fetch", "delete"; any other value is "delete".
std::string String(ActionKind kind);

struct Action {
  ActionKind Kind = ActionKind::Record;
  // The local entry of the path, or null. Points into the local index, which the
  // caller keeps alive and never changes.
  const FileIndex* Local = nullptr;
  FileIndex Remote;
  // Rename the local file aside as a conflict copy before replacing it.
  bool KeepLocalCopy = false;
  std::string Reason;

  // What to store once the action succeeded; its vector makes both devices agree.
  const FileIndex& Result() const { return result ? *result : Remote; }
  void SetResult(FileIndex r) { result = std::make_shared<const FileIndex>(std::move(r)); }

 private:
  // Null while the result is the remote entry itself, as it is for most
  // actions; a plan holds one action per changed file, so a second copy of
  // each would double the plan.
  std::shared_ptr<const FileIndex> result;
};

// The local side of planning, asked path by path.
class LocalEntries {
 public:
  virtual ~LocalEntries() = default;
  struct Found {
    // The local entry is known to be in the remote entry's state: the path
    // needs nothing, whatever else the two entries hold.
    bool same = false;
    // Otherwise the local entry of the remote entry's path, or null for none.
    // It stays valid as long as this object.
    const FileIndex* entry = nullptr;
  };
  virtual Found Find(const FileIndex& remote) = 0;
};

// Plans entry by entry, so a peer's list is never held whole: an entry that
// needs nothing is dropped as it comes. Paths only the local side holds produce
// nothing: the peer pulls them itself. Keeps a pointer to the local side.
class Planner {
 public:
  Planner(LocalEntries& local, std::string_view deviceKey);
  // The remote entry is moved into its action, if it needs one.
  void Add(FileIndex remote);
  // The actions in the order their entries were added, each on its own so each
  // can be freed once carried out; the planner is empty after.
  std::vector<std::unique_ptr<Action>> TakeEach();
  // Actions planned so far.
  size_t Planned() const { return actions.size(); }

 private:
  LocalEntries* local;
  std::string deviceKey;
  std::deque<Action> actions;  // moved out one by one, so the list is never held twice
};


// The decision for one path; local may be null.
std::optional<Action> decide(const FileIndex* local, const FileIndex& remote,
                             std::string_view deviceKey);

}  // namespace velkaris::sync
