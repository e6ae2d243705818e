// The conflict copies of a folder as the page lists them, and their resolution.
//
// A copy "dir/stem.sync-conflict-YYYYMMDD-HHMMSS-device[-n].ext" holds the bytes
// that lost, on the device that made them; "dir/stem.ext" holds the winner.
// Resolving keeps the winner (the copy goes to the versions directory), the copy
// (the winner goes there and the copy takes its name, a change made here that
// the peers then pull), or both (the copy gets a plain name and is synced like
// any file). Nothing is deleted.
#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/inputs.h"
#include "base/fspath.h"
#include "base/log.h"
#include "config/config.h"
#include "folderid/folderid.h"
#include "pathutil/pathutil.h"
#include "platform/fsinfo.h"
#include "store/store.h"
#include "sync/engine.h"
#include "sync/versions.h"
#include "vclock/vclock.h"

namespace velkaris::app {

namespace fs = std::filesystem;

namespace {

struct copyName {
  std::string original;  // relative path of the file the copy stands beside
  std::string device;    // as written in the name, "-n" dropped
  std::string stamp;     // YYYYMMDD-HHMMSS
  std::string stem, ext, dir;
};

bool digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return !s.empty();
}

std::optional<copyName> parseCopy(const std::string& rel) {
  const auto slash = rel.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : rel.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? rel : rel.substr(slash + 1);
  const auto at = base.find(pathutil::kConflictMarker);
  if (at == std::string::npos || at == 0) return std::nullopt;
  const std::string rest = base.substr(at + pathutil::kConflictMarker.size());
  // YYYYMMDD-HHMMSS-device
  if (rest.size() < 17 || !digits(rest.substr(0, 8)) || rest[8] != '-' || !digits(rest.substr(9, 6)) ||
      rest[15] != '-')
    return std::nullopt;
  std::string tail = rest.substr(16);
  const auto dot = tail.find('.');
  copyName out;
  out.ext = dot == std::string::npos ? "" : tail.substr(dot);
  out.device = tail.substr(0, dot);
  if (auto dash = out.device.rfind('-'); dash != std::string::npos && digits(out.device.substr(dash + 1)))
    out.device = out.device.substr(0, dash);
  if (out.device.empty()) return std::nullopt;
  out.stamp = rest.substr(0, 15);
  out.stem = base.substr(0, at);
  out.dir = dir;
  out.original = dir + out.stem + out.ext;
  return out;
}

// A regular file, links not followed.
std::optional<platform::FileInfo> regularFile(const std::string& path) {
  auto info = platform::Stat(path, false);
  if (!info || info->kind != platform::FileKind::Regular) return std::nullopt;
  return *info;
}

}  // namespace

std::string App::deviceNameOf(const std::string& deviceKey) {
  auto* e = SyncEngine();
  auto* c = Configuration();
  if (deviceKey.empty()) return "";
  if (e && c && deviceKey == e->DeviceKey()) return c->GetDeviceName();
  if (e && e->GetPeerStore()) {
    if (auto peers = e->GetPeerStore()->ListPeers()) {
      for (const auto& p : *peers)
        if (vclock::DeviceKey(p.ID) == deviceKey) return p.Name.empty() ? shortID(p.ID) : p.Name;
    }
  }
  return deviceKey;
}

