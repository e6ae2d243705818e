/*
 * Checks the log through a real file descriptor: many threads write at once, then the file is read
 * back and each line must have a full time stamp and an unbroken message. The other tests cover
 * the fatal exit, which runs in a child process so that the test program survives it, and the
 * quoting of strings for log lines.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>
#include <sstream>
#include <thread>
#include <vector>

#include "base/log.h"
#include "testutil/testutil.h"

using namespace velkaris;

namespace {
// "YYYY/MM/DD HH:MM:SS.micros " with digits where the shape wants them.
bool prefixWellFormed(const std::string& l) {
  const std::string shape = "dddd/dd/dd dd:dd:dd.dddddd ";
  if (l.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); i++) {
    if (shape[i] == 'd' ? !isdigit(static_cast<unsigned char>(l[i])) : l[i] != shape[i]) return false;
  }
  return true;
}
}  // namespace

TEST(Log, LineFormatAndNoInterleaving) {
  testutil::TempDir dir;
  auto path = dir / "log.txt";
  int flags = O_WRONLY | O_CREAT | O_TRUNC;
#ifdef O_BINARY
  flags |= O_BINARY;  // Windows' text mode would write each newline as CR LF
#endif
  int fd = ::open(path.string().c_str(), flags, 0644);
  ASSERT_GE(fd, 0);
  base::SetLogFd(fd);
  constexpr int kThreads = 16, kLines = 500;
  std::vector<std::thread> threads;
  std::string filler(300, 'x');
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; i++) base::Logf("[TEST] thread %d line %d %s", t, i, filler.c_str());
    });
  for (auto& t : threads) t.join();
  // A message that brings its own newline must not get a second one: the empty line would fail the
  // prefix check below.
  base::Logf("ends with newline\n");
  base::SetLogFd(-1);
  ::close(fd);

  std::istringstream in(testutil::ReadFile(path));
  std::string l;
  int count = 0;
  while (std::getline(in, l)) {
    ASSERT_TRUE(prefixWellFormed(l)) << l;
    // The prefix is 27 characters: 10 for the date, a space, 15 for the time with its micros, and
    // a space.
    std::string_view msg = std::string_view(l).substr(27);
    bool whole = msg == "ends with newline" ||
                 (msg.rfind("[TEST] thread ", 0) == 0 && msg.size() > 300 &&
                  msg.substr(msg.size() - 301) == " " + filler);
    ASSERT_TRUE(whole) << l;
    count++;
  }
  // 16 threads with 500 lines each, plus the last one, make 8001.
  EXPECT_EQ(count, kThreads * kLines + 1);
}

TEST(Log, FatalWritesLineAndExitsWithOne) {
  EXPECT_EXIT(base::Fatalf("fatal: %s", "no database"), testing::ExitedWithCode(1), "fatal: no database");
}

TEST(Log, QuoteEscapes) {
  struct Case { std::string in, want; };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\tnl\n", "\"tab\\tnl\\n\""},
      {"\x01", "\"\\x01\""},
      {"ğüş", "\"ğüş\""},
      {"bad\xff", "\"bad\\xff\""},
  };
  for (const auto& c : cases) EXPECT_EQ(base::Quote(c.in), c.want);
}
