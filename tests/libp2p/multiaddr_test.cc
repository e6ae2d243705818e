/*
 * Pins down how multiaddresses convert between text, bytes and TCP endpoints, how components are
 * added and removed, and how addresses are sorted into scopes. Most checks are tables whose rows
 * are named through SCOPED_TRACE, so a failure shows its input. Input already in canonical form
 * must round-trip exactly, while a separate table holds text that parses but may print
 * differently. Rejected text and bytes must both report the Protocol error kind.
 */
#include "libp2p/multiaddr.h"

#include <gtest/gtest.h>

namespace velkaris::libp2p {
namespace {

Bytes hex(const std::string& s) { return *FromHex(s); }

const std::string kId = "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";
// The multihash behind kId: 00 for the identity hash, 24 for a length of 36 bytes, then the
// serialized public key itself.
const std::string kIdHex = "0024080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";

// Text and binary forms that must convert into each other exactly.
TEST(Multiaddr, KnownVectorsRoundTrip) {
  struct Case { std::string text, wire; };
  // placeholder
  const Case cases[] = {
      {"/ip4/127.0.0.1/udp/4001/quic-v1", "047f00000191020fa1cd03"},
      {"/ip4/127.0.0.1/tcp/4001/p2p/" + kId, "047f000001060fa1a50326" + kIdHex},
      {"/dnsaddr/example.com", "380b6578616d706c652e636f6d"},
      {"/ip6/::1/tcp/80/p2p-circuit", "2900000000000000000000000000000001060050a202"},
      {"/ip4/1.2.3.4/tcp/1/p2p/" + kId + "/p2p-circuit/p2p/" + kId,
       "0401020304060001a50326" + kIdHex + "a202a50326" + kIdHex},
      {"/dns4/a.b/tcp/443/tls/ws", "3603612e62060" "1bbc003dd03"},
      {"/dns6/x/udp/1/quic", "370178" "9102" "0001cc03"},
  };
  // Each component is a varint code followed by its value, with a length only where the size
  // varies. 04 7f000001 is ip4 with four fixed bytes, 9102 is the two-byte code 273 for udp, and
  // 380b is dnsaddr followed by the 11 bytes of example.com. In a50326, a503 is the p2p code and
  // 26 the 38 bytes of kIdHex.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto fromText = Multiaddr::Parse(c.text);
    ASSERT_TRUE(fromText) << fromText.error().Text();
    EXPECT_EQ(ToHex(fromText->ToBytes()), c.wire);
    auto fromWire = Multiaddr::FromBytes(hex(c.wire));
    ASSERT_TRUE(fromWire) << fromWire.error().Text();
    EXPECT_EQ(fromWire->ToString(), c.text);
  }
}

TEST(Multiaddr, CanonicalTextOutput) {
  struct Case { const char* in; const char* out; };
  const Case cases[] = {
      {"/ipfs/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq",
       "/p2p/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq"},
      {"/p2p/bafzaajaiaejcahwr5d5ofrfbis4l5d6uwr57hu5tjodrypfm6yaq6dsc2r2pzyt6",
       "/p2p/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq"},
      {"/ip4/1.2.3.4/tcp/80/", "/ip4/1.2.3.4/tcp/80"},
      {"/ip6/2001:DB8:0:0:0:0:0:1/tcp/1", "/ip6/2001:db8::1/tcp/1"},
      {"/ip6/2001:db8:0:0:1:0:0:1/tcp/1", "/ip6/2001:db8::1:0:0:1/tcp/1"},
      {"/ip6/2001:0db8:0000:0001:0000:0000:0000:0001/udp/2", "/ip6/2001:db8:0:1::1/udp/2"},
      {"/ip6/1:0:1:1:1:1:1:1", "/ip6/1:0:1:1:1:1:1:1"},
      {"/ip6/::/tcp/0", "/ip6/::/tcp/0"},
      {"/ip6/fe80::/tcp/0", "/ip6/fe80::/tcp/0"},
      {"/ip6/::ffff:10.1.2.3", "/ip6/::ffff:10.1.2.3"},
      {"/ip6/::ffff:a01:203", "/ip6/::ffff:10.1.2.3"},
      {"/ip6/64:ff9b::1.2.3.4", "/ip6/64:ff9b::102:304"},
      {"/ip6/fe80::1/ip6zone/eth0/tcp/1", "/ip6/fe80::1/ip6zone/eth0/tcp/1"},
      {"/ip4/1.2.3.4/udp/1/quic-v1/webtransport/certhash/uEiDDq4_xNyDorZBH3TlGazyJdOWSwvo4PUo5YHFMrvDE8g",
       "/ip4/1.2.3.4/udp/1/quic-v1/webtransport/certhash/uEiDDq4_xNyDorZBH3TlGazyJdOWSwvo4PUo5YHFMrvDE8g"},
      {"/dns/example.com/tcp/443/wss/noise", "/dns/example.com/tcp/443/wss/noise"},
      {"/tcp/65535", "/tcp/65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto m = Multiaddr::Parse(c.in);
    ASSERT_TRUE(m) << m.error().Text();
    EXPECT_EQ(m->ToString(), c.out);
    // The printed form has to be a fixed point: parsing it again yields an equal address.
    auto again = Multiaddr::Parse(m->ToString());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *m);
  }
}

TEST(Multiaddr, RejectsBadText) {
  // Many rows sit just past an accepted form: port 65536 is one over 16 bits, seven IPv6 groups
  // lack a ::, and 01 is an octet with a leading zero. A trailing slash is fine after a complete
  // component, as in /tcp/80/, but /tcp/ fails because the port is missing.
  const char* cases[] = {
      "",
      "ip4/1.2.3.4",
      "/",
      "//",
      "/ip4",
      "/ip4/",
      "/ip4/1.2.3",
      "/ip4/1.2.3.4.5",
      "/ip4/256.0.0.1",
      "/ip4/01.2.3.4",
      "/ip4/1.2.3.4/tcp/65536",
      "/ip4/1.2.3.4/tcp/-1",
      "/ip4/1.2.3.4/tcp/",
      "/ip4/1.2.3.4//tcp/1",
      "/ip6/1::2::3",
      "/ip6/1:2:3:4:5:6:7:8:9",
      "/ip6/1:2:3:4:5:6:7",
      "/ip6/12345::",
      "/ip6/::1%eth0",
      "/ip6/1.2.3.4::",
      "/dns4",
      "/dns4//tcp/1",
      "/p2p/notapeerid",
      "/unix/tmp/sock",
      "/http",
      "/certhash/kxyz",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto m = Multiaddr::Parse(text);
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().Is(base::Kind::Protocol));
  }
}

