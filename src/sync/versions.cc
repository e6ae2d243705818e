/*
 * Old versions of a folder's files are kept under kVersionsDir inside that folder, listed,
 * restored and removed by age. A version's name is its whole record: the original path with a "~",
 * a UTC stamp and, if needed, a number put before the extension. candidate builds such names and
 * parse accepts a name when candidate would build the same one again, so listing, restoring and
 * cleaning pass over foreign files. Keeping renames or hard-links a file to the first free name;
 * restoring copies a version back and first keeps the file it replaces. Cleaning runs in bounded
 * steps, and VersionsCleaner remembers per folder where to go on.
 */
#include "sync/versions.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <span>
#include <vector>

#include "base/log.h"
#include "config/config.h"
#include "pathutil/pathutil.h"
#include "platform/file_io.h"
#include "platform/files.h"
#include "platform/fsinfo.h"

namespace velkaris::sync {
namespace {

// Past this many versions of one path in one second something is wrong (or the
// file system answers "exists" for everything); give up instead of looping.
constexpr int kMaxCandidates = 10000;
// The default is declared in two headers; the build stops if one is changed without the other.
static_assert(kDefaultVersionsKeepDays == config::kDefaultVersionsKeepDays);
constexpr int64_t kDaySeconds = 24 * 60 * 60;
// The stamp "YYYYMMDD-HHMMSS".
constexpr size_t kStampLen = 15;

// The parts are views into rel, so its characters must outlive them. Empty parts are kept, "a//b"
// giving "a", "", "b", which lets plainRelative refuse doubled, leading and trailing slashes.
std::vector<std::string_view> split(std::string_view rel) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t slash = rel.find('/', start);
    out.push_back(rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// A relative "/" path with no way out of the directory it is taken in.
bool plainRelative(std::string_view rel) {
  // A NUL would end the path early once it reaches a system call, so the file touched would not be
  // the one checked.
  if (rel.empty() || rel.find('\0') != std::string_view::npos || rel.find('\\') != std::string_view::npos)
    return false;
  for (auto e : split(rel))
    if (e.empty() || e == "." || e == "..") return false;
  return true;
}

// Adds a slash unless dir ends in one, so "/" and "a" give "/a" and not "//a".
std::string join(const std::string& dir, std::string_view rel) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(pathutil::ToOS(rel));
  return out;
}

// Every directory on the way from root to root/rel (rel's last element aside)
// is a real directory; nothing on the way may be a link.
base::Status noLinkOnTheWay(const std::string& root, std::string_view rel) {
  auto parts = split(rel);
  std::string at = root;
  // The last element is left out because the callers look at it themselves. A missing directory
  // comes back with its NotFound kind intact, which keep turns into "nothing to keep".
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    at = join(at, parts[i]);
    auto info = platform::Stat(at, false);
    if (!info) return base::Fail(info.error());
    if (info->kind != platform::FileKind::Directory)
      return base::Fail(base::Error::New(at + " is a link or not a directory"));
  }
  return base::Ok();
}

// Creates root/rel directory by directory; an existing element must be a real
// directory, never a link.
base::Status mkdirs(const std::string& root, std::string_view rel) {
  std::string at = root;
  for (auto e : split(rel)) {
    at = join(at, e);
    // Creating first and looking afterwards leaves no gap in which another thread could create the
    // directory between a check and the Mkdir; losing that race just shows up as Exists.
    auto made = platform::Mkdir(at, 0777);
    if (made) continue;
    if (!made.error().Is(base::Kind::Exists)) return base::Fail(made.error());
    auto info = platform::Stat(at, false);
    if (!info) return base::Fail(info.error());
    if (info->kind != platform::FileKind::Directory)
      return base::Fail(base::Error::New(at + " is a link or not a directory"));
  }
  return base::Ok();
}

// UTC keeps the name independent of the device's time zone and of clock changes; 0 gives
// "19700101-000000".
std::string stamp(int64_t unixNow) {
  std::time_t t = static_cast<std::time_t>(unixNow);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// The inverse of stamp, for exactly 15 characters: "19700102-000001" gives 1 * 86400 + 1 = 86401.
// Anything shorter, such as the clipped end of a name, yields nullopt.
std::optional<int64_t> parseStamp(std::string_view s) {
  if (s.size() != kStampLen || s[8] != '-') return std::nullopt;
  int v[14];
  for (size_t i = 0, k = 0; i < kStampLen; ++i) {
    if (i == 8) continue;
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v[k++] = s[i] - '0';
  }
  const int year = v[0] * 1000 + v[1] * 100 + v[2] * 10 + v[3];
  const unsigned month = static_cast<unsigned>(v[4] * 10 + v[5]);
  const unsigned day = static_cast<unsigned>(v[6] * 10 + v[7]);
  const int hour = v[8] * 10 + v[9], minute = v[10] * 10 + v[11], second = v[12] * 10 + v[13];
  const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)};
  // ymd.ok() knows month lengths and leap years, so 20230229 is refused and 20240229 accepted.
  // Second 60 passes here, but stamp writes the result as the next minute, so parse then turns the
  // name down.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  const auto days = std::chrono::sys_days(ymd).time_since_epoch().count();
  return static_cast<int64_t>(days) * kDaySeconds + hour * 3600 + minute * 60 + second;
}

