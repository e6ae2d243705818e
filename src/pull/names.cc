/*
 * Walks a relative path element by element from the root and compares each name with a cached,
 * NFC-normalized listing of its directory. A name that the listing lacks but the file system still
 * resolves is an alias of another entry. Listings are read on first use and kept in dirs.
 * created() and removed() must follow the run's own changes so that the cache keeps matching the
 * disk.
 */
#include "pull/names.h"

#include "pathutil/pathutil.h"
#include "platform/fsinfo.h"

namespace velkaris::pull {

namespace {
class osFs : public nameFs {
 public:
  base::Result<std::vector<std::string>> list(const std::string& dir) override {
    auto entries = platform::ReadDir(dir);
    if (!entries) return base::Fail(entries.error());
    std::vector<std::string> names;
    names.reserve(entries->size());
    for (auto& e : *entries) names.push_back(std::move(e.Name));
    return names;
  }
  bool exists(const std::string& path) override { return platform::Stat(path, false).has_value(); }
};

std::vector<std::string> split(std::string_view rel) {
  // Empty elements are dropped: "a//b/" gives "a" and "b", and an empty path gives nothing.
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) slash = rel.size();
    if (slash > start) out.emplace_back(rel.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

std::string joinOS(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}
}  // namespace

std::unique_ptr<nameFs> osNameFs() { return std::make_unique<osFs>(); }

std::string aliasError::Text() const {
  return Path + ": bu cihazda aynı ad farklı yazımla var (" + Existing +
         "). İkisi ayrı tutulamıyor; birini yeniden adlandırın.";
}

base::Error aliasError::AsError() const { return base::Error::New(Text(), base::Kind::Alias); }

nameCache::nameCache(std::string r, std::unique_ptr<nameFs> f) : root(std::move(r)), fs(std::move(f)) {}

nameCache newNameCache(std::string root) { return nameCache(std::move(root), osNameFs()); }

// The pointer refers into dirs: it survives later insertions but not an erase of that directory's
// entry. A failed listing is not cached, so the next call tries again.
const std::set<std::string>* nameCache::list(const std::string& dir) {
  if (auto it = dirs.find(dir); it != dirs.end()) return &it->second;
  auto names = fs->list(dir);
  if (!names) return nullptr;
  std::set<std::string> set;
  for (const auto& n : *names) set.insert(pathutil::NFC(n));
  return &dirs.emplace(dir, std::move(set)).first->second;
}

// With "Foto" on disk, checking "foto/a.jpg" finds no exact "foto". If the volume still resolves
// it, the result is {"foto", "Foto"}; if not, the path is free.
std::optional<aliasError> nameCache::check(std::string_view rel) {
  auto elems = split(rel);
  std::string dir = root;
  std::string sofar;
  for (const auto& elem : elems) {
    sofar = sofar.empty() ? elem : sofar + "/" + elem;
    const auto* names = list(dir);
    if (!names) return std::nullopt;
    if (names->count(elem)) {
      dir = joinOS(dir, elem);
      continue;
    }
    // Nothing can lie below an element that does not exist, so the remaining ones need no check.
    if (!fs->exists(joinOS(dir, elem))) return std::nullopt;
    // resolved although the listing lacks it: the listing may be stale
    dirs.erase(dir);
    // The erase left names dangling; this second listing replaces it before it is read again.
    names = list(dir);
    if (!names) return std::nullopt;
    if (names->count(elem)) {
      dir = joinOS(dir, elem);
      continue;
    }
    std::string existing = "?";
    for (const auto& n : *names) {
      if (pathutil::EqualFold(n, elem)) {
        existing = n;
        break;
      }
    }
    return aliasError{sofar, existing};
  }
  return std::nullopt;
}

void nameCache::created(std::string_view rel) {
  std::string dir = root;
  for (const auto& elem : split(rel)) {
    // Directories not listed yet are skipped, as their first listing will read the new name from
    // disk.
    if (auto it = dirs.find(dir); it != dirs.end()) it->second.insert(elem);
    dir = joinOS(dir, elem);
  }
}

void nameCache::removed(std::string_view rel) {
  auto elems = split(rel);
  if (elems.empty()) return;
  std::string parent = root;
  for (size_t i = 0; i + 1 < elems.size(); i++) parent = joinOS(parent, elems[i]);
  if (auto it = dirs.find(parent); it != dirs.end()) it->second.erase(elems.back());
  // If the path was a directory, its own listing goes too, or a later one of the same name would
  // inherit the old entries.
  dirs.erase(joinOS(parent, elems.back()));
}

}  // namespace velkaris::pull
