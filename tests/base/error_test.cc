/*
 * Checks that an error keeps its meaning while callers add context to it. Kind, errno and the
 * local mark set deep in a chain must be readable from the outermost error, and the text must join
 * the layers from the outside in.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "base/error.h"

using velkaris::base::Error;
using velkaris::base::Kind;

TEST(Error, ChainKeepsTextKindAndMarks) {
  Error root = Error::New("index entry changed in the meantime", Kind::IndexEntryChanged);
  // AsLocal marks the new chain and not the shared root, which is why root.IsLocal() stays false
  // below.
  Error e = root.Wrap("put remote").AsLocal().Wrap("fetch a.txt");
  EXPECT_EQ(e.Text(), "fetch a.txt: put remote: index entry changed in the meantime");
  EXPECT_TRUE(e.Is(Kind::IndexEntryChanged));
  EXPECT_TRUE(e.IsLocal());
  EXPECT_FALSE(root.IsLocal());
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_EQ(e.OwnText(), "fetch a.txt");
}

TEST(Error, ErrnoMapsToKinds) {
  struct Case { int err; Kind kind; };
  // Two errno values share Busy, and EIO stands for those without a kind of their own.
  const Case cases[] = {{ENOENT, Kind::NotFound}, {EEXIST, Kind::Exists}, {EACCES, Kind::Permission},
                        {EBUSY, Kind::Busy}, {ETXTBSY, Kind::Busy}, {EIO, Kind::Other}};
  for (const auto& c : cases) {
    Error e = Error::FromErrno(c.err, "open file");
    SCOPED_TRACE(e.Text());
    EXPECT_TRUE(e.Is(c.kind));
    EXPECT_EQ(e.Wrap("outer").Errno(), c.err);
  }
  EXPECT_EQ(Error::FromErrno(ENOENT, "open file").Text(), "open file: no such file or directory");
}

TEST(Error, KindAddedOnTopKeepsText) {
  Error e = Error::New("peer said no").WithKind(Kind::Remote).Wrap("request index");
  EXPECT_EQ(e.Text(), "request index: peer said no");
  EXPECT_TRUE(e.Is(Kind::Remote));
  EXPECT_FALSE(e.Is(Kind::NotFound));
}
