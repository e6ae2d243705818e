// The file backend against the real Windows calls: files held by another
// program, renames with and without replacing, opening beneath a root, and the
// path rules the portable code applies to names Windows reads differently.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include "pathutil/pathutil.h"
#include "platform/file_io.h"
#include "platform/files.h"
#include "platform/fsinfo.h"
#include "platform/windows_util.h"
#include "testutil/testutil.h"

namespace velkaris::platform {
namespace {

namespace fs = std::filesystem;

// Held the way another program holds a file: a handle that shares nothing.
win::Handle holdExclusively(const std::string& path) {
  // While this handle lives, Windows answers other opens of the file with ERROR_SHARING_VIOLATION.
  // OPEN_EXISTING creates nothing, so the file must be written first; a missing one gives an
  // invalid handle.
  return win::Handle(::CreateFileW(win::FilePath(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// An unreadable directory is recorded as a failure and gives an empty list, so the calling test
// goes on.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  auto entries = ReadDir(dir);
  EXPECT_TRUE(entries) << entries.error().Text();
  if (entries)
    for (const auto& e : *entries) out.push_back(e.Name);
  return out;
}

// On failure the error text in angle brackets takes the place of the content, so a comparison
// fails with the reason in its message.
std::string contentOf(const std::string& path) {
  auto r = ReadFile(path);
  return r ? *r : "<" + r.error().Text() + ">";
}

TEST(HeldFile, WindowsErrorsCountAsHeldOnlyWhereAnotherProgramHoldsTheFile) {
  // The verdict depends on the error and the operation together: ERROR_PRIVILEGE_NOT_HELD counts
  // as held for a rename but not for an open. Errors that waiting can't cure, such as a missing
  // file or a full disk, must not count, or they would be retried for nothing.
  struct Case {
    DWORD err;
    FileOp op;
    bool held;
  } cases[] = {
      {ERROR_SHARING_VIOLATION, FileOp::Open, true},
      {ERROR_LOCK_VIOLATION, FileOp::Write, true},
      {ERROR_LOCK_VIOLATION, FileOp::Read, true},
      {ERROR_ACCESS_DENIED, FileOp::Open, true},
      {ERROR_ACCESS_DENIED, FileOp::Rename, true},
      {ERROR_USER_MAPPED_FILE, FileOp::Truncate, true},
      {ERROR_PRIVILEGE_NOT_HELD, FileOp::Open, false},
      {ERROR_PRIVILEGE_NOT_HELD, FileOp::Rename, true},
      {ERROR_FILE_NOT_FOUND, FileOp::Open, false},
      {ERROR_PATH_NOT_FOUND, FileOp::Rename, false},
      {ERROR_DISK_FULL, FileOp::Write, false},
      {ERROR_ALREADY_EXISTS, FileOp::Rename, false},
      {ERROR_INVALID_NAME, FileOp::Open, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(HeldByOtherProgram(win::Fail(c.err, "step"), c.op), c.held)
        << "error " << c.err << " on " << FileOpName(c.op);
  // Portable code asks for kinds with Is(), so the Windows codes have to map onto the same kinds
  // as their POSIX counterparts.
  EXPECT_TRUE(win::Fail(ERROR_SHARING_VIOLATION).Is(base::Kind::Busy));
  EXPECT_TRUE(win::Fail(ERROR_FILE_NOT_FOUND).Is(base::Kind::NotFound));
  EXPECT_TRUE(win::Fail(ERROR_FILE_EXISTS).Is(base::Kind::Exists));
}

TEST(HeldFile, OpenWaitsWhileAnotherHandleRefusesSharingAndSucceedsOnceReleased) {
  testutil::TempDir dir;
  const std::string path = (dir / "held.txt").string();
  testutil::WriteFile(path, "original");
  win::Handle other = holdExclusively(path);
  ASSERT_TRUE(other.valid()) << win::LastError().Text();

  std::vector<std::chrono::seconds> waits;
  std::vector<int> heard;
  std::unique_ptr<File> opened;
  // The sleep callback only records, so no real time passes. Attempts 1 and 2 meet the other
  // handle; it is closed inside the second callback, so attempt 3 is the first that can open the
  // file.
  auto s = RetryWhileHeld(
      FileOp::Open,
      [&](std::chrono::seconds d) {
        waits.push_back(d);
        if (waits.size() == 2) other.reset();  // the other program lets go during the second wait
      },
      [&]() -> base::Status {
        auto f = SystemFileIO().Open(path, OpenMode::ReadWrite, false);
        if (!f) return base::Fail(f.error());
        // Moved out of the callback so that the handle outlives the retry loop and can be read
        // from below.
        opened = std::move(*f);
        return base::Ok();
      },
      [&](int attempt, const base::Error& err) {
        heard.push_back(attempt);
        EXPECT_TRUE(err.Is(base::Kind::Busy)) << err.Text();
      });
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{std::chrono::seconds(1), std::chrono::seconds(2)}));
  EXPECT_EQ(heard, (std::vector<int>{1, 2}));
  std::string buf(8, '\0');
  // Opening for reading and writing must not truncate, so the bytes from before the wait are still
  // there.
  ASSERT_TRUE(ReadExactly(*opened, 0, buf.data(), buf.size()));
  EXPECT_EQ(buf, "original");
}

TEST(HeldFile, GivesUpAfterTheLastAttemptWithTheHeldError) {
  testutil::TempDir dir;
  const std::string path = (dir / "held.txt").string();
  testutil::WriteFile(path, "x");
  win::Handle other = holdExclusively(path);
  ASSERT_TRUE(other.valid());
  std::vector<std::chrono::seconds> waits;
  int attempts = 0;
  // The listener is left out here; RetryWhileHeld works without one.
  auto s = RetryWhileHeld(
      FileOp::Open, [&](std::chrono::seconds d) { waits.push_back(d); },
      [&]() -> base::Status {
        attempts++;
        auto f = SystemFileIO().Open(path, OpenMode::Read, false);
        if (!f) return base::Fail(f.error());
        return base::Ok();
      });
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(base::Kind::Busy)) << s.error().Text();
  EXPECT_EQ(attempts, kHeldAttempts);
  // One wait fewer than attempts: none follows the last failure, since nothing would be tried
  // after it.
  EXPECT_EQ(waits.size(), static_cast<size_t>(kHeldAttempts - 1));
  // The other handle is still open, so reading the file by path must report the same kind of
  // error.
  auto whole = ReadFile(path);
  ASSERT_FALSE(whole);
  EXPECT_TRUE(whole.error().Is(base::Kind::Busy)) << whole.error().Text();
}

TEST(HeldFile, OurOwnHandlesKeepNobodyOut) {
  testutil::TempDir dir;
  const std::string path = (dir / "open.txt").string();
  testutil::WriteFile(path, "abc");
  // Windows checks sharing in both directions. The reader below can open only if this handle was
  // opened to share reading and writing, and the reader's own share flags must in turn permit the
  // access this handle already has.
  auto mine = SystemFileIO().Open(path, OpenMode::ReadWrite, false);
  ASSERT_TRUE(mine) << mine.error().Text();
  // Another program may read, write, rename and remove what we hold open.
  win::Handle reader(::CreateFileW(win::FilePath(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                                   nullptr));
  EXPECT_TRUE(reader.valid()) << win::LastError().Text();
  reader.reset();
  const std::string moved = (dir / "moved.txt").string();
  // Windows renames an open file only if its open handles share delete access. A handle stays with
  // the file and not with its name, so reading through mine still works after the move.
  EXPECT_TRUE(SystemFileIO().Rename(path, moved, false));
  std::string buf(3, '\0');
  ASSERT_TRUE(ReadExactly(**mine, 0, buf.data(), 3));
  EXPECT_EQ(buf, "abc");
}

TEST(HeldFile, ADirectoryOpenedAsAFileIsNotWaitedOn) {
  testutil::TempDir dir;
  fs::create_directory(dir / "sub");
  auto f = SystemFileIO().Open((dir / "sub").string(), OpenMode::Read, false);
  ASSERT_FALSE(f);
  // CreateFileW refuses a directory with ERROR_ACCESS_DENIED unless backup semantics are asked
  // for, and the table above counts that error as held when opening. The backend has to tell this
  // case apart, or opening a directory would sit through all the retries.
  EXPECT_FALSE(HeldByOtherProgram(f.error(), FileOp::Open)) << f.error().Text();
}

TEST(Rename, ReplacesOrRefusesAndNeverLosesEitherFile) {
  struct Case {
    const char* name;
    bool targetExists;
    bool replace;
    bool targetHeld;  // open elsewhere without sharing
    bool ok;
    // Other means that the kind isn't compared: the rename succeeds, or the target is held and
    // HeldByOtherProgram judges the error instead.
    base::Kind kind;
    const char* targetAfter;
  } cases[] = {
      {"new name", false, false, false, true, base::Kind::Other, "from"},
      {"new name, replacing", false, true, false, true, base::Kind::Other, "from"},
      {"existing, not replacing", true, false, false, false, base::Kind::Exists, "to"},
      {"existing, replacing", true, true, false, true, base::Kind::Other, "from"},
      {"held, replacing", true, true, true, false, base::Kind::Other, "to"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    const std::string from = (dir / "from").string(), to = (dir / "to").string();
    testutil::WriteFile(from, "from");
    if (c.targetExists) testutil::WriteFile(to, "to");
    win::Handle held;
    if (c.targetHeld) held = holdExclusively(to);
    auto s = SystemFileIO().Rename(from, to, c.replace);
    EXPECT_EQ(static_cast<bool>(s), c.ok) << (s ? "" : s.error().Text());
    if (!s && c.kind != base::Kind::Other) {
      EXPECT_TRUE(s.error().Is(c.kind)) << s.error().Text();
    }
    if (!s && c.targetHeld) {
      EXPECT_TRUE(HeldByOtherProgram(s.error(), FileOp::Rename)) << s.error().Text();
    }
    // Released before the contents are read, because a handle that shares nothing would keep
    // contentOf out as well.
    held.reset();
    EXPECT_EQ(contentOf(to), c.targetAfter);
    if (!c.ok) {
      EXPECT_EQ(contentOf(from), "from");
    }
    // By now the target exists in each case. After a successful rename the source is gone, so the
    // missing source must be reported; after a refused one both names exist, so the target is what
    // stands in the way.
    auto nr = RenameNoReplace(from, to);
    ASSERT_FALSE(nr);
    EXPECT_TRUE(nr.error().Is(c.ok ? base::Kind::NotFound : base::Kind::Exists)) << nr.error().Text();
  }
}

TEST(OpenBeneath, RefusesWhatWouldReachPastTheChecks) {
  testutil::TempDir outside, dir;
  testutil::WriteFile(outside / "secret", "secret");
  testutil::WriteFile(dir / "a/b/f.txt", "inside");
  struct Case {
    // Windows takes a backslash as a separator, and a colon as the mark of a drive or of an
    // alternate data stream. A check that only splits on '/' would see a harmless element in
    // "a\b\f.txt" or "f.txt:hidden".
    std::string rel;
    std::string want;  // empty: must fail
  } cases[] = {
      {"a/b/f.txt", "inside"},
      {"a\\b\\f.txt", ""},
      {"a/b/f.txt:hidden", ""},
      {"a/../a/b/f.txt", ""},
      {"a/b", ""},
      {"a/missing", ""},
      {"C:" + outside.Str(), ""},
      {"../" + outside.Path().filename().string() + "/secret", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto f = SystemFileIO().OpenBeneath(dir.Str(), c.rel);
    if (c.want.empty()) {
      EXPECT_FALSE(f);
      continue;
    }
    ASSERT_TRUE(f) << f.error().Text();
    std::string buf(c.want.size(), '\0');
    ASSERT_TRUE(ReadExactly(**f, 0, buf.data(), buf.size()));
    EXPECT_EQ(buf, c.want);
  }
}

TEST(FileIO, WritesReadsTruncatesAndSyncsThroughHandles) {
  testutil::TempDir dir;
  const std::string path = (dir / "data.bin").string();
  auto f = SystemFileIO().Open(path, OpenMode::ReadWrite, false);
  ASSERT_TRUE(f) << f.error().Text();
  std::string block(200000, '\0');
  // Multiplying by 7 and keeping the low byte gives a pattern that repeats only every 256 bytes,
  // so data shifted by another distance wouldn't compare equal.
  for (size_t i = 0; i < block.size(); i++) block[i] = static_cast<char>(i * 7);
  ASSERT_TRUE((*f)->WriteAt(5000000000LL, block.data(), block.size()));  // past 4 GiB: the high offset word
  ASSERT_TRUE((*f)->Sync());
  auto info = (*f)->Info();
  ASSERT_TRUE(info);
  // An offset cut to its low 32 bits would put the block at 705032704, and the size would give
  // that away.
  EXPECT_EQ(info->size, 5000000000LL + static_cast<int64_t>(block.size()));
  EXPECT_EQ(info->kind, FileKind::Regular);
  std::string back(block.size(), '\0');
  auto n = (*f)->ReadAt(5000000000LL, back.data(), back.size());
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, block.size());
  EXPECT_EQ(back, block);
  // The block is 200000 bytes long, so 199990 bytes into it only 10 are left of the 100 asked for.
  EXPECT_EQ(*(*f)->ReadAt(5000000000LL + 199990, back.data(), 100), 10u) << "short only where the file ends";
  ASSERT_TRUE((*f)->Truncate(10));
  EXPECT_EQ((*f)->Info()->size, 10);
  // Offset 10 is now exactly the end of the file, which reads as zero bytes and not as an error.
  EXPECT_EQ(*(*f)->ReadAt(10, back.data(), 100), 0u);
  auto st = Stat(path, false);
  ASSERT_TRUE(st);
  // Info was taken through the handle before the truncation and Stat goes by path after it; the
  // identity of a file must not depend on its size or on the way it was reached.
  EXPECT_TRUE(st->SameFile(*info));
  EXPECT_TRUE((*f)->Close());
  fs::remove(path);
}

TEST(Files, WriteFileAtomicReplacesWholeAndLeavesNoTemporaryFile) {
  testutil::TempDir dir;
  const std::string path = (dir / "config.json").string();
  ASSERT_TRUE(WriteFileAtomic(path, "first", 0600));
  ASSERT_TRUE(WriteFileAtomic(path, "second, longer", 0600));
  EXPECT_EQ(contentOf(path), "second, longer");
  auto entries = ReadDir(dir.Str(), true);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].Name, "config.json");
  // "second, longer" is 14 bytes.
  EXPECT_EQ((*entries)[0].Info.size, 14);
  // A target another program holds: the old file stays, the temporary file goes.
  win::Handle held = holdExclusively(path);
  ASSERT_TRUE(held.valid());
  EXPECT_FALSE(WriteFileAtomic(path, "third", 0600));
  held.reset();
  EXPECT_EQ(contentOf(path), "second, longer");
  // A leftover temporary file would show up here as a second name.
  EXPECT_EQ(namesIn(dir.Str()), std::vector<std::string>{"config.json"});
  ASSERT_TRUE(MkdirAll((dir / "x/y/z").string(), 0700));
  // Directories that already exist are not an error, so callers needn't look first.
  ASSERT_TRUE(MkdirAll((dir / "x/y/z").string(), 0700));
  // A regular file in the middle of the path can't serve as a directory.
  EXPECT_FALSE(MkdirAll((dir / "config.json/sub").string(), 0700));
}

// Names Windows reads as something else when a path is given plainly: device
// names, and trailing dots and spaces, which it strips. The portable rules
// must refuse every device name the system itself opens as a device, and the
// program's own calls must never let such a name write into another file.
TEST(PathRules, DeviceNamesAreTheOnesTheSystemOpensAsDevices) {
  testutil::TempDir dir;
  // The list carries no expected answers; Windows is asked for each name below, so the verdict
  // follows the system the test runs on. Near misses such as "console", "lpt" and "nully.txt"
  // catch a rule that is too broad.
  const char* names[] = {"nul", "NUL.txt", "con", "Con.log", "aux.tar.gz", "prn", "com1", "LPT1.doc", "nul ",
                         "console", "nully.txt", "auxiliary", "lpt", "com", "prnt.txt", "plain.txt"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    // No prefix: the path as any other program would give it.
    std::wstring plain = win::Widen(dir.Str() + "\\" + name);
    for (auto& c : plain)
      if (c == L'/') c = L'\\';
    HANDLE h = ::CreateFileW(plain.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    // OPEN_ALWAYS creates an ordinary file for an ordinary name, and GetFileType tells a disk file
    // from a device. A name that can't be opened at all is counted with the devices.
    bool device = h == INVALID_HANDLE_VALUE || ::GetFileType(h) != FILE_TYPE_DISK;
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    // Looks for the exact spelling in the listing. A disk file that opened but isn't listed under
    // this name means that Windows changed the name on the way, for example by stripping a
    // trailing space.
    bool madeFile = false;
    for (const auto& n : namesIn(dir.Str())) madeFile |= n == name;
    if (!device && !madeFile) device = true;  // reached some other name
    EXPECT_EQ(pathutil::IsReservedName(name), device);
    // The same verdict must hold when the name is a later element of a path, as in "d/nul".
    EXPECT_EQ(pathutil::IsSyncable(std::string("d/") + name), !device);
  }
}

// Made under the \\?\ form, such a name would be a file that Explorer and
// most programs cannot open or delete (std::filesystem's own remove_all loops
// on one); without it, the name lands in its neighbour. Neither may happen.
TEST(PathRules, NamesOtherProgramsCannotReachAreNeverMadeAndNeverAliased) {
  struct Case {
    const char* name;
    const char* neighbour;  // the name plain Windows calls would take it for
    bool made;
  } cases[] = {
      {"trail.", "trail", false},     {"trail ", "trail", false},  {"two..", "two", false},
      {"dots. .", "dots", false},     {"nul.txt", "", false},      {"COM1", "", false},
      {"é日😀.txt", "", true},         {"Mixed.Case", "", true},    {"spaces  in  it", "", true},
      {"a.b.c", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    // Only names ending in dots or spaces have a neighbour. For the others the string stays empty
    // and the checks on it are skipped.
    const std::string neighbour = c.neighbour[0] ? (dir / c.neighbour).string() : "";
    if (!neighbour.empty()) testutil::WriteFile(neighbour, "neighbour");
    const auto before = namesIn(dir.Str());
    const std::string path = dir.Str() + "/" + c.name;
    auto f = SystemFileIO().Open(path, OpenMode::ReadWrite, false);
    // ReadWrite creates missing files, so nothing but the name itself can make this open fail.
    ASSERT_EQ(static_cast<bool>(f), c.made) << (f ? "" : f.error().Text());
    if (f) {
      ASSERT_TRUE((*f)->WriteAt(0, "mine", 4));
      ASSERT_TRUE((*f)->Close());
      EXPECT_EQ(contentOf(path), "mine");
      const auto listed = namesIn(dir.Str());
      // The listing must show the name exactly as given, with its case and inner spaces kept.
      EXPECT_NE(std::find(listed.begin(), listed.end(), c.name), listed.end());
    } else {
      EXPECT_EQ(f.error().Errno(), EINVAL) << f.error().Text();
      EXPECT_EQ(namesIn(dir.Str()), before);
      // Making a directory and both kinds of rename must refuse the name just as the open does;
      // one that let it through would change the listing compared below.
      EXPECT_FALSE(MkdirAll(path, 0700));
      if (!neighbour.empty()) {
        // With its dot stripped, "trail." is the source itself, so a plain Windows rename could
        // report success without producing the name asked for.
        EXPECT_FALSE(SystemFileIO().Rename(neighbour, path, false));
        EXPECT_FALSE(RenameNoReplace(neighbour, path));
      }
      EXPECT_EQ(namesIn(dir.Str()), before);
    }
    if (!neighbour.empty()) {
      // Had the name been taken for its neighbour, "mine" or an empty file could have replaced
      // this content.
      EXPECT_EQ(contentOf(neighbour), "neighbour");
    }
  }
}

// Where Windows finds one file under two spellings, the portable case folding
// must call them equal too; otherwise two entries of a folder's index would
// write into the same file.
TEST(PathRules, NamesWindowsTakesForOneFileFoldEqual) {
  // The last pair differs in more than case and shows that the lookup below doesn't find just
  // anything.
  std::pair<const char*, const char*> pairs[] = {
      {"README.txt", "readme.TXT"}, {"Été.md", "été.MD"}, {"ΣΟΦΙΑ", "σοφια"}, {"ДОМ", "дом"},
      {"ＡＢＣ", "ａｂｃ"},           {"Straße", "STRASSE"}, {"ǅ", "ǆ"},           {"İ", "i"},
      {"K", "K"},                   {"Ω", "ω"},           {"Å", "å"},           {"file1", "file2"},
  };
  for (const auto& [a, b] : pairs) {
    SCOPED_TRACE(std::string(a) + " / " + b);
    testutil::TempDir dir;
    ASSERT_TRUE(WriteFileAtomic(dir.Str() + "/" + a, "a", 0644));  // UTF-8 names: not through narrow std::filesystem
    auto sa = Stat(dir.Str() + "/" + a, false);
    ASSERT_TRUE(sa) << sa.error().Text();
    // The plain call: the file system's own comparison of names.
    std::wstring plain = win::Widen(dir.Str() + "\\" + b);
    for (auto& c : plain)
      if (c == L'/') c = L'\\';
    // Only the first spelling was created, so the second is found only if the file system itself
    // takes the two for one name.
    DWORD attrs = ::GetFileAttributesW(plain.c_str());
    bool same = attrs != INVALID_FILE_ATTRIBUTES;
    // Keeps the test from passing without checking anything: if the lookup failed for each pair,
    // EqualFold would never be called.
    if (std::string_view(a) == "README.txt") {
      EXPECT_TRUE(same) << "the file system compares names without case";
    }
    // The rule runs one way. Where Windows finds one file, EqualFold must agree; where it keeps
    // the names apart, nothing is asked, so folding more than Windows does is allowed here.
    if (same) {
      EXPECT_TRUE(pathutil::EqualFold(a, b));
    }
  }
}

}  // namespace
}  // namespace velkaris::platform
