/*
 * Decides whether a folder may be shared by comparing its path as text with the reserved
 * directories and the folders already shared. ResolveFolderPath and ReservedDirs touch the file
 * system and produce comparable paths; FolderPathRefusal then works on strings alone. Its checks
 * run in a fixed order, and the first that applies supplies the message.
 */
#include "config/folder_path.h"

#include <filesystem>
#include <system_error>

#include "platform/paths.h"

namespace velkaris::config {

namespace fs = std::filesystem;

namespace {

// lexically_normal keeps a trailing separator, so "/a/./b//" becomes "/a/b/" and the loop makes it
// "/a/b". The size check keeps "/" itself.
std::string clean(const std::string& p) {
  std::string s = fs::path(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// "/", or a drive root such as "C:", "C:\" or "D:/".
bool isRoot(const std::string& p) {
  if (p == "/") return true;
  if (p.size() < 2 || p[1] != ':') return false;
  const char d = p[0];
  if (!((d >= 'A' && d <= 'Z') || (d >= 'a' && d <= 'z'))) return false;
  for (size_t i = 2; i < p.size(); i++)
    if (p[i] != '\\' && p[i] != '/') return false;
  return true;
}

// inner lies strictly below outer (both cleaned).
bool inside(const std::string& inner, const std::string& outer) {
  if (outer == "/") return inner.size() > 1 && inner[0] == '/';
  // The separator test stops sibling names from matching: "/data2" starts with "/data", but its
  // character at index 5 is '2', not '/'.
  return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
         inner[outer.size()] == '/';
}

// The scanner never enters a name that begins with ".", so a tree below such a
// name is not shared with the folder around it.
bool hiddenBelow(const std::string& inner, const std::string& outer) {
  // Needs inside(inner, outer) to hold. For "/home/u" (7 characters) from is 8, so
  // "/home/u/.velkaris" leaves ".velkaris", which counts as hidden.
  const size_t from = outer == "/" ? 1 : outer.size() + 1;
  for (const auto& part : fs::path(inner.substr(from)))
    if (part.string().starts_with(".")) return true;
  return false;
}

}  // namespace

std::string ResolveFolderPath(const std::string& path) {
  if (isRoot(path)) return path;  // a drive root stays one on any platform
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(path), ec);
  if (ec) p = fs::path(path);
  fs::path resolved = fs::weakly_canonical(p, ec);
  // Resolving never fails outright: on an error the path is still cleaned lexically, with its
  // links left unresolved.
  if (ec) resolved = p;
  return clean(resolved.string());
}

std::vector<std::string> ReservedDirs(const std::string& dataDir) {
  std::vector<std::string> out;
  auto add = [&](const std::string& p) {
    if (p.empty()) return;
    auto r = ResolveFolderPath(p);
    for (const auto& o : out)
      if (o == r) return;
    out.push_back(std::move(r));
  };
  add(dataDir);
  if (const std::string home = platform::HomeDir(); !home.empty()) {
    add((fs::path(home) / ".velkaris").string());
    add((fs::path(home) / ".morrastavine").string());
  }
  return out;
}

std::optional<std::string> FolderPathRefusal(const std::string& path,
                                             const std::vector<std::string>& reserved,
                                             const std::vector<FolderPlace>& others) {
  if (isRoot(path)) return "kok dizin paylasilamaz";
  const std::string p = clean(path);
  // Cleaning can uncover a root, as "/a/.." becomes "/".
  if (isRoot(p)) return "kok dizin paylasilamaz";
  for (const auto& r : reserved) {
    // An empty entry would count as the parent of every absolute path, since inside would find '/'
    // at index 0.
    if (r.empty()) continue;
    const std::string d = clean(r);
    if (p == d || inside(p, d)) return "bu klasor veri dizininin icinde";
  }
  for (const auto& o : others) {
    const std::string q = clean(o.Path);
    if (p == q) return "bu klasor zaten kullaniliyor: " + o.Label;
  }
  for (const auto& o : others)
    if (inside(p, clean(o.Path))) return "bu klasor baska bir paylasilan klasorun icinde";
  // Hidden names earn no exception here, unlike in the reserved check below, which lets a home
  // directory be shared around its ".velkaris".
  for (const auto& o : others)
    if (inside(clean(o.Path), p)) return "bu klasor baska bir paylasilan klasoru iceriyor";
  for (const auto& r : reserved) {
    if (r.empty()) continue;
    const std::string d = clean(r);
    if (inside(d, p) && !hiddenBelow(d, p)) return "bu klasor veri dizinini iceriyor";
  }
  return std::nullopt;
}

}  // namespace velkaris::config
