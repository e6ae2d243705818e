/*
 * Checks the guard that refuses a path when this device already holds one of its names in a
 * different spelling. All tests but two run the cache over an in-memory volume, changing its tree
 * directly to play another program and reading its listing counts to see when the cache went back
 * to the volume. The cache learns of a pass's own changes through created and removed, which the
 * tests call by hand. The last test runs on a real directory.
 */
#include <gtest/gtest.h>

#include <map>

#include "pathutil/pathutil.h"
#include "pull/names.h"
#include "testutil/testutil.h"

using namespace velkaris;

namespace {
// A volume that resolves names without regard to letter case, as Windows and
// macOS volumes do. It counts listings so tests can see what the guard re-reads.
class foldingFs : public pull::nameFs {
 public:
  // Keys are full directory paths such as "/r/docs"; a directory without a key of its own lists as
  // NotFound, even if its parent names it.
  std::map<std::string, std::vector<std::string>> tree;  // dir -> names as stored
  std::map<std::string, int> listings;

  base::Result<std::vector<std::string>> list(const std::string& dir) override {
    // Counted before the lookup, so a listing that fails still leaves an entry.
    listings[dir]++;
    auto it = tree.find(dir);
    if (it == tree.end()) return base::Fail("no such directory", base::Kind::NotFound);
    return it->second;
  }
  bool exists(const std::string& path) override {
    auto slash = path.rfind('/');
    // Only the last element is matched loosely; the directory part must equal a key exactly.
    auto it = tree.find(path.substr(0, slash));
    if (it == tree.end()) return false;
    std::string name = pathutil::NFC(path.substr(slash + 1));
    for (const auto& n : it->second)
      if (pathutil::EqualFold(pathutil::NFC(n), name)) return true;
    return false;
  }
};

struct Guard {
  foldingFs* fs;
  pull::nameCache cache;
  // The cache owns the volume; the raw pointer lets a test reach it and is valid only while the
  // Guard lives, so tests never delete it.
  explicit Guard(foldingFs* f) : fs(f), cache("/r", std::unique_ptr<pull::nameFs>(f)) {}
};
}  // namespace

// The reported path stops at the element that collides: "Docs/a.txt" gives "Docs", while Existing
// is the bare stored name.
TEST(NameGuard, RefusesDifferentlyWrittenNames) {
  struct Case { const char* name; const char* path; bool collide; const char* wantPath; const char* wantExisting; };
  const Case cases[] = {
      {"directory differs in case", "Docs/a.txt", true, "Docs", "docs"},
      {"file differs in case", "docs/README.md", true, "docs/README.md", "readme.md"},
      {"exact names pass", "docs/readme.md", false, "", ""},
      {"new name passes", "docs/new.txt", false, "", ""},
      {"missing first element passes", "other/x/y", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto* fs = new foldingFs;
    fs->tree["/r"] = {"docs"};
    fs->tree["/r/docs"] = {"readme.md"};
    Guard g(fs);
    auto err = g.cache.check(c.path);
    ASSERT_EQ(err.has_value(), c.collide);
    if (c.collide) {
      EXPECT_EQ(err->Path, c.wantPath);
      EXPECT_EQ(err->Existing, c.wantExisting);
      EXPECT_TRUE(err->AsError().Is(base::Kind::Alias));
    }
  }
}

TEST(NameGuard, AliasTextIsExact) {
  pull::aliasError e{"Docs", "docs"};
  EXPECT_EQ(e.Text(), "Docs: bu cihazda aynı ad farklı yazımla var (docs). İkisi ayrı tutulamıyor; birini yeniden adlandırın.");
  EXPECT_EQ(e.AsError().Text(), e.Text());
}

TEST(NameGuard, MissingFirstElementNeedsNoFurtherListing) {
  auto* fs = new foldingFs;
  fs->tree["/r"] = {"a"};
  Guard g(fs);
  EXPECT_FALSE(g.cache.check("b/c/d"));
  // Neither "/r/b" nor "/r/b/c" was even tried, as a failed attempt would have added a key.
  EXPECT_EQ(fs->listings.size(), 1u);
  EXPECT_EQ(fs->listings["/r"], 1);
}

TEST(NameGuard, StaleListingIsReadAgainNotReported) {
  auto* fs = new foldingFs;
  fs->tree["/r"] = {"a"};
  Guard g(fs);
  EXPECT_FALSE(g.cache.check("a"));
  fs->tree["/r"].push_back("late.txt");  // made by another program after the listing
  // The cached listing lacks the name but the volume resolves it, so a second listing decides, and
  // it holds the exact spelling.
  EXPECT_FALSE(g.cache.check("late.txt"));
  EXPECT_EQ(fs->listings["/r"], 2);
  // the unknown-but-resolving name that is really an alias is still refused
  fs->tree["/r"].push_back("Other");
  auto err = g.cache.check("other");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Existing, "Other");
}

TEST(NameGuard, CreatedAndRemovedKeepTheCacheTrue) {
  auto* fs = new foldingFs;
  fs->tree["/r"] = {"d"};
  fs->tree["/r/d"] = {};
  Guard g(fs);
  EXPECT_FALSE(g.cache.check("d/x"));
  g.cache.created("d/x");
  fs->tree["/r/d"].push_back("x");
  EXPECT_FALSE(g.cache.check("d/x"));
  EXPECT_EQ(fs->listings["/r/d"], 1);  // found in the cache, no re-read

  // The tree still names d under "/r", as if the directory had been made again with other
  // contents.
  g.cache.removed("d");
  fs->tree["/r/d"] = {"y"};
  EXPECT_FALSE(g.cache.check("d/y"));
  EXPECT_EQ(fs->listings["/r/d"], 2);  // listed afresh after its removal
}

// Both spellings display alike but differ in bytes, so a plain comparison would take the file for
// an alias of itself.
TEST(NameGuard, DecomposedNamesOnDiskMatchComposedPaths) {
  testutil::TempDir dir;
  const std::string decomposed = "cafe\xcc\x81.txt";  // e + combining acute
  const std::string composed = "caf\xc3\xa9.txt";
  testutil::WriteFile(dir / decomposed, "x");
  auto cache = pull::newNameCache(dir.Str());
  EXPECT_FALSE(cache.check(composed));
  testutil::WriteFile(dir / "sub" / "f", "x");
  EXPECT_FALSE(cache.check("sub/f"));
}