// The extension starts at the base name's last ".", unless that is its first
// character (".profile" has none).
size_t extensionStart(std::string_view base) {
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return base.size();
  return dot;
}

// Builds the name of the n-th try in one second: "docs/a.txt" at 0 with n = 2 gives
// "docs/a~19700101-000000-2.txt", and n = 0 adds no number. Only the base name is searched for an
// extension, so a dot in a directory name does not count. parse depends on this exact layout:
// changing it makes versions already on disk unrecognizable.
std::string candidate(std::string_view rel, int64_t unixNow, int n) {
  const size_t slash = rel.rfind('/');
  const size_t baseAt = slash == std::string_view::npos ? 0 : slash + 1;
  const size_t ext = baseAt + extensionStart(rel.substr(baseAt));
  std::string out(rel.substr(0, ext));
  out += '~';
  out += stamp(unixNow);
  if (n > 0) out += "-" + std::to_string(n);
  out += rel.substr(ext);
  return out;
}

// n is the number after the stamp, 0 when there is none. ListVersions needs it to order versions
// kept within one second.
struct parsedName {
  VersionNameParts parts;
  int n = 0;
};

// Splits a version's name back into original path, time and number, trying each "~" of the base
// name from the right. A "~" at the very start is not tried, since the stem before it would be
// empty.
std::optional<parsedName> parse(std::string_view id) {
  if (!plainRelative(id)) return std::nullopt;
  const size_t slash = id.rfind('/');
  const size_t baseAt = slash == std::string_view::npos ? 0 : slash + 1;
  const std::string_view base = id.substr(baseAt);
  // The stamp follows the last "~" that a stamp follows: the original stem and
  // extension may hold "~" themselves ("a~b.txt", "notes.txt~").
  for (size_t tilde = base.rfind('~'); tilde != std::string_view::npos && tilde > 0;
       tilde = base.rfind('~', tilde - 1)) {
    // For "notes~19700101-000000.txt~" the last "~" has no stamp after it, so the loop moves left
    // to the one that does.
    auto kept = parseStamp(base.substr(tilde + 1, kStampLen));
    if (!kept) continue;
    std::string_view rest = base.substr(std::min(base.size(), tilde + 1 + kStampLen));
    int n = 0;
    // candidate writes numbers from 1 up without leading zeros, so "-0" and "-01" are not taken as
    // one.
    if (rest.size() >= 2 && rest[0] == '-' && rest[1] >= '1' && rest[1] <= '9') {
      // At most six digits are read, which keeps n far from overflow. A seventh stays in rest and
      // fails the check below, as rest must then be empty or start with ".".
      size_t i = 1;
      while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9' && i < 7) n = n * 10 + (rest[i++] - '0');
      rest.remove_prefix(i);
    }
    if (!rest.empty() && rest[0] != '.') continue;
    // What VersionName made from the original has its extension after the stamp
    // and none in the stem part; anything else was not made here.
    std::string original = std::string(id.substr(0, baseAt)) + std::string(base.substr(0, tilde)) + std::string(rest);
    // "a~19700101-000000.tar.gz" would come from "a.tar.gz", but candidate turns that into
    // "a.tar~19700101-000000.gz", so the name is refused.
    if (candidate(original, *kept, n) != id) continue;
    return parsedName{VersionNameParts{std::move(original), *kept}, n};
  }
  return std::nullopt;
}