TEST(Multiaddr, RejectsBadBinary) {
  struct Case { const char* name; std::string wire; };
  // The non-shortest rows pad a valid number: 8400 is 4 and 8b00 is 11, each with a useless extra
  // byte. 380c asks for 12 bytes where 11 follow. 3603612f62 is the name a/b, which could not be
  // written as text because the slash separates components.
  const Case cases[] = {
      {"empty", ""},
      {"unknown code", "0501020304"},
      {"non-shortest code", "84007f000001"},
      {"truncated ip4", "047f0000"},
      {"truncated port", "047f0000010601"},
      {"length past the end", "380c6578616d706c652e636f6d"},
      {"non-shortest length", "388b006578616d706c652e636f6d"},
      {"empty dns name", "3600"},
      {"slash in a dns name", "3603612f62"},
      {"p2p value not a multihash", "a50303010203"},
      {"code cut short", "a5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Multiaddr::FromBytes(hex(c.wire));
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().Is(base::Kind::Protocol));
  }
}

TEST(Multiaddr, PeerIdHelpers) {
  auto id = PeerId::Parse(kId).value();
  auto base = Multiaddr::Parse("/ip4/1.2.3.4/tcp/5").value();
  auto full = base.WithPeerId(id);
  EXPECT_EQ(full.ToString(), "/ip4/1.2.3.4/tcp/5/p2p/" + kId);
  EXPECT_EQ(full.GetPeerId(), id);
  EXPECT_EQ(full.WithoutPeerId(), base);
  // Without a trailing peer ID there is nothing to strip, and the address comes back unchanged.
  EXPECT_EQ(base.WithoutPeerId(), base);
  EXPECT_FALSE(base.GetPeerId());

  auto relay = Multiaddr::Parse("/ip4/1.2.3.4/tcp/5/p2p/" + kId + "/p2p-circuit").value();
  EXPECT_EQ(relay.WithoutPeerId(), relay);  // the relay's ID is not the target's
  // Decapsulate removes the named component and what follows it, so cutting at P2p takes the
  // circuit part too. A protocol that is not present leaves the address as it was. Cutting at the
  // first component leaves an empty address, which prints as an empty string although Parse
  // refuses that text.
  EXPECT_EQ(relay.Decapsulate(Proto::P2pCircuit).ToString(), "/ip4/1.2.3.4/tcp/5/p2p/" + kId);
  EXPECT_EQ(relay.Decapsulate(Proto::P2p), base);
  EXPECT_EQ(relay.Decapsulate(Proto::Udp), relay);
  EXPECT_EQ(relay.Decapsulate(Proto::Ip4).ToString(), "");
  EXPECT_TRUE(relay.Has(Proto::P2pCircuit));
  EXPECT_EQ(base.Encapsulate(Multiaddr::Parse("/p2p-circuit").value()).ToString(),
            "/ip4/1.2.3.4/tcp/5/p2p-circuit");
}

