#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/log.h"
#include "testutil/testutil.h"

using namespace velkaris;

TEST(Log, LineFormatAndNoInterleaving) {
  testutil::TempDir dir;
  auto path = dir / "log.txt";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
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
  base::Logf("ends with newline\n");
  base::SetLogFd(-1);
  ::close(fd);

  std::istringstream in(testutil::ReadFile(path));
  const std::regex line(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} (\[TEST\] thread \d+ line \d+ x{300}|ends with newline)$)");
  std::string l;
  int count = 0;
  while (std::getline(in, l)) {
    ASSERT_TRUE(std::regex_match(l, line)) << l;
    count++;
  }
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
