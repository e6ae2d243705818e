// The running program's own file, openers and stop signals on Windows.
#include <gtest/gtest.h>

#include <signal.h>

#include "platform/files.h"
#include "platform/fsinfo.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "platform/windows_util.h"
#include "testutil/testutil.h"

namespace velkaris::platform {
namespace {

// Any failed read comes back as "<missing>", not just an absent file, so the checks can compare
// plain strings and a failure shows in the message.
std::string contentOf(const std::string& path) {
  auto r = ReadFile(path);
  return r ? *r : "<missing>";
}

// Held as the loader holds a running program's image: shared for reading and
// for deletion (which lets it be renamed), not for writing.
win::Handle holdAsRunning(const std::string& path) {
  return win::Handle(::CreateFileW(win::FilePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, 0, nullptr));
}

// Each case starts from its own directory with "old" at the program's path. In the second case
// "older" already sits at "<exe>.old"; afterwards the program reads "new", "<exe>.old" reads "old"
// and the staged name is gone. With nothing staged the call must fail and the program's path must
// still read "old".
TEST(ReplaceExecutable, TheRunningProgramMovesAsideAndComesBackWhenTheNewOneCannotMoveIn) {
  struct Case {
    const char* name;
    bool staged;   // the new program is there
    bool oldLeft;  // a previous replace left "<exe>.old"
    bool ok;
    const char* exeAfter;
  } cases[] = {
      {"first update", true, false, true, "new"},
      {"the one before is still aside", true, true, true, "new"},
      {"nothing staged", false, false, false, "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    const std::string exe = dir.Str() + "/velkaris.exe", staged = dir.Str() + "/velkaris.exe.new";
    testutil::WriteFile(exe, "old");
    if (c.staged) testutil::WriteFile(staged, "new");
    if (c.oldLeft) testutil::WriteFile(exe + ".old", "older");
    // Has to stay open across ReplaceExecutable, or the replace would only be tried on a file
    // nobody holds. The handle belongs to the file, not its name, so after a successful replace it
    // refers to what is now "<exe>.old".
    win::Handle running = holdAsRunning(exe);
    ASSERT_TRUE(running.valid());
    auto s = ReplaceExecutable(staged, exe);
    EXPECT_EQ(static_cast<bool>(s), c.ok) << (s ? "" : s.error().Text());
    running.reset();
    EXPECT_EQ(contentOf(exe), c.exeAfter);
    if (c.ok) {
      EXPECT_EQ(contentOf(exe + ".old"), "old");
      EXPECT_EQ(contentOf(staged), "<missing>");
    }
  }
}

TEST(Openers, OnlyWebAddressesGoToTheBrowser) {
  // Covers other schemes, a bare path, a bare program name, an empty string, and web addresses
  // that contain a space or a double quote.
  const char* refused[] = {"file:///C:/Windows/System32/calc.exe", "C:\\Windows\\System32\\calc.exe", "calc",
                           "javascript:alert(1)", "http://a b", "https://x\"y", ""};
  for (const char* url : refused) EXPECT_FALSE(OpenInBrowser(url)) << url;
  EXPECT_FALSE(OpenInFileManager("C:\\no\\such\\place"));
  EXPECT_FALSE(OpenInFileManager("C:\\a\"b"));
}

// The stop is raised before anyone waits, so it has to be kept until WaitForStopSignal picks it
// up.
TEST(StopSignals, RaisedByTheProgramItself) {
  BlockStopSignals();
  RaiseStopSignal();
  EXPECT_EQ(WaitForStopSignal(), SIGTERM);
}

TEST(FileSteps, RemoveLinkTimesAndTheReadOnlyAttribute) {
  testutil::TempDir dir;
  const std::string a = dir.Str() + "/a.txt", b = dir.Str() + "/b.txt";
  testutil::WriteFile(a, "a");
  // A read-only file is still removed, as a file's mode does not keep unlink out on Linux.
  ::SetFileAttributesW(win::FilePath(a).c_str(), FILE_ATTRIBUTE_READONLY);
  // Both names now lead to one file, so the read-only attribute set through a holds for b too.
  ASSERT_TRUE(HardLink(a, b));
  EXPECT_TRUE(HardLink(a, b).error().Is(base::Kind::Exists)) << "a link never replaces";
  EXPECT_TRUE(Stat(a, false)->SameFile(*Stat(b, false)));
  testutil::WriteFile(dir / "plain.txt", "p");
  ASSERT_TRUE(CopyPermissions(a, dir.Str() + "/plain.txt"));
  EXPECT_TRUE(::GetFileAttributesW(win::FilePath(dir.Str() + "/plain.txt").c_str()) & FILE_ATTRIBUTE_READONLY);
  ASSERT_TRUE(RemoveFile(a));
  EXPECT_EQ(contentOf(b), "a");
  EXPECT_TRUE(RemoveFile(a).error().Is(base::Kind::NotFound));
  // Windows file times count in steps of 100 ns; 123456700 ns is exactly 1234567 steps, so it can
  // be compared for equality without rounding.
  ASSERT_TRUE(SetModTime(b, 1700000000, 123456700));
  auto st = Stat(b, false);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->mtimeSec, 1700000000);
  EXPECT_EQ(st->mtimeNsec, 123456700);
  ASSERT_TRUE(Mkdir(dir.Str() + "/d", 0700));
  EXPECT_TRUE(Mkdir(dir.Str() + "/d", 0700).error().Is(base::Kind::Exists));
  // The refusal must also leave the directory in place, since RemoveDir has to succeed on it next.
  EXPECT_EQ(RemoveFile(dir.Str() + "/d").error().Errno(), EISDIR);
  ASSERT_TRUE(RemoveDir(dir.Str() + "/d"));
  ::SetFileAttributesW(win::FilePath(dir.Str() + "/plain.txt").c_str(), FILE_ATTRIBUTE_NORMAL);
  ::SetFileAttributesW(win::FilePath(b).c_str(), FILE_ATTRIBUTE_NORMAL);
}

}  // namespace
}  // namespace velkaris::platform