TEST(Multiaddr, TcpEndpoints) {
  struct Case { const char* text; bool ok; const char* ip; uint16_t port; };
  // An endpoint needs an IP address and a TCP port with at most a peer ID after them. A further
  // layer such as ws, a DNS name, udp or a missing port yields none, and the last two columns of
  // those rows are not read.
  const Case cases[] = {
      {"/ip4/127.0.0.1/tcp/4001", true, "127.0.0.1", 4001},
      {"/ip6/::1/tcp/80", true, "::1", 80},
      {"/ip4/127.0.0.1/tcp/4001/p2p/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq", true,
       "127.0.0.1", 4001},
      {"/ip4/127.0.0.1/udp/4001/quic-v1", false, "", 0},
      {"/ip4/127.0.0.1/tcp/4001/ws", false, "", 0},
      {"/dns4/localhost/tcp/1", false, "", 0},
      {"/ip4/127.0.0.1", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto ep = Multiaddr::Parse(c.text)->ToTcpEndpoint();
    ASSERT_EQ(ep.has_value(), c.ok);
    if (!ep) continue;
    EXPECT_EQ(ep->AddrText(), c.ip);
    EXPECT_EQ(ep->port, c.port);
    // The peer ID is lost in the conversion to an endpoint, so it is stripped from the expected
    // text as well.
    EXPECT_EQ(Multiaddr::FromTcpEndpoint(*ep).ToString(),
              Multiaddr::Parse(c.text)->WithoutPeerId().ToString());
  }
}

TEST(Multiaddr, AddressScopes) {
  // None marks addresses for which all three predicates are false, such as unspecified, multicast
  // and documentation ranges or local host names.
  enum Scope { Loopback, Private, Public, None };
  struct Case { const char* text; Scope want; };
  const Case cases[] = {
      {"/ip4/127.0.0.1/tcp/1", Loopback},     {"/ip4/127.255.0.9", Loopback},
      {"/ip6/::1/tcp/1", Loopback},           {"/ip6/::ffff:127.0.0.1", Loopback},
      {"/ip4/10.0.0.1", Private},             {"/ip4/172.16.0.1", Private},
      {"/ip4/172.31.255.255", Private},       {"/ip4/192.168.1.1", Private},
      {"/ip4/100.64.0.1", Private},           {"/ip4/169.254.1.1", Private},
      {"/ip6/fd00::1", Private},              {"/ip6/fe80::1", Private},
      {"/ip4/172.32.0.1", Public},            {"/ip4/8.8.8.8/tcp/53", Public},
      {"/ip4/100.128.0.1", Public},           {"/ip6/2606:4700::1111", Public},
      {"/dns4/example.com/tcp/1", Public},    {"/dnsaddr/bootstrap.libp2p.io", Public},
      {"/ip4/0.0.0.0/tcp/1", None},           {"/ip6/::/tcp/1", None},
      {"/ip4/224.0.0.251", None},             {"/ip4/192.0.2.1", None},
      {"/ip6/2001:db8::1", None},             {"/ip6/ff02::fb", None},
      {"/dns/localhost/tcp/1", None},         {"/dns4/printer.local", None},
      {"/p2p-circuit", None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = Multiaddr::Parse(c.text);
    ASSERT_TRUE(m);
    // Testing all three predicates on every row also shows that the scopes do not overlap.
    EXPECT_EQ(m->IsLoopback(), c.want == Loopback);
    EXPECT_EQ(m->IsPrivate(), c.want == Private);
    EXPECT_EQ(m->IsPublic(), c.want == Public);
  }
}

}  // namespace
}  // namespace velkaris::libp2p
