// Kept versions: the bytes of a file that a sync pass deletes or replaces (or that a
// read-only folder's revert takes back) move into the hidden directory
// ".velkaris-versions" at the folder root instead of being lost. The directory is a
// dot name, so it is never indexed, watched or offered to peers.
//
// A kept file lives at ".velkaris-versions/<dir>/<stem>~YYYYMMDD-HHMMSS[-n]<ext>":
// the original relative path with the keep time (UTC) between the stem and the
// extension, so it still opens with its program. "-n" tells apart versions kept in
// the same second. The name relative to the versions directory is the version's id.
//
// Threads: any number of callers at once; nothing here holds state. Names are only
// ever created with a rename or a link that fails rather than replace, so two
// callers never overwrite each other's versions.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velkaris::config {
class Config;
}

namespace velkaris::sync {

inline constexpr const char* kVersionsDir = ".velkaris-versions";
inline constexpr int kDefaultVersionsKeepDays = 30;

// Keeps the file at root/rel as a version (one rename on the same file system,
// or a hard link when the caller is about to replace the name). A missing file is
// not an error (empty result).
//
// This form renames: afterwards root/rel is gone and the answer is the version's id.
// A directory at root/rel has each regular file below it kept the same way (the
// emptied directories stay for the caller to remove) and answers "". Links are
// never followed; a symbolic link or other special file is left where it is and
// answers "". On failure (versions directory not creatable, a different file
// system) the file is still at root/rel.
base::Result<std::string> KeepVersion(const std::string& root, const std::string& rel,
                                      int64_t unixNow);

// Like KeepVersion, but takes a hard link to the file, so root/rel stays as it is
// until the caller's own rename replaces it. Only for regular files; anything else
// answers "".
base::Result<std::string> KeepVersionLinked(const std::string& root, const std::string& rel,
                                            int64_t unixNow);

// The version id for rel kept at unixNow, before collisions ("docs/a~20261231-031500.txt").
std::string VersionName(std::string_view rel, int64_t unixNow);

// The original relative path an id was kept from, and its keep time; nullopt when
// the id is not a name VersionName or its "-n" form makes.
struct VersionNameParts {
  std::string Path;
  int64_t KeptAt = 0;
};
std::optional<VersionNameParts> ParseVersionName(std::string_view id);

struct FileVersion {
  std::string ID;    // relative to the versions directory, "/" separated
  std::string Path;  // the original relative path
  int64_t Size = 0;
  int64_t KeptAt = 0;   // unix seconds, from the name
  int64_t ModTime = 0;  // the kept file's modification time, unix seconds
};

// Every kept version under root, newest first (by KeptAt, then id). Files in the
// versions directory whose names were not made here are left out. A missing
// versions directory gives an empty list.
base::Result<std::vector<FileVersion>> ListVersions(const std::string& root);

// Puts the version's bytes back at root/<its path> as a plain local change: the
// bytes are copied into a temporary file next to the target, flushed and renamed
// over it, so the version itself stays kept. A file already at the target is
// kept as a version first (at unixNow). The id must name a regular file inside the
// versions directory: no "..", no absolute path, no link anywhere on the way.
// Answers the restored relative path.
base::Result<std::string> RestoreVersion(const std::string& root, const std::string& id,
                                         int64_t unixNow);

struct CleanResult {
  int Removed = 0;   // kept files removed for being older than the keep time
  int Handled = 0;   // entries looked at
  bool Done = true;  // false when maxWork ran out before the walk ended
  std::string Next;  // when not done: the id to resume after ("" starts over)
};

// Removes kept versions whose keep time lies more than keepDays days before
// unixNow, and the directories below the versions directory that are left empty.
// Files whose names were not made here stay. At most maxWork entries are handled,
// so one call stays short; the walk goes in name order and resumes after the id
// `from` (a previous call's Next). keepDays <= 0 removes nothing.
base::Result<CleanResult> CleanVersions(const std::string& root, int keepDays, int64_t unixNow,
                                        int maxWork = 10000, std::string_view from = {});

// Decides when each folder's versions are cleaned: at most once an hour, and on
// the next ticks while a walk that ran out of work has more to do. One tick
// handles at most perTick entries over all folders. Thread-safe.
class VersionsCleaner {
 public:
  struct Folder {
    std::string ID;
    std::string Path;
  };
  explicit VersionsCleaner(int perTick = 2000, int64_t everySeconds = 3600)
      : perTick(perTick), every(everySeconds) {}

  // Cleans the folders that are due; folders no longer listed are forgotten.
  // Answers the number of versions removed.
  int Tick(const std::vector<Folder>& folders, int keepDays, int64_t unixNow);

 private:
  struct schedule {
    int64_t nextAt = 0;
    std::string resume;
  };
  const int perTick;
  const int64_t every;
  std::mutex mu;
  std::map<std::string, schedule> due;  // by folder ID, under mu
};

// The process's cleaner over the configured folders that are not paused, with
// the configured keep time; the engine's periodic loop calls it.
void CleanDueVersions(const config::Config& cfg, int64_t unixNow);

}  // namespace velkaris::sync
