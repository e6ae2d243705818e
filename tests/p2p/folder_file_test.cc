#include "p2p/folder_file.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/fault_file_io.h"
#include "testutil/testutil.h"

namespace velkaris::p2p {
namespace {

// Serving's open and reads go through the file I/O path: a file held by
// another program is waited for, a disk error is answered as itself.
TEST(FolderFile, HeldFilesAreWaitedForAndDiskErrorsReported) {
  testutil::TempDir root;
  testutil::WriteFile(root / "d/f.txt", "0123456789");
  struct Case {
    const char* name;
    platform::Fault fault;
    std::vector<int> sleeps;
    std::string openError;  // empty: opens
    std::string readError;  // empty: reads "3456"
  } cases[] = {
      {"held twice", {platform::FileOp::Open, "f.txt", 0, EBUSY, false}, {1, 2, 3, 4}, "open file: device or resource busy", ""},
      {"disk error opening", {platform::FileOp::Open, "f.txt", 1, EIO, false}, {}, "open file: input/output error", ""},
      {"disk error reading", {platform::FileOp::Read, "f.txt", 1, EIO, false}, {}, "", "input/output error"},
      {"other file", {platform::FileOp::Read, "g.txt", 0, EIO, false}, {}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::FaultFileIO io;
    io.Add(c.fault);
    std::vector<int> slept;
    auto f = OpenFolderFile(root.Str(), "d/f.txt", [&](std::chrono::seconds d) {
      slept.push_back(static_cast<int>(d.count()));
    }, &io);
    EXPECT_EQ(slept, c.sleeps);
    if (!c.openError.empty()) {
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().Text(), c.openError);
      continue;
    }
    ASSERT_TRUE(f) << f.error().Text();
    auto got = f->ReadAt(3, 4);
    if (!c.readError.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.readError);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, "3456");
    EXPECT_EQ(f->ReadAt(10, 4).error().Text(), "EOF");
  }

  // Held twice, then free: the third attempt opens.
  platform::FaultFileIO io;
  io.Add({platform::FileOp::Open, "", 1, EACCES, false});
  io.Add({platform::FileOp::Open, "", 2, ETXTBSY, false});
  std::vector<int> slept;
  auto f = OpenFolderFile(root.Str(), "d/f.txt", [&](std::chrono::seconds d) {
    slept.push_back(static_cast<int>(d.count()));
  }, &io);
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(slept, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace velkaris::p2p
