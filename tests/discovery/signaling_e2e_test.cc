// Signaling clients meeting through the real server.
#include <gtest/gtest.h>

#include "discovery/signaling.h"
#include "signal/server.h"
#include "signaling_fixtures.h"
#include "testutil/testutil.h"

namespace velkaris {
namespace {

using testutil::FakeNode;
using testutil::WaitFor;

TEST(SignalingWithServer, DevicesSharingAFolderDialEachOther) {
  signal::ServerOptions o;
  o.ws.listen = "127.0.0.1:0";
  auto server = signal::Server::Start(o);
  ASSERT_TRUE(server) << server.error().Text();
  FakeNode a, b, c;
  a.folders = {"f-shared"};
  b.folders = {"f-other", "f-shared"};
  c.folders = {"f-alone"};
  for (FakeNode* n : {&a, &b, &c}) n->addrs = {"/ip4/10.0.0.9/tcp/42000/p2p/" + n->id};
  std::vector<std::unique_ptr<discovery::SignalingClient>> clients;
  for (FakeNode* n : {&a, &b, &c}) {
    clients.push_back(discovery::NewSignalingClient(n->Hooks(), (*server)->URL(), n->FolderSource()));
    clients.back()->Start();
  }
  ASSERT_TRUE(WaitFor([&] { return !a.Dialled().empty() && !b.Dialled().empty(); }));
  EXPECT_EQ(a.Dialled()[0], (std::pair<std::string, std::vector<std::string>>{b.id, b.addrs}));
  EXPECT_EQ(b.Dialled()[0], (std::pair<std::string, std::vector<std::string>>{a.id, a.addrs}));
  ASSERT_TRUE(WaitFor([&] { return (*server)->Devices() == 3; }));
  EXPECT_TRUE(c.Dialled().empty());

  // c joins the shared folder: a refresh is enough for both sides to learn it
  {
    std::lock_guard l(c.mu);
    c.folders.push_back("f-shared");
  }
  clients[2]->Refresh();
  ASSERT_TRUE(WaitFor([&] { return c.Dialled().size() == 2; }));
  for (auto& cl : clients) cl->Stop();
  ASSERT_TRUE(WaitFor([&] { return (*server)->Devices() == 0; }));
}

}  // namespace
}  // namespace velkaris
