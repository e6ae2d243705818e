// Two real nodes that know nothing of each other meet through the signaling
// server; a third with another folder is never introduced.
#include <gtest/gtest.h>

#include "p2p/node.h"
#include "signal/server.h"
#include "testutil/testutil.h"

namespace velkaris {
namespace {

using testutil::WaitFor;

TEST(NodeSignaling, NodesSharingAFolderConnectThroughTheServer) {
  signal::ServerOptions so;
  so.ws.listen = "127.0.0.1:0";
  auto server = signal::Server::Start(so);
  ASSERT_TRUE(server) << server.error().Text();
  p2p::NodeOptions quiet;
  quiet.mdns = false;  // signaling is the only way to meet here
  std::vector<std::unique_ptr<p2p::Node>> nodes;
  for (int i = 0; i < 3; ++i) {
    auto n = p2p::NewNode(0, std::nullopt, quiet);
    ASSERT_TRUE(n) << n.error().Text();
    nodes.push_back(std::move(*n));
    EXPECT_FALSE(nodes.back()->GetConnectionInfo().SignalingOK);
  }
  const std::vector<std::vector<std::string>> folders = {{"shared"}, {"shared"}, {"other"}};
  for (size_t i = 0; i < nodes.size(); ++i) {
    nodes[i]->StartSignaling((*server)->URL(), [f = folders[i]] { return f; });
  }
  ASSERT_TRUE(WaitFor([&] { return nodes[0]->IsConnected(nodes[1]->ID()) && nodes[1]->IsConnected(nodes[0]->ID()); }));
  for (auto& n : nodes) EXPECT_TRUE(WaitFor([&] { return n->GetConnectionInfo().SignalingOK; }));
  EXPECT_FALSE(nodes[2]->IsConnected(nodes[0]->ID()));
  EXPECT_FALSE(nodes[2]->IsConnected(nodes[1]->ID()));
  nodes[0]->RefreshSignaling();
  for (auto& n : nodes) ASSERT_TRUE(n->Stop());
  EXPECT_FALSE(nodes[0]->GetConnectionInfo().SignalingOK);
}

}  // namespace
}  // namespace velkaris
