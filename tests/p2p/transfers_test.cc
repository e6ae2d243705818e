/*
 * Checks the board of running transfers through its handles: Begin lists an entry, Add raises its
 * byte count, and the entry leaves when its handle is destroyed or overwritten. Snapshot is read
 * between these steps to see what is listed. The last test repeats the cycle from eight threads on
 * one board.
 */
#include "p2p/transfers.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace velkaris::p2p {
namespace {

TEST(Transfers, ShownWhileRunningWithTheirBytes) {
  Transfers board;
  {
    auto pull = board.Begin("peerA", "f1", "a/b.txt", false, 300);
    auto push = board.Begin("peerB", "f1", "c.bin", true, 10);
    pull.Add(100);
    pull.Add(50);
    push.Add(10);
    auto now = board.Snapshot();
    ASSERT_EQ(now.size(), 2u);
    EXPECT_EQ(now[0].Peer, "peerA");
    EXPECT_EQ(now[0].Path, "a/b.txt");
    EXPECT_FALSE(now[0].Upload);
    EXPECT_EQ(now[0].Done, 150);
    EXPECT_EQ(now[0].Total, 300);
    EXPECT_TRUE(now[1].Upload);
    EXPECT_EQ(now[1].Done, 10);
  }
  EXPECT_TRUE(board.Snapshot().empty()) << "a transfer that ended, however it ended, is gone";
}

TEST(Transfers, AMovedHandleEndsOnce) {
  Transfers board;
  auto a = board.Begin("p", "f", "x", false, 1);
  auto b = std::move(a);
  a.Add(5);  // moved from: nothing
  EXPECT_EQ(board.Snapshot().at(0).Done, 0);
  auto c = board.Begin("p", "f", "y", false, 1);
  // Move assignment has to end the transfer c already holds, or "y" would stay listed with no
  // handle left to end it.
  c = std::move(b);  // "y" ends, "x" lives on in c
  auto now = board.Snapshot();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].Path, "x");
}

TEST(Transfers, ManyTasksAtOnce) {
  Transfers board;
  std::vector<std::thread> workers;
  for (int i = 0; i < 8; ++i)
    workers.emplace_back([&board, i] {
      for (int n = 0; n < 200; ++n) {
        auto h = board.Begin("p" + std::to_string(i), "f", "file", false, 10);
        h.Add(10);
        (void)board.Snapshot();
      }
    });
  for (auto& w : workers) w.join();
  // Each handle dies at the end of its loop body, so after the joins all 8 * 200 = 1600 transfers
  // must be gone.
  EXPECT_TRUE(board.Snapshot().empty());
}

}  // namespace
}  // namespace velkaris::p2p
