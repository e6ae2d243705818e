#include "discovery/mdns.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "libp2p/crypto.h"
#include "testutil/testutil.h"

using namespace velkaris;
using namespace velkaris::discovery;
using libp2p::Multiaddr;
using libp2p::PeerId;

namespace {

PeerId peerFromSeed(uint8_t n) {
  std::array<uint8_t, 32> seed{};
  seed.fill(n);
  auto kp = libp2p::KeyPair::FromSeed(seed);
  return PeerId::FromPublicKey(kp->Public());
}

Multiaddr ma(const std::string& s) {
  auto m = Multiaddr::Parse(s);
  EXPECT_TRUE(m) << s;
  return m ? *m : Multiaddr();
}

std::vector<std::string> texts(const std::vector<Multiaddr>& v) {
  std::vector<std::string> out;
  for (const auto& a : v) out.push_back(a.ToString());
  return out;
}

dns::Record txt(std::string name, std::vector<std::string> strings) {
  dns::Record r;
  r.name = std::move(name);
  r.type = dns::kTypeTXT;
  r.txt = std::move(strings);
  return r;
}

dns::Record ptr(std::string name, std::string target) {
  dns::Record r;
  r.name = std::move(name);
  r.type = dns::kTypePTR;
  r.target = std::move(target);
  return r;
}

}  // namespace

TEST(Mdns, ServiceDomain) {
  EXPECT_EQ(MdnsServiceDomain("morrastavine.local"), "morrastavine.local.local.");
  EXPECT_EQ(MdnsServiceDomain(".myapp."), "myapp.local.");
  EXPECT_EQ(MdnsServiceDomain(""), "_p2p._udp.local.");
}

TEST(Mdns, AdvertisedAddrs) {
  const std::string id = peerFromSeed(1).ToString();
  auto got = MdnsAdvertisedAddrs({ma("/ip4/0.0.0.0/tcp/42000"), ma("/ip4/0.0.0.0/udp/42000/quic-v1"),
                                  ma("/ip4/192.168.1.5/tcp/42000/p2p/" + id), ma("/ip4/192.168.1.5/tcp/42000"),
                                  ma("/dns4/example.com/tcp/1"), ma("/ip6/::/tcp/42000"),
                                  ma("/ip6/fe80::1/tcp/42000"),
                                  ma("/ip4/10.0.0.9/tcp/1/p2p/" + id + "/p2p-circuit")},
                                 {"127.0.0.1", "192.168.1.5"});
  EXPECT_EQ(texts(got), (std::vector<std::string>{"/ip4/127.0.0.1/tcp/42000", "/ip4/192.168.1.5/tcp/42000",
                                                  "/ip4/127.0.0.1/udp/42000/quic-v1",
                                                  "/ip4/192.168.1.5/udp/42000/quic-v1", "/ip6/fe80::1/tcp/42000"}));
}

TEST(Mdns, ResponseCarriesEverythingBothKindsOfPeerNeed) {
  const PeerId me = peerFromSeed(1);
  MdnsIdentity ident{"morrastavine.local.local.", "abcdefghijklmnopqrstuvwxyz012345", me};
  auto m = MdnsResponse(ident, {ma("/ip4/10.1.2.3/tcp/42000"), ma("/ip6/fe80::1/udp/42000/quic-v1")}, 120);
  auto wire = dns::Encode(m);
  ASSERT_TRUE(wire);
  auto back = dns::Parse(*wire);
  ASSERT_TRUE(back);
  const std::string instance = "abcdefghijklmnopqrstuvwxyz012345.morrastavine.local.local.";
  const std::string host = "abcdefghijklmnopqrstuvwxyz012345.local.";

  // PTR in the answers; TXT, SRV and both address records in answers and additionals
  auto has = [](const std::vector<dns::Record>& rs, uint16_t type, const std::string& name) {
    return std::any_of(rs.begin(), rs.end(), [&](const dns::Record& r) { return r.type == type && r.name == name; });
  };
  EXPECT_TRUE(has(back->answers, dns::kTypePTR, "morrastavine.local.local."));
  for (const auto* section : {&back->answers, &back->additionals}) {
    EXPECT_TRUE(has(*section, dns::kTypeTXT, instance));
    EXPECT_TRUE(has(*section, dns::kTypeSRV, instance));
    EXPECT_TRUE(has(*section, dns::kTypeA, host));
    EXPECT_TRUE(has(*section, dns::kTypeAAAA, host));
  }
  for (const auto& r : back->answers) {
    if (r.type == dns::kTypeSRV) {
      EXPECT_EQ(r.target, host);
      EXPECT_EQ(r.port, 42000);
    }
    if (r.type == dns::kTypeTXT) {
      EXPECT_EQ(r.txt, (std::vector<std::string>{"dnsaddr=/ip4/10.1.2.3/tcp/42000/p2p/" + me.ToString(),
                                                 "dnsaddr=/ip6/fe80::1/udp/42000/quic-v1/p2p/" + me.ToString()}));
    }
    if (r.type == dns::kTypeA) {
      EXPECT_EQ(r.address, std::string("\x0a\x01\x02\x03", 4));
    }
  }

  // what we send, we read back (and another device reads us)
  auto peers = MdnsPeersFrom(*back, "Morrastavine.Local.Local", peerFromSeed(2));
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].id, me);
  EXPECT_EQ(texts(peers[0].addrs),
            (std::vector<std::string>{"/ip4/10.1.2.3/tcp/42000", "/ip6/fe80::1/udp/42000/quic-v1"}));
  EXPECT_TRUE(MdnsPeersFrom(*back, "morrastavine.local.local.", me).empty());  // our own answer
}