// Puts one regular file under the first free version name and answers that name relative to
// kVersionsDir, or an empty string if the file is gone. With link the file also stays where it is;
// without, it is moved away. A second version in the same second finds the name taken and gets
// "-1".
base::Result<std::string> keepFile(const std::string& root, const std::string& rel, int64_t unixNow, bool link) {
  const std::string from = join(root, rel);
  const std::string relDir = rel.rfind('/') == std::string::npos ? "" : rel.substr(0, rel.rfind('/'));
  const std::string versionDir = relDir.empty() ? kVersionsDir : std::string(kVersionsDir) + "/" + relDir;
  if (auto s = mkdirs(root, versionDir); !s) return base::Fail(s.error().Wrap("create versions directory"));
  // Counts how often the versions directory had to be made again, over the whole call, so a
  // directory that keeps vanishing ends in an error and not in an endless loop.
  int recreated = 0;
  const std::string dir = std::string(kVersionsDir) + "/";
  for (int n = 0; n < kMaxCandidates; ++n) {
    const std::string id = candidate(rel, unixNow, n);
    const std::string to = join(root, dir + id);
    if (link) {
      auto linked = platform::HardLink(from, to);
      if (linked) return id;
      if (linked.error().Is(base::Kind::Exists)) continue;
      if (linked.error().Is(base::Kind::NotFound)) {
        // NotFound can mean the source or the target's directory. Looking at the source tells them
        // apart: without it there is nothing to keep, which is no error.
        if (!platform::Stat(from, false)) return std::string();
        if (++recreated <= 3 && mkdirs(root, versionDir)) {
          // Undoes the loop's increment so the same name is tried again; it was not taken, its
          // directory was missing.
          --n;
          continue;
        }
      }
      return base::Fail(linked.error().Wrap("keep version"));
    }
    auto s = platform::RenameNoReplace(from, to);
    if (s) return id;
    if (s.error().Is(base::Kind::Exists)) continue;
    if (s.error().Is(base::Kind::NotFound)) {
      if (!platform::Stat(from, false)) return std::string();
      // the clean-up removed the directory as it was emptied: once more
      if (++recreated <= 3 && mkdirs(root, versionDir)) {
        --n;
        continue;
      }
    }
    return base::Fail(s.error().Wrap("keep version"));
  }
  return base::Fail(base::Error::New("no free version name for " + rel).Wrap("keep version"));
}

// Keeps each regular file below root/rel; directories stay.
base::Status keepTree(const std::string& root, const std::string& rel, int64_t unixNow) {
  // The listing is complete before the first file is moved, so the moves cannot disturb it. A
  // failure part way leaves the files already moved in the versions directory.
  auto list = platform::ReadDir(join(root, rel), false);
  if (!list) {
    if (list.error().Is(base::Kind::NotFound)) return base::Ok();
    return base::Fail(list.error().Wrap("keep version"));
  }
  for (const auto& e : *list) {
    const std::string child = rel + "/" + e.Name;
    if (e.Kind == platform::FileKind::Directory) {
      if (auto s = keepTree(root, child, unixNow); !s) return s;
    } else if (e.Kind == platform::FileKind::Regular) {
      // An empty name, for a file that vanished since the listing, counts as success.
      if (auto r = keepFile(root, child, unixNow, false); !r) return base::Fail(r.error());
    }
  }
  return base::Ok();
}

