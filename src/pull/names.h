// The name-collision guard of a sync run. Index paths compare exactly, but a file
// system may resolve a differently written name (letter case, another Unicode
// spelling) to an existing entry; writing through it would merge two entries the
// index keeps apart. Before creating a directory or a file the run asks check();
// an alias error refuses the action and nothing is written.
//
// One nameCache belongs to one run and is used from that run's thread only: no
// lock. Listings may go stale when other programs change the folder; a stale
// listing costs a second listing, never a false alias error.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velkaris::pull {

// What the guard needs from the file system; tests replace it to act like a
// case-insensitive volume.
class nameFs {
 public:
  virtual ~nameFs() = default;
  // Names of the entries of an absolute directory path.
  virtual base::Result<std::vector<std::string>> list(const std::string& dir) = 0;
  // Whether the path resolves to an entry, without following a final link.
  virtual bool exists(const std::string& path) = 0;
};
std::unique_ptr<nameFs> osNameFs();

struct aliasError {
  std::string Path;      // relative path up to the colliding element
  std::string Existing;  // the entry on disk that folds to it, "?" if none listed
  std::string Text() const;
  // As an error value of Kind::Alias with the same text.
  base::Error AsError() const;
};

// A failure that happened on this device (file system, database), as opposed to
// the peer or the transfer. Same text; the cause stays reachable.
inline base::Error localError(const base::Error& e) { return e.AsLocal(); }

class nameCache {
 public:
  nameCache(std::string root, std::unique_ptr<nameFs> fs);

  std::optional<aliasError> check(std::string_view rel);
  void created(std::string_view rel);
  void removed(std::string_view rel);

 private:
  // The cached NFC names of dir, listing it on first use; nullptr on failure.
  const std::set<std::string>* list(const std::string& dir);

  std::string root;
  std::unique_ptr<nameFs> fs;
  std::map<std::string, std::set<std::string>> dirs;
};

nameCache newNameCache(std::string root);

}  // namespace velkaris::pull