TEST(Mdns, PeersFromOthersAnswers) {
  const std::string domain = "morrastavine.local.local.";
  const PeerId self = peerFromSeed(9);
  const PeerId a = peerFromSeed(1), b = peerFromSeed(2);
  const std::string at = "/p2p/" + a.ToString(), bt = "/p2p/" + b.ToString();
  struct Case {
    const char* name;
    dns::Message m;
    std::vector<std::pair<PeerId, std::vector<std::string>>> want;
  };
  auto response = [](std::vector<dns::Record> answers, std::vector<dns::Record> extra = {}) {
    dns::Message m;
    m.flags = dns::kFlagResponse;
    m.answers = std::move(answers);
    m.additionals = std::move(extra);
    return m;
  };
  const Case cases[] = {
      {"PTR and TXT only, all in the answers",
       response({ptr(domain, "pa." + domain),
                 txt("pa." + domain, {"dnsaddr=/ip4/10.0.0.1/tcp/1" + at, "dnsaddr=/ip4/10.0.0.2/tcp/1" + at})}),
       {{a, {"/ip4/10.0.0.1/tcp/1", "/ip4/10.0.0.2/tcp/1"}}}},
      {"TXT among the additionals", response({ptr(domain, "pa." + domain)}, {txt("PA." + domain, {"dnsaddr=/ip4/10.0.0.1/tcp/1" + at})}),
       {{a, {"/ip4/10.0.0.1/tcp/1"}}}},
      {"two peers in one answer",
       response({ptr(domain, "pa." + domain), ptr(domain, "pb." + domain),
                 txt("pa." + domain, {"dnsaddr=/ip4/10.0.0.1/tcp/1" + at}),
                 txt("pb." + domain, {"dnsaddr=/ip4/10.0.0.2/tcp/2" + bt})}),
       {{a, {"/ip4/10.0.0.1/tcp/1"}}, {b, {"/ip4/10.0.0.2/tcp/2"}}}},
      {"other service", response({ptr("_p2p._udp.local.", "pa._p2p._udp.local."),
                                  txt("pa._p2p._udp.local.", {"dnsaddr=/ip4/10.0.0.1/tcp/1" + at})}),
       {}},
      {"TXT of an instance no PTR named",
       response({ptr(domain, "pa." + domain), txt("pz." + domain, {"dnsaddr=/ip4/10.0.0.1/tcp/1" + at})}), {}},
      {"junk strings skipped",
       response({ptr(domain, "pa." + domain),
                 txt("pa." + domain, {"dnsaddr=/ip4/999.0.0.1/tcp/1" + at, "dnsaddr=/ip4/10.0.0.1/tcp/1",
                                      "other=/ip4/10.0.0.3/tcp/1" + at, "dnsaddr=/ip4/10.0.0.4/tcp/4" + at,
                                      "dnsaddr=/ip4/10.0.0.5/tcp/5/p2p/" + self.ToString()})}),
       {{a, {"/ip4/10.0.0.4/tcp/4"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = MdnsPeersFrom(c.m, domain, self);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].id, c.want[i].first);
      EXPECT_EQ(texts(got[i].addrs), c.want[i].second);
    }
  }
  dns::Message query = response({ptr(domain, "pa." + domain), txt("pa." + domain, {"dnsaddr=/ip4/10.0.0.1/tcp/1" + at})});
  query.flags = 0;
  EXPECT_TRUE(MdnsPeersFrom(query, domain, self).empty());  // queries announce nobody
}