// Shared by both public ways of keeping. An empty string without an error means no single version
// was made: the path is missing, is a link or special file, or is a directory. A directory's files
// are still moved one by one, but not in link mode, where it is left alone.
base::Result<std::string> keep(const std::string& root, const std::string& relIn, int64_t unixNow, bool link) {
  const std::string rel = pathutil::Normalize(relIn);
  if (!plainRelative(rel)) return base::Fail(base::Error::New("not a relative path: " + relIn).Wrap("keep version"));
  // Without this, keeping something inside the versions directory would make versions of versions.
  if (split(rel)[0] == kVersionsDir)
    return base::Fail(base::Error::New(rel + " is a kept version").Wrap("keep version"));
  if (auto s = noLinkOnTheWay(root, rel); !s) {
    if (s.error().Is(base::Kind::NotFound)) return std::string();
    return base::Fail(s.error().Wrap("keep version"));
  }
  auto info = platform::Stat(join(root, rel), false);
  if (!info) {
    if (info.error().Is(base::Kind::NotFound)) return std::string();
    return base::Fail(info.error().Wrap("keep version"));
  }
  if (info->kind == platform::FileKind::Regular) return keepFile(root, rel, unixNow, link);
  if (info->kind == platform::FileKind::Directory && !link) {
    if (auto s = keepTree(root, rel, unixNow); !s) return base::Fail(s.error());
  }
  return std::string();
}

// Copies the open file in into a new temporary file in dir, flushed; answers its path.
base::Result<std::string> copyToTemp(platform::File& in, const std::string& dir) {
  // The process ID and a counter shared by all threads keep names of concurrent restores apart. A
  // file left by an earlier process with the same ID answers Exists and the next number is tried.
  static std::atomic<unsigned> seq{0};
  std::string tmp;
  std::unique_ptr<platform::File> out;
  for (int attempt = 0; attempt < 100 && !out; ++attempt) {
    tmp = base::Sprintf("%s/.velkaris-restore-%d-%u.tmp", dir.c_str(), static_cast<int>(::getpid()), seq++);
    auto created = platform::CreateNewFile(tmp, 0644);
    if (created) out = std::move(*created);
    else if (!created.error().Is(base::Kind::Exists)) return base::Fail(created.error());
  }
  if (!out) return base::Fail(base::Error::New("no free temporary name in " + dir));
  auto failed = [&](base::Error e) -> base::Result<std::string> {
    // Closes the file before it is removed, so a failed copy leaves no open handle behind.
    out.reset();
    (void)platform::RemoveFile(tmp);
    return base::Fail(std::move(e));
  };
  std::vector<char> buf(1 << 16);
  for (std::int64_t off = 0;;) {
    // Reads may be short: the offset moves on by what was read, and zero bytes mark the end.
    auto n = in.ReadAt(off, buf.data(), buf.size());
    if (!n) return failed(n.error().Wrap("read version"));
    if (*n == 0) break;
    if (auto w = out->WriteAt(off, buf.data(), *n); !w) return failed(w.error().Wrap("write " + tmp));
    off += static_cast<std::int64_t>(*n);
  }
  // the rename must never publish bytes that are not on disk yet
  if (auto s = out->Sync(); !s) return failed(s.error().Wrap("sync " + tmp));
  // Closed by hand because an error on closing would otherwise go unseen.
  if (auto s = out->Close(); !s) return failed(s.error().Wrap("close " + tmp));
  return tmp;
}

// A depth-first walk in name order, so "after this id" names a point in it.
struct cleanWalk {
  const std::string& top;
  // Versions kept before this time are removed; one kept at exactly this second stays.
  int64_t cutoff;
  // Limits the entries looked at, directories and foreign files included, not the files removed.
  int budget;
  CleanResult result;
  std::string seen;  // the last entry handled whole (a directory with all below it)

