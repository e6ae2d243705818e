#include "sync/marker.h"

#include <filesystem>
#include <unordered_set>

#include "platform/files.h"
#include "platform/fsinfo.h"

namespace velkaris::sync {

namespace {

std::string markerPath(const std::string& root) {
  return (std::filesystem::path(root) / kMarkerName).string();
}

constexpr std::string_view kMarkerText =
    "Velkaris: this directory is a shared folder. Do not delete this file: without it the\n"
    "folder is taken for a missing disk and neither scanned nor synced.\n";

}  // namespace

bool HasMarker(const std::string& root) { return platform::Stat(markerPath(root), false).has_value(); }

base::Status WriteMarker(const std::string& root) {
  if (HasMarker(root)) return base::Ok();
  if (auto s = platform::WriteFileAtomic(markerPath(root), kMarkerText, 0644); !s)
    return base::Fail(s.error().Wrap("write folder marker"));
  return base::Ok();
}

base::Result<RootVerdict> JudgeRoot(const std::string& root, bool mayAdopt, const LiveTopNames& liveTop) {
  auto info = platform::Stat(root, true);
  if (!info || info->kind != platform::FileKind::Directory) return RootVerdict::NoRoot;
  if (HasMarker(root)) return RootVerdict::Marked;
  auto names = liveTop();
  if (!names) return base::Fail(names.error());
  if (names->empty()) return RootVerdict::Adopt;
  if (!mayAdopt) return RootVerdict::NoMarker;
  auto listing = platform::ReadDir(root);
  if (!listing) return base::Fail(listing.error().Wrap("read folder"));
  std::unordered_set<std::string> onDisk;
  for (const auto& e : *listing) onDisk.insert(e.Name);
  size_t present = 0;
  for (const auto& n : *names) present += onDisk.contains(n);
  if (present > 0 && present * 2 >= names->size()) return RootVerdict::Adopt;
  return RootVerdict::NoMarker;
}

}  // namespace velkaris::sync
