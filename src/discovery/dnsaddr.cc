/*
 * Turns a /dnsaddr multiaddr into the multiaddrs published for it in TXT records, and supplies the
 * bootstrap peer list. ResolveDnsaddr hands other addresses straight back; for a /dnsaddr it runs
 * a Resolver, which follows nested records depth first and gathers into one result list and one
 * set of addresses already met. Each lookup goes through lookupWithin, which moves the blocking
 * TxtLookup to another task so that the context can end the wait. The bootstrap functions look
 * nothing up: they take texts from the environment or the built-in list and parse them into pairs
 * of peer ID and address.
 */
#include "discovery/dnsaddr.h"

#ifdef _WIN32
#include <windows.h>
#include <windns.h>
#else
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#endif

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>

#include "base/task.h"
#include "discovery/dns.h"

namespace velkaris::discovery {

using libp2p::Component;
using libp2p::Multiaddr;
using libp2p::Proto;

namespace {

constexpr std::string_view kPrefix = "dnsaddr=";

#ifdef _WIN32
base::Result<std::vector<std::string>> systemTxt(const std::string& name) {
  DNS_RECORDA* records = nullptr;
  const DNS_STATUS rc = ::DnsQuery_UTF8(name.c_str(), DNS_TYPE_TEXT, DNS_QUERY_STANDARD, nullptr,
                                        reinterpret_cast<DNS_RECORD**>(&records), nullptr);
  // no such name, or a name without TXT records: nothing published
  if (rc == DNS_ERROR_RCODE_NAME_ERROR || rc == DNS_INFO_NO_RECORDS) return std::vector<std::string>();
  if (rc != 0) return base::Fail("look up TXT of " + name + ": DNS error " + std::to_string(rc));
  std::vector<std::string> out;
  for (const DNS_RECORDA* r = records; r; r = r->pNext) {
    // the answer section only, and CNAMEs on the way are not TXT
    if (r->wType != DNS_TYPE_TEXT || r->Flags.S.Section != DnsSectionAnswer) continue;
    // One record may hold several strings; they are kept apart, so each must carry the "dnsaddr="
    // prefix itself to count later.
    for (DWORD i = 0; i < r->Data.TXT.dwStringCount; ++i)
      if (r->Data.TXT.pStringArray[i]) out.emplace_back(r->Data.TXT.pStringArray[i]);
  }
  ::DnsRecordListFree(reinterpret_cast<DNS_RECORD*>(records), DnsFreeRecordList);
  return out;
}
#else
base::Result<std::vector<std::string>> systemTxt(const std::string& name) {
  // A state of our own per lookup: res_ninit reads resolv.conf now, so a changed
  // configuration counts, and no lock is shared with other lookups.
  struct __res_state st;
  std::memset(&st, 0, sizeof st);
  if (res_ninit(&st) != 0) return base::Fail("resolver: cannot read its configuration");
  // A DNS message is at most 65535 bytes long, so the answer always fits and n cannot exceed the
  // buffer.
  std::vector<unsigned char> answer(65535);
  int n = res_nquery(&st, name.c_str(), ns_c_in, ns_t_txt, answer.data(), static_cast<int>(answer.size()));
  // The error code lives in st, so it is copied out before st is closed.
  int herr = st.res_h_errno;
  res_nclose(&st);
  if (n < 0) {
    // no such name, or a name without TXT records: nothing published
    if (herr == HOST_NOT_FOUND || herr == NO_DATA) return std::vector<std::string>();
    return base::Fail("look up TXT of " + name + ": " + hstrerror(herr));
  }
  auto msg = dns::Parse(std::span<const uint8_t>(answer.data(), static_cast<size_t>(n)));
  if (!msg) return base::Fail(msg.error().Wrap("read TXT answer of " + name));
  std::vector<std::string> out;
  for (const auto& rr : msg->answers)
    if (rr.type == dns::kTypeTXT) out.insert(out.end(), rr.txt.begin(), rr.txt.end());
  return out;
}

#endif

// Runs the blocking lookup on a task of its own, so the caller's context can end
// the wait; an abandoned lookup finishes on its own within the resolver's limits.
base::Result<std::vector<std::string>> lookupWithin(const base::Context& ctx, const TxtLookup& lookup,
                                                    const std::string& name) {
  // Owned jointly by the waiting caller and the task, so a lookup that ends after the caller has
  // left still has somewhere to put its result.
  struct Shared {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<base::Result<std::vector<std::string>>> result;
  };
  auto sh = std::make_shared<Shared>();
  // lookup and name are captured by copy because the caller's references may be gone before an
  // abandoned lookup ends.
  base::Go([sh, lookup, name] {
    auto r = lookup(name);
    std::lock_guard lock(sh->mu);
    sh->result = std::move(r);
    sh->cv.notify_all();
  });
  std::unique_lock lock(sh->mu);
  // The wait returns the predicate's value: false means ctx ended without a result, while a result
  // that is already there counts even if ctx has ended.
  if (!sh->cv.wait(lock, ctx.StopToken(), [&] { return sh->result.has_value(); }))
    return base::Fail(ctx.Err());
  return std::move(*sh->result);
}

// Compares whole components from the end. With /ip4/../tcp/../p2p/X and the tail /p2p/X, off is 3
// - 1 = 2 and only the last component is compared. An empty tail matches every address.
bool endsWith(const std::vector<Component>& comps, std::span<const Component> tail) {
  if (tail.size() > comps.size()) return false;
  size_t off = comps.size() - tail.size();
  for (size_t i = 0; i < tail.size(); ++i)
    if (comps[off + i].proto != tail[i].proto || comps[off + i].value != tail[i].value) return false;
  return true;
}

// State of one ResolveDnsaddr call; ctx and lookup are references and must outlive it. seen holds
// results and followed /dnsaddr addresses alike, which removes duplicates and breaks loops between
// names.
struct Resolver {
  const base::Context& ctx;
  const TxtLookup& lookup;
  std::vector<Multiaddr> out;
  std::set<Multiaddr> seen;