  // Handles the entries of top/rel that come after `from` (the components of
  // the id to resume after, relative to rel); false once the budget ran out.
  bool walk(const std::string& rel, std::span<const std::string_view> from) {
    auto list = platform::ReadDir(rel.empty() ? top : join(top, rel), false);
    if (!list) return true;  // vanished meanwhile
    for (const auto& e : *list) {
      const std::string child = rel.empty() ? e.Name : rel + "/" + e.Name;
      std::span<const std::string_view> rest;
      if (!from.empty()) {
        // Relies on the listing being sorted by name. Since names are compared by order, the entry
        // to resume after need not exist any more.
        if (e.Name < from[0]) continue;
        if (e.Name == from[0]) {
          // The last component names an entry that was handled whole. If an earlier component is
          // no longer a directory, nothing is left below it to resume.
          if (from.size() == 1 || e.Kind != platform::FileKind::Directory) continue;
          rest = from.subspan(1);
        }
        // Only the first entry at or past the resume point is affected; the ones after it are
        // walked from their beginning. rest keeps its own view of the remaining components: after
        // "a/b.txt", directory "a" is entered again with "b.txt" to skip.
        from = {};
      }
      // Checked before an entry is touched, so Next names the last one finished. With files a, b,
      // c and a budget of 2, the walk stops at c with Next "b", and the next call begins at c.
      if (result.Handled >= budget) {
        result.Done = false;
        result.Next = seen;
        return false;
      }
      ++result.Handled;
      if (e.Kind == platform::FileKind::Directory) {
        // When the budget ends below, the directory is neither removed nor noted in seen, so the
        // next call enters it again.
        if (!walk(child, rest)) return false;
        // left empty by the clean-up or by versions restored and removed by hand
        (void)platform::RemoveDir(join(top, child));
      } else if (e.Kind == platform::FileKind::Regular) {
        // Age comes from the name, not from the modification time: renaming and linking leave that
        // time as it was, so a file kept today may carry one from years ago. Names parse refuses
        // are left in place.
        auto p = parse(child);
        if (p && p->parts.KeptAt < cutoff && platform::RemoveFile(join(top, child))) ++result.Removed;
      }
      seen = child;
    }
    return true;
  }
};

}  // namespace

std::string VersionName(std::string_view rel, int64_t unixNow) { return candidate(rel, unixNow, 0); }

// Drops the number, so two versions of one path kept in the same second give equal parts; only the
// ID tells them apart.
std::optional<VersionNameParts> ParseVersionName(std::string_view id) {
  auto p = parse(id);
  if (!p) return std::nullopt;
  return p->parts;
}

// Moves the file away, so after success rel no longer exists until something new is put there.
base::Result<std::string> KeepVersion(const std::string& root, const std::string& rel, int64_t unixNow) {
  return keep(root, rel, unixNow, false);
}

// Version and file share the same data afterwards. The file must be replaced by a rename, as
// RestoreVersion does; writing into it in place would change the version too.
base::Result<std::string> KeepVersionLinked(const std::string& root, const std::string& rel, int64_t unixNow) {
  return keep(root, rel, unixNow, true);
}

base::Result<std::vector<FileVersion>> ListVersions(const std::string& root) {
  const std::string top = join(root, kVersionsDir);
  std::vector<std::pair<int, FileVersion>> found;
  std::vector<std::string> dirs{""};
  if (auto info = platform::Stat(top, false); !info) {
    if (info.error().Is(base::Kind::NotFound)) return std::vector<FileVersion>{};
    return base::Fail(info.error().Wrap("list versions"));
  } else if (info->kind != platform::FileKind::Directory) {
    return base::Fail(base::Error::New(top + " is a link or not a directory").Wrap("list versions"));
  }
  while (!dirs.empty()) {
    const std::string rel = std::move(dirs.back());
    dirs.pop_back();
    auto list = platform::ReadDir(rel.empty() ? top : join(top, rel), true);
    if (!list) {
      // Failing to read the top is an error, as an empty list would wrongly say there are no
      // versions.
      if (rel.empty()) return base::Fail(list.error().Wrap("list versions"));
      continue;  // vanished meanwhile
    }
    for (const auto& e : *list) {
      const std::string child = rel.empty() ? e.Name : rel + "/" + e.Name;
      if (e.Kind == platform::FileKind::Directory) {
        dirs.push_back(child);
        continue;
      }
      if (e.Kind != platform::FileKind::Regular || e.StatErrno != 0) continue;
      auto p = parse(child);
      if (!p) continue;
      found.push_back({p->n, FileVersion{child, p->parts.Path, e.Info.size, p->parts.KeptAt, e.Info.mtimeSec}});
    }
  }
  // Newest first. Within one second the higher number was kept later; comparing it as a number
  // puts 10 before 2, which comparing names would not. The ID settles the remaining ties, so the
  // order does not depend on how the directories were walked.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    if (a.second.KeptAt != b.second.KeptAt) return a.second.KeptAt > b.second.KeptAt;
    if (a.first != b.first) return a.first > b.first;
    return a.second.ID < b.second.ID;
  });
  std::vector<FileVersion> out;
  out.reserve(found.size());
  for (auto& [n, v] : found) out.push_back(std::move(v));
  return out;
}

