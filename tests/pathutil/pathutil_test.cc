/*
 * Pins down the path rules by example: Unicode composition, joining, which paths may be synced,
 * how base names are classified and how case is folded. The larger tests walk a table and name the
 * current row with SCOPED_TRACE, so a failure points at its case. Non-ASCII text in the inputs is
 * spelled as UTF-8 bytes, which keeps composed and decomposed forms distinct in the source. The
 * tests share just the two constants for é and can run in any order.
 */
#include "pathutil/pathutil.h"

#include <gtest/gtest.h>

#include <string>

namespace velkaris::pathutil {
namespace {

using namespace std::string_literals;

// "é" written as e + combining acute, and as the single composed letter.
const std::string kDecomposedE = "e\xcc\x81";
// The two forms look alike but differ in bytes, 65 cc 81 against c3 a9, so plain string equality
// tells them apart.
const std::string kComposedE = "\xc3\xa9";

TEST(NFC, ComposesAndKeepsWhatIsAlreadyComposed) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  // In the Hangul row U+1100 and U+1161 become the single U+AC00. In the row of reordered marks
  // the dot above (class 230) stands before the dot below (class 220); sorting swaps them, and s
  // with both then composes to U+1E69. The s suffix on "a\0" keeps the NUL, where a plain literal
  // would end at it.
  const Case cases[] = {
      {"ascii", "docs/report.txt", "docs/report.txt"},
      {"empty", "", ""},
      {"decomposed e", "caf" + kDecomposedE, "caf" + kComposedE},
      {"already composed", "caf" + kComposedE, "caf" + kComposedE},
      // Hangul syllable from its jamo.
      {"hangul", "\xe1\x84\x80\xe1\x85\xa1", "\xea\xb0\x80"},
      // Marks out of canonical order: reordered, then s + dot below + dot above compose.
      {"reordered marks", "s\xcc\x87\xcc\xa3", "\xe1\xb9\xa9"},
      // Singletons such as the Angstrom sign have a canonical equivalent.
      {"angstrom sign", "\xe2\x84\xab", "\xc3\x85"},
      // Compatibility characters are not folded by NFC.
      {"superscript stays", "COM\xc2\xb9", "COM\xc2\xb9"},
      {"embedded NUL kept", "a\0"s + kDecomposedE, "a\0"s + kComposedE},
      // Invalid bytes survive and the valid text around them is still composed.
      {"invalid byte kept", "\xff" + kDecomposedE + "\xc3", "\xff" + kComposedE + "\xc3"},
      {"encoded surrogate kept", "\xed\xa0\x80x", "\xed\xa0\x80x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NFC(c.in), c.want);
    // Each expected result must itself count as normalized, including those that hold invalid
    // bytes.
    EXPECT_TRUE(IsNFC(c.want));
  }
  EXPECT_FALSE(IsNFC(kDecomposedE));
}

TEST(Normalize, UnifiesSeparatorsThenComposes) {
  EXPECT_EQ(Normalize("a\\b"), "a/b");
  // One call does both steps: the backslash becomes a slash and the accent is composed.
  EXPECT_EQ(Normalize("dir\\caf" + kDecomposedE), "dir/caf" + kComposedE);
  EXPECT_EQ(Normalize("a/b"), "a/b");
}

TEST(Join, CleansThenNormalizes) {
  struct Case {
    const char* name;
    // These are views, so the text behind them has to outlive the loop below.
    std::vector<std::string_view> elems;
    std::string want;
  };
  // A named string, because a view of the temporary sum written straight into the table would
  // dangle once the table is built.
  const std::string decomposed = "x" + kDecomposedE;
  // A ".." removes the element before it: /root, x, .., y gives /root/y. At the root there is
  // nothing to remove, so it vanishes; in a relative path with nothing before it, it stays. Note
  // the two kinds of nothing: a and .. cancel to ".", while no elements or empty ones give "".
  const Case cases[] = {
      {"two elements", {"a", "b"}, "a/b"},
      {"dot dot resolves", {"a", "..", "b"}, "b"},
      {"dots dropped", {"a", ".", "b", "."}, "a/b"},
      {"doubled separators", {"a//", "/b"}, "a/b"},
      {"empty elements skipped", {"", "a", "", "b"}, "a/b"},
      {"all empty", {"", ""}, ""},
      {"none", {}, ""},
      {"leading dot dot kept", {"..", "a"}, "../a"},
      {"rooted", {"/root", "x", "..", "y"}, "/root/y"},
      {"root does not escape", {"/", "..", "y"}, "/y"},
      {"everything cancels", {"a", ".."}, "."},
      {"composes", {"d", decomposed}, "d/x" + kComposedE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Join(std::span<const std::string_view>(c.elems)), c.want);
  }
  // The braced-list form of the call must give the same kind of result as the span form.
  EXPECT_EQ(Join({"a", "b", "c"}), "a/b/c");
}

TEST(ToOS, UsesThePlatformSeparator) {
#ifdef _WIN32
  EXPECT_EQ(ToOS("a/b/c"), "a\\b\\c");
#else
  EXPECT_EQ(ToOS("a/b/c"), "a/b/c");
#endif
}

// Unlike ToOS, these expectations have no platform branch: names that Windows reserves are refused
// on every system.
TEST(IsSyncable, AcceptsAndRefuses) {
  struct Case {
    const char* name;
    std::string path;
    bool want;
  };
  // Device names are matched per element, in any case, ignoring extensions and trailing spaces:
  // "prn .txt" counts as prn and "nul.tar.gz" as nul, while COM0, COM10 and conx pass. Superscript
  // one, two and three count as port digits. A backslash is legal in a name but is also tried as a
  // separator: a\..\b stays inside and passes, a\..\..\x climbs out and a\nul ends in a device, so
  // both are refused.
  const Case cases[] = {
      {"plain file", "docs/report.txt", true},
      {"single element", "report.txt", true},
      {"non-ascii", "caf" + kComposedE + "/r\xc3\xa9sum\xc3\xa9.pdf", true},
      {"name merely starting like a device", "conx", true},
      {"device name inside a longer name", "myaux.txt", true},
      {"device-like com0", "COM0", true},
      {"com with two digits", "COM10", true},
      {"backslash between names", "a\\b", true},
      {"backslash dot dot staying inside", "a\\..\\b", true},
      {"inner dot", "a/b.c/d", true},
      {"dollar name other than the console", "CONERR$", true},

      {"empty", "", false},
      {"NUL character", "a\0b"s, false},
      {"NUL at the end", "docs/a\0"s, false},
      {"leading slash", "/docs", false},
      {"trailing slash", "docs/", false},
      {"doubled slash", "docs//a", false},
      {"only a slash", "/", false},
      {"hidden file", ".env", false},
      {"hidden directory deep", "a/.git/config", false},
      {"dot element", "a/./b", false},
      {"dot dot element", "a/../b", false},
      {"dot dot alone", "..", false},
      {"leading backslash", "\\docs", false},
      {"unc prefix", "\\\\server\\share", false},
      {"drive relative", "C:x", false},
      {"drive absolute", "C:\\Windows", false},
      {"colon inside", "a:b", false},
      {"alternate data stream", "docs/file.txt:secret", false},
      {"nul", "nul", false},
      {"NUL upper", "NUL", false},
      {"con", "con", false},
      {"prn mixed case", "PrN", false},
      {"aux", "aux", false},
      {"com1 deep", "docs/COM1", false},
      {"com9", "com9", false},
      {"lpt1 as directory", "LPT1/file.txt", false},
      {"lpt9", "lpt9", false},
      {"com superscript one", "COM\xc2\xb9", false},
      {"com superscript two", "com\xc2\xb2", false},
      {"lpt superscript three", "LPT\xc2\xb3", false},
      {"lpt superscript one", "LPT\xc2\xb9", false},
      {"conin", "CONIN$", false},
      {"conout lower", "conout$", false},
      {"device with extension", "aux.txt", false},
      {"device with two extensions", "docs/nul.tar.gz", false},
      {"device with trailing spaces", "CON  ", false},
      {"device with spaces then extension", "prn .txt", false},
      {"device with a bare dot", "com1.", false},
      {"device behind a backslash", "a\\nul", false},
      {"escape through backslashes", "a\\..\\..\\x", false},
      {"escape at once", "a\\..\\..", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsSyncable(c.path), c.want) << c.path;
  }
}

TEST(BaseNameRules, ConflictHiddenJunk) {
  struct Case {
    const char* name;
    std::string path;
    bool conflict, hidden, junk;
  };
  // Only the last element decides, so a/.b/c is not hidden here although IsSyncable refuses any
  // path with a hidden directory. The empty path is hidden because its base name is ".", which
  // starts with a dot. The flags are independent: .DS_Store is both hidden and junk.
  const Case cases[] = {
      {"conflict copy", "dir/report.sync-conflict-20240101-120000-PC.txt", true, false, false},
      {"marker needs its dot", "sync-conflict.txt", false, false, false},
      {"marker in a directory only", "a.sync-conflict-x/b.txt", false, false, false},
      {"marker behind a backslash", "a\\b.sync-conflict-1", true, false, false},
      {"dot file", ".profile", false, true, false},
      {"hidden directory, visible base", "a/.b/c", false, false, false},
      {"empty is hidden", "", false, true, false},
      {"trailing separator ignored", "a/.cache/", false, true, false},
      {"thumbs any case", "Thumbs.DB", false, false, true},
      {"desktop.ini upper", "DESKTOP.INI", false, false, true},
      {"ds_store", ".DS_Store", false, true, true},
      {"localized", ".localized", false, true, true},
      {"apple double", "._photo.jpg", false, true, true},
      {"apple double exact", "._", false, true, true},
      {"suffix is not junk", "x.DS_Store", false, false, false},
      {"underscore only", "_photo.jpg", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsConflictFile(c.path), c.conflict);
    EXPECT_EQ(IsHidden(c.path), c.hidden);
    // IsJunk expects a bare name, so the base is cut off first; the other two take the whole path.
    EXPECT_EQ(IsJunk(std::string(BaseName(c.path))), c.junk);
  }
  // IsJunk looks at the whole string it is given.
  EXPECT_FALSE(IsJunk("dir/Thumbs.db"));
}

// Trailing separators are dropped before the last element is taken, so a/b// gives b. Two inputs
// have no element left: the empty path gives "." and a run of slashes gives "/".
TEST(BaseName, LastElement) {
  EXPECT_EQ(BaseName(""), ".");
  EXPECT_EQ(BaseName("a/b"), "b");
  EXPECT_EQ(BaseName("a\\b"), "b");
  EXPECT_EQ(BaseName("a/b//"), "b");
  EXPECT_EQ(BaseName("///"), "/");
  EXPECT_EQ(BaseName("name"), "name");
}

TEST(SimpleFold, FoldsOneCodePointToOne) {
  struct Case {
    const char* name;
    std::string a, b;
    bool equal;
  };
  // Equal strings may differ in byte length: the Kelvin sign takes three bytes and k takes one, so
  // a length check up front would be wrong. Both sigmas match because each folds to the small σ.
  // In the last row the literal is split after \xff, since A and a are hex digits and would
  // otherwise join the escape.
  const Case cases[] = {
      {"ascii", "Docs/Plan.TXT", "docs/plan.txt", true},
      {"latin", "\xc3\x89t\xc3\xa9", "\xc3\xa9T\xc3\x89", true},   // Été / éTÉ
      {"kelvin sign", "\xe2\x84\xaa", "k", true},                   // K
      {"greek sigma forms", "\xce\xa3", "\xcf\x82", true},          // Σ / ς
      {"capital sharp s", "\xe1\xba\x9e", "\xc3\x9f", true},        // ẞ / ß
      {"sharp s is not ss", "\xc3\x9f", "ss", false},               // full folding only
      {"dotted capital i is not i", "\xc4\xb0", "i", false},        // İ
      {"different letters", "a", "b", false},
      {"invalid bytes compare as bytes", "\xff" "A", "\xff" "a", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal);
  }
  // Full folding would turn this letter into two code points; the simple form keeps it at one.
  EXPECT_EQ(SimpleFold("\xe1\xbe\x88"), "\xe1\xbe\x80");  // ᾈ to ᾀ
  EXPECT_EQ(SimpleFold("ABC"), "abc");
}

}  // namespace
}  // namespace velkaris::pathutil
