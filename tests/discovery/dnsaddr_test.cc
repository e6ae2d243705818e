// /dnsaddr resolution over a table of TXT records, and the bootstrap list.
#include "discovery/dnsaddr.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <future>
#include <map>

#include "base/env.h"

namespace velkaris::discovery {
namespace {

using libp2p::Multiaddr;

// Two different peers, in the text form that ToString gives back, since the tests compare
// addresses and ids as strings.
const std::string A = "QmNnooDu7bfjPFoTZYxMNLWUQJyrVwtbZg5gBMjTezGAJN";
const std::string B = "QmQCU2EcMqAqQPR2i9bChDtGNJchTbq5TbXJJ16u19uLTa";

using Zone = std::map<std::string, std::vector<std::string>>;

// Stands in for the DNS server. The lambda holds its own copy of the zone, so it stays usable when
// the argument was a temporary, as with lookupIn({}). A name not in the table is a success with no
// records; only _dnsaddr.broken.test is a failure, and the resolver has to treat the two
// differently.
TxtLookup lookupIn(const Zone& zone) {
  return [zone](const std::string& name) -> base::Result<std::vector<std::string>> {
    if (name == "_dnsaddr.broken.test") return base::Fail("look up TXT of " + name + ": server failure");
    auto it = zone.find(name);
    if (it == zone.end()) return std::vector<std::string>();
    return it->second;
  };
}

std::vector<std::string> texts(const std::vector<Multiaddr>& v) {
  std::vector<std::string> out;
  for (const auto& a : v) out.push_back(a.ToString());
  return out;
}

TEST(Dnsaddr, ResolvesRecursivelyWithThePeerFilter) {
  // Keys carry the "_dnsaddr." prefix because that is the name looked up for /dnsaddr/two.test.
  // The chain from d1 to d4 takes four lookups, and e1 puts a fifth in front of it.
  const Zone zone = {
      // a name listing two peers, junk and a record of another kind
      {"_dnsaddr.two.test",
       {"dnsaddr=/ip4/198.18.0.1/tcp/4001/p2p/" + A, "dnsaddr=/ip4/198.18.0.2/tcp/4001/p2p/" + B,
        "dnsaddr=/not/an/address", "v=spf1 -all", "dnsaddr=/ip4/198.18.0.1/tcp/4001/p2p/" + A}},
      // one level down per peer, as the public bootstrap names do
      {"_dnsaddr.top.test", {"dnsaddr=/dnsaddr/sv1.test/p2p/" + A, "dnsaddr=/dnsaddr/sv2.test/p2p/" + B}},
      {"_dnsaddr.sv1.test",
       {"dnsaddr=/ip4/198.18.0.1/tcp/4001/p2p/" + A, "dnsaddr=/ip6/2001:db8::1/tcp/4001/p2p/" + A,
        "dnsaddr=/ip4/198.18.0.1/udp/4001/quic-v1/p2p/" + A}},
      {"_dnsaddr.sv2.test", {"dnsaddr=/ip4/198.18.0.2/tcp/4001/p2p/" + B}},
      {"_dnsaddr.loop.test", {"dnsaddr=/dnsaddr/loop.test/p2p/" + A}},
      {"_dnsaddr.d1.test", {"dnsaddr=/dnsaddr/d2.test"}},
      {"_dnsaddr.d2.test", {"dnsaddr=/dnsaddr/d3.test"}},
      {"_dnsaddr.d3.test", {"dnsaddr=/dnsaddr/d4.test"}},
      {"_dnsaddr.d4.test", {"dnsaddr=/ip4/198.18.0.4/tcp/1"}},
      {"_dnsaddr.e1.test", {"dnsaddr=/dnsaddr/d1.test"}},
      {"_dnsaddr.half.test", {"dnsaddr=/dnsaddr/broken.test", "dnsaddr=/ip4/198.18.0.5/tcp/1"}},
  };
  struct Case {
    const char* name;
    std::string addr;
    std::vector<std::string> want;
  };
  // Results are compared in order, so they must follow the order of the records. For two.test with
  // peer A, the record for B, the unreadable address and the spf text drop out, and the address
  // listed twice appears once. Names that loop, go too deep or have no records give an empty list
  // and not an error, which the loop below checks before comparing.
  const Case cases[] = {
      {"not a dnsaddr", "/ip4/198.18.0.9/tcp/1/p2p/" + A, {"/ip4/198.18.0.9/tcp/1/p2p/" + A}},
      {"only the named peer, once", "/dnsaddr/two.test/p2p/" + A, {"/ip4/198.18.0.1/tcp/4001/p2p/" + A}},
      {"without a peer every record counts",
       "/dnsaddr/two.test",
       {"/ip4/198.18.0.1/tcp/4001/p2p/" + A, "/ip4/198.18.0.2/tcp/4001/p2p/" + B}},
      {"one level down",
       "/dnsaddr/top.test/p2p/" + A,
       {"/ip4/198.18.0.1/tcp/4001/p2p/" + A, "/ip6/2001:db8::1/tcp/4001/p2p/" + A,
        "/ip4/198.18.0.1/udp/4001/quic-v1/p2p/" + A}},
      {"the other peer", "/dnsaddr/top.test/p2p/" + B, {"/ip4/198.18.0.2/tcp/4001/p2p/" + B}},
      {"a name pointing at itself ends", "/dnsaddr/loop.test/p2p/" + A, {}},
      {"four levels deep", "/dnsaddr/d1.test", {"/ip4/198.18.0.4/tcp/1"}},
      {"a fifth level is too deep", "/dnsaddr/e1.test", {}},
      {"a failing level below is left out", "/dnsaddr/half.test", {"/ip4/198.18.0.5/tcp/1"}},
      {"nothing published", "/dnsaddr/none.test/p2p/" + A, {}},
  };
  auto lookup = lookupIn(zone);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ResolveDnsaddr(base::Context::Background(), *Multiaddr::Parse(c.addr), lookup);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(texts(*r), c.want);
  }
}

TEST(Dnsaddr, FailsWhenTheFirstLookupFailsOrTheContextEnded) {
  auto lookup = lookupIn({});
  // Here the broken name is the one asked for, so its error reaches the caller, prefixed with the
  // address being resolved. In the table above the same name sits one level down and is only
  // skipped.
  auto r = ResolveDnsaddr(base::Context::Background(), *Multiaddr::Parse("/dnsaddr/broken.test"), lookup);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "resolve /dnsaddr/broken.test: look up TXT of _dnsaddr.broken.test: server failure");

