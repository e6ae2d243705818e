// Our TLS sessions driven by ngtcp2's GnuTLS glue, as the QUIC transport drives
// them: two connections exchange packets in memory, on a manual clock, until
// both are through the handshake or one of them gives up.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "tls_quic_peer.h"

namespace velkaris::libp2p::tls {
namespace {

// Drives libp2p TLS handshakes through two in-memory QUIC endpoints and checks whom each side
// believes it spoke to. A Pair builds the client at once and the server from the client's first
// packet; Run then carries packets back and forth on one shared clock. The first test expects both
// sides to finish and name each other, the second runs a table of pairings that must not complete.
// Keys come from fixed seeds, so a given number yields the same host key in each run.
KeyPair seeded(uint8_t n) { return *KeyPair::FromSeed(Bytes(32, n)); }

struct Pair {
  Pair(const Identity* clientId, std::optional<PeerId> dial, std::optional<Bent> bentClient,
       const Identity* serverId)
      : serverId(serverId) {
    client = QuicPeer::Client(clientId, std::move(dial), std::move(bentClient), Loopback(40001), Loopback(40002), now);
  }

  // Moves packets both ways until neither side has more to say.
  void Run() {
    for (int round = 0; round < 100; ++round) {
      // Time moves only here, 5 ms a round, so the 100 rounds span at most 500 ms of simulated
      // time however long the test really takes.
      now += 5 * NGTCP2_MILLISECONDS;
      bool moved = false;
      for (const auto& p : client->Outgoing(now)) {
        moved = true;
        // The packet that creates the server is then handed to Incoming like the later ones. The
        // server stays null until Accept succeeds, hence the null checks.
        if (!server) server = QuicPeer::Accept(serverId, p, Loopback(40002), Loopback(40001), now);
        if (server) server->Incoming(p, now);
      }
      if (server) {
        for (const auto& p : server->Outgoing(now)) {
          moved = true;
          client->Incoming(p, now);
        }
      }
      // Silence may only mean that a timer has yet to fire, so early on a quiet round ends the run
      // only if both sides are done. From round 11, 60 ms into the run, any quiet round ends it,
      // which stops a stuck handshake.
      if (!moved && client->Done() && (!server || server->Done())) return;
      if (!moved && round > 10) return;
    }
  }

  // Borrowed: the identity must outlive the Pair, because it is first used when Run sees a packet.
  const Identity* serverId;
  ngtcp2_tstamp now = 1000 * NGTCP2_SECONDS;
  std::unique_ptr<QuicPeer> client, server;
};

TEST(TlsOverQuic, HandshakeNamesBothPeers) {
  auto clientId = MakeIdentity(seeded(1));
  auto serverId = MakeIdentity(seeded(2));
  ASSERT_TRUE(clientId && serverId);
  Pair pair(&*clientId, serverId->Peer(), std::nullopt, &*serverId);
  ASSERT_TRUE(pair.client);
  pair.Run();
  ASSERT_TRUE(pair.client->Completed()) << ngtcp2_strerror(pair.client->ReadError()) << " "
                                            << pair.client->Ours()->VerifyFailure();
  ASSERT_TRUE(pair.server->Completed()) << ngtcp2_strerror(pair.server->ReadError()) << " "
                                            << pair.server->Ours()->VerifyFailure();
  EXPECT_EQ(pair.client->Ours()->VerifiedPeer(), serverId->Peer());
  EXPECT_EQ(pair.server->Ours()->VerifiedPeer(), clientId->Peer());
  EXPECT_EQ(VerifiedPeer(pair.server->Ours()->Native()), clientId->Peer());
}

TEST(TlsOverQuic, RefusalsEndTheHandshake) {
  const KeyPair clientHost = seeded(3);
  auto clientId = MakeIdentity(clientHost);
  auto serverId = MakeIdentity(seeded(4));
  ASSERT_TRUE(clientId && serverId);
  CertificateOptions o;
  o.notBefore = Clock::now() - std::chrono::hours(1);
  o.notAfter = Clock::now() + std::chrono::hours(24);
  auto honest = BuildCertificate(clientHost, o);
  // The two certificates share all options but this one, so a refusal of bare can be put down to
  // the extension.
  o.libp2pExtension = false;
  auto bare = BuildCertificate(clientHost, o);
  ASSERT_TRUE(honest && bare);
  struct Case {
    const char* name;
    std::optional<PeerId> dial;  // nullopt: the server's own ID
    std::optional<Bent> bentClient;
    bool clientRefuses;          // our client's verify callback said no
    const char* serverRefusal;   // part of our server's verify failure; "" none
  };
  const Case cases[] = {
      {"client dials another peer", PeerId::FromPublicKey(seeded(5).Public()), std::nullopt, true, ""},
      {"client sends no certificate", std::nullopt, Bent{}, false, ""},
      {"client offers only another protocol", std::nullopt, Bent{{"h3"}, *honest}, false, ""},
      {"client offers no protocol", std::nullopt, Bent{{}, *honest}, false, "libp2p protocol"},
      {"client's certificate lacks the extension", std::nullopt, Bent{{"libp2p"}, *bare}, false,
       "no libp2p extension"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair(&*clientId, c.dial ? *c.dial : serverId->Peer(), c.bentClient, &*serverId);
    ASSERT_TRUE(pair.client);
    pair.Run();
    EXPECT_FALSE(pair.client->Completed());
    ASSERT_TRUE(pair.server);
    EXPECT_FALSE(pair.server->Completed());
    EXPECT_TRUE(pair.server->Ours()->VerifiedPeer().Empty());
    // The crypto error is looked for on the side that refuses: the client when the server is not
    // the peer it dialled, the server otherwise.
    if (c.clientRefuses) {
      EXPECT_EQ(pair.client->ReadError(), NGTCP2_ERR_CRYPTO);
      EXPECT_NE(pair.client->Ours()->VerifyFailure().find("not the dialled"), std::string::npos);
      EXPECT_TRUE(pair.client->Ours()->VerifiedPeer().Empty());
    } else {
      EXPECT_EQ(pair.server->ReadError(), NGTCP2_ERR_CRYPTO) << ngtcp2_strerror(pair.server->ReadError());
    }
    EXPECT_NE(pair.server->Ours()->VerifyFailure().find(c.serverRefusal), std::string::npos)
        << pair.server->Ours()->VerifyFailure();
  }
}

}  // namespace
}  // namespace velkaris::libp2p::tls
