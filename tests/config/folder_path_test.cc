/*
 * Checks which folders may be shared, in two steps that belong together. FolderPathRefusal
 * compares a path with the reserved directories and the folders already in use, and gives either a
 * Turkish message or nothing when the folder is fine. ResolveFolderPath follows links beforehand,
 * so that another name for the same place is recognised. ReservedDirs supplies the reserved list,
 * resolved in the same way.
 */
#include "config/folder_path.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "base/env.h"
#include "testutil/testutil.h"

namespace velkaris::config {
namespace {

namespace fs = std::filesystem;

TEST(FolderPathRefusal, RefusesTheDataDirectoryRootsAndOverlaps) {
  // Two hidden directories and a visible one, because a folder around them is judged differently:
  // /home/u is allowed although it holds hidden ones, while /srv is refused.
  const std::vector<std::string> reserved = {"/home/u/.velkaris", "/home/u/.morrastavine",
                                             "/srv/velkaris-data"};
  const std::vector<FolderPlace> others = {{"Docs", "/work/Docs"}, {"Music", "/data/music/"}};
  struct Case {
    const char* name;
    std::string path;
    std::optional<std::string> want;
  };
  // Paths are compared by whole components after dots and extra slashes are removed, so
  // /work/Docs2 is not inside /work/Docs, and letter case counts. Drive roots are refused on every
  // platform.
  const Case cases[] = {
      {"plain folder", "/home/u/Photos", std::nullopt},
      {"home holds the hidden data directory", "/home/u", std::nullopt},
      {"sibling with a common prefix", "/work/Docs2", std::nullopt},
      {"root", "/", "kok dizin paylasilamaz"},
      {"root written loosely", "//./", "kok dizin paylasilamaz"},
      {"drive root", "C:\\", "kok dizin paylasilamaz"},
      {"drive root with a slash", "d:/", "kok dizin paylasilamaz"},
      {"bare drive", "E:", "kok dizin paylasilamaz"},
      {"data directory", "/home/u/.velkaris", "bu klasor veri dizininin icinde"},
      {"data directory with a trailing slash", "/home/u/.velkaris/", "bu klasor veri dizininin icinde"},
      {"inside the data directory", "/home/u/.velkaris/sub", "bu klasor veri dizininin icinde"},
      {"legacy data directory", "/home/u/.morrastavine", "bu klasor veri dizininin icinde"},
      {"climbing back into it", "/home/u/x/../.velkaris", "bu klasor veri dizininin icinde"},
      {"around a visible data directory", "/srv", "bu klasor veri dizinini iceriyor"},
      {"same folder", "/data/music", "bu klasor zaten kullaniliyor: Music"},
      {"same folder written otherwise", "/work/./Docs/", "bu klasor zaten kullaniliyor: Docs"},
      {"inside another", "/work/Docs/letters", "bu klasor baska bir paylasilan klasorun icinde"},
      {"around another", "/data", "bu klasor baska bir paylasilan klasoru iceriyor"},
      {"letter case differs", "/work/docs", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FolderPathRefusal(c.path, reserved, others), c.want);
  }
  EXPECT_EQ(FolderPathRefusal("/anything", {}, {}), std::nullopt);
}

TEST(ResolveFolderPath, FollowsLinksAsFarAsThePathExists) {
  testutil::TempDir dir;
  // Made canonical because the temporary directory may itself be reached through a link, which the
  // resolved paths would no longer contain.
  const fs::path real = fs::canonical(dir.Path()) / "real";
  fs::create_directories(real / "sub");
  fs::create_directory_symlink(real, dir / "link");
  struct Case {
    const char* name;
    std::string path;
    std::string want;
  };
  // The part that exists is resolved and the missing rest is appended. Three dots are an ordinary
  // name and stay; two dots cancel the name before them even if it does not exist.
  const Case cases[] = {
      {"existing, through a link", (dir / "link" / "sub").string(), (real / "sub").string()},
      {"trailing slash", (dir / "link").string() + "/", real.string()},
      {"not there yet, below a link", (dir / "link" / "new" / "..." / "x").string(),
       (real / "new" / "..." / "x").string()},
      {"dot-dot after a missing name", (dir / "link" / "gone" / ".." / "sub").string(), (real / "sub").string()},
      {"drive root kept", "C:\\", "C:\\"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ResolveFolderPath(c.path), c.want);
  }
  // A link to the data directory is the data directory.
  fs::create_directory_symlink(real / "sub", dir / "sneaky");
  // By name alone the link lies outside the data directory. Only resolving both sides makes them
  // equal.
  EXPECT_EQ(FolderPathRefusal(ResolveFolderPath((dir / "sneaky").string()),
                              {ResolveFolderPath((real / "sub").string())}, {}),
            "bu klasor veri dizininin icinde");
}

TEST(ReservedDirs, NamesTheDataDirectoryAndBothHomeNames) {
  testutil::TempDir home;
  const char* old = getenv("HOME");
  // Copied at once, since changing the variable can invalidate the pointer from getenv.
  std::string saved = old ? old : "";
  base::SetEnv("HOME", home.Str());
  auto dirs = ReservedDirs((home / ".velkaris").string());
  // Restored before the check, and removed again if it was not set before, as an empty HOME is not
  // the same as none.
  if (old) base::SetEnv("HOME", saved); else base::UnsetEnv("HOME");
  const std::string h = fs::canonical(home.Path()).string();
  // The data directory given is also the current home name, and it is listed once. Neither
  // directory exists here, yet both are returned below the resolved home.
  EXPECT_EQ(dirs, (std::vector<std::string>{h + "/.velkaris", h + "/.morrastavine"}));
}

}  // namespace
}  // namespace velkaris::config
