#include "sync/conflict.h"

#include <cstdint>

#include "base/log.h"
#include "platform/fsinfo.h"

namespace velkaris::sync {
namespace {

// Past this many taken names something is wrong with the directory (or the file
// system answers "exists" for everything); give up instead of looping.
constexpr int kMaxCandidates = 10000;

// Length in bytes of the UTF-8 sequence at s[i], 1 for a byte that starts none.
size_t seqLen(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (n == 1 || i + n > s.size()) return 1;
  for (size_t k = 1; k < n; k++)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  return n;
}

// The extension is the text from the last "." on, unless a separator follows it.
size_t extensionStart(std::string_view p) {
  size_t dot = p.rfind('.');
  if (dot == std::string_view::npos) return p.size();
  if (p.find_first_of("/\\", dot) != std::string_view::npos) return p.size();
  return dot;
}

}  // namespace

std::string sanitizeDeviceName(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size() && out.size() < 30;) {
    char c = name[i];
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_';
    out.push_back(keep ? c : '_');
    i += seqLen(name, i);
  }
  return out;
}

ConflictResolver::ConflictResolver(std::string deviceName, Clock c)
    : device(sanitizeDeviceName(deviceName)),
      clock(c ? std::move(c) : Clock([] { return std::time(nullptr); })) {}

std::string ConflictResolver::timestamp() const {
  std::time_t t = clock();
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

std::string ConflictResolver::generateConflictName(std::string_view relPath) const {
  size_t e = extensionStart(relPath);
  return base::Sprintf("%s.sync-conflict-%s-%s%s", std::string(relPath.substr(0, e)).c_str(),
                       timestamp().c_str(), device.c_str(),
                       std::string(relPath.substr(e)).c_str());
}

std::string ConflictResolver::generateConflictNameN(std::string_view relPath, int n) const {
  size_t e = extensionStart(relPath);
  return base::Sprintf("%s.sync-conflict-%s-%s-%d%s", std::string(relPath.substr(0, e)).c_str(),
                       timestamp().c_str(), device.c_str(), n,
                       std::string(relPath.substr(e)).c_str());
}

base::Result<std::string> ConflictResolver::ResolveConflict(const std::string& folderPath,
                                                            const std::string& relPath) const {
  auto join = [&](const std::string& rel) { return folderPath + "/" + rel; };
  const std::string from = join(relPath);
  if (auto st = platform::Stat(from, false); !st) {
    if (st.error().Is(base::Kind::NotFound)) return std::string();
    return base::Fail(st.error().Wrap("rename conflict file"));
  }

  // A name that appears between the look-up and the rename is refused by the
  // rename itself, and the search moves on to the next number.
  std::string candidate = generateConflictName(relPath);
  for (int n = 1;; n++) {
    auto st = platform::Stat(join(candidate), false);
    bool taken = st.has_value();
    if (!taken) {
      // A look-up that fails for another reason ends the search; the rename
      // below still refuses to replace anything.
      auto r = platform::RenameNoReplace(from, join(candidate));
      if (r) return candidate;
      if (!r.error().Is(base::Kind::Exists) || !st.error().Is(base::Kind::NotFound))
        return base::Fail(r.error().Wrap("rename conflict file"));
    }
    if (n > kMaxCandidates)
      return base::Fail(base::Error::New("no free name for " + relPath).Wrap("rename conflict file"));
    candidate = generateConflictNameN(relPath, n);
  }
}

}  // namespace velkaris::sync