  // a lookup that never returns does not hold the caller past its context
  auto gate = std::make_shared<std::promise<void>>();
  // A shared_future can be copied into the lambda, and each copy keeps the state alive, so a
  // lookup still waiting after the resolver has returned does not depend on this function's
  // locals.
  std::shared_future<void> opened = gate->get_future().share();
  TxtLookup stuck = [opened](const std::string&) -> base::Result<std::vector<std::string>> {
    opened.wait();
    return std::vector<std::string>();
  };
  auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(100));
  r = ResolveDnsaddr(ctx, *Multiaddr::Parse("/dnsaddr/slow.test"), stuck);
  // Opened only once the call has returned, so the return must come from the 100 ms timeout and
  // not from the lookup finishing. It also lets the waiting lookup run to its end.
  gate->set_value();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(base::Kind::DeadlineExceeded)) << r.error().Text();
}

TEST(Bootstrap, ListsComeFromTheEnvironmentOrThePublicPeers) {
  // Unset and empty mean different things: without the variable the four public peers are used,
  // while an empty value, tested further down, gives no peers at all.
  base::UnsetEnv("VELKARIS_BOOTSTRAP");
  auto pub = ParseBootstrapPeers(BootstrapAddrsFromEnv());
  ASSERT_EQ(pub.size(), 4u);
  for (const auto& p : pub) {
    EXPECT_TRUE(p.addr.ToString().starts_with("/dnsaddr/bootstrap.libp2p.io/p2p/")) << p.addr.ToString();
    EXPECT_EQ(p.addr.GetPeerId(), p.id);
  }

  struct Case {
    const char* name;
    const char* env;
    std::vector<std::string> ids;
  };
  // These strings are named variables because the cases keep only their c_str() pointers, which
  // must stay valid until the loop is done.
  const std::string ma = "/ip4/198.18.0.1/tcp/4001/p2p/";
  const std::string twoPeers = " " + ma + A + " , /dnsaddr/boot.test/p2p/" + B + ",";
  // Four entries, of which one survives: the first has no peer, the second has an unreadable peer
  // id, the third is no address, and the last is complete. A bad entry must not stop the ones
  // after it from being read.
  const std::string junk = "/ip4/198.18.0.1/tcp/4001," + ma + "notapeer,/nonsense," + ma + A;
  const Case cases[] = {
      {"two, with spaces and an empty entry", twoPeers.c_str(), {A, B}},
      {"entries without a peer or unreadable are skipped", junk.c_str(), {A}},
#ifndef _WIN32  // msvcrt's environment cannot hold an empty value
      {"set to nothing: no bootstrap peer", "", {}},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::SetEnv("VELKARIS_BOOTSTRAP", c.env);
    std::vector<std::string> ids;
    for (const auto& p : ParseBootstrapPeers(BootstrapAddrsFromEnv())) ids.push_back(p.id.ToString());
    EXPECT_EQ(ids, c.ids);
  }
  // The environment belongs to the whole process, so a value left set would reach tests that run
  // later in it.
  base::UnsetEnv("VELKARIS_BOOTSTRAP");
}

}  // namespace
}  // namespace velkaris::discovery