// Brings a version back as a copy, so the version itself stays available. The copy is finished
// before the current file is touched, and that file is kept as a version before the rename
// replaces it. Answers the restored path relative to root.
base::Result<std::string> RestoreVersion(const std::string& root, const std::string& id, int64_t unixNow) {
  auto refuse = [&](const std::string& why) { return base::Fail(base::Error::New(why).Wrap("restore version")); };
  if (!plainRelative(id)) return refuse("not a version: " + id);
  auto parsed = parse(id);
  if (!parsed || !pathutil::IsSyncable(parsed->parts.Path)) return refuse("not a version: " + id);
  const std::string rel = parsed->parts.Path;
  const std::string top = join(root, kVersionsDir);
  if (auto info = platform::Stat(top, false); !info || info->kind != platform::FileKind::Directory)
    return refuse("no versions directory");
  if (auto s = noLinkOnTheWay(top, id); !s) return base::Fail(s.error().Wrap("restore version"));

  const std::string from = join(top, id);
  auto in = platform::SystemFileIO().Open(from, platform::OpenMode::Read, false);
  if (!in) return base::Fail(in.error().Wrap("open " + from).Wrap("restore version"));
  // Asks the open file and not the path, so the kind checked belongs to the very file that is
  // copied.
  auto st = (*in)->Info();
  if (!st) return base::Fail(st.error().Wrap("stat " + from).Wrap("restore version"));
  if (st->kind != platform::FileKind::Regular) return refuse("not a version: " + id);

  const size_t slash = rel.rfind('/');
  if (slash != std::string::npos)
    if (auto s = mkdirs(root, rel.substr(0, slash)); !s) return base::Fail(s.error().Wrap("restore version"));
  const std::string target = join(root, rel);
  // With a current file dated 1000 and unixNow at 900, as after a clock set back, the copy is
  // dated 1001.
  int64_t mtime = unixNow;
  if (auto cur = platform::Stat(target, false); cur) {
    if (cur->kind != platform::FileKind::Regular) return refuse("a directory, link or special file is in the way");
    // A restored file that kept the current file's size and second would look
    // unchanged to the scanner.
    mtime = std::max(mtime, cur->mtimeSec + 1);
  } else if (!cur.error().Is(base::Kind::NotFound)) {
    return base::Fail(cur.error().Wrap("restore version"));
  }

  // The temporary file goes into the target's own directory, so the rename can stay within one
  // file system and swap the file in one step.
  const std::string dir = slash == std::string::npos ? root : join(root, rel.substr(0, slash));
  auto tmp = copyToTemp(**in, dir);
  if (!tmp) return base::Fail(tmp.error().Wrap("restore version"));
  (void)platform::CopyPermissions(from, *tmp);
  (void)platform::SetModTime(*tmp, mtime, 0);
  // the file there now stays reachable as a version of its own
  if (auto kept = KeepVersionLinked(root, rel, unixNow); !kept) {
    (void)platform::RemoveFile(*tmp);
    return base::Fail(kept.error().Wrap("restore version"));
  }
  // If this fails, the current file is still in place; the version just linked from it remains as
  // well.
  if (auto s = platform::SystemFileIO().Rename(*tmp, target, true); !s) {
    (void)platform::RemoveFile(*tmp);
    return base::Fail(s.error().Wrap("rename " + *tmp).Wrap("restore version"));
  }
  // Flushes the directory, since the rename is a change to the directory and not to the file's
  // data.
  platform::SyncDir(dir);
  return rel;
}