base::Result<std::vector<ConflictInfo>> App::GetConflicts(const std::string& folderID) {
  auto* c = Configuration();
  auto* e = SyncEngine();
  if (!c || !e) return base::Fail(notReadyError("sync engine"));
  auto f = c->GetFolder(folderID);
  if (!f) return base::Fail("klasor bulunamadi");
  std::vector<ConflictInfo> out;
  std::error_code ec;
  const fs::path root = base::PathFromUtf8(f->Path);
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = base::Utf8FromPath(it->path().filename());
    if (name.starts_with(".")) {
      if (it->is_directory(ec)) it.disable_recursion_pending();
      continue;
    }
    if (!pathutil::IsConflictFile(name)) continue;
    const std::u8string generic = fs::relative(it->path(), root, ec).generic_u8string();
    const std::string rel(generic.begin(), generic.end());
    auto parsed = parseCopy(rel);
    auto st = regularFile(base::Utf8FromPath(it->path()));
    if (!parsed || !st) continue;
    ConflictInfo ci;
    ci.Copy = rel;
    ci.Path = parsed->original;
    ci.CopyDevice = parsed->device;
    ci.CopySize = st->size;
    ci.CopyTime = st->mtimeSec;
    if (auto orig = regularFile(f->Path + "/" + parsed->original)) {
      ci.OriginalExists = true;
      ci.OriginalSize = orig->size;
      ci.OriginalTime = orig->mtimeSec;
      if (auto row = e->GetMetaStore()->GetFile(folderID, parsed->original); row && *row)
        ci.OriginalDevice = deviceNameOf((*row)->ModifiedBy);
    }
    out.push_back(std::move(ci));
  }
  std::sort(out.begin(), out.end(), [](const ConflictInfo& a, const ConflictInfo& b) { return a.Copy < b.Copy; });
  return out;
}

base::Status App::ResolveConflict(const std::string& folderID, const std::string& copy, const std::string& keep) {
  auto* c = Configuration();
  auto* e = SyncEngine();
  if (!c || !e) return base::Fail(notReadyError("sync engine"));
  auto f = c->GetFolder(folderID);
  if (!f) return base::Fail("klasor bulunamadi");
  if (keep != "original" && keep != "copy" && keep != "both") return base::Fail("gecersiz secim");
  // The name comes from the page: only a conflict copy inside the folder is touched.
  auto parsed = parseCopy(copy);
  if (!parsed || !pathutil::IsSyncable(copy) || !pathutil::IsSyncable(parsed->original))
    return base::Fail("gecersiz cakisma kopyasi");
  const std::string root = f->Path;
  const std::string copyPath = root + "/" + copy;
  if (!regularFile(copyPath)) return base::Fail("cakisma kopyasi bulunamadi");
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  const std::string tag = folderid::Tag(folderID);

  if (keep == "original") {
    auto kept = sync::KeepVersion(root, copy, now);
    if (!kept) return base::Fail(kept.error().Wrap("cakisma kopyasi saklanamadi"));
    base::Logf("[SYNC] %s: conflict copy %s kept as version %s", tag.c_str(), copy.c_str(), kept->c_str());
    forgetConflictCount(folderID);
    emit("folders:updated");
    return base::Ok();
  }

  std::string target = parsed->original;
  if (keep == "both") {
    // "plan (device 20240131-154502).txt", numbered if that is taken too
    for (int n = 1;; n++) {
      std::string suffix = " (" + parsed->device + " " + parsed->stamp + (n > 1 ? " " + std::to_string(n) : "") + ")";
      target = parsed->dir + parsed->stem + suffix + parsed->ext;
      if (!platform::Stat(root + "/" + target, false)) break;
      if (n > 1000) return base::Fail("cakisma kopyasina ad bulunamadi");
    }
  }
  // a pass writing the same name meanwhile would race the move
  auto [release, ok] = e->Claim(folderID, target);
  if (!ok) return base::Fail("dosya su an esitleniyor, biraz sonra tekrar deneyin");
  base::Status moved = [&]() -> base::Status {
    if (keep == "copy") {
      auto kept = sync::KeepVersion(root, target, now);
      if (!kept) return base::Fail(kept.error().Wrap("dosya saklanamadi"));
    }
    // never over a file that appeared meanwhile
    if (auto s = platform::RenameNoReplace(copyPath, root + "/" + target); !s)
      return base::Fail(s.error().Wrap("cakisma kopyasi tasinamadi"));
    return base::Ok();
  }();
  release();
  if (!moved) return moved;
  base::Logf("[SYNC] %s: conflict copy %s now %s", tag.c_str(), copy.c_str(), target.c_str());
  e->RescanFolder(folderID);
  forgetConflictCount(folderID);
  emit("folders:updated");
  return base::Ok();
}

void App::forgetConflictCount(const std::string& folderID) {
  std::lock_guard lock(conflictMu);
  conflictCounts.erase(folderID);
}

}  // namespace velkaris::app