  // addr must start with a /dnsaddr component, since the first value is taken as the name without
  // a check.
  base::Status resolve(const Multiaddr& addr, int depth) {
    auto comps = addr.Components();
    std::string name(comps.front().value.begin(), comps.front().value.end());
    std::span<const Component> tail(comps.begin() + 1, comps.end());
    auto txt = lookupWithin(ctx, lookup, "_dnsaddr." + name);
    if (!txt) return base::Fail(txt.error());
    for (const auto& s : *txt) {
      // out is shared by all levels, so results from nested records use up the same cap.
      if (out.size() >= kMaxDnsaddrResults) break;
      if (!s.starts_with(kPrefix)) continue;
      auto ma = Multiaddr::Parse(std::string_view(s).substr(kPrefix.size()));
      if (!ma) continue;
      auto rc = ma->Components();
      if (rc.empty() || !endsWith(rc, tail)) continue;
      if (rc.front().proto == Proto::Dnsaddr) {
        // The first call has depth 1, so with a limit of 4 a /dnsaddr record found at depth 4 is
        // dropped. Depth is tested before the insert, so a dropped record can still be followed
        // from a shallower level.
        if (depth >= kMaxDnsaddrDepth || !seen.insert(*ma).second) continue;
        if (ctx.Done()) return base::Fail(ctx.Err());
        // a level below that fails leaves out only what it would have added
        (void)resolve(*ma, depth + 1);
        continue;
      }
      if (seen.insert(*ma).second) out.push_back(std::move(*ma));
    }
    return base::Ok();
  }
};

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

TxtLookup SystemTxtLookup() { return systemTxt; }

base::Result<std::vector<Multiaddr>> ResolveDnsaddr(const base::Context& ctx, const Multiaddr& addr,
                                                    const TxtLookup& lookup) {
  auto comps = addr.Components();
  if (comps.empty() || comps.front().proto != Proto::Dnsaddr) return std::vector<Multiaddr>{addr};
  if (ctx.Done()) return base::Fail(ctx.Err());
  // seen starts with addr itself, so a record pointing back to it is not followed.
  Resolver r{ctx, lookup, {}, {addr}};
  if (auto s = r.resolve(addr, 1); !s) return base::Fail(s.error().Wrap("resolve " + addr.ToString()));
  return std::move(r.out);
}

// The entries share one name and differ in the /p2p rest, which picks each peer's own records when
// they are resolved.
std::vector<std::string> DefaultBootstrapAddrs() {
  return {
      "/dnsaddr/bootstrap.libp2p.io/p2p/QmNnooDu7bfjPFoTZYxMNLWUQJyrVwtbZg5gBMjTezGAJN",
      "/dnsaddr/bootstrap.libp2p.io/p2p/QmQCU2EcMqAqQPR2i9bChDtGNJchTbq5TbXJJ16u19uLTa",
      "/dnsaddr/bootstrap.libp2p.io/p2p/QmbLHAnMoJPWSCR5Zhtx6BHJX9KiKNN6tpvbUcqanj75Nb",
      "/dnsaddr/bootstrap.libp2p.io/p2p/QmcZf59bWwK5XFi76CZX8cbJ4BhTzzA3gU1ZjYZcYW3dwt",
  };
}

// Keeps the order of addrs, and an address given twice yields two entries.
std::vector<BootstrapPeer> ParseBootstrapPeers(const std::vector<std::string>& addrs) {
  std::vector<BootstrapPeer> out;
  for (const auto& text : addrs) {
    auto ma = Multiaddr::Parse(text);
    if (!ma) continue;
    auto id = ma->GetPeerId();
    if (!id) continue;
    out.push_back(BootstrapPeer{*id, std::move(*ma)});
  }
  return out;
}

std::vector<std::string> BootstrapAddrsFromEnv() {
  const char* env = std::getenv("VELKARIS_BOOTSTRAP");
  // Null means unset. An empty value passes this test, skips the loop and gives an empty list.
  if (env == nullptr) return DefaultBootstrapAddrs();
  std::vector<std::string> out;
  std::string_view rest(env);
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    // Without a comma, substr takes all that is left. " a ,,b" gives "a" and "b": blanks are
    // trimmed and empty items dropped.
    std::string item = trim(rest.substr(0, comma));
    if (!item.empty()) out.push_back(std::move(item));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace velkaris::discovery