base::Result<CleanResult> CleanVersions(const std::string& root, int keepDays, int64_t unixNow, int maxWork,
                                        std::string_view from) {
  CleanResult out;
  // Zero or fewer days turns cleaning off: versions are kept without limit.
  if (keepDays <= 0) return out;
  const std::string top = join(root, kVersionsDir);
  auto info = platform::Stat(top, false);
  if (!info) {
    if (info.error().Is(base::Kind::NotFound)) return out;
    return base::Fail(info.error().Wrap("clean versions"));
  }
  if (info->kind != platform::FileKind::Directory)
    return base::Fail(base::Error::New(top + " is a link or not a directory").Wrap("clean versions"));
  std::vector<std::string_view> after;
  if (!from.empty()) after = split(from);
  // 30 days at time 3000000 give a cutoff of 3000000 - 2592000 = 408000. The last value starts
  // seen at the old resume point, so a walk that finishes no entry hands back the same point and
  // not the beginning.
  cleanWalk w{top, unixNow - static_cast<int64_t>(keepDays) * kDaySeconds, std::max(1, maxWork), {},
              std::string(from)};
  w.walk("", after);
  return w.result;
}

// Does one bounded round of cleaning over the folders that are due and answers how many versions
// it removed. The lock is held throughout, so concurrent calls take turns and cannot clean from
// the same resume point.
int VersionsCleaner::Tick(const std::vector<Folder>& folders, int keepDays, int64_t unixNow) {
  std::lock_guard lock(mu);
  // Folders not in the list lose their schedule and resume point. CleanDueVersions leaves paused
  // folders out, so they begin afresh when unpaused.
  std::erase_if(due, [&](const auto& kv) {
    return std::none_of(folders.begin(), folders.end(), [&](const Folder& f) { return f.ID == kv.first; });
  });
  if (keepDays <= 0) return 0;
  int budget = perTick, removed = 0;
  for (const auto& f : folders) {
    // All folders share one budget. Those not reached keep their schedule and are still due at the
    // next tick.
    if (budget <= 0) break;
    auto& s = due[f.ID];
    if (s.nextAt > unixNow) continue;
    auto r = CleanVersions(f.Path, keepDays, unixNow, budget, s.resume);
    if (!r) {
      base::Logf("[SYNC] %s: cleaning kept versions: %s", f.ID.c_str(), r.error().Text().c_str());
      // A folder that fails waits a full interval, so the same error is not logged at each tick.
      s = schedule{unixNow + every, {}};
      continue;
    }
    if (r->Removed > 0)
      base::Logf("[SYNC] %s: removed %d kept versions older than %d days", f.ID.c_str(), r->Removed, keepDays);
    removed += r->Removed;
    budget -= r->Handled;
    // A finished folder rests for the interval and then starts from the beginning. An unfinished
    // one keeps its past nextAt, so the next tick carries on after Next.
    if (r->Done)
      s = schedule{unixNow + every, {}};
    else
      s.resume = r->Next;
  }
  return removed;
}

// The cleaner is static because its schedules and resume points must last from one call to the
// next.
void CleanDueVersions(const config::Config& cfg, int64_t unixNow) {
  static VersionsCleaner cleaner;
  std::vector<VersionsCleaner::Folder> folders;
  for (const auto& f : cfg.GetFolders())
    if (!f.Paused) folders.push_back({f.ID, f.Path});
  // Clamped before the cast so a huge setting cannot wrap around in int; a negative one becomes 0,
  // which turns cleaning off.
  cleaner.Tick(folders, static_cast<int>(std::clamp<int64_t>(cfg.VersionsKeepDays, 0, 1000000)), unixNow);
}

}  // namespace velkaris::sync
